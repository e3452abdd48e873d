// Opening URLs and files with the system's default handler (g_app_info_launch_default_for_uri).
//
// Pages may call "plugin:opener|open_url" { url }: it opens only an address that the scope of
// the allowing grant permits ({"url": glob} allow entries, none of the deny entries).
// With link interception on, a user's primary-button click that no page handler cancelled,
// without Meta or Alt, on a link whose target is "_blank" or clicked with Ctrl or Shift, to an
// http, https, mailto or tel address, is cancelled and goes through "plugin:opener|open_url" as
// a link click (Caller::link_click): a grant marked "linkClicksOnly" admits that and refuses the
// page's own calls. Clicks that a page script makes are left to the page.
//
// A failure says in Japanese what is missing where no application is registered for the target
// (a file manager for a folder, a web browser for a web address), else that it could not be
// opened, with the system's reason.
//
// Thread affinity: open_url and open_path may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/plugin.hpp"

namespace vellumtrack::desktop {

class OpenerPlugin : public Plugin {
  public:
    explicit OpenerPlugin(bool intercept_links = true) : intercept_links_(intercept_links) {}

    std::string name() const override { return "opener"; }
    void window_created(App& app, const Window& window) override;
    bool handle(std::string_view command, Invocation& call) override;

    static Status open_url(const std::string& url);
    static Status open_path(const std::filesystem::path& path);

  private:
    bool intercept_links_;
};

}  // namespace vellumtrack::desktop
