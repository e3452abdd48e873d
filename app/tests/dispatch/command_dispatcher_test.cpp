/*
 * Tests how command calls are read, run and answered. The first tests feed JSON text to the
 * argument readers and compare the values read, or the exact refusal text. The fixture tests go
 * further: dispatch() hands a call to the dispatcher, task commands wait in a queue the test
 * holds, and a Responder stores the reply in the fixture. A test must therefore call run_tasks()
 * before it looks at the reply of a task command, while an inline command has replied by the time
 * dispatch() returns. Replies sent and expected are counted, so a lost or doubled answer shows up.
 */
#include "command_dispatcher.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_key_store.hpp"
#include "peak_memory.hpp"
#include "shell_commands.hpp"
#include "test_support.hpp"

namespace vellumtrack::app {
namespace {

using Json = nlohmann::ordered_json;

namespace commands = app::commands;

// Reads the payload's text as the reader's thread does; the program's own payloads, read after
// they are written out, must read the same.
template <class Cmd>
core::Result<typename Cmd::Args, std::string> read(const char* payload) {
    // The raw text keeps what parsing would tidy away, such as spacing, escapes and repeated keys.
    // The second reading gets the compact form, so a difference between the two shows a reader
    // that depends on how the text is written.
    auto from_text = read_command_args<Cmd>(payload);
    auto from_value = read_command_args<Cmd>(core::compact_json(Json::parse(payload)));
    EXPECT_EQ(from_text.ok(), from_value.ok());
    // The error is touched on both sides only when both readings failed; a mismatch has already
    // been reported above, and these non-fatal checks still let the text's result be returned.
    if (!from_text.ok() && !from_value.ok()) {
        EXPECT_EQ(from_text.error(), from_value.error());
    }
    return from_text;
}

// Turns a reading into plain text for the table below. A payload that is accepted by mistake gives
// "(read)", which matches no expected error, so the case fails with a readable difference.
template <class Cmd>
std::string refusal(const char* payload) {
    auto args = read<Cmd>(payload);
    return args ? std::string("(read)") : args.error();
}

TEST(ReadCommandArgs, RefusesTheFirstUnreadableArgumentNamingIt) {
    struct Case {
        // Each refusal<Cmd> is a separate function with this same signature, which lets one table
        // mix commands whose argument types differ.
        std::string (*refused)(const char*);
        const char* payload;
        std::string error;
    };
    // The payloads cover a missing key, an explicit null, a key in the wrong case, an array in
    // place of the argument object, and values of the wrong type. Where two arguments are bad, the
    // first one is named: {"stableMs":"x"} also lacks dir, and the error is about dir. For an
    // unsigned argument, -1 and 1.5 are both reported as "number". Faults inside a nested struct
    // end with their place, such as /wait_minutes.
    const std::vector<Case> refused = {
        {refusal<commands::SetOpenaiApiKey>, "{}",
         "invalid args `apiKey` for command `set_openai_api_key`: command set_openai_api_key "
         "missing required key apiKey"},
        {refusal<commands::SetOpenaiApiKey>, "[\"sk-1\"]",
         "invalid args `apiKey` for command `set_openai_api_key`: command set_openai_api_key "
         "missing required key apiKey"},
        {refusal<commands::SetOpenaiApiKey>, R"({"apiKey":null})",
         "invalid args `apiKey` for command `set_openai_api_key`: type must be string, but is "
         "null"},
        {refusal<commands::SetOpenaiApiKey>, R"({"apikey":"sk-1"})",
         "invalid args `apiKey` for command `set_openai_api_key`: command set_openai_api_key "
         "missing required key apiKey"},
        {refusal<commands::NotifyManualRunFinished>, R"({"outcome":"completed","detail":5})",
         "invalid args `detail` for command `notify_manual_run_finished`: type must be string, "
         "but is number"},
        {refusal<commands::StartDownloadWatch>, R"({"dir":"/d","stableMs":"1500"})",
         "invalid args `stableMs` for command `start_download_watch`: type must be unsigned "
         "integer, but is string"},
        {refusal<commands::StartDownloadWatch>, R"({"dir":"/d","stableMs":-1})",
         "invalid args `stableMs` for command `start_download_watch`: type must be unsigned "
         "integer, but is number"},
        {refusal<commands::StartDownloadWatch>, R"({"dir":"/d","stableMs":1.5})",
         "invalid args `stableMs` for command `start_download_watch`: type must be unsigned "
         "integer, but is number"},
        {refusal<commands::StartDownloadWatch>, R"({"stableMs":"x"})",
         "invalid args `dir` for command `start_download_watch`: command start_download_watch "
         "missing required key dir"},
        {refusal<commands::OpenHinotes>, R"({"forceVisible":"yes"})",
         "invalid args `forceVisible` for command `open_hinotes`: type must be boolean, but is "
         "string"},
        {refusal<commands::SetHideHinotesWindow>, R"({"value":1})",
         "invalid args `value` for command `set_hide_hinotes_window`: type must be boolean, but "
         "is number"},
        {refusal<commands::SubmitBridgeResult>, R"({"json":["x"]})",
         "invalid args `json` for command `submit_bridge_result`: type must be string, but is "
         "array"},
        {refusal<commands::SaveSettings>, "{}",
         "invalid args `settings` for command `save_settings`: command save_settings missing "
         "required key settings"},
        {refusal<commands::SaveSettings>, R"({"settings":{"wait_minutes":"3"}})",
         "invalid args `settings` for command `save_settings`: invalid type: string, expected u32 "
         "at /wait_minutes"},
        {refusal<commands::UpdateSchedule>, R"({"schedule":{"enabled":"yes"}})",
         "invalid args `schedule` for command `update_schedule`: invalid type: string, expected a "
         "boolean at /enabled"},
        {refusal<commands::SetOpenaiApiKey>, R"({"apiKey":["sk-1"]})",
         "invalid args `apiKey` for command `set_openai_api_key`: type must be string, but is "
         "array"},
        {refusal<commands::OpenHinotes>, R"({"forceVisible":{"a":true}})",
         "invalid args `forceVisible` for command `open_hinotes`: type must be boolean, but is "
         "object"},
        {refusal<commands::StartDownloadWatch>, R"({"dir":"/d","stableMs":[1]})",
         "invalid args `stableMs` for command `start_download_watch`: type must be unsigned "
         "integer, but is array"},
        {refusal<commands::UpdateSchedule>, R"({"schedule":null})",
         "invalid args `schedule` for command `update_schedule`: invalid type: null, expected "
         "struct ScheduleSettings"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(c.refused(c.payload), c.error);
    }
}

TEST(ReadCommandArgs, OptionalArgumentsMayBeMissingOrNullAndOtherKeysAreIgnored) {
    // A missing key and an explicit null must both come out as nullopt, so a command body cannot
    // tell them apart.
    for (const char* payload : {R"({"dir":"/d"})", R"({"dir":"/d","stableMs":null})"}) {
        auto args = read<commands::StartDownloadWatch>(payload);
        ASSERT_TRUE(args.ok()) << args.error();
        EXPECT_EQ(args->dir, "/d");
        EXPECT_EQ(args->stable_ms, std::nullopt);
    }
    // This is 2^64 - 1, the largest unsigned 64-bit value. It would be lost if the number passed
    // through a signed integer or a double on either path.
    auto given =
        read<commands::StartDownloadWatch>(R"({"dir":"/d","stableMs":18446744073709551615})");
    ASSERT_TRUE(given.ok()) << given.error();
    EXPECT_EQ(given->stable_ms, 18446744073709551615u);
    // A payload built in code holds whole numbers as signed; a non-negative one still reads.
    const Json built = {{"dir", "/d"}, {"stableMs", std::int64_t{2000}}};
    auto from_code = read_command_args<commands::StartDownloadWatch>(core::compact_json(built));
    ASSERT_TRUE(from_code.ok()) << from_code.error();
    EXPECT_EQ(from_code->stable_ms, 2000u);

    // A payload that is null as a whole also reads, since this command's one argument is optional.
    for (const char* payload : {"{}", R"({"forceVisible":null})", "null"}) {
        auto args = read<commands::OpenHinotes>(payload);
        ASSERT_TRUE(args.ok()) << args.error();
        EXPECT_EQ(args->force_visible, std::nullopt);
    }
    EXPECT_EQ(read<commands::OpenHinotes>(R"({"forceVisible":true})")->force_visible, true);
    EXPECT_EQ(read<commands::InspectCodexEnvironment>("{}")->executable_path, std::nullopt);
    EXPECT_EQ(read<commands::SetOpenaiApiKey>(R"( { "apiKey" : "a\"b" , "apiKey" : "sk-\u0031" } )")
                  ->api_key,
              "sk-1");

    auto settings = read<commands::SaveSettings>(
        R"({"settings":{"wait_minutes":5,"has_api_key":true},"extra":1})");
    ASSERT_TRUE(settings.ok()) << settings.error();
    // The expected value is a default AppSettings with one field changed. Settings the payload
    // leaves out must keep their defaults, and neither has_api_key nor the outer "extra" key may
    // cause a refusal or leave a difference.
    core::AppSettings expected;
    expected.wait_minutes = 5;
    EXPECT_EQ(settings->settings, expected);

    auto schedule =
        read<commands::UpdateSchedule>(R"({"schedule":{"enabled":true,"time":"07:30"}})");
    ASSERT_TRUE(schedule.ok()) << schedule.error();
    EXPECT_EQ(schedule->schedule, (core::ScheduleSettings{true, "07:30"}));
}

// Arguments of the wrong shape are refused before anything of them is kept: a text of empty
// arrays where a text is due costs next to nothing, however large.
TEST(ReadCommandArgs, AnArgumentOfTheWrongShapeIsRefusedUnbuilt) {
    if (!core::testing::kMemoryIsMeasurable) {
        GTEST_SKIP() << "memory is not measurable under AddressSanitizer";
    }
    std::string payload = R"({"json":[[])";
    // Each round adds three bytes, so 16 MiB of text holds about 5.6 million empty arrays. The
    // text is finished before measuring starts, which keeps its own size out of the growth.
    while (payload.size() < (std::size_t{16} << 20)) {
        payload += ",[]";
    }
    payload += "]}";
    // Hides the read template above on purpose of this test: that one also parses the payload into
    // a Json tree, whose memory would swamp the measurement. The command is picked by name here.
    const auto read = [&payload] {
        return read_declared_args(commands::SubmitBridgeResult::name, payload);
    };
    // The refusal is checked inside the measured call, so the figure belongs to a reading that
    // really was refused.
    const auto growth = core::testing::peak_memory_growth([&] { EXPECT_FALSE(read().ok()); });
    if (!growth) {
        GTEST_SKIP() << "this system does not report peak memory";
    }
    // The limit is 4 MiB for some 5.6 million elements, so keeping even one byte for each of them
    // would fail.
    EXPECT_LT(*growth, std::size_t{4} << 20) << "took " << *growth << " bytes";
    EXPECT_EQ(read().error(),
              "invalid args `json` for command `submit_bridge_result`: type must be string, but is "
              "array");
}

// Fixture with a real dispatcher and app state over a temporary folder and an in-memory key store.
// Tests work on one thread and decide themselves when queued commands run.
class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = std::make_unique<testing::MemoryKeyStore>();
        // The pointer is taken before the store is moved away, as the unique_ptr is empty
        // afterwards. It does not own the store; it lets tests set keys and failures behind the
        // commands' backs.
        keys_ = store.get();
        auto state = create_app_state(temp_ / "data", std::move(store));
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use state_
        // without checking it.
        ASSERT_TRUE(state.ok()) << state.error();
        state_ = std::move(state).value();
        register_shell_commands(dispatcher_, *state_, temp_ / "config");
    }

    // Dispatches and answers what the page would see: nullopt while nothing has been answered.
    bool dispatch(std::string_view name, const char* payload) {
        // Clearing the old reply first keeps a test from mistaking the previous call's answer for
        // this one's. The expected count rises whether or not the name turns out to be handled.
        reply_.reset();
        ++replies_expected_;
        // The returned bool tells whether the name was handled, not whether the command succeeded;
        // success or failure arrives through the Responder in reply_.
        return dispatcher_.dispatch(name, Json::parse(payload), Responder([this](CommandReply r) {
                                        ++replies_sent_;
                                        reply_ = std::move(r);
                                    }));
    }

    void run_tasks() {
        while (!tasks_.empty()) {
            // The task is taken off the queue before it runs, so a task that queues another does
            // not disturb the one running, and the loop goes on to run the new one too.
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            task();
        }
    }

    // Declared first and so destroyed last, after the state whose data folder lies inside it.
    core::testing::TempFolder temp_;
    std::deque<std::function<void()>> tasks_;
    // Tasks are stored instead of run, which makes the gap between a dispatch and its answer
    // visible to a test.
    CommandDispatcher dispatcher_{
        [this](std::function<void()> task) { tasks_.push_back(std::move(task)); }};
    std::unique_ptr<AppState> state_;
    testing::MemoryKeyStore* keys_ = nullptr;
    std::optional<CommandReply> reply_;
    int replies_expected_ = 0;
    int replies_sent_ = 0;
};

TEST_F(DispatcherTest, InlineCommandsAnswerBeforeTheDispatchReturns) {
    ASSERT_TRUE(dispatch("stop_current_run", "{}"));
    ASSERT_TRUE(reply_.has_value());
    EXPECT_TRUE(reply_->resolved);
    EXPECT_EQ(reply_->json, "null");
    // An empty queue shows that the command ran within the dispatch and left no work behind.
    EXPECT_TRUE(tasks_.empty());
    // Locking gives a result that has to be checked before the guard inside it is used to reach
    // the stop flag.
    auto run = state_->run.lock();
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE((*run)->stop->load());
}

TEST_F(DispatcherTest, TaskCommandsAnswerWhenTheirTaskRuns) {
    keys_->key = "sk-stored";
    ASSERT_TRUE(dispatch("load_settings", "{}"));
    // No reply yet, because the task has been queued but not run.
    EXPECT_FALSE(reply_.has_value());
    run_tasks();
    ASSERT_TRUE(reply_.has_value());
    EXPECT_TRUE(reply_->resolved);
    // Only the two ends of the object are compared. With no settings file written, wait_minutes is
    // the default 3, and has_api_key is true because a key was put in the store above.
    EXPECT_TRUE(reply_->json.starts_with(R"({"wait_minutes":3,)"));
    EXPECT_TRUE(reply_->json.ends_with(R"(,"has_api_key":true})"));

    ASSERT_TRUE(dispatch("set_hide_hinotes_window", R"({"value":true})"));
    run_tasks();
    EXPECT_EQ(reply_->json, "null");
    ASSERT_TRUE(dispatch("clear_openai_api_key", "{}"));
    run_tasks();
    EXPECT_EQ(reply_->json, "null");
    EXPECT_EQ(keys_->key, std::nullopt);
    EXPECT_EQ(replies_sent_, replies_expected_);
}

TEST_F(DispatcherTest, ABodysFailureIsRejectedWithExactlyItsText) {
    // The arguments are well formed here: 0 reads as a number and is turned down later, by the
    // command itself. The rejection carries that text as a JSON string, hence the quotes inside
    // the raw literal.
    ASSERT_TRUE(dispatch("save_settings", R"({"settings":{"wait_minutes":0}})"));
    run_tasks();
    ASSERT_TRUE(reply_.has_value());
    EXPECT_FALSE(reply_->resolved);
    EXPECT_EQ(reply_->json, R"("設定値が不正です: 待機時間は1分以上を指定してください")");

    // The key consists of a space and U+3000, the full-width space, and must count as no key at
    // all.
    ASSERT_TRUE(dispatch("set_openai_api_key", R"({"apiKey":" \u3000"})"));
    run_tasks();
    EXPECT_EQ(reply_->json, R"("APIキーを入力してください")");

    // load_settings reports has_api_key and so has to ask the key store; the store's failure must
    // reach the page unchanged.
    keys_->get_failure = "APIキーの取得に失敗しました";
    ASSERT_TRUE(dispatch("load_settings", "{}"));
    run_tasks();
    EXPECT_FALSE(reply_->resolved);
    EXPECT_EQ(reply_->json, R"("APIキーの取得に失敗しました")");
    EXPECT_EQ(replies_sent_, replies_expected_);
}

TEST_F(DispatcherTest, AnArgumentErrorRejectsTheCallAndTheBodyNeverRuns) {
    ASSERT_TRUE(dispatch("set_codex_mode_acknowledged", R"({"value":"true"})"));
    run_tasks();
    ASSERT_TRUE(reply_.has_value());
    EXPECT_FALSE(reply_->resolved);
    EXPECT_EQ(reply_->json,
              R"("invalid args `value` for command `set_codex_mode_acknowledged`: type must be )"
              R"(boolean, but is string")");
    // The missing settings file is the evidence that the body did not run and store the value.
    EXPECT_FALSE(std::filesystem::exists(temp_ / "config" / "settings.json"));
}

TEST_F(DispatcherTest, NamesWithoutABodyAreNotHandledAndGetNoAnswer) {
    // Names must match exactly, including case and trailing spaces. The last two name commands
    // that the fixture's registration does not bind; a later test binds get_dashboard_state
    // itself.
    for (const char* name : {"Load_settings", "LOAD_SETTINGS", "load_settings ", "no_such_command",
                             "run_hinotes_processing", "get_dashboard_state"}) {
        SCOPED_TRACE(name);
        // Drops the reply that dispatch() counted as owed on the previous pass, since an unhandled
        // name owes none.
        replies_expected_ = replies_sent_;
        EXPECT_FALSE(dispatch(name, "{}"));
        // Draining the queue rules out an answer that would merely have come late.
        run_tasks();
        EXPECT_EQ(replies_sent_, 0);
    }
}

TEST_F(DispatcherTest, ABodyThatThrowsIsRejectedOnceAndTheNextCallsWork) {
    // Binds a body that always throws, to a name the fixture left free. The exception must end as
    // one rejection and must not escape from run_tasks().
    dispatcher_.bind<commands::GetDashboardState>(
        [](const json_walk::NoArgs&) -> Answered<commands::GetDashboardState> {
            throw std::out_of_range("the ledger's row is past its end");
        });
    ASSERT_TRUE(dispatch("get_dashboard_state", "{}"));
    run_tasks();
    ASSERT_TRUE(reply_.has_value());
    EXPECT_FALSE(reply_->resolved);
    // The fixed opening of the message is compared, together with the quote that starts the JSON
    // string; what follows it is left open.
    EXPECT_TRUE(reply_->json.starts_with("\"コマンドの実行に失敗しました: ")) << reply_->json;
    EXPECT_EQ(replies_sent_, replies_expected_);

    // An inline command needs no run_tasks(), so this shows at once that the dispatcher still
    // works after the throw.
    ASSERT_TRUE(dispatch("stop_current_run", "{}"));
    EXPECT_EQ(reply_->json, "null");
}

TEST_F(DispatcherTest, PickOutputFolderAnswersWhatTheDialogGaveOnceItIsProven) {
    FolderDialogAnswer answer;
    std::vector<FolderDialogRequest> shown;
    register_pick_output_folder(dispatcher_, temp_ / "config", temp_ / "home",
                                [&](const FolderDialogRequest& request) {
                                    shown.push_back(request);
                                    return answer;
                                });

    // Cancelling is not an error for the page; it gets null instead of a path.
    answer = {FolderDialogAnswer::Kind::Cancelled, {}};
    ASSERT_TRUE(dispatch("pick_output_folder", "{}"));
    run_tasks();
    EXPECT_EQ(reply_->json, "null");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "出力先フォルダ");
    EXPECT_EQ(shown[0].start_folder, temp_ / "home") << "no settings yet: the home folder";

    // This only composes a path, so the folder found at the end must have been made by the
    // command. Its name has non-ASCII letters and quotes, which need correct JSON escaping; the
    // reply is therefore parsed before it is compared.
    const auto chosen = temp_ / "出力 \"notes\"";
    answer = {FolderDialogAnswer::Kind::LocalPath, chosen};
    ASSERT_TRUE(dispatch("pick_output_folder", "{}"));
    run_tasks();
    ASSERT_TRUE(reply_->resolved);
    EXPECT_EQ(Json::parse(reply_->json), chosen.string());
    EXPECT_TRUE(std::filesystem::is_directory(chosen));

    // A choice that is not a local path is rejected, unlike a cancelled dialog.
    answer = {FolderDialogAnswer::Kind::NotLocal, {}};
    ASSERT_TRUE(dispatch("pick_output_folder", "{}"));
    run_tasks();
    EXPECT_FALSE(reply_->resolved);
    EXPECT_EQ(reply_->json, R"("選択したパスを解決できません。")");
}

// Copies share one answered state. The first answer wins whichever copy gives it, and later ones
// are dropped silently, even when they would resolve instead of reject.
TEST(Responder, AnswersOnlyOnceWhateverIsAskedOfItsCopies) {
    std::vector<CommandReply> sent;
    Responder responder([&sent](CommandReply reply) { sent.push_back(std::move(reply)); });
    Responder copy = responder;
    EXPECT_FALSE(copy.answered());
    responder.reject("最初の答え");
    copy.resolve("null");
    responder.reject("二度目");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].resolved);
    EXPECT_EQ(sent[0].json, R"("最初の答え")");
    // The copy reports the answer given through the other object, though its own resolve had no
    // effect.
    EXPECT_TRUE(copy.answered());
}

}  // namespace
}  // namespace vellumtrack::app
