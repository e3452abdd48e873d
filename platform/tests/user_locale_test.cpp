/*
 * Tests how a locale name is reduced to its language and how the process takes on the user's
 * locale from the environment. The adoption tests set the variables, call adopt_user_locale() and
 * then read the text of ENOENT, because that text shows which language the C library really uses.
 */
#include "user_locale.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "file_io.hpp"

namespace vellumtrack::platform {
namespace {

// The encoding after "." and the modifier after "@" are dropped. "C" and "POSIX" name no language,
// and neither does ".UTF-8", which has nothing before the dot.
TEST(UserLocale, TheLanguageOfALocaleName) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"ja_JP.UTF-8", "ja_JP"}, {"ja_JP", "ja_JP"},
        {"de_DE@euro", "de_DE"},  {"ja", "ja"},
        {"C", std::nullopt},      {"C.UTF-8", std::nullopt},
        {"POSIX", std::nullopt},  {"", std::nullopt},
        {".UTF-8", std::nullopt},
    };
    for (const auto& [name, language] : cases) {
        EXPECT_EQ(locale_language(name), language) << name;
    }
}

// The process keeps the locale it adopts; this test gives it back.
class AdoptedLocale : public ::testing::Test {
  protected:
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LANGUAGE");
    }
};

// LC_ALL, LC_MESSAGES and LANGUAGE take precedence over LANG, so they are cleared first to let
// LANG decide.
TEST_F(AdoptedLocale, SystemMessagesComeInTheUsersJapanese) {
    // ja_JP.UTF-8 may or may not be built here; the messages are Japanese either way.
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANGUAGE");
    ::setenv("LANG", "ja_JP.UTF-8", 1);
    adopt_user_locale();
    const std::string missing = "そのようなファイルやディレクトリはありません";
    EXPECT_EQ(std::error_code(ENOENT, std::generic_category()).message(), missing);
    // A file error from core must carry the same translated text.
    auto read = core::read_file("/nonexistent-vellumtrack-folder/settings.json");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), missing);
}

TEST_F(AdoptedLocale, AnEnglishOrPlainUserKeepsTheCLibrarysEnglish) {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANGUAGE");
    for (const char* lang : {"C", "C.UTF-8"}) {
        ::setenv("LANG", lang, 1);
        adopt_user_locale();
        EXPECT_EQ(std::error_code(ENOENT, std::generic_category()).message(),
                  "No such file or directory")
            << lang;
        // A plain locale must not leave a language preference behind.
        EXPECT_EQ(std::getenv("LANGUAGE"), nullptr);
    }
}

}  // namespace
}  // namespace vellumtrack::platform
