#include "daemon/src/vpn/bring_up.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/tests/host/fake_programs.h"
#include "daemon/tests/vpn/fake_device_api.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::vpn {
namespace {

using common::log::CaptureSink;
using common::log::ScopedSink;
using testing::FakeDeviceApi;
using testing::PeerRig;

TEST(BringUp, InterfaceAddressTexts) {
  struct Case {
    const char* text;
    std::optional<std::string> address;  // none: refused
  };
  const std::vector<Case> cases = {
      {"10.1.2.3/24", "10.1.2.3/24"},   {"10.1.2.3/", "10.1.2.3/32"},
      {"10.1.2.3/abc", "10.1.2.3/32"},  {"10.1.2.3/+8", "10.1.2.3/8"},
      {"10.1.2.3/300", "10.1.2.3/32"},  {"fd00::1/64", "fd00::1/64"},
      {"10.1.2.3x/24", std::nullopt},   {"10.1.2.3", "10.1.2.3/32"},
      {"10.1.2.3/24/7", "10.1.2.3/24"}, {"/24", std::nullopt},
      {"10.1.2.3/-1", "10.1.2.3/32"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_interface_address(c.text);
    if (!c.address) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->text(), *c.address) << c.text;
  }
  EXPECT_TRUE(parse_interface_address("fd00::1/64")->ip.is_v6());
}

// Linux interface names have at most 15 bytes, so the name ending in "o" passes and the one with a
// "p" more does not. The last refused name holds a non-ASCII letter in UTF-8.
TEST(BringUp, InterfaceNamesThatStayOneArgument) {
  for (const char* good : {"wendral", "wg0", "a", "tun_1.x-y", "abcdefghijklmno"}) {
    EXPECT_TRUE(interface_name_allowed(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "abcdefghijklmnop", "wg 0", "wg/0", "wg0\n", "wg:0",
                          "wg\xc3\xa9"}) {
    EXPECT_FALSE(interface_name_allowed(bad)) << bad;
  }
}

// The device behind the factory seam: its API socket is a FakeDeviceApi.
class FakeTunnel final : public TunnelDevice {
 public:
  // The answer is fixed for the life of the object: true lets the wait for the listen sockets end,
  // false makes it run to its time limit.
  explicit FakeTunnel(bool listening) : listening_(listening) {}
  bool listening() const override { return listening_; }

 private:
  bool listening_;
};

// The session holds pointers to this struct's members and the services capture its address, so a
// rig must stay where it was built and outlive the bring-up. Members are initialised in the order
// they are declared, and some initialisers use earlier members.
struct BringUpRig {
  PeerRig peers{3};
  common::FakeClock clock;
  wendral::testing::FakePrograms programs;
  // Has to be declared after programs, whose scratch folder it lies in.
  std::string ip_log = programs.scratch("ip.log");
  // The process id keeps the names of test processes running side by side apart. At most four
  // digits remain, as in 123456 giving wg29u3456, so the name stays well under the 15-byte limit.
  std::string name = fmt::format("wg29u{}", ::getpid() % 10000);
  std::unique_ptr<FakeDeviceApi> api;
  // Each key repeats one byte, so in the device's commands the private key reads as 32 times "ab"
  // and the public key as 32 times "cd".
  key::Certificate cert{"ed25519", common::SecretBytes(std::vector<uint8_t>(32, 0xab)),
                        std::vector<uint8_t>(32, 0xcd)};
  common::SecretBytes pq_secret{std::vector<uint8_t>{1, 2, 3}};
  std::optional<key::KeypairData> rotating;
  bool log_events = false;
  std::vector<netutils::IpNetwork> exclusions;
  common::WallTime stun_due{};
  std::vector<std::string> nat;
  std::vector<std::string> pushed;  // the status texts the peers were pushed on
  std::optional<uint16_t> init_mtu;
  // Counts the calls of the default factory. Zero proves that a refusal came before a device was
  // made.
  int devices = 0;
  bool listening = true;
  std::string status = "listen_port=51820\nerrno=0\n\n";
  BringUpServices services;

  BringUpRig() {
    // The fake appends its arguments as one line per call, which keeps the order of the commands
    // for ip_commands().
    programs.add("ip", "echo \"$*\" >> " + ip_log);
    auto pair = key::keypair_from_hex(std::string(64, '1'));
    rotating.emplace();
    rotating->private_key = std::move(*pair);
    // A key that is not activated makes the bring-up upload it to the control service; the test of
    // the refused upload clears this flag for that purpose.
    rotating->activated = true;  // no upload here
    services.settle = std::chrono::milliseconds(0);
    services.clock = &clock;
    services.link_kind = [](const std::string&) { return LinkKind::Absent; };
    // Paths inside the rig's own folder, so that tests which apply a search suffix don't touch the
    // host's resolver settings.
    services.resolved = {peers.dir / "resolved.conf", peers.dir / "resolved.conf.d"};
    services.send_nat_packet = [this](const common::SocketAddress& a, uint16_t port) {
      nat.push_back(fmt::format("{} from {}", a.to_string(), port));
    };
    // Pushing peers sends NAT datagrams to their addresses: tests that push
    // them give their peers loopback addresses.
    services.update_peers = [this](VPN&, const SessionRef&, const std::string& status) {
      pushed.push_back(status);
    };
    services.open_device = [this](const std::string& n, glenwick::device::DeviceConfig config)
        -> ExResult<std::unique_ptr<TunnelDevice>> {
      // Counted before anything else can go wrong, so a failing call is counted too.
      ++devices;
      EXPECT_EQ(config.socket_api_path, peers.dir.path().string());
      api = std::make_unique<FakeDeviceApi>(peers.dir.path(), n);
      // The status is copied when the device is opened. A test that wants another one has to set
      // the rig's status before the run.
      api->set_status(status);
      // The caller owns the tunnel, while the rig keeps the API fake, so its record of exchanges
      // can still be read after the bring-up has returned.
      return std::unique_ptr<TunnelDevice>(std::make_unique<FakeTunnel>(listening));
    };
  }

  // Each call gives a new session over the same rig state. What the bring-up changes through the
  // pointers, such as the key's activated flag, log_events or the STUN due time, is visible in the
  // rig afterwards.
  BringUpSession session() {
    BringUpSession s{peers.session()};
    s.interface_name = name;
    s.mtu = 1380;
    s.local_listen_port = 51820;
    s.socket_api_path = peers.dir.path().string();
    s.handshake_method = "QuillfernPQ";
    s.handshake_cert = &cert;
    s.pq_secret_key = &pq_secret;
    s.rotating_key = &rotating;
    s.log_events = &log_events;
    s.exclusions = &exclusions;
    s.stun_check_due = &stun_due;
    s.init_mtu = init_mtu;
    return s;
  }

  static nlohmann::json config(const std::vector<nlohmann::json>& entries = {},
                               const std::string& address = "10.1.2.3/24") {
    // The relay setting is in upper case on purpose: the device has to be sent "udp".
    auto doc = PeerRig::document(entries, {{"log_events", true}, {"kill_switch", true},
                                           {"connection_relay", "UDP"}});
    doc["endpoints"][0]["config"]["interface"]["address"] = address;
    // A name with a domain behind its first label, so a search suffix can be derived from it:
    // corp.example.
    doc["endpoints"][0]["dns"] = "host.corp.example";
    return doc;
  }

  // The session lives for this call only. Tests that need to change it before the start call
  // bring_up themselves with the same arguments.
  ExResult<std::unique_ptr<VPN>> run(const nlohmann::json& config) {
    auto s = session();
    return bring_up(s, FetchedConfig{config, clock.wall_now(), clock.wall_now(), {}, {}}, services);
  }

  std::vector<std::string> ip_commands() const {
    std::vector<std::string> out;
    // The log file is created by the first ip command. Without one there is no file, and the empty
    // list is what the refusal tests expect.
    if (!std::filesystem::exists(ip_log)) return out;
    std::istringstream in(common::testing::read_text(ip_log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Both lists are compared in order: clean-up of the earlier link before the new address, and the
// relay protocol and listen port before the keys. The ip commands and the device exchanges are
// recorded separately, so their order relative to each other is not checked here.
TEST(BringUp, CommandsAndDeviceSettingsInTheirOrder) {
  BringUpRig rig;
  rig.services.link_kind = [](const std::string&) { return LinkKind::Tun; };  // an earlier tunnel
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  auto vpn = rig.run(BringUpRig::config({PeerRig::entry(1), PeerRig::entry(2)}));
  ASSERT_TRUE(vpn.has_value()) << vpn.error().debug();

  const std::string& n = rig.name;
  EXPECT_EQ(rig.ip_commands(),
            (std::vector<std::string>{"addr del 10.1.2.3/24 dev " + n, "addr flush dev " + n,
                                      "link del dev " + n, "address add 10.1.2.3/24 dev " + n,
                                      "link set mtu 1380 up dev " + n}));
  const auto sent = rig.api->exchanges();
  std::vector<std::string> lines;
  for (const auto& e : sent) lines.push_back(e.command + "|" + e.body);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "set=1|relay_protocol=udp");
  EXPECT_EQ(lines[1], "set=1|listen_port=51820");
  EXPECT_EQ(lines[2], "get=1|");
  std::string private_hex, public_hex;
  // The comma joins both appends into the loop's one statement; each pass adds one byte to both
  // hex texts.
  for (int i = 0; i < 32; ++i) private_hex += "ab", public_hex += "cd";
  EXPECT_EQ(lines[3], "set=1|host_cert_private_key=" + private_hex + "\nhost_cert_public_key=" +
                          public_hex);
  EXPECT_EQ(lines[4], "set=1|private_key=" + std::string(64, '1'));
  EXPECT_EQ(lines[5], "set=1|pq_private_key=010203");
  EXPECT_EQ(lines[6], "set=1|encryption=P2P_HANDSHAKE_METHOD=QuillfernPQ");
  // "auto" is sent because the rig's init_mtu is empty; the peer test sets 1280 and finds that
  // number instead.
  EXPECT_EQ(lines[7], "set=1|init_mtu=auto");
  EXPECT_EQ(lines[8], "get=1|");
  // The peers were pushed once, on the text of the device's status.
  EXPECT_EQ(rig.pushed, std::vector<std::string>{rig.status});

  EXPECT_EQ((*vpn)->listen_port, 51820);
  EXPECT_EQ((*vpn)->run_state, RunState::Running);
  EXPECT_EQ((*vpn)->relay_protocol, "udp");
  EXPECT_TRUE((*vpn)->kill_switch);
  EXPECT_EQ((*vpn)->dns, "host.corp.example");
  EXPECT_EQ((*vpn)->config_peers.size(), 2u);
  EXPECT_TRUE(rig.log_events);
  // The first STUN query is due right away, not after an interval.
  EXPECT_EQ(rig.stun_due, rig.clock.wall_now());
  // Two peers with a LAN and a public address each.
  EXPECT_EQ(rig.nat.size(), 4u);
  // The same hex went to the device in full a few lines up. The log may show that the key was set,
  // but not its value.
  EXPECT_FALSE(sink->contains(private_hex));
  EXPECT_TRUE(sink->contains(">>>>> Set interface cert privkey to <redacted>"));
}

// A healthy start logs no error: a host step that cannot apply (no link to
// clean up, no domain to add to the resolver) is skipped, while a name that
// cannot give a domain still is an error.
TEST(BringUp, HostStepsThatCannotApplyAreSkippedQuietly) {
  struct Case {
    const char* what;
    LinkKind link;
    const char* dns;
    bool cleaned_up;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"fresh host", LinkKind::Absent, "host.corp.example", false, {}},
      {"our earlier tunnel", LinkKind::Tun, "host.corp.example", true, {}},
      {"no name from the control service", LinkKind::Absent, "", false, {}},
      {"a name without a domain", LinkKind::Absent, "node7", false,
       {"Error applying DNS search suffix: Exception { exception_type: InvalidValue, message: "
        "\"Invalid FQDN: node7\" }"}},
  };
  for (const auto& c : cases) {
    BringUpRig rig;
    rig.services.link_kind = [&](const std::string&) { return c.link; };
    auto config = BringUpRig::config();
    config["endpoints"][0]["dns"] = c.dns;
    auto sink = std::make_shared<CaptureSink>();
    ScopedSink scope(sink);
    auto s = rig.session();
    // The flag is off in the rig's own session, so run() would not reach the resolver step whose
    // errors are compared here.
    s.apply_dns_search_suffix = true;
    auto vpn = bring_up(s, FetchedConfig{config, rig.clock.wall_now(), rig.clock.wall_now(), {}, {}},
                        rig.services);
    ASSERT_TRUE(vpn.has_value()) << c.what << ": " << vpn.error().debug();
    const std::string& n = rig.name;
    std::vector<std::string> expected;
    if (c.cleaned_up) expected = {"addr del 10.1.2.3/24 dev " + n, "addr flush dev " + n,
                                  "link del dev " + n};
    expected.push_back("address add 10.1.2.3/24 dev " + n);
    expected.push_back("link set mtu 1380 up dev " + n);
    EXPECT_EQ(rig.ip_commands(), expected) << c.what;
    // The whole list of error messages is compared, so an extra error from another step fails the
    // case as well, not just a missing one.
    EXPECT_EQ(sink->messages_at(common::log::Level::Error), c.errors) << c.what;
  }
}

// The search domain follows the control service's name from one start to the
// next: a name puts its domain in the drop-in, and a configuration without one
// removes the drop-in the earlier name left (and its folder), restarting the
// resolver each time.
TEST(BringUp, SearchDomainGoesWhenTheControlServiceNamesNone) {
  // One rig serves both starts, because the files the first one leaves in the rig's folder are
  // what the second has to clean up.
  BringUpRig rig;
  const std::string restarts = rig.programs.scratch("systemctl.log");
  rig.programs.add("systemctl", "echo \"$*\" >> " + restarts);
  common::testing::write_text(rig.services.resolved.resolved_conf, "[Resolve]\n");
  const auto drop_in = rig.services.resolved.drop_in_dir / utils_unix::kDropInName;
  auto config = BringUpRig::config();
  // The named start has to come first: the empty name is there to remove the drop-in which that
  // start wrote.
  for (const std::string dns : {"host.corp.example", ""}) {
    config["endpoints"][0]["dns"] = dns;
    auto s = rig.session();
    s.apply_dns_search_suffix = true;
    // The factory builds the new fake before the assignment destroys the old one. Without this
    // reset two fakes for the same folder and interface name would exist for a moment.
    rig.api.reset();  // the earlier start's device socket
    auto vpn = bring_up(s, FetchedConfig{config, rig.clock.wall_now(), rig.clock.wall_now(), {}, {}},
                        rig.services);
    ASSERT_TRUE(vpn.has_value()) << dns << ": " << vpn.error().debug();
    if (!dns.empty()) {
      // The first label is dropped: host.corp.example leaves corp.example.
      EXPECT_EQ(common::testing::read_text(drop_in),
                "# dropin for resolved to add Wendral DNS search suffix\n[Resolve]\n"
                "Domains=corp.example\n");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(drop_in));
  EXPECT_FALSE(std::filesystem::exists(rig.services.resolved.drop_in_dir));
  // One restart for writing the drop-in and one for removing it.
  EXPECT_EQ(common::testing::read_text(restarts),
            "restart systemd-resolved\nrestart systemd-resolved\n");
}

TEST(BringUp, PeersReachTheDeviceWithoutNetworksTheyShare) {
  BringUpRig rig;
  // Replaces the recording stub with the real push, so datagrams may be sent to the peers'
  // addresses. The loopback addresses below keep them on this host.
  rig.services.update_peers = push_configured_peers;
  rig.init_mtu = 1280;
  std::vector<nlohmann::json> entries;
  for (int n : {1, 2, 3}) {
    // One address per peer: peers at the same address are one peer.
    nlohmann::json changes = {{"lan", fmt::format("127.0.0.1:{}", 9000 + n)}, {"public", nullptr}};
    changes["allowed_ips"] = {fmt::format("100.64.0.{}/32", n)};
    // 10.9.0.0/24 behind peers 1 and 2; 10.8.0.0/24 behind peer 3 alone.
    changes["allowed_ips"].push_back(n < 3 ? "10.9.0.0/24" : "10.8.0.0/24");
    entries.push_back(PeerRig::entry(n, changes));
  }
  auto vpn = rig.run(BringUpRig::config(entries));
  ASSERT_TRUE(vpn.has_value()) << vpn.error().debug();

  const auto sent = rig.api->exchanges();
  std::vector<std::string> adds;
  size_t init_mtu_at = 0, status_at = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].body == "init_mtu=1280") init_mtu_at = i;
    // Overwritten by each status read, so the index of the last one remains.
    if (sent[i].command == "get=1") status_at = i;
    // The leading line break means that endpoint_id is not the first line of the body. This is how
    // the commands that add a peer are told from the interface settings.
    if (sent[i].body.find("\nendpoint_id=") != std::string::npos) adds.push_back(sent[i].body);
  }
  EXPECT_GT(init_mtu_at, 0u);
  ASSERT_EQ(adds.size(), 3u);
  // Leaves room for at least three exchanges after the read: with 12 exchanges, the last status
  // read must be at index 8 or earlier.
  EXPECT_LT(status_at, sent.size() - 3);  // the adds follow the last status read
  for (const auto& body : adds) {
    EXPECT_EQ(body.find("allowed_ip=10.9.0.0/24"), std::string::npos) << body;
  }
  EXPECT_EQ(std::count_if(adds.begin(), adds.end(),
                          [](const std::string& b) {
                            return b.find("allowed_ip=10.8.0.0/24") != std::string::npos;
                          }),
            1);
  for (int n : {1, 2}) {
    EXPECT_EQ((*vpn)->config_peers.at(PeerRig::id(n)).allowed_ips_for_routing.size(), 1u);
  }
  // The single exposer's route is fixed; the shared network is left to the tick.
  EXPECT_EQ((*vpn)->subnets.routes.size(), 4u);
  EXPECT_TRUE((*vpn)->subnets.multi_exposed.empty());
  EXPECT_EQ((*vpn)->run_state, RunState::Running);
}

// A key the control service refuses at bring-up is the user's to hear about:
// the upload's text waits in the session for the first tick's flush.
TEST(BringUp, RefusedKeyUploadLeavesItsTextForTheFrontEnd) {
  BringUpRig rig;
  // Makes the bring-up upload the key instead of taking it as already known to the control
  // service.
  rig.rotating->activated = false;
  rig.rotating->public_key = *key::keypair_from_hex(std::string(64, '2'));
  // The refusal arrives with status 200 and an error field, so the status alone doesn't tell it
  // from an accepted key. The bring-up still succeeds, and the key stays not activated.
  rig.peers.service.script("POST", "/api/client/key/",
                           fixtures::Reply::json(200, R"({"error": "INVALID_SIGNED_KEY"})"));
  auto vpn = rig.run(BringUpRig::config());
  ASSERT_TRUE(vpn.has_value()) << vpn.error().debug();
  EXPECT_FALSE(rig.rotating->activated);
  EXPECT_EQ(rig.peers.fields.front_end_texts,
            std::vector<std::string>{
                "panic: Invalid signed key. Contact your administrator to re-register your "
                "endpoint."});
}

// An entry without changes has a LAN and a public address and gets two packets. A null takes the
// address away, and a peer with neither gets none, which is no failure.
TEST(BringUp, NatPacketsGoToEachAddressAPeerHas) {
  struct Case {
    nlohmann::json changes;
    size_t packets;
  };
  const std::vector<Case> cases = {
      {nlohmann::json::object(), 2},
      {{{"lan", nullptr}}, 1},
      {{{"lan", nullptr}, {"public", nullptr}}, 0},
  };
  for (const auto& c : cases) {
    BringUpRig rig;
    auto vpn = rig.run(BringUpRig::config({PeerRig::entry(1, c.changes)}));
    ASSERT_TRUE(vpn.has_value()) << vpn.error().debug();
    EXPECT_EQ(rig.nat.size(), c.packets) << c.changes.dump();
  }
}

// A leading plus is accepted. Text that is no number, a missing line and 70000, which does not fit
// 16 bits, give 0, and in the last case the valid 5 on the next line does not replace it. A port
// of 0 is no reason to refuse the start: the VPN comes up and a warning is logged.
TEST(BringUp, ListenPortAsTheDeviceReportsIt) {
  struct Case {
    std::string status;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"private_key=00\nlisten_port=40001\nerrno=0\n\n", 40001},
      {"listen_port=+7\nerrno=0\n\n", 7},
      {"listen_port=abc\nerrno=0\n\n", 0},
      {"errno=0\n\n", 0},
      {"listen_port=70000\nlisten_port=5\n", 0},
  };
  for (const auto& c : cases) {
    BringUpRig rig;
    // Set before the run, because the factory copies it into the device when it is opened.
    rig.status = c.status;
    auto sink = std::make_shared<CaptureSink>();
    ScopedSink scope(sink);
    auto vpn = rig.run(BringUpRig::config());
    ASSERT_TRUE(vpn.has_value()) << vpn.error().debug();
    EXPECT_EQ((*vpn)->listen_port, c.port) << c.status;
    EXPECT_EQ(sink->contains("WARNING - interface listen port reported as 0"), c.port == 0);
  }
}

// These refusals have to come before the first ip command and before a device is made. The link of
// another kind shows why: unlike an earlier tunnel, it must not be deleted to make room.
TEST(BringUp, RefusalsLeaveTheHostAlone) {
  struct Case {
    const char* what;
    // Gets both the rig and the configuration, since some cases spoil the address sent by the
    // control service and others the local name or the link kind.
    std::function<void(BringUpRig&, nlohmann::json&)> arrange;
    ExceptionType type;
    int devices;  // devices made before the refusal
  };
  const std::vector<Case> cases = {
      {"bad address", [](BringUpRig&, nlohmann::json& c) {
         c["endpoints"][0]["config"]["interface"]["address"] = "10.1.2.3x/24";
       }, ExceptionType::ConfigurationIncomplete, 0},
      {"no endpoints", [](BringUpRig&, nlohmann::json& c) { c["endpoints"] = nlohmann::json::array(); },
       ExceptionType::ConfigurationIncomplete, 0},
      {"address no text", [](BringUpRig&, nlohmann::json& c) {
         c["endpoints"][0]["config"]["interface"]["address"] = 5;
       }, ExceptionType::ConfigurationIncomplete, 0},
      {"name with a blank", [](BringUpRig& r, nlohmann::json&) { r.name = "wg 0"; },
       ExceptionType::TunnelCreationFailed, 0},
      {"name ..", [](BringUpRig& r, nlohmann::json&) { r.name = ".."; },
       ExceptionType::TunnelCreationFailed, 0},
      {"someone else's link", [](BringUpRig& r, nlohmann::json&) {
         r.services.link_kind = [](const std::string&) { return LinkKind::Other; };
       }, ExceptionType::TunnelCreationFailed, 0},
  };
  for (const auto& c : cases) {
    BringUpRig rig;
    auto config = BringUpRig::config();
    c.arrange(rig, config);
    auto vpn = rig.run(config);
    ASSERT_FALSE(vpn.has_value()) << c.what;
    EXPECT_EQ(vpn.error().exception_type, c.type) << c.what;
    // Covers the clean-up commands as well, so nothing on the host was removed before the refusal.
    EXPECT_TRUE(rig.ip_commands().empty()) << c.what;
    EXPECT_EQ(rig.devices, c.devices) << c.what;
  }
}

// Unlike the refusals above, these failures may come after the host was changed. They must surface
// as exceptions of the tunnel-creation type, and the returned value holds no VPN.
TEST(BringUp, DeviceFailuresAreExceptions) {
  {
    BringUpRig rig;  // a host certificate of another kind
    rig.cert.algorithm = "Dilithium5";
    auto vpn = rig.run(BringUpRig::config());
    ASSERT_FALSE(vpn.has_value());
    EXPECT_EQ(vpn.error().exception_type, ExceptionType::TunnelCreationFailed);
  }
  {
    BringUpRig rig;  // listen sockets that never open
    rig.listening = false;
    rig.services.listen_wait = std::chrono::milliseconds(200);
    rig.services.listen_poll = std::chrono::milliseconds(50);
    // The wait is measured on the rig's fake clock, so sleeping has to move that clock. Otherwise
    // the 200 ms would not pass there and the polling would not end.
    rig.services.sleep = [&](std::chrono::nanoseconds d) { rig.clock.advance(d); };
    auto vpn = rig.run(BringUpRig::config());
    ASSERT_FALSE(vpn.has_value());
    EXPECT_EQ(vpn.error().exception_type, ExceptionType::TunnelCreationFailed);
    // The link never went up.
    for (const auto& c : rig.ip_commands()) EXPECT_EQ(c.find("up dev"), std::string::npos);
  }
  {
    BringUpRig rig;  // the device's factory fails
    rig.services.open_device = [](const std::string& n, glenwick::device::DeviceConfig)
        -> ExResult<std::unique_ptr<TunnelDevice>> {
      return ex(ExceptionType::TunnelCreationFailed,
                "Could not create new tunnel " + n + " device handle: InvalidTunnelName");
    };
    rig.services.link_kind = [](const std::string&) { return LinkKind::Tun; };
    auto vpn = rig.run(BringUpRig::config());
    ASSERT_FALSE(vpn.has_value());
    EXPECT_EQ(vpn.error().exception_type, ExceptionType::TunnelCreationFailed);
    // The address removal, the flush and the link deletion of the earlier tunnel. They run before
    // the factory is called, so they are done even though no new device follows, and no address is
    // added after the failure.
    EXPECT_EQ(rig.ip_commands().size(), 3u);  // the clean-up only
  }
}

}  // namespace
}  // namespace wendral::vpn
