// The maker's donation page: an outside site that the configuration names (donation.url). The
// configuration template carries a placeholder under the reserved top-level domain invalid, for
// which the about tab shows no link; the opener opens pages of the configured site and no other.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace vellumtrack::app {

inline constexpr std::string_view kDonationPageInvalidPrefix = "寄付ページのアドレスが不正です: ";

// "https://host/*" for "https://host" followed by nothing or a path; the host in lower case.
// Anything else (another scheme, a port, user information, a malformed host) is refused with
// kDonationPageInvalidPrefix and the value.
core::Result<std::string, std::string> donation_site_pattern(std::string_view url);

}  // namespace vellumtrack::app
