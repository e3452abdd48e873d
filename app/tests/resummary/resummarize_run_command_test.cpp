/*
 * Drives the re-summary commands end to end against a ledger in a temporary folder, with the
 * engine played by a shell script or a local HTTP server. A test stages settings, context and the
 * script in fixture members, then either dispatches a command by name or goes through the
 * scheduled run, whose re-summary port calls the same task. The checks read the reply, the ledger
 * rows, the run slot and the marker files that the script leaves behind. Staged values reach the
 * code only once they are written out: `invoke` writes both settings and script, while the
 * scheduled path needs each written explicitly beforehand.
 */
#include "resummarize_run_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_messages.hpp"
#include "failure_kind.hpp"
#include "fake_codex.hpp"
#include "fake_http_server.hpp"
#include "memory_key_store.hpp"
#include "pipeline_fakes.hpp"
#include "scheduled_run.hpp"
#include "settings_json.hpp"
#include "time_zone.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using core::NoteState;
using core::testing::put;
using core::testing::slurp;
using core::testing::TempFolder;
using platform::testing::eventually;
using platform::testing::process_gone;
using platform::testing::read_pid_file;

// Shared by the 401 and 403 rows of the OpenAI outage table, where it is matched as the start of
// the recorded reason and not as the whole text.
constexpr std::string_view kAuthFailedText =
    "再要約エンジンの認証に失敗しました。認証設定を確認してください";

class ResummarizeCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = std::make_unique<testing::MemoryKeyStore>();
        // The raw pointer is taken before the move, because the unique_ptr is empty afterwards.
        // The store itself stays at the same address, so tests can still change the key through
        // it.
        keys_ = store.get();
        auto state = create_app_state(temp_ / "data", std::move(store));
        ASSERT_TRUE(state.ok()) << state.error();
        state_ = std::move(state).value();
        fs::create_directories(temp_ / "bin");
        fs::create_directories(temp_ / "config");

        context_.config_folder = temp_ / "config";
        context_.data_folder = temp_ / "data";
        const std::string bin = (temp_ / "bin").string();
        // The folder is captured by value: the local string is gone by the time a command calls
        // the search.
        context_.codex_search = [bin] { return CodexSearch{bin, {}}; };
        context_.login_limits.answer_limit = 20s;
        settings_.output_root = (temp_ / "out").string();
        settings_.resummary_engine = core::ResummaryEngine::CodexCli;
        codex_.exec = testing::agent_answer("再要約の結果");
    }

    // Written as it stands, unchecked, as another program could have left it.
    void write_settings() {
        // The settings writer adds only the members, so the enclosing braces are supplied here,
        // the closing one as the file is written.
        std::string json = "{";
        core::write_app_settings_json(settings_, json);
        put(temp_ / "config" / "settings.json", json + "}");
    }

    // Leaves a note ready for re-summary. Its text is "text of <id>", which lets the fake engines
    // tell from a request which note is being asked about, and its source name is "<id>.hda",
    // which the run slot shows as the current note. Notes are processed in order of `at_ms`:
    // seeded at 100, 101 and 102 they come back as processed[0], [1] and [2].
    void exported_note(const std::string& id, std::int64_t at_ms) {
        auto ledger = state_->ledger.lock();
        // A fatal assertion in a helper leaves only the helper; the calling test carries on and
        // fails on its own later checks.
        ASSERT_TRUE(ledger.ok());
        core::testing::seed_note(**ledger, id, id + ".hda", NoteState::ExportPending, at_ms);
        const fs::path text = temp_ / (id + ".txt");
        put(text, "text of " + id);
        // The path is recorded before the note is advanced. A note that is Exported but has no
        // text path is not processed and ends up in `skipped_missing_output_dir`, as "no-file"
        // does in the first test.
        core::testing::expect_ok(
            (*ledger)->set_note_column(id, core::NoteColumn::ExportTxtPath, text.string(), at_ms));
        core::testing::expect_ok((*ledger)->advance_state(id, NoteState::Exported, at_ms));
    }

    // Takes the ledger lock for itself, so the tests call it with no ledger guard of their own in
    // scope. If the lock is refused the failure is recorded and Detected is returned, a state that
    // none of the callers expects.
    NoteState note_state(const std::string& id) {
        auto ledger = state_->ledger.lock();
        EXPECT_TRUE(ledger.ok());
        return ledger ? core::testing::read_note(**ledger, id).state : NoteState::Detected;
    }

    // Returns a copy, so the caller can look at the state after the lock is released. This also
    // makes it usable from a second thread while a run is in progress.
    RunState slot() {
        auto run = state_->run.lock();
        EXPECT_TRUE(run.ok());
        return run ? **run : RunState{};
    }

    // Writes the settings and the fake tool, then dispatches as the page would; the task runs
    // at once on this thread.
    CommandReply invoke(std::string_view name, const char* payload = "{}") {
        // Both writes come before the dispatch because the task reads them from inside it. Any
        // later change to `settings_` or `codex_` needs another `invoke`, or explicit writes, to
        // have an effect.
        write_settings();
        testing::write_fake_codex(temp_ / "bin", codex_);
        CommandDispatcher dispatcher([](std::function<void()> task) { task(); });
        register_resummary_commands(dispatcher, *state_, context_);
        // The responder stores into this local by reference. That holds because the runner above
        // executes the task inline, so the answer has arrived when dispatch returns.
        std::optional<CommandReply> reply;
        EXPECT_TRUE(dispatcher.dispatch(name, Json::parse(payload),
                                        Responder([&reply](CommandReply r) { reply = r; })));
        EXPECT_TRUE(reply.has_value());
        // Without a reply, callers get an unresolved one whose text is still valid JSON, so
        // `error_of` can parse it and the test reports a mismatch instead of reading an empty
        // optional.
        return reply.value_or(CommandReply{false, "\"no reply\""});
    }

    // The OpenAI engine at `server` with a stored key; an answer may fall silent for `silence`.
    void use_openai(const vellumtrack::testing::FakeHttpServer& server,
                    std::chrono::milliseconds silence, const std::string& key) {
        // The server is captured by reference and asked for its address on each call, so it has to
        // outlive every run started after this.
        context_.openai_endpoint = [&server, silence] {
            OpenAiEndpoint endpoint{server.base_url(), 60s};
            endpoint.silence_limit = silence;
            return endpoint;
        };
        settings_.resummary_engine = core::ResummaryEngine::OpenaiApi;
        // Writes through to the store that was handed to the app state, so the next run sees the
        // key without rebuilding the state.
        keys_->key = key;
    }

    // A rejected command carries its message as a JSON string literal. For a resolved reply the
    // expectation fails first, and `get` then throws, because the answer is an object and not a
    // string.
    std::string error_of(const CommandReply& reply) {
        EXPECT_FALSE(reply.resolved) << reply.json;
        return Json::parse(reply.json).get<std::string>();
    }

    // Declared first and so destroyed last: the app state, with its ledger in the data folder, is
    // gone before the folder it lives in.
    TempFolder temp_;
    std::unique_ptr<AppState> state_;
    // Not owned here; valid as long as `state_` lives.
    testing::MemoryKeyStore* keys_ = nullptr;
    ResummaryContext context_;
    core::AppSettings settings_;
    testing::FakeCodex codex_;
};

TEST_F(ResummarizeCommand, CodexRunWritesTheMarkdownAndAnswersTheSummary) {
    exported_note("n1", 100);
    {
        auto ledger = state_->ledger.lock();
        // Seeded straight into Exported with no text path, unlike `exported_note`, to exercise the
        // skipped list. The guard sits in its own block so that the ledger is free again before
        // the run needs it.
        core::testing::seed_note(**ledger, "no-file", "x.hda", NoteState::Exported, 50);
    }
    // The padding must not reach the tool: the argument check below expects the bare name after
    // `-m`.
    settings_.codex_model = " gpt-5-codex ";

    const CommandReply reply = invoke("run_resummarization");
    ASSERT_TRUE(reply.resolved) << reply.json;
    const Json answer = Json::parse(reply.json);
    ASSERT_EQ(answer["processed"].size(), 1u);
    const Json& outcome = answer["processed"][0];
    EXPECT_EQ(outcome["note_id"], "n1");
    EXPECT_EQ(outcome["outcome"], "completed");
    const fs::path written = outcome["detail"].get<std::string>();
    EXPECT_EQ(written.parent_path(), temp_ / "out");
    EXPECT_EQ(written.extension(), ".md");
    EXPECT_EQ(slurp(written), "再要約の結果");
    EXPECT_EQ(answer["skipped_missing_output_dir"], Json::array({"no-file"}));
    EXPECT_EQ(answer["stopped"], false);

    const fs::path workdir = temp_ / "data" / "codex-workdir";
    EXPECT_TRUE(fs::is_directory(workdir));
    const std::string args = slurp(temp_ / "bin" / "exec-args");
    // The script records one argument per line. The newlines around the pattern make it match
    // whole arguments in sequence, so a padded model name or a longer folder path would not pass.
    EXPECT_NE(args.find("\n-m\ngpt-5-codex\n-C\n" + workdir.string() + "\n"), std::string::npos)
        << args;
    EXPECT_NE(slurp(temp_ / "bin" / "exec-stdin").find("text of n1"), std::string::npos);
    EXPECT_EQ(note_state("n1"), NoteState::Completed);
    EXPECT_FALSE(slot().busy);
}

TEST_F(ResummarizeCommand, AFailedNoteIsAnsweredAsFailedWithItsText) {
    exported_note("n1", 100);
    codex_.exec = testing::turn_failed("Codex ran out of room in the model's context window.");
    const CommandReply reply = invoke("run_resummarization");
    ASSERT_TRUE(reply.resolved) << reply.json;
    // Compared as raw text, which pins the key order and the null `aborted_reason` as well as the
    // values. A failing note does not reject the command: the reply resolves, and the failure is
    // shown in the note's own entry and its RetryPending state.
    EXPECT_EQ(reply.json, R"({"processed":[{"note_id":"n1","outcome":"failed","detail":")"
                          "再要約に失敗しました: " +
                              std::string(kContextTooLongText) +
                              R"(","category":"api_error"}],"skipped_missing_output_dir":[],)"
                              R"("stopped":false,"aborted_reason":null})");
    EXPECT_EQ(note_state("n1"), NoteState::RetryPending);
}

// Days of an engine outage as the daily scheduled run meets them, then the day it answers again.
class EngineOutage : public ResummarizeCommand {
  protected:
    void SetUp() override {
        ResummarizeCommand::SetUp();
        settings_.schedule = {true, "07:30"};
        // The ports stand in for everything around the re-summary. The stage before it reports an
        // empty summary, so the recorded result depends on the re-summary alone.
        ports_.config_folder = context_.config_folder;
        ports_.run_hinotes = [] { return core::HinotesRunSummary{}; };
        // Reads `context_` when it is called, not now, so limits and endpoints that a test changes
        // after SetUp still apply.
        ports_.run_resummarization = [this] { return run_resummarization_task(context_, *state_); };
        ports_.notify = [this](const std::string& title, const std::string& body) {
            // Keeps only the latest notification, with title and body joined, so one comparison
            // covers both.
            notified_ = title + " / " + body;
        };
        ports_.session_locked = [] { return false; };
        // The clock stands still at 11:00 UTC, past the 07:30 schedule. A "day" in these tests is
        // therefore one more call of `run_scheduled` at the same instant, not a change of date.
        ports_.now = [] { return testing::instant(testing::utc_ms(2024, 5, 10, 11, 0)); };
    }

    // Three exported notes; `calls` counts the engine's requests so far. Each day of the outage
    // asks the engine `calls_a_day` times (once for a failure the service owns; for one that
    // proves nothing, twice and the control, which fails alike) and is recorded and notified as
    // failed with the engine's reason; no note pays an attempt. Once `recover` has run, the next
    // day completes every note.
    void live_through(const std::string& label, const std::function<std::size_t()>& calls,
                      const std::string& failure, std::size_t calls_a_day,
                      const std::function<void()>& recover) {
        SCOPED_TRACE(label);
        // The label prefix keeps the ids of successive outages apart, since they all share one
        // ledger. Notes of an earlier outage are already Completed by then and cause no further
        // requests.
        const std::vector<std::string> ids = {label + "-a", label + "-b", label + "-c"};
        for (std::size_t i = 0; i < ids.size(); ++i) {
            exported_note(ids[i], 100 + static_cast<std::int64_t>(i));
        }
        // The counter runs on across outages, so each one measures from its own starting point.
        const std::size_t calls_before = calls();
        const std::string reason =
            "再要約エンジンを利用できないため、以降のノートの処理を中断しました: " + failure;
        for (std::size_t day = 1; day <= 3; ++day) {
            write_settings();
            run_scheduled(*state_, ports_);
            // The total is checked after each day, which also catches a day that asks too often
            // and a later one that asks too little. With 3 calls a day the expected totals are 3,
            // 6 and 9.
            EXPECT_EQ(calls() - calls_before, day * calls_a_day) << "requests by day " << day;
            const core::ScheduleRunRecord row = last_row();
            EXPECT_EQ(row.result, core::ScheduleRunResult::Failed);
            EXPECT_TRUE(row.detail.value_or("").starts_with(reason)) << row.detail.value_or("");
            // Ties the notification to the ledger row: the same detail has to appear in both,
            // whatever follows the checked start of the reason.
            EXPECT_EQ(notified_,
                      "Vellumtrack — 定期実行に失敗しました / " + row.detail.value_or(""));
            for (const std::string& id : ids) {
                auto ledger = state_->ledger.lock();
                const core::NoteRecord note = core::testing::read_note(**ledger, id);
                // The exact state between days is left open. What matters is that the note has not
                // been given up and that its attempt count is still zero after every day.
                EXPECT_NE(note.state, NoteState::Stopped) << id;
                EXPECT_EQ(note.attempt_count, 0u) << id;
            }
        }
        // Recovery changes only the engine. The notes are not touched, so their completion shows
        // that the outage left them eligible for the next run.
        recover();
        write_settings();
        run_scheduled(*state_, ports_);
        const core::ScheduleRunRecord row = last_row();
        EXPECT_EQ(row.result, core::ScheduleRunResult::Completed) << row.detail.value_or("");
        for (const std::string& id : ids) {
            EXPECT_EQ(note_state(id), NoteState::Completed) << id;
        }
        EXPECT_FALSE(slot().busy);
    }

    // Notes `ids`, exported: one scheduled day completes them all with `text`, none paying.
    void one_day_writes_every_note(const std::vector<std::string>& ids, const std::string& text) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            exported_note(ids[i], 100 + static_cast<std::int64_t>(i));
        }
        write_settings();
        run_scheduled(*state_, ports_);
        const core::ScheduleRunRecord row = last_row();
        EXPECT_EQ(row.result, core::ScheduleRunResult::Completed) << row.detail.value_or("");
        for (const std::string& id : ids) {
            auto ledger = state_->ledger.lock();
            ASSERT_TRUE(ledger.ok());
            const core::NoteRecord note = core::testing::read_note(**ledger, id);
            EXPECT_EQ(note.state, NoteState::Completed) << id;
            EXPECT_EQ(note.attempt_count, 0u) << id;
            // A note without a stored path falls back to an empty one, so the comparison with the
            // expected text fails and names the note.
            EXPECT_EQ(slurp(note.resummary_md_path.value_or("")), text) << id;
        }
    }

    // Fetches just the newest row. Without one the failure is recorded and a default record
    // returned, so the caller's own comparisons report the rest. It locks the ledger itself and is
    // called before any guard is taken.
    core::ScheduleRunRecord last_row() {
        auto ledger = state_->ledger.lock();
        EXPECT_TRUE(ledger.ok());
        auto rows = (*ledger)->recent_schedule_runs(1);
        EXPECT_TRUE(rows.ok() && rows->size() == 1u);
        return rows.ok() && !rows->empty() ? rows->front() : core::ScheduleRunRecord{};
    }

    // Being a member, it is in force before SetUp runs and until the fixture is destroyed, so the
    // 07:30 schedule and the fixed 11:00 instant are read in the same zone on any machine.
    testing::ScopedTimeZone zone_{"UTC0"};
    ScheduledRunPorts ports_;
    std::string notified_;
};

TEST_F(EngineOutage, OpenAiServerOutOfServiceCostsNoNote) {
    using vellumtrack::testing::FakeReply;
    vellumtrack::testing::FakeHttpServer server;
    // The models list answers throughout: it is not the endpoint that failed.
    server.set_route("/v1/models", vellumtrack::testing::respond(200, R"({"data":[]})"));
    // The one-second silence limit reappears as "1 秒" in the "chat-hangs" row below; the two must
    // change together.
    use_openai(server, 1s, "sk-expired");
    const auto failing = [](int status) { return vellumtrack::testing::respond(status, "{}"); };
    const std::string later = "しばらくしてから再試行してください";
    const auto silent = [](FakeReply::Mode mode) {
        FakeReply reply;
        reply.mode = mode;
        return reply;
    };
    // The count tells how a failure is judged. For 401, 403 and 429 the first request settles it,
    // giving 1. For 500, 503, a closed connection or a hang, two notes and one control question
    // are needed, giving 3, and the third note is not asked about.
    const struct {
        std::string label;
        FakeReply reply;
        std::string failure;  // the start of the display text
        std::size_t calls_a_day;
    } outages[] = {
        {"key-revoked", failing(401), std::string(kAuthFailedText), 1},
        {"region-refused", failing(403), std::string(kAuthFailedText), 1},
        {"quota", failing(429), "利用上限に達しました。", 1},
        {"server-error", failing(500),
         "再要約に失敗しました: サーバー内部でエラーが発生しました（HTTPステータス 500）。" + later,
         3},
        {"unavailable", failing(503),
         "再要約に失敗しました: サービスが一時的に利用できません（HTTPステータス 503）。" + later,
         3},
        {"every-connection-closed", silent(FakeReply::Mode::CloseAtOnce),
         "再要約エンジンへの接続に失敗しました: サーバーから応答がありませんでした。" + later, 3},
        {"chat-hangs", silent(FakeReply::Mode::StallHead),
         "再要約に失敗しました: 再要約エンジンから 1 秒の間、何も届かなかったため打ち切りました。",
         3},
    };
    // Counts chat requests since the server started, so the result only grows; `live_through`
    // subtracts its baseline.
    const auto chat_requests = [&server] {
        const auto requests = server.requests();
        return static_cast<std::size_t>(std::count_if(
            requests.begin(), requests.end(),
            [](const auto& request) { return request.target() == "/v1/chat/completions"; }));
    };
    for (const auto& outage : outages) {
        // One server serves all rows. The recovery step swaps in a valid answer, and this call
        // puts the next failure in its place.
        server.set_reply(outage.reply);
        live_through(outage.label, chat_requests, outage.failure, outage.calls_a_day, [&] {
            server.set_reply(vellumtrack::testing::respond(
                200, R"({"choices":[{"message":{"content":"再要約"}}]})"));
        });
    }
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.target(), "/v1/chat/completions") << "no other endpoint is asked";
    }
}

TEST_F(EngineOutage, CodexToolOrServiceOutCostsNoNote) {
    // Put in front of each script body, so every `exec` run adds one line to the log even if it
    // fails or hangs afterwards. `$here` is expanded by the shell; the log is read back from the
    // folder that holds the tool.
    const std::string count_run = "echo run >> \"$here/exec-runs\"\n";
    // Here too, 1 means that the first run settles the matter and 3 means two notes and a control.
    // "silent" sleeps for 300 seconds, far past the limit set below, so it is the limit and not
    // the script that ends the run.
    const struct {
        std::string label;
        std::string exec;
        std::string failure;
        std::size_t calls_a_day;
    } outages[] = {
        {"home-read-only",
         testing::fails_before_sending("failed to initialize in-process app-server client: "
                                       "Read-only file system (os error 30)"),
         "再要約に失敗しました: " + std::string(kCodexExitFailedText), 1},
        {"key-revoked",
         testing::real_failed_turn("unexpected status 401 Unauthorized: Incorrect API key"),
         "再要約エンジンの認証に失敗しました。ターミナルで `codex login` "
         "を実行してサインインし直してから再試行してください",
         1},
        {"quota", testing::real_failed_turn("Quota exceeded. Check your plan and billing details."),
         "再要約に失敗しました: " + std::string(kCodexQuotaText), 1},
        {"overloaded",
         testing::real_failed_turn(
             "We’re currently experiencing high demand, which may cause temporary errors."),
         "再要約に失敗しました: " + std::string(kCodexBusyText), 3},
        // The tool stays signed in: only a request to the service shows that it is out.
        {"streams-dropped",
         testing::real_failed_turn(
             "stream disconnected before completion: stream closed before response.completed"),
         "再要約エンジンへの接続に失敗しました: Codex CLI "
         "の通信が途中で切断されました。しばらくしてから再試行してください",
         3},
        {"silent", "sleep 300\n",
         "再要約に失敗しました: Codex CLI から 1 秒の間、何も届かなかったため打ち切りました。", 3},
        {"offline", testing::kOfflineTool,
         "再要約エンジンへの接続に失敗しました: Codex CLI "
         "がネットワークに接続できません。ネットワーク接続を確認してから再試行してください",
         1},
    };
    // Has to agree with the "1 秒" in the "silent" row's text.
    context_.exec_limits.silence_limit = 1s;
    const auto runs = [this] {
        const fs::path log = temp_ / "bin" / "exec-runs";
        // The log does not exist until the tool first runs, and `live_through` takes its baseline
        // before that.
        if (!fs::exists(log)) {
            return std::size_t{0};
        }
        const std::string text = slurp(log);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    for (const auto& outage : outages) {
        codex_.exec = count_run + outage.exec;
        // The scheduled path does not write the script the way `invoke` does. Without this call,
        // and the one in the recovery step, the tool on disk would keep its earlier behaviour.
        testing::write_fake_codex(temp_ / "bin", codex_);
        live_through(outage.label, runs, outage.failure, outage.calls_a_day, [&] {
            codex_.exec = count_run + testing::agent_answer("再要約");
            testing::write_fake_codex(temp_ / "bin", codex_);
        });
    }
}

// An account whose organisation may not stream the model: the client asks for whole answers
// instead, every re-summary is written on the first day and no note pays.
TEST_F(EngineOutage, AnAccountThatMayNotStreamHasItsReSummariesWrittenOnTheFirstRun) {
    vellumtrack::testing::FakeHttpServer server;
    // Only request bodies containing this text are refused; any other request falls through to the
    // plain answer set next. The outcome therefore depends on whether the client drops the option.
    server.set_reply_for_body(
        R"("stream":true)",
        vellumtrack::testing::respond(
            400, R"({"error":{"message":"Your organization must be verified to stream this )"
                 R"(model. Please go to: https://platform.openai.com/settings/organization/)"
                 R"(general and click on Verify Organization.","type":"invalid_request_error",)"
                 R"("param":"stream","code":"unsupported_value"}})"));
    server.set_reply(
        vellumtrack::testing::respond(200, R"({"choices":[{"message":{"content":"再要約"}}]})"));
    use_openai(server, 5s, "sk-unverified");
    const std::vector<std::string> ids = {"a", "b", "c"};
    one_day_writes_every_note(ids, "再要約");
    const auto requests = server.requests();
    // Three notes and one refused request make four. A client that tried streaming again for each
    // note would send six.
    ASSERT_EQ(requests.size(), ids.size() + 1) << "the refused question is asked once more";
    // Starts at 1 because request 0 is the refused one. The rest must not mention streaming at
    // all, so the refusal is remembered for the whole run and not just for the note that met it.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].body.find(R"("stream")"), std::string::npos) << i;
    }
}

// The output folder that holds the exported texts is gone for three daily runs (its drive not
// mounted at the set time): the user's storage, like a full disk. Each day fails with the remedy
// and asks the engine nothing, no note pays; the day the folder is back, every note is done.
TEST_F(EngineOutage, AnOutputFolderThatIsGoneCostsNoNote) {
    const fs::path out = temp_ / "out";
    fs::create_directories(out);
    const std::vector<std::string> ids = {"a", "b", "c"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::int64_t at = 100 + static_cast<std::int64_t>(i);
        exported_note(ids[i], at);
        // `exported_note` puts the text beside the output folder, so it is moved inside and the
        // ledger column updated to match. Otherwise the text would stay readable while the folder
        // is gone.
        fs::rename(temp_ / (ids[i] + ".txt"), out / (ids[i] + ".txt"));
        auto ledger = state_->ledger.lock();
        ASSERT_TRUE(ledger.ok());
        core::testing::expect_ok((*ledger)->set_note_column(
            ids[i], core::NoteColumn::ExportTxtPath, (out / (ids[i] + ".txt")).string(), at));
    }
    const std::string count_run = "echo run >> \"$here/exec-runs\"\n";
    codex_.exec = count_run + testing::agent_answer("再要約");
    const fs::path unmounted = temp_ / "unmounted";
    // Renaming keeps the texts intact while the paths in the ledger lead nowhere, and the rename
    // back below restores them exactly.
    fs::rename(out, unmounted);
    for (int day = 1; day <= 3; ++day) {
        SCOPED_TRACE(day);
        write_settings();
        // A working tool is in place on each day, so the missing log checked later means that the
        // engine was not asked, and not that it could not be found.
        testing::write_fake_codex(temp_ / "bin", codex_);
        run_scheduled(*state_, ports_);
        const core::ScheduleRunRecord row = last_row();
        EXPECT_EQ(row.result, core::ScheduleRunResult::Failed);
        EXPECT_EQ(
            row.detail.value_or(""),
            "エクスポートTXTのフォルダを読み込めないため、以降のノートの処理を中断しました: " +
                core::failure_message(core::FailureKind::Missing));
        auto ledger = state_->ledger.lock();
        ASSERT_TRUE(ledger.ok());
        for (const std::string& id : ids) {
            const core::NoteRecord note = core::testing::read_note(**ledger, id);
            EXPECT_NE(note.state, NoteState::Stopped) << id;
            EXPECT_EQ(note.attempt_count, 0u) << id;
        }
    }
    EXPECT_FALSE(fs::exists(temp_ / "bin" / "exec-runs")) << "the engine was never asked";

    fs::rename(unmounted, out);
    write_settings();
    run_scheduled(*state_, ports_);
    EXPECT_EQ(last_row().result, core::ScheduleRunResult::Completed)
        << last_row().detail.value_or("");
    for (const std::string& id : ids) {
        EXPECT_EQ(note_state(id), NoteState::Completed) << id;
    }
}

// An engine that takes long but keeps answering is never cut: every note is done on the first
// day, and the day is recorded completed.
TEST_F(EngineOutage, ASlowButWorkingEngineIsNeverCut) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 6; ++i) {
        // The line breaks are in an ordinary literal because a raw string would keep the
        // backslashes. The blank line they form ends each server-sent event.
        pieces.push_back(R"(data: {"choices":[{"delta":{"content":"要"}}]})"
                         "\n\n");
    }
    pieces.push_back("data: [DONE]\n\n");
    vellumtrack::testing::FakeHttpServer server;
    // Seven pieces at 500 ms a step take about three seconds, beyond the two-second limit set
    // below, while each single gap is only a quarter of it. An answer passes only if the limit
    // counts silence and not total time.
    server.set_reply(vellumtrack::testing::drip(pieces, 500ms));
    // The answer takes longer than the silence limit many times over, as a long meeting takes
    // longer than the old whole-answer limit.
    use_openai(server, 2s, "sk-live");
    const std::vector<std::string> ids = {"a", "b"};
    one_day_writes_every_note(ids, "要要要要要要");
    // One request per note shows that no answer was cut short and asked for again.
    EXPECT_EQ(server.requests().size(), ids.size());
}

// One note whose request goes silent or loses its stream, while the engine answers the next
// note: that note pays an attempt and the run goes on with the others.
class OneSlowNote : public ResummarizeCommand {
  protected:
    void expect_only_the_slow_note_pays(const std::string& failure) {
        const CommandReply reply = invoke("run_resummarization");
        ASSERT_TRUE(reply.resolved) << reply.json;
        const Json answer = Json::parse(reply.json);
        // A null reason means that the run was not broken off, in contrast to an outage, where the
        // remaining notes are left alone.
        EXPECT_EQ(answer["aborted_reason"], nullptr);
        ASSERT_EQ(answer["processed"].size(), 3u) << reply.json;
        EXPECT_EQ(answer["processed"][1]["note_id"], "slow");
        EXPECT_EQ(answer["processed"][1]["outcome"], "failed");
        EXPECT_EQ(answer["processed"][1]["detail"], failure);
        auto ledger = state_->ledger.lock();
        ASSERT_TRUE(ledger.ok());
        const core::NoteRecord slow = core::testing::read_note(**ledger, "slow");
        EXPECT_EQ(slow.state, NoteState::RetryPending);
        EXPECT_EQ(slow.attempt_count, 1u);
        for (const std::string id : {"before", "after"}) {
            EXPECT_EQ(core::testing::read_note(**ledger, id).state, NoteState::Completed) << id;
        }
    }

    // The times put "slow" in the middle. It needs a successor, because the answer to the next
    // note is what shows that the engine works; a failing last note is decided by an extra
    // question instead.
    void three_notes() {
        exported_note("before", 100);
        exported_note("slow", 101);
        exported_note("after", 102);
    }
};

TEST_F(OneSlowNote, OpenAiAnswerSilentWhileTheNextNoteIsAnswered) {
    using vellumtrack::testing::FakeReply;
    three_notes();
    vellumtrack::testing::FakeHttpServer server;
    server.set_reply(
        vellumtrack::testing::respond(200, R"({"choices":[{"message":{"content":"再要約"}}]})"));
    FakeReply stalled;
    stalled.mode = FakeReply::Mode::StallHead;
    // Matches the slow note's request by its text; the other two get the normal answer.
    server.set_reply_for_body("text of slow", stalled);
    // Long enough for a local answer on a loaded machine; the slow note waits it out once.
    use_openai(server, 3s, "sk-live");
    // Meanwhile the run's progress says that it waits for the engine, and only meanwhile.
    context_.openai_endpoint = [endpoint = context_.openai_endpoint] {
        OpenAiEndpoint quick_sign = endpoint();
        // Well below the three-second silence limit, which leaves the watcher, polling every 20
        // ms, about two and a half seconds in which to see the sign.
        quick_sign.waiting_shown_after = 500ms;
        return quick_sign;
    };
    std::atomic<bool> run_over = false;
    std::atomic<bool> sign_seen = false;
    // The run occupies the test's own thread, since `invoke` executes the task inline, so a second
    // thread has to observe it. The flags are atomic because both threads use them.
    std::thread watch([&] {
        while (!run_over) {
            // The guard lives only as long as this `if`, so the slot is free during the sleep and
            // the run can update it.
            if (auto run = state_->run.lock(); run && (*run)->waiting_for_service) {
                sign_seen = true;
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    expect_only_the_slow_note_pays(
        "再要約に失敗しました: 再要約エンジンから 3 秒の間、何も届かなかったため打ち切りました。"
        "しばらくしてから再試行してください。同じノートで繰り返す場合は、設定で別のモデルか再要約"
        "エンジンを選んでください");
    // Reached even when an assertion in the helper fails, since that leaves only the helper. The
    // thread has to be joined before it goes out of scope, or the process would terminate.
    run_over = true;
    watch.join();
    EXPECT_TRUE(sign_seen);
    EXPECT_FALSE(slot().waiting_for_service);
    // One request per note: the stalled one is not repeated within the run, and no control
    // question is sent because the next note has already given the answer.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(OneSlowNote, CodexRunSilentOrStreamDroppedWhileTheNextNoteIsAnswered) {
    const struct {
        std::string label;
        std::string slow_exec;
        std::string failure;
    } cases[] = {
        {"silent", "sleep 300\n",
         "再要約に失敗しました: Codex CLI から 2 秒の間、何も届かなかったため打ち切りました。しば"
         "らくしてから再試行してください。同じノートで繰り返す場合は、設定で別のモデルか再要約エン"
         "ジンを選んでください"},
        {"stream dropped",
         testing::real_failed_turn(
             "stream disconnected before completion: stream closed before response.completed"),
         "再要約エンジンへの接続に失敗しました: Codex CLI "
         "の通信が途中で切断されました。しばらくしてから再試行してください"},
    };
    // Repeated as "2 秒" in the expected text of the "silent" case.
    context_.exec_limits.silence_limit = 2s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        three_notes();
        // The tool's input is already saved when this body runs, so the script can branch on it.
        // Only the slow note's text enters the branch; the others go straight to the answer.
        codex_.exec = "if grep -q 'text of slow' \"$here/exec-stdin\"; then\n" + c.slow_exec +
                      "fi\n" + testing::agent_answer("再要約");
        expect_only_the_slow_note_pays(c.failure);
        // Empties the ledger so that the next case can seed the same three ids again.
        core::testing::raw_sql(temp_ / "data" / "processing-ledger.sqlite3", "DELETE FROM notes");
    }
}

// The last note's failure has no next note to compare with: one small `exec` decides. It answers:
// the note pays; it fails alike: nobody pays and the run ends with the reason.
TEST_F(ResummarizeCommand, TheLastNotesDroppedStreamIsDecidedByASmallExec) {
    const std::string dropped = testing::real_failed_turn(
        "stream disconnected before completion: stream closed before response.completed");
    const std::string count_run = "echo run >> \"$here/exec-log\"\n";
    const struct {
        std::string label;
        std::string probe_exec;
        std::uint32_t attempts;
        bool aborted;
    } cases[] = {
        {"the engine answers", testing::agent_answer("OK"), 1, false},
        {"the engine drops it too", dropped, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        exported_note("first", 100);
        exported_note("last", 101);
        fs::remove(temp_ / "bin" / "exec-log");
        // Three kinds of input are told apart: the last note's text meets the dropped stream, an
        // input that is exactly "OK" is the control question and gets the case's own reaction, and
        // the rest, here the first note, is answered normally.
        codex_.exec = count_run + "if grep -q 'text of last' \"$here/exec-stdin\"; then\n" +
                      dropped + "fi\nif [ \"$(cat \"$here/exec-stdin\")\" = OK ]; then\n" +
                      c.probe_exec + "fi\n" + testing::agent_answer("再要約");
        const Json answer = Json::parse(invoke("run_resummarization").json);
        EXPECT_EQ(answer["aborted_reason"].is_string(), c.aborted) << answer.dump();
        {
            auto ledger = state_->ledger.lock();
            ASSERT_TRUE(ledger.ok());
            const core::NoteRecord last = core::testing::read_note(**ledger, "last");
            // The state is the same in both cases; only the attempt count, 1 or 0, shows whether
            // the note was charged for the failure.
            EXPECT_EQ(last.state, NoteState::RetryPending);
            EXPECT_EQ(last.attempt_count, c.attempts);
            EXPECT_EQ(core::testing::read_note(**ledger, "first").state, NoteState::Completed);
        }
        const std::string log = slurp(temp_ / "bin" / "exec-log");
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << "two notes and one question";
        // The file holds the input of the latest run only, so its content also proves the order of
        // the questions.
        EXPECT_EQ(slurp(temp_ / "bin" / "exec-stdin"), "OK") << "the question came last";
        core::testing::raw_sql(temp_ / "data" / "processing-ledger.sqlite3", "DELETE FROM notes");
    }
}

TEST_F(ResummarizeCommand, RefusalsFreeTheSlotAndLeaveTheNotesAlone) {
    exported_note("n1", 100);
    // Each case starts again from these copies, so what one arranges does not carry over to the
    // next.
    const core::AppSettings base_settings = settings_;
    const ResummaryContext base_context = context_;
    const testing::FakeCodex base_codex = codex_;
    struct Case {
        std::string label;
        std::function<void()> arrange;
        std::string error;
        bool whole_text = true;  // else the answer only starts with `error`
    };
    // Each case spoils one thing that a run needs before it can start. A folder named
    // settings.json makes the file unreadable, and "Default" shows that template ids are compared
    // with regard to case.
    const std::vector<Case> cases = {
        {"settings file unreadable",
         [&] { fs::create_directory(temp_ / "config" / "settings.json"); },
         "入出力エラー: ", false},
        {"template id differs in case",
         [&] { settings_.selected_resummary_template_id = "Default"; },
         std::string(kTemplateNotFoundText)},
        {"blank output folders",
         [&] {
             // An ASCII space in one field and an ideographic space, U+3000, in the other: both
             // count as blank, so neither folder is taken as set.
             settings_.output_root = " ";
             settings_.resummary_output_root = "\u3000";
         },
         "出力フォルダが設定されていません。設定で出力フォルダを指定してください"},
        {"configured tool gone",
         [&] { settings_.codex_executable_path = (temp_ / "gone").string(); },
         std::string(kConfiguredCodexMissingText)},
        {"configured path with a NUL",
         [&] {
             // Up to the NUL this is the path of the working script. Treated as a C string it
             // would be cut there and find the tool, so the refusal shows that the whole value
             // counts. The NUL is added as its own string because a literal would end at it.
             settings_.codex_executable_path =
                 (temp_ / "bin" / "codex").string() + std::string(1, '\0') + "x";
         },
         std::string(kConfiguredCodexMissingText)},
        {"no tool found", [&] { context_.codex_search = [] { return CodexSearch{}; }; },
         std::string(kCodexNotFoundText)},
        {"tool not signed in", [&] { codex_.login = "exit 1\n"; },
         std::string(kCodexNotLoggedInText)},
        {"no data folder", [&] { context_.data_folder.clear(); },
         "アプリデータフォルダを特定できませんでした: フォルダのパスが空です"},
        {"working folder blocked by a file",
         [&] {
             // The restore step of the loop does not undo this. The cases that follow choose the
             // OpenAI engine, so a new case that needs the working folder belongs before this one.
             fs::remove_all(temp_ / "data" / "codex-workdir");
             put(temp_ / "data" / "codex-workdir", "");
         },
         std::string(kCodexWorkdirFailedPrefix), false},
        {"no OpenAI key", [&] { settings_.resummary_engine = core::ResummaryEngine::OpenaiApi; },
         std::string(kOpenAiKeyMissingText)},
        {"key store unreadable",
         [&] {
             settings_.resummary_engine = core::ResummaryEngine::OpenaiApi;
             keys_->get_failure = "APIキーの取得に失敗しました";
         },
         "APIキーの取得に失敗しました"},
    };
    for (const Case& c : cases) {
        settings_ = base_settings;
        context_ = base_context;
        codex_ = base_codex;
        keys_->get_failure.reset();
        // `remove_all` because the first case leaves a directory under this name.
        fs::remove_all(temp_ / "config" / "settings.json");
        fs::remove(temp_ / "bin" / "exec-args");
        c.arrange();

        const std::string error = error_of(invoke("run_resummarization"));
        if (c.whole_text) {
            EXPECT_EQ(error, c.error) << c.label;
        } else {
            EXPECT_TRUE(error.starts_with(c.error)) << c.label << ": " << error;
            // Where only the start is compared, the message must go on after it, so a bare prefix
            // without the cause would not pass.
            EXPECT_GT(error.size(), c.error.size()) << c.label;
        }
        EXPECT_FALSE(slot().busy) << c.label;
        // The script writes this file on `exec`, so its absence means that no note was sent.
        EXPECT_FALSE(fs::exists(temp_ / "bin" / "exec-args")) << c.label;
        EXPECT_EQ(note_state("n1"), NoteState::Exported) << c.label;
    }
}

TEST_F(ResummarizeCommand, ASlotInUseIsRefusedBeforeTheToolIsAsked) {
    exported_note("n1", 100);
    // Takes the slot directly, as another stage would hold it, and nothing in the test releases
    // it.
    ASSERT_TRUE(begin_run(state_->run, kStageHinotes, false).ok());

    EXPECT_EQ(error_of(invoke("run_resummarization")), "すでに処理を実行中です");
    // The tool's sign-in check leaves this marker, so its absence shows that the refusal came
    // first.
    EXPECT_FALSE(fs::exists(temp_ / "bin" / "login-ran"));
    EXPECT_EQ(slot().current_stage, "hinotes") << "the holder keeps the slot";
    EXPECT_EQ(note_state("n1"), NoteState::Exported);

    settings_.selected_resummary_template_id = "none";
    // The slot is still taken, yet the template error is what comes back: the settings are checked
    // before the slot is claimed.
    EXPECT_EQ(error_of(invoke("run_resummarization")), kTemplateNotFoundText);
}

TEST_F(ResummarizeCommand, AStopEndsTheToolAndPutsTheNoteBack) {
    exported_note("n1", 100);
    codex_.exec = testing::kHangWithGrandchild;
    std::optional<RunState> during;
    std::thread stopper([&] {
        // The pid file appears only once the tool is running, so the stop arrives in the middle of
        // a note and not before the run has started.
        read_pid_file(temp_ / "bin" / "grand-pid");
        during = slot();
        EXPECT_TRUE(request_stop(state_->run).ok());
    });
    const CommandReply reply = invoke("run_resummarization");
    // `during` is written by the other thread without a lock, so it may be read only after the
    // join.
    stopper.join();

    ASSERT_TRUE(reply.resolved) << reply.json;
    // The interrupted note is not listed as processed, and below it is Exported again and not
    // RetryPending: a stop does not count as a failure.
    EXPECT_EQ(reply.json, R"({"processed":[],"skipped_missing_output_dir":[],"stopped":true,)"
                          R"("aborted_reason":null})");
    ASSERT_TRUE(during.has_value());
    EXPECT_TRUE(during->busy && during->is_running);
    EXPECT_EQ(during->current_stage, "resummarize");
    EXPECT_EQ(during->current_note, "n1.hda");
    EXPECT_EQ(note_state("n1"), NoteState::Exported);
    EXPECT_FALSE(slot().busy);
    // The grandchild may take a moment to disappear after the reply, so this polls instead of
    // checking once.
    EXPECT_TRUE(
        eventually([&] { return process_gone(read_pid_file(temp_ / "bin" / "grand-pid")); }));
}

TEST_F(ResummarizeCommand, TheOutputFolderIsTheReSummaryFolderAsStoredElseTheExportFolder) {
    struct Case {
        std::string resummary_root;
        fs::path folder;
    };
    // A value made only of blanks falls back to the export folder. Any other value is used
    // character by character, including the trailing space, which is not trimmed as the model name
    // is.
    const std::vector<Case> cases = {
        {" \u3000", temp_ / "out"},
        {(temp_ / " md ").string() + " ", fs::path((temp_ / " md ").string() + " ")},
    };
    std::int64_t at = 100;
    for (const Case& c : cases) {
        const std::string id = "n" + std::to_string(at);
        // Each case gets its own id, n100 and then n101. The first note is completed by then, so
        // the new one is the only entry in `processed`.
        exported_note(id, at++);
        settings_.resummary_output_root = c.resummary_root;
        const CommandReply reply = invoke("run_resummarization");
        ASSERT_TRUE(reply.resolved) << reply.json;
        const fs::path written =
            Json::parse(reply.json)["processed"][0]["detail"].get<std::string>();
        EXPECT_EQ(written.parent_path(), c.folder) << c.resummary_root;
    }
}

TEST_F(ResummarizeCommand, OpenAiRunSendsTheStoredKeyAndModelAsTheyAre) {
    exported_note("n1", 100);
    vellumtrack::testing::FakeHttpServer server;
    vellumtrack::testing::FakeReply reply_200;
    reply_200.body = R"({"choices":[{"message":{"content":"API の結果"}}]})";
    server.set_reply(reply_200);
    context_.openai_endpoint = [url = server.base_url()] { return OpenAiEndpoint{url, 20s}; };
    settings_.resummary_engine = core::ResummaryEngine::OpenaiApi;
    // An empty model name is sent as it is; no default takes its place.
    settings_.openai_model = "";
    keys_->key = "sk-stored";

    const CommandReply reply = invoke("run_resummarization");
    ASSERT_TRUE(reply.resolved) << reply.json;
    const fs::path written = Json::parse(reply.json)["processed"][0]["detail"].get<std::string>();
    EXPECT_EQ(slurp(written), "API の結果");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-stored");
    EXPECT_EQ(Json::parse(requests[0].body)["model"], "");
    // With the OpenAI engine chosen, the Codex tool is not even asked for its sign-in state.
    EXPECT_FALSE(fs::exists(temp_ / "bin" / "login-ran"));
}

TEST_F(ResummarizeCommand, LedgerFailuresAnswerTheirTextsAndFreeTheSlot) {
    exported_note("n1", 100);
    // Removes the table underneath the open ledger, so the lock still succeeds and the query is
    // what fails.
    core::testing::raw_sql(temp_ / "data" / "processing-ledger.sqlite3", "DROP TABLE notes");
    const std::string broken = error_of(invoke("run_resummarization"));
    EXPECT_TRUE(broken.starts_with("処理履歴データベースの操作に失敗しました: ")) << broken;
    EXPECT_FALSE(slot().busy);

    try {
        // The guard is destroyed while the exception unwinds, and from then on the ledger refuses
        // to be locked. The run has to report this with its own text, different from the one for a
        // failing query.
        auto held = state_->ledger.lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(error_of(invoke("run_resummarization")), kLedgerLockFailedText);
    EXPECT_FALSE(slot().busy);
}

TEST_F(ResummarizeCommand, AFailureThatEscapesTheWorkIsAnsweredWithTheRunText) {
    context_.codex_search = []() -> CodexSearch { throw std::runtime_error("boom"); };
    EXPECT_EQ(error_of(invoke("run_resummarization")), "処理の実行に失敗しました: boom");
    EXPECT_FALSE(slot().busy);
    // The same exception gives the inspection a fixed text without the cause, while the run above
    // appends "boom" to its message.
    EXPECT_EQ(error_of(invoke("inspect_codex_environment")), kCodexInspectFailedText);
}

TEST_F(ResummarizeCommand, InspectionReadsTheGivenPathNotTheSettingsAndRunsBesideARun) {
    // Holds the slot throughout, which shows that an inspection neither claims it nor is refused
    // because of it.
    ASSERT_TRUE(begin_run(state_->run, kStageResummarize, false).ok());
    // A path that would fail if it were read. The first inspection passes null and still finds the
    // working tool through the search.
    settings_.codex_executable_path = (temp_ / "gone").string();
    const std::string codex = (temp_ / "bin" / "codex").string();

    CommandReply detected = invoke("inspect_codex_environment", R"({"executablePath":null})");
    ASSERT_TRUE(detected.resolved) << detected.json;
    // The expected text is built by the same answer functions that the program uses, so this
    // checks the values found, not the JSON layout.
    EXPECT_EQ(detected.json,
              answer_text(codex_environment_answer(
                  {codex, CodexSource::Detected, "0.46.0", CodexLogin::Chatgpt, std::nullopt})));

    // The given path is trimmed before use, as the "/gone" in the answer shows. A missing tool is
    // a result of the inspection, so the reply resolves and carries the reason inside.
    CommandReply missing = invoke("inspect_codex_environment", R"({"executablePath":" /gone "})");
    ASSERT_TRUE(missing.resolved) << missing.json;
    EXPECT_EQ(missing.json, answer_text(codex_environment_answer(
                                {"/gone", CodexSource::NotFound, std::nullopt, CodexLogin::Unknown,
                                 std::string(kCodexMissingText)})));
    EXPECT_EQ(slot().current_stage, "resummarize");
}

}  // namespace
}  // namespace vellumtrack::app
