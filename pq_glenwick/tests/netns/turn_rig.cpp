/*
 * Drives the TURN half of a two-ended tunnel test. allocate_relay writes credentials and server
 * into the TURN record a device already holds, allocates there, and returns the relayed address.
 * That address then goes to the other end through relay_to, so an end's allocation must come
 * before its peer is pointed at it. peer_lines supplies the identity lines that relay_to puts
 * ahead of the address.
 */
#include "pq_glenwick/tests/netns/turn_rig.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "common/encoding.h"
#include "pq_glenwick/src/device/turn_relay.h"
#include "pq_glenwick/src/device_unix/turn_client_unix.h"
#include "pq_glenwick/tests/netns/api_client.h"

namespace glenwick::testing {

common::Result<common::SocketAddress> allocate_relay(const RigEnd& end,
                                                     const CoturnSettings& coturn,
                                                     const common::SocketAddress& server,
                                                     const device::TurnTimings& timings) {
  using device::TurnRelay;
  const std::shared_ptr<device::TurnAdmin> admin = end.handle->device()->read()->turn_admin();
  const TurnRelay::Shared record = *admin->read();
  TurnRelay::set_username(*record, coturn.user);
  TurnRelay::set_password(*record, coturn.password);
  TurnRelay::set_server(*record, server);
  device_unix::UnixTurnAllocator allocator;
  // A socket belongs to the network namespace it is opened in, so the whole blocking allocation
  // runs inside the end's namespace.
  auto done = end.ns.run([&] { return TurnRelay::allocate_blocking(*record, allocator, timings); });
  if (!done) return common::fail(done.error());
  const auto relayed = record->read()->relayed_addr;
  if (!relayed) return common::fail(common::Error{"no relayed address"});
  return *relayed;
}

std::string peer_lines(const RigEnd& peer) {
  const auto key = peer.handle->device()->read()->public_key();
  if (!key) return {};
  // The certificate key too: without it a known peer's addresses stay as they
  // were (the section would only add a peer).
  return fmt::format("public_key={}\npeer_cert_public_key={}\n", common::hex_encode(key->bytes()),
                     common::hex_encode(peer.cert->public_key().as_bytes()));
}

std::optional<std::string> relay_to(const RigEnd& end, const RigEnd& peer,
                                    const common::SocketAddress& peer_relayed) {
  // The LAN and public fields are None, which leaves the relayed address as the peer's one route.
  return api_set(end.handle->api_path(),
                 fmt::format("enable_turn=true\nrelay_protocol=udp\n{}"
                             "addressinfo=3.7.0,false,None,None,{},relay,none,udprelay\n",
                             peer_lines(peer), peer_relayed));
}

int turn_rt_threads() {
  int n = 0;
  // A thread that exits between the listing and the read leaves its name empty and is not counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "turn_rt") ++n;
  }
  return n;
}

}  // namespace glenwick::testing
