/*
 * Tests the session lock checks against fake D-Bus services put on the bus that
 * DBUS_SESSION_BUS_ADDRESS names. A fake claims a well-known name when it is built and gives it up
 * when it is destroyed, so the scope of a local variable decides who answers at any moment. The
 * checks under test make their own connection from the bus address, while the fake replies from
 * its own thread. The rule that combines two checks is first tested with fixed answers and no bus,
 * then once more with the fakes.
 */
#include "session_lock.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace vellumtrack::platform {
namespace {

// One object under a well-known name on the test session's bus, served from a thread of its own.
// `answer` gives the value of every property read and of every method call.
class FakeBusService {
  public:
    // `interface_xml` holds one interface element, since only the first interface of the parsed
    // node is registered. `answer` runs on the service's thread, so the fakes below capture their
    // values by copy.
    FakeBusService(const std::string& address, const std::string& name, const std::string& path,
                   const std::string& interface_xml, std::function<GVariant*()> answer)
        : answer_(std::move(answer)) {
        context_ = g_main_context_new();
        // GDBus delivers an object's calls in the context that is the thread's default at
        // registration. Pushing the private context first is what makes the calls arrive on
        // `thread_` rather than in the test's own context.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // A connection of its own, not the shared one from g_bus_get_sync, so that closing it in
        // the destructor affects nobody else.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // gtest evaluates the streamed message only when the expectation fails, so `error` is not
        // dereferenced while it is null.
        EXPECT_EQ(error, nullptr) << error->message;
        node_ =
            g_dbus_node_info_new_for_xml(("<node>" + interface_xml + "</node>").c_str(), nullptr);
        // The table can be static because it holds no state; the instance reaches the callbacks as
        // the user data, `this`.
        static const GDBusInterfaceVTable vtable = {
            &FakeBusService::call_method, &FakeBusService::get_property, nullptr, {}};
        // The object is registered before the name is requested, so a client that finds the name
        // also finds the object.
        registration_ = g_dbus_connection_register_object(
            connection_, path.c_str(), node_->interfaces[0], &vtable, this, nullptr, &error);
        EXPECT_NE(registration_, 0u);
        GVariant* owner = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        EXPECT_NE(owner, nullptr);
        if (owner != nullptr) {
            guint32 reply = 0;
            g_variant_get(owner, "(u)", &reply);
            EXPECT_EQ(reply, 1u) << name << " is taken on the test bus";
            g_variant_unref(owner);
        }
        g_main_context_pop_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        // Calls that arrive between the claim of the name and this point wait in `context_` until
        // the loop runs.
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }

    // The registration and the thread both hold `this`, so the object must stay at one address.
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    ~FakeBusService() {
        // Quit from inside the loop, so that a quit before the loop runs is not lost.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // The thread uses the loop and the context, so it has to end before anything below is
        // released.
        thread_.join();
        g_dbus_connection_unregister_object(connection_, registration_);
        // The bus drops a name when its owner disconnects, which lets the next pass of a test's
        // loop claim the same name again.
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(node_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

  private:
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GError**, gpointer self) {
        // GDBus takes over the returned variant, so `answer_` must build a new one for each read.
        return static_cast<FakeBusService*>(self)->answer_();
    }
    static void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant*, GDBusMethodInvocation* invocation,
                            gpointer self) {
        // A method's return value must be a tuple, whereas a property read gives the bare value.
        // That is why one fake below answers "(b)" and the other a plain boolean.
        g_dbus_method_invocation_return_value(invocation,
                                              static_cast<FakeBusService*>(self)->answer_());
    }

    std::function<GVariant*()> answer_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    std::thread thread_;
};

// logind's session object with only LockedHint; `hint_type` "b", or anything else to answer a
// wrong type.
class FakeLogind {
  public:
    FakeLogind(const std::string& address, bool locked, const std::string& hint_type = "b")
        : service_(address, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                   "<interface name='org.freedesktop.login1.Session'><property name='LockedHint' "
                   "type='" +
                       hint_type + "' access='read'/></interface>",
                   [locked, hint_type]() -> GVariant* {
                       // The declared type and the value change together: with "s" the property is
                       // a valid string, and only the client's expectation of a boolean is
                       // disappointed.
                       return hint_type == "b" ? g_variant_new_boolean(locked ? TRUE : FALSE)
                                               : g_variant_new_string("yes");
                   }) {}

  private:
    FakeBusService service_;
};

// The desktop's screen saver, answering GetActive.
class FakeScreenSaver {
  public:
    FakeScreenSaver(const std::string& address, bool active)
        : service_(address, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                   "<interface name='org.freedesktop.ScreenSaver'><method name='GetActive'><arg "
                   "type='b' direction='out'/></method></interface>",
                   [active] { return g_variant_new("(b)", active ? TRUE : FALSE); }) {}

  private:
    FakeBusService service_;
};

std::string session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // and the fallback below avoids building a string from null.
    EXPECT_NE(address, nullptr) << "run inside scripts/test-session.sh";
    return address != nullptr ? address : "";
}

const std::string kNoBus = "unix:path=/nonexistent/vellumtrack-bus";

TEST(LogindSessionLock, ReadsLockedHintOfTheSession) {
    const std::string bus = session_bus();
    // Both values are tried, so a check that gave a constant answer would fail one of the passes.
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
    EXPECT_FALSE(LogindSessionLock(kNoBus).is_locked().ok());
    // Built only after the first expectation, which needs logind's name to be without an owner.
    FakeLogind odd(bus, true, "s");
    EXPECT_FALSE(LogindSessionLock(bus).is_locked().ok());
}

TEST(ScreenSaverLock, AsksWhetherTheScreenSaverIsActive) {
    const std::string bus = session_bus();
    // Must come before any fake exists: with no owner of the name, the check has to report a
    // failure rather than "not locked".
    EXPECT_FALSE(ScreenSaverLock(bus).is_locked().ok());
    for (const bool active : {true, false}) {
        FakeScreenSaver screen_saver(bus, active);
        auto answer = ScreenSaverLock(bus).is_locked();
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, active);
    }
}

// A check with a fixed answer.
class FixedLock final : public SessionLockCheck {
  public:
    // `asked` is optional and not owned; the counter has to outlive the check.
    explicit FixedLock(std::optional<bool> answer, int* asked = nullptr)
        : answer_(answer), asked_(asked) {}
    core::Result<bool, std::string> is_locked() override {
        if (asked_ != nullptr) {
            ++*asked_;
        }
        if (!answer_) {
            return core::err(std::string("no answer"));
        }
        return *answer_;
    }

  private:
    std::optional<bool> answer_;
    int* asked_;
};

// Only "locked" from logind settles the matter. After "not locked" or a failure the screen saver
// is asked too, and its "locked" wins. With logind false and the screen saver silent, the result
// is still false; only two failures make a failure.
TEST(DesktopSessionLock, LogindFirstThenTheScreenSaver) {
    struct Case {
        std::optional<bool> logind, screen_saver;
        std::optional<bool> locked;  // none: a failure
        bool screen_saver_asked;
    };
    const Case cases[] = {
        {true, false, true, false},         {true, std::nullopt, true, false},
        {false, true, true, true},          {false, false, false, true},
        {false, std::nullopt, false, true}, {std::nullopt, true, true, true},
        {std::nullopt, false, false, true}, {std::nullopt, std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        int asked = 0;
        // Only the screen saver's check gets a counter, since logind's answer is needed in every
        // case.
        DesktopSessionLock check(std::make_unique<FixedLock>(c.logind),
                                 std::make_unique<FixedLock>(c.screen_saver, &asked));
        auto answer = check.is_locked();
        const std::string label =
            std::to_string(c.logind.value_or(2)) + "/" + std::to_string(c.screen_saver.value_or(2));
        ASSERT_EQ(answer.ok(), c.locked.has_value()) << label;
        if (c.locked) {
            EXPECT_EQ(*answer, *c.locked) << label;
        } else {
            EXPECT_EQ(answer.error(), "logind: no answer; screen saver: no answer");
        }
        EXPECT_EQ(asked == 1, c.screen_saver_asked) << label;
    }
}

// A session whose locker never tells logind: the screen saver's answer counts.
TEST(DesktopSessionLock, TheScreenSaverAnswersWhereLogindCannot) {
    const std::string bus = session_bus();
    FakeScreenSaver screen_saver(bus, true);
    // The first address is for logind and the second for the screen saver, so here only logind is
    // out of reach.
    auto without_logind = desktop_session_lock(kNoBus, bus)->is_locked();
    ASSERT_TRUE(without_logind.ok()) << without_logind.error();
    EXPECT_TRUE(*without_logind);

    FakeLogind logind(bus, false);
    auto never_told = desktop_session_lock(bus, bus)->is_locked();
    ASSERT_TRUE(never_told.ok()) << never_told.error();
    // Logind now answers "not locked" and the screen saver "locked"; the latter must win.
    EXPECT_TRUE(*never_told);
}

}  // namespace
}  // namespace vellumtrack::platform
