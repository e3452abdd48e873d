// The page the HiNotes window shows where a page did not load, in place of the browser's own
// English one: what happened and what to do, in Japanese and in the program's colours.
#pragma once

#include <string>
#include <string_view>

namespace vellumtrack::app {

// The whole HTML document for the failed `address`; its button loads the address again.
std::string site_failure_page_html(std::string_view address);

}  // namespace vellumtrack::app
