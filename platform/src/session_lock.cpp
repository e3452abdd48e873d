/*
 * Asks two D-Bus services whether the session is locked and merges their answers. Each check makes
 * one synchronous method call through call_on_bus, which opens a private connection and drops it
 * after the reply, so a check keeps nothing but its bus address between calls. GLib's raw pointers
 * pass into owning types, and a failure travels back as text. DesktopSessionLock then decides
 * whether a failure of one service still matters.
 */
#include "session_lock.hpp"

#include <gio/gio.h>

#include <memory>

namespace vellumtrack::platform {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kAutoSessionPath = "/org/freedesktop/login1/session/auto";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kScreenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr int kCallTimeoutMs = 5000;

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};

using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;
using Error = std::unique_ptr<GError, GErrorFree>;
using Variant = std::unique_ptr<GVariant, GVariantUnref>;

// The fixed text covers a failure that left no error object or no message.
std::string message_of(const Error& error) {
    return error && error->message != nullptr ? error->message : "unknown D-Bus error";
}

// A private connection, never the shared one: that would end the whole program when the bus
// goes away. An empty address means the bus of `fallback`.
Connection connect(const std::string& address, GBusType fallback, Error& error) {
    // GLib wants this null on entry and sets it only on failure. It is handed to `error`
    // afterwards, which on success leaves `error` empty.
    GError* raw = nullptr;
    std::string target = address;
    if (target.empty()) {
        gchar* found = g_dbus_address_get_for_bus_sync(fallback, nullptr, &raw);
        if (found == nullptr) {
            error.reset(raw);
            return nullptr;
        }
        target = found;
        g_free(found);
    }
    // Both flags are needed to talk to a bus: the first authenticates as a client, the second
    // registers with the bus so that it routes calls and replies.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        target.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    error.reset(raw);
    return Connection(connection);
}

// Filled by position. The strings are only borrowed, and call_on_bus takes over floating
// `parameters`, so build a new one for each call.
struct BusCall {
    const char* name;
    const char* path;
    const char* interface;
    const char* method;
    GVariant* parameters;  // a floating reference, or null
    const GVariantType* reply_type;
};

// One call on a connection of its own, started by no service activation.
core::Result<Variant, std::string> call_on_bus(const std::string& address, GBusType fallback,
                                               const BusCall& call) {
    // Takes ownership before anything can fail; otherwise the parameters would leak when no
    // connection comes about.
    const Variant parameters(call.parameters != nullptr ? g_variant_ref_sink(call.parameters)
                                                        : nullptr);
    Error error;
    const Connection connection = connect(address, fallback, error);
    if (!connection) {
        return core::err(message_of(error));
    }
    GError* raw = nullptr;
    // GLib checks the reply against reply_type and turns a mismatch into an error, so callers can
    // unpack it with a fixed format.
    Variant reply(g_dbus_connection_call_sync(
        connection.get(), call.name, call.path, call.interface, call.method, parameters.get(),
        call.reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &raw));
    error.reset(raw);
    if (!reply) {
        return core::err(message_of(error));
    }
    return reply;
}

}  // namespace

LogindSessionLock::LogindSessionLock(std::string bus_address)
    : bus_address_(std::move(bus_address)) {}

core::Result<bool, std::string> LogindSessionLock::is_locked() {
    // Properties.Get wraps the value in a variant, so the reply type `(v)` says nothing about what
    // is inside.
    auto reply = call_on_bus(
        bus_address_, G_BUS_TYPE_SYSTEM,
        {kLogindName, kAutoSessionPath, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", kSessionInterface, "LockedHint"), G_VARIANT_TYPE("(v)")});
    if (!reply) {
        return core::err(std::move(reply).error());
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply->get(), "(v)", &boxed);
    // Unpacking `v` hands over a reference of our own, which this releases. The type check must
    // come before the read, as g_variant_get_boolean accepts only a boolean.
    const Variant value(boxed);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
        return core::err(std::string("LockedHint is not a boolean"));
    }
    return g_variant_get_boolean(value.get()) != FALSE;
}

ScreenSaverLock::ScreenSaverLock(std::string bus_address) : bus_address_(std::move(bus_address)) {}

core::Result<bool, std::string> ScreenSaverLock::is_locked() {
    // GetActive takes no parameters and answers a bare boolean, so nothing needs unboxing. The
    // service and its interface share one name, hence its two uses.
    auto reply = call_on_bus(bus_address_, G_BUS_TYPE_SESSION,
                             {kScreenSaverName, kScreenSaverPath, kScreenSaverName, "GetActive",
                              nullptr, G_VARIANT_TYPE("(b)")});
    if (!reply) {
        return core::err(std::move(reply).error());
    }
    gboolean active = FALSE;
    g_variant_get(reply->get(), "(b)", &active);
    return active != FALSE;
}

// Neither pointer may be null: is_locked uses both without a check.
DesktopSessionLock::DesktopSessionLock(std::unique_ptr<SessionLockCheck> logind,
                                       std::unique_ptr<SessionLockCheck> screen_saver)
    : logind_(std::move(logind)), screen_saver_(std::move(screen_saver)) {}

core::Result<bool, std::string> DesktopSessionLock::is_locked() {
    auto logind = logind_->is_locked();
    // The first test asks whether logind answered at all, the second what it said; the order keeps
    // a failed result from being read as a value.
    if (logind && *logind) {
        return true;
    }
    // Reached only when logind did not say locked, so in the slowest case both calls are waited
    // for in turn.
    auto screen_saver = screen_saver_->is_locked();
    if (screen_saver) {
        return *screen_saver;
    }
    // The screen saver has failed by now, so an unlocked answer from logind decides.
    if (logind) {
        return false;
    }
    return core::err("logind: " + logind.error() + "; screen saver: " + screen_saver.error());
}

std::unique_ptr<SessionLockCheck> desktop_session_lock(std::string system_bus_address,
                                                       std::string session_bus_address) {
    return std::make_unique<DesktopSessionLock>(
        std::make_unique<LogindSessionLock>(std::move(system_bus_address)),
        std::make_unique<ScreenSaverLock>(std::move(session_bus_address)));
}

}  // namespace vellumtrack::platform
