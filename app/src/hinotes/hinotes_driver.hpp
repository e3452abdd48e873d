// The HiNotes driver over the HiNotes window: it touches the page only through short scripts that
// call the DOM contract, polls their answers, decides when to click again and when to give up, and
// turns every failure into an AutomationError with a Japanese message. It keeps no state between
// operations and blocks its thread, so it runs on the blocking pool only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_watch.hpp"
#include "hinotes_page.hpp"
#include "hinotes_protocol.hpp"
#include "pipeline_interfaces.hpp"
#include "service_wait.hpp"

namespace vellumtrack::app {

using std::chrono::milliseconds;

// How long each wait lasts and how often it looks.
struct DriverTimings {
    milliseconds poll{700};
    // After the step that starts a wait, and after a load, the page changes within moments: the
    // looks of a wait on it come this often for one poll interval.
    milliseconds settle{100};
    milliseconds answer_limit{10'000};  // one script evaluation
    milliseconds window_ready{120'000};
    milliseconds phase_wait{20'000};
    milliseconds note_detail_wait{20'000};
    milliseconds list_read{15'000};
    milliseconds list_scroll{120'000};  // reading the rows beyond the first screen
    milliseconds list_settle{3'000};    // the list's end unchanged for this long: all drawn
    milliseconds row_open{20'000};      // per list row
    milliseconds row_reclick{3'000};
    milliseconds generation_step{20'000};
    milliseconds generation_wait{1'200'000};
    // Export.
    milliseconds close_check{100};
    milliseconds close_limit{10'000};
    milliseconds dialog_stage{600'000};
    milliseconds reopen_pause{15'000};
    milliseconds reopen_attempt{90'000};
    milliseconds download_limit{1'200'000};
    milliseconds confirm_reclick{3'000};
    milliseconds download_stable{1'500};
    // Whether HiNotes is out: how long its note-list page may take to answer.
    milliseconds site_check{60'000};
    // Within a note's waits: how often the page is asked whether HiNotes still answers it, and
    // how long HiNotes may give no answer before it is checked.
    milliseconds site_watch{10'000};
    milliseconds site_silence{30'000};
};

// "YYYY/MM/DD HH:MM" as the note list shows a recording's time, from a label that starts with
// the recorder's "YYYYMMDD-HHMMSS"; none for any other label.
std::optional<std::string> recording_datetime_text(std::string_view label);

// `address` is the HiNotes root ending in "/" (parse_hinotes_address); empty when the configured
// origin could not be read, in which case every navigation fails.
class WebviewHiNotesDriver final : public core::HiNotesDriver {
  public:
    WebviewHiNotesDriver(HinotesPage& page, Pacing& pacing, std::string address,
                         DriverTimings timings = {});

    core::DriverResult<core::NoteListing> list_notes(const core::KnownNoteIds& known,
                                                     const core::StopSignal& stop) override;
    core::DriverResult<core::NoteDetail> open_note_by_id(const std::string& note_id) override;
    core::Status<core::AutomationError> start_generation(const std::string& note_id,
                                                         const std::string& template_name,
                                                         const std::string& language,
                                                         const std::string& model) override;
    core::DriverResult<std::string> wait_generation_complete(const std::string& note_id) override;
    core::DriverResult<core::ExportedNote> export_note(const std::string& note_id,
                                                       const std::string& label) override;
    void return_to_note_list() override;
    // Loads the note list afresh: the site is out when that load fails, answers a server error
    // or a refusal (429), or its page shows neither the list (its rows or its own empty marker)
    // nor the sign-in form within the site check's time. What the page's images or fonts do, and
    // how loads that it cancelled end, say nothing.
    std::optional<std::string> site_problem() override;

    // From now on `progress` hears when HiNotes goes quiet during a wait, and when it answers
    // again; it must outlive the driver.
    void report_waiting_to(core::RunProgress& progress);

    // The operations every step is built from. `operation` is the contract's; `args` its JSON
    // arguments.
    core::DriverResult<nlohmann::ordered_json> call_in_hinotes(
        std::string_view operation,
        const nlohmann::ordered_json& args = nlohmann::ordered_json::object());
    // The operation `Op` of the protocol, its answer read as the protocol declares it; an answer
    // that is not is a UI mismatch, "{subject}の解析に失敗しました: {member}: {fault}" (subject:
    // "HiNotesの応答（{operation}）" unless given).
    template <class Op>
    core::DriverResult<typename Op::Answer> ask(const typename Op::Args& args = {},
                                                std::string_view subject = {});
    // `afresh`: a page already at `address` is loaded again.
    core::Status<core::AutomationError> navigate(const std::string& address, bool afresh = false);
    core::Status<core::AutomationError> wait_for_phase(hinotes_protocol::Phase expected);
    // Only the page of `note_id` counts: another note still showing is waited out.
    core::DriverResult<core::NoteDetail> wait_note_detail(const std::string& note_id);
    std::string read_summary_state_reason();
    core::Status<core::AutomationError> wait_window_ready();

    std::string note_list_address() const;
    std::string note_address(std::string_view note_id) const;

  private:
    using Json = nlohmann::ordered_json;
    template <class T>
    using Result = core::DriverResult<T>;
    using Status = core::Status<core::AutomationError>;

    // Paces the looks of one wait, taken before its first look. Looks are at most the poll
    // interval apart, and the next one comes at once when the window finishes a load or a
    // download. `Settling` waits also look every `settle` for one poll interval after they start
    // and after each such event; waits that compare one look with the one before keep the
    // interval between them.
    class Looks {
      public:
        enum class Pace { Settling, Steady };
        Looks(WebviewHiNotesDriver& driver, Pace pace);
        // Before the next look: at most `longest`, and at most what the pace allows.
        void pause(milliseconds longest);
        void pause() { pause(driver_.timings_.poll); }

      private:
        WebviewHiNotesDriver& driver_;
        Pace pace_;
        std::uint64_t events_seen_;
        std::chrono::steady_clock::time_point settling_until_;
    };

    // The stop that the listing hears, for as long as it lasts.
    class ListingStop {
      public:
        ListingStop(WebviewHiNotesDriver& driver, const core::StopSignal& stop);
        ~ListingStop();
        ListingStop(const ListingStop&) = delete;
        ListingStop& operator=(const ListingStop&) = delete;

      private:
        WebviewHiNotesDriver& driver_;
    };
    bool stop_heard() const;

    // HiNotes answers while the page answers a call and while its pages load; a page that did
    // not load is no answer however long ago the last one came.
    void heard_from_hinotes();
    void report_silence();
    // While the note list's data is awaited, only the data is an answer: HiNotes serves its pages
    // and their scripts answer while the service behind them gives nothing.
    class AwaitingData {
      public:
        explicit AwaitingData(WebviewHiNotesDriver& driver);
        ~AwaitingData();
        AwaitingData(const AwaitingData&) = delete;
        AwaitingData& operator=(const AwaitingData&) = delete;

      private:
        WebviewHiNotesDriver& driver_;
    };
    void data_heard();

    // Within a note's long waits, HiNotes is asked through the page, now and then, whether it
    // still answers; once it has not for the silence allowed, the site is checked.
    void begin_site_watch();
    // The site's outage once the check finds it out. A check that finds it up has loaded the
    // note list in place of the page the wait was on.
    std::optional<core::AutomationError> site_outage_seen();
    struct SiteWatch {
        std::chrono::steady_clock::time_point next_look{};
        std::chrono::steady_clock::time_point last_answer{};
        bool page_left = false;
    };

    Status ensure_window_for_list();
    // Loads `address` as the address bar would and waits for the load to finish: whether it
    // finished within `limit`, or none when the page cannot load addresses so.
    std::optional<bool> load_and_wait(const std::string& address, milliseconds limit);
    // Shows the note list and reads its labels, the rows beyond the first screen included.
    Result<std::vector<std::string>> read_whole_list(bool afresh);
    Result<std::vector<std::string>> read_note_list_labels();
    Result<std::vector<std::string>> read_rest_of_list(std::vector<std::string> labels);
    // An empty read: the page may be the sign-in page, or the site's own empty list, which is
    // HiNotes' answer too.
    Status check_empty_list();
    // `position`: the row's place among the rows that share its label, when several do.
    Result<std::string> open_note_from_list(const std::string& label,
                                            const std::optional<std::string>& previous_id,
                                            std::optional<std::size_t> position);
    template <class Op>
    Status run_generation_step(const typename Op::Args& args = {});
    // The window is gone under the run: the user closed it. From then on this driver opens no
    // window again. `detail` is for the log.
    core::AutomationError window_closed(std::string_view detail);
    static core::AutomationError unreadable_answer(std::string_view operation,
                                                   std::string_view subject,
                                                   const hinotes_protocol::ReadFault& fault);

    // Export.
    Status recreate_hinotes_window();
    Status open_export_dialog(const std::string& note_id);
    Status open_export_menu(const std::string& note_id);
    // One opening of the export dialog; `settled` when another attempt cannot change it.
    struct DialogOpening {
        Status outcome;
        bool settled = false;
    };
    DialogOpening reopen_export_dialog(const std::string& note_id,
                                       const std::optional<std::string>& datetime);
    DialogOpening open_note_from_list_by_datetime(const std::string& note_id,
                                                  const std::string& datetime);
    Status export_dialog_stage(const std::string& note_id,
                               const std::optional<std::string>& datetime);
    Status tick_export_items();
    Result<std::vector<std::string>> read_export_labels_to_click();
    // The dialog open for `note_id`, its items ticked and TXT chosen.
    Status prepare_export_dialog(const std::string& note_id,
                                 const std::optional<std::string>& datetime);
    Result<std::filesystem::path> wait_for_export_download(
        const std::filesystem::path& folder, const DownloadBaseline& baseline,
        const DownloadLog::Mark& confirmed_at, const std::string& note_id,
        const std::optional<std::string>& datetime);

    HinotesPage& page_;
    Pacing& pacing_;
    std::string address_;
    DriverTimings timings_;
    const core::StopSignal* listing_stop_ = nullptr;
    SiteWatch site_watch_;
    std::chrono::steady_clock::time_point last_heard_;
    bool call_unanswered_ = false;  // the last call ran out of time
    bool awaiting_data_ = false;
    bool window_closed_ = false;
    std::optional<core::ServiceWaitReport> waiting_;
};

template <class Op>
core::DriverResult<typename Op::Answer> WebviewHiNotesDriver::ask(const typename Op::Args& args,
                                                                  std::string_view subject) {
    auto answer = call_in_hinotes(Op::name, hinotes_protocol::to_page(args));
    if (!answer) {
        return core::err(std::move(answer).error());
    }
    auto read = hinotes_protocol::read_answer<Op>(*answer);
    if (!read) {
        return core::err(unreadable_answer(Op::name, subject, read.error()));
    }
    return std::move(read).value();
}

}  // namespace vellumtrack::app
