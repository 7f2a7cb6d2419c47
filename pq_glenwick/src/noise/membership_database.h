#pragma once
// Which peers listen to which IPv4 multicast group. Peers announce joins and
// leaves with signed membership messages; the device applies each verified one
// with mcast_database_update, and its interface handler forwards a multicast
// packet from the tunnel interface only to the peers listed for its group.
//
// Listeners are recorded per peer (by the peer's 32-byte certificate public key),
// not per host behind the peer: the listener LAN address of a message is not
// stored. So when two hosts behind one peer join a group and one leaves, the peer
// is removed although the other host still listens; that host's next join (IGMP
// reports repeat) adds the peer again.
//
// Not thread-safe by itself: the device holds it as a shared
// common::RwLock<MembershipDatabase>, and every user takes that lock for writing:
// the receive path around parsing a membership message and calling
// mcast_database_update, the interface handler while it walks one group's list.
// Lock order on the receive side: peers_by_cert_hash (read), then this database,
// then the sending peer; nobody takes this lock while holding a peer lock.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/ip_address.h"

namespace glenwick::noise {

class MembershipDatabase {
 public:
  // A listening peer: the `content` of its certificate public key.
  using Listener = std::array<uint8_t, 32>;
  // In the order the listeners joined; never empty inside the database.
  using Listeners = std::vector<Listener>;

  MembershipDatabase() = default;

  // The listeners of a group, or nullptr when the group has none. The pointer is
  // valid until the next update.
  [[nodiscard]] const Listeners* find(const common::IpAddress& group) const;

  [[nodiscard]] bool empty() const { return groups_.empty(); }
  [[nodiscard]] size_t group_count() const { return groups_.size(); }

  // The map form for logs: "{239.1.2.3: [[1, 2, ...], [...]]}", groups in address
  // order, each listener as the list of its byte values in decimal.
  [[nodiscard]] std::string debug_text() const;

 private:
  friend void mcast_database_update(MembershipDatabase& db, const common::IpAddress& multicast_addr,
                                    const MembershipDatabase::Listener& peer_cert_public_key,
                                    bool join);

  std::map<common::IpAddress, Listeners> groups_;
};

// Applies one verified membership message (its multicast group, the sender's
// certificate key and the join flag; the listener LAN address, certificate hash
// and sender index play no part). The caller holds the database's lock for
// writing. A join adds the peer at the end of the group's list unless it is
// listed already; a leave removes it, and removing the last listener removes the
// group. Invariants kept: no empty list, no listener twice in a list, join order
// preserved. Logs at Trace level, target "glenwick::noise".
void mcast_database_update(MembershipDatabase& db, const common::IpAddress& multicast_addr,
                           const MembershipDatabase::Listener& peer_cert_public_key, bool join);

}  // namespace glenwick::noise

template <>
struct fmt::formatter<glenwick::noise::MembershipDatabase> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const glenwick::noise::MembershipDatabase& db, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(db.debug_text(), ctx);
  }
};
