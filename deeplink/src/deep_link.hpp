// Links of the program's own URL scheme: which route a link names, and what a route does.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellumtrack::deeplink {

inline constexpr std::string_view kScheme = "vellumtrack";
// Sent to every window and listener; the payload is the route text as a JSON string.
inline constexpr std::string_view kDeepLinkEvent = "deep-link";

enum class DeepLinkRoute { Settings };

// "settings".
std::string_view route_text(DeepLinkRoute route);

// The route a link names: the link without surrounding white space, the scheme and ":" at its
// start in any letter case, then its host and path with the slashes at both ends, the query and
// the fragment dropped. Anything else, further path segments included, names no route.
std::optional<DeepLinkRoute> parse_deep_link(std::string_view scheme, std::string_view text);

// What handling a route needs of the running application. Both are called on the main thread.
class DeepLinkApp {
  public:
    virtual ~DeepLinkApp() = default;
    // Unminimises, shows and focuses the window labelled "main"; nothing when it is gone. A
    // failing step does not stop the next.
    virtual void focus_main_window() = 0;
    // Emits kDeepLinkEvent with the route's text to every window and listener of the process.
    // A failure to emit is ignored.
    virtual void emit_deep_link(DeepLinkRoute route) = 0;
};

// Each link by itself and in order: a link naming a route brings the main window forward and
// announces the route; any other link is skipped silently.
void handle_deep_links(DeepLinkApp& app, std::string_view scheme,
                       std::span<const std::string> texts);

// A link announcement whose payload is a JSON array of link texts; any other payload is ignored.
void on_deep_link_urls(DeepLinkApp& app, const nlohmann::json& payload);

// The link a launch carries: exactly one argument after the program path, and that argument a
// URL of the scheme. A launch with any other argument list carries none.
std::optional<std::string> link_from_launch_arguments(std::span<const std::string> arguments,
                                                      std::string_view scheme);

}  // namespace vellumtrack::deeplink
