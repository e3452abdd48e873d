/*
 * Drives UpdaterService through checking, downloading, installing and restarting against a local
 * HTTP server and an installer that only records. offer() publishes a signed release,
 * run_update_check finds it and the service remembers it, and install_pending_update fetches and
 * installs what was remembered. The tests compare the returned state, the states sent to the
 * listener, the logged warnings and the requests that reached the server. Several check what must
 * not happen, such as a second request or a followed redirect.
 */
#include "updater_service.hpp"

#include <gtest/gtest.h>

#include "fake_http_server.hpp"
#include "update_test_support.hpp"

namespace vellumtrack::updater {
namespace {

using vellumtrack::testing::FakeHttpServer;
using vellumtrack::testing::FakeReply;
using vellumtrack::testing::MinisignTestKey;
using vellumtrack::testing::RecordingInstaller;
using vellumtrack::testing::RefusingPort;
using vellumtrack::testing::respond;

// GoogleTest builds a new fixture for every test, so routes, events and warnings start out empty.
// The listener and the warning callback write into the fixture, and so must not be used after it
// is gone.
class UpdaterServiceTest : public ::testing::Test {
  protected:
    // With no addresses given, the service asks the fixture's own server. It trusts the fixture's
    // key, the one offer() signs with, and runs as 1.1.0, so 1.2.0 is newer and 1.1.0 is not.
    std::unique_ptr<UpdaterService> make_service(std::vector<std::string> endpoints = {}) {
        UpdaterConfig config;
        config.configured = true;
        config.endpoints =
            endpoints.empty() ? std::vector{server.base_url() + "/latest.json"} : endpoints;
        config.pubkey = key.pubkey();
        config.current_version = "1.1.0";
        return std::make_unique<UpdaterService>(
            config, installer, [this](const std::string& line) { warnings.push_back(line); });
    }

    // Publishes the manifest and the package together, signed to match. A later call replaces both
    // routes, which is how a test changes what the server offers between two checks.
    void offer(const std::string& version, const std::string& package) {
        server.set_route(
            "/latest.json",
            respond(200, testing::release_manifest(version, "notes", server.base_url() + "/package",
                                                   key.sign(package))));
        server.set_route("/package", respond(200, package));
    }

    // Counts requests since the fixture was made. Clearing the events does not reset it.
    std::size_t requests_for(const std::string& target) const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) {
            count += request.target() == target ? 1 : 0;
        }
        return count;
    }

    FakeHttpServer server;
    MinisignTestKey key;
    // Shared with the service, so a test can set errors on it and read what was installed.
    std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
    std::vector<UpdateState> events;
    std::vector<std::string> warnings;
    StateListener record = [this](const UpdateState& state) { events.push_back(state); };
};

TEST_F(UpdaterServiceTest, UnconfiguredFeedIsNeverAsked) {
    // The address and key are good and only the configured flag is left unset, so the flag alone
    // must keep the service from asking.
    UpdaterConfig config;
    config.endpoints = {server.base_url() + "/latest.json"};
    config.pubkey = key.pubkey();
    config.current_version = "1.1.0";
    UpdaterService service(config, installer);
    EXPECT_FALSE(service.configured());
    EXPECT_EQ(service.run_update_check(record), UpdateState{});
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdaterServiceTest, AFailedCheckKeepsTheReleaseFoundBefore) {
    const auto service = make_service();
    offer("1.2.0",
          "\x7f"
          "ELF new program");
    ASSERT_EQ(service->run_update_check(record).phase, UpdatePhase::Available);

    // Only the manifest route breaks. The package route still works, so the release remembered
    // from the first check can be installed.
    server.set_route("/latest.json", respond(500));
    EXPECT_EQ(service->run_update_check(record), failed_state(UpdateErrorKind::Network));
    ASSERT_EQ(warnings.size(), 1u);
    // The Japanese text means "update check failed".
    EXPECT_TRUE(warnings[0].starts_with("更新確認に失敗: ")) << warnings[0];

    // Installing works although the state is now failed: what matters is the remembered release,
    // not the last phase.
    EXPECT_TRUE(service->install_pending_update(record, {}).installed);
    EXPECT_EQ(installer->installed(), std::vector<std::string>{"\x7f"
                                                               "ELF new program"});
}

TEST_F(UpdaterServiceTest, FindingNoNewerReleaseDropsTheOneFoundBefore) {
    const auto service = make_service();
    offer("1.2.0", "package");
    ASSERT_EQ(service->run_update_check(record).phase, UpdatePhase::Available);
    // Offers the version already running, which is not newer.
    offer("1.1.0", "package");
    EXPECT_EQ(service->run_update_check(record), phase_only(UpdatePhase::UpToDate));

    // With the remembered release gone, the attempt fails before anything is downloaded, and the
    // listener is told as well.
    const auto nothing = service->install_pending_update(record, {});
    EXPECT_FALSE(nothing.installed);
    EXPECT_EQ(nothing.state, failed_state(UpdateErrorKind::Unknown));
    EXPECT_EQ(events.back(), failed_state(UpdateErrorKind::Unknown));
    EXPECT_EQ(requests_for("/package"), 0u);
}

TEST_F(UpdaterServiceTest, BusyPhasesLeaveTheStateAloneAndAskNothing) {
    const auto service = make_service();
    const std::string package(200'000, 'p');
    offer("1.2.0", package);

    std::vector<UpdateState> nested;
    // The listener runs in the middle of the check, so calling the service from it meets the
    // Checking phase. The test on nested keeps this to one call. The inner check reports to
    // record, so any state it sent would show up in events.
    StateListener reenter = [&](const UpdateState& state) {
        events.push_back(state);
        if (state.phase == UpdatePhase::Checking && nested.empty()) {
            nested.push_back(service->run_update_check(record));
        }
    };
    ASSERT_EQ(service->run_update_check(reenter).phase, UpdatePhase::Available);
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0], phase_only(UpdatePhase::Checking));
    EXPECT_EQ(events.size(), 2u);  // checking, available: the nested check sent nothing
    EXPECT_EQ(requests_for("/latest.json"), 1u);

    events.clear();
    nested.clear();
    std::vector<bool> nested_installed;
    // The progress callback does the same during a download: both a check and a second install
    // must return the Downloading state and do nothing else. Only the first progress call tries
    // it.
    const auto applied =
        service->install_pending_update(record, [&](std::uint64_t, std::optional<std::uint64_t>) {
            if (nested.empty()) {
                // Downloading states have already been recorded by now, so the count is compared
                // with its value just before.
                const auto before = events.size();
                nested.push_back(service->run_update_check(record));
                const auto second = service->install_pending_update(record, {});
                nested.push_back(second.state);
                nested_installed.push_back(second.installed);
                EXPECT_EQ(events.size(), before);
            }
        });
    EXPECT_TRUE(applied.installed);
    ASSERT_EQ(nested.size(), 2u);
    EXPECT_EQ(nested[0].phase, UpdatePhase::Downloading);
    EXPECT_EQ(nested[1].phase, UpdatePhase::Downloading);
    EXPECT_EQ(nested_installed, std::vector<bool>{false});
    // Still the one request from the first check, as the server's record was not cleared.
    EXPECT_EQ(requests_for("/latest.json"), 1u);
    EXPECT_EQ(requests_for("/package"), 1u);
    EXPECT_EQ(installer->installed().size(), 1u);
}

TEST_F(UpdaterServiceTest, EndpointsAreAskedInTurnAndTheLastFailureCounts) {
    RefusingPort refusing;
    offer("1.2.0", "package");
    // The first address refuses the connection and the second answers, so the check succeeds.
    EXPECT_EQ(
        make_service({refusing.base_url() + "/latest.json", server.base_url() + "/latest.json"})
            ->run_update_check(record)
            .phase,
        UpdatePhase::Available);
    // A reply that is not valid JSON is a Server failure, a refused connection a Network failure.
    // Trying the two in both orders shows that the later one decides the result.
    server.set_route("/broken.json", respond(200, "{"));
    EXPECT_EQ(
        make_service({refusing.base_url() + "/latest.json", server.base_url() + "/broken.json"})
            ->run_update_check(record),
        failed_state(UpdateErrorKind::Server));
    EXPECT_EQ(
        make_service({server.base_url() + "/broken.json", refusing.base_url() + "/latest.json"})
            ->run_update_check(record),
        failed_state(UpdateErrorKind::Network));
}

TEST_F(UpdaterServiceTest, ApplyFailuresAreLoggedAndLeaveOnlyTheKind) {
    struct Case {
        const char* name;
        FakeReply package_reply;
        std::optional<UpdaterError> install_error;
        UpdateErrorKind kind;
        std::string log;
    };
    FakeReply redirect = respond(302);
    // The redirect leads to a path that is counted at the end of the test. Header lines must bring
    // their own line ending.
    redirect.extra_headers = "Location: " + server.base_url() + "/elsewhere\r\n";
    // An empty log means that the wording is not compared; exactly one warning is still required.
    const Case cases[] = {
        {"not found", respond(404), std::nullopt, UpdateErrorKind::Network,
         "更新の適用に失敗: Download request failed with status: 404"},
        {"redirected to plain http", redirect, std::nullopt, UpdateErrorKind::Network, ""},
        {"installer fails", respond(200, "package"),
         UpdaterError{UpdaterErrorCode::Io, "the update cannot be written: denied"},
         UpdateErrorKind::Unknown, "更新の適用に失敗: the update cannot be written: denied"},
    };
    for (const auto& c : cases) {
        // Each case gets a new service and a fresh offer, so that the failure before it leaves no
        // trace.
        const auto service = make_service();
        offer("1.2.0", "package");
        ASSERT_EQ(service->run_update_check(record).phase, UpdatePhase::Available) << c.name;
        // The reply is swapped only after the check, so the release is found and the failure falls
        // in the apply step.
        server.set_route("/package", c.package_reply);
        // The installer is shared by all cases, so its error is set every time, also to none.
        installer->install_error = c.install_error;
        warnings.clear();
        const auto applied = service->install_pending_update(record, {});
        EXPECT_FALSE(applied.installed) << c.name;
        EXPECT_EQ(applied.state, failed_state(c.kind)) << c.name;
        EXPECT_EQ(service->snapshot_update_state(), failed_state(c.kind)) << c.name;
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        if (!c.log.empty()) {
            EXPECT_EQ(warnings[0], c.log) << c.name;
        }
    }
    // No case may have followed the redirect.
    EXPECT_EQ(requests_for("/elsewhere"), 0u);
}

TEST_F(UpdaterServiceTest, AFailedRestartTurnsTheStateFailed) {
    const auto service = make_service();
    offer("1.2.0", "package");
    ASSERT_EQ(service->run_update_check(record).phase, UpdatePhase::Available);
    ASSERT_TRUE(service->install_pending_update(record, {}).installed);
    // Set only after the install has succeeded, so the restart is the step that fails. A real
    // restart would not return on success.
    installer->restart_error = UpdaterError{UpdaterErrorCode::Restart, "cannot start"};
    EXPECT_EQ(service->restart_installed(record), failed_state(UpdateErrorKind::Unknown));
    EXPECT_EQ(events.back(), failed_state(UpdateErrorKind::Unknown));
    // The restart is tried once and not repeated.
    EXPECT_EQ(installer->restarts(), 1);
}

TEST_F(UpdaterServiceTest, AnnouncementsThatFailChangeNothing) {
    const auto service = make_service();
    offer("1.2.0", std::string(100'000, 'p'));
    // A listener that throws must not change the outcome: the check still finds the release.
    const StateListener throwing = [](const UpdateState&) { throw std::runtime_error("gone"); };
    EXPECT_EQ(service->run_update_check(throwing).phase, UpdatePhase::Available);
    // Here both the listener and the progress callback throw, yet the program is installed and all
    // 100,000 bytes are counted.
    const auto applied = service->install_pending_update(
        throwing,
        [](std::uint64_t, std::optional<std::uint64_t>) { throw std::runtime_error("x"); });
    EXPECT_TRUE(applied.installed);
    EXPECT_EQ(applied.state.downloaded_bytes, 100'000u);
}

}  // namespace
}  // namespace vellumtrack::updater
