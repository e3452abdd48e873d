// The HiNotes automation in a real WebKitGTK window on the fixture HiNotes site.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "e2e_host.hpp"
#include "hinotes_driver.hpp"

namespace vellumtrack::app::e2e {
namespace {

Json parsed(const CommandReply& reply) {
    EXPECT_TRUE(reply.resolved) << reply.json;
    return Json::parse(reply.json, nullptr, false);
}

std::string login_state(Host& host) {
    return parsed(host.invoke("detect_login_state")).get<std::string>();
}

// The notes as the fixture keeps them, newest first.
Json fixture_notes(Host& host) {
    return host.site().get("/__fixture/state")["notes"];
}

void expect_no_forbidden_clicks(Host& host) {
    EXPECT_EQ(host.site().get("/__fixture/forbidden-clicks"), Json::array());
}

TEST(HinotesE2e, SignInCheckFollowsThePage) {
    Host host;
    host.site().scenario("plain", {{"noteCount", 2}, {"signedIn", false}});
    const int status = host.run([](Host& h) {
        EXPECT_EQ(login_state(h), "unknown");  // no window yet
        ASSERT_EQ(h.invoke("open_hinotes", {{"forceVisible", true}}).json, "null");
        ASSERT_TRUE(eventually([&] { return login_state(h) == "logged-out"; }));

        // The user signs in on the page.
        auto clicked = h.automation().page().evaluate(
            "var b = document.querySelector('.login button'); b.click(); return true;", 10s);
        ASSERT_TRUE(clicked.ok());
        ASSERT_TRUE(eventually([&] { return login_state(h) == "logged-in"; }));

        EXPECT_EQ(h.invoke("close_hinotes").json, "null");
        EXPECT_FALSE(h.app().window("hinotes").has_value());
        EXPECT_EQ(login_state(h), "unknown");
        EXPECT_EQ(h.invoke("close_hinotes").json, "null");
    });
    EXPECT_EQ(status, 0);
}

TEST(HinotesE2e, DriverListsGeneratesAndExports) {
    Host host;
    host.site().scenario("plain", {{"noteCount", 3}, {"autoCompleteMs", 1500}, {"autoSyncMs", 0}});
    const int status = host.run([](Host& h) {
        core::AppSettings settings;
        h.write_settings(settings);
        SystemPacing pacing;
        WebviewHiNotesDriver driver(h.automation().page(), pacing,
                                    h.automation().services().address);
        const Json expected = fixture_notes(h);

        auto notes = driver.list_notes();
        ASSERT_TRUE(notes.ok()) << notes.error().message;
        ASSERT_EQ(notes->size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ((*notes)[i].note_id, expected[i]["id"]);
            EXPECT_EQ((*notes)[i].label, expected[i]["fileName"]);
        }

        const core::ListedNote oldest = notes->back();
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
        // The file stays in the Downloads folder under the name the site gave it.
        EXPECT_TRUE(fs::exists(h.home().downloads() / (exported->file_stem + ".txt")))
            << exported->file_stem;
        EXPECT_EQ(core::testing::slurp(h.home().downloads() / (exported->file_stem + ".txt")),
                  exported->text);
        expect_no_forbidden_clicks(h);
    });
    EXPECT_EQ(status, 0);
}

TEST(HinotesE2e, AHiddenRunWritesTheTextFilesAndTheLedger) {
    Host host;
    host.site().scenario("plain", {{"noteCount", 2}, {"autoCompleteMs", 1000}, {"autoSyncMs", 0}});
    const int status = host.run([](Host& h) {
        core::AppSettings settings;
        settings.wait_minutes = 0;
        settings.output_root = (h.home().path() / "exports").string();
        settings.hide_hinotes_window = true;
        settings.max_notes_per_run = 1;
        settings.max_notes_per_run_unlimited = true;
        settings.hinotes_summary = {"通常会議", "日本語", "GPT-5"};
        h.write_settings(settings);

        // The run holds the ledger: the dashboard answers at once, its rows null.
        auto run = std::async(std::launch::async, [&] {
            return h.invoke("run_hinotes_processing", Json::object(), 200s);
        });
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

        const Json summary = parsed(run.get());
        ASSERT_EQ(summary["processed"].size(), 2u) << summary.dump();
        for (const Json& outcome : summary["processed"]) {
            EXPECT_EQ(outcome["outcome"], "exported") << outcome.dump();
            EXPECT_EQ(outcome["detail"], settings.output_root);
        }
        EXPECT_EQ(summary["stopped"], false);
        EXPECT_EQ(summary["unprocessed_notes"], 0);

        // One text file per note, with the text HiNotes exported.
        std::set<std::string> written;
        for (const auto& entry : fs::directory_iterator(settings.output_root)) {
            written.insert(entry.path().filename().string());
            EXPECT_NE(core::testing::slurp(entry.path()).find("## 要約"), std::string::npos);
        }
        EXPECT_EQ(written.size(), 2u);

        const Json dashboard = parsed(h.invoke("get_dashboard_state"));
        EXPECT_EQ(dashboard["is_running"], false);
        ASSERT_EQ(dashboard["notes"].size(), 2u);
        for (const Json& row : dashboard["notes"]) {
            EXPECT_EQ(row["state"], "exported");
            EXPECT_EQ(row["output_dir"], settings.output_root);
            EXPECT_FALSE(row["generated_title"].is_null());
        }
        const Json light = parsed(h.invoke("get_run_preview_light"));
        EXPECT_EQ(light["resummarize_eligible_count"], 2);
        EXPECT_EQ(light["hide_hinotes_window"], true);

        // Nothing is left for another run.
        const Json preview = parsed(h.invoke("get_run_preview_hinotes"));
        EXPECT_EQ(preview["hinotes_eligible_count"], 0);
        EXPECT_EQ(h.invoke("close_hinotes").json, "null");
        EXPECT_EQ(h.invoke("notify_manual_run_finished",
                           {{"outcome", "completed"}, {"detail", "2 件を処理しました"}})
                      .json,
                  "null");
        const Json generations = h.site().get("/__fixture/state")["generations"];
        EXPECT_EQ(generations.size(), 2u);
        expect_no_forbidden_clicks(h);
    });
    EXPECT_EQ(status, 0);
}

TEST(HinotesE2e, HiddenAndShownWindowsAndSignInPopups) {
    Host host;
    const int status = host.run([](Host& h) {
        core::AppSettings settings;
        settings.hide_hinotes_window = true;
        h.write_settings(settings);
        const auto monitors = h.app().monitors();
        ASSERT_TRUE(monitors.ok() && !monitors->empty());
        const int right_edge = monitors->front().geometry.x + monitors->front().geometry.width;

        ASSERT_EQ(h.invoke("open_hinotes").json, "null");
        auto window = h.app().window("hinotes");
        ASSERT_TRUE(window.has_value());
        EXPECT_TRUE(eventually([&] {
            auto position = window->outer_position();
            return position && position->x > right_edge;
        }));

        // Forced into view: the same window comes back onto the screen.
        ASSERT_EQ(h.invoke("open_hinotes", {{"forceVisible", true}}).json, "null");
        EXPECT_TRUE(eventually([&] {
            auto position = window->outer_position();
            return position && position->x < right_edge;
        }));
        EXPECT_TRUE(window->is_alive());

        // One sign-in pop-up at a time, numbered in order.
        HinotesPage& page = h.automation().page();
        const std::string open_popup =
            "window.open('about:blank', '_blank', 'width=400,height=300'); return true;";
        ASSERT_TRUE(eventually([&] { return page.evaluate("return 1;", 10s).ok(); }));
        ASSERT_TRUE(page.evaluate(open_popup, 10s).ok());
        ASSERT_TRUE(eventually([&] { return h.app().window("hinotes-oauth-0").has_value(); }));
        ASSERT_TRUE(page.evaluate(open_popup, 10s).ok());
        ASSERT_TRUE(eventually([&] {
            return h.app().window("hinotes-oauth-1").has_value() &&
                   !h.app().window("hinotes-oauth-0").has_value();
        }));
        // A finished load outside the sign-in pages ends the sign-in.
        ASSERT_TRUE(page.evaluate("location.href = '/note'; return true;", 10s).ok());
        EXPECT_TRUE(eventually([&] { return !h.app().window("hinotes-oauth-1").has_value(); }));

        EXPECT_EQ(h.invoke("close_hinotes").json, "null");
        EXPECT_FALSE(h.app().window("hinotes").has_value());
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vellumtrack::app::e2e
