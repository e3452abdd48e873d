// Deep links of the application's own URL schemes. Links arrive on the command line: at launch
// (every argument whose scheme is registered becomes the current link list) and from a second
// launch (exactly one argument after the program path, of a registered scheme). A new link is
// announced with the event "deep-link://new-url" whose payload is a JSON array of URL texts.
// Pages may ask for the current links with "plugin:deep-link|get_current" (null when none).
//
// The scheme reaches the desktop through the installed .desktop file
// (MimeType=x-scheme-handler/<scheme>;), which is packaging, not this plugin's work.
//
// Thread affinity: current() may be called from any thread; the rest runs on the main thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/plugin.hpp"

namespace vellumtrack::desktop {

inline constexpr const char* kDeepLinkNewUrlEvent = "deep-link://new-url";

class DeepLinkPlugin : public Plugin {
  public:
    explicit DeepLinkPlugin(std::vector<std::string> schemes);

    std::string name() const override { return "deep-link"; }
    Status start(App& app) override;
    bool handle(std::string_view command, Invocation& call) override;
    void second_instance(App& app, const CommandLine& launch) override;

    // The current links, or nullopt when none has arrived.
    std::optional<std::vector<std::string>> current() const;
    // True when the text is a URL of a registered scheme (letter case of the scheme ignored).
    bool is_deep_link(std::string_view text) const;

  private:
    std::vector<std::string> schemes_;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
};

}  // namespace vellumtrack::desktop
