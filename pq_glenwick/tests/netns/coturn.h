#pragma once
// Debian's coturn (turnserver) as a real TURN server for tests, run inside a
// test namespace with a configuration the test writes: long-term credentials
// from the test, the device's STUN realm, loopback peers allowed. Stopped (by
// its own pid) when the fixture goes.

#include <sys/types.h>

#include <string>
#include <vector>

#include "pq_glenwick/tests/netns/test_namespace.h"

namespace glenwick::testing {

struct CoturnSettings {
  std::vector<std::string> listen_ips = {"127.0.0.1"};
  uint16_t port = 34780;
  std::string relay_ip = "127.0.0.1";
  std::string user = "device";
  std::string password = "relay-pass";
  std::string realm = "wendral.net";
  bool secure_stun = false;  // STUN Binding requests need credentials too
  // Peer IPs the server refuses permissions and channels for (a signed 403).
  std::vector<std::string> denied_peer_ips;
  // How long a nonce lasts, in seconds; 0: coturn's default (600 s).
  int stale_nonce_seconds = 0;
};

class Coturn {
 public:
  Coturn(const TestNamespace& ns, CoturnSettings settings);
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  // Starts the server and waits (bounded) until every one of its server
  // threads listens on every listening address.
  [[nodiscard]] bool start();
  void stop();
  [[nodiscard]] const CoturnSettings& settings() const { return settings_; }
  // The server's process id (the same process inside the namespace); -1
  // while it does not run.
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  // Whether `servers` UDP and TCP listeners are bound to each listening
  // address at the port.
  [[nodiscard]] bool listening(size_t servers) const;

  const TestNamespace& ns_;
  CoturnSettings settings_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace glenwick::testing
