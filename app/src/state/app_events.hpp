// Events from the back end to the pages, as the framework wiring delivers them. Delivery is
// fire-and-forget: a failure to deliver stays with the wiring and never reaches the caller.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace vellumtrack::app {

inline constexpr std::string_view kMainWindowLabel = "main";

class AppEvents {
  public:
    virtual ~AppEvents() = default;

    // To every window and every native listener. May be called from any thread; events of one
    // caller arrive in the order it sent them.
    virtual void emit_to_all(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // To the window of that label only.
    virtual void emit_to_window(std::string_view window_label, std::string_view event,
                                const nlohmann::ordered_json& payload) = 0;
};

}  // namespace vellumtrack::app
