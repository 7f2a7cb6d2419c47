// The text API's framing and its interface keys, over in-memory connections
// (device_fakes.h) to real devices.

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "pq_glenwick/src/api/api_set.h"
#include "pq_glenwick/src/api/api_command.h"
#include "pq_glenwick/src/api/api_stream.h"
#include "pq_glenwick/src/device_unix/api_server.h"
#include "pq_glenwick/tests/device_fakes.h"

namespace glenwick::device {
namespace {

using api::Served;
using testing::api_call;
using testing::FakeApiHost;
using testing::make_node;
using testing::Node;

// Each test gets its own fixture, so a device, clock and log start anew. The clock and the random
// source stand before the device because it is built from both, and members are constructed in
// declaration order.
class ApiCommandTest : public ::testing::Test {
 protected:
  common::FakeClock clock;
  common::DeterministicRandom random{19};
  // No keys: the state a new device handle starts from.
  std::shared_ptr<common::RwLock<Device>> fresh =
      std::make_shared<common::RwLock<Device>>(std::in_place, "wg0", 1420, clock, random);
  // The sink must exist before the scope on the next line, whose initializer takes it. On teardown
  // the order reverses, so the scope ends first. Debug level is what lets a test assert that a
  // text is absent from the log's quieter lines too.
  std::shared_ptr<common::log::CaptureSink> log = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope{log, common::log::Level::Debug};

  // Only the opening "set=1" is added here, so a body brings its own closing empty line:
  // set("fwmark=7\n\n") sends "set=1\nfwmark=7\n\n". The device is looked up through `fresh` on
  // each call, which lets a test swap in a new one between commands.
  std::string set(const std::string& body, ApiHost* host = nullptr) {
    return api_call(*fresh, "set=1\n" + body, host).text;
  }
  // Lines of lower levels do not count. The sink collects until it is cleared, so a test that
  // sends several commands must call log->clear() between them for the answer to concern just the
  // last.
  [[nodiscard]] bool error_logged() const {
    for (const auto& l : log->lines()) {
      if (l.level == common::log::Level::Error) return true;
    }
    return false;
  }
};

// The carriage return stays part of the line, so "a=1\r" is four characters, and the empty line
// comes out as an empty string with status Line. That keeps an empty line, which closes a set,
// distinct from the end of the stream.
TEST(LineReader, SplitsAtNewlinesOnlyAndKeepsAnUnterminatedLastLine) {
  testing::MemoryStream stream("a=1\r\n\nlisten_port=51820", 3);
  LineReader reader(stream);
  std::string line;
  ASSERT_EQ(reader.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "a=1\r");
  ASSERT_EQ(reader.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "");
  ASSERT_EQ(reader.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "listen_port=51820");
  EXPECT_EQ(reader.next(line), LineReader::Status::End);
  // End is a lasting state: asking again must neither repeat the unterminated last line nor report
  // an empty one.
  EXPECT_EQ(reader.next(line), LineReader::Status::End);
}

TEST(LineReader, RefusesALineOverTheLimitButTakesTheLongestKey) {
  // The hexadecimal McEliece private key: 27,136 digits.
  testing::MemoryStream longest("pq_private_key=" + std::string(27136, 'a') + "\n", 8192);
  // With its 15 characters of "pq_private_key=" the line is 27,151 characters long, so kMaxLine
  // cannot drop below that without locking out this key.
  LineReader ok(longest);
  std::string line;
  EXPECT_EQ(ok.next(line), LineReader::Status::Line);
  // One character over the limit is enough for a refusal, even though the line is properly ended
  // by a newline.
  testing::MemoryStream over(std::string(LineReader::kMaxLine + 1, 'a') + "\n", 8192);
  LineReader refused(over);
  EXPECT_EQ(refused.next(line), LineReader::Status::TooLong);
}

// The cases share one device and one log, and run in order. The checks after the loop depend on
// that: the fwmark comes from the set that the stream ended, and the refused "fwmark" line after
// it must leave the value alone.
TEST_F(ApiCommandTest, FramingOfCommandsAndReplies) {
  struct Case {
    const char* name;
    std::string request;
    Served served;
    std::string reply_end;  // the reply ends with this ("" with nothing written)
  };
  // Because lines split at the newline alone, "get=1\r\n" arrives as the command "get=1\r" and is
  // answered like an unknown one, with -1. The codes tell failures apart: -1 for an unknown
  // command, 22 for an overlong one, 71 for a set line without "=". Silent and Shutdown leave no
  // text at all.
  const std::vector<Case> cases = {
      {"get without a final newline", "get=1", Served::Replied, "pyxo_gateway=false\nerrno=0\n\n"},
      {"get with CR LF", "get=1\r\n", Served::Replied, "errno=-1\n\n"},
      {"unknown command", "status\n", Served::Replied, "errno=-1\n\n"},
      {"secret line without set=1", "stun_creds_password=hunter2hunter2\n", Served::Replied,
       "errno=-1\n\n"},
      {"empty connection", "", Served::Silent, ""},
      {"invalid UTF-8", "get=\xff\n", Served::Silent, ""},
      {"shutdown", "shutdown=1\n", Served::Shutdown, ""},
      {"command over the line limit", std::string(70000, 'g'), Served::Replied,
       "errno=22\n\n"},
      {"set ended by the stream, no empty line", "set=1\nfwmark=51", Served::Replied,
       "errno=0\n\n"},
      {"set line without =", "set=1\nfwmark\n\n", Served::Replied, "errno=71\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ApiReply reply = api_call(*fresh, c.request);
    EXPECT_EQ(reply.served, c.served);
    if (c.reply_end.empty()) {
      EXPECT_EQ(reply.text, "");
    } else {
      // This has to be an ASSERT: with a reply shorter than the expected end, the unsigned
      // subtraction below would wrap around and substr would throw instead of giving a readable
      // failure.
      ASSERT_GE(reply.text.size(), c.reply_end.size()) << reply.text;
      EXPECT_EQ(reply.text.substr(reply.text.size() - c.reply_end.size()), c.reply_end);
    }
  }
  // The unterminated last line keeps its last digit.
  EXPECT_EQ(fresh->read()->fwmark(), 51u);
  EXPECT_TRUE(log->contains("Unknown command \"status\""));
  // A line sent without its set=1 may carry a secret: only its name is logged.
  EXPECT_TRUE(log->contains("Unknown command \"stun_creds_password=<redacted>\""));
  EXPECT_FALSE(log->contains("hunter2"));
}

// The connection's deadline covers reading the client, not the wait for the
// device lock: a set whose lines all came in time is applied in full, also
// when the lock comes free only after the deadline. The deadline is on the
// test's clock, which passes it only once the server has taken every byte
// of the command off the socket.
TEST_F(ApiCommandTest, ASetReadInTimeIsAppliedWholeAfterALongWaitForTheLock) {
  // A real socket pair is used because the worker asks the kernel, through FIONREAD, how much the
  // server has yet to read.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  common::UniqueFd client(fds[0]);
  common::UniqueFd server(fds[1]);
  // More than the reader's buffer: its end is read after the first line.
  std::string request = "set=1\n";
  // At 26 bytes a line, the request comes to 6 + 26,000 + 19 = 26,025 bytes. The one line that
  // sets pyxo_gateway stands last, so finding it applied proves that the tail was processed.
  // Everything is sent before the server starts reading, so it must fit into the socket's buffers,
  // or the blocking send would not return.
  for (int i = 0; i < 1000; ++i) request += "multicast_forwarding=true\n";
  request += "pyxo_gateway=true\n\n";
  ASSERT_EQ(::send(client.get(), request.data(), request.size(), 0), ssize_t(request.size()));

  const common::MonoTime deadline = clock.now() + std::chrono::milliseconds(300);
  std::promise<void> held;
  // A worker holds the device lock until the command has left the socket and
  // the deadline has passed. A server that read the rest only once it had the
  // lock would find the socket still full (the wait for that ends after ten
  // seconds) and the deadline passed.
  std::thread worker([&] {
    // A read guard is enough to hold up the set, since a writer has to wait until the readers are
    // gone.
    auto d = fresh->read();
    // The main thread waits for this signal before it serves the command. Without it the server
    // could take the lock first, and the test would pass without any wait.
    held.set_value();
    int unread = 1;
    // `unread` starts at 1 so that the loop asks at least once. A failing ioctl ends the wait
    // early instead of spinning.
    for (int i = 0; i < 10'000 && unread > 0; ++i) {
      if (::ioctl(server.get(), FIONREAD, &unread) != 0) break;
      if (unread > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The guard `d` is released when the lambda returns, so the clock moves first and the lock
    // comes free after. One second against a deadline of 300 ms leaves it well past.
    clock.advance(std::chrono::seconds(1));
  });
  held.get_future().wait();
  device_unix::FdStream stream(server.get(), deadline, clock);
  FakeApiHost host;
  EXPECT_EQ(api::serve_command(stream, *fresh, host), Served::Replied);
  // The worker uses locals by reference, and destroying a thread that was not joined would
  // terminate the process.
  worker.join();
  std::array<char, 64> reply{};
  // With MSG_DONTWAIT a server that wrote nothing makes recv return -1 at once instead of hanging
  // the test. The max below turns that -1 into an empty string; cast directly to size_t it would
  // be a huge length.
  const ssize_t n = ::recv(client.get(), reply.data(), reply.size(), MSG_DONTWAIT);
  EXPECT_EQ(std::string(reply.data(), size_t(std::max<ssize_t>(n, 0))), "errno=0\n\n");
  EXPECT_TRUE(fresh->read()->multicast_forwarding());
  EXPECT_TRUE(fresh->read()->pyxo_gateway());
}

// Set lines take effect one by one and are not rolled back: the complete first line stays, and the
// cut "pyxo_gat" changes nothing. Compare the framing case where the stream simply ends without an
// empty line, which is answered with errno=0.
TEST_F(ApiCommandTest, AReadErrorInASetAnswers71AndKeepsEarlierLines) {
  const testing::ApiReply reply =
      api_call(*fresh, "set=1\nmulticast_forwarding=true\npyxo_gat", nullptr, true);
  EXPECT_EQ(reply.text, "errno=71\n\n");
  EXPECT_TRUE(fresh->read()->multicast_forwarding());
  EXPECT_FALSE(fresh->read()->pyxo_gateway());
}

TEST_F(ApiCommandTest, InterfaceKeys) {
  // `applied` looks at the device after the reply, so for a refused line it checks that nothing
  // was stored. Where it just returns true, the reply code and the log are the whole test.
  struct Case {
    const char* name;
    std::string body;  // the set command's lines, closing empty line included
    int32_t code;
    std::function<bool(const Device&)> applied;
    const char* logged;  // an Error line holding this text; nullptr: no Error line
  };
  const std::string cert_key(64, 'a');
  // Some refusals are easy to confuse. "+5" is a valid fwmark while "-1" is not; an unknown
  // relay_protocol name is accepted and means none, while an unknown word for pyxo_gateway or
  // enable_turn gives 22. An encryption line needs exactly one "=" in its value, and an empty
  // right side removes the entry.
  const std::vector<Case> cases = {
      {"a key of unknown length ends the command silently", "init_mtu=1400\nfwmark=5\n\n", 22,
       [](const Device& d) { return !d.fwmark(); }, nullptr},
      {"encryption stores", "encryption=P2P_HANDSHAKE_METHOD=ClassicWireGuard\n\n", 0,
       [](const Device& d) {
         // The stored text and the handshake method derived from it must change together, so both
         // are checked.
         return d.encryption().at("P2P_HANDSHAKE_METHOD") == "ClassicWireGuard" &&
                d.handshake_method() == noise::HandshakeMethod::ClassicWireGuard;
       },
       nullptr},
      {"encryption removes",
       "encryption=P2P_HANDSHAKE_METHOD=ClassicWireGuard\nencryption=P2P_HANDSHAKE_METHOD=\n\n",
       0, [](const Device& d) { return d.encryption().empty(); }, nullptr},
      {"encryption without =", "encryption=P2P_HANDSHAKE_METHOD\n\n", 22,
       [](const Device& d) { return d.encryption().empty(); }, "Cannot set encryption"},
      {"encryption with two =", "encryption=a=b=c\n\n", 22,
       [](const Device& d) { return d.encryption().empty(); }, "Cannot set encryption"},
      {"fwmark -1", "fwmark=-1\n\n", 22, [](const Device& d) { return !d.fwmark(); },
       "Invalid fwmark: invalid digit found in string"},
      {"fwmark +5", "fwmark=+5\n\n", 0, [](const Device& d) { return d.fwmark() == 5u; },
       nullptr},
      {"relay_protocol of another name", "relay_protocol=tcp\n\n", 0,
       [](const Device& d) { return d.relay_protocol() == Device::kRelayProtocolNone; }, nullptr},
      {"relay_protocol auto", "relay_protocol=auto\n\n", 0,
       [](const Device& d) { return d.relay_protocol() == 2; }, nullptr},
      {"pyxo_gateway", "pyxo_gateway=true\n\n", 0,
       [](const Device& d) { return d.pyxo_gateway(); }, nullptr},
      {"pyxo_gateway refuses other words", "pyxo_gateway=yes\n\n", 22,
       [](const Device& d) { return !d.pyxo_gateway(); }, "Invalid pyxo_gateway"},
      {"public_ip sets address and port", "public_ip=[2001:db8::1]:4000\n\n", 0,
       [](const Device& d) {
         return *d.public_ip().read() == common::IpAddress::parse("2001:db8::1") &&
                *d.public_port().read() == 4000;
       },
       nullptr},
      {"relayed_ip", "relayed_ip=192.0.2.9:3479\n\n", 0,
       [](const Device& d) {
         return *d.relayed_ip().read() == common::IpAddress::parse("192.0.2.9") &&
                *d.relayed_port().read() == 3479;
       },
       nullptr},
      {"public_ip without a port", "public_ip=192.0.2.1\n\n", 22,
       [](const Device& d) { return !*d.public_ip().read(); }, "Invalid public_ip"},
      {"peer_to_poll takes the empty name", "peer_to_poll=\n\n", 0,
       [](const Device& d) { return d.peers_to_poll().lock()->contains(""); }, nullptr},
      {"replace_peers false", "replace_peers=false\n\n", 0,
       [](const Device&) { return true; }, nullptr},
      {"global_keepalive_addr", "global_keepalive_addr=198.51.100.7:3478\n\n", 0,
       [](const Device& d) {
         return *d.global_keepalive_addr().read() ==
                common::SocketAddress::parse("198.51.100.7:3478");
       },
       nullptr},
      {"multicast_forwarding", "multicast_forwarding=true\n\n", 0,
       [](const Device& d) { return d.multicast_forwarding(); }, nullptr},
      {"certificate halves in two commands install nothing",
       "host_cert_public_key=" + cert_key + "\n\n", 0,
       [](const Device& d) { return !d.host_cert(); }, nullptr},
      {"a short certificate half", "host_cert_public_key=0011\n\n", 22,
       [](const Device& d) { return !d.host_cert(); },
       "Invalid host_cert_public_key: Wrong key length"},
      {"a short private certificate half", "host_cert_private_key=0011\n\n", 22,
       [](const Device& d) { return !d.host_cert(); },
       "Invalid host_cert_private_key: Wrong key length"},
      {"mismatched certificate halves",
       "host_cert_private_key=" + cert_key + "\nhost_cert_public_key=" + cert_key + "\n\n", 22,
       [](const Device& d) { return !d.host_cert(); }, "does not belong to its private key"},
      {"pq_private_key before private_key", "pq_private_key=00ff\n\n", 22,
       [](const Device& d) { return !d.pq_private_key(); },
       "Must set private key before pq private key"},
      {"pq_private_key of odd length", "pq_private_key=0\n\n", 22,
       [](const Device& d) { return !d.pq_private_key(); }, "Invalid pq_private_key"},
      {"private_key without a certificate", "private_key=" + cert_key + "\n\n", 22,
       [](const Device& d) { return !d.private_key(); }, "Invalid private_key: CertRequired"},
      {"a private_key of the wrong size", "private_key=abcd\n\n", 22,
       [](const Device& d) { return !d.private_key(); }, "Invalid private_key: Illegal key size"},
      {"enable_turn refuses other words", "enable_turn=on\n\n", 22,
       [](const Device&) { return true; }, "Invalid enable_turn"},
      {"enable_turn without an allocation slot is accepted", "enable_turn=true\n\n", 0,
       [](const Device& d) { return !d.turn_socket(); }, nullptr},
      {"a line after a refused one is not applied", "fwmark=x\nmulticast_forwarding=true\n\n", 22,
       [](const Device& d) { return !d.multicast_forwarding(); }, "Invalid fwmark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case keeps an accepted value from leaking into a later one. For
    // instance, the address stored by "public_ip sets address and port" would break "public_ip
    // without a port", which expects none.
    fresh = std::make_shared<common::RwLock<Device>>(std::in_place, "wg0", 1420, clock, random);
    log->clear();
    EXPECT_EQ(set(c.body), "errno=" + std::to_string(c.code) + "\n\n");
    EXPECT_TRUE(c.applied(*fresh->read()));
    if (c.logged != nullptr) {
      EXPECT_TRUE(log->contains(c.logged)) << c.logged;
    } else {
      // Errors alone are forbidden here; a case with nullptr may still log at a lower level.
      EXPECT_FALSE(error_logged());
    }
  }
}

TEST_F(ApiCommandTest, NoSetValueReachesTheLog) {
  // 4 + 56 + 4 digits make 64, the right length for a key. The value therefore gets past the
  // length check and fails later, and the recognisable start "f00d" also gives away a log line
  // that holds just the beginning of it.
  const std::string secret = "f00d" + std::string(56, '7') + "cafe";
  EXPECT_EQ(set("private_key=" + secret + "\n\n"), "errno=22\n\n");
  EXPECT_EQ(set("host_cert_private_key=" + secret + "\nhost_cert_public_key=" + secret + "\n\n"),
            "errno=22\n\n");
  EXPECT_EQ(set("encryption=" + secret + "=a=b\n\n"), "errno=22\n\n");
  // All three commands are refused on purpose, as an error message is where a rejected value could
  // slip into the log.
  for (const auto& l : log->lines()) EXPECT_EQ(l.message.find("f00d"), std::string::npos);
}

TEST_F(ApiCommandTest, ListenPortAndFwmarkGoToTheHostSide) {
  FakeApiHost host;
  EXPECT_EQ(set("listen_port=0\n\n", &host), "errno=0\n\n");
  // Port 0 is valid and reaches the host unchanged.
  EXPECT_EQ(host.opened_ports, std::vector<uint16_t>{0});
  host.refuse_listen = true;
  EXPECT_EQ(set("listen_port=51820\n\n", &host), "errno=98\n\n");
  // 65536 is one more than a 16-bit port can hold. The host still refuses to listen at this point,
  // so 22 rather than 98 shows that the number is rejected before the host is asked.
  EXPECT_EQ(set("listen_port=65536\n\n", &host), "errno=22\n\n");

  auto network = std::make_shared<testing::MemoryNetwork>();
  // Two sockets, one for each address family, are why one fwmark command produces two marks, {7,
  // 7}.
  fresh->write()->set_transports(
      std::make_shared<testing::FakeUdpSocket>(network, *common::SocketAddress::parse("10.0.0.1:1")),
      std::make_shared<testing::FakeUdpSocket>(network, *common::SocketAddress::parse("[::1]:1")));
  EXPECT_EQ(set("fwmark=7\n\n", &host), "errno=0\n\n");
  EXPECT_EQ(host.marks, (std::vector<uint32_t>{7, 7}));
  host.refuse_mark = true;
  EXPECT_EQ(set("fwmark=8\n\n", &host), "errno=98\n\n");
  EXPECT_EQ(fresh->read()->fwmark(), 8u);  // stored, though no socket took it
}

TEST_F(ApiCommandTest, KeysCertificateAndPostQuantumKeyInOneCommand) {
  const auto cert = testing::make_cert(random);
  std::array<uint8_t, 32> key{};
  random.fill(key);
  const std::string pq(64, 'b');
  // The order of the lines matters: private_key is refused without a certificate, and
  // pq_private_key is refused before private_key. The two certificate halves may come in either
  // order ahead of them; here the public one leads.
  const std::string body = "host_cert_public_key=" + cert->public_key().as_hex() +
                           "\nhost_cert_private_key=" + common::hex_encode(cert->private_key()) +
                           "\nprivate_key=" + common::hex_encode(key) + "\npq_private_key=" + pq +
                           "\n\n";
  ASSERT_EQ(set(body), "errno=0\n\n");
  auto d = fresh->read();
  // The ASSERT guards the dereferences below. No line of the body names the rate limiter, so its
  // presence shows that installing the keys also creates it.
  ASSERT_TRUE(d->host_cert() && d->private_key() && d->rate_limiter() && d->pq_private_key());
  EXPECT_EQ(d->host_cert()->public_key(), cert->public_key());
  EXPECT_EQ(common::hex_encode(d->private_key()->as_bytes()), common::hex_encode(key));
  EXPECT_EQ(d->pq_private_key()->size(), 32u);
}

// Each half is accepted, but a half is remembered just for the command that brought it. Even a
// matching pair installs nothing when it is split over two commands.
TEST_F(ApiCommandTest, CertificateHalvesInTwoCommandsInstallNothing) {
  const auto cert = testing::make_cert(random);
  EXPECT_EQ(set("host_cert_public_key=" + cert->public_key().as_hex() + "\n\n"), "errno=0\n\n");
  EXPECT_EQ(set("host_cert_private_key=" + common::hex_encode(cert->private_key()) + "\n\n"),
            "errno=0\n\n");
  EXPECT_FALSE(fresh->read()->host_cert());
}

TEST_F(ApiCommandTest, ReplacePeersEmptiesEveryTable) {
  Node self = make_node("wg0", clock, random);
  Node peer = make_node("p", clock, random);
  // The update is built in its own statement because it reads the device. Built inside the call
  // below, it would ask for a read guard while this thread already holds the write guard, and wait
  // for itself.
  PeerUpdate u = testing::add_update(self, peer, "p", {"10.1.0.0/16"});  // reads the device
  ASSERT_TRUE(self.device->write()->update_peer(std::move(u)));
  EXPECT_EQ(api_call(*self.device, "set=1\nreplace_peers=true\n\n").text, "errno=0\n\n");
  auto d = self.device->read();
  EXPECT_TRUE(d->peers().read()->empty());
  EXPECT_FALSE(d->find_peer_by_cert(peer.cert->public_key().as_bytes()));
  EXPECT_FALSE(d->find_peer_by_ip(*common::IpAddress::parse("10.1.2.3")));
  EXPECT_FALSE(d->find_peer_by_endpoint_id("endpoint-p"));
  EXPECT_TRUE(d->peers_by_idx().empty());
}

}  // namespace
}  // namespace glenwick::device
