// Pages' messages on the command channel: bounded before they are read, and large ones read off
// the main thread.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "harness.hpp"
#include "json_reader.hpp"

namespace vellumtrack::desktop::testing {
namespace {

using nlohmann::json;

// Standard error of this process while it lives, for the lines the layer writes there.
class CapturedStderr {
  public:
    CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        std::fflush(stderr);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;
    ~CapturedStderr() {
        restore();
        std::fclose(file_);
    }

    std::string text() {
        restore();
        std::string all;
        std::rewind(file_);
        char chunk[4096];
        std::size_t read = 0;
        while ((read = std::fread(chunk, 1, sizeof chunk, file_)) > 0) {
            all.append(chunk, read);
        }
        return all;
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    std::FILE* file_;
    int saved_;
};

// One character over the bound, a message is refused in the page and never crosses; one that the
// page lets through, being over the bound in bytes only, is dropped unread by the layer.
TEST(GuiMessages, AMessageOverTheBoundIsRefusedUnreadAndOneAtTheBoundIsRead) {
    CapturedStderr captured;
    Harness h;
    std::vector<std::size_t> measured;
    json report;
    h.setup = [&](App& app) -> Status {
        return app.create_window(page("main", "bound.html")) ? Status{} : err(Error{"no window"});
    };
    h.on_command = [&](Invocation& call) {
        if (call.command == "measure") {
            measured.push_back(call.args["text"].get_ref<const std::string&>().size());
            call.responder.resolve(measured.back());
            return true;
        }
        if (call.command != "report") {
            return false;
        }
        report = std::move(call.args);
        call.responder.resolve(nullptr);
        h.finish();
        return true;
    };
    EXPECT_EQ(h.run(), 0);
    const std::string empty_message =
        json{{"cmd", "measure"}, {"args", {{"text", ""}}}, {"href", "vtapp://localhost/bound.html"}}
            .dump();
    // Only the message at the bound reached its handler, and its answer reached the page.
    const std::size_t at_bound = kMaxPageMessageBytes - empty_message.size();
    EXPECT_EQ(measured, std::vector<std::size_t>{at_bound});
    EXPECT_EQ(report["at"], at_bound);
    EXPECT_EQ(report["over"], "rejected " + too_long_refusal_text());
    EXPECT_FALSE(report["overInBytes"].get<std::string>().starts_with("resolved")) << report.dump();
    const std::string log = captured.text();
    const std::string dropped = "[desktop] a message from window main was refused: longer than " +
                                std::to_string(kMaxPageMessageBytes) + " bytes\n";
    const auto first = log.find(dropped);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(dropped, first + 1), std::string::npos) << log;
}

// A message that is slow to read for its size does not hold up the main loop: the title change
// that the page makes right after sending it is seen before the message's handler runs.
TEST(GuiMessages, TheMainLoopRunsOnWhileALargeMessageIsRead) {
    constexpr std::size_t kTowers = 30'000;
    constexpr std::size_t kDepth = 100;
    Harness h;
    std::vector<std::string> seen;
    std::size_t towers_read = 0;
    const auto finish_when_both_seen = [&] {
        if (seen.size() == 2) {
            h.finish();
        }
    };
    h.setup = [&](App& app) -> Status {
        auto options = page("main", "heavy.html");
        options.on_title_changed = [&](Window, const std::string& title) {
            if (title == "sent") {
                seen.push_back("title");
                finish_when_both_seen();
            }
        };
        return app.create_window(std::move(options)) ? Status{} : err(Error{"no window"});
    };
    h.on_command = [&](Invocation& call) {
        if (call.command == "ready") {
            call.responder.resolve(json{{"towers", kTowers}, {"depth", kDepth}});
        } else if (call.command == "heavy") {
            seen.push_back("message");
            towers_read = call.args["value"].size();
            call.responder.resolve(nullptr);
            finish_when_both_seen();
        } else {
            return false;
        }
        return true;
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(towers_read, kTowers);
    EXPECT_EQ(seen, (std::vector<std::string>{"title", "message"}));
}

// How deep a value nests, counted without recursion.
std::size_t depth_of(const nlohmann::ordered_json& value) {
    std::size_t depth = 0;
    for (const auto* at = &value; at->is_array() || at->is_object(); at = &at->front()) {
        ++depth;
        if (at->empty()) {
            break;
        }
    }
    return depth;
}

// The command handler of a page that asks "ready" first, sends its messages to "measure" and
// ends with "report": `ready` answers the first, `measure` the messages, and the report's
// arguments end the run.
std::function<bool(Invocation&)> measuring(Harness& h, std::function<json()> ready,
                                           std::function<json(const json&)> measure, json& report) {
    return [&h, ready = std::move(ready), measure = std::move(measure), &report](Invocation& call) {
        if (call.command == "ready") {
            call.responder.resolve(ready());
        } else if (call.command == "measure") {
            call.responder.resolve(measure(call.args));
        } else if (call.command == "report") {
            report = std::move(call.args);
            call.responder.resolve(nullptr);
            h.finish();
        } else {
            return false;
        }
        return true;
    };
}

// A message deeper than the limit is refused before it is read whole, so that the handler, which
// converts the arguments recursively as the application's does, never sees one; far deeper ones,
// which crashed that conversion, are refused alike.
TEST(GuiMessages, AMessageNestedPastTheDepthLimitIsRefusedBeforeItIsRead) {
    Harness h;
    std::vector<std::size_t> depths;
    json report;
    h.setup = [&](App& app) -> Status {
        return app.create_window(page("main", "deep.html")) ? Status{} : err(Error{"no window"});
    };
    h.on_command = measuring(
        h,
        [] {
            return json{{"limit", core::kMaxPageJsonDepth}, {"far", 40'000}};
        },
        [&](const json& args) {
            depths.push_back(depth_of(nlohmann::ordered_json(args)));
            return depths.back();
        },
        report);
    EXPECT_EQ(h.run(), 0);
    const std::string refusal = "rejected invalid command message: nesting deeper than " +
                                std::to_string(core::kMaxPageJsonDepth) + " levels";
    EXPECT_EQ(report["at"], "resolved " + std::to_string(core::kMaxPageJsonDepth - 1));
    EXPECT_EQ(report["over"], refusal);
    EXPECT_EQ(report["farOver"], refusal);
    EXPECT_EQ(depths, std::vector<std::size_t>{core::kMaxPageJsonDepth - 1});
}

// A window and page that may call nothing have their message refused unread: a large one is
// answered as not allowed, not measured and not dropped as too long.
TEST(GuiMessages, AWindowWithoutGrantsHasItsMessagesRefusedUnread) {
    CapturedStderr captured;
    Harness h;
    std::string title;
    bool handled = false;
    h.setup = [&](App& app) -> Status {
        auto options = page("stranger", "unread.html");
        options.on_title_changed = [&](Window, const std::string& shown) {
            if (shown.starts_with("resolved") || shown.starts_with("rejected")) {
                title = shown;
                h.finish();
            }
        };
        return app.create_window(std::move(options)) ? Status{} : err(Error{"no window"});
    };
    h.on_command = [&](Invocation&) {
        handled = true;
        return false;
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(title, "rejected Command measure not allowed by ACL");
    EXPECT_FALSE(handled);
    const std::string log = captured.text();
    EXPECT_EQ(log.find("was refused"), std::string::npos) << log;
}

// While the reader is held up, a window's large messages stay in flight; one that would make them
// pass the bound is refused at once, and the ones that fit are read once the reader goes on. The
// page refuses it in characters before it is sent; the layer refuses it in bytes, which a text of
// two-byte characters passes while the page's count does not.
class GuiMessagesInFlight : public ::testing::TestWithParam<std::string> {};

TEST_P(GuiMessagesInFlight, AreBoundedPerWindow) {
    constexpr std::size_t kBytes = 12 * 1024 * 1024;
    static_assert(2 * kBytes < kMaxInFlightMessageBytes && 3 * kBytes > kMaxInFlightMessageBytes);
    const std::string character = GetParam();
    const std::size_t characters = kBytes / character.size();
    Harness h;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool released_yet = false;
    std::string third;
    std::vector<std::size_t> measured;
    json report;
    const auto go_on = [&] {
        if (!released_yet) {
            released_yet = true;
            release.set_value();
        }
    };
    h.setup = [&](App& app) -> Status {
        auto options = page("main", "flood.html");
        options.on_title_changed = [&](Window, const std::string& shown) {
            if (shown.starts_with("third ")) {
                third = shown;
                go_on();
            }
        };
        return app.create_window(std::move(options)) ? Status{} : err(Error{"no window"});
    };
    h.on_command = measuring(
        h,
        [&] {
            // Every thread of the pool that reads messages waits, so the reader starts no read.
            const auto threads = std::max(2u, std::thread::hardware_concurrency());
            for (unsigned i = 0; i < threads; ++i) {
                h.app().spawn([released] { released.wait(); });
            }
            return json{{"size", characters}, {"character", character}};
        },
        [&](const json& args) {
            measured.push_back(args["text"].get_ref<const std::string&>().size());
            return measured.back();
        },
        report);
    EXPECT_EQ(h.run(), 0);
    go_on();
    const std::string refusal = "rejected " + in_flight_refusal_text();
    EXPECT_EQ(third, "third " + refusal);
    EXPECT_EQ(report["outcomes"], json::array({"resolved " + std::to_string(kBytes),
                                               "resolved " + std::to_string(kBytes), refusal}));
    EXPECT_EQ(measured, (std::vector<std::size_t>{kBytes, kBytes}));
}

INSTANTIATE_TEST_SUITE_P(InThePageAndInTheLayer, GuiMessagesInFlight,
                         ::testing::Values("a", "\u00e9"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             return param.param.size() == 1 ? "OneByteCharacters"
                                                            : "TwoByteCharacters";
                         });

// A long message is taken out of the engine a slice at a time; a character of two UTF-16 units
// at a slice's edge arrives whole.
TEST(GuiMessages, ALongMessageArrivesWholeWhateverItsCharacters) {
    static constexpr std::size_t kCount = 1'500'000;
    Harness h;
    std::vector<bool> whole;
    json report;
    h.setup = [&](App& app) -> Status {
        return app.create_window(page("main", "pairs.html")) ? Status{} : err(Error{"no window"});
    };
    h.on_command = measuring(
        h,
        [] {
            return json{{"count", kCount}};
        },
        [&](const json& args) {
            const auto& text = args["text"].get_ref<const std::string&>();
            std::string expected = args["head"].get<std::string>();
            for (std::size_t i = 0; i < kCount; ++i) {
                expected += "\U0001F600";
            }
            whole.push_back(text == expected);
            return text.size();
        },
        report);
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(whole, (std::vector<bool>{true, true}));
    EXPECT_EQ(report["measured"], json::array({1 + 4 * kCount, 2 + 4 * kCount}));
}

// The application's reader reads a command's arguments before the main thread sees them: the
// handler gets its value and no JSON, and arguments of the wrong shape never reach the handler.
// A large message is read off the main thread.
TEST(GuiMessages, TheApplicationsReaderReadsArgumentsBeforeTheHandler) {
    struct TextArgument final : ReadArguments {
        std::string text;
    };
    Harness h;
    std::mutex mutex;
    std::vector<std::pair<std::size_t, bool>> read;  // the arguments' length, on the main thread
    std::vector<std::string> handled;
    json report;
    h.options().read_arguments = [&](std::string_view command, std::string_view args)
        -> core::Result<std::shared_ptr<const ReadArguments>, std::string> {
        if (command != "measure") {
            return std::shared_ptr<const ReadArguments>();
        }
        {
            std::lock_guard<std::mutex> held(mutex);
            read.emplace_back(args.size(), is_main_thread());
        }
        const json value = json::parse(args);
        if (!value["text"].is_string()) {
            return core::err(std::string("expected a text"));
        }
        auto typed = std::make_shared<TextArgument>();
        typed->text = value["text"].get<std::string>();
        return std::shared_ptr<const ReadArguments>(std::move(typed));
    };
    h.setup = [&](App& app) -> Status {
        return app.create_window(page("main", "typed.html")) ? Status{} : err(Error{"no window"});
    };
    h.on_command = [&](Invocation& call) {
        if (call.command == "measure") {
            const auto* typed = dynamic_cast<const TextArgument*>(call.read_args.get());
            handled.push_back(typed != nullptr && call.args.empty() ? typed->text : "json");
            call.responder.resolve(handled.back().size());
            return true;
        }
        if (call.command == "report") {
            report = std::move(call.args);
            call.responder.resolve(nullptr);
            h.finish();
            return true;
        }
        return false;
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(report["text"], "resolved 3");
    EXPECT_EQ(report["sequence"], "rejected expected a text");
    EXPECT_EQ(handled, std::vector<std::string>{"abc"});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], (std::pair<std::size_t, bool>{14, true}));
    EXPECT_FALSE(read[1].second);
}

}  // namespace
}  // namespace vellumtrack::desktop::testing
