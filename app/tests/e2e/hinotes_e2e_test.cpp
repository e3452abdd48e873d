// The HiNotes automation in a real WebKitGTK window on the fixture HiNotes site.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>

#include "display_probe.hpp"
#include "e2e_host.hpp"
#include "hinotes_driver.hpp"
#include "note_filename.hpp"
#include "pipeline_fakes.hpp"

namespace vellumtrack::app::e2e {
namespace {

// The answer of a command that resolved; an empty object (and a failure) otherwise, so that the
// steps after it fail on their checks instead of ending the process.
Json parsed(const CommandReply& reply) {
    EXPECT_TRUE(reply.resolved) << reply.json;
    Json value = Json::parse(reply.json, nullptr, false);
    return reply.resolved && !value.is_discarded() ? value : Json::object();
}

std::string login_state(Host& host) {
    const Json state = parsed(host.invoke("detect_login_state"));
    return state.is_string() ? state.get<std::string>() : std::string();
}

// The notes as the fixture keeps them, newest first.
Json fixture_notes(Host& host) {
    return host.site().get("/__fixture/state")["notes"];
}

// The fixture's note by id.
Json fixture_note(Host& h, const std::string& id) {
    for (const Json& note : fixture_notes(h)) {
        if (note["id"] == id) {
            return note;
        }
    }
    ADD_FAILURE() << "no note " << id;
    return Json::object();
}

void expect_no_forbidden_clicks(Host& host) {
    EXPECT_EQ(host.site().get("/__fixture/forbidden-clicks"), Json::array());
}

using Titles = std::vector<std::string>;

// This process's top-level windows on the display (X11 or Wayland) once `wanted` holds.
Titles displayed_when(const std::function<bool(const Titles&)>& wanted) {
    auto shown = vellumtrack::testing::wait_for_mapped_toplevels(wanted);
    EXPECT_TRUE(shown) << shown.error();
    return shown ? *shown : Titles{"(display not readable)"};
}

Titles displayed_once(const Titles& wanted) {
    return displayed_when([&](const Titles& titles) { return titles == wanted; });
}

// The user presses the page's sign-in button until the page shows them signed in; a sign-in
// form not drawn yet is pressed again.
void sign_in_on_page(Host& h) {
    ASSERT_TRUE(eventually(
        [&] {
            const std::string state = login_state(h);
            if (state == "logged-out") {
                (void)h.evaluate(
                    "var b = document.querySelector('.login button'); if (b) { b.click(); } "
                    "return true;",
                    10s);
            }
            return state == "logged-in";
        },
        120s));
}

// The user signs in once in the shown window, as the front end's sign-in button lets them.
void sign_in(Host& h) {
    ASSERT_EQ(h.invoke("open_hinotes", {{"forceVisible", true}}).json, "null");
    sign_in_on_page(h);
    ASSERT_EQ(h.invoke("close_hinotes").json, "null");
}

TEST(HinotesE2e, SignInCheckFollowsThePage) {
    Host host;
    host.site().scenario("plain", {{"noteCount", 2}, {"signedIn", false}});
    const int status = host.run([](Host& h) {
        EXPECT_EQ(login_state(h), "unknown");  // no window yet
        ASSERT_EQ(h.invoke("open_hinotes", {{"forceVisible", true}}).json, "null");
        ASSERT_TRUE(eventually([&] { return login_state(h) == "logged-out"; }));

        sign_in_on_page(h);

        EXPECT_EQ(h.invoke("close_hinotes").json, "null");
        EXPECT_FALSE(h.app().window("hinotes").has_value());
        EXPECT_EQ(login_state(h), "unknown");
        EXPECT_EQ(h.invoke("close_hinotes").json, "null");

        // While HiNotes answers 503, the check says it does not answer, not that the user is
        // signed out; opening the window again once it answers shows the site afresh.
        h.site().post("/__fixture/server-errors", {{"all", true}});
        ASSERT_EQ(h.invoke("open_hinotes", {{"forceVisible", true}}).json, "null");
        EXPECT_TRUE(eventually([&] { return login_state(h) == "unreachable"; }));
        h.site().post("/__fixture/server-errors", Json::object());
        ASSERT_EQ(h.invoke("open_hinotes", {{"forceVisible", true}}).json, "null");
        EXPECT_TRUE(eventually([&] { return login_state(h) == "logged-in"; }));
        EXPECT_EQ(h.invoke("close_hinotes").json, "null");
    });
    EXPECT_EQ(status, 0);
}

// The shown text of the HiNotes window's page, or empty while it cannot be read.
std::string window_text(Host& h) {
    const auto window = h.app().window("hinotes");
    if (!window) {
        return {};
    }
    const auto text = window->eval_wait("document.title + '\\n' + document.body.innerText", 10s);
    return text && text->is_string() ? text->get<std::string>() : std::string();
}

// HiNotes refuses connections: the window shows our page, in Japanese, never the engine's own
// English one, while the sign-in check still hears that HiNotes does not answer; the page's
// button loads the site once it answers again.
TEST(HinotesE2e, ARefusedSiteShowsOurPageAndIsStillSeenAsDown) {
    Host host;
    host.site().scenario("plain", {{"noteCount", 1}});
    const int status = host.run([](Host& h) {
        h.site().stop();
        ASSERT_EQ(h.invoke("open_hinotes", {{"forceVisible", true}}).json, "null");
        std::string shown;
        EXPECT_TRUE(eventually([&] {
            shown = window_text(h);
            return shown.find("接続できませんでした") != std::string::npos;
        })) << shown;
        EXPECT_TRUE(shown.starts_with("HiNotes を表示できません\n")) << shown;
        EXPECT_NE(shown.find("「再読み込み」を押してください"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Could not connect"), std::string::npos) << shown;
        EXPECT_TRUE(eventually([&] { return login_state(h) == "unreachable"; }));

        h.site().restart();
        h.site().scenario("plain", {{"noteCount", 1}});
        const auto window = h.app().window("hinotes");
        ASSERT_TRUE(window.has_value());
        const auto pressed =
            window->eval_wait("document.querySelector('a.button').click(); true", 10s);
        ASSERT_TRUE(pressed) << pressed.error().message;
        EXPECT_TRUE(eventually([&] { return login_state(h) == "logged-in"; }));
        EXPECT_EQ(h.invoke("close_hinotes").json, "null");
    });
    EXPECT_EQ(status, 0);
}

TEST(HinotesE2e, DriverListsGeneratesAndExports) {
    Host host;
    // More notes than HiNotes draws on its first screen of the list.
    host.site().scenario("plain", {{"noteCount", 18}, {"autoCompleteMs", 1500}, {"autoSyncMs", 0}});
    const int status = host.run([](Host& h) {
        core::AppSettings settings;
        h.write_settings(settings);
        SystemPacing pacing;
        WebviewHiNotesDriver driver(h.automation().page(), pacing,
                                    h.automation().services().address, h.timings);
        const Json expected = fixture_notes(h);

        const core::testing::StopFlag no_stop;
        auto listing = driver.list_notes({}, no_stop);
        ASSERT_TRUE(listing.ok()) << listing.error().message;
        EXPECT_EQ(listing->unopened, std::vector<std::string>{});
        const std::vector<core::ListedNote>& notes = listing->notes;
        ASSERT_EQ(notes.size(), 18u);
        for (std::size_t i = 0; i < notes.size(); ++i) {
            EXPECT_EQ(notes[i].note_id, expected[i]["id"]);
            EXPECT_EQ(notes[i].label, expected[i]["fileName"]);
        }

        const core::ListedNote oldest = notes.back();
        auto detail = driver.open_note_by_id(oldest.note_id);
        ASSERT_TRUE(detail.ok()) << detail.error().message;
        EXPECT_EQ(detail->phase, core::NotePhase::Unsummarized);
        EXPECT_EQ(detail->title, oldest.label);

        auto started =
            driver.start_generation(oldest.note_id, "営業商談", "English", "Gemini 3.1 Pro");
        ASSERT_TRUE(started.ok()) << started.error().message;
        auto title = driver.wait_generation_complete(oldest.note_id);
        ASSERT_TRUE(title.ok()) << title.error().message;
        EXPECT_FALSE(title->empty());
        const Json generations = h.site().get("/__fixture/state")["generations"];
        ASSERT_EQ(generations.size(), 1u);
        EXPECT_EQ(generations[0]["noteId"], oldest.note_id);
        EXPECT_EQ(generations[0]["template"], "営業商談");
        EXPECT_EQ(generations[0]["language"], "English");
        EXPECT_EQ(generations[0]["model"], "Gemini 3.1 Pro");

        // The user exported this note by hand before: Downloads holds its name already.
        const std::string site_name = fixture_note(h, oldest.note_id)["generatedTitle"];
        const fs::path by_hand = h.home().downloads() / (site_name + ".txt");
        fs::create_directories(h.home().downloads());
        core::testing::put(by_hand, "exported by hand");
        auto exported = driver.export_note(oldest.note_id, oldest.label);
        ASSERT_TRUE(exported.ok()) << exported.error().message;
        const Json exports = h.site().get("/__fixture/state")["exports"];
        ASSERT_EQ(exports.size(), 1u);
        for (const char* item : {"transcript", "timestamps", "speakers", "summary"}) {
            EXPECT_EQ(exports[0][item], true) << item;
        }
        EXPECT_EQ(exports[0]["format"], "TXT");
        EXPECT_NE(exported->text.find("テンプレート: 営業商談 / 言語: English / AIモデル: "
                                      "Gemini 3.1 Pro"),
                  std::string::npos)
            << exported->text;
        EXPECT_NE(exported->text.find("00:00:05 話者1 始めましょう。"), std::string::npos);
        // The export keeps the name the site gave it; the file stays where the window saved it,
        // under the name the folder left free.
        EXPECT_EQ(exported->file_stem, site_name);
        EXPECT_EQ(core::testing::slurp(by_hand), "exported by hand");
        EXPECT_EQ(core::testing::slurp(h.home().downloads() / (site_name + " (1).txt")),
                  exported->text);
        expect_no_forbidden_clicks(h);
    });
    EXPECT_EQ(status, 0);
}

// The fixture as a user meets HiNotes: signed in through the page, the session a cookie of the
// browser, generation and synchronisation finishing on their own.
Json site_options(int notes, const Json& more = Json::object()) {
    Json options = {
        {"noteCount", notes}, {"cookieSignIn", true}, {"autoCompleteMs", 1000}, {"autoSyncMs", 0}};
    options.update(more);
    return options;
}

core::AppSettings run_settings(Host& h) {
    core::AppSettings settings;
    settings.wait_minutes = 0;
    settings.output_root = (h.home().path() / "exports").string();
    settings.hide_hinotes_window = true;
    settings.max_notes_per_run_unlimited = true;
    settings.hinotes_summary = {"通常会議", "日本語", "GPT-5"};
    settings.export_file_name_template = "{{会議日}}_{{会議タイトル}}";
    return settings;
}

// The run's settings written and the user signed in, as before a manual run.
core::AppSettings prepare_run(Host& h) {
    const core::AppSettings settings = run_settings(h);
    h.write_settings(settings);
    sign_in(h);
    return settings;
}

std::ptrdiff_t files_in(const std::string& folder) {
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
}

std::future<CommandReply> start_run(Host& h) {
    return std::async(std::launch::async,
                      [&h] { return h.invoke("run_hinotes_processing", Json::object(), 380s); });
}

// The file the run writes for a note: named by the template from the note's recording and its
// generated title, holding the text HiNotes exported for that note and no other.
void expect_written_export(const core::AppSettings& settings, const Json& note) {
    const std::string title = note["generatedTitle"];
    const std::string stem =
        core::render_file_name(settings.export_file_name_template,
                               core::build_file_name_values(
                                   "20000101-000000", note["fileName"].get<std::string>(), title));
    const fs::path file = fs::path(settings.output_root) / (stem + ".txt");
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::string text = core::testing::slurp(file);
    EXPECT_TRUE(text.starts_with(title + "\n録音日時: " + note["recordedAt"].get<std::string>()))
        << text;
    EXPECT_NE(text.find("## 要約"), std::string::npos) << text;
}

// The ledger's row of a note, as the dashboard shows it.
Json ledger_row(Host& h, const std::string& id) {
    const Json dashboard = parsed(h.invoke("get_dashboard_state"));
    for (const Json& row : dashboard["notes"]) {
        if (row["note_id"] == id) {
            return row;
        }
    }
    return Json();
}

// The ledger's rows whose last error starts with `error`: the notes an outage met, which the
// run's counts leave out.
std::vector<Json> rows_failed_with(Host& h, std::string_view error) {
    std::vector<Json> rows;
    const Json dashboard = parsed(h.invoke("get_dashboard_state"));
    for (const Json& row : dashboard["notes"]) {
        if (row["last_error"].is_string() &&
            row["last_error"].get<std::string>().starts_with(error)) {
            rows.push_back(row);
        }
    }
    return rows;
}

TEST(HinotesE2e, AHiddenRunWritesEachNotesOwnFileAndTheLedger) {
    Host host;
    host.site().scenario("plain", site_options(3));
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = prepare_run(h);
        // A fresh account often has no Downloads folder yet.
        fs::remove_all(h.home().downloads());

        // The run holds the ledger: the dashboard answers at once, its rows null.
        auto run = start_run(h);
        bool seen_running = false;
        ASSERT_TRUE(eventually([&] {
            const Json state = parsed(h.invoke("get_dashboard_state"));
            seen_running = state["is_running"] == true && state["notes"].is_null();
            return seen_running || run.wait_for(0s) == std::future_status::ready;
        }));
        EXPECT_TRUE(seen_running);
        EXPECT_EQ(login_state(h), "unknown");  // the run holds the slot
        const auto busy = h.invoke("run_hinotes_processing");
        EXPECT_FALSE(busy.resolved);
        EXPECT_EQ(busy.json, "\"すでに処理を実行中です\"");

        // Every export rebuilds the hidden window; none of them ever reaches the display.
        int looks = 0;
        while (run.wait_for(200ms) != std::future_status::ready) {
            auto shown = vellumtrack::testing::mapped_toplevels();
            ASSERT_TRUE(shown) << shown.error();
            ASSERT_EQ(*shown, Titles{}) << "after " << looks << " looks";
            ++looks;
        }

        const Json summary = parsed(run.get());
        ASSERT_EQ(summary["processed"].size(), 3u) << summary.dump();
        for (const Json& outcome : summary["processed"]) {
            EXPECT_EQ(outcome["outcome"], "exported") << outcome.dump();
        }
        EXPECT_EQ(summary["stopped"], false);
        EXPECT_EQ(summary["aborted_reason"], nullptr);
        EXPECT_EQ(summary["unprocessed_notes"], 0);

        // Every export came from a newly built window that kept the browser's session.
        EXPECT_EQ(h.site().get("/__fixture/state")["exports"].size(), 3u);
        EXPECT_EQ(files_in(settings.output_root), 3);
        for (const Json& note : fixture_notes(h)) {
            expect_written_export(settings, note);
            const Json row = ledger_row(h, note["id"]);
            EXPECT_EQ(row["state"], "exported") << row.dump();
            EXPECT_EQ(row["output_dir"], settings.output_root);
            EXPECT_EQ(row["generated_title"], note["generatedTitle"]);
        }
        const Json light = parsed(h.invoke("get_run_preview_light"));
        EXPECT_EQ(light["resummarize_eligible_count"], 3);
        EXPECT_EQ(light["hide_hinotes_window"], true);

        // Nothing is left for another run.
        const Json preview = parsed(h.invoke("get_run_preview_hinotes"));
        EXPECT_EQ(preview["hinotes_eligible_count"], 0);
        EXPECT_EQ(h.invoke("close_hinotes").json, "null");
        EXPECT_EQ(h.invoke("notify_manual_run_finished", {{"outcome", "completed"},
                                                          {"detail", "3 件を処理しました"},
                                                          {"line", "実行が完了しました"},
                                                          {"attention", false}})
                      .json,
                  R"({"outcome":"completed","text":"実行が完了しました","kind":"ok","failed":0})");
        EXPECT_EQ(h.site().get("/__fixture/state")["generations"].size(), 3u);
        expect_no_forbidden_clicks(h);
    });
    EXPECT_EQ(status, 0);
}

TEST(HinotesE2e, AStopEndsTheRunBeforeTheNextNote) {
    Host host;
    host.site().scenario("plain", site_options(3));
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = prepare_run(h);

        auto run = start_run(h);
        // Pressed while the second note is being summarised.
        ASSERT_TRUE(eventually(
            [&] { return h.site().get("/__fixture/state")["generations"].size() >= 2; }, 200s));
        EXPECT_EQ(h.invoke("stop_current_run").json, "null");
        const Json summary = parsed(run.get());
        EXPECT_EQ(summary["stopped"], true) << summary.dump();
        // The note being worked on is finished; the one after it is left for the next run.
        ASSERT_EQ(summary["processed"].size(), 2u) << summary.dump();
        EXPECT_EQ(summary["unprocessed_notes"], 1);
        std::set<std::string> untouched;
        for (const Json& note : fixture_notes(h)) {
            untouched.insert(note["id"].get<std::string>());
        }
        for (const Json& outcome : summary["processed"]) {
            EXPECT_EQ(outcome["outcome"], "exported") << outcome.dump();
            expect_written_export(settings, fixture_note(h, outcome["note_id"]));
            untouched.erase(outcome["note_id"].get<std::string>());
        }
        ASSERT_EQ(untouched.size(), 1u);
        EXPECT_NE(ledger_row(h, *untouched.begin())["state"], "exported");
        EXPECT_EQ(h.site().get("/__fixture/state")["generations"].size(), 2u);
        EXPECT_EQ(files_in(settings.output_root), 2);
    });
    EXPECT_EQ(status, 0);
}

// The user closes the HiNotes window while the first note is being summarised: the run ends
// saying so, the note pays nothing, the next one is left for another run and the window stays
// closed.
TEST(HinotesE2e, AWindowClosedDuringARunEndsItWithThatReason) {
    Host host;
    // The summary goes on until the window is gone.
    host.site().scenario("plain", site_options(2, {{"autoCompleteMs", nullptr}}));
    const int status = host.run([](Host& h) {
        prepare_run(h);
        auto run = start_run(h);
        ASSERT_TRUE(eventually(
            [&] { return h.site().get("/__fixture/state")["generations"].size() == 1; }, 200s));
        EXPECT_EQ(h.invoke("close_hinotes").json, "null");
        const Json summary = parsed(run.get());
        EXPECT_EQ(summary["aborted_reason"],
                  "HiNotesウィンドウが閉じられたため、以降のノートの処理を中断しました")
            << summary.dump();
        EXPECT_EQ(summary["processed"], Json::array()) << summary.dump();
        const std::string interrupted =
            h.site().get("/__fixture/state")["generations"][0]["noteId"];
        const Json row = ledger_row(h, interrupted);
        EXPECT_EQ(row["last_error"], "HiNotesウィンドウが開かれていません") << row.dump();
        EXPECT_EQ(row["attempt_count"], 0) << row.dump();
        for (const Json& note : fixture_notes(h)) {
            if (note["id"] != interrupted) {
                EXPECT_EQ(ledger_row(h, note["id"])["state"], "detected") << note.dump();
            }
        }
        EXPECT_FALSE(h.app().window("hinotes").has_value());
    });
    EXPECT_EQ(status, 0);
}

TEST(HinotesE2e, ASignInLostDuringGenerationEndsTheRunAndLeavesTheRestForTheNext) {
    Host host;
    host.site().scenario("plain", site_options(3, {{"signOutAtGeneration", 2}}));
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = prepare_run(h);

        const Json summary = parsed(start_run(h).get());
        EXPECT_EQ(summary["aborted_reason"],
                  "HiNotesへのログインが確認できないため、以降のノートの処理を中断しました")
            << summary.dump();
        EXPECT_EQ(summary["stopped"], false);
        // The note the lost sign-in met neither moved nor failed: only the first one counts.
        ASSERT_EQ(summary["processed"].size(), 1u) << summary.dump();
        EXPECT_EQ(summary["processed"][0]["outcome"], "exported");
        // It is unfinished, as the note after it is.
        EXPECT_EQ(summary["unprocessed_notes"], 2);
        expect_written_export(settings, fixture_note(h, summary["processed"][0]["note_id"]));
        EXPECT_EQ(files_in(settings.output_root), 1);
        const std::vector<Json> met = rows_failed_with(h, "HiNotesへのログインが確認できません");
        ASSERT_EQ(met.size(), 1u);
        EXPECT_EQ(met[0]["attempt_count"], 0) << met[0].dump();

        // The generation that the lost sign-in interrupted still ends on the site and renames
        // the note's row; the next listing comes after that.
        const std::string interrupted = met[0]["note_id"].get<std::string>();
        ASSERT_TRUE(eventually([&] { return fixture_note(h, interrupted)["synced"] == true; }));

        // Signed in again, the next run finds the two notes still to do.
        sign_in(h);
        const Json preview = parsed(h.invoke("get_run_preview_hinotes"));
        EXPECT_EQ(preview["hinotes_eligible_count"], 2) << preview.dump();
        EXPECT_EQ(h.invoke("close_hinotes").json, "null");
    });
    EXPECT_EQ(status, 0);
}

// A recording deleted in HiNotes and uploaded again after its note was exported is listed by its
// file name again, under a new note id: the next run exports the new note, and no note twice.
TEST(HinotesE2e, ARecordingUploadedAgainAfterItsExportIsExportedOnce) {
    Host host;
    host.site().scenario("plain", site_options(2));
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = prepare_run(h);
        const Json first = parsed(start_run(h).get());
        ASSERT_EQ(first["processed"].size(), 2u) << first.dump();

        // The next day's run starts in a new window, which loads the list afresh.
        ASSERT_EQ(h.invoke("close_hinotes").json, "null");
        const std::string old_id = fixture_notes(h)[0]["id"];
        h.site().post("/__fixture/notes/" + old_id + "/reupload", Json::object());
        const Json again = fixture_notes(h)[0];
        ASSERT_NE(again["id"], old_id);
        const Json second = parsed(start_run(h).get());
        EXPECT_EQ(second["processed"], Json::array({{{"note_id", again["id"]},
                                                     {"outcome", "exported"},
                                                     {"detail", settings.output_root}}}))
            << second.dump();
        expect_written_export(settings, again);
        EXPECT_EQ(ledger_row(h, old_id)["state"], "exported");

        const Json third = parsed(start_run(h).get());
        EXPECT_EQ(third["processed"], Json::array()) << third.dump();
        std::map<std::string, int> exports_per_note;
        const Json site_state = h.site().get("/__fixture/state");
        for (const Json& done : site_state["exports"]) {
            ++exports_per_note[done["noteId"].get<std::string>()];
        }
        EXPECT_EQ(exports_per_note, (std::map<std::string, int>{
                                        {first["processed"][0]["note_id"].get<std::string>(), 1},
                                        {first["processed"][1]["note_id"].get<std::string>(), 1},
                                        {again["id"].get<std::string>(), 1}}));
        EXPECT_EQ(files_in(settings.output_root), 3);
    });
    EXPECT_EQ(status, 0);
}

// The site goes down in the middle of a run: the note being worked on keeps its attempts and the
// run ends saying that HiNotes cannot be reached. The window stays as the run left it, as after a
// scheduled run; once the site answers again, the next run takes up every note left.
TEST(HinotesE2e, ASiteThatGoesDownMidRunCostsNoNote) {
    Host host;
    // Waits on a page whose site has gone end sooner than the real site's generation needs.
    for (auto* wait : {&host.timings.generation_wait, &host.timings.dialog_stage,
                       &host.timings.download_limit}) {
        *wait = 60s;
    }
    const Json options = {{"noteCount", 3}, {"autoCompleteMs", 1000}, {"autoSyncMs", 0}};
    host.site().scenario("plain", options);
    const int status = host.run([&options](Host& h) {
        const core::AppSettings settings = run_settings(h);
        h.write_settings(settings);

        auto run = start_run(h);
        ASSERT_TRUE(eventually(
            [&] { return h.site().get("/__fixture/state")["exports"].size() >= 1; }, 200s));
        h.site().stop();
        const Json summary = parsed(run.get());
        ASSERT_TRUE(summary["aborted_reason"].is_string()) << summary.dump();
        EXPECT_TRUE(summary["aborted_reason"].get<std::string>().starts_with(
            "HiNotesに接続できないため、以降のノートの処理を中断しました: "))
            << summary.dump();
        EXPECT_EQ(summary["stopped"], false);
        // The note the outage met is no failure of the run, and pays nothing.
        for (const Json& outcome : summary["processed"]) {
            EXPECT_EQ(outcome["outcome"], "exported") << summary.dump();
        }
        const Json rows = parsed(h.invoke("get_dashboard_state"))["notes"];
        for (const Json& row : rows) {
            EXPECT_EQ(row["attempt_count"], 0) << row.dump();
        }
        const std::vector<Json> met = rows_failed_with(h, "HiNotesに接続できません: ");
        ASSERT_FALSE(met.empty()) << rows.dump();
        for (const Json& row : met) {
            EXPECT_EQ(row["state"], "retry_pending") << row.dump();
        }

        h.site().restart();
        h.site().scenario("plain", options);
        const Json next = parsed(start_run(h).get());
        EXPECT_EQ(next["aborted_reason"], nullptr) << next.dump();
        for (const Json& outcome : next["processed"]) {
            EXPECT_EQ(outcome["outcome"], "exported") << outcome.dump();
        }
        EXPECT_EQ(files_in(settings.output_root), 3);
        for (const Json& note : fixture_notes(h)) {
            EXPECT_EQ(ledger_row(h, note["id"])["state"], "exported") << note.dump();
        }
    });
    EXPECT_EQ(status, 0);
}

// A run of three notes while the page of the middle one answers 503 once its id is known (its
// row opens without that page): that note fails and pays, the others are exported. Its id.
std::string run_with_a_broken_note(Host& h) {
    const std::string broken = fixture_notes(h)[1]["id"];
    h.site().post("/__fixture/server-errors", {{"paths", {"/note/" + broken}}});
    const Json summary = parsed(start_run(h).get());
    EXPECT_EQ(summary["aborted_reason"], nullptr) << summary.dump();
    EXPECT_EQ(summary["processed"].size(), 3u) << summary.dump();
    for (const Json& outcome : summary["processed"]) {
        EXPECT_EQ(outcome["outcome"], outcome["note_id"] == broken ? "failed" : "exported")
            << outcome.dump();
    }
    EXPECT_EQ(ledger_row(h, broken)["attempt_count"], 1);
    return broken;
}

// A server error on one note's page while the site's other pages load is that note's own failure;
// a server error on every page is the site's: the run says so, and the next run after it takes the
// note up again.
TEST(HinotesE2e, AServerErrorIsTheNotesOwnOnlyWhileTheSiteLoads) {
    Host host;
    host.site().scenario("plain", {{"noteCount", 3}, {"autoCompleteMs", 1000}, {"autoSyncMs", 0}});
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = run_settings(h);
        h.write_settings(settings);
        const std::string broken = run_with_a_broken_note(h);

        // Now every page answers 503: the run, which reads the list afresh, fails as a run and
        // the note keeps its attempts.
        h.site().post("/__fixture/server-errors", {{"all", true}});
        const CommandReply outage = start_run(h).get();
        ASSERT_FALSE(outage.resolved) << outage.json;
        EXPECT_EQ(Json::parse(outage.json),
                  "ノート一覧の取得に失敗しました: HiNotesに接続できません: HTTPステータス "
                  "503（サービスが一時的に利用できません）。しばらくしてから再試行してください"
                  "（未処理のノート 1件以上）");
        EXPECT_EQ(ledger_row(h, broken)["attempt_count"], 1);

        h.site().post("/__fixture/server-errors", Json::object());
        const Json recovered = parsed(start_run(h).get());
        EXPECT_EQ(recovered["processed"], Json::array({{{"note_id", broken},
                                                        {"outcome", "exported"},
                                                        {"detail", settings.output_root}}}));
        EXPECT_EQ(files_in(settings.output_root), 3);
    });
    EXPECT_EQ(status, 0);
}

// An image of the note list that never comes keeps that page loading for ever while the page
// works: the site is up. A note whose own page fails once its id is known pays its attempt, and
// the notes after it are exported in the same run.
TEST(HinotesE2e, AListImageThatNeverComesLeavesTheSiteUp) {
    Host host;
    host.site().scenario(
        "plain",
        {{"noteCount", 3}, {"autoCompleteMs", 1000}, {"autoSyncMs", 0}, {"hungImage", true}});
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = run_settings(h);
        h.write_settings(settings);
        (void)run_with_a_broken_note(h);
        EXPECT_EQ(files_in(settings.output_root), 2);
    });
    EXPECT_EQ(status, 0);
}

// A note whose page never shows (the site answers 404 for its data) holds up none of the others:
// they are exported in the same run, and the run names the note and leaves it for the next run.
TEST(HinotesE2e, ANoteWhosePageNeverShowsHoldsUpNoneOfTheOthers) {
    Host host;
    host.site().scenario("plain", site_options(4, {{"brokenNotes", {"n_1002"}}}));
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = prepare_run(h);
        const Json summary = parsed(start_run(h).get());
        EXPECT_EQ(summary["aborted_reason"], nullptr) << summary.dump();
        EXPECT_EQ(summary["unopened"], Json::array({fixture_note(h, "n_1002")["fileName"]}));
        EXPECT_EQ(summary["unprocessed_notes"], 1);
        ASSERT_EQ(summary["processed"].size(), 3u) << summary.dump();
        for (const Json& outcome : summary["processed"]) {
            EXPECT_EQ(outcome["outcome"], "exported") << outcome.dump();
            expect_written_export(settings, fixture_note(h, outcome["note_id"]));
        }
        EXPECT_EQ(files_in(settings.output_root), 3);
        EXPECT_EQ(ledger_row(h, "n_1002"), Json()) << "nothing entered: the next run opens it";
    });
    EXPECT_EQ(status, 0);
}

// The site's waits shortened, so that an outage is told well before the waits of a note end.
void quick_site_checks(Host& host) {
    host.timings.site_check = 20s;
    host.timings.site_watch = 3s;
    host.timings.site_silence = 15s;
}

// Starts a run, breaks the site once the fixture's `record` ("exports", "generations") holds an
// entry, and answers the run's summary, checked to have ended on the outage within `bound` with
// every note keeping its attempts; `bound` is what a quiet two-core machine needs, and grows with
// the load as every cap of these tests does.
Json run_into_outage(Host& h, const char* record, const std::function<void()>& break_site,
                     std::chrono::seconds bound) {
    h.write_settings(run_settings(h));
    auto run = start_run(h);
    EXPECT_TRUE(
        eventually([&] { return !h.site().get("/__fixture/state")[record].empty(); }, 200s));
    break_site();
    const auto broken_at = std::chrono::steady_clock::now();
    // Taken at the break: the load then says how much longer the same waits may take.
    const auto cap = core::testing::patience(bound);
    const Json summary = parsed(run.get());
    EXPECT_LT(std::chrono::steady_clock::now() - broken_at, cap);
    EXPECT_TRUE(summary["aborted_reason"].is_string() &&
                summary["aborted_reason"].get<std::string>().starts_with(
                    "HiNotesに接続できないため、以降のノートの処理を中断しました: "))
        << summary.dump();
    const Json dashboard = parsed(h.invoke("get_dashboard_state"));
    for (const Json& row : dashboard["notes"]) {
        EXPECT_EQ(row["attempt_count"], 0) << row.dump();
    }
    return summary;
}

// While the run is under way, the dashboard says that it waits for HiNotes during the HiNotes
// stage; then the user stops the run and it ends.
void expect_waiting_for_hinotes_then_stop(Host& h, std::future<CommandReply>& run) {
    Json state;
    EXPECT_TRUE(eventually([&] {
        state = parsed(h.invoke("get_dashboard_state"));
        return state["waiting_for_service"] == true ||
               run.wait_for(0s) == std::future_status::ready;
    })) << state.dump();
    EXPECT_EQ(state["waiting_for_service"], true) << state.dump();
    EXPECT_EQ(state["current_stage"], "hinotes") << state.dump();
    EXPECT_EQ(h.invoke("stop_current_run").json, "null");
    (void)run.get();
}

// HiNotes down from the start of a run: the run's progress says that it waits for HiNotes while
// the run is still trying, not only once it gives up minutes later; the sign ends with the run.
TEST(HinotesE2e, ARunOnASiteDownFromTheStartSaysThatItWaits) {
    Host host;
    host.site().scenario("plain", {{"noteCount", 1}});
    const int status = host.run([](Host& h) {
        h.write_settings(run_settings(h));
        h.site().stop();
        auto run = start_run(h);
        expect_waiting_for_hinotes_then_stop(h, run);
        EXPECT_EQ(parsed(h.invoke("get_dashboard_state"))["waiting_for_service"], false);
    });
    EXPECT_EQ(status, 0);
}

// HiNotes serves its pages and their scripts answer, but every request for their data fails: the
// run's progress says that it waits for HiNotes while the note list stays empty, as it does when
// nothing answers at all.
TEST(HinotesE2e, PagesWithoutTheirDataShowTheWaitForHinotes) {
    Host host;
    quick_site_checks(host);
    host.site().scenario("plain", site_options(2));
    const int status = host.run([](Host& h) {
        prepare_run(h);
        h.site().post("/__fixture/data-errors", {{"all", true}});
        auto run = start_run(h);
        expect_waiting_for_hinotes_then_stop(h, run);
        h.site().post("/__fixture/data-errors", Json::object());
    });
    EXPECT_EQ(status, 0);
}

// A site that takes every request and answers none is out, though the browser ends the loads
// that the check cancels: the two notes it meets fail alike, the run ends within their waits and
// one check, and no note pays.
TEST(HinotesE2e, ASiteThatHangsMidRunIsOutAndCostsNoNote) {
    Host host;
    quick_site_checks(host);
    host.site().scenario("plain", {{"noteCount", 3}, {"autoCompleteMs", 1000}, {"autoSyncMs", 0}});
    const int status = host.run([](Host& h) {
        // The page waits of two notes, and one check.
        const Json summary = run_into_outage(
            h, "exports",
            [&] {
                h.site().post("/__fixture/hold", {{"all", true}});
            },
            150s);
        // The two notes the outage met are no failures of the run.
        ASSERT_EQ(summary["processed"].size(), 1u) << summary.dump();
        EXPECT_EQ(summary["processed"][0]["outcome"], "exported");
        EXPECT_EQ(rows_failed_with(h, "HiNotesに接続できません: ").size(), 2u);
        h.site().post("/__fixture/hold", Json::object());
    });
    EXPECT_EQ(status, 0);
}

// HiNotes stops while it generates a summary: the wait, which lasts up to many minutes, hears
// within the site's silence allowed that HiNotes no longer answers, and the run ends on the outage.
TEST(HinotesE2e, ASiteStoppedDuringAGenerationEndsTheRunSoon) {
    Host host;
    quick_site_checks(host);
    host.timings.generation_wait = 150s;
    host.site().scenario("plain", {{"noteCount", 2}});  // generations never end by themselves
    const int status = host.run([](Host& h) {
        const Json summary = run_into_outage(
            h, "generations", [&] { h.site().stop(); }, 60s);
        EXPECT_EQ(summary["processed"], Json::array()) << summary.dump();
        EXPECT_EQ(rows_failed_with(h, "HiNotesに接続できません: ").size(), 1u);
    });
    EXPECT_EQ(status, 0);
}

// HiNotes draws its pages while the data behind them is out: every page answers 200, every data
// request 503, and the list page shows its own error line and no list. Three daily runs of it
// fail as runs, cost no note an attempt, and the day the data is back exports every note.
TEST(HinotesE2e, PagesServedWhileTheirDataIsOutCostNoNoteOverDays) {
    Host host;
    quick_site_checks(host);
    host.timings.list_read = 5s;
    // The list never shows while the data is out, so each day's check waits out its whole limit.
    host.timings.site_check = 5s;
    host.site().scenario("plain", site_options(3));
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = prepare_run(h);
        // The notes are in the ledger from a look the day before.
        EXPECT_EQ(parsed(h.invoke("get_run_preview_hinotes"))["hinotes_eligible_count"], 3);
        ASSERT_EQ(h.invoke("close_hinotes").json, "null");

        h.site().post("/__fixture/data-errors", {{"all", true}});
        for (int day = 1; day <= 3; ++day) {
            SCOPED_TRACE(day);
            const CommandReply outage = start_run(h).get();
            ASSERT_FALSE(outage.resolved) << outage.json;
            const std::string text = Json::parse(outage.json).get<std::string>();
            EXPECT_TRUE(
                text.starts_with("ノート一覧の取得に失敗しました: HiNotesに接続できません: "))
                << text;
            for (const Json& note : fixture_notes(h)) {
                const Json row = ledger_row(h, note["id"]);
                EXPECT_EQ(row["state"], "detected") << row.dump();
                EXPECT_EQ(row["attempt_count"], 0) << row.dump();
            }
        }
        EXPECT_TRUE(h.site().get("/__fixture/state")["generations"].empty());

        h.site().post("/__fixture/data-errors", Json::object());
        const Json recovered = parsed(start_run(h).get());
        EXPECT_EQ(recovered["aborted_reason"], nullptr) << recovered.dump();
        ASSERT_EQ(recovered["processed"].size(), 3u) << recovered.dump();
        for (const Json& outcome : recovered["processed"]) {
            EXPECT_EQ(outcome["outcome"], "exported") << outcome.dump();
        }
        EXPECT_EQ(files_in(settings.output_root), 3);
    });
    EXPECT_EQ(status, 0);
}

// The data goes out in the middle of a run: the note it meets is set aside, the next one fails
// the same way, and the run ends on the outage with the note list's own answer as its reason;
// neither note pays.
TEST(HinotesE2e, DataThatGoesOutMidRunIsAnOutageNotTheNotesFault) {
    Host host;
    quick_site_checks(host);
    host.timings.generation_wait = 60s;
    host.timings.dialog_stage = 60s;
    host.timings.download_limit = 60s;
    host.site().scenario("plain", {{"noteCount", 3}, {"autoCompleteMs", 1000}, {"autoSyncMs", 0}});
    const int status = host.run([](Host& h) {
        const Json summary = run_into_outage(
            h, "exports",
            [&] {
                h.site().post("/__fixture/data-errors", {{"all", true}});
            },
            300s);
        // The two notes the outage met are no failures of the run; the ledger keeps why.
        ASSERT_EQ(summary["processed"].size(), 1u) << summary.dump();
        EXPECT_EQ(summary["processed"][0]["outcome"], "exported");
        EXPECT_EQ(rows_failed_with(h, "HiNotesに接続できません: ").size(), 2u);
        h.site().post("/__fixture/data-errors", Json::object());
        const Json recovered = parsed(start_run(h).get());
        EXPECT_EQ(recovered["aborted_reason"], nullptr) << recovered.dump();
        EXPECT_EQ(recovered["processed"].size(), 2u) << recovered.dump();
        for (const Json& note : fixture_notes(h)) {
            EXPECT_EQ(ledger_row(h, note["id"])["state"], "exported") << note.dump();
        }
    });
    EXPECT_EQ(status, 0);
}

// HiNotes hands one note's export over once as an empty file: that note fails on its own, nothing
// is written for it, and the next run exports it whole.
TEST(HinotesE2e, AnEmptyExportIsNoExportAndTheNextRunExportsTheNote) {
    Host host;
    host.site().scenario("plain", site_options(2, {{"emptyExportsOnce", {"n_1001"}}}));
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = prepare_run(h);
        const Json first = parsed(start_run(h).get());
        EXPECT_EQ(first["aborted_reason"], nullptr) << first.dump();
        const Json row = ledger_row(h, "n_1001");
        EXPECT_EQ(row["last_error"],
                  "エクスポートのダウンロードに失敗しました: エクスポートが空でした")
            << row.dump();
        EXPECT_EQ(row["attempt_count"], 1);
        EXPECT_EQ(files_in(settings.output_root), 1);

        const Json second = parsed(start_run(h).get());
        ASSERT_EQ(second["processed"].size(), 1u) << second.dump();
        EXPECT_EQ(second["processed"][0]["outcome"], "exported");
        expect_written_export(settings, fixture_note(h, "n_1001"));
        EXPECT_EQ(files_in(settings.output_root), 2);
    });
    EXPECT_EQ(status, 0);
}

// Two rows of the list carry one file name (a recording uploaded again beside its old note):
// each row is opened by its place and each note is exported.
TEST(HinotesE2e, RowsSharingALabelAreEachOpenedAndExported) {
    Host host;
    host.site().scenario("duplicate-rows", site_options(3));
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = prepare_run(h);
        const Json summary = parsed(start_run(h).get());
        EXPECT_EQ(summary["unopened"], Json::array()) << summary.dump();
        ASSERT_EQ(summary["processed"].size(), 3u) << summary.dump();
        for (const Json& outcome : summary["processed"]) {
            EXPECT_EQ(outcome["outcome"], "exported") << outcome.dump();
        }
        EXPECT_EQ(files_in(settings.output_root), 3);
    });
    EXPECT_EQ(status, 0);
}

// How HiNotes answers the address of a note it no longer has: its pane left empty, or its note
// list in the note's place.
class HinotesE2eDeletedNote : public ::testing::TestWithParam<bool> {};

// A note of the ledger deleted at HiNotes fails with its own reason, not as a changed screen, and
// pays once another note opens; a recording uploaded in the same session is found by the next run
// although the window still shows the list read before.
TEST_P(HinotesE2eDeletedNote, SaysSoAndANewUploadIsSeenByTheNextRun) {
    Host host;
    host.site().scenario("plain", site_options(2, {{"missingNotesGoToList", GetParam()}}));
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = prepare_run(h);
        EXPECT_EQ(parsed(h.invoke("get_run_preview_hinotes"))["hinotes_eligible_count"], 2);
        h.site().post("/__fixture/notes/n_1001/delete", Json::object());

        const Json first = parsed(start_run(h).get());
        EXPECT_EQ(first["aborted_reason"], nullptr) << first.dump();
        const Json gone = ledger_row(h, "n_1001");
        EXPECT_EQ(gone["last_error"],
                  "HiNotesにこのノートが見つかりません（削除された可能性があります）")
            << gone.dump();
        EXPECT_EQ(gone["attempt_count"], 1);
        EXPECT_EQ(ledger_row(h, "n_1002")["state"], "exported");

        h.site().post("/__fixture/upload", Json::object());
        const std::string uploaded = fixture_notes(h)[0]["id"];
        const Json second = parsed(start_run(h).get());
        EXPECT_EQ(ledger_row(h, uploaded)["state"], "exported") << second.dump();
        expect_written_export(settings, fixture_note(h, uploaded));
    });
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, HinotesE2eDeletedNote, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "ListInstead" : "EmptyPane");
                         });

// The second and third oldest of six notes are deleted at HiNotes after the first listing, so
// their pages answer no note: two failures in a row. The note list and a note that opened answer,
// so each pays its own and the run goes on: the four others are done on the first day, and the two
// are stopped after three daily runs.
TEST(HinotesE2e, TwoBrokenNotesInARowPayTheirOwnAndHoldUpNoOther) {
    Host host;
    // A page that shows no note is given up sooner: six of them wait it out.
    host.timings.note_detail_wait = 10s;
    host.site().scenario("plain", site_options(6));
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = prepare_run(h);
        EXPECT_EQ(parsed(h.invoke("get_run_preview_hinotes"))["hinotes_eligible_count"], 6);
        const std::vector<std::string> broken = {"n_1002", "n_1003"};
        for (const std::string& id : broken) {
            h.site().post("/__fixture/notes/" + id + "/delete", Json::object());
        }
        for (int day = 1; day <= 3; ++day) {
            SCOPED_TRACE(day);
            const Json summary = parsed(start_run(h).get());
            EXPECT_EQ(summary["aborted_reason"], nullptr) << summary.dump();
            std::set<std::string> failed;
            for (const Json& outcome : summary["processed"]) {
                if (outcome["outcome"] == "failed") {
                    failed.insert(outcome["note_id"].get<std::string>());
                }
            }
            EXPECT_EQ(failed, std::set<std::string>(broken.begin(), broken.end()))
                << summary.dump();
            for (const std::string& id : broken) {
                const Json row = ledger_row(h, id);
                EXPECT_EQ(row["attempt_count"], day) << row.dump();
                EXPECT_EQ(row["state"], day < 3 ? "retry_pending" : "stopped") << row.dump();
            }
            EXPECT_EQ(files_in(settings.output_root), 4);
        }
        for (const Json& note : fixture_notes(h)) {
            EXPECT_EQ(ledger_row(h, note["id"])["state"], "exported") << note.dump();
        }
    });
    EXPECT_EQ(status, 0);
}

// A site that starts answering 503 while a row is being opened is out, not showing a broken
// note: the listing ends as an outage instead of leaving every row after it unopened.
TEST(HinotesE2e, ASiteOutWhileARowOpensIsAnOutageNotABrokenNote) {
    Host host;
    host.site().scenario("plain", site_options(2, {{"brokenNotes", {"n_1002", "n_1001"}}}));
    const int status = host.run([](Host& h) {
        prepare_run(h);
        auto run = start_run(h);
        ASSERT_TRUE(eventually([&] {
            auto shown = h.evaluate("return location.pathname;", 10s);
            return shown && shown->is_string() && shown->get<std::string>().starts_with("/note/");
        }));
        h.site().post("/__fixture/server-errors", {{"all", true}});
        const CommandReply outage = run.get();
        ASSERT_FALSE(outage.resolved) << outage.json;
        EXPECT_EQ(Json::parse(outage.json),
                  "ノート一覧の取得に失敗しました: HiNotesに接続できません: HTTPステータス "
                  "503（サービスが一時的に利用できません）。しばらくしてから再試行してください");
    });
    EXPECT_EQ(status, 0);
}

// HiNotes answers 503 before the list is read: the run ends as a failed list, never as a run
// that claims no note is left, and it counts the ledger's notes that still wait.
TEST(HinotesE2e, AServerErrorBeforeTheListIsReadLeavesNoFalseCount) {
    Host host;
    host.site().scenario("plain", {{"noteCount", 3}, {"autoCompleteMs", 1000}, {"autoSyncMs", 0}});
    const int status = host.run([](Host& h) {
        h.write_settings(run_settings(h));
        const std::string broken = fixture_notes(h)[1]["id"];
        h.site().post("/__fixture/server-errors", {{"paths", {"/note/" + broken}}});
        const Json first = parsed(start_run(h).get());
        ASSERT_EQ(first["processed"].size(), 3u) << first.dump();
        EXPECT_EQ(ledger_row(h, broken)["state"], "retry_pending");
        ASSERT_EQ(h.invoke("close_hinotes").json, "null");

        h.site().post("/__fixture/server-errors", {{"all", true}});
        const CommandReply outage = start_run(h).get();
        ASSERT_FALSE(outage.resolved) << outage.json;
        const std::string text = Json::parse(outage.json).get<std::string>();
        EXPECT_TRUE(text.starts_with("ノート一覧の取得に失敗しました: HiNotesに接続できません: "))
            << text;
        EXPECT_TRUE(text.ends_with("（未処理のノート 1件以上）")) << text;
        EXPECT_EQ(ledger_row(h, broken)["attempt_count"], 1);
    });
    EXPECT_EQ(status, 0);
}

// Every export builds a new window, so on a slow link every note meets a first page that takes
// longer than one answer limit.
TEST(HinotesE2e, ASlowFirstPageStillGetsItsNotesDone) {
    Host host;
    host.site().scenario("plain", site_options(1, {{"firstPageDelayMs", 12000}}));
    const int status = host.run([](Host& h) {
        const core::AppSettings settings = prepare_run(h);

        const Json summary = parsed(start_run(h).get());
        ASSERT_EQ(summary["processed"].size(), 1u) << summary.dump();
        EXPECT_EQ(summary["processed"][0]["outcome"], "exported") << summary.dump();
        expect_written_export(settings, fixture_notes(h)[0]);
    });
    EXPECT_EQ(status, 0);
}

// Another site shown in the HiNotes window (a redirect, an outside sign-in) gets none of the page
// scripts, not even the bridge's, and nothing it writes into the title answers a request, not
// even one that carries the request's own number, written while it leaves for the HiNotes site.
TEST(HinotesE2e, AnotherSitesPageGetsNoScriptsAndAnswersNothing) {
    Host host;
    FixtureSite elsewhere;
    const int status = host.run([&elsewhere](Host& h) {
        ASSERT_EQ(h.invoke("open_hinotes", {{"forceVisible", true}}).json, "null");
        ASSERT_TRUE(eventually([&] { return h.evaluate("return 1;", 10s).ok(); }));
        auto window = h.app().window("hinotes");
        ASSERT_TRUE(window.has_value());
        const std::string contract_type = "typeof window.__VELLUMTRACK_HINOTES_CONTRACT__";
        EXPECT_EQ(window->eval_wait(contract_type, 10s).value(), "object");

        ASSERT_TRUE(window->navigate(elsewhere.origin() + "/home").ok());
        ASSERT_TRUE(eventually([&] {
            auto origin = window->eval_wait("location.origin", 10s);
            return origin && *origin == elsewhere.origin();
        }));
        EXPECT_EQ(window->eval_wait(contract_type, 10s).value(), "undefined");
        // The bridge's wrapper looks for the contract first thing: the page counts the looks.
        ASSERT_TRUE(window
                        ->eval_wait("window.__looks = 0; Object.defineProperty(window, "
                                    "'__VELLUMTRACK_HINOTES_CONTRACT__', { get() { "
                                    "window.__looks += 1; return undefined; } }); true",
                                    10s)
                        .ok());
        auto answer = h.evaluate("return location.origin;", 5s);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, BridgeError::Kind::Timeout) << answer.error().text;
        EXPECT_EQ(window->eval_wait("window.__looks", 10s).value(), 0);

        // The page has learnt a waiting request's number somehow and leaves for a HiNotes page
        // that is slow to come, writing that request's answer into its title all the way: in the
        // task that starts the navigation, on every turn while it loads, and as it goes.
        h.site().scenario("plain", {{"firstPageDelayMs", 2000}});
        BridgeState::Request request = h.state().bridge.open_request();
        const std::string forged = std::string(kBridgeTitlePrefix) + R"({"id":)" +
                                   std::to_string(request.id()) + R"(,"ok":true,"value":"forged"})";
        const std::string leave =
            "var forged = " + js_string_literal(forged) +
            "; var n = 0; var write = function () { "
            "document.title = forged + ' '.repeat(n++ % 3); "
            "setTimeout(write, 10); }; addEventListener('pagehide', function () "
            "{ document.title = forged + '    '; }); location.href = " +
            js_string_literal(h.site().origin() + "/") + "; write(); true";
        ASSERT_TRUE(window->eval_wait(leave, 10s).ok());
        ASSERT_TRUE(eventually([&] {
            auto back = h.evaluate("return location.origin;", 10s);
            return back && *back == h.site().origin();
        }));
        EXPECT_FALSE(request.wait_for(0ms).has_value()) << "a forged answer was taken";
        // The same title written by the HiNotes page is an answer.
        ASSERT_TRUE(window->eval_wait("document.title = " + js_string_literal(forged), 10s).ok());
        auto taken = request.wait_for(10s);
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(taken->value(), "forged");

        // A HiNotes page answers again.
        ASSERT_TRUE(window->navigate(h.site().origin() + "/home").ok());
        ASSERT_TRUE(eventually([&] {
            auto back = h.evaluate("return location.origin;", 10s);
            return back && *back == h.site().origin();
        }));
        EXPECT_EQ(h.invoke("close_hinotes").json, "null");
    });
    EXPECT_EQ(status, 0);
}

// What the process writes to standard error meanwhile, kept in a file; shown again at the end.
class StandardErrorCapture {
  public:
    StandardErrorCapture() : file_(folder_.path() / "stderr") {
        std::cerr.flush();
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
    ~StandardErrorCapture() {
        const std::string captured = text();
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::cerr << captured << std::flush;
    }

    std::string text() const {
        std::cerr.flush();
        std::fflush(stderr);
        return core::testing::slurp(file_);
    }

  private:
    core::testing::TempFolder folder_;
    fs::path file_;
    int saved_ = -1;
};

// A hidden run on a site whose note pages greet the user with dialogs and ask before they are
// left: nothing reaches the display, the page gets its answers at once and goes on, and so does
// the run; each dialog is logged with its text.
TEST(HinotesE2e, AHiddenWindowAnswersItsPagesDialogsAndTheRunGoesOn) {
    StandardErrorCapture errors;
    Host host;
    host.site().scenario("plain", site_options(2, {{"dialogs", true}}));
    const int status = host.run([&errors](Host& h) {
        const core::AppSettings settings = prepare_run(h);
        auto run = start_run(h);
        while (run.wait_for(200ms) != std::future_status::ready) {
            auto shown = vellumtrack::testing::mapped_toplevels();
            ASSERT_TRUE(shown) << shown.error();
            ASSERT_EQ(*shown, Titles{});
        }
        const Json summary = parsed(run.get());
        ASSERT_EQ(summary["processed"].size(), 2u) << summary.dump();
        for (const Json& outcome : summary["processed"]) {
            EXPECT_EQ(outcome["outcome"], "exported") << outcome.dump();
            expect_written_export(settings, fixture_note(h, outcome["note_id"]));
        }

        // The alert closed, the question and the prompt cancelled, each time a note opened.
        const Json dialogs = h.site().get("/__fixture/state")["dialogs"];
        std::set<std::string> greeted;
        int leaving = 0;
        for (const Json& answered : dialogs) {
            if (answered.contains("beforeunload")) {
                ++leaving;
                continue;
            }
            greeted.insert(answered["noteId"].get<std::string>());
            EXPECT_EQ(answered["alert"], "closed") << answered.dump();
            EXPECT_EQ(answered["confirm"], false) << answered.dump();
            EXPECT_EQ(answered["prompt"], nullptr) << answered.dump();
        }
        EXPECT_EQ(greeted.size(), 2u) << dialogs.dump();
        EXPECT_GT(leaving, 0) << dialogs.dump();

        const std::string log = errors.text();
        const std::string id = *greeted.begin();
        for (const std::string& line :
             {"[hinotes] 非表示のウィンドウのダイアログ(alert)に「OK」で応答: お知らせ: " + id +
                  " を開きました",
              "[hinotes] 非表示のウィンドウのダイアログ(confirm)に「キャンセル」で応答: " + id +
                  " の新しい表示を試しますか?",
              "[hinotes] 非表示のウィンドウのダイアログ(prompt)に「キャンセル」で応答: " + id +
                  " の感想をお聞かせください",
              std::string(
                  "[hinotes] 非表示のウィンドウのダイアログ(beforeunload)に「ページを離れる」"
                  "で応答: ")}) {
            EXPECT_NE(log.find(line), std::string::npos) << line;
        }
        EXPECT_EQ(log.find("(beforeunload)に「キャンセル」"), std::string::npos);
    });
    EXPECT_EQ(status, 0);
}

struct NewWindowExportCase {
    const char* name;
    const char* export_via;
};

void PrintTo(const NewWindowExportCase& c, std::ostream* out) {
    *out << c.export_via;
}

class HinotesE2eNewWindowExport : public ::testing::TestWithParam<NewWindowExportCase> {};

// HiNotes hands the export to a new window (window.open, or a link with target _blank that the
// page clicks itself): the file that window downloads is the export of the window that opened it.
TEST_P(HinotesE2eNewWindowExport, TheFileItDownloadsIsTheExport) {
    Host host;
    // A missed download must fail the test, not sit out the program's twenty minutes.
    host.timings.download_limit = 60s;
    host.site().scenario("plain", {{"noteCount", 1}, {"exportVia", GetParam().export_via}});
    const int status = host.run([](Host& h) {
        h.write_settings(core::AppSettings{});
        SystemPacing pacing;
        WebviewHiNotesDriver driver(h.automation().page(), pacing,
                                    h.automation().services().address, h.timings);
        const Json note = fixture_notes(h)[0];
        auto exported = driver.export_note(note["id"], note["fileName"]);
        ASSERT_TRUE(exported.ok()) << exported.error().message;
        EXPECT_TRUE(exported->text.starts_with(note["fileName"].get<std::string>() + "\n"))
            << exported->text;
        EXPECT_EQ(core::testing::slurp(h.home().downloads() / (exported->file_stem + ".txt")),
                  exported->text);
        EXPECT_EQ(h.site().get("/__fixture/state")["exports"].size(), 1u);
    });
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Exports, HinotesE2eNewWindowExport,
                         ::testing::Values(NewWindowExportCase{"PopUp", "popup"},
                                           NewWindowExportCase{"BlankLink", "blank-link"}),
                         [](const ::testing::TestParamInfo<NewWindowExportCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(HinotesE2e, HiddenAndShownWindowsAndSignInPopups) {
    Host host;
    const int status = host.run([](Host& h) {
        core::AppSettings settings;
        settings.hide_hinotes_window = true;
        h.write_settings(settings);
        const Titles hinotes_only{"HiNotes (ログイン用)"};

        // Hidden: on no display, while the page answers the bridge.
        ASSERT_EQ(h.invoke("open_hinotes").json, "null");
        auto window = h.app().window("hinotes");
        ASSERT_TRUE(window.has_value());
        ASSERT_TRUE(eventually([&] { return h.evaluate("return 1;", 10s).ok(); }));
        const std::string mark = "return window.__mark = window.__mark || String(Math.random());";
        auto marked = h.evaluate(mark, 10s);
        ASSERT_TRUE(marked.ok());
        EXPECT_EQ(h.evaluate("return document.visibilityState;", 10s).value(), "visible");
        EXPECT_EQ(displayed_once({}), Titles{});

        // A sign-in pop-up of the hidden window stays hidden, and comes with it into view.
        const std::string open_popup =
            "window.open('about:blank', '_blank', 'width=400,height=300'); return true;";
        ASSERT_TRUE(h.evaluate(open_popup, 10s).ok());
        ASSERT_TRUE(eventually([&] { return h.app().window("hinotes-oauth-0").has_value(); }));
        auto popup = h.app().window("hinotes-oauth-0");
        EXPECT_TRUE(popup->is_cloaked().ok() && *popup->is_cloaked());
        EXPECT_EQ(displayed_once({}), Titles{});

        // Forced into view: the same window, with its page, and its pop-up.
        ASSERT_EQ(h.invoke("open_hinotes", {{"forceVisible", true}}).json, "null");
        const Titles both = displayed_when([](const Titles& titles) { return titles.size() == 2; });
        EXPECT_EQ(both.size(), 2u) << ::testing::PrintToString(both);
        EXPECT_NE(std::find(both.begin(), both.end(), hinotes_only[0]), both.end());
        EXPECT_TRUE(window->is_alive());
        EXPECT_EQ(h.evaluate(mark, 10s).value(), marked.value());

        // Hidden again by the setting, pop-up and all.
        ASSERT_EQ(h.invoke("open_hinotes").json, "null");
        EXPECT_EQ(displayed_once({}), Titles{});
        EXPECT_EQ(h.evaluate(mark, 10s).value(), marked.value());

        // One sign-in pop-up at a time, numbered in order.
        ASSERT_EQ(h.invoke("open_hinotes", {{"forceVisible", true}}).json, "null");
        ASSERT_TRUE(h.evaluate(open_popup, 10s).ok());
        ASSERT_TRUE(eventually([&] {
            return h.app().window("hinotes-oauth-1").has_value() &&
                   !h.app().window("hinotes-oauth-0").has_value();
        }));
        auto shown_popup = h.app().window("hinotes-oauth-1");
        EXPECT_TRUE(shown_popup && shown_popup->is_cloaked().ok() && !*shown_popup->is_cloaked());
        // A finished load outside the sign-in pages ends the sign-in.
        ASSERT_TRUE(h.evaluate("location.href = '/note'; return true;", 10s).ok());
        EXPECT_TRUE(eventually([&] { return !h.app().window("hinotes-oauth-1").has_value(); }));
        EXPECT_EQ(displayed_once(hinotes_only), hinotes_only);

        EXPECT_EQ(h.invoke("close_hinotes").json, "null");
        EXPECT_FALSE(h.app().window("hinotes").has_value());
        EXPECT_EQ(displayed_once({}), Titles{});
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vellumtrack::app::e2e
