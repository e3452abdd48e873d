/*
 * Decides which route a link text names and passes it on to the application through DeepLinkApp.
 * An announcement is unpacked by on_deep_link_urls and goes link by link through parse_deep_link,
 * while link_from_launch_arguments checks only the scheme of a launch argument and leaves its
 * route undecided. No state is kept between calls.
 */
#include "deep_link.hpp"

#include <algorithm>

#include "text.hpp"

namespace vellumtrack::deeplink {

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// A URL reader drops C0 controls and spaces at both ends before it looks at the scheme.
std::string_view trim_c0_and_space(std::string_view text) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // strip UTF-8 letters as if they were controls.
    const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c0_or_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string_view route_text(DeepLinkRoute route) {
    switch (route) {
        case DeepLinkRoute::Settings:
            break;
    }
    return "settings";
}

std::optional<DeepLinkRoute> parse_deep_link(std::string_view scheme, std::string_view text) {
    const std::string_view link = core::trim_unicode(text);
    // Counts the colon too, so the size check below keeps link[scheme.size()] in range.
    const std::size_t prefix_size = scheme.size() + 1;
    if (link.size() < prefix_size ||
        !equals_ascii_case_insensitive(link.substr(0, scheme.size()), scheme) ||
        link[scheme.size()] != ':') {
        return std::nullopt;
    }
    std::string_view rest = link.substr(prefix_size);
    while (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    // Without "?" or "#" the search gives npos and substr keeps everything. The cut precedes the
    // loop below, so "settings/?tab=1" becomes "settings/" and then "settings".
    rest = rest.substr(0, rest.find_first_of("?#"));
    while (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    if (equals_ascii_case_insensitive(rest, route_text(DeepLinkRoute::Settings))) {
        return DeepLinkRoute::Settings;
    }
    return std::nullopt;
}

void handle_deep_links(DeepLinkApp& app, std::string_view scheme,
                       std::span<const std::string> texts) {
    for (const std::string& text : texts) {
        if (const auto route = parse_deep_link(scheme, text)) {
            app.focus_main_window();
            app.emit_deep_link(*route);
        }
    }
}

void on_deep_link_urls(DeepLinkApp& app, const nlohmann::json& payload) {
    if (!payload.is_array()) {
        return;
    }
    // Gathered before any is handled, so one element that is not a string drops the whole
    // announcement.
    std::vector<std::string> links;
    for (const auto& url : payload) {
        if (!url.is_string()) {
            return;
        }
        links.push_back(url.get<std::string>());
    }
    handle_deep_links(app, kScheme, links);
}

std::optional<std::string> link_from_launch_arguments(std::span<const std::string> arguments,
                                                      std::string_view scheme) {
    if (arguments.size() != 2 || !core::is_valid_utf8(arguments[1])) {
        return std::nullopt;
    }
    const std::string_view url = trim_c0_and_space(arguments[1]);
    // The first colon must sit right behind the scheme: index 11 for "vellumtrack", whereas
    // "vellumtrackx:" has it at 12.
    if (url.find(':') != scheme.size() ||
        !equals_ascii_case_insensitive(url.substr(0, scheme.size()), scheme)) {
        return std::nullopt;
    }
    return std::string(url);
}

}  // namespace vellumtrack::deeplink
