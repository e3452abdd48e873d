// The request-and-answer bridge to the HiNotes page. The webview runs a script but gives nothing
// back, so every request carries a number: the page posts {id, ok, value} through the command
// submit_bridge_result or, when it may not call it, through its title, and the waiting request
// takes the answer with its number. The contract probe's report travels the same two ways and is
// passed on to the main window as the event "dom-probe".
//
// Everything that needs the window toolkit goes through HinotesWindowPort.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json_reader.hpp"
#include "page_script.hpp"
#include "result.hpp"

namespace vellumtrack::app {

class CommandDispatcher;

// How long the driver, the sign-in check and the preview wait for one answer.
inline constexpr std::chrono::milliseconds kBridgeAnswerLimit{10'000};

inline constexpr std::string_view kHinotesWindowMissingText =
    "HiNotes ウィンドウが開かれていません";
inline constexpr std::string_view kOtherSiteShownText =
    "HiNotes ウィンドウに HiNotes 以外のページが表示されています";
inline constexpr std::string_view kProbeUnreadablePrefix =
    "[hinotes] DOM 契約チェックの結果を解析できない: ";
inline constexpr std::string_view kProbeEmitFailedPrefix =
    "[hinotes] dom-probe イベントの送出に失敗: ";

// Answers from the page nest no deeper than the command channel's messages.
using core::kMaxPageJsonDepth;

// Answers from the page are refused beyond this size. The largest real answer, the row labels of
// a note list scrolled to its end, stays near 4 MB even for ten thousand notes with labels of 400
// bytes; the bound keeps a page from handing the program text that takes long or much memory to
// read.
inline constexpr std::size_t kMaxPageAnswerBytes = 16 * 1024 * 1024;

// The page's texts handed to workers to be read (titles, probe reports) hold at most this
// together; one that would pass it is dropped, as a page that sends this much is not ours at work.
inline constexpr std::size_t kMaxHandedOffBytes = 2 * kMaxPageAnswerBytes;

// Why a script did not reach the page.
struct EvalFailure {
    enum class Kind {
        NoWindow,   // there is no window "hinotes"
        Refused,    // the webview refused it; `text` is the framework's
        OtherPage,  // the window shows a page of another site, which gets no script
    };
    Kind kind = Kind::Refused;
    std::string text;
};

// What the bridge needs of the window toolkit; the framework implements it once.
class HinotesWindowPort {
  public:
    virtual ~HinotesWindowPort() = default;

    // Looks up the window "hinotes" now and hands `script` to its webview for evaluation. Returns
    // once the webview has taken (or refused) the script, without waiting for the page's answer,
    // which comes back through the title hook or submit_bridge_result on the main thread. A page
    // that is still on its way holds the script back: after `limit` that counts as taken, never
    // as a refusal, and the script runs once the page is there. The script runs only in a page of
    // the HiNotes site: another site's page is OtherPage and learns nothing of it. Called from
    // blocking-pool and task threads, never from the main thread.
    virtual core::Status<EvalFailure> evaluate_in_hinotes(const std::string& script,
                                                          std::chrono::milliseconds limit) = 0;

    // Sends the event "dom-probe" with `payload` to the window "main" only. The error is the
    // framework's text. Called on the worker that read the report.
    virtual core::Status<std::string> emit_dom_probe(const nlohmann::ordered_json& payload) = 0;

    // Runs `work` on a worker thread and returns at once, so that reading an answer never holds
    // up the main thread; dropped when the program is ending. Called on the main thread.
    virtual void run_off_main(std::function<void()> work) = 0;
};

// A page's answer: the JSON value, or the page's error text.
using BridgeAnswer = core::Result<nlohmann::ordered_json, std::string>;

// The pending requests, each under a number that a page cannot guess, with one receiver per
// waiting request. Safe from any thread.
class BridgeState {
  public:
    class Receiver;

    // One registered request; forgets itself when it goes, answered or not.
    class Request {
      public:
        Request(Request&&) noexcept;
        Request& operator=(Request&&) = delete;
        ~Request();

        std::uint64_t id() const { return id_; }

        // Waits for the answer until `timeout` has passed; nothing when none came.
        std::optional<BridgeAnswer> wait_for(std::chrono::milliseconds timeout);

      private:
        friend class BridgeState;
        Request(BridgeState& owner, std::uint64_t id, std::shared_ptr<Receiver> receiver);

        BridgeState* owner_;
        std::uint64_t id_;
        std::shared_ptr<Receiver> receiver_;
    };

    BridgeState() = default;
    BridgeState(const BridgeState&) = delete;
    BridgeState& operator=(const BridgeState&) = delete;

    // Draws a number that no waiting request holds and registers a receiver for it. Numbers are
    // random, so that a page that never saw a request cannot answer it, and stay below 2^53,
    // where a page's numbers are still exact.
    Request open_request();

    // Hands `answer` to the request `id` and forgets it; false when nobody waits for that number
    // (unknown, given up, or already answered).
    bool complete(std::uint64_t id, BridgeAnswer answer);

    std::size_t pending_count() const;

    // Whether a request waits for `id` now; an answer for no waiting request is not worth reading.
    bool waits_for(std::uint64_t id) const;

    // Takes `bytes` of a page's text handed to a worker into the count; false, counting nothing,
    // when the count would pass kMaxHandedOffBytes. The worker gives them back when done.
    bool take_handed_off(std::size_t bytes);
    void give_back_handed_off(std::size_t bytes);

  private:
    void forget(std::uint64_t id);

    // Held for one insertion or removal only; nothing under it can fail half way.
    mutable std::mutex mutex_;
    std::random_device random_;  // under mutex_
    std::unordered_map<std::uint64_t, std::shared_ptr<Receiver>> pending_;
    std::atomic<std::size_t> handed_off_{0};
};

// The failure of one request.
struct BridgeError {
    enum class Kind {
        Eval,     // the script did not reach the page; `text` says why
        Script,   // the page answered ok false; `text` is its error text
        Timeout,  // no answer in time
    };
    Kind kind = Kind::Timeout;
    std::string text;
};

// Parses text that a page sent, in time linear in its size and never beyond kMaxPageAnswerBytes;
// the error is the reader's message. Keep it off the main thread.
core::Result<nlohmann::ordered_json, std::string> parse_page_json(std::string_view text);

// What the bridge works with: the shared request table, the toolkit port, the embedded wrapper
// templates (living as long as the program) and where diagnostics go.
struct HinotesBridge {
    BridgeState& state;
    HinotesWindowPort& window;
    std::string_view bridge_wrapper;
    std::string_view probe_wrapper;
    std::ostream& log;
};

// Runs `body` (statements ending in a `return` of a plain JSON value, with the DOM contract
// visible as `contract`) in the HiNotes page and waits at most about `timeout` for its answer.
// A page of another site gives no answer: Timeout, at once. Blocks: never call it on the main
// thread, which has to deliver the answer.
core::Result<nlohmann::ordered_json, BridgeError> bridge_eval(
    const HinotesBridge& bridge, std::string_view body,
    std::chrono::milliseconds timeout = kBridgeAnswerLimit);

// Hands one answer (the JSON text of {id, ok, value}) to its waiting request. Answers without a
// usable id, or for a request nobody waits for, are dropped without a word, their value unread.
// Runs on a worker: the command's task or the title hook's hand-off.
void accept_bridge_result(BridgeState& state, std::string_view json);

// The title-change hook of the window "hinotes" (main thread). Titles carrying a bridge answer or
// a probe report are taken and read through run_off_main; every other title is the page's own
// and changes nothing here.
void on_hinotes_title_changed(const HinotesBridge& bridge, std::string_view title);

// Sends {channel, report} as "dom-probe" to the main window. An unreadable report or a failed
// emission is one line in `log`; nothing is answered. Runs on a worker (run_off_main).
void accept_dom_probe(HinotesWindowPort& window, std::string_view channel, std::string_view json,
                      std::ostream& log);

// Starts the contract probe in the HiNotes page without waiting for its report.
core::Status<std::string> run_dom_probe(const HinotesBridge& bridge);

// submit_bridge_result, submit_dom_probe and run_dom_probe. Everything `bridge` refers to must
// outlive the dispatcher, its tasks and the work handed to run_off_main.
void register_bridge_commands(CommandDispatcher& dispatcher, const HinotesBridge& bridge);

}  // namespace vellumtrack::app
