/*
 * Checks the client side of the tunnel device's text protocol over real Unix sockets: how commands
 * are framed, how replies are read, when a call gives up, and what the setters send and log. Tests
 * that need a device share a temporary directory between a FakeDeviceApi, which serves the socket
 * on its own thread, and a client made by client_in. Replies are scripted before the call that
 * uses them, and the recorded bytes are compared afterwards. Tests of log lines install a
 * CaptureSink before the calls they watch. Some tests check text helpers alone, without a socket.
 */
#include "daemon/src/vpn/device_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "common/testing/refused_calls.h"
#include "common/testing/testing.h"
#include "daemon/src/vpn/device_operations.h"
#include "daemon/tests/vpn/fake_device_api.h"

namespace wendral::vpn {
namespace {

using testing::FakeDeviceApi;

// Must be written exactly as EndpointId prints it, because tests compare it byte for byte with
// what the client sends and logs.
constexpr const char* kPeerId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// The name must match the one given to FakeDeviceApi, as both sides build the socket path from
// directory and name. The 2 s limit leaves ample room for a socket that appears after 100 ms;
// tests of a missing device shorten it.
DeviceClient client_in(const common::testing::TempDir& dir, std::string name = "wg24") {
  DeviceClient client{std::move(name), dir.path().string(), {}};
  client.settings.connect_limit = std::chrono::milliseconds(2000);
  return client;
}

// Without a directory the default one is used. The separator is added even after a trailing slash;
// the doubled slash names the same file.
TEST(DeviceClient, SocketPathJoinsDirectoryAndInterface) {
  EXPECT_EQ((DeviceClient{"tun7", std::nullopt, {}}).socket_path(), "/var/run/wireguard/tun7.sock");
  EXPECT_EQ((DeviceClient{"tun7", "/tmp/x/", {}}).socket_path(), "/tmp/x//tun7.sock");
}

// The reply buffer stays for replies of its size, and goes back after one
// status of many peers once the replies are small again.
TEST(DeviceClient, TheReplyBufferGivesBackWhatALargeReplyTook) {
  ReplyBuffer buffer;
  // Plays one reply of n bytes: room offers space behind the bytes already used, and take ends the
  // reply. The min trims the last piece so that used stops at exactly n. An empty room would make
  // the loop endless.
  const auto read = [&](size_t n) {
    size_t used = 0;
    while (used < n) used += std::min(buffer.room(used).size(), n - used);
    return buffer.take(used).size();
  };
  EXPECT_EQ(read(300'000), 300'000u);
  const size_t kept = buffer.size();
  EXPECT_GE(kept, 300'000u);
  EXPECT_EQ(read(20'000), 20'000u);
  EXPECT_EQ(buffer.size(), kept);
  EXPECT_EQ(read(6'000'000), 6'000'000u);
  EXPECT_GE(buffer.size(), 6'000'000u);
  // Half the size of the reply before is not yet small enough to give memory back; the 300,000
  // bytes that follow are, and the buffer then falls to kKeep or less.
  EXPECT_EQ(read(3'000'000), 3'000'000u);
  EXPECT_GE(buffer.size(), 6'000'000u);
  EXPECT_EQ(read(300'000), 300'000u);
  EXPECT_LE(buffer.size(), ReplyBuffer::kKeep);
}

TEST(DeviceClient, WritesExactBytesPerCommand) {
  common::testing::TempDir dir;
  FakeDeviceApi device(dir.path(), "wg24");
  const DeviceClient client = client_in(dir);
  device.set_status("listen_port=51820\nerrno=0\n\n");
  EXPECT_EQ(wg_send(client, "get=1").value(), "listen_port=51820\nerrno=0\n\n");
  // Queued only after the get: a scripted reply goes to the next command of whatever kind, so the
  // get would otherwise have taken this one instead of the status. The empty braces mean a default
  // Reply, "errno=0".
  device.script({});
  device.script({"errno=22\n\n"});
  EXPECT_EQ(wg_send(client, "set=1", "relay_protocol=udp").value(), "errno=0\n\n");
  // A rejected command is no error here.
  EXPECT_EQ(wg_send(client, "set=1", "relay_protocol=tcp").value(), "errno=22\n\n");
  send_peer_to_poll(client, EndpointId::parse(kPeerId).value());
  // The fake closes without a byte here, and the client reports that as a success with empty text.
  EXPECT_EQ(wg_send(client, "shutdown=1").value(), "");

  const auto seen = device.wait_for(5);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].raw, "get=1\n\n");
  EXPECT_EQ(seen[1].raw, "set=1\nrelay_protocol=udp\n\n");
  // This body brings its own final line feed, and the framing adds two more, hence three. The
  // other set, whose body has none, ends in two.
  EXPECT_EQ(seen[3].raw, std::string("set=1\npeer_to_poll=") + kPeerId + "\n\n\n");
  EXPECT_EQ(seen[4].raw, "shutdown=1\n\n");
}

// Replies are read into a buffer the thread keeps: a large status, then short
// and empty replies, must each come back exactly, with nothing of the one
// before.
TEST(DeviceClient, EachReplyExactWhateverTheOneBefore) {
  common::testing::TempDir dir;
  FakeDeviceApi device(dir.path(), "wg24");
  const DeviceClient client = client_in(dir);
  std::string large;
  // At 23 to 25 bytes a line this makes about 12,200 lines; the modulo keeps the third octet
  // valid.
  for (int n = 0; large.size() < 300000; ++n) {
    large += fmt::format("allowed_ip=10.0.{}.0/24\n", n % 250);
  }
  large += "errno=0\n\n";
  // The order matters: short and empty replies come straight after long ones, where left-over
  // bytes would show, and the doubled text has to grow the buffer again after a short reply.
  const std::string replies[] = {large, "errno=0\n\n", large + large, "", "errno=22\n\n"};
  for (const std::string& text : replies) {
    device.script({.text = text, .close_silently = text.empty()});
  }
  for (const std::string& text : replies) {
    const auto reply = wg_send(client, "get=1");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), text.size());
    // A plain comparison keeps a failure from printing two texts of several hundred kilobytes; the
    // size check above already tells how far they differ.
    EXPECT_TRUE(*reply == text);
  }
}

TEST(DeviceClient, RepliesThatAreEmptyOrNotText) {
  common::testing::TempDir dir;
  FakeDeviceApi device(dir.path(), "wg24");
  const DeviceClient client = client_in(dir);
  device.script({.close_silently = true});
  device.script({.close_silently = true});
  // The bytes ff and fe never occur in UTF-8, so the whole reply is refused although its errno
  // line reports success.
  device.script({.text = "public_key=\xff\xfe\nerrno=0\n\n"});

  EXPECT_EQ(wg_send(client, "get=1").value(), "");
  EXPECT_EQ(wg_send(client, "set=1", "a=b").value(), "");
  const auto bad = wg_send(client, "get=1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), Exception(ExceptionType::VpnSocketWriteError,
                                   "Socket write error: stream did not contain valid UTF-8"));
  // wg_get turns a failure into an empty status.
  device.script({.text = "\xc0\xaf"});
  EXPECT_EQ(wg_get(client), "");
}

TEST(DeviceClient, WaitsForASocketThatAppearsLater) {
  common::testing::TempDir dir;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  // The constructor returns before the socket exists, so the first connect must fail and the
  // client has to keep trying until the file appears.
  FakeDeviceApi device(dir.path(), "wg24", std::chrono::milliseconds(100));
  const DeviceClient client = client_in(dir);
  EXPECT_EQ(wg_send(client, "get=1").value(), "errno=0\n\n");
  // One warning for the whole wait (at most one per 5 s).
  EXPECT_EQ(sink->count("Cannot connect to socket " + client.socket_path()), 1u);
}

TEST(DeviceClient, GivesUpOnAVanishedDevice) {
  common::testing::TempDir dir;
  DeviceClient client = client_in(dir);
  client.settings.connect_limit = std::chrono::milliseconds(100);
  const auto missing = wg_send(client, "get=1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(static_cast<int>(missing.error().exception_type), 0);
  EXPECT_TRUE(missing.error().message.starts_with("wg_send connect failed: " + client.socket_path()))
      << missing.error().message;

  // A device that accepts but never answers: the read times out.
  FakeDeviceApi device(dir.path(), "wg24");
  // Not needed until now, since the first call never got as far as reading. The hanging reply
  // keeps the connection open, so only this limit can end the read; a close would count as an
  // empty reply.
  client.settings.io_timeout = std::chrono::milliseconds(100);
  device.script({.hang = true});
  const auto silent = wg_send(client, "get=1");
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().exception_type, ExceptionType::VpnSocketWriteError);
}

TEST(DeviceClient, RelayProtocolIsSentOnlyWhenItChanges) {
  common::testing::TempDir dir;
  FakeDeviceApi device(dir.path(), "wg24");
  const DeviceClient client = client_in(dir);
  // Carries the last value sent from call to call. It goes from none to auto (sent), auto again
  // (skipped), udp (sent), udp again (skipped), then back to none (sent): three exchanges for five
  // calls.
  std::string sent = "none";
  const auto config = [](nlohmann::json value) {
    return nlohmann::json{{"config", {{"connection_relay", value}}}};
  };
  ASSERT_TRUE(set_relay_protocol(client, config("tcp"), sent));
  ASSERT_TRUE(set_relay_protocol(client, config("tcp"), sent));  // still "auto": nothing sent
  EXPECT_EQ(sent, "auto");
  ASSERT_TRUE(set_relay_protocol(client, config("UDP"), sent));
  ASSERT_TRUE(set_relay_protocol(client, config("udp"), sent));
  ASSERT_TRUE(set_relay_protocol(client, nlohmann::json::object(), sent));  // no member: "none"
  // No wait is needed: the fake records a command before it answers, and the client reads that
  // answer before it returns.
  const auto seen = device.exchanges();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, "relay_protocol=auto");
  EXPECT_EQ(seen[1].body, "relay_protocol=udp");
  EXPECT_EQ(seen[2].body, "relay_protocol=none");
}

TEST(DeviceClient, PrivateKeyIsSentButNeverLogged) {
  common::testing::TempDir dir;
  FakeDeviceApi device(dir.path(), "wg24");
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  // A run of one digit is a valid key and easy to search for, so the last check finds it anywhere
  // in the log, not just in the line about the key.
  const auto key = key::keypair_from_hex(std::string(64, 'a')).value();
  ASSERT_TRUE(set_interface_private_key(client_in(dir), key));
  ASSERT_EQ(device.exchanges().size(), 1u);
  EXPECT_EQ(device.exchanges()[0].body, "private_key=" + std::string(64, 'a'));
  EXPECT_TRUE(sink->contains("Set interface private key to private_key=<redacted>"));
  EXPECT_FALSE(sink->contains(std::string(64, 'a')));
}

// A device that is gone (its socket missing past the connect limit) is an
// error for each setter, logged, never the end of the process; the relay
// protocol stays unsent so that the next call tries again.
TEST(DeviceClient, AMissingDeviceIsAnErrorForEverySetter) {
  common::testing::TempDir dir;
  DeviceClient client = client_in(dir);
  // Each of the five calls below waits out this limit on its own, so the test takes roughly 150
  // ms.
  client.settings.connect_limit = std::chrono::milliseconds(30);
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  EXPECT_FALSE(set_public_ip(client, common::SocketAddress::parse("203.0.113.7:51820").value()));
  EXPECT_FALSE(set_init_mtu(client, "auto"));
  EXPECT_FALSE(set_interface_private_key(client, key::keypair_from_hex(std::string(64, 'a')).value()));
  std::string protocol = "none";
  EXPECT_FALSE(set_relay_protocol(client, nlohmann::json{{"config", {{"connection_relay", "udp"}}}},
                                  protocol));
  EXPECT_EQ(protocol, "none");
  EXPECT_FALSE(wg_send(client, "shutdown=1"));
  for (const char* line : {"Could not set global keep-alive address: ",
                           "Could not set handshake init packet max mtu: ",
                           "Could not set interface private key: ", "Could not set relay protocol: "}) {
    EXPECT_EQ(sink->count(line), 1u) << line;
  }
}

// A Unix socket at `path` that takes connections into its backlog and does
// nothing more; -1 when it cannot be made.
int listen_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating null that the copy below includes: with the
  // 108 bytes Linux has here, 107 characters pass and 108 are refused.
  if (fd < 0 || path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Nobody needs to accept: a connect to a listening Unix socket completes while the backlog has
  // room, so the client gets as far as its write.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 4) != 0) {
    return -1;
  }
  return fd;
}

// The stop of a VPN sends "shutdown=1" and ignores the outcome: a write that
// fails (the device went away meanwhile) is an error, not the end of the process.
TEST(DeviceClientDeathTest, AFailedShutdownWriteIsAnError) {
#if defined(__arm__)
  GTEST_SKIP() << "death tests crash user-mode emulation's fork";
#endif
  common::testing::TempDir dir;
  const DeviceClient client = client_in(dir);
  // The block runs in a child process, so refusing sends cannot disturb other tests. Exit code 3
  // means no listener, 2 that sends could not be refused, 1 a wrong outcome. A child killed by a
  // signal fails the check too, as only a normal exit with 0 passes.
  EXPECT_EXIT(
      {
        if (listen_at(client.socket_path()) < 0) std::_Exit(3);
        if (!common::testing::refuse_sends()) std::_Exit(2);
        const auto sent = wg_send(client, "shutdown=1");
        std::_Exit(!sent && sent.error().message.starts_with("wg_send shutdown failed: ") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DeviceClient, SetBodyRefusesValuesThatAddLines) {
  EXPECT_EQ(SetBody().add("a", "1").add("b", "2").lines().value(), "a=1\nb=2\n");
  EXPECT_EQ(SetBody().add("a", "1").add("b", "2").joined().value(), "a=1\nb=2");
  // A line break inside a value would start a new line, here a second setting "remove=true". The
  // last string needs its explicit length, or it would end at the null and be a plain "x".
  for (const std::string& value : {std::string("x\nremove=true"), std::string("x\r"), std::string("x\0y", 3)}) {
    // The good pair added after the bad one must not clear the error; it surfaces when the text is
    // asked for.
    const auto body = SetBody().add("endpoint_name", value).add("b", "2").lines();
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().exception_type, ExceptionType::InvalidValue);
  }
}

TEST(DeviceClient, StatusValuesOnlyFromSuccessfulReplies) {
  // The relay state repeats its own key inside the value, and the lookup must strip both to return
  // "valid".
  const std::string ok = "listen_port=51820\nrelay_state=relay_state=valid\nerrno=0\n\n";
  EXPECT_EQ(get_status_value(ok, "listen_port"), "51820");
  EXPECT_EQ(get_status_value(ok, "listen_port="), "51820");
  EXPECT_EQ(get_status_value(ok, "relay_state"), "valid");
  EXPECT_EQ(get_status_value(ok, "public_port"), "");
  // A non-zero errno voids the whole reply, even for a key that is present. Callers get the same
  // empty text as for a missing key.
  EXPECT_EQ(get_status_value("listen_port=51820\nerrno=22\n\n", "listen_port"), "");
}

TEST(DeviceClient, AlivenessPollingNeedsTheCertificateKey) {
  common::testing::TempDir dir;
  FakeDeviceApi device(dir.path(), "wg24");
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  const DeviceClient client = client_in(dir);
  const EndpointId id = EndpointId::parse(kPeerId).value();
  ConfigPeers peers;
  EXPECT_FALSE(set_aliveness_polling(client, peers, id, true));
  EXPECT_TRUE(sink->contains(std::string("Peer ") + kPeerId +
                             " not found (could not enable aliveness polling)"));

  ConfigPeer& peer = peers[id];
  peer.endpoint_id = id;
  peer.public_key = key::keypair_from_hex(std::string(64, 'b')).value();
  EXPECT_FALSE(set_aliveness_polling(client, peers, id, true));  // no certificate key
  EXPECT_TRUE(sink->contains(std::string("Enabling aliveness polling for peer ") + kPeerId));
  // Neither refusal above may reach the device: the unknown peer and the peer without a
  // certificate key both stop before anything is sent.
  EXPECT_TRUE(device.exchanges().empty());

  std::array<uint8_t, 32> cert{};
  cert.fill(0xcd);
  peer.cert_public_key = glenwick::handshakecert::CertPublicKey::from_bytes(cert);
  EXPECT_TRUE(set_aliveness_polling(client, peers, id, false));
  ASSERT_EQ(device.exchanges().size(), 1u);
  // The last argument of the call ends up as exposes_matching_subnet. Each pair ends in a line
  // feed of its own, so the framing again makes three at the end.
  EXPECT_EQ(device.exchanges()[0].raw, "set=1\npublic_key=" + std::string(64, 'b') +
                                           "\npeer_cert_public_key=" + common::hex_encode(cert) +
                                           "\nexposes_matching_subnet=false\n\n\n");
}

TEST(DeviceClient, HexTextCheck) {
  EXPECT_EQ(check_hex_text("0a1B").value(), "0a1B");
  EXPECT_EQ(check_hex_text("").value(), "");
  // The first has an odd number of digits, the second an even length but a character that is no
  // hex digit. Empty text passes, and the case of the letters is kept.
  for (const char* bad : {"0a1", "0g"}) {
    EXPECT_EQ(check_hex_text(bad).error(),
              Exception(ExceptionType::InvalidHexString, "Invalid hex string"));
  }
}

}  // namespace
}  // namespace wendral::vpn
