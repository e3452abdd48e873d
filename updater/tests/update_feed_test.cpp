/*
 * Follows the updater's settings from JSON to a feed that can be opened. is_update_configured
 * judges the plugins section, read_updater_config takes the fields out of the whole configuration
 * and applies an override address, and UpdateFeed::open checks the addresses and the current
 * version. The stages are not equally strict: an empty address passes the first and is refused by
 * the last.
 */
#include "update_feed.hpp"

#include <gtest/gtest.h>

namespace vellumtrack::updater {
namespace {

using nlohmann::json;

constexpr const char* kKey = "cHVibGljIGtleQ==";

// A discarded JSON value means "leave this key out", which differs from a null that would be
// written. The section starts as an object, so it stays one even if both keys are left out.
json updater_section(json endpoints, json pubkey) {
    json section = json::object();
    if (!endpoints.is_discarded()) {
        section["endpoints"] = std::move(endpoints);
    }
    if (!pubkey.is_discarded()) {
        section["pubkey"] = std::move(pubkey);
    }
    return json{{"updater", section}};
}

TEST(UpdateConfigured, NeedsRealEndpointsAndAKey) {
    // The marker that makes updater_section omit a key.
    const json missing = json::value_t::discarded;
    const json address = json::array({"https://releases.example.org/latest.json"});
    struct Case {
        const char* name;
        json plugins;
        bool configured;
    };
    // A placeholder needs more than the bare prefix: "__PLACEHOLDER_" passes as a key, while
    // "__PLACEHOLDER__" is already refused as an address. One placeholder among the addresses is
    // enough to make the whole feed count as unconfigured. Values of the wrong type give false
    // instead of an exception.
    const Case cases[] = {
        {"both set", updater_section(address, kKey), true},
        {"an empty address passes", updater_section(json::array({""}), kKey), true},
        {"key is the prefix alone", updater_section(address, "__PLACEHOLDER_"), true},
        {"no plugins", json::object(), false},
        {"plugins not an object", json::array(), false},
        {"updater not an object", json{{"updater", "x"}}, false},
        {"endpoints missing", updater_section(missing, kKey), false},
        {"endpoints not an array", updater_section("https://a/latest.json", kKey), false},
        {"endpoints empty", updater_section(json::array(), kKey), false},
        {"endpoint a number", updater_section(json::array({1}), kKey), false},
        {"placeholder beside a real address",
         updater_section(json::array({"https://a/latest.json", "__PLACEHOLDER_URL__"}), kKey),
         false},
        {"shortest placeholder", updater_section(json::array({"__PLACEHOLDER__"}), kKey), false},
        {"key missing", updater_section(address, missing), false},
        {"key empty", updater_section(address, ""), false},
        {"key not text", updater_section(address, 5), false},
        {"key a placeholder", updater_section(address, "__PLACEHOLDER_PUBKEY__"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_update_configured(c.plugins), c.configured) << c.name;
    }
}

TEST(UpdaterConfigReading, TakesVersionFeedAndTheOverride) {
    const json config = {
        {"version", "1.1.0"},
        {"plugins",
         updater_section(json::array({"https://a/latest.json", "https://b/latest.json"}), kKey)},
    };
    // A null override and an empty one both mean that there is none, so the configured addresses
    // stay.
    const auto plain = read_updater_config(config, nullptr);
    EXPECT_TRUE(plain.configured);
    EXPECT_EQ(plain.current_version, "1.1.0");
    EXPECT_EQ(plain.endpoints,
              (std::vector<std::string>{"https://a/latest.json", "https://b/latest.json"}));
    EXPECT_EQ(plain.pubkey, kKey);
    EXPECT_EQ(read_updater_config(config, "").endpoints, plain.endpoints);
    // The override replaces the whole list: two addresses become one.
    EXPECT_EQ(read_updater_config(config, "http://127.0.0.1:9/latest.json").endpoints,
              (std::vector<std::string>{"http://127.0.0.1:9/latest.json"}));

    // The override points a configured feed elsewhere; it does not configure one.
    json placeholders = config;
    placeholders["plugins"]["updater"]["pubkey"] = "__PLACEHOLDER_PUBKEY__";
    // The version is still read when the feed is not configured, so it can be shown regardless.
    const auto unconfigured = read_updater_config(placeholders, "http://127.0.0.1:9/latest.json");
    EXPECT_FALSE(unconfigured.configured);
    EXPECT_EQ(unconfigured.current_version, "1.1.0");
    // A configuration that is not an object gives an unconfigured result and does not throw.
    EXPECT_FALSE(read_updater_config(json::array(), nullptr).configured);
}

TEST(UpdateFeedOpening, RefusesFeedsThatCannotBeAskedSafely) {
    struct Case {
        std::vector<std::string> endpoints;
        std::string version;
        std::optional<UpdaterErrorCode> error;
    };
    // Each address is checked, not just the first: a good one followed by plain http on a foreign
    // host is refused. An address without a scheme is invalid, whereas ftp is well formed and
    // therefore insecure. Plain http passes on the loopback host. The accepted .example hosts do
    // not exist, so opening must work without reaching them.
    const Case cases[] = {
        {{"https://a.example/latest.json"}, "1.1.0", std::nullopt},
        {{"http://127.0.0.1:1/latest.json"}, "1.1.0", std::nullopt},
        {{}, "1.1.0", UpdaterErrorCode::NoEndpoint},
        {{""}, "1.1.0", UpdaterErrorCode::InvalidEndpoint},
        {{"releases/latest.json"}, "1.1.0", UpdaterErrorCode::InvalidEndpoint},
        {{"https://a.example/latest.json", "http://a.example/latest.json"},
         "1.1.0",
         UpdaterErrorCode::InsecureEndpoint},
        {{"ftp://a.example/latest.json"}, "1.1.0", UpdaterErrorCode::InsecureEndpoint},
        {{"https://a.example/latest.json"}, "1.1", UpdaterErrorCode::InvalidVersion},
    };
    for (const auto& c : cases) {
        UpdaterConfig config;
        config.configured = true;
        config.endpoints = c.endpoints;
        config.pubkey = kKey;
        config.current_version = c.version;
        const auto feed = UpdateFeed::open(config);
        // The last address names the case, since that is the bad one in the mixed list. back() on
        // an empty vector is undefined, hence the separate name.
        const std::string name = c.endpoints.empty() ? "<none>" : c.endpoints.back();
        if (!c.error) {
            EXPECT_TRUE(feed) << name;
            continue;
        }
        ASSERT_FALSE(feed) << name;
        EXPECT_EQ(feed.error().code, *c.error) << name;
    }
    // An insecure address is reported to the user as a matter of configuration, not of the
    // network.
    UpdaterConfig insecure;
    insecure.endpoints = {"http://a.example/latest.json"};
    insecure.current_version = "1.1.0";
    EXPECT_EQ(update_error_kind(UpdateFeed::open(insecure).error()),
              UpdateErrorKind::NotConfigured);
}

}  // namespace
}  // namespace vellumtrack::updater
