#include "hinotes_driver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "driver_support.hpp"
#include "fake_hinotes_site.hpp"
#include "pipeline_fakes.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace vellumtrack::app {
namespace {

using namespace std::chrono_literals;
using core::AutomationError;
using Kind = core::AutomationError::Kind;
using testing::FakeHinotesSite;
using testing::FakeNote;
using testing::FakePacing;
using testing::Json;
namespace protocol = hinotes_protocol;
using protocol::Phase;

constexpr const char* kAddress = "https://hinotes.example/";

class Driver : public ::testing::Test {
  protected:
    Driver() : site_(pacing_), driver_(site_, pacing_, kAddress) {
        site_.notes = {
            {"n_3", "20250331-180000-Rec03.hda", "20250331-180000-Rec03.hda"},
            {"n_2", "20250330-150000-Rec02.hda", "20250330-150000-Rec02.hda"},
            {"n_1", "meeting.hda", "meeting.hda"},
        };
    }

    // The notes listed, every row of them opened.
    core::DriverResult<std::vector<core::ListedNote>> list(const core::KnownNoteIds& known = {}) {
        auto listing = driver_.list_notes(known, stop_);
        if (!listing) {
            return core::err(std::move(listing).error());
        }
        EXPECT_EQ(listing->unopened, std::vector<std::string>{});
        return std::move(listing->notes);
    }

    // `count` notes, newest first, n_<count> down to n_1, each labelled with its recording time.
    static std::vector<FakeNote> history(int count) {
        std::vector<FakeNote> notes;
        for (int i = count; i >= 1; --i) {
            const std::string label = "20250301-" + std::to_string(100000 + i) + "-Rec.hda";
            notes.push_back({"n_" + std::to_string(i), label, label});
        }
        return notes;
    }

    static void expect_error(const AutomationError& error, Kind kind, const std::string& message) {
        EXPECT_EQ(error.kind, kind);
        EXPECT_EQ(error.message, message);
    }

    FakePacing pacing_;
    FakeHinotesSite site_;
    WebviewHiNotesDriver driver_;
    core::testing::StopFlag stop_;
};

TEST(RecordingDatetime, TakesTheRecordersDateAndTimeWithoutSeconds) {
    const struct {
        std::string label;
        std::optional<std::string> text;
    } cases[] = {
        {"20250331-180512-Rec03.hda", "2025/03/31 18:05"},
        {"20250331-180512", "2025/03/31 18:05"},
        {"20250331-180512\xE4\xBC\x9A", "2025/03/31 18:05"},
        {"20250331_180512-Rec03.hda", std::nullopt},
        {"2025033a-180512-Rec03.hda", std::nullopt},
        {"20250331-18051", std::nullopt},
        {"meeting.hda", std::nullopt},
        {"20250331-180512\x80", std::nullopt},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(recording_datetime_text(item.label), item.text) << item.label;
    }
}

TEST_F(Driver, BridgeFailuresBecomeAutomationErrors) {
    const struct {
        BridgeError failure;
        Kind kind;
        std::string message;
    } cases[] = {
        {{BridgeError::Kind::Eval, "closed"}, Kind::Other, "スクリプト実行に失敗しました: closed"},
        {{BridgeError::Kind::Script, "UiMismatchError: x"}, Kind::UiMismatch, "UiMismatchError: x"},
        {{BridgeError::Kind::Timeout, ""},
         Kind::Timeout,
         "HiNotesウィンドウからの応答がありません"},
    };
    for (const auto& item : cases) {
        site_.on_call = [&](const testing::FakeCall&) {
            return std::optional<core::Result<Json, BridgeError>>(core::err(item.failure));
        };
        auto answer = driver_.call_in_hinotes(protocol::Ready::name);
        ASSERT_FALSE(answer.ok());
        expect_error(answer.error(), item.kind, item.message);
    }
}

// A navigation's page is looked at as soon as it has loaded, with no pause before; without a
// load the looks come every 100 ms for the wait's first poll interval, then a poll interval
// apart.
TEST_F(Driver, TheNextLookComesWithAFinishedLoadAndAtTheLatestAfterThePoll) {
    site_.navigation_loads = true;
    auto detail = driver_.open_note_by_id("n_2");
    ASSERT_TRUE(detail.ok()) << detail.error().message;
    EXPECT_EQ(site_.loads, 1u);
    EXPECT_EQ(pacing_.elapsed, 0ms);
    EXPECT_EQ(site_.count<protocol::ProbeNoteDetail>(), 1u);

    // No load comes: seven quick looks, then the poll interval until the wait gives up.
    EXPECT_FALSE(driver_.wait_for_phase(Phase::ExportDialog).ok());
    EXPECT_GE(pacing_.elapsed, 20s);
    EXPECT_LT(pacing_.elapsed, 21s);
    EXPECT_EQ(pacing_.elapsed, 7 * 100ms + (pacing_.sleeps - 7) * 700ms);
}

TEST_F(Driver, ListsNotesWithTheIdsTheirRowsOpen) {
    site_.window = false;
    site_.lingering_probes = 2;  // each click first still shows the note before
    auto notes = list();
    ASSERT_TRUE(notes.ok()) << notes.error().message;
    ASSERT_EQ(notes->size(), 3u);
    EXPECT_EQ((*notes)[0].note_id, "n_3");
    EXPECT_EQ((*notes)[1].note_id, "n_2");
    EXPECT_EQ((*notes)[2].note_id, "n_1");
    EXPECT_EQ((*notes)[1].label, "20250330-150000-Rec02.hda");
    // A missing window is built following the setting, not forced into view.
    EXPECT_EQ(site_.ensure_calls, std::vector<bool>{false});
    // One click per row: the probes that still showed the previous note waited out the click
    // interval instead of clicking again.
    EXPECT_EQ(site_.count<protocol::ClickNoteListRow>(), 3u);
    EXPECT_EQ(site_.calls.front().operation, protocol::Ready::name);
}

TEST_F(Driver, ClicksARowAgainWhenThePageStaysOnTheOldNote) {
    site_.notes.resize(1);
    site_.lingering_probes = 14;  // longer than the 3 s between clicks
    auto notes = list();
    ASSERT_TRUE(notes.ok()) << notes.error().message;
    EXPECT_EQ(site_.count<protocol::ClickNoteListRow>(), 2u);
}

// HiNotes draws the newest rows and adds older ones as the list scrolls.
TEST_F(Driver, ReadsTheRowsBeyondTheFirstScreen) {
    site_.notes = history(20);
    site_.list_page = 16;
    auto notes = list();
    ASSERT_TRUE(notes.ok()) << notes.error().message;
    ASSERT_EQ(notes->size(), 20u);
    EXPECT_EQ(notes->back().note_id, "n_1");
    // The end is taken once it has stayed unchanged for a while.
    EXPECT_GE(site_.count<protocol::ReadNoteListAndKeepAtEnd>(), 3u);
    EXPECT_LT(site_.count<protocol::ReadNoteListAndKeepAtEnd>(), 12u);
}

// Older notes listed by their titles are no rows, yet while they arrive the list has not ended:
// a recording's row behind them is still read.
TEST_F(Driver, ReadsARowBehindALongListOfTitledNotes) {
    site_.notes = history(16);
    for (std::size_t i = 3; i + 1 < site_.notes.size(); ++i) {
        site_.notes[i].label = "会議 " + site_.notes[i].id;
    }
    site_.list_page = 4;
    site_.looks_per_page = 3;
    auto notes = list();
    ASSERT_TRUE(notes.ok()) << notes.error().message;
    ASSERT_EQ(notes->size(), 4u);
    EXPECT_EQ(notes->back().note_id, "n_1");
}

// What the page answers while it scrolls its list, every member given as the contract gives it.
Json list_at_end(std::vector<std::string> labels, bool scrolled, bool at_bottom) {
    return protocol::to_page(
        protocol::ListAtEndAnswer{std::move(labels), scrolled, at_bottom, 0, Phase::NoteList});
}

TEST_F(Driver, AListThatNeverSettlesIsTakenAsReadWhenItsTimeIsUp) {
    site_.notes.resize(2);
    const std::vector<std::string> newest_first = {site_.notes[0].label, site_.notes[1].label};
    const std::vector<std::string> oldest_first = {site_.notes[1].label, site_.notes[0].label};
    int reads = 0;
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation != protocol::ReadNoteListAndKeepAtEnd::name) {
            return std::nullopt;
        }
        // Each look finds the list changed again.
        return list_at_end(++reads % 2 == 0 ? newest_first : oldest_first, true, true);
    };
    const auto before = pacing_.elapsed;
    auto notes = list();
    ASSERT_TRUE(notes.ok()) << notes.error().message;
    ASSERT_EQ(notes->size(), 2u);
    EXPECT_EQ(notes->front().note_id, reads % 2 == 0 ? "n_3" : "n_2");
    EXPECT_GE(pacing_.elapsed - before, 120s);
    EXPECT_LT(pacing_.elapsed - before, 150s);
}

TEST_F(Driver, AnEmptyListIsTakenWhenTheReadTimeRunsOut) {
    site_.notes.clear();
    auto notes = list();
    ASSERT_TRUE(notes.ok()) << notes.error().message;
    EXPECT_TRUE(notes->empty());
    EXPECT_GE(pacing_.elapsed, 15s);
}

TEST_F(Driver, AListThatKeepsChangingIsTakenAsLastRead) {
    site_.notes.resize(2);
    const std::vector<std::string> first = {site_.notes[0].label};
    const std::vector<std::string> second = {site_.notes[1].label};
    int reads = 0;
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation == protocol::ReadNoteListAndKeepAtEnd::name) {
            return list_at_end(reads % 2 == 0 ? second : first, false, false);
        }
        if (call.operation != protocol::ReadNoteListLabels::name) {
            return std::nullopt;
        }
        // No two reads in a row are equal.
        return Json(++reads % 2 == 0 ? second : first);
    };
    auto notes = list();
    ASSERT_TRUE(notes.ok()) << notes.error().message;
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ(notes->front().note_id, reads % 2 == 0 ? "n_2" : "n_3");
    EXPECT_GE(pacing_.elapsed, 15s);
}

// A read with fewer rows than one before it, none included, is a page on its way: the list
// being drawn anew, or the sign-in page once the session has ended.
TEST_F(Driver, AShrinkingReadIsNeverTheList) {
    site_.notes = history(20);
    site_.list_page = 16;
    const struct {
        const char* name;
        Json missed;  // the answer of the second look while scrolling
    } cases[] = {
        {"no rows and no list", list_at_end({}, false, false)},
        {"the first rows drawn anew", list_at_end({site_.notes[0].label}, false, false)},
    };
    for (const auto& item : cases) {
        int looks = 0;
        site_.on_call =
            [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
            if (call.operation == protocol::ReadNoteListAndKeepAtEnd::name && ++looks == 2) {
                return item.missed;
            }
            return std::nullopt;
        };
        auto notes = list();
        ASSERT_TRUE(notes.ok()) << item.name << ": " << notes.error().message;
        EXPECT_EQ(notes->size(), 20u) << item.name;
    }

    // A sign-in page while the list is read or scrolled is a lost sign-in, not an empty list.
    for (std::string_view moment :
         {protocol::ReadNoteListLabels::name, protocol::ReadNoteListAndKeepAtEnd::name}) {
        site_.signed_in = true;
        site_.calls.clear();
        site_.on_call =
            [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
            if (call.operation == moment) {
                site_.signed_in = false;
            }
            return std::nullopt;
        };
        auto lost = list();
        ASSERT_FALSE(lost.ok()) << moment;
        expect_error(lost.error(), Kind::LoginLost, "");
        EXPECT_EQ(site_.count<protocol::ClickNoteListRow>(), 0u);
    }
}

// A run's stop is heard while the list is read and while its rows are opened.
TEST_F(Driver, AStopEndsTheListingWithinASecond) {
    site_.notes = history(20);
    site_.list_page = 16;
    site_.lingering_probes = 3;
    for (std::string_view moment :
         {protocol::ReadNoteListAndKeepAtEnd::name, protocol::ClickNoteListRow::name}) {
        SCOPED_TRACE(moment);
        stop_.requested = false;
        site_.calls.clear();
        std::optional<std::chrono::milliseconds> stopped_at;
        pacing_.on_sleep = [&] {
            if (!stopped_at && site_.count(moment) > 0) {
                stop_.requested = true;
                stopped_at = pacing_.elapsed;
            }
        };
        auto notes = list();
        ASSERT_FALSE(notes.ok());
        EXPECT_EQ(notes.error().kind, Kind::Stopped);
        ASSERT_TRUE(stopped_at.has_value());
        EXPECT_LE(pacing_.elapsed - *stopped_at, 1s);
        EXPECT_LE(site_.count<protocol::ClickNoteListRow>(), 1u);
    }
}

// On a long history the ledger answers for the labels it knows: only the new rows are opened.
TEST_F(Driver, OpensOnlyTheRowsTheLedgerCannotAnswerFor) {
    site_.notes = history(40);
    core::KnownNoteIds known;
    for (std::size_t i = 3; i < site_.notes.size(); ++i) {
        known[site_.notes[i].label] = site_.notes[i].id;
    }
    known["20240101-000000-gone.hda"] = "n_0";  // no longer listed
    site_.list_page = 16;
    site_.lingering_probes = 2;
    auto notes = list(known);
    ASSERT_TRUE(notes.ok()) << notes.error().message;
    ASSERT_EQ(notes->size(), 40u);
    for (std::size_t i = 0; i < notes->size(); ++i) {
        EXPECT_EQ((*notes)[i].note_id, site_.notes[i].id);
        EXPECT_EQ((*notes)[i].label, site_.notes[i].label);
    }
    EXPECT_EQ(site_.count<protocol::ClickNoteListRow>(), 3u);
}

TEST_F(Driver, ListFailures) {
    const struct {
        const char* name;
        std::function<void(FakeHinotesSite&)> arrange;
        Kind kind;
        std::string message;
        core::KnownNoteIds known = {};
    } cases[] = {
        {"signed out", [](FakeHinotesSite& site) { site.signed_in = false; }, Kind::LoginLost, ""},
        {"window appeared meanwhile",
         [](FakeHinotesSite& site) {
             site.window = false;
             site.ensure_outcome = EnsureOutcome::AlreadyOpen;
         },
         Kind::Other, "HiNotesウィンドウの生成に失敗しました（既存ウィンドウが残っています）"},
        {"window not built",
         [](FakeHinotesSite& site) {
             site.window = false;
             site.ensure_error = "HiNotes URL の解析に失敗";
         },
         Kind::Other, "HiNotes URL の解析に失敗"},
        {"unreadable rows",
         [](FakeHinotesSite& site) {
             site.on_call = [](const testing::FakeCall& call)
                 -> std::optional<core::Result<Json, BridgeError>> {
                 if (call.operation != protocol::ReadNoteListLabels::name) {
                     return std::nullopt;
                 }
                 return Json::array({1});
             };
         },
         Kind::UiMismatch, "ノート一覧の解析に失敗しました: type must be string, but is number"},
    };
    for (const auto& item : cases) {
        FakePacing pacing;
        FakeHinotesSite site(pacing);
        site.notes = site_.notes;
        item.arrange(site);
        WebviewHiNotesDriver driver(site, pacing, kAddress);
        auto notes = driver.list_notes(item.known, stop_);
        ASSERT_FALSE(notes.ok()) << item.name;
        EXPECT_EQ(notes.error().kind, item.kind) << item.name;
        EXPECT_EQ(notes.error().message, item.message) << item.name;
    }
}

// A row whose note does not open is left out and named, and the rows after it are opened from
// the list again: a note whose page stays empty and one whose heading is not its row's. Rows that
// share one label are no such rows: each opens its own note.
TEST_F(Driver, ARowWhoseNoteDoesNotOpenIsLeftOutAndTheOthersListed) {
    const struct {
        const char* name;
        std::function<void(FakeHinotesSite&)> arrange;
        std::vector<std::string> unopened;
        std::vector<std::string> listed_ids;
        core::KnownNoteIds known = {};
    } cases[] = {
        {"empty pane",
         [](FakeHinotesSite& site) {
             site.note("n_2").phase = Phase::NoteUiMismatch;
             site.note("n_2").title = "";
         },
         {"20250330-150000-Rec02.hda"},
         {"n_3", "n_1"}},
        {"heading unlike the row",
         [](FakeHinotesSite& site) { site.note("n_3").title = "b.hda"; },
         {"20250331-180000-Rec03.hda"},
         {"n_2", "n_1"}},
        {"two rows with one label: each opened by its place, each its own note",
         [](FakeHinotesSite& site) {
             site.rows = {"a.hda", "meeting.hda", "a.hda"};
             site.notes.push_back({"n_4", "a.hda", "a.hda"});
             site.notes.push_back({"n_5", "a.hda", "a.hda"});
         },
         {},
         {"n_4", "n_1", "n_5"},
         {{"a.hda", "n_4"}}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        FakePacing pacing;
        FakeHinotesSite site(pacing);
        site.notes = site_.notes;
        site.lingering_probes = 2;
        item.arrange(site);
        WebviewHiNotesDriver driver(site, pacing, kAddress);
        auto listing = driver.list_notes(item.known, stop_);
        ASSERT_TRUE(listing.ok()) << listing.error().message;
        EXPECT_EQ(listing->unopened, item.unopened);
        std::vector<std::string> ids;
        for (const core::ListedNote& note : listing->notes) {
            ids.push_back(note.note_id);
        }
        EXPECT_EQ(ids, item.listed_ids);
        // Each row that did not open had its own time, not the others'.
        EXPECT_LT(pacing.elapsed, (item.unopened.size() + 1) * 30s);
    }
}

TEST_F(Driver, OpensANoteOnlyOnceItsOwnPageShows) {
    site_.path = "/note/n_2";
    site_.note("n_1").phase = Phase::NoteSummarized;
    site_.note("n_1").title = "要約済みの会議";
    int probes = 0;
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        // The old note keeps showing for the first probes after the navigation.
        if (call.operation == protocol::ProbeNoteDetail::name && ++probes < 3) {
            return protocol::to_page(
                protocol::NoteDetailAnswer{Phase::NoteUnsummarized, "n_2", "old"});
        }
        return std::nullopt;
    };
    auto detail = driver_.open_note_by_id("n_1");
    ASSERT_TRUE(detail.ok()) << detail.error().message;
    EXPECT_EQ(detail->title, "要約済みの会議");
    EXPECT_EQ(detail->phase, core::NotePhase::Summarized);
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(site_.calls.front().operation, protocol::NavigateTo::name);
    EXPECT_EQ(site_.calls.front().args, Json({{"address", "https://hinotes.example/note/n_1"}}));
}

// The state a failure tells quotes the page's id and title within bounds, however long.
TEST(DriverSupport, TheStateQuotesThePagesTextWithinBounds) {
    const std::string long_text(8 * 1024 * 1024, 't');
    const std::string quoted = std::string(core::kMaxQuotedBytes, 't') + "…(8388608 bytes)";
    EXPECT_EQ(driver_support::describe_state(Phase::NoteList, long_text, long_text),
              "phase=note-list, noteId=" + quoted + ", title=" + quoted);
    EXPECT_EQ(driver_support::describe_state(Phase::NoteList, std::nullopt, " a.hda "),
              "phase=note-list, noteId=なし, title=a.hda");
}

TEST_F(Driver, NoteDetailFailures) {
    site_.note("n_1").phase = Phase::NoteUiMismatch;
    auto unreadable = driver_.open_note_by_id("n_1");
    ASSERT_FALSE(unreadable.ok());
    expect_error(unreadable.error(), Kind::UiMismatch, "ノート詳細画面の構成が想定と異なります");

    // The note's own page shows no note at all: HiNotes no longer has it.
    site_.note("n_1").title = "";
    auto missing = driver_.open_note_by_id("n_1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, Kind::NoteMissing);
    EXPECT_EQ(core::automation_error_message(missing.error()),
              "HiNotesにこのノートが見つかりません（削除された可能性があります）");
    site_.note("n_1").title = "meeting.hda";

    site_.on_call =
        [](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation == protocol::ProbeNoteDetail::name) {
            return protocol::to_page(
                protocol::NoteDetailAnswer{Phase::NoteSummarized, "n_9", "other"});
        }
        return std::nullopt;
    };
    auto other_note = driver_.open_note_by_id("n_1");
    ASSERT_FALSE(other_note.ok());
    expect_error(other_note.error(), Kind::Timeout,
                 "ノート詳細画面の表示待ちがタイムアウトしました");
}

// However HiNotes answers the address of a note it no longer has, the note reads as not found:
// its id and what the page showed go to the log line only, and the other notes still open.
TEST_F(Driver, ADeletedNoteIsNotFoundHoweverHiNotesAnswersItsAddress) {
    const struct {
        const char* name;
        std::function<void(FakeHinotesSite&)> arrange;
    } cases[] = {
        {"its data answers 404: the note's pane stays empty",
         [](FakeHinotesSite& site) {
             site.notes.push_back({"n_9", "gone.hda", "", Phase::NoteUiMismatch});
         }},
        {"its address shows no note", [](FakeHinotesSite&) {}},
        {"its address takes the page to the note list",
         [](FakeHinotesSite& site) { site.missing_notes_go_to_list = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePacing pacing;
        FakeHinotesSite site(pacing);
        site.notes = site_.notes;
        site.path = "/note";
        c.arrange(site);
        WebviewHiNotesDriver driver(site, pacing, kAddress);
        ::testing::internal::CaptureStderr();
        auto missing = driver.open_note_by_id("n_9");
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().kind, Kind::NoteMissing);
        const std::string shown = core::automation_error_message(missing.error());
        EXPECT_EQ(shown, "HiNotesにこのノートが見つかりません（削除された可能性があります）");
        EXPECT_EQ(missing.error().message.find("n_9"), std::string::npos);
        EXPECT_NE(log.find("note_id=n_9"), std::string::npos) << log;
        auto other = driver.open_note_by_id("n_2");
        EXPECT_TRUE(other.ok()) << other.error().message;
    }
}

// The user closes the HiNotes window during a run: every step says that the window is closed,
// whether it found the window gone or lost it while waiting for the page, and the driver does
// not open it again.
TEST_F(Driver, AWindowClosedDuringARunIsNamedAsSuch) {
    using Step = std::function<core::Status<AutomationError>(WebviewHiNotesDriver&)>;
    const auto open = [](WebviewHiNotesDriver& driver) -> core::Status<AutomationError> {
        auto opened = driver.open_note_by_id("n_1");
        return opened ? core::Status<AutomationError>{} : core::err(std::move(opened).error());
    };
    const auto start = [](WebviewHiNotesDriver& driver) {
        return driver.start_generation("n_1", "通常会議", "日本語", "GPT-5");
    };
    const auto wait = [](WebviewHiNotesDriver& driver) -> core::Status<AutomationError> {
        auto title = driver.wait_generation_complete("n_1");
        return title ? core::Status<AutomationError>{} : core::err(std::move(title).error());
    };
    const struct {
        const char* name;
        Step step;
        // Closed during the step's first call, which ends as this failure; none: closed before.
        std::optional<BridgeError> call_ends;
    } cases[] = {
        {"opening a note", open, std::nullopt},
        {"starting the summary", start, std::nullopt},
        {"waiting for the summary", wait, std::nullopt},
        {"opening a note, the page gone as it is asked", open,
         BridgeError{BridgeError::Kind::Eval, "ウィンドウ hinotes は閉じられています"}},
        {"waiting for the summary, its answer never coming", wait,
         BridgeError{BridgeError::Kind::Timeout, {}}},
        {"starting the summary, its answer never coming", start,
         BridgeError{BridgeError::Kind::Timeout, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePacing pacing;
        FakeHinotesSite site(pacing);
        site.notes = site_.notes;
        site.path = "/note/n_1";
        if (c.call_ends) {
            site.on_call =
                [&site,
                 &c](const testing::FakeCall&) -> std::optional<core::Result<Json, BridgeError>> {
                site.window = false;
                return core::err(*c.call_ends);
            };
        } else {
            site.window = false;
        }
        WebviewHiNotesDriver driver(site, pacing, kAddress);
        auto failed = c.step(driver);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().kind, Kind::WindowClosed) << failed.error().message;
        EXPECT_EQ(core::automation_error_message(failed.error()),
                  "HiNotesウィンドウが開かれていません");
        // A window the user closed stays closed for the rest of the run.
        auto listing = driver.list_notes({}, stop_);
        ASSERT_FALSE(listing.ok());
        EXPECT_EQ(listing.error().kind, Kind::WindowClosed);
        EXPECT_TRUE(site.ensure_calls.empty());
    }
}

TEST_F(Driver, GenerationStepsCarryTheChoicesAsArguments) {
    site_.path = "/note/n_1";
    auto started = driver_.start_generation("n_1", "会議\"メモ\"", "日本語", "GPT-5');alert(1);//");
    ASSERT_TRUE(started.ok()) << started.error().message;
    std::vector<std::pair<std::string, Json>> calls;
    for (const testing::FakeCall& call : site_.calls) {
        calls.emplace_back(call.operation, call.args);
    }
    const std::vector<std::pair<std::string, Json>> expected = {
        {std::string(protocol::ClickTemplateChoice::name), {{"template", "会議\"メモ\""}}},
        {std::string(protocol::OpenLanguageChoice::name), Json::object()},
        {std::string(protocol::ChooseLanguage::name), {{"language", "日本語"}}},
        {std::string(protocol::OpenModelChoice::name), Json::object()},
        {std::string(protocol::ChooseModel::name), {{"model", "GPT-5');alert(1);//"}}},
        {std::string(protocol::ClickGenerateButton::name), Json::object()},
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(site_.note("n_1").phase, Phase::NoteGenerating);
    EXPECT_EQ(pacing_.elapsed, 6 * 700ms);
}

TEST_F(Driver, AGenerationStepRetriesOnlyAMismatchAndOnlyForItsTime) {
    site_.path = "/note/n_1";
    int tries = 0;
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation != protocol::ChooseLanguage::name) {
            return std::nullopt;
        }
        ++tries;
        return core::err(BridgeError{BridgeError::Kind::Script, "option \"x\" has no match"});
    };
    auto mismatch = driver_.start_generation("n_1", "通常会議", "x", "GPT-5");
    ASSERT_FALSE(mismatch.ok());
    expect_error(mismatch.error(), Kind::UiMismatch, "option \"x\" has no match");
    EXPECT_GT(tries, 20);
    EXPECT_EQ(site_.count<protocol::ClickGenerateButton>(), 0u);

    tries = 0;
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation != protocol::ClickTemplateChoice::name) {
            return std::nullopt;
        }
        ++tries;
        return core::err(BridgeError{BridgeError::Kind::Eval, "refused"});
    };
    auto refused = driver_.start_generation("n_1", "通常会議", "日本語", "GPT-5");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::Other);
    EXPECT_EQ(tries, 1);
}

TEST_F(Driver, WaitsForTheGenerationOfThisNote) {
    site_.path = "/note/n_1";
    site_.note("n_1").phase = Phase::NoteGenerating;
    site_.note("n_1").title = "定例ミーティング";
    pacing_.on_sleep = [&] {
        if (pacing_.elapsed >= 30s) {
            site_.note("n_1").phase = Phase::NoteSummarized;
        }
    };
    auto title = driver_.wait_generation_complete("n_1");
    ASSERT_TRUE(title.ok()) << title.error().message;
    EXPECT_EQ(*title, "定例ミーティング");
    EXPECT_GE(pacing_.elapsed, 30s);
}

// A session that ends while the driver waits on a note ends the operation at the next look,
// however long the wait could still last.
TEST_F(Driver, ALostSignInEndsTheWaitsOnANote) {
    const auto sign_out_after = [&](std::chrono::milliseconds when) {
        pacing_.on_sleep = [this, when] {
            if (pacing_.elapsed >= when) {
                site_.signed_in = false;
            }
        };
    };

    site_.path = "/note/n_1";
    site_.note("n_1").phase = Phase::NoteGenerating;
    sign_out_after(60s);
    auto generation = driver_.wait_generation_complete("n_1");
    ASSERT_FALSE(generation.ok());
    expect_error(generation.error(), Kind::LoginLost, "");
    EXPECT_LT(pacing_.elapsed, 62s);

    // The session ends once the list has been read, while the rows are being opened.
    site_.signed_in = true;
    site_.path = "/home";
    pacing_.on_sleep = [this] {
        if (site_.count<protocol::ClickNoteListRow>() > 0) {
            site_.signed_in = false;
        }
    };
    const auto listing_started = pacing_.elapsed;
    auto listed = list();
    ASSERT_FALSE(listed.ok());
    expect_error(listed.error(), Kind::LoginLost, "");
    EXPECT_EQ(site_.count<protocol::ClickNoteListRow>(), 1u);
    EXPECT_LT(pacing_.elapsed - listing_started, 20s);
}

TEST_F(Driver, GenerationWaitFailures) {
    site_.path = "/note/n_1";
    site_.note("n_1").phase = Phase::NoteSummarized;
    site_.note("n_1").title = "";
    auto untitled = driver_.wait_generation_complete("n_1");
    ASSERT_FALSE(untitled.ok());
    expect_error(untitled.error(), Kind::UiMismatch,
                 "生成完了後にタイトルを取得できません (note_id=n_1)");

    // A finished summary of another note is not this note's.
    site_.note("n_1").title = "t";
    auto elsewhere = driver_.wait_generation_complete("n_2");
    ASSERT_FALSE(elsewhere.ok());
    expect_error(elsewhere.error(), Kind::Timeout,
                 "要約生成の完了待ちがタイムアウトしました (note_id=n_2)");
    EXPECT_GE(pacing_.elapsed, 1200s);

    // A page that stops answering ends the wait after a phase wait, not after twenty minutes.
    site_.calls.clear();
    site_.on_call = [](const testing::FakeCall&) -> std::optional<core::Result<Json, BridgeError>> {
        return core::err(BridgeError{BridgeError::Kind::Timeout, ""});
    };
    const auto before = pacing_.elapsed;
    auto silent = driver_.wait_generation_complete("n_1");
    ASSERT_FALSE(silent.ok());
    expect_error(silent.error(), Kind::Timeout, "HiNotesウィンドウからの応答がありません");
    EXPECT_LT(pacing_.elapsed - before, 60s);

    // An answer missed while the page changes is looked for again.
    int missed = 0;
    site_.on_call =
        [&](const testing::FakeCall&) -> std::optional<core::Result<Json, BridgeError>> {
        if (++missed == 1) {
            return core::err(BridgeError{BridgeError::Kind::Timeout, ""});
        }
        return std::nullopt;
    };
    auto title = driver_.wait_generation_complete("n_1");
    ASSERT_TRUE(title.ok()) << title.error().message;
    EXPECT_EQ(*title, "t");
}

TEST_F(Driver, WindowReadinessWaitsOutAMissingContractButNotARefusal) {
    int tries = 0;
    site_.on_call =
        [&](const testing::FakeCall&) -> std::optional<core::Result<Json, BridgeError>> {
        if (++tries < 4) {
            return core::err(
                BridgeError{BridgeError::Kind::Script, "契約スクリプトが注入されていない"});
        }
        return std::nullopt;
    };
    EXPECT_TRUE(driver_.wait_window_ready().ok());
    EXPECT_EQ(tries, 4);

    site_.on_call = [](const testing::FakeCall&) -> std::optional<core::Result<Json, BridgeError>> {
        return core::err(BridgeError{BridgeError::Kind::Eval, "refused"});
    };
    auto refused = driver_.wait_window_ready();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::Other);
}

// What a run's progress hears of a quiet HiNotes, with the time it heard it.
class WaitingLog final : public core::RunProgress {
  public:
    explicit WaitingLog(const FakePacing& pacing) : pacing_(pacing) {}
    void set_stage(std::string_view) override {}
    void note_processed() override {}
    void set_current_note(std::optional<std::string>) override {}
    void set_waiting(bool waiting) override { changes.push_back({waiting, pacing_.elapsed}); }

    struct Change {
        bool waiting;
        std::chrono::milliseconds at;
    };
    std::vector<Change> changes;

  private:
    const FakePacing& pacing_;
};

// HiNotes gives no answer from the start; at 30 s it answers again.
TEST_F(Driver, AQuietHinotesIsShownWithinFifteenSecondsUntilItAnswers) {
    using Answer = std::optional<core::Result<Json, BridgeError>>;
    const BridgeError no_contract{BridgeError::Kind::Script, "契約スクリプトが注入されていない"};
    const struct {
        const char* name;
        std::optional<std::string> failed_load;
        std::optional<BridgeError> page_answer;
        std::chrono::milliseconds earliest;
    } cases[] = {
        // Our page in place of the site: known at once.
        {"refused", "接続が拒否されました", no_contract, 0ms},
        // A page that gives no answer at all, each call blocking for its whole limit.
        {"silent", std::nullopt, BridgeError{BridgeError::Kind::Timeout, ""}, 1ms},
        // A page that loaded but holds none of the site's scripts: a blank page, say.
        {"blank", std::nullopt, no_contract, 15s},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        FakePacing pacing;
        FakeHinotesSite site(pacing);
        WebviewHiNotesDriver driver(site, pacing, kAddress);
        WaitingLog progress(pacing);
        driver.report_waiting_to(progress);
        site.failed_load = item.failed_load;
        std::optional<std::chrono::milliseconds> answered_at;
        site.on_call = [&](const testing::FakeCall&) -> Answer {
            if (pacing.elapsed >= 30s) {
                site.failed_load.reset();
                answered_at = answered_at.value_or(pacing.elapsed);
                return std::nullopt;
            }
            return core::err(*item.page_answer);
        };
        ASSERT_TRUE(driver.wait_window_ready().ok());
        ASSERT_EQ(progress.changes.size(), 2u);
        EXPECT_TRUE(progress.changes[0].waiting);
        EXPECT_GE(progress.changes[0].at, item.earliest);
        EXPECT_LE(progress.changes[0].at, 16s);
        // Cleared by the first answer.
        EXPECT_FALSE(progress.changes[1].waiting);
        EXPECT_EQ(progress.changes[1].at, answered_at);
    }
}

// HiNotes' pages load and its page answers every call, but the note list's data never comes: the
// run waits for HiNotes as much as when nothing answers. The site's own empty list is an answer.
TEST_F(Driver, AListPageWithoutItsDataIsAWaitForHinotes) {
    WaitingLog progress(pacing_);
    driver_.report_waiting_to(progress);
    site_.notes.clear();
    auto empty = driver_.list_notes({}, stop_);
    ASSERT_TRUE(empty.ok()) << empty.error().message;
    EXPECT_TRUE(progress.changes.empty());

    // No rows, and not the site's own empty list either.
    site_.on_call =
        [](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation == protocol::ReadNoteListShown::name) {
            return Json{{"phase", "note-list"}, {"shown", nullptr}};
        }
        return std::nullopt;
    };
    const auto start = pacing_.elapsed;
    auto silent = driver_.list_notes({}, stop_);
    ASSERT_TRUE(silent.ok()) << silent.error().message;
    EXPECT_TRUE(silent->notes.empty());
    ASSERT_FALSE(progress.changes.empty());
    EXPECT_TRUE(progress.changes[0].waiting);
    EXPECT_LE(progress.changes[0].at - start, 16s);
}

// A summary that HiNotes takes minutes to write is no silence while its page answers.
TEST_F(Driver, ALongGenerationThatTheSiteAnswersIsNoWait) {
    WaitingLog progress(pacing_);
    driver_.report_waiting_to(progress);
    site_.path = "/note/n_1";
    site_.note("n_1").phase = Phase::NoteGenerating;
    pacing_.on_sleep = [&] {
        if (pacing_.elapsed >= 10min) {
            site_.note("n_1").phase = Phase::NoteSummarized;
        }
    };
    ASSERT_TRUE(driver_.wait_generation_complete("n_1").ok());
    EXPECT_GE(pacing_.elapsed, 10min);
    EXPECT_TRUE(progress.changes.empty());
}

TEST_F(Driver, PhaseWaitReportsWhatItSaw) {
    site_.path = "/note/n_9";  // no such note: its page cannot be read
    auto mismatch = driver_.wait_for_phase(Phase::NoteList);
    ASSERT_FALSE(mismatch.ok());
    expect_error(mismatch.error(), Kind::UiMismatch,
                 "画面構成が想定と異なります（期待: note-list, 実際: note-ui-mismatch）");
    site_.path = "/home";
    auto slow = driver_.wait_for_phase(Phase::NoteList);
    ASSERT_FALSE(slow.ok());
    expect_error(slow.error(), Kind::Timeout,
                 "画面遷移待ち（期待: note-list）がタイムアウトしました");
}

// An answer unlike its operation's declaration is the page's mismatch, with the member named, at
// once: no wait takes it for a page still on its way.
TEST_F(Driver, AnAnswerUnlikeItsDeclarationIsAMismatchNamingTheMember) {
    const struct {
        std::string_view operation;
        Json answer;
        std::function<AutomationError(WebviewHiNotesDriver&)> step;
        std::string message;
    } cases[] = {
        {protocol::ReadPhase::name, Json{{"phase", 3}},
         [](WebviewHiNotesDriver& driver) {
             return driver.wait_for_phase(Phase::NoteList).error();
         },
         "HiNotesの応答（readPhase）の解析に失敗しました: phase: type must be string, but is "
         "number"},
        {protocol::ProbeNoteDetail::name,
         Json{{"phase", "note-summary"}, {"noteId", "n_1"}, {"title", "a"}},
         [](WebviewHiNotesDriver& driver) { return driver.open_note_by_id("n_1").error(); },
         "HiNotesの応答（probeNoteDetail）の解析に失敗しました: phase: unknown phase "
         "\"note-summary\""},
        {protocol::NavigateTo::name, Json{{"navigated", true}},
         [](WebviewHiNotesDriver& driver) {
             return driver.navigate("https://hinotes.example/note").error();
         },
         "HiNotesの応答（navigateTo）の解析に失敗しました: type must be boolean, but is object"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.operation);
        site_.on_call =
            [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
            if (call.operation == item.operation) {
                return item.answer;
            }
            return std::nullopt;
        };
        const auto before = pacing_.elapsed;
        expect_error(item.step(driver_), Kind::UiMismatch, item.message);
        EXPECT_LT(pacing_.elapsed - before, 1s);
    }
}

TEST(DriverAddress, WithoutAReadableOriginNothingIsNavigated) {
    FakePacing pacing;
    FakeHinotesSite site(pacing);
    WebviewHiNotesDriver driver(site, pacing, "");
    auto moved = driver.navigate("note");
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message, "HiNotes URL の解析に失敗");
    EXPECT_TRUE(site.calls.empty());
}

}  // namespace
}  // namespace vellumtrack::app
