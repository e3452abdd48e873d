#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fake_hinotes_site.hpp"
#include "hinotes_driver.hpp"
#include "test_support.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = core::AutomationError::Kind;
using core::testing::put;
using core::testing::TempFolder;
using testing::FakeHinotesSite;
using testing::FakePacing;
using testing::Json;
namespace protocol = hinotes_protocol;
using protocol::Phase;

constexpr const char* kLabel = "20250331-180512-Rec03.hda";

class Export : public ::testing::Test {
  protected:
    Export() : site_(pacing_), driver_(site_, pacing_, "https://hinotes.example/") {
        site_.notes = {{"n_3", kLabel, "定例ミーティング"}, {"n_2", "other.hda", "別の会議"}};
        site_.note("n_3").phase = Phase::NoteSummarized;
        site_.note("n_3").export_text = "\xEF\xBB\xBF定例ミーティング\n要約\n";
        site_.note("n_3").export_name = "定例ミーティング.txt";
        site_.path = "/note/n_2";
        site_.downloads = downloads_.path();
    }

    core::DriverResult<core::ExportedNote> run(const std::string& label = kLabel) {
        return driver_.export_note("n_3", label);
    }

    TempFolder downloads_;
    FakePacing pacing_;
    FakeHinotesSite site_;
    WebviewHiNotesDriver driver_;
};

TEST_F(Export, PicksUpTheOneNewTextFileFromAFreshWindow) {
    put(downloads_ / "older.txt", "from before");
    auto exported = run();
    ASSERT_TRUE(exported.ok()) << exported.error().message;
    // The byte-order mark is part of the text.
    EXPECT_EQ(exported->text, "\xEF\xBB\xBF定例ミーティング\n要約\n");
    EXPECT_EQ(exported->file_stem, "定例ミーティング");
    EXPECT_EQ(site_.close_requests, 1);
    EXPECT_EQ(site_.ensure_calls, std::vector<bool>{false});
    for (const char* text : {"タイムスタンプを含める", "話者名を含める", "要約"}) {
        EXPECT_TRUE(site_.checked[text]) << text;
    }
    EXPECT_EQ(site_.count<protocol::ClickExportCheckboxInput>(), 0u);
    EXPECT_EQ(site_.count<protocol::ClickExportCancelButton>(), 0u);
    EXPECT_TRUE(fs::exists(downloads_ / "定例ミーティング.txt"));  // left where it was saved
    // The page goes back to the list only when the run has recorded the text.
    EXPECT_EQ(site_.path, "/note/n_3");
    driver_.return_to_note_list();
    EXPECT_EQ(site_.path, "/note");
}

// Downloads holds the export's name already (the user exported that note by hand before): the
// window saves the new file under a numbered name, and the note keeps the name the site gave.
TEST_F(Export, TheStemIsTheNameTheSiteGaveNotTheOneTheFolderForced) {
    put(downloads_ / "定例ミーティング.txt", "exported by hand last year");
    auto exported = run();
    ASSERT_TRUE(exported.ok()) << exported.error().message;
    EXPECT_EQ(exported->file_stem, "定例ミーティング");
    EXPECT_EQ(exported->text, site_.note("n_3").export_text);
    EXPECT_EQ(core::testing::slurp(downloads_ / "定例ミーティング.txt"),
              "exported by hand last year");
    EXPECT_EQ(core::testing::slurp(downloads_ / "定例ミーティング (1).txt"),
              site_.note("n_3").export_text);
}

// The window's finished download is taken as soon as it has stayed unchanged for the stability
// interval, not at the next poll after that.
TEST_F(Export, TheDownloadIsTakenOnceItIsStable) {
    std::chrono::milliseconds confirmed_at{-1};
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation == protocol::ClickExportConfirmButton::name) {
            confirmed_at = pacing_.elapsed;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(pacing_.elapsed - confirmed_at, 1500ms);
}

// The export sends the page back to the list; the next note's page is asked for only once that
// list has loaded, or the request would be lost with the page that took it.
TEST_F(Export, TheNextNoteOpensAfterTheListTheExportWentBackTo) {
    site_.navigation_loads = true;
    site_.overlapping_navigations_lost = true;
    ASSERT_TRUE(run().ok());
    driver_.return_to_note_list();
    auto detail = driver_.open_note_by_id("n_2");
    ASSERT_TRUE(detail.ok()) << detail.error().message;
}

TEST_F(Export, AllItemsTickedAlreadyNeedNoClick) {
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation == protocol::ReadExportLabelsToClick::name) {
            return Json::array();
        }
        return std::nullopt;
    };
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(site_.count<protocol::ClickExportCheckboxLabel>() +
                  site_.count<protocol::ClickExportCheckboxInput>(),
              0u);
}

TEST_F(Export, ALabelThatDoesNotTickIsFollowedByTheCheckbox) {
    site_.label_click_ticks = false;
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(site_.count<protocol::ClickExportCheckboxLabel>(), 3u);
    EXPECT_EQ(site_.count<protocol::ClickExportCheckboxInput>(), 3u);

    FakePacing pacing;
    FakeHinotesSite site(pacing);
    site.notes = site_.notes;
    site.downloads = downloads_.path();
    site.label_click_ticks = false;
    site.input_click_ticks = false;
    WebviewHiNotesDriver driver(site, pacing, "https://hinotes.example/");
    auto stuck = driver.export_note("n_3", kLabel);
    ASSERT_FALSE(stuck.ok());
    EXPECT_EQ(stuck.error().kind, Kind::UiMismatch);
    EXPECT_EQ(stuck.error().message,
              "エクスポート項目をチェック状態にできませんでした: タイムスタンプを含める, "
              "話者名を含める, 要約 (states={\"タイムスタンプを含める\":{\"checked\":false,"
              "\"disabled\":false},\"文字起こし\":{\"checked\":true,\"disabled\":false},"
              "\"要約\":{\"checked\":false,\"disabled\":false},\"話者名を含める\":{\"checked\":"
              "false,\"disabled\":false}})");
}

TEST_F(Export, WaitsForTheSummaryAndReopensThroughTheListRow) {
    site_.note("n_3").summary_locked = true;
    site_.datetime_opens["2025/03/31 18:05"] = "n_3";
    int cancels = 0;
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation == protocol::ClickExportCancelButton::name && ++cancels == 2) {
            site_.note("n_3").summary_locked = false;  // HiNotes has synchronised the note
        }
        return std::nullopt;
    };
    auto exported = run();
    ASSERT_TRUE(exported.ok()) << exported.error().message;
    EXPECT_EQ(cancels, 2);
    EXPECT_EQ(site_.count<protocol::ClickNoteListRowByDateTimeOrScroll>(
                  protocol::DateTimeArgs{"2025/03/31 18:05"}),
              2u);
    EXPECT_GE(pacing_.elapsed, 30s);
}

TEST_F(Export, WithoutARecordingTimeTheNoteIsReopenedByItsAddress) {
    site_.note("n_3").summary_locked = true;
    int cancels = 0;
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation == protocol::ClickExportCancelButton::name && ++cancels == 1) {
            site_.note("n_3").summary_locked = false;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(run("meeting.hda").ok());
    EXPECT_EQ(site_.count<protocol::ClickNoteListRowByDateTimeOrScroll>(), 0u);
    EXPECT_EQ(site_.count<protocol::NavigateTo>(
                  protocol::AddressArgs{"https://hinotes.example/note/n_3"}),
              2u);
}

TEST_F(Export, ASummaryThatStaysDisabledEndsTheStage) {
    site_.note("n_3").summary_locked = true;
    site_.datetime_opens["2025/03/31 18:05"] = "n_3";
    auto exported = run();
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error().kind, Kind::Timeout);
    EXPECT_EQ(exported.error().message,
              "「要約」チェックの有効化待ちがタイムアウトしました (note_id=n_3)");
    EXPECT_GE(pacing_.elapsed, 600s);
    EXPECT_EQ(site_.confirm_clicks, 0);
}

TEST_F(Export, NeverExportsAnotherNoteThanTheOneAskedFor) {
    site_.note("n_3").summary_locked = true;
    // Two recordings in one minute: the row opens the other note.
    site_.datetime_opens["2025/03/31 18:05"] = "n_2";
    site_.note("n_2").phase = Phase::NoteSummarized;
    auto exported = run();
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error().kind, Kind::UiMismatch);
    EXPECT_EQ(
        exported.error().message,
        "一覧の行（録音日時 2025/03/31 18:05）に対応する詳細画面を確認できません（最後の状態: "
        "phase=note-summarized, noteId=n_2, title=別の会議 / reason不明）");
    EXPECT_EQ(site_.confirm_clicks, 0);
    // Known at the first re-opening: no further attempt could open another note.
    EXPECT_LT(pacing_.elapsed, 60s);
    EXPECT_EQ(site_.count<protocol::ClickNoteListRowByDateTimeOrScroll>(), 1u);
}

TEST_F(Export, AMissingDownloadsFolderIsMade) {
    site_.downloads = downloads_ / "new-home" / "ダウンロード";
    auto exported = run();
    ASSERT_TRUE(exported.ok()) << exported.error().message;
    EXPECT_EQ(exported->file_stem, "定例ミーティング");
}

TEST_F(Export, DownloadFailures) {
    const struct {
        const char* name;
        std::function<void(FakeHinotesSite&, const fs::path&)> arrange;
        Kind kind;
        std::string message;
    } cases[] = {
        {"two downloads of the window",
         [](FakeHinotesSite& site, const fs::path&) {
             site.on_call = [&site](const testing::FakeCall& call)
                 -> std::optional<core::Result<Json, BridgeError>> {
                 if (call.operation == protocol::ClickExportConfirmButton::name) {
                     site.download("second.txt", "a second export");
                 }
                 return std::nullopt;
             };
         },
         Kind::ExportDownload, "複数の新規TXTが検出され、対応付けが曖昧です"},
        {"not UTF-8",
         [](FakeHinotesSite& site, const fs::path&) { site.note("n_3").export_text = "\xFF\xFE"; },
         Kind::ExportDownload,
         "エクスポートファイルの読み込みに失敗しました: UTF-8 のテキストではありません"},
        {"no Downloads folder",
         [](FakeHinotesSite& site, const fs::path&) { site.downloads_error = "HOME がありません"; },
         Kind::ExportDownload, "ダウンロードフォルダを取得できません: HOME がありません"},
        {"old window stays",
         [](FakeHinotesSite& site, const fs::path&) { site.close_takes_effect = false; },
         Kind::Other, "HiNotesウィンドウのクローズ完了を確認できませんでした"},
        {"close refused", [](FakeHinotesSite& site, const fs::path&) { site.close_error = "gone"; },
         Kind::Other, "HiNotesウィンドウを閉じられませんでした: gone"},
        {"window rebuilt elsewhere",
         [](FakeHinotesSite& site, const fs::path&) {
             site.ensure_outcome = EnsureOutcome::AlreadyOpen;
         },
         Kind::Other, "HiNotesウィンドウの再作成に失敗しました（既存ウィンドウが残っています）"},
        {"signed out", [](FakeHinotesSite& site, const fs::path&) { site.signed_in = false; },
         Kind::LoginLost, ""},
    };
    for (const auto& item : cases) {
        TempFolder folder;
        FakePacing pacing;
        FakeHinotesSite site(pacing);
        site.notes = site_.notes;
        site.downloads = folder.path();
        item.arrange(site, folder.path());
        WebviewHiNotesDriver driver(site, pacing, "https://hinotes.example/");
        auto exported = driver.export_note("n_3", kLabel);
        ASSERT_FALSE(exported.ok()) << item.name;
        EXPECT_EQ(exported.error().kind, item.kind) << item.name;
        EXPECT_EQ(exported.error().message, item.message) << item.name;
        // Only an unusable Downloads folder is no fault of the note.
        EXPECT_EQ(exported.error().outside_note, item.message.starts_with("ダウンロードフォルダ"))
            << item.name;
    }
}

// The Downloads folder is everybody's: only the file that this export's window finished
// downloading after the confirm click is the note's export.
TEST_F(Export, NewFilesThatAreNotThisWindowsDownloadAreNoCandidates) {
    site_.confirms_ignored = 1;
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation == protocol::ClickExportConfirmButton::name &&
            site_.confirm_clicks == 0) {
            put(downloads_ / "invoice-from-mail.txt", "another program's file");
            // A late second download of the note before, from the window it was exported in.
            put(downloads_ / "前のノート.txt", "the previous note");
            site_.log.record(site_.window_number - 1, downloads_ / "前のノート.txt");
        }
        return std::nullopt;
    };
    auto exported = run();
    ASSERT_TRUE(exported.ok()) << exported.error().message;
    EXPECT_EQ(exported->file_stem, "定例ミーティング");
    EXPECT_EQ(exported->text, site_.note("n_3").export_text);
    // The strangers kept nothing from being clicked again while the dialog stayed open.
    EXPECT_EQ(site_.confirm_clicks, 2);
}

TEST_F(Export, AFileThatExistedBeforeIsNeverTakenAndTheConfirmIsRepeated) {
    // HiNotes overwrites a file of the same name: nothing new ever appears.
    put(downloads_ / "定例ミーティング.txt", "old");
    site_.downloads_overwrite = true;
    site_.confirms_ignored = 2;
    auto exported = run();
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error().kind, Kind::Timeout);
    EXPECT_EQ(exported.error().message,
              "エクスポートのダウンロード待機がタイムアウトしました (note_id=n_3)");
    // Re-clicked every 3 s while the dialog stayed open, then no more.
    EXPECT_EQ(site_.confirm_clicks, 3);
}

// HiNotes stops answering right after the confirm, while the download is on its way: the
// download is taken. Silence counts from the confirm, not from the start of an export whose
// window and dialog took longer than the silence allowed.
TEST_F(Export, ADownloadOnItsWayWhenHinotesFallsSilentIsTaken) {
    site_.on_call =
        [&](const testing::FakeCall& call) -> std::optional<core::Result<Json, BridgeError>> {
        if (call.operation == protocol::ClickExportMenuItem::name) {
            pacing_.advance(40s);
        }
        if (call.operation == protocol::ClickExportConfirmButton::name) {
            site_.site_held = true;
        }
        return std::nullopt;
    };
    auto exported = run();
    ASSERT_TRUE(exported.ok()) << exported.error().message;
    EXPECT_EQ(exported->text, site_.note("n_3").export_text);
    // Nothing left the note's page for a check of the site.
    EXPECT_EQ(site_.loads_asked, 0u);
}

TEST_F(Export, AGrowingDownloadIsTakenOnlyOnceItStaysTheSame) {
    std::chrono::milliseconds last_change{0};
    int growth = 0;
    pacing_.on_sleep = [&] {
        const fs::path file = downloads_ / "定例ミーティング.txt";
        if (fs::exists(file) && growth < 4) {
            ++growth;
            put(file, site_.note("n_3").export_text + std::string(growth, 'x'));
            last_change = pacing_.elapsed;
        }
    };
    auto exported = run();
    ASSERT_TRUE(exported.ok()) << exported.error().message;
    EXPECT_EQ(growth, 4);
    EXPECT_EQ(exported->text, site_.note("n_3").export_text + "xxxx");
    EXPECT_GE(pacing_.elapsed - last_change, 1500ms);
}

}  // namespace
}  // namespace vellumtrack::app
