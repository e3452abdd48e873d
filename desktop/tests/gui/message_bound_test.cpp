// Pages' messages on the command channel: bounded before they are read, and read off the main
// thread.
#include <unistd.h>

#include <cstdio>

#include "harness.hpp"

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
    EXPECT_FALSE(report["over"].get<std::string>().starts_with("resolved")) << report.dump();
    const std::string log = captured.text();
    EXPECT_NE(log.find("[desktop] a message from window main was refused: longer than " +
                       std::to_string(kMaxPageMessageBytes) + " bytes\n"),
              std::string::npos)
        << log;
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

}  // namespace
}  // namespace vellumtrack::desktop::testing
