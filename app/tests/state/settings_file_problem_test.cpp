#include "settings_file_problem.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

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

    core::testing::TempFolder temp_;
};

// What the user reads for each kind of fault: the place where the reader names one, and the
// reason in Japanese.
TEST_F(SettingsFileProblemTest, TheFaultIsToldInJapaneseWithItsLineAndColumn) {
    struct Case {
        const char* name;
        std::string content;
        const char* starts;  // the text's beginning
        const char* reason;  // a piece of the reason
    };
    const Case cases[] = {
        {"misspelt literal", "{\n  \"schedule\": {\"enabled\": tru}}", "2 行目 ",
         "true・false・null のどれでもない語"},
        {"cut short", "{\"wait_minutes\": 3,",
         "1 行目 20 列目: ", "ファイルが途中で終わっています"},
        {"trailing text", "{} }", "1 行目 4 列目: ", "余分な文字"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "1 行目 1 列目: ", "BOM"},
        {"value of the wrong kind", R"({"hide_hinotes_window": "yes"})",
         "項目 /hide_hinotes_window", "値が正しくありません"},
        {"not UTF-8", "{\"output_root\": \"\xFF\"}", "ファイルの内容が UTF-8 ではありません", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.content);
        const auto problem = inspect_settings_file(config());
        ASSERT_TRUE(problem.ok());
        ASSERT_TRUE(problem->has_value());
        const auto& fault = (*problem)->fault;
        EXPECT_TRUE(fault.text.starts_with(c.starts)) << fault.text;
        EXPECT_NE(fault.text.find(c.reason), std::string::npos) << fault.text;
        EXPECT_EQ((*problem)->file, file());
        EXPECT_EQ(slurp(file()), c.content);
    }
}

TEST_F(SettingsFileProblemTest, TheAnswerNamesTheFileAndItsFolderAndIsNullForAFileThatReads) {
    write("{\"enabled\": tru");
    const auto problem = inspect_settings_file(config());
    ASSERT_TRUE(problem.ok());
    const auto answer = nlohmann::json::parse(settings_file_problem_json(*problem));
    EXPECT_EQ(answer["path"], file().string());
    EXPECT_EQ(answer["folder"], config().string());
    EXPECT_EQ(answer["line"], 1);
    EXPECT_EQ(answer["column"], 16);
    EXPECT_NE(answer["detail"].get<std::string>().find("invalid literal"), std::string::npos);

    for (const char* content : {"", "{}"}) {
        fs::remove(file());
        if (*content != '\0') {
            write(content);
        }
        const auto none = inspect_settings_file(config());
        ASSERT_TRUE(none.ok());
        EXPECT_EQ(settings_file_problem_json(*none), "null");
    }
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
