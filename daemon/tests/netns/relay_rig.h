#pragma once
// The relay manager against real parts, all inside one test-made namespace:
// Debian's coturn on 127.0.0.1, the control-service fixture over HTTPS on the
// namespace's loopback (it lists that server and hands out its credentials),
// and an in-process tunnel device behind the VPN record and relays table the
// manager steps. Shared by the namespace tests and the relay manager
// benchmark. Needs root.

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/socket_address.h"
#include "common/testing/testing.h"
#include "daemon/src/control/client_session.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/vpn/relay_manager.h"
#include "daemon/src/vpn/session_fields.h"
#include "daemon/src/vpn/vpn.h"
#include "pq_glenwick/tests/netns/coturn.h"
#include "pq_glenwick/tests/netns/test_namespace.h"
#include "tests/fixtures/control_service/control_service.h"
#include "tests/fixtures/pki/test_pki.h"

namespace wendral::vpn::testing {

struct RelayRig {
  using Table = session::Table<std::unique_ptr<ConnectionRelay>>;

  // `tag` goes into the namespace's name. The fixture hands out coturn's
  // user with `handed_password` (coturn's own unless given).
  explicit RelayRig(const std::string& tag,
                    std::optional<std::string> handed_password = std::nullopt);
  ~RelayRig();
  RelayRig(const RelayRig&) = delete;
  RelayRig& operator=(const RelayRig&) = delete;

  // Starts coturn, opens the device with its keys and relay protocol "udp",
  // has the device ask coturn through a STUN request ("stun_request=") and
  // reads the device's status into the VPN record, so the record recommends
  // coturn as its relay server. The first failure's text.
  [[nodiscard]] common::Status start();

  // One relay manager step, on a thread inside the namespace.
  void step();
  // "get=1" read into the VPN record (its relay values).
  void read_status();
  // The session's relay record; none while the slot is empty.
  [[nodiscard]] std::optional<ConnectionRelay> record();
  // Empties the session's slot: the next step starts from a fresh record.
  void clear_record();
  // A signed request to the fixture's credentials route, from inside the
  // namespace; whether it was answered.
  [[nodiscard]] bool credentials_round_trip();

  [[nodiscard]] SessionRef session() { return {client, fields, (dir.path() / "keys").string()}; }
  [[nodiscard]] common::SocketAddress server() const;
  // The requests the fixture got with this method and path.
  [[nodiscard]] size_t requests(std::string_view method, std::string_view path) const;

  // Destroyed in reverse order: the device first, the namespace last.
  glenwick::testing::TestNamespace ns;
  common::testing::TempDir dir;
  fixtures::TestPki pki;
  std::unique_ptr<fixtures::ControlService> service;
  glenwick::testing::Coturn coturn;
  network::ClientSession client{"relay"};
  SessionVpnFields fields;
  Table table;
  RelayTableOf<Table> relays{table};
  std::unique_ptr<VPN> vpn;  // holds the device; dropped before the namespace
};

}  // namespace wendral::vpn::testing
