/*
 * Sets the process locale from the environment; when the C library refuses it, falls back to
 * C.UTF-8 and passes the language on through LANGUAGE.
 */
#include "user_locale.hpp"

#include <clocale>
#include <cstdlib>

namespace vellumtrack::platform {

namespace {

// The first of the variables that decide the language of messages, as the C library reads them.
const char* messages_locale_name() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> locale_language(std::string_view locale_name) {
    // Without a dot or @ the search gives npos, and substr keeps the whole name.
    const std::string_view language = locale_name.substr(0, locale_name.find_first_of(".@"));
    if (language.empty() || language == "C" || language == "POSIX") {
        return std::nullopt;
    }
    return std::string(language);
}

void adopt_user_locale() {
    if (std::setlocale(LC_ALL, "") != nullptr) {
        return;
    }
    const char* name = messages_locale_name();
    const auto language = locale_language(name != nullptr ? name : "");
    // C.UTF-8 is set even when no language is known; only then does the second test end the work.
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr || !language) {
        return;
    }
    const char* chosen = std::getenv("LANGUAGE");
    if (chosen == nullptr || *chosen == '\0') {
        ::setenv("LANGUAGE", language->c_str(), 1);
    }
}

}  // namespace vellumtrack::platform
