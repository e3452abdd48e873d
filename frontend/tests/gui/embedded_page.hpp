// The embedded page in a real WebKitGTK window, served by the desktop layer with the application's
// configuration and policy, for tests that open it with their own grants and window.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "frontend_assets.hpp"

namespace vellumtrack::frontend::testing {

inline std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(VT_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The application's configuration without its windows (the test makes its own), the grants of
// `capabilities` alone, the embedded page, and an application id of this process's own.
inline desktop::AppOptions embedded_page_options(const std::vector<nlohmann::json>& capabilities,
                                                 const std::string& test_name) {
    auto config = desktop::AppConfig::parse(read_source("config/vellumtrack.conf.json"));
    EXPECT_TRUE(config) << config.error().message;
    auto grants = desktop::GrantTable::from_capabilities(capabilities);
    EXPECT_TRUE(grants) << grants.error().message;
    desktop::AppOptions options;
    if (config && grants) {
        options.config = std::move(config).value();
        options.config.windows.clear();
        options.grants = std::move(grants).value();
    }
    options.assets = frontend_assets();
    options.application_id = "app.vellumtrack." + test_name + ".p" + std::to_string(::getpid());
    return options;
}

// The main window as the configuration makes it, showing the page.
inline desktop::WindowOptions main_page_window() {
    desktop::WindowOptions window;
    window.label = "main";
    window.url = "index.html";
    window.width = 1100;
    window.height = 820;
    return window;
}

// Ends a hung run with status 3; the tests themselves wait on the page.
class Watchdog {
  public:
    void start(desktop::App& app, guint seconds = 90) {
        app_ = &app;
        g_timeout_add_seconds(
            seconds,
            +[](gpointer data) -> gboolean {
                auto* dog = static_cast<Watchdog*>(data);
                dog->fired_ = true;
                dog->app_->exit(3);
                return G_SOURCE_REMOVE;
            },
            this);
    }
    bool fired() const { return fired_; }

  private:
    desktop::App* app_ = nullptr;
    bool fired_ = false;
};

}  // namespace vellumtrack::frontend::testing
