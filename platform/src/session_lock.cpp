#include "session_lock.hpp"

#include <gio/gio.h>

#include <memory>

namespace vellumtrack::platform {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kAutoSessionPath = "/org/freedesktop/login1/session/auto";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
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

std::string message_of(const Error& error) {
    return error && error->message != nullptr ? error->message : "unknown D-Bus error";
}

// A private connection even to the system bus: the shared one would end the whole program when
// the bus goes away.
Connection connect(const std::string& address, Error& error) {
    GError* raw = nullptr;
    std::string target = address;
    if (target.empty()) {
        gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
        if (system == nullptr) {
            error.reset(raw);
            return nullptr;
        }
        target = system;
        g_free(system);
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        target.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    error.reset(raw);
    return Connection(connection);
}

}  // namespace

LogindSessionLock::LogindSessionLock(std::string bus_address)
    : bus_address_(std::move(bus_address)) {}

core::Result<bool, std::string> LogindSessionLock::is_locked() {
    Error error;
    const Connection connection = connect(bus_address_, error);
    if (!connection) {
        return core::err(message_of(error));
    }
    GError* raw = nullptr;
    const Variant reply(g_dbus_connection_call_sync(
        connection.get(), kLogindName, kAutoSessionPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kSessionInterface, "LockedHint"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &raw));
    error.reset(raw);
    if (!reply) {
        return core::err(message_of(error));
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    const Variant value(boxed);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
        return core::err(std::string("LockedHint is not a boolean"));
    }
    return g_variant_get_boolean(value.get()) != FALSE;
}

}  // namespace vellumtrack::platform
