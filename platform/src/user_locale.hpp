// The user's locale for the whole process, so that the C library's messages (strerror, and with
// it every std::error_code message) come in the user's language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumtrack::platform {

// The language part of a locale name ("ja_JP.UTF-8@x" gives "ja_JP"); none for "C", "POSIX",
// "C.UTF-8" and the empty name, which name no language.
std::optional<std::string> locale_language(std::string_view locale_name);

// Takes the locale from the environment. Where that locale is not built on this system (a
// Japanese user whose ja_JP.UTF-8 was never generated), C.UTF-8 keeps the text UTF-8 and
// LANGUAGE, unless the user set it, names the language, so that the message catalogues
// (Debian's libc-l10n) still answer in it. Changes the environment: call it first thing in
// main, before any thread starts.
void adopt_user_locale();

}  // namespace vellumtrack::platform
