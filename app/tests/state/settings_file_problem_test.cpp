#include "settings_file_problem.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "command_dispatcher.hpp"
#include "test_support.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using core::testing::slurp;

class SettingsFileProblemTest : public ::testing::Test {
  protected:
    fs::path config() const { return temp_ / "app.vellumtrack.desktop"; }
    fs::path file() const { return config() / "settings.json"; }
    void write(const std::string& content) const {
        fs::create_directories(config());
        core::testing::put(file(), content);
    }
    // The fault of a file with `content`, which is left as it was.
    SettingsFault fault_of(const std::string& content) const {
        write(content);
        const auto problem = inspect_settings_file(config());
        EXPECT_EQ(slurp(file()), content);
        if (!problem.ok() || !problem->has_value()) {
            ADD_FAILURE() << "no fault found";
            return {};
        }
        EXPECT_EQ((*problem)->file, file());
        return (*problem)->fault;
    }

    core::testing::TempFolder temp_;
};

// What the user reads for each kind of fault: the place where the reader names one, and the
// reason in Japanese; the reader's own English never.
TEST_F(SettingsFileProblemTest, TheFaultIsToldInJapaneseWithItsLineAndColumn) {
    struct Case {
        const char* name;
        std::string content;
        const char* starts;  // the text's beginning
        const char* reason;  // a piece of the reason
    };
    const Case cases[] = {
        {"misspelt literal", "{\n  \"schedule\": {\"enabled\": tru}}",
         "2 行目 27 列目（この位置かその直前）: ", "true・false・null のどれでもない語"},
        {"cut short", "{\"wait_minutes\": 3,",
         "1 行目 20 列目（この位置かその直前）: ", "ファイルが途中で終わっています"},
        {"trailing text", "{} }", "1 行目 4 列目（この位置かその直前）: ", "余分な文字"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "1 行目 1 列目（この位置かその直前）: ", "BOM"},
        // The file's own words in the reader's excerpt name no reason.
        {"a cue inside the excerpt", "{\"a\": \"byte-order mark unexpected",
         "1 行目 7 列目（この位置かその直前）: ", "文字列の書き方が正しくありません"},
        {"value of the wrong kind", R"({"hide_hinotes_window": "yes"})",
         "項目 /hide_hinotes_window", "値が正しくありません"},
        {"not UTF-8", "{\"output_root\": \"\xFF\"}",
         "ファイルの内容が UTF-8 の文字列ではありません", "UTF-8 で保存し直して"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SettingsFault fault = fault_of(c.content);
        EXPECT_TRUE(fault.text.starts_with(c.starts)) << fault.text;
        EXPECT_NE(fault.text.find(c.reason), std::string::npos) << fault.text;
        for (const char* english : {"last read", "parse error", "syntax error"}) {
            EXPECT_EQ(fault.text.find(english), std::string::npos) << fault.text;
        }
    }
}

// The reader names the place after the last byte it read, counted in bytes: the user is sent to
// the start of that token, counted in characters, where the mistake is or just before it.
TEST_F(SettingsFileProblemTest, ThePlaceIsTheStartOfTheTokenTheReaderStoppedOnInCharacters) {
    std::string missing_comma = "{\n";
    for (int member = 1; member <= 7; ++member) {
        missing_comma +=
            "  \"unknown_" + std::to_string(member) + "\": " + std::to_string(member) + ",\n";
    }
    missing_comma += "  \"wait_minutes\": 3\n  \"max_notes_per_run\": 5\n}";
    struct Case {
        const char* name;
        std::string content;
        std::size_t line;
        std::size_t column;
    };
    const Case cases[] = {
        {"text after the end", "{} }", 1, 4},
        {"cut short after a comma", "{\"wait_minutes\": 3,", 1, 20},
        {"missing comma before a key", "{\n  \"a\": 1\n  \"bb\": 2}", 3, 3},
        {"missing comma at a line's end, seen on the next", missing_comma, 10, 3},
        {"word cut by the end", "{\"enabled\": tru", 1, 13},
        {"word cut by a bracket", "{\"enabled\": tru}", 1, 13},
        {"word cut by a line's end", "{\"enabled\": tru\n}", 1, 13},
        {"number cut by a bracket", "{\"wait_minutes\": 1.}", 1, 18},
        {"a sign alone", "{\"wait_minutes\": -}", 1, 18},
        {"stray character", "{\"a\": @}", 1, 7},
        {"raw line break in a string", "{\"a\": \"abc\ndef\"}", 1, 7},
        {"bad escape in a string", "{\"a\": \"x\\qy\"}", 1, 7},
        {"string with an escaped quote, unexpected", "{\"a\": 1 \"x\\\"y\"}", 1, 9},
        {"Japanese before the fault", "{\"output_root\": \"出力フォルダ\" \"x\": 1}", 1, 26},
        {"Japanese before a broken word", "{\"出力\": tru}", 1, 8},
        {"empty object key missing", "{,}", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SettingsFault fault = fault_of(c.content);
        EXPECT_EQ(fault.line, c.line) << fault.text;
        EXPECT_EQ(fault.column, c.column) << fault.text;
        EXPECT_TRUE(fault.text.starts_with(std::to_string(c.line) + " 行目 " +
                                           std::to_string(c.column) +
                                           " 列目（この位置かその直前）: "))
            << fault.text;
    }
}

TEST_F(SettingsFileProblemTest, TheAnswerNamesTheFileAndItsFolderAndIsNullForAFileThatReads) {
    write("{\"enabled\": tru");
    const auto problem = inspect_settings_file(config());
    ASSERT_TRUE(problem.ok());
    const auto answer = nlohmann::json::parse(answer_text(settings_file_problem_answer(*problem)));
    EXPECT_EQ(answer["path"], file().string());
    EXPECT_EQ(answer["folder"], config().string());
    EXPECT_EQ(answer["line"], 1);
    EXPECT_EQ(answer["column"], 13);
    EXPECT_FALSE(answer.contains("detail")) << answer.dump();

    for (const char* content : {"", "{}"}) {
        fs::remove(file());
        if (*content != '\0') {
            write(content);
        }
        const auto none = inspect_settings_file(config());
        ASSERT_TRUE(none.ok());
        EXPECT_EQ(answer_text(settings_file_problem_answer(*none)), "null");
    }
}

// The recovery screen's answer as it reads it: the place, or null where the reader named none.
TEST(SettingsFileProblemAnswer, IsWrittenWithItsPlaceOrNulls) {
    const auto answer = [](const std::optional<SettingsFileProblem>& problem) {
        return answer_text(settings_file_problem_answer(problem));
    };
    EXPECT_EQ(answer(std::nullopt), "null");
    EXPECT_EQ(answer(SettingsFileProblem{"/c/設定/settings.json", {"\"不正\"", 2, 13}}),
              R"({"path":"/c/設定/settings.json","folder":"/c/設定","problem":"\"不正\"",)"
              R"("line":2,"column":13})");
    EXPECT_EQ(answer(SettingsFileProblem{"/c/settings.json", {"読めません", {}, {}}}),
              R"({"path":"/c/settings.json","folder":"/c","problem":"読めません",)"
              R"("line":null,"column":null})");
}

// Starting again from the wizard keeps the broken file beside, under a name that says so and
// never over another file; a file fixed meanwhile is left where it is.
TEST_F(SettingsFileProblemTest, SettingAsideKeepsTheBrokenFileUnderANewNameAndWritesOverNothing) {
    const std::string broken = "{\"schedule\": {\"enabled\": tru}}";
    write(broken);
    const auto now = std::chrono::system_clock::now();
    const auto first = set_aside_settings_file(config(), now);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first->has_value());
    const fs::path aside = **first;
    EXPECT_EQ(aside.parent_path(), config());
    EXPECT_TRUE(aside.filename().string().starts_with("settings.json.broken-")) << aside;
    EXPECT_EQ(aside.filename().string().size(), std::string("settings.json.broken-").size() + 15);
    EXPECT_EQ(slurp(aside), broken);
    EXPECT_FALSE(fs::exists(file()));

    // Broken again within the same second: the earlier copy stays as it was.
    write("[");
    const auto second = set_aside_settings_file(config(), now);
    ASSERT_TRUE(second.ok() && second->has_value());
    EXPECT_EQ(**second, fs::path(aside.string() + "-2"));
    EXPECT_EQ(slurp(aside), broken);
    EXPECT_EQ(slurp(**second), "[");

    write("{}");
    const auto fixed = set_aside_settings_file(config(), now);
    ASSERT_TRUE(fixed.ok());
    EXPECT_FALSE(fixed->has_value());
    EXPECT_EQ(slurp(file()), "{}");
}

}  // namespace
}  // namespace vellumtrack::app
