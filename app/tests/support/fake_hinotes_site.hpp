// A small model of the HiNotes window for the driver and run tests: it answers the protocol's
// operations, by name, the way the contract would on a page in that state, reading their arguments
// and writing their answers as the protocol declares them; its time moves only when the code under
// test sleeps, so that waits of many minutes take no time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/downloads.hpp"
#include "hinotes_page.hpp"
#include "hinotes_protocol.hpp"
#include "test_support.hpp"

namespace vellumtrack::app::testing {

using Json = nlohmann::ordered_json;
namespace protocol = hinotes_protocol;
using protocol::Phase;

class FakePacing final : public Pacing {
  public:
    std::chrono::steady_clock::time_point now() override { return start_ + elapsed; }
    void sleep_for(std::chrono::milliseconds duration) override {
        elapsed += duration;
        ++sleeps;
        if (on_sleep) {
            on_sleep();
        }
    }
    std::uint64_t wall_ms() override {
        return 1'700'000'000'000ULL + static_cast<std::uint64_t>(elapsed.count());
    }
    void advance(std::chrono::milliseconds duration) { elapsed += duration; }

    std::chrono::milliseconds elapsed{0};
    int sleeps = 0;
    std::function<void()> on_sleep;

  private:
    std::chrono::steady_clock::time_point start_{};
};

// One operation the page was asked for.
struct FakeCall {
    std::string operation;
    Json args;
};

struct FakeNote {
    std::string id;
    std::string label;  // the list row
    std::string title;  // the heading of its page
    Phase phase = Phase::NoteUnsummarized;
    bool summary_locked = false;  // "要約" disabled in the export dialog
    std::string export_text = "exported text\n";
    std::string export_name = "export.txt";
};

class FakeHinotesSite final : public HinotesPage {
  public:
    explicit FakeHinotesSite(FakePacing& pacing) : pacing_(pacing) { define_operations(); }
    // Its operations answer for this very object.
    FakeHinotesSite(const FakeHinotesSite&) = delete;
    FakeHinotesSite& operator=(const FakeHinotesSite&) = delete;

    // The page.
    bool window = true;
    bool signed_in = true;
    std::string path = "/home";
    std::vector<FakeNote> notes;
    std::vector<std::string> rows;  // empty: every note's label, in order
    // Rows drawn per screen of a scrolling list, the older ones added as it scrolls to its end;
    // 0: every row drawn at once, without a scrolling list.
    std::size_t list_page = 0;
    // A slow site: the older rows arrive only at every this many looks, the list resting at its
    // end meanwhile.
    std::size_t looks_per_page = 1;
    bool dialog_open = false;
    std::map<std::string, bool> checked = {{"文字起こし", true},
                                           {"タイムスタンプを含める", false},
                                           {"話者名を含める", false},
                                           {"要約", false}};
    bool txt_checked = true;
    bool label_click_ticks = true;
    bool input_click_ticks = true;
    // After a row click the previous page stays for this many probes.
    int lingering_probes = 0;
    // A navigation shows its page only once that page has loaded, which happens while the
    // driver waits for a load (or sleeps); off: at once, and no load is ever reported.
    bool navigation_loads = false;
    // A navigation asked for while another is still loading is lost, as when the page that
    // scheduled it is replaced before it runs.
    bool overlapping_navigations_lost = false;
    std::uint64_t loads = 0;
    std::uint64_t downloads_finished = 0;
    // The address of a note HiNotes no longer has sends the page to the note list.
    bool missing_notes_go_to_list = false;
    // What a row click opens instead of the row's note, by label.
    std::map<std::string, std::string> row_opens;
    std::map<std::string, std::string> datetime_opens;  // datetime text → note id
    // Every confirm click saves the export here, under a free name as the window does; empty:
    // nothing is downloaded.
    std::filesystem::path downloads;
    bool downloads_overwrite = false;  // a file of the export's name is replaced instead
    DownloadLog log;
    std::uint64_t window_number = log.open_window();
    int confirms_ignored = 0;  // the first clicks leave the dialog open
    std::optional<std::string> downloads_error;
    // Why the page last loaded did not come (a site that refuses connections), as the window
    // reports it.
    std::optional<std::string> failed_load;
    // The site takes every request and answers none: the page's questions to it go unanswered,
    // and a page loaded into the window comes without its note list. Off: the window cannot
    // load an address.
    bool site_held = false;
    std::uint64_t loads_asked = 0;

    // The window.
    EnsureOutcome ensure_outcome = EnsureOutcome::Created;
    std::optional<std::string> ensure_error;
    std::optional<std::string> close_error;
    bool close_takes_effect = true;
    std::vector<bool> ensure_calls;  // force_visible of each call
    int close_requests = 0;

    // Every operation called, in order; and a way to answer one differently.
    std::vector<FakeCall> calls;
    std::function<std::optional<core::Result<Json, BridgeError>>(const FakeCall&)> on_call;

    FakeNote& note(const std::string& id) {
        for (FakeNote& item : notes) {
            if (item.id == id) {
                return item;
            }
        }
        ADD_FAILURE() << "no note " << id;
        return notes.front();
    }

    // How often the operation named `operation` was called.
    std::size_t count(std::string_view operation) const {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(),
                          [&](const FakeCall& c) { return c.operation == operation; }));
    }

    // How often `Op` was called; with `args`, with those arguments.
    template <class Op>
    std::size_t count(const std::optional<typename Op::Args>& args = std::nullopt) const {
        const std::optional<Json> written =
            args ? std::optional<Json>(protocol::to_page(*args)) : std::nullopt;
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const FakeCall& c) {
                return c.operation == Op::name && (!written || c.args == *written);
            }));
    }

    bool window_exists() override { return window; }

    core::Result<EnsureOutcome, std::string> ensure_window(bool force_visible) override {
        ensure_calls.push_back(force_visible);
        if (ensure_error) {
            return core::err(*ensure_error);
        }
        if (!window) {
            window = true;
            window_number = log.open_window();
            path = "/home";
            dialog_open = false;
        }
        return ensure_outcome;
    }

    core::Status<std::string> request_close() override {
        ++close_requests;
        if (close_error) {
            return core::err(*close_error);
        }
        if (close_takes_effect) {
            window = false;
        }
        return {};
    }

    core::Result<Json, BridgeError> call(std::string_view operation, const Json& args,
                                         std::chrono::milliseconds limit) override {
        calls.push_back({std::string(operation), args});
        if (navigating_to_ && pacing_.elapsed > navigated_at_) {
            finish_navigation();  // it loaded while the driver slept
        }
        const bool asks_the_site = operation == hinotes_protocol::WatchSite::name ||
                                   operation == hinotes_protocol::ReadNoteListShown::name;
        if (site_held && asks_the_site) {
            pacing_.advance(limit);
            return core::err(BridgeError{BridgeError::Kind::Timeout, {}});
        }
        if (on_call) {
            if (auto answer = on_call(calls.back())) {
                if (!*answer && answer->error().kind == BridgeError::Kind::Timeout) {
                    pacing_.advance(limit);
                }
                return std::move(*answer);
            }
        }
        if (!window) {
            return core::err(BridgeError{BridgeError::Kind::Eval, "no window"});
        }
        const auto operation_answer = operations_.find(operation);
        if (operation_answer == operations_.end()) {
            ADD_FAILURE() << "unknown operation: " << operation;
            return page_error("unknown operation");
        }
        return operation_answer->second(args);
    }

    const DownloadLog& download_log() override { return log; }

    std::optional<std::string> load_failure() override { return failed_load; }

    // A download of the window that is open now, of the file the site named `name`.
    void download(const std::string& name, const std::string& text) {
        const std::filesystem::path file =
            downloads_overwrite
                ? downloads / name
                : desktop::free_download_path(downloads, name, [](const std::filesystem::path& p) {
                      return std::filesystem::exists(p);
                  });
        core::testing::put(file, text);
        log.record(window_number, file, name);
        ++downloads_finished;
    }

    core::Status<std::string> load(const std::string& /*address*/) override {
        if (!site_held) {
            return core::err(std::string("unsupported"));
        }
        ++loads_asked;
        return {};
    }
    std::uint64_t loads_started() override { return loads_asked; }
    LoadsSince loads_since(std::uint64_t mark) override {
        return LoadsSince{loads_asked > mark, std::nullopt};
    }

    std::uint64_t finished_events() override { return loads + downloads_finished; }

    bool wait_for_event(std::uint64_t seen, std::chrono::milliseconds /*limit*/) override {
        finish_navigation();
        return finished_events() > seen;
    }

    // The page of a navigation on its way is there now.
    void finish_navigation() {
        if (navigating_to_) {
            path = *std::exchange(navigating_to_, std::nullopt);
            ++loads;
        }
    }

    core::Result<std::filesystem::path, std::string> downloads_folder() override {
        if (downloads_error) {
            return core::err(*downloads_error);
        }
        return downloads;
    }

  private:
    static core::Err<BridgeError> page_error(std::string text) {
        return core::err(BridgeError{BridgeError::Kind::Script, std::move(text)});
    }

    std::optional<std::string> shown_id() const {
        if (path.starts_with("/note/")) {
            return path.substr(6);
        }
        return std::nullopt;
    }

    const FakeNote* shown_note() const {
        const auto id = shown_id();
        for (const FakeNote& item : notes) {
            if (id && item.id == *id) {
                return &item;
            }
        }
        return nullptr;
    }

    Phase phase() const {
        if (!signed_in) {
            return Phase::Login;
        }
        if (dialog_open) {
            return Phase::ExportDialog;
        }
        if (const FakeNote* shown = shown_note()) {
            return shown->phase;
        }
        if (shown_id()) {
            return Phase::NoteUiMismatch;
        }
        return path == "/note" ? Phase::NoteList : path == "/home" ? Phase::Home : Phase::Unknown;
    }

    // The list's entries, rows or not.
    std::vector<std::string> all_entries() const {
        if (!signed_in || (path != "/note" && !path.starts_with("/note/"))) {
            return {};
        }
        if (!rows.empty()) {
            return rows;
        }
        std::vector<std::string> labels;
        for (const FakeNote& item : notes) {
            labels.push_back(item.label);
        }
        return labels;
    }

    std::vector<std::string> drawn_entries() const {
        std::vector<std::string> entries = all_entries();
        if (list_page > 0 && entries.size() > std::max(drawn_, list_page)) {
            entries.resize(std::max(drawn_, list_page));
        }
        return entries;
    }

    // As the contract reads them: only an entry that shows a recording's file name is a row (a
    // note renamed by its summary is none).
    std::vector<std::string> row_labels() const {
        std::vector<std::string> labels;
        for (std::string& entry : drawn_entries()) {
            std::string end = entry.substr(entry.size() - std::min<std::size_t>(4, entry.size()));
            std::transform(end.begin(), end.end(), end.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (end == ".hda") {
                labels.push_back(std::move(entry));
            }
        }
        return labels;
    }

    protocol::ListAtEndAnswer scroll_to_end() {
        std::vector<std::string> labels = row_labels();
        const std::size_t drawn = drawn_entries().size();
        const bool scrolls = list_page > 0 && all_entries().size() > list_page;
        const bool at_end = drawn == all_entries().size();
        bool at_bottom = at_end;
        if (scrolls && !at_end) {
            if (++looks_waited_ >= looks_per_page) {
                drawn_ = drawn + list_page;  // drawn by the time of the next look
                looks_waited_ = 0;
            } else {
                at_bottom = true;
            }
        }
        return {std::move(labels), scrolls, scrolls && at_bottom, static_cast<std::int64_t>(drawn),
                phase()};
    }

    // Another click on the row that is on its way changes nothing.
    void open(const std::string& id) {
        if (path != "/note/" + id) {
            probes_left_ = lingering_probes;
        }
        path = "/note/" + id;
    }

    protocol::GenerationAnswer detail_answer() {
        // A click takes a few probes to show its note.
        if (probes_left_ > 0) {
            --probes_left_;
            return previous_detail_;
        }
        const FakeNote* shown = shown_note();
        previous_detail_ = {phase(), shown_id(),
                            shown != nullptr && shown->phase == Phase::NoteSummarized,
                            shown ? std::optional<std::string>(shown->title) : std::nullopt};
        return previous_detail_;
    }

    template <class Op>
    using Reply = core::Result<typename Op::Answer, BridgeError>;

    // `position`: which of the rows sharing the label, when given.
    Reply<protocol::ClickNoteListRow> click_row(const std::string& label,
                                                std::optional<std::size_t> position) {
        const auto labels = row_labels();
        const auto shown_rows =
            static_cast<std::size_t>(std::count(labels.begin(), labels.end(), label));
        if (position ? *position >= shown_rows : shown_rows != 1) {
            return page_error("expected exactly one note-list row \"" + label + "\"");
        }
        if (const auto other = row_opens.find(label); other != row_opens.end()) {
            open(other->second);
            return protocol::Nothing{};
        }
        std::size_t seen = 0;
        for (const FakeNote& item : notes) {
            if (item.label == label && seen++ == position.value_or(0)) {
                open(item.id);
                break;
            }
        }
        return protocol::Nothing{};
    }

    std::vector<std::string> unticked() const {
        std::vector<std::string> texts;
        for (const char* text :
             {"文字起こし", "タイムスタンプを含める", "話者名を含める", "要約"}) {
            if (!checked.at(text)) {
                texts.push_back(text);
            }
        }
        return texts;
    }

    bool navigate_to(const std::string& target) {
        const std::size_t root = target.find('/', target.find("://") + 3);
        std::string next = signed_in ? target.substr(root) : "/login";
        if (missing_notes_go_to_list && next.starts_with("/note/") &&
            std::none_of(notes.begin(), notes.end(),
                         [&](const FakeNote& item) { return next == "/note/" + item.id; })) {
            next = "/note";
        }
        dialog_open = false;
        drawn_ = 0;
        looks_waited_ = 0;
        if (navigation_loads && overlapping_navigations_lost && navigating_to_) {
            return true;
        }
        if (navigation_loads) {
            navigating_to_ = next;
            navigated_at_ = pacing_.elapsed;
        } else {
            path = next;
        }
        return true;
    }

    protocol::RowByDateTimeAnswer click_row_of_minute(const std::string& datetime) {
        const auto opened = datetime_opens.find(datetime);
        if (opened == datetime_opens.end()) {
            return {};
        }
        open(opened->second);
        return {.clicked = true};
    }

    // A step of the export dialog, which fails while it is not open.
    template <class Step>
    auto in_dialog(Step step) -> core::Result<decltype(step(false)), BridgeError> {
        if (!dialog_open) {
            return page_error("expected exactly one export checkbox label, found 0");
        }
        const FakeNote* shown = shown_note();
        return step(shown != nullptr && shown->summary_locked);
    }

    Reply<protocol::ClickExportCheckboxLabel> tick(const std::string& text, bool by_label) {
        return in_dialog([&](bool locked) {
            if ((by_label ? label_click_ticks : input_click_ticks) && !(text == "要約" && locked)) {
                checked[text] = true;
            }
            return protocol::Nothing{};
        });
    }

    protocol::Nothing close_dialog() {
        dialog_open = false;
        return {};
    }

    protocol::Keyed<protocol::CheckboxState> states(bool locked) const {
        protocol::Keyed<protocol::CheckboxState> states;
        for (const auto& [text, on] : checked) {
            states.entries.push_back({text, {on, text == "要約" && locked}});
        }
        return states;
    }

    bool choose_txt() {
        txt_checked = true;
        return false;
    }

    protocol::Nothing confirm() {
        ++confirm_clicks;
        const FakeNote* shown = shown_note();
        if (confirm_clicks > confirms_ignored && !downloads.empty() && shown != nullptr) {
            dialog_open = false;
            download(shown->export_name, shown->export_text);
        }
        return {};
    }

    using Answer = core::Result<Json, BridgeError>;
    using Operation = std::function<Answer(const Json& args)>;

    // `step` answers `Op` from its arguments, read as the protocol declares them, and its answer
    // goes out as the page would write it.
    template <class Op, class Step>
    void answer(Step step) {
        operations_[std::string(Op::name)] = [step](const Json& json) -> Answer {
            typename Op::Args args{};
            if (const auto fault = protocol::from_page(json, args)) {
                ADD_FAILURE() << Op::name << ": " << fault->text();
                return page_error("unreadable arguments");
            }
            Reply<Op> reply = step(args);
            if (!reply) {
                return core::err(std::move(reply).error());
            }
            return protocol::to_page(*reply);
        };
    }

    void define_operations() {
        using namespace protocol;
        const auto nothing = [](const auto&) -> Nothing { return {}; };
        answer<Ready>([](const NoArgs&) { return true; });
        answer<NavigateTo>([this](const AddressArgs& args) { return navigate_to(args.address); });
        answer<WatchSite>([](const WatchSiteArgs&) { return WatchSiteAnswer{SiteHeard{200, {}}}; });
        answer<ReadPhase>([this](const NoArgs&) { return PhaseAnswer{phase()}; });
        answer<ReadNoteListShown>([this](const NoArgs&) {
            std::optional<std::string> shown;
            if (!signed_in) {
                shown = "sign-in";
            } else if (!drawn_entries().empty()) {
                shown = "rows";
            } else if (path == "/note" && notes.empty()) {
                shown = "empty";
            }
            return NoteListShownAnswer{phase(), shown};
        });
        answer<ProbeNoteDetail>([this](const NoArgs&) {
            const GenerationAnswer detail = detail_answer();
            return NoteDetailAnswer{detail.phase, detail.note_id, detail.title};
        });
        answer<ProbeGenerationComplete>([this](const NoArgs&) { return detail_answer(); });
        answer<ReadSummaryStateReason>([this](const NoArgs&) {
            return phase() == Phase::NoteUiMismatch
                       ? std::optional<std::string>("unexpected note screen")
                       : std::nullopt;
        });
        answer<ReadNoteListAndKeepAtEnd>([this](const KeepAtEndArgs&) { return scroll_to_end(); });
        answer<ReadNoteListLabels>([this](const NoArgs&) { return row_labels(); });
        answer<ReadTemplateLabels>([](const NoArgs&) {
            return TemplateLabelsAnswer{{"通常会議", "営業商談"}};
        });
        answer<ClickNoteListRow>(
            [this](const RowArgs& args) { return click_row(args.label, args.position); });
        answer<ClickNoteListRowByDateTimeOrScroll>(
            [this](const DateTimeArgs& args) { return click_row_of_minute(args.date_time); });
        answer<ClickTemplateChoice>(nothing);
        answer<OpenLanguageChoice>(nothing);
        answer<ChooseLanguage>(nothing);
        answer<OpenModelChoice>(nothing);
        answer<ChooseModel>(nothing);
        answer<ClickGenerateButton>([this](const NoArgs&) {
            if (const FakeNote* shown = shown_note()) {
                note(shown->id).phase = Phase::NoteGenerating;
            }
            return Nothing{};
        });
        answer<ClickMoreMenuButton>([this](const NoArgs&) -> Reply<ClickMoreMenuButton> {
            menu_open_ = shown_note() != nullptr;
            if (!menu_open_) {
                return page_error("expected exactly one stream audio, found 0");
            }
            return Nothing{};
        });
        answer<ClickExportMenuItem>([this](const NoArgs&) -> Reply<ClickExportMenuItem> {
            if (!menu_open_) {
                return page_error("expected exactly one export menuitem, found 0");
            }
            menu_open_ = false;
            dialog_open = true;
            checked["要約"] = false;
            return Nothing{};
        });
        answer<IsSummaryCheckboxDisabled>(
            [this](const NoArgs&) { return in_dialog([](bool locked) { return locked; }); });
        answer<ClickExportCancelButton>(
            [this](const NoArgs&) { return in_dialog([this](bool) { return close_dialog(); }); });
        answer<ReadExportLabelsToClick>(
            [this](const NoArgs&) { return in_dialog([this](bool) { return unticked(); }); });
        answer<ClickExportCheckboxLabel>(
            [this](const CheckboxArgs& args) { return tick(args.label, true); });
        answer<ClickExportCheckboxInput>(
            [this](const CheckboxArgs& args) { return tick(args.label, false); });
        answer<ReadExportCheckboxStates>([this](const NoArgs&) {
            return in_dialog([this](bool locked) { return states(locked); });
        });
        answer<ClickTxtRadioIfNeeded>(
            [this](const NoArgs&) { return in_dialog([this](bool) { return choose_txt(); }); });
        answer<ClickExportConfirmButton>(
            [this](const NoArgs&) { return in_dialog([this](bool) { return confirm(); }); });
    }

  public:
    int confirm_clicks = 0;

  private:
    FakePacing& pacing_;
    std::map<std::string, Operation, std::less<>> operations_;
    bool menu_open_ = false;
    int probes_left_ = 0;
    std::size_t drawn_ = 0;  // rows of a scrolling list drawn so far
    std::size_t looks_waited_ = 0;
    std::optional<std::string> navigating_to_;
    std::chrono::milliseconds navigated_at_{0};
    protocol::GenerationAnswer previous_detail_{Phase::NoteList, std::nullopt, false, std::nullopt};
};

}  // namespace vellumtrack::app::testing
