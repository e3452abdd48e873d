// Real WebKitGTK windows under the headless test session, one process per test.
#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "desktop/deep_link.hpp"
#include "desktop/dialog.hpp"
#include "desktop/downloads.hpp"
#include "desktop/notification.hpp"
#include "desktop/single_instance.hpp"
#include "harness.hpp"

namespace vellumtrack::desktop::testing {
namespace {

using nlohmann::json;

// The page sends all it saw in one command, so the first command ends the run. As in the other
// tests here, hooks fill the captured locals while run() is going, and the checks read them after
// it returns.
TEST(Gui, InitScriptRunsBeforePageScriptsInTheTopFrameOnly) {
    Harness h;
    json report;
    h.setup = [&](App& app) -> Status {
        auto options = page("main", "init.html");
        // document.body is null only while the page is still unparsed, so the flag proves that the
        // script ran ahead of the page's content and not merely ahead of its first script.
        options.init_scripts = {
            "window.__order = ['init']; window.__initSawNoBody = document.body === null;"};
        return app.create_window(std::move(options)) ? Status{} : err(Error{"no window"});
    };
    h.on_command = [&](Invocation& call) {
        report = call.args;
        call.responder.resolve(nullptr);
        h.finish();
        return true;
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(report["order"], json({"init", "page"}));
    EXPECT_EQ(report["initSawNoBody"], true);
    EXPECT_EQ(report["frame"]["initRanHere"], false);
    EXPECT_EQ(report["frame"]["ipcHere"], false);
}

// Three stages hang on one another: the finished load sends five scripts, the answer to the last
// one starts a worker, and the worker makes the blocking evaluations. finish comes at the very
// end, so all results are in place when the checks run.
TEST(Gui, EvaluationAnswersJsonOrTheThrownError) {
    Harness h;
    std::vector<Result<json>> answers;
    // These start as successful null answers, so a skipped step cannot pass: null is not 2, not
    // the expected address, and not the error that too_late must hold.
    Result<json> from_worker = json(nullptr);
    Result<json> queued = json(nullptr);
    Result<json> too_late = json(nullptr);
    h.setup = [&](App& app) -> Status {
        auto options = page("main", "blank.html");
        options.on_page_load = [&](Window window, const PageLoadEvent& event) {
            // The hook is also told about other stages of a load. Without this guard the scripts
            // could be sent more than once, and the count of five answers would be off.
            if (event.kind != PageLoad::Finished) {
                return;
            }
            // The order here is the order of answers[0] to answers[4] below. The fourth script
            // returns an object that contains itself, which JSON cannot express. The fifth holds a
            // closing script tag and U+2028, which must come back unchanged.
            const char* scripts[] = {
                "({a: 1, b: [true, null, 'x'], title: document.title})",
                "undefined",
                "throw new Error('boom')",
                "(() => { const o = {}; o.self = o; return o; })()",
                "'</script>\\u2028' + 'ok'",
            };
            for (const char* script : scripts) {
                // This compares pointers, not text: script is a copy of the array element, so it
                // equals scripts[4] in the last pass alone.
                window.eval(script, [&, window, last = script == scripts[4]](Result<json> answer) {
                    answers.push_back(std::move(answer));
                    if (!last) {
                        return;
                    }
                    // eval_wait blocks until the page answers, so it is called on a worker and
                    // leaves the main thread free to deliver that answer.
                    h.app().spawn_blocking([&, window] {
                        from_worker = window.eval_wait("1 + 1", std::chrono::seconds(30));
                        // The script spins for 1000 ms against a limit of 100 ms, so the wait has
                        // to give up first.
                        too_late = window.eval_wait(
                            "const end = Date.now() + 1000; while (Date.now() < end) {} 1",
                            std::chrono::milliseconds(100));
                        // A window made now is evaluated once its first page has committed.
                        auto fresh = h.app().create_window(page("w1", "blank.html"));
                        // If the window could not be made, queued stays null and the address check
                        // at the end fails, but the run still finishes.
                        if (fresh) {
                            queued = fresh->eval_wait("location.href", std::chrono::seconds(30));
                        }
                        h.finish();
                    });
                });
            }
        };
        return app.create_window(std::move(options)) ? Status{} : err(Error{"no window"});
    };
    EXPECT_EQ(h.run(), 0);
    ASSERT_EQ(answers.size(), 5u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(*answers[0], json::parse(R"({"a":1,"b":[true,null,"x"],"title":"blank"})"));
    ASSERT_TRUE(answers[1]);
    // undefined has no JSON form and is expected as null, not as an error.
    EXPECT_EQ(*answers[1], nullptr);
    ASSERT_FALSE(answers[2]);
    EXPECT_NE(answers[2].error().message.find("boom"), std::string::npos)
        << answers[2].error().message;
    EXPECT_FALSE(answers[3]);
    ASSERT_TRUE(answers[4]);
    EXPECT_EQ(*answers[4], "</script>\u2028ok");
    ASSERT_TRUE(from_worker) << from_worker.error().message;
    EXPECT_EQ(*from_worker, 2);
    ASSERT_FALSE(too_late);
    EXPECT_EQ(too_late.error().message, "ページから時間内に応答がありませんでした");
    ASSERT_TRUE(queued) << queued.error().message;
    EXPECT_EQ(*queued, "vtapp://localhost/blank.html");
}

// The page makes its calls one by one and sends the collected outcomes with report, which ends the
// run. The handler covers the ways a command can end: answered at once or from a worker, answered
// with ready JSON text, refused, thrown out of, dropped, or not known.
TEST(Gui, CommandsResolveAndRefusalsCarryTheExactTexts) {
    Harness h;
    json results;
    std::string caller;
    h.setup = [&](App& app) -> Status {
        return app.create_window(page("main", "commands.html")) ? Status{}
                                                                : err(Error{"no window"});
    };
    h.on_command = [&](Invocation& call) {
        if (call.command == "echo") {
            caller = call.window.label() + " " + call.url;
            call.responder.resolve(call.args["value"]);
        } else if (call.command == "echo_text") {
            // An answer that is JSON text already goes to the page as it is.
            const std::string text = call.args["text"];
            // The text is passed on without being parsed here. If it cannot be read as JSON, the
            // page is expected to get the refusal "unreadable answer to command echo_text" instead
            // of broken data.
            if (call.args["ok"] == true) {
                call.responder.resolve_json(text);
            } else {
                call.responder.reject_json(text);
            }
        } else if (call.command == "slow_echo") {
            // call is captured by value: the handler's reference ends when it returns, while the
            // worker answers later.
            h.app().spawn_blocking([call] {
                EXPECT_FALSE(is_main_thread());
                call.responder.resolve(call.args["value"]);
            });
        } else if (call.command == "needs_text") {
            // Both calls the page makes here are bad, one without text and one with the number 5,
            // so the refusal carries the error of arg. "unexpected" would show up only if a bad
            // argument had been accepted.
            auto text = call.arg<std::string>("text");
            call.responder.reject(text ? json("unexpected") : json(text.error()));
        } else if (call.command == "throws") {
            // The exception must not end the application; the page is expected to get its what()
            // text as the refusal.
            throw std::runtime_error("handler exploded");
        } else if (call.command == "drops") {
            // Handled, but the responder is dropped unanswered.
        } else if (call.command == "report") {
            results = call.args["results"];
            call.responder.resolve(nullptr);
            h.finish();
        } else {
            // Returning false says that the command has no handler, which the page sees as
            // "Command unknown_but_allowed not found".
            return false;
        }
        return true;
    };
    EXPECT_EQ(h.run(), 0);
    // This text tries to break out of a script tag, a line and a quoted string. It has to reach
    // the page as a plain value; pasted unescaped into a script, it would run and change the
    // title.
    const std::string tricky =
        "</script><script>document.title='pwned'</script>\u2028'); document.title='pwned';//\"";
    // One entry for each call, in the order the page makes them, so a new call in the page needs a
    // new entry at the same place. The grant is checked before the handler is asked: forbidden
    // stops at the ACL, while unknown_but_allowed passes it and then finds no handler. Echo with a
    // capital is refused, so names are matched by case. A braced list made up of pairs that start
    // with a string becomes a JSON object, other lists become arrays.
    const json expected = {
        {{"ok", true}, {"value", {{"n", 1}, {"list", {true, nullptr, "x"}}}}},
        {{"ok", true}, {"value", tricky}},
        {{"ok", true}, {"value", "from a worker"}},
        {{"ok", true}, {"value", {{"a", {1, "\u2028</script>"}}}}},
        {{"ok", false}, {"value", "denied"}},
        {{"ok", false}, {"value", "unreadable answer to command echo_text"}},
        {{"ok", false}, {"value", "Command forbidden not allowed by ACL"}},
        {{"ok", false}, {"value", "Command Echo not allowed by ACL"}},
        {{"ok", false}, {"value", "Command unknown_but_allowed not found"}},
        {{"ok", false},
         {"value",
          "invalid args `text` for command `needs_text`: command needs_text missing required "
          "key text"}},
        {{"ok", false},
         {"value",
          "invalid args `text` for command `needs_text`: invalid type: integer `5`, expected a "
          "string"}},
        {{"ok", false}, {"value", "handler exploded"}},
        {{"ok", false}, {"value", "command drops ended without an answer"}},
        {{"ok", false},
         {"value",
          "invalid args `event` for command `plugin:event|listen`: invalid event name \"bad "
          "name!\""}},
        {{"ok", false}, {"value", "Command plugin:opener|open_url not allowed by ACL"}},
        {{"ok", false}, {"value", "Command plugin:nobody|nothing not allowed by ACL"}},
        {{"ok", true}, {"value", "commands"}},
    };
    ASSERT_EQ(results.size(), expected.size()) << results.dump(2);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(results[i], expected[i]) << "call " << i;
    }
    EXPECT_EQ(caller, "main vtapp://localhost/commands.html");
}

// Of all the callers in four windows, only the top page of main may get through. It reports for
// its sandboxed frame with a command. The other three windows have their calls refused, so their
// outcome is read from their titles.
TEST(Gui, SubFramesOtherOriginsAndOtherWindowsAreRefused) {
    Harness h("");  // no policy: the sandboxed frame's inline script must run
    json frame_report;
    std::vector<std::string> echo_values;
    std::map<std::string, std::string> titles;
    // The frame's report and the three titles arrive in no fixed order, so each arrival checks
    // whether it was the last. A label that changes its title again still counts once, since
    // titles is a map.
    auto maybe_finish = [&] {
        if (!frame_report.is_null() && titles.size() == 3) {
            h.finish();
        }
    };
    h.on_command = [&](Invocation& call) {
        if (call.command == "echo") {
            // dump() keeps the JSON quotes, so the string top is stored with quotes around it, as
            // the last check expects.
            echo_values.push_back(call.args["value"].dump());
            call.responder.resolve(call.args["value"]);
        } else if (call.command == "report") {
            frame_report = call.args;
            call.responder.resolve(nullptr);
            maybe_finish();
        } else {
            return false;
        }
        return true;
    };
    // Pages that report through their title, since their calls are refused.
    const char* probe =
        "<!doctype html><title>probe</title><script>"
        "window.__VELLUMTRACK_IPC__.invoke('echo', {value: location.pathname}).then("
        "(v) => { document.title = 'resolved ' + v; }, (e) => { document.title = 'rejected ' + e; "
        "});"
        "</script>";
    // The window is made without an address and then given the probe's text together with base.
    // The page takes base as its own address, so the grants can be tested for remote addresses
    // without any server.
    auto title_window = [&](const std::string& label, const std::string& url,
                            const std::string& base) {
        auto options = page(label, url);
        options.on_title_changed = [&, label](Window, const std::string& title) {
            // The probe's first title is "probe", which is not an outcome and must not count.
            if (title.starts_with("resolved") || title.starts_with("rejected")) {
                titles[label] = title;
                maybe_finish();
            }
        };
        auto window = h.app().create_window(std::move(options));
        ASSERT_TRUE(window) << window.error().message;
        webkit_web_view_load_html(native::web_view(*window), probe, base.c_str());
    };
    h.setup = [&](App& app) -> Status {
        if (!app.create_window(page("main", "refusal.html"))) {
            return err(Error{"no window"});
        }
        // A label no capability names, on the application's own page.
        title_window("stranger", "", "vtapp://localhost/blank.html");
        // Granted labels on pages no capability covers.
        title_window("w1", "", "http://127.0.0.1:9/other/page");
        // The same label and path are granted under http in the next test. Here the scheme
        // differs, so this proves that the scheme is part of the match.
        title_window("remote", "", "https://127.0.0.1:9/allowed/page");
        return {};
    };
    EXPECT_EQ(h.run(), 0);
    // The frame's values were gathered as strings, so "true" is text here, and a blocked access to
    // the parent is recorded as the name of the error it threw.
    const json& frame = frame_report["frame"];
    EXPECT_EQ(frame["ownObject"], "undefined");
    EXPECT_EQ(frame["handler"], "undefined");
    EXPECT_EQ(frame["parentObject"], "threw SecurityError");
    EXPECT_EQ(frame["parentDocument"], "threw SecurityError");
    EXPECT_EQ(frame["ownDocument"], "true");
    EXPECT_EQ(frame_report["last"], "top");
    EXPECT_EQ(titles["stranger"], "rejected Command echo not allowed by ACL");
    EXPECT_EQ(titles["w1"], "rejected Command echo not allowed by ACL");
    EXPECT_EQ(titles["remote"], "rejected Command echo not allowed by ACL");
    // Only the top page's own call reached the handler.
    EXPECT_EQ(echo_values, std::vector<std::string>{"\"top\""});
}

// The counterpart of the refusals above: the label remote at the http address is covered by a
// grant, so the call reaches the handler. caller shows that the handler is told the page's address
// and not the empty one the window was made with.
TEST(Gui, RemotePagesCallOnlyWhereTheirPatternIsGranted) {
    Harness h;
    std::string title;
    std::string caller;
    h.on_command = [&](Invocation& call) {
        if (call.command != "echo") {
            return false;
        }
        caller = call.url;
        call.responder.resolve("granted");
        return true;
    };
    h.setup = [&](App& app) -> Status {
        auto options = page("remote", "");
        options.on_title_changed = [&](Window, const std::string& t) {
            if (t.starts_with("resolved") || t.starts_with("rejected")) {
                title = t;
                h.finish();
            }
        };
        auto window = app.create_window(std::move(options));
        if (!window) {
            return err(window.error());
        }
        // The text is loaded under a given address, so nothing has to listen on that port.
        webkit_web_view_load_html(
            native::web_view(*window),
            "<!doctype html><script>window.__VELLUMTRACK_IPC__.invoke('echo', {}).then("
            "(v) => { document.title = 'resolved ' + v; }, (e) => { document.title = 'rejected ' "
            "+ e; });</script>",
            "http://127.0.0.1:9/allowed/page");
        return {};
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(title, "resolved granted");
    EXPECT_EQ(caller, "http://127.0.0.1:9/allowed/page");
}

// Odd ticks go out with emit and even ones with emit_to, and the page must still see 1 to 200
// without a gap, so both ways share one order. The page reports after the first done, asks for
// emit_again, and reports once more, which ends the run.
TEST(Gui, EventsReachPagesAndListenersInOrder) {
    Harness h;
    std::vector<json> reports;
    std::vector<int> native_ticks;
    constexpr int kTicks = 200;
    h.setup = [&](App& app) -> Status {
        app.listen("tick", [&](const Event& e) { native_ticks.push_back(e.payload.get<int>()); });
        return app.create_window(page("main", "events.html")) ? Status{} : err(Error{"no window"});
    };
    h.on_command = [&](Invocation& call) {
        if (call.command == "ready") {
            // Emitted from a worker: order must hold across the hop to the main thread.
            h.app().spawn([&] {
                for (int i = 1; i <= kTicks; ++i) {
                    if (i % 2) {
                        h.app().emit("tick", i);
                    } else {
                        h.app().emit_to("main", "tick", i);
                    }
                }
                h.app().emit_to("w1", "tick", -1);  // no such window: goes to listeners only
                h.app().emit("done", nullptr);
            });
        } else if (call.command == "emit_again") {
            h.app().emit("tick", 999);
            h.app().emit("done", nullptr);
        } else if (call.command == "report") {
            reports.push_back(call.args);
            if (reports.size() == 2) {
                h.finish();
            }
        } else {
            return false;
        }
        call.responder.resolve(nullptr);
        return true;
    };
    EXPECT_EQ(h.run(), 0);
    ASSERT_EQ(reports.size(), 2u);
    json expected = json::array();
    for (int i = 1; i <= kTicks; ++i) {
        // expected is an array, so this appends the two-element array ["tick", i] and does not
        // insert a key.
        expected.push_back({"tick", i});
    }
    EXPECT_EQ(reports[0]["ticks"], expected);
    // After unlisten the page gets no more ticks.
    EXPECT_EQ(reports[1]["ticks"], kTicks);
    // The native listener hears the event whichever window it is addressed to. It ends with 202
    // entries: 1 to 200, then -1 meant for w1, then 999 from the second round.
    ASSERT_EQ(native_ticks.size(), static_cast<std::size_t>(kTicks + 2));
    for (int i = 1; i <= kTicks; ++i) {
        EXPECT_EQ(native_ticks[i - 1], i);
    }
    EXPECT_EQ(native_ticks[kTicks], -1);
    EXPECT_EQ(native_ticks[kTicks + 1], 999);
}

// An event for a window whose page does not listen yet waits for it, once; a plain one is gone.
TEST(Gui, AnEventHeldForAWindowReachesItsPageOnceItListens) {
    Harness h;
    std::vector<json> payloads;
    h.setup = [&](App& app) -> Status {
        if (!app.create_window(page("main", "held.html"))) {
            return err(Error{"no window"});
        }
        // Sent right after the window is made, before its page can have registered a listener, so
        // this payload must not turn up in the result.
        app.emit_to("main", "link", "lost");
        app.emit_to_when_listening("main", "link", "held");
        app.emit_to_when_listening("w1", "link", "nobody");  // no such window
        return {};
    };
    h.on_command = [&](Invocation& call) {
        const bool ours = call.command == "ready" || call.command == "report";
        if (call.command == "ready") {
            // The page listens already: this one goes straight to it.
            h.app().emit_to_when_listening("main", "link", "now");
        } else if (ours) {
            // Each report carries one payload, and the second one ends the run.
            payloads.push_back(call.args["payload"]);
        }
        if (ours) {
            call.responder.resolve(nullptr);
        }
        if (payloads.size() == 2) {
            h.finish();
        }
        return ours;
    };
    EXPECT_EQ(h.run(), 0);
    // The order counts too: the held event comes before the one sent after ready. Neither "lost"
    // nor "nobody" may appear.
    EXPECT_EQ(json(payloads), json::array({"held", "now"}));
}

// The harness is made without an argument, so its default policy applies. The page reports the
// policy and the content type it was served with, and whether its inline script left a trace.
TEST(Gui, EmbeddedPagesCarryTheirPolicyAndInlineScriptsStayBlocked) {
    Harness h;
    json report;
    h.setup = [&](App& app) -> Status {
        return app.create_window(page("main", "csp.html")) ? Status{} : err(Error{"no window"});
    };
    h.on_command = [&](Invocation& call) {
        report = call.args;
        call.responder.resolve(nullptr);
        h.finish();
        return true;
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(report["inlineRan"], false);
    EXPECT_EQ(report["csp"], kDefaultCsp);
    EXPECT_EQ(report["type"], "text/html; charset=utf-8");
}

TEST(Gui, DownloadsLandInTheDownloadsFolderUnderAFreeName) {
    Harness h;
    const auto dir = downloads_dir();
    std::filesystem::create_directories(dir);
    // Leftovers of an earlier run would shift the numbers. With note.txt alone taken, the two
    // downloads must become note (1).txt and note (2).txt.
    for (const char* stale : {"note (1).txt", "note (2).txt", "note (3).txt"}) {
        std::filesystem::remove(dir / stale);
    }
    // The temporary stream is closed at the end of this statement, so the older file is complete
    // on disk before the run starts.
    std::ofstream(dir / "note.txt") << "an older file";
    std::vector<DownloadEvent> events;
    h.setup = [&](App& app) -> Status {
        auto options = page("main", "download.html");
        options.on_download = [&](Window window, const DownloadEvent& event) {
            events.push_back(event);
            // The second download is started from the event of the first, so the two run one after
            // the other and the second must see the first one's name as taken. The second event
            // ends the run.
            if (events.size() == 1) {
                window.eval("document.getElementById('note').click()");
            } else {
                h.finish();
            }
        };
        return app.create_window(std::move(options)) ? Status{} : err(Error{"no window"});
    };
    EXPECT_EQ(h.run(), 0);
    ASSERT_EQ(events.size(), 2u);
    // A set makes the comparison independent of order, and it would shrink to one entry if both
    // downloads had been given the same path.
    std::set<std::filesystem::path> paths;
    for (const auto& event : events) {
        EXPECT_EQ(event.kind, DownloadEvent::Kind::Finished) << event.error;
        EXPECT_TRUE(event.url.starts_with("blob:")) << event.url;
        paths.insert(event.path);
        EXPECT_EQ(read_file(event.path), "the note\n");
        EXPECT_EQ(event.suggested_name, "note.txt");  // as the page named it
    }
    EXPECT_EQ(paths, (std::set<std::filesystem::path>{dir / "note (1).txt", dir / "note (2).txt"}));
    EXPECT_EQ(read_file(dir / "note.txt"), "an older file");
}

// Starts the demo program under this application's id, so it finds the first instance running,
// must hand its command line over, and must exit with status 0. The hand-over and the exit can
// come in either order, so both call maybe_finish.
TEST(Gui, ASecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
    Harness h;
    std::vector<std::string> handed;
    json announced;
    std::optional<int> second_status;
    auto maybe_finish = [&] {
        if (!handed.empty() && second_status) {
            h.finish();
        }
    };
    // The deep-link plugin is added after this one, yet its current() must already be filled when
    // this callback runs.
    h.app().add_plugin(
        std::make_unique<SingleInstancePlugin>([&](App& app, const CommandLine& launch) {
            handed = launch.args;
            // Deep-link handling saw the launch first.
            auto* deep = app.plugin<DeepLinkPlugin>();
            EXPECT_TRUE(deep && deep->current());
            maybe_finish();
        }));
    h.app().add_plugin(std::make_unique<DeepLinkPlugin>(h.app().config().deep_link_schemes()));
    h.setup = [&](App& app) -> Status {
        app.listen(kDeepLinkNewUrlEvent, [&](const Event& e) { announced = e.payload; });
        if (!app.create_window(page("main", "blank.html"))) {
            return err(Error{"no window"});
        }
        // The casts only satisfy the gchar** parameter of the spawn call. The list has to end with
        // a null pointer.
        gchar* argv[] = {const_cast<gchar*>(VT_DEMO_EXECUTABLE),
                         const_cast<gchar*>("vellumtrack://settings"), nullptr};
        // g_get_environ returns a copy, so this process keeps its own environment.
        // g_environ_setenv takes that copy over and may return a different array, so envp is the
        // one pointer to free, on the error path as well.
        gchar** envp =
            g_environ_setenv(g_get_environ(), "VT_DEMO_APP_ID", app.application_id().c_str(), TRUE);
        GPid pid = 0;
        GError* error = nullptr;
        // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself, and the watch below
        // could not learn its exit status.
        if (!g_spawn_async(nullptr, argv, envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                           &error)) {
            std::string message = error->message;
            g_error_free(error);
            g_strfreev(envp);
            return err(Error{message});
        }
        g_strfreev(envp);
        // The watch takes a C function pointer, which cannot carry captures. The real handler
        // therefore travels through the data pointer as a std::function, and the small function in
        // front of it calls it and closes the pid.
        g_child_watch_add(
            pid,
            +[](GPid child, gint status, gpointer data) {
                (*static_cast<std::function<void(int)>*>(data))(status);
                g_spawn_close_pid(child);
            },
            new std::function<void(int)>([&](int status) {
                // status is the raw wait status and has to be taken apart first. A child ended by
                // a signal gives -1, so it cannot pass for an exit with 0.
                second_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                maybe_finish();
            }));
        return {};
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(handed, (std::vector<std::string>{VT_DEMO_EXECUTABLE, "vellumtrack://settings"}));
    EXPECT_EQ(announced, json({"vellumtrack://settings"}));
    EXPECT_EQ(second_status, 0);
    auto* deep = h.app().plugin<DeepLinkPlugin>();
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->current(), std::vector<std::string>{"vellumtrack://settings"});
}

// Closing a test's only window would end the application; a hidden one keeps it running.
Status add_keeper(App& app) {
    auto options = page("keeper", "blank.html");
    options.visible = false;
    auto window = app.create_window(std::move(options));
    return window ? Status{} : err(window.error());
}

// The first page stores a value, its command closes the window, and the destroy hook opens a
// second window with the same label that reads the value back. The value must therefore outlive
// the window and not just the page.
TEST(Gui, StorageSurvivesARebuiltWindow) {
    Harness h;
    std::vector<json> values;
    h.setup = [&](App& app) -> Status {
        if (auto keeper = add_keeper(app); !keeper) {
            return keeper;
        }
        auto options = page("w1", "storage.html?set");
        // The label w1 has to be free again by the time this hook runs, because the new window
        // takes it. The new window gets no such hook, so the rebuild happens once.
        options.on_destroyed = [&](const std::string&) {
            if (!h.app().create_window(page("w1", "storage.html?get"))) {
                ADD_FAILURE() << "the window could not be rebuilt";
                // Without this the run would wait for a second command that cannot come.
                h.finish();
            }
        };
        return app.create_window(std::move(options)) ? Status{} : err(Error{"no window"});
    };
    h.on_command = [&](Invocation& call) {
        values.push_back(call.args["value"]);
        // Answered before the close below, while the page that asked is still there.
        call.responder.resolve(nullptr);
        if (values.size() == 1) {
            (void)call.window.close();
        } else {
            h.finish();
        }
        return true;
    };
    EXPECT_EQ(h.run(), 0);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], "kept /storage.html");
    EXPECT_EQ(values[1], "kept /storage.html");
}

// The opener's page asks for a window, the hook answers with options for one, and the command sent
// afterwards ends the run.
TEST(Gui, ANewWindowRequestOpensARelatedView) {
    Harness h;
    std::string requested;
    json report;
    h.setup = [&](App& app) -> Status {
        auto options = page("opener", "opener.html");
        options.on_new_window = [&](Window, const NewWindowRequest& request) -> NewWindowResponse {
            requested = request.url;
            // No address is given, since the new view loads the one that was requested. The
            // message "hello from /popup.html" shows that the page really ran there.
            return page("popup", "");
        };
        return app.create_window(std::move(options)) ? Status{} : err(Error{"no window"});
    };
    h.on_command = [&](Invocation& call) {
        report = call.args;
        call.responder.resolve(nullptr);
        h.finish();
        return true;
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(requested, "vtapp://localhost/popup.html");
    EXPECT_EQ(report["message"], "hello from /popup.html");
}

// The window is driven from a worker through calls that must work off the main thread. Failed
// steps are collected by name and checked after the run, so one failure neither hides the later
// steps nor keeps finish from being reached.
TEST(Gui, WindowsAreDrivenFromWorkers) {
    Harness h;
    std::vector<std::string> failures;
    bool destroyed = false;
    h.setup = [&](App& app) -> Status {
        if (auto keeper = add_keeper(app); !keeper) {
            return keeper;
        }
        auto options = page("main", "blank.html");
        options.on_destroyed = [&](const std::string& label) { destroyed = label == "main"; };
        options.on_page_load = [&](Window, const PageLoadEvent& event) {
            if (event.kind != PageLoad::Finished) {
                return;
            }
            h.app().spawn_blocking([&] {
                auto check = [&](bool ok, const char* what) {
                    if (!ok) {
                        failures.push_back(what);
                    }
                };
                // Looked up by label, as other code would do it. If the lookup fails, the
                // remaining steps are skipped and the run still ends.
                auto window = h.app().window("main");
                check(window.has_value(), "lookup");
                if (window) {
                    check(window->set_size(Size{500, 400}).ok(), "set_size");
                    check(window->set_position(Position{10, 20}).ok(), "set_position");
                    check(window->set_skip_taskbar(true).ok(), "set_skip_taskbar");
                    check(window->set_opacity(0.5).ok(), "set_opacity");
                    check(window->set_title("renamed").ok(), "set_title");
                    check(window->hide().ok(), "hide");
                    // ok() is tested before the value is read, because a failed call has no value
                    // to read.
                    check(window->is_visible().ok() && !*window->is_visible(), "hidden");
                    // focus must also bring back a window that was hidden, so the order hide,
                    // focus, is_visible is the point of these lines.
                    check(window->focus().ok(), "focus");
                    check(window->is_visible().ok() && *window->is_visible(), "shown");
                    check(window->outer_size().ok(), "outer_size");
                    check(window->outer_position().ok(), "outer_position");
                    auto url = window->url();
                    check(url.ok() && *url == "vtapp://localhost/blank.html", "url");
                    auto monitors = h.app().monitors();
                    check(
                        monitors.ok() && !monitors->empty() && monitors->front().geometry.width > 0,
                        "monitors");
                    // A successful close does not mean that the window is gone yet. The loop below
                    // waits for that, since the checks after it need a window that is really
                    // destroyed.
                    check(window->close().ok(), "close");
                    // The destroyed window answers errors, and its label is free again.
                    while (window->is_alive()) {
                        std::this_thread::yield();
                    }
                    check(!window->show().ok(), "show after close");
                    check(!h.app().window("main").has_value(), "lookup after close");
                }
                h.finish();
            });
        };
        return app.create_window(std::move(options)) ? Status{} : err(Error{"no window"});
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_TRUE(destroyed);
}

// Answers, events and evaluations that arrive after their window is gone are dropped without
// harm, from workers and from the main thread, while a fresh window works on.
TEST(Gui, LateAnswersEventsAndEvaluationsOfAClosedWindowAreHarmless) {
    // The page leaves slow_echo calls open and then sends ready, which closes w1. Its destroy hook
    // starts a worker that uses all that still refers to the closed window: the held responders,
    // events to its label, and an evaluation through the old handle. A fresh window then shows
    // that the application still works.
    Harness h;
    std::vector<Responder> held;
    std::optional<Window> closed;
    Result<json> late_eval = json(nullptr);
    json fresh_answer;
    h.setup = [&](App& app) -> Status {
        if (auto keeper = add_keeper(app); !keeper) {
            return keeper;
        }
        auto options = page("w1", "late.html");
        options.on_destroyed = [&](const std::string&) {
            h.app().spawn_blocking([&] {
                // Half of the answers from a worker, half from the main thread.
                for (std::size_t i = 0; i < held.size(); i += 2) {
                    held[i].resolve(std::string(100000, 'y'));
                }
                (void)call_on_main([&] {
                    for (std::size_t i = 1; i < held.size(); i += 2) {
                        held[i].reject("late");
                    }
                    held.clear();
                });
                h.app().emit_to("w1", "late", json::array({1, 2, 3}));
                h.app().emit("late", "to every window");
                // closed still refers to w1 after its window is gone. The evaluation has to come
                // back with an error, and since late_eval starts as a success, a skipped call
                // would fail the check.
                late_eval = closed->eval_wait("1 + 1", std::chrono::seconds(30));
                auto fresh = h.app().create_window(page("main", "blank.html"));
                if (fresh) {
                    auto answer = fresh->eval_wait("document.title", std::chrono::seconds(60));
                    // An error is stored in place of the title, so the comparison with "blank"
                    // prints the reason.
                    fresh_answer = answer ? *answer : json("failed: " + answer.error().message);
                }
                h.finish();
            });
        };
        auto window = app.create_window(std::move(options));
        if (!window) {
            return err(window.error());
        }
        // Kept outside the hooks because on_destroyed is given the label alone, while the worker
        // needs a handle to the old window.
        closed = *window;
        return {};
    };
    h.on_command = [&](Invocation& call) {
        if (call.command == "slow_echo") {
            held.push_back(call.responder);
        } else if (call.command == "ready") {
            call.responder.resolve(nullptr);
            // ready is answered before the close is requested, so the responders still open at
            // that point are those of slow_echo.
            h.app().spawn_blocking([&] { (void)closed->close(); });
        } else {
            return false;
        }
        return true;
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_FALSE(late_eval.ok());
    EXPECT_EQ(fresh_answer, "blank");
}

// The dialog is opened in setup, and a timer finds it among the application's windows, notes its
// title and folder, and cancels it. The cancel reaches the callback, which ends the run.
TEST(Gui, TheFolderDialogCarriesItsTitleAndOpensOnTheGivenFolder) {
    Harness h;
    h.app().add_plugin(std::make_unique<DialogPlugin>());
    // A newly made folder has a name that no default or remembered location can match by chance.
    // The returned string belongs to the caller, so it is copied and freed.
    gchar* made = g_dir_make_tmp("vt-folder-dialog-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    const std::string start = made;
    g_free(made);
    struct Seen {
        std::string title;
        std::string folder;
        int ticks = 0;  // while shown
    } seen;
    // The outer optional tells whether the callback ran, the inner one whether a folder was
    // picked. A cancelled dialog gives a set outer value with nothing inside.
    std::optional<std::optional<std::string>> answer;
    // Reads the dialog as a user would see it, then cancels it. The toolkit checks the folder
    // before it moves there, so the dialog is given a while to arrive.
    g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
            auto* dialog = static_cast<Seen*>(data);
            // The list belongs to the caller and is freed below; the windows in it do not.
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* item = toplevels; item; item = item->next) {
                if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data) ||
                    !gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                    continue;
                }
                ++dialog->ticks;
                const gchar* title = gtk_window_get_title(GTK_WINDOW(item->data));
                dialog->title = title ? title : "";
                // Can be null while the chooser has not reached its folder yet. The empty string
                // then leaves the dialog open for the next tick.
                gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(item->data));
                dialog->folder = folder ? folder : "";
                g_free(folder);
                // At 50 ms a tick, 400 ticks are about 20 seconds. After that the dialog is
                // cancelled anyway, so a missing folder fails the check instead of hanging the
                // run.
                if (!dialog->folder.empty() || dialog->ticks > 400) {
                    gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL);
                }
            }
            g_list_free(toplevels);
            return G_SOURCE_CONTINUE;
        },
        &seen);
    h.setup = [&](App& app) -> Status {
        // A dialog without a parent holds no application; the keeper keeps it running.
        if (auto keeper = add_keeper(app); !keeper) {
            return keeper;
        }
        DialogPlugin::pick_folder(std::nullopt, {"出力先フォルダ", start},
                                  [&](std::optional<std::string> picked) {
                                      answer = std::move(picked);
                                      h.finish();
                                  });
        return {};
    };
    EXPECT_EQ(h.run(), 0);
    // Done after the run because the dialog needs the folder to exist. g_rmdir removes it only if
    // it is empty.
    g_rmdir(start.c_str());
    EXPECT_GT(seen.ticks, 0);
    EXPECT_EQ(seen.title, "出力先フォルダ");
    EXPECT_EQ(seen.folder, start);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
}

// A window's dialog hook answers first: a dialog it leaves alone becomes a box, one it answers is
// never shown and the page goes on with the answer.
TEST(Gui, AlertAndConfirmAreNativeBoxesAndNotificationsFollowTheGrants) {
    // Three windows run side by side: main leaves its dialogs to native boxes, w1 answers them in
    // its hook, and stranger asks for notifications without a grant.
    Harness h;
    h.app().add_plugin(std::make_unique<DialogPlugin>());
    h.app().add_plugin(std::make_unique<NotificationPlugin>());
    std::vector<std::string> boxes;
    std::vector<json> reports;
    std::vector<std::string> hooked;
    json answered;
    std::string stranger_title;
    // The run ends once main has sent two reports, w1 one, and stranger has changed its title.
    // These come in no fixed order, so each of them checks here.
    auto maybe_finish = [&] {
        if (reports.size() == 2 && !answered.is_null() && !stranger_title.empty()) {
            h.finish();
        }
    };
    // Builds a hook that notes the dialog and gives a fixed answer: nullopt leaves the dialog to
    // the native box, a value settles it. answer is copied into the hook because the parameter is
    // gone by the time a dialog comes up.
    auto hook = [&](std::optional<DialogAnswer> answer) {
        return [&, answer](Window window, const ScriptDialog& dialog) {
            hooked.push_back(window.label() + " " + std::to_string(static_cast<int>(dialog.kind)) +
                             " " + dialog.message);
            return answer;
        };
    };
    // Answers every message box as a user would: OK.
    g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
            auto* seen = static_cast<std::vector<std::string>*>(data);
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* item = toplevels; item; item = item->next) {
                if (GTK_IS_MESSAGE_DIALOG(item->data) &&
                    gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                    gchar* text = nullptr;
                    // g_object_get hands over a copy of the text, which has to be freed.
                    g_object_get(item->data, "text", &text, nullptr);
                    seen->push_back(text ? text : "");
                    g_free(text);
                    // The page's script stands still inside alert or confirm until the box is
                    // answered, so without this response its report would not be sent.
                    gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_OK);
                }
            }
            g_list_free(toplevels);
            return G_SOURCE_CONTINUE;
        },
        &boxes);
    // The permission request needs a user gesture; a script evaluated by the native side is one.
    const char* ask_and_report =
        "Notification.requestPermission().then((permission) => "
        "window.__VELLUMTRACK_IPC__.invoke('report', {permission})); true";
    const char* ask_and_title =
        "Notification.requestPermission().then((permission) => "
        "{ document.title = 'permission ' + permission; }); true";
    h.setup = [&](App& app) -> Status {
        auto main = page("main", "dialogs.html");
        main.on_script_dialog = hook(std::nullopt);
        auto answering = page("w1", "dialogs.html");
        answering.on_script_dialog = hook(DialogAnswer::Cancel);
        if (!app.create_window(std::move(main)) || !app.create_window(std::move(answering))) {
            return err(Error{"no window"});
        }
        auto options = page("stranger", "blank.html");
        options.on_page_load = [&](Window window, const PageLoadEvent& event) {
            if (event.kind == PageLoad::Finished) {
                window.eval(ask_and_title);
            }
        };
        // The result is shown in the title so that this window needs no granted command to pass it
        // on.
        options.on_title_changed = [&](Window, const std::string& title) {
            if (title.starts_with("permission ")) {
                stranger_title = title;
                maybe_finish();
            }
        };
        return app.create_window(std::move(options)) ? Status{} : err(Error{"no window"});
    };
    h.on_command = [&](Invocation& call) {
        call.responder.resolve(nullptr);
        // The windows are told apart by label: the one report of w1 goes to answered, those of
        // main are counted in reports.
        if (call.window.label() == "w1") {
            answered = call.args;
        } else {
            reports.push_back(call.args);
            // The first report means that the dialogs are done. Only then is the permission asked
            // for, and its answer comes back as the second report.
            if (reports.size() == 1) {
                call.window.eval(ask_and_report);
            }
        }
        maybe_finish();
        return true;
    };
    EXPECT_EQ(h.run(), 0);
    // Exactly two boxes, both from main: the dialogs of w1 were settled by its hook and must not
    // appear here.
    EXPECT_EQ(boxes, (std::vector<std::string>{"続けますか?", "完了しました"}));
    // Cancel from the hook reaches the page as false from confirm, while the OK pressed in main's
    // box gives true further down.
    EXPECT_EQ(answered["confirmed"], false);
    // Two pages raise their dialogs independently, so the order across windows is not fixed.
    // Sorting puts main before w1 and kind 0, the alert, before kind 1, the confirm.
    std::sort(hooked.begin(), hooked.end());
    EXPECT_EQ(hooked, (std::vector<std::string>{"main 0 完了しました", "main 1 続けますか?",
                                                "w1 0 完了しました", "w1 1 続けますか?"}));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["confirmed"], true);
    EXPECT_EQ(reports[1]["permission"], "granted");
    EXPECT_EQ(stranger_title, "permission denied");
}

}  // namespace
}  // namespace vellumtrack::desktop::testing
