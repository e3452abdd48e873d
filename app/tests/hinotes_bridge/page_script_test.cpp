/*
 * Checks the text of scripts built for a web page: that outside values stay inside their string
 * literals, that placeholders are filled, and that a script is tied to one page origin. One list
 * of awkward values feeds both the literal test and the call test. Each finds the closing quote
 * with a small scanner, then parses what lies between the quotes as JSON and compares it with the
 * repaired input. The remaining tests compare whole scripts, so a changed space or line break
 * fails them.
 */
#include "page_script.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hinotes_protocol.hpp"
#include "text.hpp"

namespace vellumtrack::app {
namespace {

// Where a script's double-quoted string literal that opens at `open` ends, escapes skipped as a
// script engine skips them; npos when a line terminator or the end comes first.
std::size_t closing_quote(std::string_view script, std::size_t open) {
    // The scan starts one past `open`, so `open` must be the index of the opening quote itself, or
    // that quote would be taken for the end.
    for (std::size_t i = open + 1; i < script.size(); ++i) {
        const char c = script[i];
        if (c == '\\') {
            // The byte after a backslash is passed over unread. In `"\""` the quote at index 2 is
            // skipped and index 3 is returned; a backslash as the last byte runs off the end and
            // gives npos.
            ++i;
        } else if (c == '"') {
            return i;
        } else if (c == '\n' || c == '\r' || script.substr(i).starts_with("\u2028") ||
                   script.substr(i).starts_with("\u2029")) {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// Each value tries another way out: quotes, backslashes, line terminators, a closing script tag,
// placeholder names, control bytes, invalid UTF-8 and the empty string.
const std::vector<std::string> kHostileValues = {
    R"("); location.href = "https://evil.example/"; (")",
    R"(\"); alert(1); //)",
    "\\",
    "'; alert(1); '",
    "</script><script>alert(1)</script>",
    "line\nbreak\rreturn",
    "sep\u2028para\u2029end",
    "`${alert(1)}`",
    "{}",
    "__REQUEST_ID__ __BODY__",
    "\x01\x1f\x7f",
    "bad \xff\xfe bytes",
    "会議 2024/05/01 10:00",
    "",
};

TEST(JsStringLiteral, NoValueCanEndTheLiteralEarly) {
    for (const std::string& value : kHostileValues) {
        SCOPED_TRACE(value);
        const std::string literal = js_string_literal(value);
        ASSERT_FALSE(literal.empty());
        EXPECT_EQ(literal.front(), '"');
        EXPECT_EQ(closing_quote(literal, 0), literal.size() - 1)
            << "the literal must end exactly at its last byte: " << literal;
        // The value is compared after utf8_lossy because JSON text cannot carry invalid UTF-8, so
        // such bytes come back replaced.
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), core::utf8_lossy(value));
    }
}

// The name ends its literal where the script says, and the arguments are one JSON text of
// printable ASCII that reads back as they were given, whatever the name and texts hold.
TEST(ContractCallScript, NameAndArgumentsStayData) {
    const std::string prefix = "return contract.callOperation(document, ";
    for (const std::string& value : kHostileValues) {
        SCOPED_TRACE(value);
        // The value stands as a member's value, as a key and inside an array, so escaping is tried
        // in each position.
        const nlohmann::ordered_json args = {{"label", value}, {value, {value, 1, nullptr}}};
        const std::string script = contract_call_script(value, args);
        ASSERT_TRUE(script.starts_with(prefix)) << script;
        ASSERT_TRUE(script.ends_with(");")) << script;
        const std::size_t name_end = closing_quote(script, prefix.size());
        ASSERT_NE(name_end, std::string::npos) << script;
        EXPECT_EQ(nlohmann::json::parse(script.substr(prefix.size(), name_end - prefix.size() + 1))
                      .get<std::string>(),
                  core::utf8_lossy(value));
        ASSERT_EQ(script.substr(name_end + 1, 2), ", ");
        // Five bytes do not belong to the data: one because name_end is an index, two for ", " and
        // two for the final ");".
        const std::string data = script.substr(name_end + 3, script.size() - name_end - 5);
        for (const char c : data) {
            // Where char is signed, bytes from 0x80 up are negative and fail the first comparison;
            // where it is unsigned they fail the second.
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(static_cast<unsigned char>(c));
        }
        const std::string lossy = core::utf8_lossy(value);
        const nlohmann::ordered_json read = {{"label", lossy}, {lossy, {lossy, 1, nullptr}}};
        EXPECT_EQ(nlohmann::ordered_json::parse(data), read);
    }
    const std::string name(hinotes_protocol::ReadPhase::name);
    EXPECT_EQ(contract_call_script(name, nlohmann::ordered_json::object()),
              prefix + "\"" + name + "\", {});");
}

TEST(WrapperScripts, FillEveryPlaceholderAndLeaveTheBodyAsItIs) {
    const std::string wrapper =
        "var REQ_ID = __REQUEST_ID__; var PREFIX = '__BRIDGE_TITLE_PREFIX__';\n"
        "(function () {\n__BODY__\n})(); send(__REQUEST_ID__);";
    // The body names the placeholders itself, so filling them after the body was inserted would
    // change it and fail the comparison.
    const std::string body =
        "return [\"__REQUEST_ID__\", '__BRIDGE_TITLE_PREFIX__', '__BODY__', "
        "'__PROBE_TITLE_PREFIX__'];";
    // The id is the largest 64-bit unsigned value; passing through a signed type or a double would
    // print other digits.
    EXPECT_EQ(bridge_script(wrapper, 18446744073709551615u, body),
              "var REQ_ID = 18446744073709551615; var PREFIX = 'VELLUMTRACK_BRIDGE ';\n"
              "(function () {\n" +
                  body + "\n})(); send(18446744073709551615);");

    EXPECT_EQ(probe_script("var PREFIX = '__PROBE_TITLE_PREFIX__'; // __PROBE_TITLE_PREFIX__"),
              "var PREFIX = 'VELLUMTRACK_PROBE '; // VELLUMTRACK_PROBE ");

    // Every occurrence takes the transport as it stands, its comment and final line break too.
    const std::string with_transport =
        with_reply_transport("var t = __REPLY_TRANSPORT__; var u = __REPLY_TRANSPORT__;\n__BODY__",
                             "// reply\n(function () { return 1; })()\n");
    EXPECT_EQ(with_transport,
              "var t = // reply\n(function () { return 1; })()\n; var u = // reply\n"
              "(function () { return 1; })()\n;\n__BODY__");
}

TEST(ScriptForOrigin, RunsOnlyWhereThePageNamesThatOrigin) {
    // A page's origin leaves out the scheme's default port, so 443 goes for https and 80 for http,
    // while 8443 and 8080 stay.
    const struct {
        std::string origin;
        std::string page_origin;
    } cases[] = {
        {"https://hinotes.hidock.com", "https://hinotes.hidock.com"},
        {"https://hinotes.hidock.com:443", "https://hinotes.hidock.com"},
        {"https://hinotes.hidock.com:8443", "https://hinotes.hidock.com:8443"},
        {"http://127.0.0.1:80", "http://127.0.0.1"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(
            script_for_origin(item.origin, "run(); // last line"),
            "if (location.origin === \"" + item.page_origin + "\") {\nrun(); // last line\n}\n")
            << item.origin;
    }
}

}  // namespace
}  // namespace vellumtrack::app
