#include "json_reader.hpp"

#include <gtest/gtest.h>

#include "peak_memory.hpp"
#include "text.hpp"

namespace vellumtrack::core {
namespace {

using testing::kMemoryIsMeasurable;
using testing::nested_array_towers;
using testing::peak_memory_growth;

TEST(JsonReader, KeepsMemberOrderAndMergesRepeatsAtTheFirstPlace) {
    auto merged =
        read_ordered_json(R"({"b":1,"a":{"x":[1],"y":2},"b":3})", 8, RepeatedKeys::LastWins);
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(merged->dump(), R"({"b":3,"a":{"x":[1],"y":2}})");
    auto kept = read_ordered_json(R"({"b":1,"a":2,"b":3})", 8, RepeatedKeys::Kept);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->size(), 3u);
    EXPECT_EQ(kept->dump(), R"({"b":1,"a":2,"b":3})");
}

// The keyed reader gives what the library's parser gives, within the nesting limit, and names the
// container that goes past it.
TEST(JsonReader, ReadsKeyedValuesAsTheLibraryDoesWithinTheNestingLimit) {
    for (const char* text : {R"({"b":1,"a":{"x":[1,{"y":null}],"y":2.5},"b":"last"})", "[]",
                             R"("text")", R"([true,false,-3,18446744073709551615])"}) {
        auto read = read_json(text, 4);
        ASSERT_TRUE(read.ok()) << text << ": " << read.error().message;
        EXPECT_EQ(*read, nlohmann::json::parse(text)) << text;
    }
    const std::string at_limit = std::string(4, '[') + std::string(4, ']');
    EXPECT_TRUE(read_json(at_limit, 4).ok());
    auto too_deep = read_json(R"({"a":[1,[2,{"b":[]}]],"c":[]})", 3);
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().too_deep_at, 4u);
    auto broken = read_json(R"({"a":)", 8);
    ASSERT_FALSE(broken.ok());
    EXPECT_FALSE(broken.error().too_deep_at);
    EXPECT_NE(broken.error().message.find("syntax error"), std::string::npos)
        << broken.error().message;
    // What the reader last read is quoted within bounds.
    const std::string long_run = "[" + std::string(1 << 20, ' ') + "x]";
    auto long_fault = read_json(long_run, 8);
    ASSERT_FALSE(long_fault.ok());
    EXPECT_LE(long_fault.error().message.size(), 2 * kMaxQuotedBytes) << long_fault.error().message;
}

// A message is judged without being kept: the check refuses what the reader refuses, and an
// object's members are found as written, each value's text whole, whatever it holds.
TEST(JsonReader, ChecksAndSplitsAnObjectWithoutBuildingIt) {
    // The check accepts what the library's parser accepts.
    for (const std::string text : {R"({"a":[1,{"b":"]}"}]})",
                                   " [ ] ",
                                   "0",
                                   "-0.5e+3",
                                   "1E9",
                                   R"("\ud83d\ude00 é\/")",
                                   "true",
                                   "null",
                                   "[1,]",
                                   "{,}",
                                   R"({"a"})",
                                   R"({"a":1,})",
                                   "01",
                                   "1.",
                                   "-",
                                   ".5",
                                   "1e",
                                   "tru",
                                   "[1 2]",
                                   R"("\x")",
                                   R"("\ud83d")",
                                   R"("\ude00")",
                                   R"("\u12g4")",
                                   "\"a\tb\"",
                                   "\"\xff\"",
                                   "\"\xed\xa0\x80\"",
                                   "[] []",
                                   "",
                                   " ",
                                   "[",
                                   "\"a"}) {
        EXPECT_EQ(check_json(text, 8).ok(), nlohmann::json::accept(text)) << text;
    }
    EXPECT_TRUE(check_json(R"({"a":[1,{"b":"]}"}]})", 3).ok());
    auto too_deep = check_json(R"({"a":[1,[2,{"b":[]}]],"c":[]})", 3);
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().too_deep_at, 4u);
    auto broken = check_json(R"({"a":1} x)", 8);
    ASSERT_FALSE(broken.ok());
    EXPECT_FALSE(broken.error().too_deep_at);

    const std::string text =
        R"( { "k\u0041" : "x\"}]," , "n":-1.5e3,"t":true ,"o":{"a":["]",{}]},"l":[[],[]],"k":null} )";
    ASSERT_TRUE(check_json(text, 8).ok());
    auto members = object_member_texts(text);
    ASSERT_TRUE(members.has_value());
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& member : *members) {
        seen.emplace_back(member.key, std::string(member.value));
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"kA", R"("x\"}],")"},
                                                                      {"n", "-1.5e3"},
                                                                      {"t", "true"},
                                                                      {"o", R"({"a":["]",{}]})"},
                                                                      {"l", "[[],[]]"},
                                                                      {"k", "null"}}));
    EXPECT_EQ(object_member_texts("{}")->size(), 0u);
    EXPECT_FALSE(object_member_texts(R"(["a"])").has_value());
    EXPECT_FALSE(object_member_texts(R"("a")").has_value());
}

// An object that grows must not copy the members it holds: read as an object, large members cost
// about what they cost as an array's elements. The member count is one past a power of two, so
// that the object's storage grows once more for the very last member, when it holds all others.
TEST(JsonReader, AGrowingObjectMovesItsMembersInsteadOfCopyingThem) {
    if (!kMemoryIsMeasurable) {
        GTEST_SKIP() << "memory is not measurable under AddressSanitizer";
    }
    constexpr std::size_t kMembers = 1025;
    const std::string member = "[" + nested_array_towers(30, 64) + "]";
    std::string as_object = "{";
    std::string as_array = "[";
    for (std::size_t i = 0; i < kMembers; ++i) {
        as_object += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + member;
        as_array += (i == 0 ? "" : ",") + member;
    }
    as_object += "}";
    as_array += "]";
    const auto read_all = [](const std::string& text) {
        return [&text] {
            auto value = read_ordered_json(text, 200, RepeatedKeys::LastWins);
            EXPECT_TRUE(value.ok());
        };
    };
    const auto object_peak = peak_memory_growth(read_all(as_object));
    const auto array_peak = peak_memory_growth(read_all(as_array));
    if (!object_peak || !array_peak) {
        GTEST_SKIP() << "this system does not report peak memory";
    }
    EXPECT_LT(static_cast<double>(*object_peak), 1.3 * static_cast<double>(*array_peak))
        << "as an object " << *object_peak << " bytes, as an array " << *array_peak << " bytes";
}

}  // namespace
}  // namespace vellumtrack::core
