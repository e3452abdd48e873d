#include "hinotes_protocol.hpp"

#include <gtest/gtest.h>

#include "settings_json.hpp"
#include "text.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vellumtrack::app {
namespace {

namespace protocol = hinotes_protocol;
using protocol::Json;
using protocol::Phase;

std::string contract_script() {
    std::ifstream in(VT_HINOTES_CONTRACT_SCRIPT, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The top-level entries of the object literal that opens at `open`, each without its comments,
// its commas and the white space around it. Strings, comments and nested brackets are skipped as
// a script engine reads them; template literals are taken as plain strings.
std::vector<std::string> object_entries(std::string_view script, std::size_t open) {
    std::vector<std::string> entries;
    std::string entry;
    int depth = 0;
    for (std::size_t i = open; i < script.size(); ++i) {
        const char c = script[i];
        if (c == '/' && i + 1 < script.size() && script[i + 1] == '/') {
            i = script.find('\n', i);
            continue;
        }
        if (c == '/' && i + 1 < script.size() && script[i + 1] == '*') {
            i = script.find("*/", i) + 1;
            continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
            std::size_t end = i + 1;
            while (end < script.size() && script[end] != c) {
                end += script[end] == '\\' ? 2 : 1;
            }
            if (depth == 1) {
                entry.append(script.substr(i, end - i + 1));
            }
            i = end;
            continue;
        }
        if (c == '{' || c == '(' || c == '[') {
            if (++depth == 1) {
                continue;
            }
        } else if (c == '}' || c == ')' || c == ']') {
            if (--depth == 0) {
                break;
            }
        } else if (c == ',' && depth == 1) {
            entries.push_back(entry);
            entry.clear();
            continue;
        }
        if (depth >= 1) {
            entry.push_back(c);
        }
    }
    entries.push_back(entry);
    std::vector<std::string> trimmed;
    for (std::string& item : entries) {
        const auto first = item.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) {
            continue;  // the empty place after a trailing comma
        }
        trimmed.push_back(item.substr(first, item.find_last_not_of(" \t\r\n") - first + 1));
    }
    return trimmed;
}

// The entries of the object literal that follows `marker` in the script.
std::vector<std::string> entries_after(const std::string& script, std::string_view marker) {
    const std::size_t at = script.find(marker);
    if (at == std::string::npos) {
        ADD_FAILURE() << "the contract has no " << marker;
        return {};
    }
    return object_entries(script, script.find('{', at + marker.size() - 1));
}

std::string key_of(const std::string& entry) {
    return entry.substr(0, entry.find(':'));
}

// The text of an entry `key: 'text'`.
std::string quoted_value_of(const std::string& entry) {
    const std::size_t open = entry.find_first_of("'\"", entry.find(':'));
    if (open == std::string::npos) {
        ADD_FAILURE() << "no quoted text in: " << entry;
        return {};
    }
    return entry.substr(open + 1, entry.find(entry[open], open + 1) - open - 1);
}

template <class Texts>
std::set<std::string, std::less<>> as_set(const Texts& texts) {
    return {std::begin(texts), std::end(texts)};
}

// Both ways: every name of the contract is declared here, and every one declared here is the
// contract's; in the same order, so that a rename shows as one line.
TEST(HinotesProtocol, DeclaresExactlyTheContractsOperationsAndPhases) {
    const std::string script = contract_script();
    ASSERT_FALSE(script.empty()) << VT_HINOTES_CONTRACT_SCRIPT;
    // The names the contract publishes are its table's keys.
    ASSERT_NE(script.find("OPERATION_NAMES: Object.freeze(Object.keys(OPERATIONS))"),
              std::string::npos);

    std::vector<std::string> contract_operations;
    for (const std::string& entry : entries_after(
             script, "const OPERATIONS = Object.freeze(Object.assign(Object.create(null), {")) {
        contract_operations.push_back(key_of(entry));
    }
    const std::vector<std::string> declared_operations(protocol::kOperationNames.begin(),
                                                       protocol::kOperationNames.end());
    EXPECT_EQ(contract_operations, declared_operations);
    EXPECT_EQ(as_set(declared_operations).size(), declared_operations.size());

    std::vector<std::string> contract_phases;
    for (const std::string& entry : entries_after(script, "const PHASE = Object.freeze({")) {
        contract_phases.push_back(quoted_value_of(entry));
    }
    std::vector<std::string> declared_phases;
    for (const protocol::PhaseText& entry : protocol::kPhaseTexts) {
        declared_phases.emplace_back(entry.text);
    }
    EXPECT_EQ(as_set(contract_phases), as_set(declared_phases));
    EXPECT_EQ(contract_phases.size(), declared_phases.size());
}

TEST(HinotesProtocol, EachPhaseHasOneTextAndReadsBack) {
    std::set<std::string_view> texts;
    for (const protocol::PhaseText& entry : protocol::kPhaseTexts) {
        EXPECT_EQ(protocol::phase_text(entry.phase), entry.text);
        EXPECT_EQ(protocol::phase_named(entry.text), entry.phase) << entry.text;
        texts.insert(entry.text);
    }
    EXPECT_EQ(texts.size(), protocol::kPhaseTexts.size());
    EXPECT_FALSE(protocol::phase_named("Login").has_value());
    EXPECT_FALSE(protocol::phase_named("").has_value());
}

template <class Op>
std::string fault_of(const Json& answer) {
    auto read = protocol::read_answer<Op>(answer);
    return read ? "" : read.error().text();
}

// An answer unlike its declaration is refused with the member at fault named, however deep.
TEST(HinotesProtocol, AnAnswerUnlikeItsDeclarationNamesTheMemberAtFault) {
    const struct {
        std::string fault;
        std::string expected;
    } cases[] = {
        {fault_of<protocol::Ready>(Json(1)), "type must be boolean, but is number"},
        {fault_of<protocol::ReadPhase>(Json::array()), "type must be object, but is array"},
        {fault_of<protocol::ReadPhase>(Json{{"phase", 3}}),
         "phase: type must be string, but is number"},
        {fault_of<protocol::ReadPhase>(Json{{"phase", "Login"}}), "phase: unknown phase \"Login\""},
        {fault_of<protocol::ReadPhase>(Json::object()), "phase: type must be string, but is null"},
        {fault_of<protocol::ProbeNoteDetail>(
             Json{{"phase", protocol::phase_text(Phase::NoteList)}, {"title", 5}}),
         "title: type must be string, but is number"},
        {fault_of<protocol::WatchSite>(Json{{"heard", {{"status", "200"}}}}),
         "heard.status: type must be integer, but is string"},
        {fault_of<protocol::ReadNoteListAndKeepAtEnd>(Json{{"labels", {"a.hda", 2}}}),
         "labels: type must be string, but is number"},
        {fault_of<protocol::ReadExportCheckboxStates>(Json{{"要約", {{"checked", 1}}}}),
         "要約.checked: type must be boolean, but is number"},
        {fault_of<protocol::ClickGenerateButton>(Json(true)), "type must be null, but is boolean"},
        {fault_of<protocol::ReadNoteListLabels>(Json::array({1})),
         "type must be string, but is number"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(item.fault, item.expected);
    }
}

// A fault quotes at most a few hundred bytes of what the page sent, however much it was: an
// unknown phase, or a key of a keyed answer.
TEST(HinotesProtocol, AFaultQuotesThePagesTextWithinBounds) {
    const std::string long_text(8 * 1024 * 1024, 'p');
    const std::string quoted = std::string(core::kMaxQuotedBytes, 'p') + "…(8388608 bytes)";
    EXPECT_EQ(fault_of<protocol::ReadPhase>(Json{{"phase", long_text}}),
              "phase: unknown phase \"" + quoted + "\"");
    EXPECT_EQ(fault_of<protocol::ReadExportCheckboxStates>(Json{{long_text, {{"checked", 1}}}}),
              quoted + ".checked: type must be boolean, but is number");
}

// What the page answers, optional members left out or null, reads as declared; arguments go out
// with an absent optional member left out, as the page leaves out what it was not given.
TEST(HinotesProtocol, WellFormedAnswersAndArgumentsRead) {
    auto detail = protocol::read_answer<protocol::ProbeNoteDetail>(
        Json{{"phase", protocol::phase_text(Phase::NoteSummarized)},
             {"noteId", "n_1"},
             {"title", nullptr},
             {"extra", 1}});
    ASSERT_TRUE(detail.ok()) << detail.error().text();
    EXPECT_EQ(detail->phase, Phase::NoteSummarized);
    EXPECT_EQ(detail->note_id, "n_1");
    EXPECT_FALSE(detail->title.has_value());

    auto states = protocol::read_answer<protocol::ReadExportCheckboxStates>(
        Json{{"要約", {{"checked", false}, {"disabled", true}}},
             {"文字起こし", {{"checked", true}, {"disabled", false}}}});
    ASSERT_TRUE(states.ok()) << states.error().text();
    ASSERT_EQ(states->entries.size(), 2u);
    EXPECT_EQ(states->entries[0].first, "要約");  // the page's order
    EXPECT_TRUE(states->entries[0].second.disabled);

    EXPECT_EQ(protocol::to_page(protocol::RowArgs{"a.hda", std::nullopt}),
              (Json{{"label", "a.hda"}}));
    EXPECT_EQ(protocol::to_page(protocol::RowArgs{"a.hda", 1}),
              (Json{{"label", "a.hda"}, {"position", 1}}));
    EXPECT_EQ(protocol::to_page(protocol::NoArgs{}), Json::object());
    EXPECT_EQ(protocol::to_page(protocol::WatchSiteArgs{"https://h/note", 10'000}),
              (Json{{"address", "https://h/note"}, {"limitMs", 10'000}}));
}

// A nullable member goes out as null when absent, where an optional one is left out; both read
// null and a missing member as absent.
TEST(HinotesProtocol, ANullableMemberIsWrittenAsNullAndReadAsAnOptional) {
    struct Answer {
        json_walk::Nullable<std::string> title;
        std::optional<std::size_t> count;
        static constexpr auto members() {
            return std::tuple{json_walk::Member{"title", &Answer::title},
                              json_walk::Member{"count", &Answer::count}};
        }
    };
    EXPECT_EQ(json_walk::to_page(Answer{}).dump(), R"({"title":null})");
    EXPECT_EQ(json_walk::to_page(Answer{"t", 2}).dump(), R"({"title":"t","count":2})");

    const struct {
        Json page;
        std::optional<std::string> title;
        std::string fault;
    } cases[] = {
        {Json::object(), std::nullopt, ""},
        {Json{{"title", nullptr}}, std::nullopt, ""},
        {Json{{"title", "t"}}, "t", ""},
        {Json{{"title", 1}}, std::nullopt, "title: type must be string, but is number"},
    };
    for (const auto& item : cases) {
        Answer read{"earlier", 1};
        const json_walk::Fault fault = json_walk::from_page(item.page, read);
        EXPECT_EQ(fault ? fault->text() : "", item.fault) << item.page.dump();
        if (!fault) {
            EXPECT_EQ(std::optional<std::string>(read.title), item.title) << item.page.dump();
        }
    }
}

// The text written straight from a value is the text of the value to_page builds, for every kind
// of member: what the page reads does not depend on which of the two wrote it.
TEST(HinotesProtocol, TheTextWrittenStraightIsTheTextOfTheBuiltValue) {
    struct Inner {
        std::int64_t at = 0;
        json_walk::Nothing nothing;
        static constexpr auto members() {
            return std::tuple{json_walk::Member{"at", &Inner::at},
                              json_walk::Member{"nothing", &Inner::nothing}};
        }
    };
    struct Outer {
        std::string text;
        bool flag = false;
        std::size_t count = 0;
        std::optional<std::string> left_out;
        json_walk::Nullable<Inner> inner;
        std::vector<Inner> list;
        json_walk::Keyed<json_walk::Nullable<std::string>> keyed;
        Json passed;
        static constexpr auto members() {
            using json_walk::Member;
            return std::tuple{Member{"text", &Outer::text},   Member{"flag", &Outer::flag},
                              Member{"count", &Outer::count}, Member{"left_out", &Outer::left_out},
                              Member{"inner", &Outer::inner}, Member{"list", &Outer::list},
                              Member{"keyed", &Outer::keyed}, Member{"passed", &Outer::passed}};
        }
    };
    const Outer cases[] = {
        {},
        {"\"q\" \xff\xe3\x81 \x01\n/ 定例",
         true,
         18446744073709551615u,
         "here",
         Inner{-5, {}},
         {{0, {}}, {1, {}}},
         {{{"\xfe鍵", "v"}, {"none", std::nullopt}}},
         Json{{"a", {1, nullptr}}}},
    };
    for (const Outer& value : cases) {
        std::string written;
        json_walk::write_page(value, written);
        EXPECT_EQ(written, core::compact_json(json_walk::to_page(value)));
    }
}

}  // namespace
}  // namespace vellumtrack::app
