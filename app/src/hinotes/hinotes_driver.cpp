#include "hinotes_driver.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <utility>

#include "driver_support.hpp"
#include "settings_json.hpp"
#include "text.hpp"

namespace vellumtrack::app {

using core::AutomationError;
using namespace driver_support;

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

// A status of a page that is served: anything but a server in trouble or a refusal.
bool site_served(const nlohmann::ordered_json& heard) {
    const nlohmann::ordered_json status = member_of(heard, "status");
    if (!status.is_number_integer()) {
        return false;
    }
    const auto code = status.get<std::int64_t>();
    return code < 500 && code != 429;
}

std::optional<core::NotePhase> note_phase_of(std::string_view phase) {
    if (phase == "note-unsummarized") {
        return core::NotePhase::Unsummarized;
    }
    if (phase == "note-generating") {
        return core::NotePhase::Generating;
    }
    if (phase == "note-summarized") {
        return core::NotePhase::Summarized;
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
    last_heard_ = pacing_.now();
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
    auto answer = call_in_hinotes("navigateTo", {{"address", address}});
    if (!answer) {
        return core::err(std::move(answer).error());
    }
    // A navigation asked for while this one still loads would be lost with the page that took
    // it; the next step waits for this page to finish loading (within one answer limit).
    if (answer->is_boolean() && answer->get<bool>()) {
        (void)page_.wait_for_event(events_seen, timings_.answer_limit);
    } else if (afresh && page_.load(address)) {
        // Already there: what the page drew earlier may be old, so it is loaded again.
        (void)page_.wait_for_event(events_seen, timings_.answer_limit);
    }
    return {};
}

core::Status<AutomationError> WebviewHiNotesDriver::wait_for_phase(std::string_view expected) {
    const Deadline deadline(pacing_, timings_.phase_wait);
    Looks looks(*this, Looks::Pace::Settling);
    for (;;) {
        if (stop_heard()) {
            return core::err(stopped());
        }
        std::string phase = "unknown";
        auto answer = call_in_hinotes("readPhase");
        if (answer) {
            phase = phase_of(*answer);
        } else if (answer.error().kind != AutomationError::Kind::Timeout) {
            return core::err(std::move(answer).error());
        }
        if (phase == "login") {
            return core::err(login_lost());
        }
        if (phase == expected) {
            return {};
        }
        if (deadline.passed()) {
            if (phase == "note-ui-mismatch") {
                return core::err(ui_mismatch("画面構成が想定と異なります（期待: " +
                                             std::string(expected) + ", 実際: " + phase + "）"));
            }
            return core::err(timeout("画面遷移待ち（期待: " + std::string(expected) +
                                     "）がタイムアウトしました"));
        }
        looks.pause();
    }
}

core::DriverResult<core::NoteDetail> WebviewHiNotesDriver::wait_note_detail(
    const std::string& note_id) {
    const Deadline deadline(pacing_, timings_.note_detail_wait);
    Looks looks(*this, Looks::Pace::Settling);
    for (;;) {
        std::string phase = "unknown";
        bool this_note = false;
        std::string title;
        auto answer = call_in_hinotes(kDetailProbe);
        if (answer) {
            phase = phase_of(*answer);
            this_note = note_id_of(*answer) == note_id;
            title = title_of(*answer);
        } else if (answer.error().kind != AutomationError::Kind::Timeout) {
            return core::err(std::move(answer).error());
        }
        if (phase == "login") {
            return core::err(login_lost());
        }
        if (this_note) {
            if (const auto note_phase = note_phase_of(phase)) {
                return core::NoteDetail{std::move(title), *note_phase};
            }
        }
        if (deadline.passed()) {
            if (this_note && phase == "note-ui-mismatch") {
                // What the page lacks is for the log; the user is told what it means.
                std::cerr << "[hinotes] note_id=" << note_id << ": " << read_summary_state_reason()
                          << std::endl;
                if (core::trim_unicode(title).empty()) {
                    return core::err(AutomationError{AutomationError::Kind::NoteMissing, note_id});
                }
                return core::err(ui_mismatch("ノート詳細画面の構成が想定と異なります"));
            }
            return core::err(timeout(
                "ノート詳細画面の表示待ちがタイムアウトしました (note_id=" + note_id + ")"));
        }
        looks.pause();
    }
}

std::string WebviewHiNotesDriver::read_summary_state_reason() {
    auto answer = call_in_hinotes("readSummaryStateReason");
    if (answer && answer->is_string()) {
        return answer->get<std::string>();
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
        auto answer = call_in_hinotes("ready");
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
    if (auto shown = wait_for_phase("note-list"); !shown) {
        return core::err(std::move(shown).error());
    }
    auto first_screen = read_note_list_labels();
    if (!first_screen) {
        return core::err(std::move(first_screen).error());
    }
    return read_rest_of_list(std::move(first_screen).value());
}

core::Status<AutomationError> WebviewHiNotesDriver::check_not_signed_out() {
    auto answer = call_in_hinotes("readPhase");
    if (answer && phase_of(*answer) == "login") {
        return core::err(login_lost());
    }
    return {};
}

core::DriverResult<std::vector<std::string>> WebviewHiNotesDriver::read_note_list_labels() {
    const Deadline deadline(pacing_, timings_.list_read);
    std::optional<std::vector<std::string>> previous;
    Looks looks(*this, Looks::Pace::Steady);
    for (;;) {
        if (stop_heard()) {
            return core::err(stopped());
        }
        auto answer = call_in_hinotes("readNoteListLabels");
        if (answer) {
            auto labels = text_list_of(*answer);
            if (!labels) {
                return core::err(
                    ui_mismatch("ノート一覧の解析に失敗しました: " + std::move(labels).error()));
            }
            if (labels->empty()) {
                if (auto signed_in = check_not_signed_out(); !signed_in) {
                    return core::err(std::move(signed_in).error());
                }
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
        } else if (answer.error().kind != AutomationError::Kind::Timeout) {
            return core::err(std::move(answer).error());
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
    Json entries;
    bool last_read_missed = false;
    for (;;) {
        if (stop_heard()) {
            return core::err(stopped());
        }
        auto answer =
            call_in_hinotes("readNoteListAndKeepAtEnd", {{"keepAtEndMs", kKeepListAtEndMs}});
        last_read_missed = !answer;
        if (answer) {
            if (phase_of(*answer) == "login") {
                return core::err(login_lost());
            }
            auto read = text_list_of(member_of(*answer, "labels"));
            if (!read) {
                return core::err(
                    ui_mismatch("ノート一覧の解析に失敗しました: " + std::move(read).error()));
            }
            // Fewer rows than already read, none included: the list is being drawn anew, or the
            // page is on its way elsewhere. A missed read; a later look decides.
            last_read_missed = read->size() < labels.size();
            if (!last_read_missed) {
                if (*read != labels || member_of(*answer, "entries") != entries) {
                    labels = std::move(read).value();
                    entries = member_of(*answer, "entries");
                    unchanged_since = pacing_.now();
                }
                // Without a scrolling list every row is drawn already.
                if (!is_true_member(*answer, "scrolled")) {
                    return labels;
                }
                if (is_true_member(*answer, "atBottom") &&
                    pacing_.now() - unchanged_since >= timings_.list_settle) {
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
        auto answer = call_in_hinotes(kDetailProbe);
        if (answer) {
            const std::string phase = phase_of(*answer);
            const std::optional<std::string> note_id = note_id_of(*answer);
            const std::string title = title_of(*answer);
            if (phase == "login") {
                return core::err(login_lost());
            }
            const bool moved = note_id && note_id != previous_id;
            if (moved && is_detail_phase(phase) && core::trim_unicode(title) == wanted_title) {
                return *note_id;
            }
            last_state = describe_state(phase, note_id, title);
            // A new note whose heading is not drawn yet is left to finish; clicking again could
            // open yet another one.
            if (!moved && pacing_.now() >= next_click) {
                Json args = {{"label", label}};
                if (position) {
                    args["position"] = *position;
                }
                if (auto clicked = call_in_hinotes("clickNoteListRow", args); !clicked) {
                    return core::err(std::move(clicked).error());
                }
                next_click = pacing_.now() + timings_.row_reclick;
            }
        } else if (answer.error().kind != AutomationError::Kind::Timeout) {
            return core::err(std::move(answer).error());
        }
        if (deadline.passed()) {
            return core::err(ui_mismatch("一覧の行「" + label +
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
    Looks looks(*this, Looks::Pace::Settling);
    for (;;) {
        const HinotesPage::LoadsSince loads = page_.loads_since(mark);
        if (loads.failure) {
            return loads.failure;
        }
        if (loads.committed) {
            // Only what the page shows counts: its address says nothing of the data behind it.
            auto answer = call_in_hinotes("readNoteListShown");
            if (answer && member_of(*answer, "shown").is_string()) {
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
    auto answer = call_in_hinotes(
        "watchSite", {{"address", note_list_address()}, {"limitMs", timings_.site_watch.count()}});
    if (answer && site_served(member_of(*answer, "heard"))) {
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
        return core::err(other(std::string(kWindowNotOpenText)));
    }
    if (auto moved = navigate(note_address(note_id)); !moved) {
        return core::err(std::move(moved).error());
    }
    return wait_note_detail(note_id);
}

core::Status<AutomationError> WebviewHiNotesDriver::run_generation_step(
    std::string_view operation, const nlohmann::ordered_json& args) {
    const Deadline deadline(pacing_, timings_.generation_step);
    Looks looks(*this, Looks::Pace::Steady);
    for (;;) {
        auto answer = call_in_hinotes(operation, args);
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
        return core::err(other(std::string(kWindowNotOpenText)));
    }
    const Json none = Json::object();
    const std::pair<std::string_view, Json> steps[] = {
        {"clickTemplateChoice", {{"template", template_name}}},
        {"openLanguageChoice", none},
        {"chooseLanguage", {{"language", language}}},
        {"openModelChoice", none},
        {"chooseModel", {{"model", model}}},
        {"clickGenerateButton", none},
    };
    for (const auto& [operation, args] : steps) {
        if (auto done = run_generation_step(operation, args); !done) {
            return done;
        }
    }
    return {};
}

core::DriverResult<std::string> WebviewHiNotesDriver::wait_generation_complete(
    const std::string& note_id) {
    if (!page_.window_exists()) {
        return core::err(other(std::string(kWindowNotOpenText)));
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
        auto answer = call_in_hinotes("probeGenerationComplete");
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
        if (phase_of(*answer) == "login") {
            return core::err(login_lost());
        }
        // Only this note's page counts as its finished summary.
        if (note_id_of(*answer) == note_id && is_true_member(*answer, "complete")) {
            std::string title = title_of(*answer);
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
