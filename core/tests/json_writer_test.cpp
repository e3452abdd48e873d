/*
 * Checks hand-written JSON output against the nlohmann library and against a literal. Strings are
 * compared byte for byte with the library's own dump, while the object writer is checked for key
 * order, null for absent values and a result that parses. The object test starts from a string
 * already holding text, so the writer has to append.
 */
#include "json_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vellumtrack::core {
namespace {

// The JSON library is the reference: the same text for every kind of character.
TEST(JsonWriter, StringsAreWrittenAsTheJsonLibraryWritesThem) {
    // The nul case passes its length, 12, because a plain literal would end at the nul.
    const std::string cases[] = {
        "",
        "plain",
        "定例ミーティング 🗒️",
        "quote \" backslash \\ slash /",
        std::string("controls \b\f\n\r\t \x01\x1f\x7f end"),
        std::string("nul \0 inside", 12),
        "line \u2028 separators \u2029",
        "bad \xff\xfe bytes \xe3\x81",
    };
    for (const std::string& text : cases) {
        std::string written;
        write_json_string(text, written);
        // The replace handler is needed for the malformed bytes: the library's default one throws
        // on invalid UTF-8.
        EXPECT_EQ(written, nlohmann::json(text).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace))
            << text;
    }
}

TEST(JsonWriter, ObjectsKeepTheOrderGivenAndWriteAbsentValuesAsNull) {
    std::string out = "[";
    JsonObjectWriter(out)
        .text("a", "x\"y")
        .optional_text("b", std::nullopt)
        .optional_text("c", std::string("z"))
        .number("d", 18446744073709551615ULL)
        .optional_number("e", std::nullopt)
        .boolean("f", false)
        .raw("g", "[1,{}]")
        .close();
    out += "]";
    EXPECT_EQ(out, R"([{"a":"x\"y","b":null,"c":"z","d":18446744073709551615,"e":null,"f":false,)"
                   R"("g":[1,{}]}])");
    EXPECT_TRUE(nlohmann::json::accept(out));
}

}  // namespace
}  // namespace vellumtrack::core
