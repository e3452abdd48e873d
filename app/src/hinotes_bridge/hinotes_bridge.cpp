/*
 * Runs scripts in the HiNotes page and brings their answers back to the waiting caller.
 * bridge_eval opens a numbered request, sends the wrapped script with that number and blocks; the
 * answer arrives through the window title or a command, and accept_bridge_result completes the
 * request of the same number. DOM probe reports also come by title or command, but go out as
 * events with no request behind them. BridgeState is shared between threads: a mutex guards the
 * pending requests, and an atomic count bounds the page text waiting for workers.
 */
#include "hinotes_bridge.hpp"

#include <algorithm>
#include <condition_variable>
#include <ostream>
#include <utility>

#include "command_dispatcher.hpp"
#include "json_reader.hpp"
#include "settings_json.hpp"

namespace vellumtrack::app {

namespace {

using Json = nlohmann::ordered_json;

// A non-negative integer that fits in 64 bits; 7.0, -7 and "7" are not.
std::optional<std::uint64_t> request_id_of(std::optional<std::string_view> text) {
    // A number's text is short; anything else is not read.
    constexpr std::size_t kLongestNumber = 64;
    if (!text || text->size() > kLongestNumber) {
        return std::nullopt;
    }
    // Parsing without exceptions turns malformed text into a discarded value, which passes neither
    // test below. An integer too large for 64 bits is read as floating point and fails them too.
    const Json id = Json::parse(*text, nullptr, false);
    if (id.is_number_unsigned()) {
        return id.get<std::uint64_t>();
    }
    // The library keeps a number with a minus sign as signed, so -0 comes through here as 0 while
    // -7 is refused.
    if (id.is_number_integer() && id.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(id.get<std::int64_t>());
    }
    return std::nullopt;
}

// A page's text on its way to a worker, in the bridge's count until the worker is done with it.
class HandedOff {
  public:
    HandedOff(BridgeState& state, std::string text) : state_(&state), text_(std::move(text)) {}
    // The source loses its state pointer, so the bytes are given back once, by the last object to
    // hold them.
    HandedOff(HandedOff&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), text_(std::move(other.text_)) {}
    HandedOff(const HandedOff&) = delete;
    HandedOff& operator=(const HandedOff&) = delete;
    HandedOff& operator=(HandedOff&&) = delete;
    ~HandedOff() {
        if (state_ != nullptr) {
            // The text does not change after take, so its size is still the amount that was
            // counted.
            state_->give_back_handed_off(text_.size());
        }
    }

    // Nothing when the texts already handed off leave no room for this one.
    static std::optional<HandedOff> take(BridgeState& state, std::string_view text) {
        // Room is reserved before the text is copied, so a refused text costs no memory.
        if (!state.take_handed_off(text.size())) {
            return std::nullopt;
        }
        return HandedOff(state, std::string(text));
    }

    const std::string& text() const { return text_; }

  private:
    BridgeState* state_;
    std::string text_;
};

// Hands `text` to `read` on a worker, within the bound of what may wait there.
void read_off_main(const HinotesBridge& bridge, std::string_view text,
                   std::function<void(const std::string&)> read) {
    auto held = HandedOff::take(bridge.state, text);
    // A text that finds no room is dropped without notice; a request waiting for it runs into its
    // timeout unless another answer comes.
    if (!held) {
        return;
    }
    // The task queues take copyable tasks only.
    auto shared = std::make_shared<HandedOff>(std::move(*held));
    // The count is released when the last copy of the task is destroyed, so a task that is
    // discarded without running gives its bytes back as well.
    bridge.window.run_off_main([shared, read = std::move(read)] { read(shared->text()); });
}

}  // namespace

// Passes one answer from the completing thread to the waiting one. The pending map and the Request
// share ownership, so complete can still deliver safely into it while the Request is being
// destroyed.
class BridgeState::Receiver {
  public:
    void put(BridgeAnswer answer) {
        {
            std::lock_guard<std::mutex> held(mutex_);
            if (answer_) {
                return;
            }
            answer_.emplace(std::move(answer));
        }
        arrived_.notify_all();
    }

    std::optional<BridgeAnswer> wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> held(mutex_);
        // The predicate lets an answer that came before the wait count at once and ignores
        // spurious wake-ups. After a timeout the exchange below returns nothing.
        arrived_.wait_for(held, timeout, [this] { return answer_.has_value(); });
        return std::exchange(answer_, std::nullopt);
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<BridgeAnswer> answer_;
};

BridgeState::Request::Request(BridgeState& owner, std::uint64_t id,
                              std::shared_ptr<Receiver> receiver)
    : owner_(&owner), id_(id), receiver_(std::move(receiver)) {}

BridgeState::Request::Request(Request&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      id_(other.id_),
      receiver_(std::move(other.receiver_)) {}

// Takes the number out of the pending map on every way out, timeouts included, so that a late
// answer finds no request. After a completed request there is nothing left to erase. The
// BridgeState must outlive its requests.
BridgeState::Request::~Request() {
    if (owner_ != nullptr) {
        owner_->forget(id_);
    }
}

std::optional<BridgeAnswer> BridgeState::Request::wait_for(std::chrono::milliseconds timeout) {
    return receiver_->wait_for(timeout);
}

BridgeState::Request BridgeState::open_request() {
    // 2^53 - 1 is 9007199254740991, the end of the range in which a JavaScript number holds every
    // integer exactly. A larger number could come back from the page rounded and match no request.
    constexpr std::uint64_t kExactInPage = (std::uint64_t{1} << 53) - 1;
    auto receiver = std::make_shared<Receiver>();
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> held(mutex_);
        std::uniform_int_distribution<std::uint64_t> draw(1, kExactInPage);
        // Draws again while the number is still pending, since emplace would keep the older entry
        // and this request would never get its answer. The lock covers the generator as well as
        // the map.
        do {
            id = draw(random_);
        } while (pending_.contains(id));
        pending_.emplace(id, receiver);
    }
    return Request(*this, id, std::move(receiver));
}

bool BridgeState::complete(std::uint64_t id, BridgeAnswer answer) {
    std::shared_ptr<Receiver> receiver;
    {
        std::lock_guard<std::mutex> held(mutex_);
        const auto found = pending_.find(id);
        if (found == pending_.end()) {
            return false;
        }
        // Lookup and removal happen under one lock, so of two answers with the same number only
        // the first is delivered. The receiver is filled after the lock is released, and the local
        // pointer keeps it alive until then.
        receiver = std::move(found->second);
        pending_.erase(found);
    }
    receiver->put(std::move(answer));
    return true;
}

std::size_t BridgeState::pending_count() const {
    std::lock_guard<std::mutex> held(mutex_);
    return pending_.size();
}

bool BridgeState::waits_for(std::uint64_t id) const {
    std::lock_guard<std::mutex> held(mutex_);
    return pending_.contains(id);
}

bool BridgeState::take_handed_off(std::size_t bytes) {
    std::size_t held = handed_off_.load();
    // When another thread changes the count in between, the exchange fails and loads the new value
    // into held, and the bound is tested again. Concurrent callers therefore cannot exceed it
    // together.
    do {
        if (held + bytes > kMaxHandedOffBytes) {
            return false;
        }
    } while (!handed_off_.compare_exchange_weak(held, held + bytes));
    return true;
}

void BridgeState::give_back_handed_off(std::size_t bytes) {
    handed_off_ -= bytes;
}

void BridgeState::forget(std::uint64_t id) {
    std::lock_guard<std::mutex> held(mutex_);
    pending_.erase(id);
}

core::Result<Json, std::string> parse_page_json(std::string_view text) {
    // Size is tested before parsing, so an overlong text costs no parse.
    if (text.size() > kMaxPageAnswerBytes) {
        return core::err("longer than " + std::to_string(kMaxPageAnswerBytes) + " bytes");
    }
    // A repeated key keeps its first place and takes its last value, as the library reads it.
    auto value = core::read_ordered_json(text, kMaxPageJsonDepth, core::RepeatedKeys::LastWins);
    if (!value) {
        if (value.error().too_deep_at) {
            return core::err("nesting deeper than " + std::to_string(kMaxPageJsonDepth) +
                             " levels");
        }
        return core::err(std::move(value).error().message);
    }
    return std::move(value).value();
}

core::Result<Json, BridgeError> bridge_eval(const HinotesBridge& bridge, std::string_view body,
                                            std::chrono::milliseconds timeout) {
    // Registered before the script leaves, so that even an instant answer finds its request.
    BridgeState::Request request = bridge.state.open_request();
    const auto sent = std::chrono::steady_clock::now();
    auto evaluated = bridge.window.evaluate_in_hinotes(
        bridge_script(bridge.bridge_wrapper, request.id(), body), timeout);
    if (!evaluated) {
        EvalFailure failure = std::move(evaluated).error();
        // Such a page could not answer anyway: the waits go on as for a silent page.
        if (failure.kind == EvalFailure::Kind::OtherPage) {
            return core::err(BridgeError{BridgeError::Kind::Timeout, {}});
        }
        std::string text = failure.kind == EvalFailure::Kind::NoWindow
                               ? std::string(kHinotesWindowMissingText)
                               : std::move(failure.text);
        return core::err(BridgeError{BridgeError::Kind::Eval, std::move(text)});
    }
    // A page slow to take the script has used up part of the time, not added to it.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    // With a timeout of 5000 ms and 1200 ms spent, 3800 ms remain. If the script took longer than
    // the whole timeout, the wait is zero and still picks up an answer that is already there.
    std::optional<BridgeAnswer> answer =
        request.wait_for(std::max(timeout - spent, std::chrono::milliseconds{0}));
    if (!answer) {
        return core::err(BridgeError{BridgeError::Kind::Timeout, {}});
    }
    // The outer optional told whether an answer came; this inner result tells whether the page's
    // script succeeded.
    if (!*answer) {
        return core::err(BridgeError{BridgeError::Kind::Script, std::move(*answer).error()});
    }
    return std::move(*answer).value();
}

// Turns a page's answer into the completion of its request. Whatever is malformed, too large, too
// deep or without a waiting request is dropped silently, and the waiting side then sees only its
// timeout.
void accept_bridge_result(BridgeState& state, std::string_view json) {
    if (json.size() > kMaxPageAnswerBytes || !core::check_json(json, kMaxPageJsonDepth)) {
        return;
    }
    // The number first: the value of an answer that nobody waits for is never read.
    const auto members = core::object_member_texts(json);
    if (!members) {
        return;
    }
    const std::optional<std::uint64_t> id = request_id_of(core::member_text(*members, "id"));
    // This only saves the work of reading the value. The request may end right after the test, so
    // complete looks the number up again and ignores one that is gone.
    if (!id || !state.waits_for(*id)) {
        return;
    }
    // An answer without a value member counts as null.
    Json given(nullptr);
    if (const auto value = core::member_text(*members, "value")) {
        auto read =
            core::read_ordered_json(*value, kMaxPageJsonDepth, core::RepeatedKeys::LastWins);
        if (!read) {
            return;
        }
        given = std::move(read).value();
    }
    // Anything but a literal true, a missing ok included, makes the answer a failure with the
    // value as its text.
    if (core::member_text(*members, "ok") == std::string_view("true")) {
        state.complete(*id, std::move(given));
        return;
    }
    // A string becomes the error text without its JSON quotes; other values are written out as
    // JSON.
    std::string text =
        given.is_string() ? std::move(given.get_ref<std::string&>()) : core::compact_json(given);
    state.complete(*id, core::err(std::move(text)));
}

void on_hinotes_title_changed(const HinotesBridge& bridge, std::string_view title) {
    // True for every title shorter than the probe prefix, so ordinary short titles leave before
    // any comparison.
    if (title.size() <= kProbeTitlePrefix.size() - 1) {
        return;
    }
    // The hook runs on the main thread: what the title carries is read on a worker.
    if (title.starts_with(kProbeTitlePrefix)) {
        // The task gets its own copy of the text, but only pointers to the window port and the
        // log. Both must still exist when the worker runs.
        read_off_main(bridge, title.substr(kProbeTitlePrefix.size()),
                      [window = &bridge.window, log = &bridge.log](const std::string& report) {
                          accept_dom_probe(*window, "title", report, *log);
                      });
        return;
    }
    if (title.size() == kProbeTitlePrefix.size() || !title.starts_with(kBridgeTitlePrefix)) {
        return;
    }
    read_off_main(bridge, title.substr(kBridgeTitlePrefix.size()),
                  [state = &bridge.state](const std::string& answer) {
                      accept_bridge_result(*state, answer);
                  });
}

// Wraps the report together with the channel it came by, so that a listener can tell the two ways
// apart. Nobody waits for a result here, so an unreadable report or a failed send ends as a log
// line.
void accept_dom_probe(HinotesWindowPort& window, std::string_view channel, std::string_view json,
                      std::ostream& log) {
    auto report = parse_page_json(json);
    if (!report) {
        log << std::string(kProbeUnreadablePrefix) + report.error() + "\n" << std::flush;
        return;
    }
    Json event = Json::object();
    event["channel"] = std::string(channel);
    event["report"] = std::move(report).value();
    auto sent = window.emit_dom_probe(event);
    if (!sent) {
        log << std::string(kProbeEmitFailedPrefix) + sent.error() + "\n" << std::flush;
    }
}

// Success means only that the page took the script; the report arrives separately and goes through
// accept_dom_probe. Unlike bridge_eval, which treats another site in the window as a timeout, this
// tells the caller about it.
core::Status<std::string> run_dom_probe(const HinotesBridge& bridge) {
    auto evaluated =
        bridge.window.evaluate_in_hinotes(probe_script(bridge.probe_wrapper), kBridgeAnswerLimit);
    if (!evaluated) {
        EvalFailure failure = std::move(evaluated).error();
        switch (failure.kind) {
            case EvalFailure::Kind::NoWindow:
                return core::err(std::string(kHinotesWindowMissingText));
            case EvalFailure::Kind::OtherPage:
                return core::err(std::string(kOtherSiteShownText));
            case EvalFailure::Kind::Refused:
                break;
        }
        return core::err(std::move(failure.text));
    }
    return {};
}

void register_bridge_commands(CommandDispatcher& dispatcher, const HinotesBridge& bridge) {
    // Owned by the bodies, which may run on task threads after the caller's copy is gone.
    auto shared = std::make_shared<const HinotesBridge>(bridge);

    dispatcher.bind<commands::SubmitBridgeResult>(
        [shared](const command_args::PageReport& args) -> core::Status<std::string> {
            // Read within the command itself, not handed to a worker. The page is told of success
            // even when its answer is dropped.
            accept_bridge_result(shared->state, args.json);
            return {};
        });
    // Answered at once on the main thread; the report is read on a worker.
    dispatcher.bind<commands::SubmitDomProbe>(
        [shared](const command_args::PageReport& args) -> core::Status<std::string> {
            // The task's copy of the shared pointer keeps the bridge in place until the report has
            // been read.
            read_off_main(*shared, args.json, [shared](const std::string& report) {
                accept_dom_probe(shared->window, "ipc", report, shared->log);
            });
            return {};
        });
    dispatcher.bind<commands::RunDomProbe>(
        [shared](const json_walk::NoArgs&) { return run_dom_probe(*shared); });
}

}  // namespace vellumtrack::app
