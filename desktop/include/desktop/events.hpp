// Events: named JSON payloads from the native side to pages and to native listeners.
//
//   app.emit("update-state-changed", state);        // every window and every native listener
//   app.emit_to("main", "deep-link", "settings");   // one window, and native listeners
//   auto id = app.listen("deep-link://new-url", [](const Event& e) { … });
//   app.unlisten(id);
//
// Events are delivered in the order they were emitted, from whatever thread. A page subscribes
// through its page-side object (window.__VELLUMTRACK_IPC__.listen, the commands
// "plugin:event|listen" and "plugin:event|unlisten", both subject to the grant table); a page
// receives only the events it listens to, as { event, payload }.
//
// Thread affinity: emit, emit_to, listen and unlisten may be called from any thread; native
// listeners run on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellumtrack::desktop {

struct Event {
    std::string name;
    nlohmann::json payload;
    std::optional<std::string> target;  // the window label of emit_to; absent for a broadcast
};

using ListenerId = std::uint64_t;
using EventHandler = std::function<void(const Event&)>;

// Event names: letters, digits and "-", "/", ":", "_"; not empty.
bool is_valid_event_name(std::string_view name);

}  // namespace vellumtrack::desktop
