// A cloaked window under a window manager (X11) or a Wayland compositor, in a real WebKitGTK
// window: on no display, yet its page runs as a visible one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/downloads.hpp"
#include "display_probe.hpp"
#include "harness.hpp"

namespace vellumtrack::desktop::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Hooks on the main thread hand what they saw to the test's worker, in order.
class Mailbox {
  public:
    // The lock is released before the notification, so the woken worker does not run straight into
    // a held mutex.
    void post(json message) {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
        }
        arrived_.notify_all();
    }

    // Blocks for the oldest message and gives nullopt when the limit passes, so a page that stays
    // silent fails a check instead of hanging the worker. Waiting here on the main thread would
    // hold up the very hooks that post.
    std::optional<json> take(std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, limit, [this] { return !messages_.empty(); })) {
            return std::nullopt;
        }
        json message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<json> messages_;
};

// Waits until the display shows exactly these top-level windows of this process.
::testing::AssertionResult display_shows(const std::vector<std::string>& titles) {
    // The comparison includes the order of the titles, and an empty list demands that no window is
    // shown at all.
    auto shown = vellumtrack::testing::wait_for_mapped_toplevels(
        [&](const std::vector<std::string>& mapped) { return mapped == titles; });
    if (!shown) {
        return ::testing::AssertionFailure() << shown.error();
    }
    // The list that came back is compared once more, so a wait that ended without a match fails
    // with the titles actually seen.
    if (*shown != titles) {
        return ::testing::AssertionFailure()
               << "the display shows " << ::testing::PrintToString(*shown);
    }
    return ::testing::AssertionSuccess();
}

// Frames and timer ticks that a page taken for hidden never gets in time.
constexpr const char* kMeasure = "measure(30, 50)";

// The page's answer is a command that the test's handler posts to the mailbox, so no other message
// may be pending when this is called. A failed ASSERT leaves this function but not its caller.
void expect_runs_visible(const Window& window, Mailbox& mail, const json& token) {
    window.eval(kMeasure);
    auto report = mail.take();
    ASSERT_TRUE(report) << "animation frames or timers were held back";
    EXPECT_EQ((*report)["args"]["visibility"], "visible");
    EXPECT_EQ((*report)["args"]["token"], token) << "the page was reloaded";
}

// Runs on a worker because nearly each step waits for the main thread. The order carries the
// meaning: measure and download while cloaked, move to the screen and back with one answer
// pending, then measure again with the same token.
void cloaked_window_steps(App& app, Mailbox& mail, const json& token, Responder& held) {
    auto window = app.window("main");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->is_cloaked().value(), true);
    EXPECT_EQ(window->is_visible().value(), false);

    expect_runs_visible(*window, mail, token);
    EXPECT_TRUE(display_shows({}));

    window->eval("download()");
    auto saved = mail.take();
    ASSERT_TRUE(saved && (*saved)["kind"] == "download") << (saved ? saved->dump() : "nothing");
    EXPECT_EQ(read_file((*saved)["path"].get<std::string>()), "saved while cloaked\n");

    // A command still unanswered while the view moves to the screen and back is answered.
    window->eval("holdEcho('kept')");
    auto asked = mail.take();
    ASSERT_TRUE(asked && (*asked)["command"] == "slow_echo");
    ASSERT_TRUE(window->set_cloaked(false));
    ASSERT_TRUE(window->focus());
    EXPECT_TRUE(display_shows({"cloak test"}));
    EXPECT_EQ(window->is_visible().value(), true);
    EXPECT_EQ(window->is_cloaked().value(), false);
    ASSERT_TRUE(window->set_cloaked(true));
    EXPECT_TRUE(display_shows({}));
    held.resolve((*asked)["args"]["value"]);
    auto echoed = mail.take();
    ASSERT_TRUE(echoed);
    EXPECT_EQ((*echoed)["args"]["echo"], "kept");
    EXPECT_EQ((*echoed)["args"]["token"], token);

    expect_runs_visible(*window, mail, token);
}

TEST(GuiCloak, ACloakedPageRunsAsAVisibleOneOnNoDisplayAndKeepsItsRequestsAcrossMoves) {
    Harness h;
    Mailbox mail;
    Responder held;
    std::atomic<int> loads{0};
    // A file left by an earlier run would make the new download take a numbered name.
    std::filesystem::remove(downloads_dir() / "cloaked.txt");
    h.setup = [&](App& app) -> Status {
        auto options = page("main", "cloak.html");
        options.title = "cloak test";
        options.cloaked = true;
        options.on_page_load = [&](Window, const PageLoadEvent& event) {
            loads += event.kind == PageLoad::Finished ? 1 : 0;
        };
        options.on_download = [&](Window, const DownloadEvent& event) {
            mail.post({{"kind", "download"}, {"path", event.path}, {"error", event.error}});
        };
        return app.create_window(std::move(options)) ? Status{} : err(Error{"no window"});
    };
    h.on_command = [&](Invocation& call) {
        if (call.command == "ready") {
            call.responder.resolve(nullptr);
            // The token is copied because call ends with this handler while the worker runs on.
            // The other captures are locals of the test, which outlive the worker's steps since
            // finish comes last.
            h.app().spawn_blocking([&, token = call.args["token"]] {
                cloaked_window_steps(h.app(), mail, token, held);
                h.finish();
            });
            return true;
        }
        if (call.command == "slow_echo") {
            // Stored before the post below: the worker uses held as soon as it has taken the
            // message, and the mailbox's mutex orders that use after this write.
            held = call.responder;
        } else {
            call.responder.resolve(nullptr);
        }
        mail.post({{"command", call.command}, {"args", call.args}});
        return true;
    };
    EXPECT_EQ(h.run(), 0);
    // Moving the view between the screen and the cloak must not load the page again, so one
    // finished load is counted for the whole run.
    EXPECT_EQ(loads.load(), 1);
}

}  // namespace
}  // namespace vellumtrack::desktop::testing
