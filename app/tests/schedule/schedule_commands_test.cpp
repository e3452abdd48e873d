/*
 * Drives update_schedule and get_schedule_status through a dispatcher and compares three results:
 * the reply, the settings file on disk and the ordered calls that reached the task scheduler. The
 * fixture supplies a temporary settings folder, a ledger, a fixed clock and a recording scheduler,
 * and registers the commands anew for each invocation. An update must validate and save before it
 * touches the task, and must store the schedule switched off when registration fails. A status
 * joins the stored schedule, the task's standing and the newest ledger rows. The last test calls
 * is_missed_today directly with hand-made rows.
 */
#include "schedule_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failure_kind.hpp"
#include "memory_key_store.hpp"
#include "settings_commands.hpp"
#include "settings_json.hpp"
#include "test_support.hpp"
#include "time_zone.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using core::ScheduleRunRecord;
using core::ScheduleRunResult;
using core::testing::put;
using core::testing::slurp;
using core::testing::TempFolder;
using testing::instant;
using testing::utc_ms;

// Records what it is asked and answers `failure` when set.
class FakeDailyTask final : public platform::DailyTaskScheduler {
  public:
    // One recorded request. Operations without a path or time leave those fields empty, so
    // {"remove", {}, {}} matches a removal.
    struct Call {
        std::string operation;
        fs::path executable;
        platform::DailyTime time;

        // Lets a test compare the whole call list at once, which pins the order of the calls and
        // also shows that no further call was made.
        bool operator==(const Call&) const = default;
    };

    core::Status<std::string> schedule_daily(const fs::path& executable,
                                             platform::DailyTime time) override {
        calls.push_back({"schedule", executable, time});
        return answer();
    }
    core::Status<std::string> remove() override {
        calls.push_back({"remove", {}, {}});
        return answer();
    }
    platform::TaskStanding standing(const fs::path& executable, platform::DailyTime time) override {
        calls.push_back({"standing", executable, time});
        return answer_standing;
    }
    bool session_can_run() override {
        calls.push_back({"session_can_run", {}, {}});
        return can_run;
    }

    std::vector<Call> calls;
    // Affects schedule_daily and remove alike, so a test that sets it makes a registration and the
    // clean-up after it both fail. The two queries ignore it and answer from the fields below.
    std::optional<std::string> failure;
    platform::TaskStanding answer_standing = platform::TaskStanding::InPlace;
    bool can_run = true;

  private:
    core::Status<std::string> answer() const {
        if (failure) {
            return core::err(*failure);
        }
        // An empty Status is success.
        return {};
    }
};

const fs::path kExecutable = "/opt/vellumtrack/vellumtrack";
const std::int64_t kToday0730 = utc_ms(2024, 5, 10, 7, 30);

// GoogleTest builds a new fixture for each test, so files, ledger rows and settings do not leak
// between tests. Inside one test they do persist, which is why loops clear task_.calls before each
// round.
class ScheduleCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        auto state = create_app_state(temp_ / "data", std::make_unique<testing::MemoryKeyStore>());
        // A fatal failure here skips the test body, so invoke never dereferences a null state_.
        ASSERT_TRUE(state.ok()) << state.error();
        state_ = std::move(state).value();
        fs::create_directories(temp_ / "config");
        context_.config_folder = temp_ / "config";
        context_.executable_path = [] { return kExecutable; };
        // Reads now_ms_ when called, so the clock follows the member instead of keeping its value
        // from set-up.
        context_.now = [this] { return instant(now_ms_); };
    }

    fs::path settings_file() const { return temp_ / "config" / "settings.json"; }

    // Written as it stands, unchecked, as another program could have left it.
    void write_settings(const core::AppSettings& settings) {
        // write_app_settings_json appends the members only, so the braces are added around it
        // here. Skipping validation lets tests store values that update_schedule would refuse,
        // such as the time 25:00.
        std::string json = "{";
        core::write_app_settings_json(settings, json);
        put(settings_file(), json + "}");
    }

    // Reads back through the application's own loader, so a test sees what a later start would
    // see. A failed load is recorded and yields default settings instead of dereferencing an
    // error.
    core::AppSettings stored_settings() {
        auto settings = load_settings_for_app(temp_ / "config");
        EXPECT_TRUE(settings.ok()) << settings.error();
        return settings ? *settings : core::AppSettings{};
    }

    void insert_run(const ScheduleRunRecord& row) {
        // The guard is released on return. If it were still held, a following status call would
        // find the ledger busy and answer null.
        auto ledger = state_->ledger.lock();
        ASSERT_TRUE(ledger.ok());
        ASSERT_TRUE((*ledger)->insert_schedule_run(row).ok());
    }

    CommandReply invoke(std::string_view name, const std::string& payload = "{}") {
        // The executor runs each task inline on the calling thread. The reply has therefore
        // arrived when dispatch returns, and the responder may capture a local by reference.
        CommandDispatcher dispatcher([](std::function<void()> task) { task(); });
        // Registering on every call picks up the current context_ and scheduler_, so a test can
        // exchange either between two invocations.
        register_schedule_commands(dispatcher, *state_, context_, *scheduler_);
        std::optional<CommandReply> reply;
        EXPECT_TRUE(dispatcher.dispatch(name, Json::parse(payload),
                                        Responder([&reply](CommandReply r) { reply = r; })));
        EXPECT_TRUE(reply.has_value());
        // A command that never answers becomes a rejected reply, so the caller's own checks still
        // run on a valid object.
        return reply.value_or(CommandReply{false, "\"no reply\""});
    }

    CommandReply update(const std::string& schedule_json) {
        // The text is pasted in unescaped, so the argument must itself be valid JSON.
        return invoke("update_schedule", "{\"schedule\":" + schedule_json + "}");
    }

    static std::string error_of(const CommandReply& reply) {
        EXPECT_FALSE(reply.resolved) << reply.json;
        // A rejection carries its message as a JSON string; parsing strips the quotes and escapes
        // so that tests compare plain text.
        return reply.resolved ? std::string() : Json::parse(reply.json).get<std::string>();
    }

    // With the zone fixed to UTC, the local time 07:30 equals kToday0730 on every machine.
    // Declared first, it is in force before the other members are built and is restored after they
    // are destroyed.
    testing::ScopedTimeZone zone_{"UTC0"};
    TempFolder temp_;
    std::unique_ptr<AppState> state_;
    ScheduleContext context_;
    FakeDailyTask task_;
    // Points at the fake unless a test puts another scheduler here, which must then outlive each
    // later invoke.
    platform::DailyTaskScheduler* scheduler_ = &task_;
    // 10:00 is two and a half hours after the 07:30 used by most schedules here, so that day's set
    // time has already passed.
    std::int64_t now_ms_ = utc_ms(2024, 5, 10, 10, 0);
};

TEST_F(ScheduleCommands, EnablingSavesTheScheduleThenSchedulesTheTask) {
    core::AppSettings settings;
    settings.output_root = "/data/out";
    write_settings(settings);

    const CommandReply reply = update(R"({"enabled":true,"time":"07:30"})");
    ASSERT_TRUE(reply.resolved) << reply.json;
    EXPECT_EQ(reply.json, "null");
    settings.schedule = {true, "07:30"};
    // Comparing the whole settings shows that output_root survived the update and only the
    // schedule changed.
    EXPECT_EQ(stored_settings(), settings);
    EXPECT_EQ(task_.calls, (std::vector<FakeDailyTask::Call>{{"schedule", kExecutable, {7, 30}}}));
}

TEST_F(ScheduleCommands, AnythingButAnEnabledTimeRemovesTheTask) {
    for (const char* schedule :
         {R"({"enabled":false,"time":"07:30"})", R"({"enabled":false,"time":null})", R"({})"}) {
        task_.calls.clear();
        const CommandReply reply = update(schedule);
        ASSERT_TRUE(reply.resolved) << schedule << ": " << reply.json;
        EXPECT_EQ(task_.calls, (std::vector<FakeDailyTask::Call>{{"remove", {}, {}}})) << schedule;
    }
    // The time of a switched-off schedule stays as given.
    update(R"({"enabled":false,"time":"7:30"})");
    // The unpadded 7:30 is accepted here because the schedule is off; the same text is refused
    // when enabled is true.
    EXPECT_EQ(stored_settings().schedule, (core::ScheduleSettings{false, "7:30"}));
}

TEST_F(ScheduleCommands, RefusalsBeforeSavingLeaveFileAndTaskAlone) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* schedule;
        // Only the start is compared, because the parser's or the system's own wording may follow
        // it.
        std::string error_start;
    };
    const std::string time_needed =
        "設定値が不正です: 定期実行を有効にする場合は HH:MM 形式の時刻が必要です";
    const Case cases[] = {
        {"unpadded time", [] {}, R"({"enabled":true,"time":"7:30"})", time_needed},
        {"no time", [] {}, R"({"enabled":true,"time":null})", time_needed},
        {"hour 24", [] {}, R"({"enabled":true,"time":"24:00"})", time_needed},
        {"other field invalid",
         [this] {
             core::AppSettings settings;
             // The schedule in this case is valid. The refusal comes from another stored field, so
             // an update checks the settings as a whole.
             settings.wait_minutes = 0;
             write_settings(settings);
         },
         R"({"enabled":true,"time":"07:30"})",
         "設定値が不正です: 待機時間は1分以上を指定してください"},
        {"malformed file", [this] { put(settings_file(), "{not json"); },
         R"({"enabled":true,"time":"07:30"})", "設定ファイルの形式が不正です: "},
        {"unwritable file",
         [this] { fs::create_directory(temp_ / "config" / "settings.json.tmp"); },
         R"({"enabled":true,"time":"07:30"})", "入出力エラー: "},
    };
    for (const Case& item : cases) {
        // Clears what the previous case left, including a directory named settings.json.tmp, which
        // blocks the temporary file a save needs and so causes the input/output error.
        fs::remove_all(temp_ / "config");
        fs::create_directories(temp_ / "config");
        write_settings(core::AppSettings{});
        // Runs after the default file is written so that a case can overwrite it, and before the
        // snapshot below so that its own changes are not taken for the command's.
        item.prepare();
        const std::string before = slurp(settings_file());
        task_.calls.clear();

        const std::string error = error_of(update(item.schedule));
        EXPECT_TRUE(error.starts_with(item.error_start)) << item.name << ": " << error;
        EXPECT_EQ(slurp(settings_file()), before) << item.name;
        EXPECT_TRUE(task_.calls.empty()) << item.name;
    }
}

// The settings stay written; the schedule that no task runs is stored switched off, with its time,
// and whatever task was left is removed.
TEST_F(ScheduleCommands, AScheduleThatCannotBeRegisteredIsStoredSwitchedOff) {
    core::AppSettings settings;
    settings.wait_minutes = 7;
    write_settings(settings);
    // Without a path there is nothing to register, so the calls below hold a removal and no
    // schedule entry.
    context_.executable_path = [] {
        return core::Result<fs::path, std::string>(core::err(std::string("No such file")));
    };
    EXPECT_EQ(error_of(update(R"({"enabled":true,"time":"07:30"})")),
              "実行ファイルのパスを取得できません: No such file");
    EXPECT_EQ(stored_settings().schedule, (core::ScheduleSettings{false, "07:30"}));
    EXPECT_EQ(stored_settings().wait_minutes, 7u);
    EXPECT_EQ(task_.calls, (std::vector<FakeDailyTask::Call>{{"remove", {}, {}}}));

    context_.executable_path = [] { return kExecutable; };
    task_.calls.clear();
    // Both calls now fail. The removal is still attempted after the failed registration, and its
    // failure does not keep the schedule from being stored switched off.
    task_.failure = "定期実行タスクの登録に失敗しました（systemctl 終了コード 1）";
    EXPECT_EQ(error_of(update(R"({"enabled":true,"time":"08:15"})")), *task_.failure);
    EXPECT_EQ(stored_settings().schedule, (core::ScheduleSettings{false, "08:15"}));
    EXPECT_EQ(task_.calls, (std::vector<FakeDailyTask::Call>{{"schedule", kExecutable, {8, 15}},
                                                             {"remove", {}, {}}}));

    // Switching off keeps what it was given, even when the removal fails.
    task_.failure = "定期実行タスクの削除に失敗しました（systemctl 終了コード 1）";
    EXPECT_EQ(error_of(update(R"({"enabled":false,"time":"08:15"})")), *task_.failure);
    EXPECT_EQ(stored_settings().schedule, (core::ScheduleSettings{false, "08:15"}));
}

TEST_F(ScheduleCommands, StatusSaysHowTheTaskOfAnEnabledScheduleStands) {
    using enum platform::TaskStanding;
    const std::pair<platform::TaskStanding, const char*> cases[] = {
        {InPlace, "registered"},
        {Missing, "not_registered"},
        {Checking, "checking"},
        {NoManager, "no_manager"},
    };
    for (const auto& [standing, text] : cases) {
        core::AppSettings settings;
        settings.schedule = {true, "07:30"};
        write_settings(settings);
        task_.calls.clear();
        task_.answer_standing = standing;
        Json status = Json::parse(invoke("get_schedule_status").json);
        EXPECT_EQ(status["task_state"], text);
        // The clock stands at 10:00, yet the answer is 07:30 of the same day: the field gives
        // today's set time even once it has passed.
        EXPECT_EQ(status["next_run_at_ms"], kToday0730);
        EXPECT_EQ(task_.calls,
                  (std::vector<FakeDailyTask::Call>{{"standing", kExecutable, {7, 30}}}));
    }
    // A switched-off schedule has no task to ask about, only whether one could run here.
    core::AppSettings settings;
    settings.schedule = {false, "07:30"};
    write_settings(settings);
    for (const bool can_run : {true, false}) {
        task_.calls.clear();
        task_.can_run = can_run;
        // Null means that a task could run but none is wanted; no_manager is reported even for a
        // schedule that is switched off.
        EXPECT_EQ(Json::parse(invoke("get_schedule_status").json)["task_state"],
                  can_run ? Json(nullptr) : Json("no_manager"));
        EXPECT_EQ(task_.calls, (std::vector<FakeDailyTask::Call>{{"session_can_run", {}, {}}}));
    }
}

// A session without a systemd user manager: the timer cannot be registered, so the schedule is
// not stored switched on and the refusal says what to do; a schedule, switched on or not, says
// that it cannot run here.
TEST_F(ScheduleCommands, WithoutAUserManagerTheScheduleIsNeitherOnNorInPlace) {
    // Uses the systemd scheduler itself with a command runner that always exits with 1 and a bus
    // error. Its unit folder lies in the temporary folder, away from the user's own units.
    platform::SystemdUserTimer timer(temp_ / "units", [](const std::vector<std::string>&) {
        return core::Result<platform::ToolExit, platform::ToolFailure>(
            platform::ToolExit{1, "", "Failed to connect to bus: No medium found"});
    });
    scheduler_ = &timer;
    core::AppSettings settings;
    settings.output_root = "/data/out";
    write_settings(settings);

    EXPECT_EQ(error_of(update(R"({"enabled":true,"time":"07:30"})")),
              std::string(platform::kNoUserManagerText) + "。" +
                  std::string(core::failure_text(core::FailureKind::NoUserManager).remedy));
    settings.schedule = {false, "07:30"};
    // The refused schedule keeps its time but is off, and output_root is unchanged.
    EXPECT_EQ(stored_settings(), settings);

    for (const bool enabled : {false, true}) {
        settings.schedule = {enabled, "07:30"};
        write_settings(settings);
        const CommandReply reply = invoke("get_schedule_status");
        ASSERT_TRUE(reply.resolved) << reply.json;
        Json status = Json::parse(reply.json);
        EXPECT_EQ(status["enabled"], enabled);
        EXPECT_EQ(status["task_state"], "no_manager") << reply.json;
    }
}

TEST_F(ScheduleCommands, StatusAnswersTheScheduleAndTheFiveNewestRows) {
    core::AppSettings settings;
    settings.schedule = {true, "07:30"};
    write_settings(settings);
    const std::int64_t day = 24 * 3600 * 1000;
    // Inserts the oldest day first. With the two rows below the ledger holds seven, so the answer
    // must drop "old 5" and "old 4" and end with "old 3".
    for (int i = 5; i >= 1; --i) {
        insert_run({kToday0730 - i * day, kToday0730 - i * day + 5, kToday0730 - i * day + 9,
                    ScheduleRunResult::Failed, "old " + std::to_string(i)});
    }
    insert_run({kToday0730, std::nullopt, std::nullopt, ScheduleRunResult::Missed, std::nullopt});
    // Shares its scheduled time with the missed row above. The row inserted later comes first in
    // the answer and decides missed_today.
    insert_run({kToday0730, 1715326200123, 1715326260456, ScheduleRunResult::Completed,
                "定期実行が完了しました"});

    const CommandReply reply = invoke("get_schedule_status");
    ASSERT_TRUE(reply.resolved) << reply.json;
    const Json status = Json::parse(reply.json);
    // Compares raw text up to recent_runs, which pins the field order and the number format as
    // well as the values.
    EXPECT_EQ(reply.json.substr(0, reply.json.find("\"recent_runs\"")),
              R"({"enabled":true,"time":"07:30","next_run_at_ms":1715326200000,)"
              R"("missed_today":false,)");  // the day's latest row is a completed run
    ASSERT_EQ(status["recent_runs"].size(), 5u);
    EXPECT_EQ(status["recent_runs"][0].dump(),
              R"({"scheduled_at_ms":1715326200000,"started_at_ms":1715326200123,)"
              R"("finished_at_ms":1715326260456,"result":"completed",)"
              R"("detail":"定期実行が完了しました"})");
    EXPECT_EQ(status["recent_runs"][1].dump(),
              R"({"scheduled_at_ms":1715326200000,"started_at_ms":null,"finished_at_ms":null,)"
              R"("result":"missed","detail":null})");
    EXPECT_EQ(status["recent_runs"][4]["detail"], "old 3");
}

TEST_F(ScheduleCommands, StatusWithoutATimeForTodayHasNoNextRun) {
    struct Case {
        core::ScheduleSettings schedule;
        bool enabled;
    };
    // The middle case is switched on with an hour that does not exist. Status still reports it as
    // enabled with its stored time, but derives neither a next run nor a missed day from it.
    for (const Case& item : {Case{{false, "07:30"}, false}, Case{{true, "25:00"}, true},
                             Case{{false, std::nullopt}, false}}) {
        core::AppSettings settings;
        settings.schedule = item.schedule;
        write_settings(settings);
        const CommandReply reply = invoke("get_schedule_status");
        ASSERT_TRUE(reply.resolved) << reply.json;
        const Json status = Json::parse(reply.json);
        EXPECT_EQ(status["enabled"], item.enabled);
        EXPECT_EQ(status["time"], item.schedule.time ? Json(*item.schedule.time) : Json());
        EXPECT_TRUE(status["next_run_at_ms"].is_null());
        EXPECT_EQ(status["missed_today"], false);
        EXPECT_EQ(status["recent_runs"], Json::array());
    }
}

TEST_F(ScheduleCommands, StatusIsNullWhileAnotherOperationHoldsTheLedger) {
    // The first promise tells the test that the lock is taken; the second keeps it taken until the
    // reply is in. The command runs on this thread, so if it waited for the ledger instead of
    // answering null, the test would hang.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        auto ledger = state_->ledger.lock();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const CommandReply reply = invoke("get_schedule_status");
    release.set_value();
    holder.join();
    EXPECT_TRUE(reply.resolved);
    EXPECT_EQ(reply.json, "null");

    try {
        auto ledger = state_->ledger.lock();
        // Unwinding destroys the guard while an exception is in flight, which marks the ledger's
        // lock as failed. Later calls then get an error, not the null of a ledger that is merely
        // busy.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(error_of(invoke("get_schedule_status")), kLedgerLockFailedText);

    // The ledger is still in its failed state, so getting the settings error here shows that it
    // takes precedence.
    put(settings_file(), "{not json");
    const std::string unreadable = error_of(invoke("get_schedule_status"));
    EXPECT_TRUE(unreadable.starts_with("設定ファイルの形式が不正です")) << unreadable;
}

TEST(MissedToday, CountsFromTheSetTimeUntilARunOfTodayIsRecorded) {
    const std::int64_t set = kToday0730;
    const std::int64_t after = set + 60'000;
    const auto row = [](std::int64_t at, ScheduleRunResult result) {
        // Start, end and detail stay empty because the cases differ only in scheduled time and
        // result.
        return ScheduleRunRecord{at, std::nullopt, std::nullopt, result, std::nullopt};
    };
    const std::int64_t yesterday = set - 24 * 3600 * 1000;
    using enum ScheduleRunResult;
    struct Case {
        const char* name;
        std::vector<ScheduleRunRecord> rows;  // newest first
        std::int64_t now;
        bool missed;
    };
    // The set time itself already counts: set - 1 is not missed, set is. The row with the greatest
    // scheduled time decides, and among equal times the first one does. In the last case
    // yesterday's missed row stands first, but today's completed row has the greater time, so the
    // day is not missed.
    const Case cases[] = {
        {"before the time, no rows", {}, set - 1, false},
        {"at the time, no rows", {}, set, true},
        {"today completed", {row(set, Completed)}, after, false},
        {"today failed", {row(set, Failed)}, after, false},
        {"today missed", {row(set, Missed)}, after, true},
        {"only an earlier day", {row(yesterday, Completed)}, after, true},
        {"a completed run after a missed one",
         {row(set, Completed), row(set, Missed)},
         after,
         false},
        {"a missed run after a completed one",
         {row(set, Missed), row(set, Completed)},
         after,
         true},
        {"greatest time wins over row order",
         {row(yesterday, Missed), row(set, Completed)},
         after,
         false},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(is_missed_today(item.rows, set, item.now), item.missed) << item.name;
    }
}

}  // namespace
}  // namespace vellumtrack::app
