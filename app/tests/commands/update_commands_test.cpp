/*
 * Tests checking for and applying an update with the real updater service against a fake HTTP
 * feed, with signatures made by a test key. A test builds the service with start_service, puts a
 * release on the server with offer and calls check or apply; it then reads the answer, the
 * recorded events, the service's state and what the installer was given. The feed's address
 * travels through an environment variable that has to be set before the service is built. One test
 * uses the real installer as another user to meet a folder without write permission.
 */
#include "update_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "fake_http_server.hpp"
#include "test_support.hpp"
#include "update_test_support.hpp"

namespace vellumtrack::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using updater::UpdateErrorKind;
using updater::UpdatePhase;
using updater::UpdateState;
using vellumtrack::testing::FakeHttpServer;
using vellumtrack::testing::FakeReply;
using vellumtrack::testing::MinisignTestKey;
using vellumtrack::testing::RecordingInstaller;
using vellumtrack::testing::RefusingPort;
using vellumtrack::testing::respond;

struct SentEvent {
    std::string window;  // "*" for every window
    std::string name;
    ordered_json payload;
};

// Keeps all events in one list, whichever window they go to, so that a test can check their order
// across windows. The mutex lets events come from another thread.
class RecordingEvents final : public AppEvents {
  public:
    void emit_to_all(std::string_view event, const ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({"*", std::string(event), payload});
    }
    void emit_to_window(std::string_view label, std::string_view event,
                        const ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({std::string(label), std::string(event), payload});
    }
    std::vector<SentEvent> sent() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so the caller can walk the list after the lock is given back.
        return sent_;
    }
    // The phases of the "update-state-changed" events, in order.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        // Goes through sent(), which takes the lock. This method must not hold it as well, since a
        // std::mutex cannot be locked twice by one thread.
        for (const auto& event : sent()) {
            if (event.name == kUpdateStateChangedEvent) {
                out.push_back(event.payload.at("phase").get<std::string>());
            }
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<SentEvent> sent_;
};

// The configuration document as the program carries it, with a real-looking feed.
std::string configuration_text(
    const std::string& pubkey,
    const std::string& endpoint = "https://updates.example.org/latest.json") {
    ordered_json config = {
        {"productName", "Vellumtrack"},
        {"version", "1.1.0"},
        {"identifier", "app.vellumtrack.desktop"},
        {"plugins", {{"updater", {{"endpoints", {endpoint}}, {"pubkey", pubkey}}}}},
    };
    return config.dump(2);
}

class UpdateCommandsTest : public ::testing::Test {
  protected:
    // The variable belongs to the whole process; left set, it would point later tests at a server
    // that is gone.
    void TearDown() override { ::unsetenv(updater::kUpdateEndpointVariable); }

    // The service as the program builds it, with the feed pointed at `endpoint` through the
    // environment.
    void start_service(const std::string& endpoint, const std::string& config) {
        // Comes before the service is built. Otherwise the service would get the public address
        // that stands in the configuration text.
        ASSERT_EQ(::setenv(updater::kUpdateEndpointVariable, endpoint.c_str(), 1), 0);
        // Kept because check and apply hand the same text to the commands, which look at it before
        // they use the service.
        config_text_ = config;
        service_ = updater::new_updater_service(config_text_, installer_);
    }
    void start_service() {
        start_service(server_.base_url() + "/latest.json", configuration_text(key_.pubkey()));
    }

    void offer(const std::string& version, const nlohmann::json& notes, const std::string& package,
               const std::string& signature) {
        // The manifest names the package's address on the same server. A test that wants another
        // reply for the package sets that route again after this call.
        server_.set_route(
            "/latest.json",
            respond(200, testing::release_manifest(version, notes, server_.base_url() + "/package",
                                                   signature)));
        FakeReply reply = respond(200, package);
        // Read when the release is offered, so a test that wants no announced length must clear
        // the flag before it calls offer.
        reply.announce_length = announce_length_;
        server_.set_route("/package", reply);
    }
    void offer(const std::string& package) { offer("1.2.0", "修正", package, key_.sign(package)); }

    CommandResult check() {
        // The service goes in as a plain pointer, so a test that resets service_ gets the
        // behaviour for a null one.
        return written_result<commands::CheckForUpdate>(
            check_for_update(config_text_, service_.get(), events_));
    }
    CommandResult apply() {
        return written_result<commands::ApplyUpdate>(
            apply_update(config_text_, service_.get(), events_));
    }

    FakeHttpServer server_;
    MinisignTestKey key_;
    // Shared by every service a test builds, so installs and restarts add up across the cases of a
    // table.
    std::shared_ptr<RecordingInstaller> installer_ = std::make_shared<RecordingInstaller>();
    RecordingEvents events_;
    std::string config_text_;
    // Declared after the server and the events, and so destroyed before them.
    std::unique_ptr<updater::UpdaterService> service_;
    bool announce_length_ = true;
};

TEST(UpdateBuildGuard, RefusesConfigurationTextWithAPlaceholderAnywhere) {
    struct Case {
        std::string text;
        bool refused;
    };
    // The whole text is searched, not certain fields, and letter by letter: the placeholder key
    // counts even inside the product name, but in other letter case it does not.
    const Case cases[] = {
        {configuration_text("cHVia2V5"), false},
        {configuration_text("REPLACE_ME_WITH_MINISIGN_PUBLIC_KEY"), true},
        {configuration_text("cHVia2V5", "https://updates.vellumtrack.invalid/latest.json"), true},
        {R"({"productName":"x REPLACE_ME_WITH_MINISIGN_PUBLIC_KEY"})", true},  // any section
        {R"({"x":"replace_me_with_minisign_public_key"})", false},             // letter case counts
        {R"({"x":"UPDATES.VELLUMTRACK.INVALID"})", false},
    };
    for (const auto& c : cases) {
        const auto guard = ensure_update_configured_build(c.text);
        // A guard that converts to false carries the refusal.
        EXPECT_EQ(!guard, c.refused) << c.text;
        if (!guard) {
            EXPECT_EQ(guard.error(),
                      "このビルドには更新の配信先が設定されていません（開発用ビルドです）");
        }
    }
}

TEST_F(UpdateCommandsTest, GuardAndMissingServiceAnswerTheirTextsAndTouchNothing) {
    start_service(server_.base_url() + "/latest.json",
                  configuration_text("REPLACE_ME_WITH_MINISIGN_PUBLIC_KEY"));
    for (const auto& answer : {check(), apply()}) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(),
                  "このビルドには更新の配信先が設定されていません（開発用ビルドです）");
    }
    // The service exists and has a feed, so an unchanged state shows that the guard answers before
    // the service is asked.
    EXPECT_EQ(service_->snapshot_update_state(), UpdateState{});

    // The configuration has to be a good one first, or the guard would answer again and the
    // missing service would not be reached.
    config_text_ = configuration_text(key_.pubkey());
    service_.reset();
    for (const auto& answer : {check(), apply()}) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "更新モジュールが初期化されていません");
    }
    EXPECT_TRUE(events_.sent().empty());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateCommandsTest, PlaceholderFeedStaysIdleAndSilent) {
    // These placeholders are not the ones the build guard looks for, so the commands get past it
    // and meet a service that is not configured.
    const std::string configs[] = {
        configuration_text("__PLACEHOLDER_PUBKEY__"),
        configuration_text(key_.pubkey(), "__PLACEHOLDER_ENDPOINT__"),
    };
    for (const auto& config : configs) {
        // The environment still names the fake feed. That no request arrives shows it does not
        // make up for a placeholder in the configuration.
        start_service(server_.base_url() + "/latest.json", config);
        ASSERT_FALSE(service_->configured()) << config;
        const auto checked = check();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "更新を確認できませんでした（Unknown）");
        const auto applied = apply();
        ASSERT_FALSE(applied);
        // Apply has its own text here: where check reports a failure, apply says that there is
        // nothing to apply.
        EXPECT_EQ(applied.error(), "適用できる更新がありません");
        EXPECT_EQ(service_->snapshot_update_state(), UpdateState{});
    }
    EXPECT_TRUE(events_.sent().empty());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateCommandsTest, CheckAnswersWhatTheFeedSays) {
    // Gives an address that refuses connections, for a feed that cannot be reached at all.
    RefusingPort refusing;
    struct Case {
        const char* name;
        std::string endpoint;  // empty: the fake feed
        FakeReply manifest;
        std::string answer;  // the JSON answer, or the error text
        bool resolved;
    };
    const auto manifest = [&](const std::string& version, const nlohmann::json& notes) {
        return respond(200,
                       testing::release_manifest(version, notes, server_.base_url() + "/package",
                                                 key_.sign("package")));
    };
    // The running version is 1.1.0. Semantic versioning ranks 1.1.0-rc.1 below it, so that one is
    // not offered. Notes are trimmed, the ideographic space included, and notes with nothing left
    // become null. A 503 counts as a network failure, while a reply of 200 with an unusable
    // manifest is the server's.
    const Case cases[] = {
        {"same version", "", manifest("1.1.0", "x"),
         R"({"available":false,"version":null,"notes":null,"current_version":"1.1.0"})", true},
        {"older version", "", manifest("1.0.9", "x"),
         R"({"available":false,"version":null,"notes":null,"current_version":"1.1.0"})", true},
        {"pre-release of the running version", "", manifest("1.1.0-rc.1", "x"),
         R"({"available":false,"version":null,"notes":null,"current_version":"1.1.0"})", true},
        {"newer version", "", manifest("1.2.0", "\n\u3000- 修正\n"),
         R"({"available":true,"version":"1.2.0","notes":"- 修正","current_version":"1.1.0"})",
         true},
        {"blank notes", "", manifest("1.10.0", "\u3000 \n"),
         R"({"available":true,"version":"1.10.0","notes":null,"current_version":"1.1.0"})", true},
        {"no notes", "", manifest("2.0.0", nullptr),
         R"({"available":true,"version":"2.0.0","notes":null,"current_version":"1.1.0"})", true},
        {"corrupt manifest", "", respond(200, R"({"version":"1.2.0","platforms":)"),
         "更新を確認できませんでした（Server）", false},
        {"no package for this platform", "", respond(200, R"({"version":"1.2.0","platforms":{}})"),
         "更新を確認できませんでした（Server）", false},
        {"server error", "", respond(503), "更新を確認できませんでした（Network）", false},
        {"unreachable feed", refusing.base_url() + "/latest.json", respond(200, ""),
         "更新を確認できませんでした（Network）", false},
        {"feed without https", "http://updates.example.org/latest.json", respond(200, ""),
         "更新を確認できませんでした（NotConfigured）", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.set_route("/latest.json", c.manifest);
        start_service(c.endpoint.empty() ? server_.base_url() + "/latest.json" : c.endpoint,
                      configuration_text(key_.pubkey()));
        // The recorder keeps the events of earlier cases, so each case counts from here.
        const auto before = events_.sent().size();
        const auto answer = check();
        ASSERT_EQ(answer.ok(), c.resolved);
        EXPECT_EQ(answer ? answer.value() : answer.error(), c.answer);

        const auto sent = events_.sent();
        ASSERT_EQ(sent.size(), before + 2);  // checking, then the outcome, to every window
        EXPECT_EQ(sent[before].window, "*");
        EXPECT_EQ(sent[before].payload,
                  updater::update_state_json(updater::phase_only(UpdatePhase::Checking)));
        EXPECT_EQ(sent[before + 1].window, "*");
        // The last event must equal the state the service holds afterwards, so a window that
        // follows events and one that asks for the state see the same.
        EXPECT_EQ(sent[before + 1].payload,
                  updater::update_state_json(service_->snapshot_update_state()));
    }
}

TEST_F(UpdateCommandsTest, ApplyReportsEveryPieceInOrderThenInstallsAndRestarts) {
    // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
    // Four bytes and 300,000 more make 300,004, enough to arrive in several pieces.
    const std::string package =
        "\x7f"
        "ELF" +
        std::string(300'000, 'v');
    start_service();
    offer(package);

    const auto answer = apply();
    ASSERT_TRUE(answer) << answer.error();
    // A successful apply has no value of its own, so its JSON answer is null.
    EXPECT_EQ(answer.value(), "null");
    EXPECT_EQ(installer_->installed(), std::vector<std::string>{package});
    EXPECT_EQ(installer_->restarts(), 1);

    const auto sent = events_.sent();
    // Three opening events and at least one pair for a piece.
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent[0].payload.at("phase"), "checking");
    EXPECT_EQ(sent[1].payload.at("phase"), "available");
    // Sent before the first byte arrives, so the length is not known yet. The notes are null
    // although the release has some: the downloading state does not carry them.
    EXPECT_EQ(sent[2].payload.dump(),
              R"({"phase":"downloading","version":"1.2.0","downloadedBytes":0,"totalBytes":null,)"
              R"("percent":null,"error":null,"notes":null})");
    // Then per piece: the state to every window, then the progress to the main window alone.
    ASSERT_EQ((sent.size() - 3) % 2, 0u);
    std::uint64_t previous = 0;
    // Starts after the three opening events and takes two at a time to the end. On success nothing
    // follows the last piece: neither the install nor the restart sends an event.
    for (std::size_t i = 3; i < sent.size(); i += 2) {
        const auto& state = sent[i];
        const auto& progress = sent[i + 1];
        ASSERT_EQ(state.window, "*");
        ASSERT_EQ(state.name, "update-state-changed");
        ASSERT_EQ(progress.window, "main");
        ASSERT_EQ(progress.name, "update-download-progress");
        const auto downloaded = progress.payload.at("downloaded").get<std::uint64_t>();
        // Strictly more each time: a piece that adds nothing must not be reported.
        EXPECT_GT(downloaded, previous);
        EXPECT_EQ(state.payload.at("downloadedBytes"), downloaded);
        EXPECT_EQ(progress.payload.at("total"), package.size());
        EXPECT_EQ(state.payload.at("totalBytes"), package.size());
        // Whole percent, rounded down: 150,000 of 300,004 bytes give 49, and only the last byte
        // gives 100.
        EXPECT_EQ(state.payload.at("percent"), downloaded * 100 / package.size());
        EXPECT_EQ(state.payload.at("version"), "1.2.0");
        EXPECT_TRUE(state.payload.at("notes").is_null());
        // Position 0 is the brace and 1 the quote, so a find at 2 means that this key comes first.
        EXPECT_EQ(progress.payload.dump().find("downloaded"), 2u);  // key order: downloaded, total
        previous = downloaded;
    }
    EXPECT_EQ(previous, package.size());
    EXPECT_GT(sent.size(), 5u) << "the package should arrive in several pieces";
}

TEST_F(UpdateCommandsTest, ApplyWithoutAnnouncedLengthHasNoTotalAndNoPercent) {
    const std::string package(100'000, 'w');
    // Before offer, which copies the flag into the reply.
    announce_length_ = false;
    start_service();
    offer(package);
    ASSERT_TRUE(apply());
    // Starting at 0 also catches the case of no progress event at all, since the check at the end
    // would then fail.
    std::uint64_t last = 0;
    for (const auto& event : events_.sent()) {
        if (event.name == kUpdateDownloadProgressEvent) {
            EXPECT_TRUE(event.payload.at("total").is_null());
            last = event.payload.at("downloaded").get<std::uint64_t>();
        } else if (event.payload.at("phase") == "downloading") {
            EXPECT_TRUE(event.payload.at("totalBytes").is_null());
            EXPECT_TRUE(event.payload.at("percent").is_null());
        }
    }
    EXPECT_EQ(last, package.size());
}

// Covers a wrong signature, a wrong key, an unreadable signature and a missing package.
TEST_F(UpdateCommandsTest, ApplyRefusesPackagesThatDoNotVerifyAndInstallsNothing) {
    const std::string package =
        "\x7f"
        "ELF genuine";
    // A second key, whose signatures are well formed but do not match the public key in the
    // configuration.
    const MinisignTestKey stranger;
    struct Case {
        const char* name;
        std::string signature;
        FakeReply package_reply;
        std::string error;
        std::vector<std::string> phases;
    };
    // The signature is checked once the whole package is there. The first "downloading" comes
    // before any byte and the second with the only piece of this small package; a 404 brings no
    // piece, so that case has just one.
    const Case cases[] = {
        {"signature of other bytes",
         key_.sign("\x7f"
                   "ELF tampered"),
         respond(200, package),
         "更新の適用に失敗しました（Signature）",
         {"checking", "available", "downloading", "downloading", "failed"}},
        {"signed with another key",
         stranger.sign(package),
         respond(200, package),
         "更新の適用に失敗しました（Signature）",
         {"checking", "available", "downloading", "downloading", "failed"}},
        {"signature not base64",
         "%%%",
         respond(200, package),
         "更新の適用に失敗しました（Signature）",
         {"checking", "available", "downloading", "downloading", "failed"}},
        {"package missing",
         key_.sign(package),
         respond(404),
         "更新の適用に失敗しました（Network）",
         {"checking", "available", "downloading", "failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_service();
        offer("1.2.0", "修正", package, c.signature);
        // Replaces the route that offer has set, so that the manifest stays good while the package
        // itself can be missing.
        server_.set_route("/package", c.package_reply);
        // The events of earlier cases are still in the list; only the phases after this point
        // belong to this one.
        const auto before = events_.phases().size();

        const auto answer = apply();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        const auto phases = events_.phases();
        EXPECT_EQ(
            std::vector<std::string>(phases.begin() + static_cast<long>(before), phases.end()),
            c.phases);
        const auto state = service_->snapshot_update_state();
        EXPECT_EQ(state.phase, UpdatePhase::Failed);
        // A failed state drops the version that was being downloaded.
        EXPECT_FALSE(state.version.has_value());
        // The installer is shared by all cases, so an install in any earlier one would show here
        // too.
        EXPECT_TRUE(installer_->installed().empty());
        EXPECT_EQ(installer_->restarts(), 0);
    }
}

TEST_F(UpdateCommandsTest, ApplyNeedsItsOwnCheckToFindARelease) {
    struct Case {
        const char* name;
        FakeReply manifest;
        UpdateState state;
    };
    // The signature "s" is no real one. It does not matter, because a version that is not newer
    // ends the command before a package is fetched.
    const Case cases[] = {
        {"up to date",
         respond(200,
                 testing::release_manifest("1.1.0", nullptr, server_.base_url() + "/package", "s")),
         updater::phase_only(UpdatePhase::UpToDate)},
        {"corrupt manifest", respond(200, "not json"),
         updater::failed_state(UpdateErrorKind::Server)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_service();
        server_.set_route("/latest.json", c.manifest);
        const auto answer = apply();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "適用できる更新がありません");
        // The user reads the same text both times, but the state keeps what apply's own check
        // found: up to date, or failed with its kind.
        EXPECT_EQ(service_->snapshot_update_state(), c.state);
    }
    // The package's address was in the first manifest, so this shows that it was not fetched.
    for (const auto& request : server_.requests()) {
        EXPECT_EQ(request.target(), "/latest.json");
    }
}

// Installed by the package manager: the update comes from there, and this command neither asks
// the feed nor downloads nor changes anything. The check still tells what is new.
TEST_F(UpdateCommandsTest, ApplyLeavesAProgramThatTheSystemOwnsToItsPackageManager) {
    start_service();
    offer(
        "\x7f"
        "ELF new");
    // Makes the installer say beforehand that the program cannot be replaced. Apply has to ask
    // this first, before the feed and before any event.
    installer_->replaceable_error =
        updater::UpdaterError{updater::UpdaterErrorCode::SystemManaged,
                              "/usr/bin/vellumtrack belongs to a system package"};
    const auto answer = apply();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "Vellumtrack はシステムのパッケージマネージャーで導入されているため、アプリからは"
              "更新できません。更新はパッケージマネージャー（apt など）から受け取ってください。");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(events_.sent().empty());
    EXPECT_EQ(service_->snapshot_update_state(), updater::phase_only(UpdatePhase::Idle));
    EXPECT_TRUE(installer_->installed().empty());
    EXPECT_EQ(installer_->restarts(), 0);

    // The same installer error is still set here; check does not let it stand in the way.
    const auto checked = check();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(nlohmann::json::parse(*checked)["version"], "1.2.0");
}

// The answer of apply_update over the real installer of `program`, asked as a user other than
// root (root's writes no permission stops): in a child that drops to "nobody" when the tests run
// as root, with the folder read-only otherwise.
std::string apply_answer_as_another_user(const std::string& config, const fs::path& program) {
    // Builds the service and the installer inside the call, so that in the forked case all of it
    // is made and used under the other user's rights.
    const auto answer = [&] {
        RecordingEvents events;
        auto service = updater::new_updater_service(
            config, std::make_shared<updater::ExecutableInstaller>(program));
        const auto applied = apply_update(config, service.get(), events);
        return applied ? std::string("resolved") : applied.error();
    };
    if (::geteuid() != 0) {
        // Taking the write permission away is enough for a user who is not root. It is given back
        // before returning, so that the temporary folder can be removed.
        fs::permissions(program.parent_path(), fs::perms(0555));
        const std::string text = answer();
        fs::permissions(program.parent_path(), fs::perms(0755));
        return text;
    }
    // Carries the answer from the child back to this process, since the child's memory is a copy.
    int channel[2];
    if (::pipe(channel) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // The group goes first: once the user is no longer root, the process may not change its
        // group. The real, effective and saved ids are all set, so no way back to root remains.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(90);
        }
        const std::string text = answer();
        // The child leaves through _exit in either case. A normal return would carry on with the
        // tests in a second process, and exit would run the parent's exit handlers there.
        const bool sent =
            ::write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(sent ? 0 : 91);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    // Ends when no writer is left, which is why the parent closes its own write end first; with it
    // open, this read would wait forever. Reading comes before waitpid so that the child cannot
    // block on a full pipe.
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    // A failed fork is noticed only here: with no child the pipe has no writer, so the loop above
    // ends at once with an empty text. The exit codes 90 and 91 also end up here.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "the child failed";
    }
    return text;
}

// A copy of the program in a folder this user cannot write to, which no package lists: the
// answer names the folder, and does not send the user to a package manager.
TEST_F(UpdateCommandsTest, ApplyIntoAFolderThatCannotBeWrittenNamesTheFolder) {
    // Only the environment variable and the configuration text are used from this; the helper
    // builds a service of its own from them.
    start_service();
    offer(
        "\x7f"
        "ELF new");
    core::testing::TempFolder temp;
    const fs::path folder = temp / "Vellumtrack 1.1";
    fs::create_directories(folder);
    // Lets the other user enter the folders and reach the program without being able to write
    // there. Without this, a closed parent folder could be what fails.
    fs::permissions(temp.path(), fs::perms(0755));
    fs::permissions(folder, fs::perms(0755));
    const fs::path program = folder / "vellumtrack";
    core::testing::put(program,
                       "\x7f"
                       "ELF old");
    fs::permissions(program, fs::perms(0755));

    EXPECT_EQ(apply_answer_as_another_user(config_text_, program),
              "Vellumtrack のフォルダ（" + folder.string() +
                  "）に書き込めないため、アプリからは更新できません。このフォルダに書き込めるように"
                  "するか、書き込めるフォルダに Vellumtrack "
                  "を置き直してから、もう一度お試しください。");
    // The old program must still be there byte for byte, and the missing requests show that the
    // folder was tried before the feed.
    EXPECT_EQ(core::testing::slurp(program),
              "\x7f"
              "ELF old");
    EXPECT_TRUE(server_.requests().empty());
}

// The texts stay the kinds' names; why it failed goes to the program's log line.
TEST_F(UpdateCommandsTest, TheReasonOfAFailedInstallIsLogged) {
    start_service();
    offer(
        "\x7f"
        "ELF new");
    // Unlike replaceable_error, this one strikes after the download and the signature check, when
    // the package is handed over.
    installer_->install_error = updater::UpdaterError{
        updater::UpdaterErrorCode::Io, "the update cannot be written: No space left on device"};
    ::testing::internal::CaptureStderr();
    const auto answer = apply();
    // Taken before the first ASSERT, which may leave the test; the capture would then stay on for
    // the tests after it.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(answer);
    // An Io error has no name of its own for the user and shows as Unknown, so the log line is the
    // only place that tells of the full disk.
    EXPECT_EQ(answer.error(), "更新の適用に失敗しました（Unknown）");
    EXPECT_NE(log.find("[updater] 更新の適用に失敗: the update cannot be written: No space left on "
                       "device\n"),
              std::string::npos)
        << log;
}

TEST_F(UpdateCommandsTest, AFailedRestartIsReported) {
    start_service();
    offer(
        "\x7f"
        "ELF new");
    // Here the install itself succeeds and only the step after it fails.
    installer_->restart_error =
        updater::UpdaterError{updater::UpdaterErrorCode::Restart, "exec failed"};
    const auto answer = apply();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "更新の適用に失敗しました（Unknown）");
    // Without this last event the windows would stay at the downloading phase.
    EXPECT_EQ(events_.phases().back(), "failed");
}

TEST_F(UpdateCommandsTest, RegisteredCommandsRunAsTasks) {
    start_service();
    offer("package");
    std::deque<std::function<void()>> tasks;
    // Only queues the tasks. The test runs them by hand and can look at the time between dispatch
    // and the work.
    CommandDispatcher dispatcher([&](std::function<void()> task) { tasks.push_back(task); });
    register_update_commands(dispatcher, service_.get(), events_, config_text_);

    std::optional<CommandReply> reply;
    ASSERT_TRUE(dispatcher.dispatch("check_for_update", nlohmann::ordered_json::object(),
                                    Responder([&](CommandReply r) { reply = std::move(r); })));
    // Dispatch must return without an answer, because the check waits on the network and would
    // otherwise hold up the caller.
    EXPECT_FALSE(reply.has_value());
    ASSERT_EQ(tasks.size(), 1u);
    tasks.front()();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->resolved);
    EXPECT_EQ(reply->json,
              R"({"available":true,"version":"1.2.0","notes":"修正","current_version":"1.1.0"})");
    // Apply is only looked up, not run; its behaviour is tested above without the dispatcher.
    EXPECT_TRUE(dispatcher.has_body<commands::ApplyUpdate>());
}

}  // namespace
}  // namespace vellumtrack::app
