// The driver's export step: a freshly built window, the export dialog once HiNotes lets the
// summary be included, the four items ticked, TXT chosen, and the one new text file picked up
// from the Downloads folder.
#include <utility>

#include "diagnostic_log.hpp"
#include "download_watch.hpp"
#include "driver_support.hpp"
#include "failure_kind.hpp"
#include "file_io.hpp"
#include "hinotes_driver.hpp"
#include "settings_json.hpp"
#include "text.hpp"

namespace vellumtrack::app {

using core::AutomationError;
using namespace driver_support;
namespace fs = std::filesystem;
namespace protocol = hinotes_protocol;
using protocol::Phase;

namespace {

constexpr std::string_view kNoAnswerState = "応答なし";
constexpr std::size_t kDatetimeKeyLength = 15;  // "YYYYMMDD-HHMMSS"

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_retryable(const AutomationError& error) {
    return error.kind == AutomationError::Kind::UiMismatch ||
           error.kind == AutomationError::Kind::Timeout;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) {
        if (!out.empty()) {
            out += ", ";
        }
        out += text;
    }
    return out;
}

}  // namespace

std::optional<std::string> recording_datetime_text(std::string_view label) {
    if (label.size() < kDatetimeKeyLength) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kDatetimeKeyLength; ++i) {
        const bool fits = i == 8 ? label[i] == '-' : is_ascii_digit(label[i]);
        if (!fits) {
            return std::nullopt;
        }
    }
    // The key must end on a character boundary: a continuation byte cannot follow it.
    if (label.size() > kDatetimeKeyLength &&
        (static_cast<unsigned char>(label[kDatetimeKeyLength]) & 0xC0) == 0x80) {
        return std::nullopt;
    }
    std::string text;
    text.append(label.substr(0, 4)).append("/").append(label.substr(4, 2)).append("/");
    text.append(label.substr(6, 2)).append(" ").append(label.substr(9, 2)).append(":");
    text.append(label.substr(11, 2));
    return text;
}

core::DriverResult<core::ExportedNote> WebviewHiNotesDriver::export_note(const std::string& note_id,
                                                                         const std::string& label) {
    begin_site_watch();
    if (auto fresh = recreate_hinotes_window(); !fresh) {
        return core::err(std::move(fresh).error());
    }
    const std::optional<std::string> datetime = recording_datetime_text(label);
    if (auto prepared = prepare_export_dialog(note_id, datetime); !prepared) {
        return core::err(std::move(prepared).error());
    }

    auto folder = page_.downloads_folder();
    if (!folder) {
        return core::err(
            downloads_unreadable("ダウンロードフォルダを取得できません: " + folder.error()));
    }
    // A fresh account may have no Downloads folder yet; the browser would make one anyway.
    std::error_code not_made;
    fs::create_directories(*folder, not_made);
    if (not_made) {
        core::log_diagnostic("hinotes", folder->string() + ": " + not_made.message());
        return core::err(downloads_unreadable("ダウンロードフォルダの走査に失敗しました: " +
                                              core::io_failure_message(not_made)));
    }
    // Taken before the confirm click, so that the exported file is new against it.
    auto before = snapshot_download_dir(*folder);
    if (!before) {
        return core::err(
            downloads_unreadable("ダウンロードフォルダの走査に失敗しました: " + before.error()));
    }
    const DownloadBaseline baseline = download_baseline(*before);
    // Only what this window downloads from here on can be the export.
    const DownloadLog::Mark confirmed_at = page_.download_log().mark();
    if (auto confirmed = ask<protocol::ClickExportConfirmButton>(); !confirmed) {
        return core::err(std::move(confirmed).error());
    }
    auto downloaded = wait_for_export_download(*folder, baseline, confirmed_at, note_id, datetime);
    if (!downloaded) {
        return core::err(std::move(downloaded).error());
    }

    auto bytes = core::read_file(*downloaded);
    if (!bytes) {
        core::log_diagnostic("hinotes", downloaded->string() + ": " + bytes.error().message());
        return core::err(export_download("エクスポートファイルの読み込みに失敗しました: " +
                                         core::io_failure_message(bytes.error())));
    }
    if (!core::is_valid_utf8(*bytes)) {
        return core::err(export_download(
            "エクスポートファイルの読み込みに失敗しました: UTF-8 のテキストではありません"));
    }
    // The note is named as the site named the file, not with the number that a name taken in
    // the Downloads folder forced on it; the file itself stays where it was saved.
    const std::string site_name = page_.download_log().site_name_of(confirmed_at, *downloaded);
    const fs::path named = site_name.empty() ? downloaded->filename() : fs::path(site_name);
    std::string stem = named.has_stem() ? file_name_string(named.stem()) : "";
    return core::ExportedNote{std::move(bytes).value(), std::move(stem)};
}

core::Status<AutomationError> WebviewHiNotesDriver::prepare_export_dialog(
    const std::string& note_id, const std::optional<std::string>& datetime) {
    if (auto opened = export_dialog_stage(note_id, datetime); !opened) {
        return opened;
    }
    if (auto ticked = tick_export_items(); !ticked) {
        return ticked;
    }
    if (auto txt = ask<protocol::ClickTxtRadioIfNeeded>(); !txt) {
        return core::err(std::move(txt).error());
    }
    return {};
}

void WebviewHiNotesDriver::return_to_note_list() {
    if (page_.window_exists()) {
        (void)navigate(note_list_address());
    }
}

core::Status<AutomationError> WebviewHiNotesDriver::recreate_hinotes_window() {
    if (page_.window_exists()) {
        if (auto asked = page_.request_close(); !asked) {
            return core::err(other("HiNotesウィンドウを閉じられませんでした: " + asked.error()));
        }
        const Deadline deadline(pacing_, timings_.close_limit);
        while (page_.window_exists()) {
            if (deadline.passed()) {
                return core::err(other("HiNotesウィンドウのクローズ完了を確認できませんでした"));
            }
            pacing_.sleep_for(timings_.close_check);
        }
    }
    auto ensured = page_.ensure_window(/*force_visible=*/false);
    if (!ensured) {
        return core::err(other(std::move(ensured).error()));
    }
    if (*ensured == EnsureOutcome::AlreadyOpen) {
        return core::err(
            other("HiNotesウィンドウの再作成に失敗しました（既存ウィンドウが残っています）"));
    }
    return {};
}

core::Status<AutomationError> WebviewHiNotesDriver::open_export_dialog(const std::string& note_id) {
    if (auto moved = navigate(note_address(note_id)); !moved) {
        return moved;
    }
    return open_export_menu(note_id);
}

core::Status<AutomationError> WebviewHiNotesDriver::open_export_menu(const std::string& note_id) {
    if (auto detail = wait_note_detail(note_id); !detail) {
        return core::err(std::move(detail).error());
    }
    if (auto clicked = ask<protocol::ClickMoreMenuButton>(); !clicked) {
        return core::err(std::move(clicked).error());
    }
    pacing_.sleep_for(timings_.poll);
    if (auto clicked = ask<protocol::ClickExportMenuItem>(); !clicked) {
        return core::err(std::move(clicked).error());
    }
    return wait_for_phase(Phase::ExportDialog);
}

core::Status<AutomationError> WebviewHiNotesDriver::export_dialog_stage(
    const std::string& note_id, const std::optional<std::string>& datetime) {
    const Deadline stage(pacing_, timings_.dialog_stage);
    DialogOpening opening{open_export_dialog(note_id)};
    for (;;) {
        const Status& outcome = opening.outcome;
        if (outcome) {
            auto disabled = ask<protocol::IsSummaryCheckboxDisabled>();
            if (!disabled) {
                return core::err(std::move(disabled).error());
            }
            if (!*disabled) {
                return {};
            }
            // HiNotes keeps the summary out of the export until it has synchronised the note.
            if (auto cancelled = ask<protocol::ClickExportCancelButton>(); !cancelled) {
                return core::err(std::move(cancelled).error());
            }
        } else if (opening.settled || !is_retryable(outcome.error()) || stage.passed() ||
                   page_.load_failure()) {
            // A page that did not load at all is no dialog still on its way: whether the site is
            // out is for the caller to tell.
            return outcome;
        }
        if (stage.passed()) {
            return core::err(timeout(
                "「要約」チェックの有効化待ちがタイムアウトしました (note_id=" + note_id + ")"));
        }
        if (auto outage = site_outage_seen()) {
            return core::err(std::move(*outage));
        }
        pacing_.sleep_for(timings_.reopen_pause);
        opening = reopen_export_dialog(note_id, datetime);
    }
}

WebviewHiNotesDriver::DialogOpening WebviewHiNotesDriver::reopen_export_dialog(
    const std::string& note_id, const std::optional<std::string>& datetime) {
    if (auto moved = navigate(note_list_address()); !moved) {
        return {moved};
    }
    if (!datetime) {
        return {open_export_dialog(note_id)};
    }
    if (auto shown = wait_for_phase(Phase::NoteList); !shown) {
        return {shown};
    }
    return open_note_from_list_by_datetime(note_id, *datetime);
}

WebviewHiNotesDriver::DialogOpening WebviewHiNotesDriver::open_note_from_list_by_datetime(
    const std::string& note_id, const std::string& datetime) {
    const Deadline deadline(pacing_, timings_.reopen_attempt);
    auto next_click = pacing_.now();
    std::string last_state(kNoAnswerState);
    auto not_confirmed = [&] {
        return ui_mismatch("一覧の行（録音日時 " + datetime +
                           "）に対応する詳細画面を確認できません（最後の状態: " + last_state +
                           " / " + read_summary_state_reason() + "）");
    };
    Looks looks(*this, Looks::Pace::Settling);
    for (;;) {
        auto answer = ask<protocol::ProbeNoteDetail>();
        if (answer) {
            const Phase phase = answer->phase;
            const std::optional<std::string> shown_id = shown_note_id(answer->note_id);
            const std::string title = answer->title.value_or("");
            if (phase == Phase::Login) {
                return {core::err(login_lost())};
            }
            const bool opened =
                shown_id && protocol::is_note_phase(phase) && !core::trim_unicode(title).empty();
            last_state = describe_state(phase, shown_id, title);
            if (opened && shown_id == note_id) {
                return {open_export_menu(note_id)};
            }
            // The row of this minute opens another recording (two in one minute): every later
            // attempt would open that one again, and it must never be exported under this id.
            if (opened) {
                return {core::err(not_confirmed()), /*settled=*/true};
            }
            if (!shown_id && pacing_.now() >= next_click) {
                auto clicked = ask<protocol::ClickNoteListRowByDateTimeOrScroll>({datetime});
                if (!clicked) {
                    return {core::err(std::move(clicked).error())};
                }
                next_click = pacing_.now() + timings_.row_reclick;
            }
        } else if (answer.error().kind != AutomationError::Kind::Timeout) {
            return {core::err(std::move(answer).error())};
        }
        if (deadline.passed()) {
            return {core::err(not_confirmed())};
        }
        if (auto outage = site_outage_seen()) {
            return {core::err(std::move(*outage)), /*settled=*/true};
        }
        looks.pause();
    }
}

core::DriverResult<std::vector<std::string>> WebviewHiNotesDriver::read_export_labels_to_click() {
    return ask<protocol::ReadExportLabelsToClick>({}, "エクスポート項目");
}

core::Status<AutomationError> WebviewHiNotesDriver::tick_export_items() {
    auto pending = read_export_labels_to_click();
    if (!pending) {
        return core::err(std::move(pending).error());
    }
    // The label first, as a person would; the checkbox itself where the label did not take.
    for (const bool by_label : {true, false}) {
        for (const std::string& text : *pending) {
            auto clicked = by_label ? ask<protocol::ClickExportCheckboxLabel>({text})
                                    : ask<protocol::ClickExportCheckboxInput>({text});
            if (!clicked) {
                return core::err(std::move(clicked).error());
            }
            pacing_.sleep_for(timings_.poll);
        }
        pending = read_export_labels_to_click();
        if (!pending) {
            return core::err(std::move(pending).error());
        }
        if (pending->empty()) {
            return {};
        }
    }
    auto states = ask<protocol::ReadExportCheckboxStates>();
    const std::string states_text =
        states ? core::compact_json(protocol::to_page(*states))
               : "<取得失敗: " + core::automation_error_message(states.error()) + ">";
    return core::err(ui_mismatch("エクスポート項目をチェック状態にできませんでした: " +
                                 joined(*pending) + " (states=" + states_text + ")"));
}

core::DriverResult<fs::path> WebviewHiNotesDriver::wait_for_export_download(
    const fs::path& folder, const DownloadBaseline& baseline, const DownloadLog::Mark& confirmed_at,
    const std::string& note_id, const std::optional<std::string>& datetime) {
    // The dialog has just been confirmed, on a page that HiNotes had just served: the watch
    // starts over, so that neither a page left before nor the time the window and the dialog
    // took counts as HiNotes' silence.
    begin_site_watch();
    StabilityTracker tracker(static_cast<std::uint64_t>(timings_.download_stable.count()));
    const Deadline deadline(pacing_, timings_.download_limit);
    auto next_reclick = pacing_.now() + timings_.confirm_reclick;
    Looks looks(*this, Looks::Pace::Steady);
    for (;;) {
        auto snapshot = snapshot_download_dir(folder);
        if (!snapshot) {
            return core::err(downloads_unreadable("ダウンロードフォルダの走査に失敗しました: " +
                                                  snapshot.error()));
        }
        // The folder is shared with every other program: a new file counts only once the window
        // reports it as its own download.
        const std::vector<DownloadEntry> fresh = entries_among(
            new_download_entries(*snapshot, baseline), page_.download_log().since(confirmed_at));
        const std::uint64_t now_ms = pacing_.wall_ms();
        std::vector<DownloadEntry> stable;
        // A file that is not stable yet is looked at again when it would be.
        milliseconds next_look = timings_.poll;
        for (const DownloadEntry& entry : fresh) {
            tracker.observe_download(entry, now_ms);
            if (tracker.is_download_stable(entry.path, now_ms)) {
                stable.push_back(entry);
            } else {
                next_look = std::min(next_look, milliseconds(static_cast<std::int64_t>(
                                                    tracker.ms_until_stable(entry.path, now_ms))));
            }
        }
        const CandidateResolution verdict = resolve_download_candidates(stable);
        if (verdict.kind == CandidateResolution::Kind::Ambiguous) {
            return core::err(export_download("複数の新規TXTが検出され、対応付けが曖昧です"));
        }
        if (verdict.kind == CandidateResolution::Kind::Resolved) {
            return verdict.entries.front().path;
        }
        // A confirm click that the page did not take leaves the dialog open; once the window's
        // download has appeared, another click could only start a second one.
        if (fresh.empty() && pacing_.now() >= next_reclick) {
            auto phase = ask<protocol::ReadPhase>();
            if (phase && phase->phase == Phase::ExportDialog) {
                if (auto clicked = ask<protocol::ClickExportConfirmButton>(); !clicked) {
                    return core::err(std::move(clicked).error());
                }
            }
            next_reclick = pacing_.now() + timings_.confirm_reclick;
        }
        if (deadline.passed()) {
            return core::err(timeout(
                "エクスポートのダウンロード待機がタイムアウトしました (note_id=" + note_id + ")"));
        }
        if (auto outage = site_outage_seen()) {
            return core::err(std::move(*outage));
        }
        // A check that found HiNotes up has left the dialog for the note list: with nothing
        // downloaded yet, the dialog is filled in and confirmed again. A download of the first
        // confirm that still comes counts the same.
        if (std::exchange(site_watch_.page_left, false) && fresh.empty()) {
            if (auto again = prepare_export_dialog(note_id, datetime); !again) {
                return core::err(std::move(again).error());
            }
            if (auto confirmed = ask<protocol::ClickExportConfirmButton>(); !confirmed) {
                return core::err(std::move(confirmed).error());
            }
            next_reclick = pacing_.now() + timings_.confirm_reclick;
        }
        looks.pause(next_look);
    }
}

}  // namespace vellumtrack::app
