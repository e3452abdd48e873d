#include "session_lock.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace vellumtrack::platform {
namespace {

// logind's session object with only LockedHint, served on the test session's bus under logind's
// name, from a thread of its own.
class FakeLogind {
  public:
    // `hint_type` is the property's D-Bus type: "b", or anything else to answer a wrong type.
    FakeLogind(const std::string& address, bool locked, const std::string& hint_type = "b")
        : locked_(locked), hint_type_(hint_type) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_EQ(error, nullptr) << error->message;
        const std::string xml =
            "<node><interface name='org.freedesktop.login1.Session'>"
            "<property name='LockedHint' type='" +
            hint_type_ + "' access='read'/></interface></node>";
        node_ = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
        static const GDBusInterfaceVTable vtable = {
            nullptr, &FakeLogind::get_property, nullptr, {}};
        registration_ =
            g_dbus_connection_register_object(connection_, "/org/freedesktop/login1/session/auto",
                                              node_->interfaces[0], &vtable, this, nullptr, &error);
        EXPECT_NE(registration_, 0u);
        GVariant* owner = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        EXPECT_NE(owner, nullptr);
        if (owner != nullptr) {
            guint32 reply = 0;
            g_variant_get(owner, "(u)", &reply);
            EXPECT_EQ(reply, 1u) << "logind's name is taken on the test bus";
            g_variant_unref(owner);
        }
        g_main_context_pop_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }

    ~FakeLogind() {
        // Quit from inside the loop, so that a quit before the loop runs is not lost.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(node_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

  private:
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GError**, gpointer self) {
        const auto* fake = static_cast<FakeLogind*>(self);
        if (fake->hint_type_ == "b") {
            return g_variant_new_boolean(fake->locked_ ? TRUE : FALSE);
        }
        return g_variant_new_string("yes");
    }

    bool locked_;
    std::string hint_type_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    std::thread thread_;
};

std::string session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_NE(address, nullptr) << "run inside scripts/test-session.sh";
    return address != nullptr ? address : "";
}

TEST(LogindSessionLock, ReadsLockedHintOfTheSession) {
    const std::string bus = session_bus();
    for (const bool locked : {true, false}) {
        FakeLogind logind(bus, locked);
        auto answer = LogindSessionLock(bus).is_locked();
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, locked);
    }
}

TEST(LogindSessionLock, NoAnswerIsAFailure) {
    const std::string bus = session_bus();
    // Nobody serves logind's name on this bus.
    EXPECT_FALSE(LogindSessionLock(bus).is_locked().ok());
    EXPECT_FALSE(LogindSessionLock("unix:path=/nonexistent/vellumtrack-bus").is_locked().ok());
    FakeLogind odd(bus, true, "s");
    EXPECT_FALSE(LogindSessionLock(bus).is_locked().ok());
}

}  // namespace
}  // namespace vellumtrack::platform
