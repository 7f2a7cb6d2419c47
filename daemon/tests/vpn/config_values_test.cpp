/*
 * Checks how single values are read from a configuration document, how endpoint ids are parsed,
 * and how a peer's key files are deleted. The readers share one pattern: a missing member or one
 * of the wrong JSON type gives a default instead of an error. The deletion test works on real
 * files in a temporary directory and changes the user name between rounds, since that name decides
 * the folder.
 */
#include "daemon/src/vpn/config_values.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/vpn/endpoint_id.h"

namespace wendral::vpn {
namespace {

TEST(EndpointId, ParsesHyphenatedOrPlainInEitherCase) {
  // Lower case with hyphens is the form to_string gives back, whichever accepted spelling was
  // parsed.
  const char* kText = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  const struct {
    const char* text;
    bool parses;
  } cases[] = {
      {"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", true},
      {"1b4e28ba2fa111d2883f0016d3cca427", true},
      {kText, true},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca4", false},  // 30 digits
      {"urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427", false},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca42g", false},
      {"", false},
  };
  const EndpointId expected = EndpointId::parse(kText).value();
  EXPECT_EQ(expected.to_string(), kText);
  EXPECT_EQ(expected.debug_text(), std::string("EndpointId { uuid: ") + kText + " }");
  for (const auto& c : cases) {
    const auto id = EndpointId::parse(c.text);
    // Fatal on purpose: the branches below read the id or the error, and each exists in just one
    // of the two outcomes.
    ASSERT_EQ(id.has_value(), c.parses) << c.text;
    if (c.parses) {
      EXPECT_EQ(*id, expected) << c.text;
      // Equal ids have to hash alike, or a lookup in a hashed container would miss a peer whose id
      // was spelled differently.
      EXPECT_EQ(std::hash<EndpointId>()(*id), std::hash<EndpointId>()(expected));
    } else {
      EXPECT_EQ(id.error().exception_type, ExceptionType::InvalidValue);
      EXPECT_TRUE(id.error().message.starts_with("Error creating endpoint ID: ")) << c.text;
    }
  }
}

// A negative interval is taken as it stands, so -10 gives an expiry ten seconds in the past.
// Numbers too large for the clock fall back to 20 seconds instead of overflowing.
TEST(ConfigValues, ExpiryFollowsTheIntervalOrTwentySeconds) {
  const common::FakeClock clock;
  const common::WallTime now = clock.wall_now();
  const struct {
    nlohmann::json interval;  // null: member absent
    common::Nanos after;
  } cases[] = {
      {60, common::Seconds(60)},
      {"60", common::Seconds(20)},
      {60.5, common::Seconds(20)},
      {-10, common::Seconds(-10)},
      {nullptr, common::Seconds(20)},
      {uint64_t(1) << 63, common::Seconds(20)},   // beyond a signed 64-bit number
      {int64_t(1) << 62, common::Seconds(20)},    // beyond the clock's range
  };
  for (const auto& c : cases) {
    nlohmann::json config = {{"config", nlohmann::json::object()}};
    // A null in the table leaves the member out altogether; it is not stored as a JSON null.
    if (!c.interval.is_null()) config["config"]["config_interval_seconds"] = c.interval;
    EXPECT_EQ(config_expiry_timestamp(config, clock), now + c.after) << c.interval.dump();
  }
  // A document that is not even an object gets the default too.
  EXPECT_EQ(config_expiry_timestamp(nlohmann::json::array(), clock), now + common::Seconds(20));
}

TEST(ConfigValues, SingleValuesWithTheirDefaults) {
  const auto with = [](const char* name, nlohmann::json value) {
    return nlohmann::json{{"config", {{name, value}}}};
  };
  EXPECT_EQ(connection_relay_protocol(with("connection_relay", "UDP")), "udp");
  EXPECT_EQ(connection_relay_protocol(with("connection_relay", 1)), "none");
  EXPECT_EQ(connection_relay_protocol(nlohmann::json::object()), "none");
  EXPECT_TRUE(this_endpoint_is_exit_node(with("exit_node", true)));
  // The string "true" does not count; the member has to be a JSON boolean.
  EXPECT_FALSE(this_endpoint_is_exit_node(with("exit_node", "true")));

  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  const auto list = custom_exclude_list(
      with("exit_node_exclusions", {"10.0.0.0/8", 7, "192.168.1.9/24", "fd00::/8", "10.0.0.0/33"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].to_string(), "10.0.0.0/8");
  EXPECT_EQ(list[1].to_string(), "192.168.1.9/24");  // host bits kept
  // Three of the five entries are dropped, but this message appears for two of them.
  EXPECT_EQ(sink->count("Error parsing custom exclude list entry: invalid IP address syntax"), 2u);
  EXPECT_TRUE(custom_exclude_list(with("exit_node_exclusions", "10.0.0.0/8")).empty());

  // Starts as a JSON null and becomes an object on the first store; the second store replaces the
  // value.
  nlohmann::json policy;
  store_key_validity(policy, 30);
  store_key_validity(policy, 45);
  EXPECT_EQ(policy, (nlohmann::json{{"key_validity_minutes", 45}}));
}

TEST(ConfigValues, PeerKeyFilesGoOnlyForAddressNames) {
  common::testing::TempDir dir;
  network::ClientSession client("keys");
  SessionVpnFields fields;
  const SessionRef session{client, fields, dir.path().string()};
  // A folder is used just for a name with exactly one @. Both "alice" and "a@b@c" keep their files
  // in the key directory itself.
  const struct {
    const char* user;
    std::string folder;
  } users[] = {{"alice@example.com", "example.com"}, {"alice", ""}, {"a@b@c", ""}};
  for (const auto& u : users) {
    // Changed after the session was built; the removals still follow it, as the session refers to
    // this client.
    client.username = u.user;
    const auto folder = u.folder.empty() ? dir.path() : dir.path() / u.folder;
    std::filesystem::create_directories(folder);
    for (const char* suffix : {".certkey.pub", ".hs_certkey.pub", ".pqkey.pub", ".lastkeyupdate"}) {
      common::testing::write_text(folder / (std::string("100.64.0.7") + suffix), "k");
    }
    // Target for the refused names. From the folder example.com, "../x" would reach it; in the
    // later rounds "example.com/../x" would, through the folder left by the first round.
    common::testing::write_text(dir.path() / "x.pqkey.pub", "k");
    remove_peer_certkey_file(session, "100.64.0.7");
    remove_peer_hs_certkey_file(session, "100.64.0.7");
    remove_peer_pqkey_file(session, "100.64.0.7");
    remove_peer_pqkey_file(session, "100.64.0.8");      // none there: nothing happens
    remove_peer_pqkey_file(session, "../x");            // refused
    remove_peer_pqkey_file(session, "example.com/../x");
    EXPECT_FALSE(std::filesystem::exists(folder / "100.64.0.7.certkey.pub")) << u.user;
    EXPECT_FALSE(std::filesystem::exists(folder / "100.64.0.7.hs_certkey.pub"));
    EXPECT_FALSE(std::filesystem::exists(folder / "100.64.0.7.pqkey.pub"));
    // Each removal touches its own suffix, so the recorded update time outlives the keys.
    EXPECT_TRUE(std::filesystem::exists(folder / "100.64.0.7.lastkeyupdate"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "x.pqkey.pub"));
  }
}

}  // namespace
}  // namespace wendral::vpn
