#include "hinotes_driver.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <utility>

#include "diagnostic_log.hpp"
#include "driver_support.hpp"
#include "settings_json.hpp"
#include "text.hpp"

namespace vellumtrack::app {

using core::AutomationError;
using namespace driver_support;
namespace protocol = hinotes_protocol;
using protocol::Phase;

namespace {

// How long the page keeps the note list at its end after a look: past the next look, even a late
// one, so that a long list loads as fast as the site gives its rows, not one screen per look.
constexpr int kKeepListAtEndMs = 2000;

constexpr std::string_view kUnknownReason = "reason不明";
constexpr std::string_view kSiteSilentText = "ノート一覧のページの読み込みが終わりません";
constexpr std::string_view kListNotShownText =
    "ノート一覧のページは開きますが、一覧が表示されません"
    "（HiNotesのサービスが応答していない可能性があります）";
constexpr std::string_view kNoAnswerState = "応答なし";
// What a list read's unreadable answer is said to be.
constexpr std::string_view kListSubject = "ノート一覧";

// A status of a page that is served: anything but a server in trouble or a refusal.
bool site_served(const std::optional<protocol::SiteHeard>& heard) {
    if (!heard || !heard->status) {
        return false;
    }
    const std::int64_t code = *heard->status;
    return code < 500 && code != 429;
}

std::optional<core::NotePhase> note_phase_of(Phase phase) {
    switch (phase) {
        case Phase::NoteUnsummarized:
            return core::NotePhase::Unsummarized;
        case Phase::NoteGenerating:
            return core::NotePhase::Generating;
        case Phase::NoteSummarized:
            return core::NotePhase::Summarized;
        case Phase::Login:
        case Phase::Home:
        case Phase::NoteList:
        case Phase::NoteUiMismatch:
        case Phase::ExportDialog:
        case Phase::Unknown:
            break;
    }
    return std::nullopt;
}

AutomationError site_unreachable(std::string reason) {
    return AutomationError{AutomationError::Kind::SiteUnreachable, std::move(reason)};
}

// Until the new page has loaded, or the wait for it is over.
class Navigating {
  public:
    explicit Navigating(HinotesPage& page) : page_(page) { page_.set_driver_navigating(true); }
    Navigating(const Navigating&) = delete;
    Navigating& operator=(const Navigating&) = delete;
    ~Navigating() { page_.set_driver_navigating(false); }

  private:
    HinotesPage& page_;
};

}  // namespace

WebviewHiNotesDriver::WebviewHiNotesDriver(HinotesPage& page, Pacing& pacing, std::string address,
                                           DriverTimings timings)
    : page_(page),
      pacing_(pacing),
      address_(std::move(address)),
      timings_(timings),
      last_heard_(pacing.now()) {}

void WebviewHiNotesDriver::report_waiting_to(core::RunProgress& progress) {
    waiting_.emplace(&progress);
}

void WebviewHiNotesDriver::heard_from_hinotes() {
    if (!awaiting_data_) {
        last_heard_ = pacing_.now();
    }
}

void WebviewHiNotesDriver::data_heard() {
    last_heard_ = pacing_.now();
}

WebviewHiNotesDriver::AwaitingData::AwaitingData(WebviewHiNotesDriver& driver) : driver_(driver) {
    driver_.awaiting_data_ = true;
}

WebviewHiNotesDriver::AwaitingData::~AwaitingData() {
    driver_.awaiting_data_ = false;
}

void WebviewHiNotesDriver::report_silence() {
    if (!waiting_) {
        return;
    }
    if (page_.load_failure()) {
        waiting_->unanswered();
        return;
    }
    // After a call that got no answer, the next one may block as long again with no chance to
    // tell: the silence is judged as it would be by its end.
    const milliseconds ahead = call_unanswered_ ? timings_.answer_limit : milliseconds{0};
    waiting_->quiet_for(
        std::chrono::duration_cast<milliseconds>(pacing_.now() - last_heard_ + ahead));
}

WebviewHiNotesDriver::ListingStop::ListingStop(WebviewHiNotesDriver& driver,
                                               const core::StopSignal& stop)
    : driver_(driver) {
    driver_.listing_stop_ = &stop;
}

WebviewHiNotesDriver::ListingStop::~ListingStop() {
    driver_.listing_stop_ = nullptr;
}

bool WebviewHiNotesDriver::stop_heard() const {
    return listing_stop_ != nullptr && listing_stop_->is_stop_requested();
}

std::string WebviewHiNotesDriver::note_list_address() const {
    return address_ + "note";
}

std::string WebviewHiNotesDriver::note_address(std::string_view note_id) const {
    return address_ + "note/" + std::string(note_id);
}

core::DriverResult<nlohmann::ordered_json> WebviewHiNotesDriver::call_in_hinotes(
    std::string_view operation, const nlohmann::ordered_json& args) {
    auto answer = page_.call(operation, args, timings_.answer_limit);
    if (answer) {
        heard_from_hinotes();
    }
    call_unanswered_ = !answer && answer.error().kind == BridgeError::Kind::Timeout;
    report_silence();
    if (answer) {
        return std::move(answer).value();
    }
    BridgeError failure = std::move(answer).error();
    // A window closed while the page was asked gives no answer, or the framework's refusal.
    if (!page_.window_exists()) {
        return core::err(window_closed(failure.text));
    }
    switch (failure.kind) {
        case BridgeError::Kind::Eval:
            return core::err(other("スクリプト実行に失敗しました: " + failure.text));
        case BridgeError::Kind::Script:
            return core::err(ui_mismatch(std::move(failure.text)));
        case BridgeError::Kind::Timeout:
            break;
    }
    return core::err(timeout("HiNotesウィンドウからの応答がありません"));
}

AutomationError WebviewHiNotesDriver::window_closed(std::string_view detail) {
    window_closed_ = true;
    core::log_diagnostic("hinotes", "HiNotesウィンドウが閉じられました" +
                                        (detail.empty() ? "" : ": " + std::string(detail)));
    return AutomationError{AutomationError::Kind::WindowClosed, {}};
}

AutomationError WebviewHiNotesDriver::unreadable_answer(std::string_view operation,
                                                        std::string_view subject,
                                                        const protocol::ReadFault& fault) {
    const std::string about =
        subject.empty() ? "HiNotesの応答（" + std::string(operation) + "）" : std::string(subject);
    return ui_mismatch(about + "の解析に失敗しました: " + fault.text());
}

WebviewHiNotesDriver::Looks::Looks(WebviewHiNotesDriver& driver, Pace pace)
    : driver_(driver),
      pace_(pace),
      events_seen_(driver.page_.finished_events()),
      settling_until_(driver.pacing_.now() + driver.timings_.poll) {}

void WebviewHiNotesDriver::Looks::pause(milliseconds longest) {
    Pacing& pacing = driver_.pacing_;
    const DriverTimings& timings = driver_.timings_;
    const auto start = pacing.now();
    milliseconds limit = std::min(longest, timings.poll);
    if (pace_ == Pace::Settling && start < settling_until_) {
        limit = std::min(limit, timings.settle);
    }
    const bool event = driver_.page_.wait_for_event(events_seen_, limit);
    events_seen_ = driver_.page_.finished_events();
    if (event) {
        if (!driver_.page_.load_failure()) {
            driver_.heard_from_hinotes();
        }
        driver_.report_silence();
        settling_until_ = pacing.now() + timings.poll;
        return;
    }
    const auto waited = std::chrono::duration_cast<milliseconds>(pacing.now() - start);
    if (waited < limit) {
        pacing.sleep_for(limit - waited);
    }
    driver_.report_silence();
}

core::Status<AutomationError> WebviewHiNotesDriver::navigate(const std::string& address,
                                                             bool afresh) {
    // Without a readable origin the addresses would be relative and could lead anywhere.
    if (address_.empty()) {
        return core::err(other(std::string(kHinotesUrlInvalidText)));
    }
    const std::uint64_t events_seen = page_.finished_events();
    const Navigating navigating(page_);
    auto answer = ask<protocol::NavigateTo>({address});
    if (!answer) {
        return core::err(std::move(answer).error());
    }
    // A navigation asked for while this one still loads would be lost with the page that took
    // it; the next step waits for this page to finish loading (within one answer limit).
    if (*answer) {
        (void)page_.wait_for_event(events_seen, timings_.answer_limit);
    } else if (afresh && page_.load(address)) {
        // Already there: what the page drew earlier may be old, so it is loaded again.
        (void)page_.wait_for_event(events_seen, timings_.answer_limit);
    }
    return {};
}

core::Status<AutomationError> WebviewHiNotesDriver::wait_for_phase(Phase expected) {
    const Deadline deadline(pacing_, timings_.phase_wait);
    Looks looks(*this, Looks::Pace::Settling);
    for (;;) {
        if (stop_heard()) {
            return core::err(stopped());
        }
        Phase phase = Phase::Unknown;
        auto answer = ask<protocol::ReadPhase>();
        if (answer) {
            phase = answer->phase;
        } else if (answer.error().kind != AutomationError::Kind::Timeout) {
            return core::err(std::move(answer).error());
        }
        if (phase == Phase::Login) {
            return core::err(login_lost());
        }
        if (phase == expected) {
            return {};
        }
        if (deadline.passed()) {
            const std::string wanted(protocol::phase_text(expected));
            if (phase == Phase::NoteUiMismatch) {
                return core::err(ui_mismatch("画面構成が想定と異なります（期待: " + wanted +
                                             ", 実際: " + std::string(protocol::phase_text(phase)) +
                                             "）"));
            }
            return core::err(timeout("画面遷移待ち（期待: " + wanted + "）がタイムアウトしました"));
        }
        looks.pause();
    }
}

core::DriverResult<core::NoteDetail> WebviewHiNotesDriver::wait_note_detail(
    const std::string& note_id) {
    const Deadline deadline(pacing_, timings_.note_detail_wait);
    Looks looks(*this, Looks::Pace::Settling);
    for (;;) {
        Phase phase = Phase::Unknown;
        std::optional<std::string> shown_id;
        std::string title;
        auto answer = ask<protocol::ProbeNoteDetail>();
        if (answer) {
            phase = answer->phase;
            shown_id = shown_note_id(answer->note_id);
            title = answer->title.value_or("");
        } else if (answer.error().kind != AutomationError::Kind::Timeout) {
            return core::err(std::move(answer).error());
        }
        if (phase == Phase::Login) {
            return core::err(login_lost());
        }
        const bool this_note = shown_id == note_id;
        if (this_note) {
            if (const auto note_phase = note_phase_of(phase)) {
                return core::NoteDetail{std::move(title), *note_phase};
            }
        }
        if (deadline.passed()) {
            // What the page showed is for the log; the user is told what it means.
            core::log_diagnostic("hinotes", "note_id=" + note_id + ": " +
                                                describe_state(phase, shown_id, title) + " / " +
                                                read_summary_state_reason());
            // HiNotes answers the address of a note it no longer has with an empty pane, its own
            // screen without a note, or its note list.
            const bool no_note_shown =
                this_note && phase == Phase::NoteUiMismatch && core::trim_unicode(title).empty();
            if (no_note_shown || phase == Phase::NoteList) {
                return core::err(AutomationError{AutomationError::Kind::NoteMissing, {}});
            }
            if (this_note && phase == Phase::NoteUiMismatch) {
                return core::err(ui_mismatch("ノート詳細画面の構成が想定と異なります"));
            }
            return core::err(timeout("ノート詳細画面の表示待ちがタイムアウトしました"));
        }
        looks.pause();
    }
}

std::string WebviewHiNotesDriver::read_summary_state_reason() {
    auto answer = ask<protocol::ReadSummaryStateReason>();
    if (answer && *answer) {
        return core::excerpt(**answer);
    }
    return std::string(kUnknownReason);
}

core::Status<AutomationError> WebviewHiNotesDriver::wait_window_ready() {
    const Deadline deadline(pacing_, timings_.window_ready);
    Looks looks(*this, Looks::Pace::Settling);
    for (;;) {
        if (stop_heard()) {
            return core::err(stopped());
        }
        auto answer = ask<protocol::Ready>();
        if (answer) {
            return {};
        }
        const auto kind = answer.error().kind;
        if (kind != AutomationError::Kind::UiMismatch && kind != AutomationError::Kind::Timeout) {
            return core::err(std::move(answer).error());
        }
        if (deadline.passed()) {
            return core::err(timeout("HiNotesウィンドウの初期化がタイムアウトしました"));
        }
        looks.pause();
    }
}

core::Status<AutomationError> WebviewHiNotesDriver::ensure_window_for_list() {
    // The user who closed the window during the run wants it closed.
    if (window_closed_) {
        return core::err(AutomationError{AutomationError::Kind::WindowClosed, {}});
    }
    if (page_.window_exists()) {
        // The error page that a site out of reach left behind holds none of the site's scripts:
        // the site is loaded afresh.
        if (page_.load_failure() && !address_.empty()) {
            (void)load_and_wait(address_, timings_.window_ready);
        }
        return {};
    }
    auto ensured = page_.ensure_window(/*force_visible=*/false);
    if (!ensured) {
        return core::err(other(std::move(ensured).error()));
    }
    if (*ensured == EnsureOutcome::AlreadyOpen) {
        return core::err(
            other("HiNotesウィンドウの生成に失敗しました（既存ウィンドウが残っています）"));
    }
    return {};
}

core::DriverResult<core::NoteListing> WebviewHiNotesDriver::list_notes(
    const core::KnownNoteIds& known, const core::StopSignal& stop) {
    const ListingStop listening(*this, stop);
    if (auto ready = ensure_window_for_list(); !ready) {
        return core::err(std::move(ready).error());
    }
    if (auto ready = wait_window_ready(); !ready) {
        return core::err(std::move(ready).error());
    }
    // Every run reads the list as HiNotes has it now, whatever the window showed before.
    auto labels = read_whole_list(/*afresh=*/true);
    if (!labels) {
        return core::err(std::move(labels).error());
    }
    // A site that is out shows no rows either: an empty list counts only from a site that loads.
    if (labels->empty()) {
        if (auto problem = site_problem()) {
            return core::err(site_unreachable(std::move(*problem)));
        }
    }
    std::map<std::string_view, std::size_t> rows_per_label;
    for (const std::string& label : *labels) {
        ++rows_per_label[label];
    }
    core::NoteListing listing;
    // The note the page shows: the row opened last.
    std::optional<std::string> shown_id;
    // Rows that share a label are opened one by one by their place among them.
    std::map<std::string_view, std::size_t> rows_seen;
    for (const std::string& label : *labels) {
        const std::size_t seen = rows_seen[label]++;
        // Opening a row is a page change; the ledger answers for a label only one of its notes
        // carries, as long as the list too shows that label once.
        if (const auto found = known.find(label);
            found != known.end() && rows_per_label[label] == 1) {
            listing.notes.push_back({found->second, label});
            continue;
        }
        auto note_id = open_note_from_list(
            label, shown_id,
            rows_per_label[label] > 1 ? std::optional<std::size_t>(seen) : std::nullopt);
        if (note_id) {
            shown_id = *note_id;
            listing.notes.push_back({std::move(*note_id), label});
            continue;
        }
        const auto kind = note_id.error().kind;
        if (kind != AutomationError::Kind::UiMismatch && kind != AutomationError::Kind::Timeout) {
            return core::err(std::move(note_id).error());
        }
        // A site that is out opens no note at all; otherwise only this note is broken, and the
        // others must not wait for it.
        if (auto problem = site_problem()) {
            return core::err(site_unreachable(std::move(*problem)));
        }
        std::cerr << "[hinotes] " << note_id.error().message << std::endl;
        listing.unopened.push_back(label);
        // The next row is opened from the whole list again, whatever page this one left.
        if (auto back = read_whole_list(/*afresh=*/false); !back) {
            return core::err(std::move(back).error());
        }
        shown_id.reset();
    }
    return listing;
}

core::DriverResult<std::vector<std::string>> WebviewHiNotesDriver::read_whole_list(bool afresh) {
    if (auto moved = navigate(note_list_address(), afresh); !moved) {
        return core::err(std::move(moved).error());
    }
    if (auto shown = wait_for_phase(Phase::NoteList); !shown) {
        return core::err(std::move(shown).error());
    }
    auto first_screen = read_note_list_labels();
    if (!first_screen) {
        return core::err(std::move(first_screen).error());
    }
    return read_rest_of_list(std::move(first_screen).value());
}

core::Status<AutomationError> WebviewHiNotesDriver::check_empty_list() {
    auto answer = ask<protocol::ReadNoteListShown>();
    if (!answer) {
        return {};
    }
    if (answer->phase == Phase::Login) {
        return core::err(login_lost());
    }
    if (answer->shown) {
        data_heard();
    }
    return {};
}

core::DriverResult<std::vector<std::string>> WebviewHiNotesDriver::read_note_list_labels() {
    const Deadline deadline(pacing_, timings_.list_read);
    std::optional<std::vector<std::string>> previous;
    const AwaitingData awaiting(*this);
    Looks looks(*this, Looks::Pace::Steady);
    for (;;) {
        if (stop_heard()) {
            return core::err(stopped());
        }
        auto labels = ask<protocol::ReadNoteListLabels>({}, kListSubject);
        if (labels) {
            if (labels->empty()) {
                if (auto signed_in = check_empty_list(); !signed_in) {
                    return core::err(std::move(signed_in).error());
                }
            } else {
                data_heard();
            }
            // Fewer rows than a read before, none included, is a list being drawn anew: a missed
            // read. A list still loading changes between reads; two equal reads in a row are
            // taken.
            const bool missed = previous && labels->size() < previous->size();
            if (!missed && !labels->empty() && previous == *labels) {
                return std::move(labels).value();
            }
            if (!missed) {
                previous = std::move(labels).value();
            }
        } else if (labels.error().kind != AutomationError::Kind::Timeout) {
            return core::err(std::move(labels).error());
        }
        if (deadline.passed()) {
            if (!previous) {
                return core::err(timeout("ノート一覧の読み取りに応答がありません"));
            }
            return std::move(*previous);
        }
        looks.pause();
    }
}

core::DriverResult<std::vector<std::string>> WebviewHiNotesDriver::read_rest_of_list(
    std::vector<std::string> labels) {
    // HiNotes draws only the newest rows and adds older ones as the list scrolls: a backlog
    // beyond the first screen would never be seen. The list is scrolled to its end until it
    // stays there unchanged, within a time of its own; what was read by then is the list.
    const Deadline deadline(pacing_, timings_.list_scroll);
    auto unchanged_since = pacing_.now();
    // Notes listed by their titles are no rows, yet while they arrive the list has not ended.
    std::optional<std::int64_t> entries;
    bool last_read_missed = false;
    for (;;) {
        if (stop_heard()) {
            return core::err(stopped());
        }
        auto answer = ask<protocol::ReadNoteListAndKeepAtEnd>({kKeepListAtEndMs}, kListSubject);
        last_read_missed = !answer;
        if (answer) {
            if (answer->phase == Phase::Login) {
                return core::err(login_lost());
            }
            std::vector<std::string>& read = answer->labels;
            // Fewer rows than already read, none included: the list is being drawn anew, or the
            // page is on its way elsewhere. A missed read; a later look decides.
            last_read_missed = read.size() < labels.size();
            if (!last_read_missed) {
                if (read != labels || answer->entries != entries) {
                    labels = std::move(read);
                    entries = answer->entries;
                    unchanged_since = pacing_.now();
                }
                // Without a scrolling list every row is drawn already.
                if (!answer->scrolled) {
                    return labels;
                }
                if (answer->at_bottom && pacing_.now() - unchanged_since >= timings_.list_settle) {
                    return labels;
                }
            }
        } else if (answer.error().kind != AutomationError::Kind::Timeout) {
            return core::err(std::move(answer).error());
        }
        if (deadline.passed()) {
            // A list that never settles is taken as read; a page that is no list by then is no
            // answer.
            if (last_read_missed) {
                return core::err(timeout("ノート一覧の読み取りに応答がありません"));
            }
            return labels;
        }
        pacing_.sleep_for(timings_.poll);
    }
}

core::DriverResult<std::string> WebviewHiNotesDriver::open_note_from_list(
    const std::string& label, const std::optional<std::string>& previous_id,
    std::optional<std::size_t> position) {
    const Deadline deadline(pacing_, timings_.row_open);
    auto next_click = pacing_.now();
    std::string last_state(kNoAnswerState);
    const std::string_view wanted_title = core::trim_unicode(label);
    Looks looks(*this, Looks::Pace::Settling);
    for (;;) {
        if (stop_heard()) {
            return core::err(stopped());
        }
        auto answer = ask<protocol::ProbeNoteDetail>();
        if (answer) {
            const Phase phase = answer->phase;
            const std::optional<std::string> note_id = shown_note_id(answer->note_id);
            const std::string title = answer->title.value_or("");
            if (phase == Phase::Login) {
                return core::err(login_lost());
            }
            const bool moved = note_id && note_id != previous_id;
            if (moved && protocol::is_note_phase(phase) &&
                core::trim_unicode(title) == wanted_title) {
                return *note_id;
            }
            last_state = describe_state(phase, note_id, title);
            // A new note whose heading is not drawn yet is left to finish; clicking again could
            // open yet another one.
            if (!moved && pacing_.now() >= next_click) {
                if (auto clicked = ask<protocol::ClickNoteListRow>({label, position}); !clicked) {
                    return core::err(std::move(clicked).error());
                }
                next_click = pacing_.now() + timings_.row_reclick;
            }
        } else if (answer.error().kind != AutomationError::Kind::Timeout) {
            return core::err(std::move(answer).error());
        }
        if (deadline.passed()) {
            return core::err(ui_mismatch("一覧の行「" + core::excerpt(label) +
                                         "」に対応する詳細画面を確認できません（最後の状態: " +
                                         last_state + " / " + read_summary_state_reason() + "）"));
        }
        looks.pause();
    }
}

std::optional<std::string> WebviewHiNotesDriver::site_problem() {
    if (address_.empty() || !page_.window_exists()) {
        return std::nullopt;
    }
    // Only this load counts: one that it cancels ends too, as if it had failed, without a page.
    const std::uint64_t mark = page_.loads_started();
    const Navigating navigating(page_);
    if (!page_.load(note_list_address())) {
        return std::nullopt;  // nothing learnt: the failure stays the note's
    }
    const Deadline deadline(pacing_, timings_.site_check);
    const AwaitingData awaiting(*this);
    Looks looks(*this, Looks::Pace::Settling);
    for (;;) {
        const HinotesPage::LoadsSince loads = page_.loads_since(mark);
        if (loads.failure) {
            return loads.failure;
        }
        if (loads.committed) {
            // Only what the page shows counts: its address says nothing of the data behind it.
            auto answer = ask<protocol::ReadNoteListShown>();
            if (answer && answer->shown) {
                data_heard();
                return std::nullopt;
            }
        }
        if (deadline.passed()) {
            return std::string(loads.committed ? kListNotShownText : kSiteSilentText);
        }
        looks.pause();
    }
}

void WebviewHiNotesDriver::begin_site_watch() {
    const auto now = pacing_.now();
    site_watch_ = SiteWatch{now, now, false};
}

std::optional<AutomationError> WebviewHiNotesDriver::site_outage_seen() {
    const auto now = pacing_.now();
    if (now < site_watch_.next_look) {
        return std::nullopt;
    }
    site_watch_.next_look = now + timings_.site_watch;
    auto answer = ask<protocol::WatchSite>({note_list_address(), timings_.site_watch.count()});
    if (answer && site_served(answer->heard)) {
        site_watch_.last_answer = now;
        return std::nullopt;
    }
    if (pacing_.now() - site_watch_.last_answer < timings_.site_silence) {
        return std::nullopt;
    }
    auto problem = site_problem();
    site_watch_.page_left = true;
    site_watch_.last_answer = pacing_.now();
    if (problem) {
        return AutomationError{AutomationError::Kind::SiteUnreachable, std::move(*problem)};
    }
    return std::nullopt;
}

std::optional<bool> WebviewHiNotesDriver::load_and_wait(const std::string& address,
                                                        milliseconds limit) {
    const std::uint64_t events_seen = page_.finished_events();
    const Navigating navigating(page_);
    if (!page_.load(address)) {
        return std::nullopt;
    }
    return page_.wait_for_event(events_seen, limit);
}

core::DriverResult<core::NoteDetail> WebviewHiNotesDriver::open_note_by_id(
    const std::string& note_id) {
    if (!page_.window_exists()) {
        return core::err(window_closed({}));
    }
    if (auto moved = navigate(note_address(note_id)); !moved) {
        return core::err(std::move(moved).error());
    }
    return wait_note_detail(note_id);
}

template <class Op>
core::Status<AutomationError> WebviewHiNotesDriver::run_generation_step(
    const typename Op::Args& args) {
    const Deadline deadline(pacing_, timings_.generation_step);
    Looks looks(*this, Looks::Pace::Steady);
    for (;;) {
        auto answer = ask<Op>(args);
        if (answer) {
            pacing_.sleep_for(timings_.poll);
            return {};
        }
        if (answer.error().kind != AutomationError::Kind::UiMismatch || deadline.passed()) {
            return core::err(std::move(answer).error());
        }
        looks.pause();
    }
}

core::Status<AutomationError> WebviewHiNotesDriver::start_generation(
    const std::string& /*note_id*/, const std::string& template_name, const std::string& language,
    const std::string& model) {
    if (!page_.window_exists()) {
        return core::err(window_closed({}));
    }
    Status done = run_generation_step<protocol::ClickTemplateChoice>({template_name});
    if (done) {
        done = run_generation_step<protocol::OpenLanguageChoice>();
    }
    if (done) {
        done = run_generation_step<protocol::ChooseLanguage>({language});
    }
    if (done) {
        done = run_generation_step<protocol::OpenModelChoice>();
    }
    if (done) {
        done = run_generation_step<protocol::ChooseModel>({model});
    }
    if (done) {
        done = run_generation_step<protocol::ClickGenerateButton>();
    }
    return done;
}

core::DriverResult<std::string> WebviewHiNotesDriver::wait_generation_complete(
    const std::string& note_id) {
    if (!page_.window_exists()) {
        return core::err(window_closed({}));
    }
    const Deadline deadline(pacing_, timings_.generation_wait);
    begin_site_watch();
    // Since when the page has given no answer. A page on its way to another one (its sign-in page
    // once the session has expired, say) misses an answer or two; only a page silent for a whole
    // phase wait ends the wait, which would otherwise run on for many minutes.
    std::optional<Deadline> silent;
    Looks looks(*this, Looks::Pace::Steady);
    for (;;) {
        // A check that found HiNotes up left the note's page; the generation went on at HiNotes.
        if (auto outage = site_outage_seen()) {
            return core::err(std::move(*outage));
        }
        if (std::exchange(site_watch_.page_left, false)) {
            (void)navigate(note_address(note_id));
        }
        auto answer = ask<protocol::ProbeGenerationComplete>();
        if (!answer) {
            if (answer.error().kind != AutomationError::Kind::Timeout) {
                return core::err(std::move(answer).error());
            }
            if (!silent) {
                silent.emplace(pacing_, timings_.phase_wait);
            } else if (silent->passed()) {
                return core::err(std::move(answer).error());
            }
            pacing_.sleep_for(timings_.poll);
            continue;
        }
        silent.reset();
        if (answer->phase == Phase::Login) {
            return core::err(login_lost());
        }
        // Only this note's page counts as its finished summary.
        if (shown_note_id(answer->note_id) == note_id && answer->complete) {
            std::string title = answer->title.value_or("");
            if (title.empty()) {
                return core::err(
                    ui_mismatch("生成完了後にタイトルを取得できません (note_id=" + note_id + ")"));
            }
            return title;
        }
        if (deadline.passed()) {
            return core::err(
                timeout("要約生成の完了待ちがタイムアウトしました (note_id=" + note_id + ")"));
        }
        looks.pause();
    }
}

}  // namespace vellumtrack::app
