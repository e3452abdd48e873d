// Where the HiNotes web application lives. The configuration names its secure origin; tests point
// the program at a stand-in on this machine through VELLUMTRACK_HINOTES_ORIGIN. Everything that
// needs the site (the HiNotes window's grant, its first page) derives from the one effective value.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace vellumtrack::app {

inline constexpr char kHinotesOriginVariable[] = "VELLUMTRACK_HINOTES_ORIGIN";
inline constexpr std::string_view kHinotesOriginInvalidPrefix = "HiNotes のオリジンが不正です: ";

// "https://host[:port]", or "http://127.0.0.1[:port]" / "http://localhost[:port]" for a stand-in
// on this machine; a single trailing "/" is dropped. Scheme and host come back in lower case.
// Anything else (another scheme, a path, user information, plain http to another host) is
// refused with kHinotesOriginInvalidPrefix and the value.
core::Result<std::string, std::string> normalize_hinotes_origin(std::string_view origin);

// The override when it is set (even to something invalid, which is then refused), else the
// configured value; either is normalized.
core::Result<std::string, std::string> effective_hinotes_origin(std::string_view configured,
                                                                const char* override_value);

// Every page of the site: the origin followed by "/*".
std::string hinotes_page_pattern(std::string_view origin);

}  // namespace vellumtrack::app
