#pragma once
// A peer's endpoint lock (Peer::endpoint), which also keeps the data send
// path's choice of where the peer's datagrams go directly: the lone packet
// then finds its socket and address in one small record beside the lock
// instead of walking the peer's address record, whose cache lines are cold
// between packets that come far apart.
//
// The choice stays good only while nothing it was made from changes. Every
// write hold of the endpoint counts (before the holder can change a field),
// but for holds that change nothing a route is chosen from
// (write_keeping_route: the receive path and the peer timers, which come
// often), and the device numbers its route settings (relay protocol, relay
// transport, listen sockets: Device::route_epoch); a cached choice is used
// only while both numbers are the ones it was made at.
//
// Threads: any. The endpoint, the count and the cached choice under the one
// lock: read under a read hold (the send path's threads do not wait for
// each other), written under a write hold.

#include <cstdint>
#include <optional>

#include "common/socket_address.h"
#include "common/sync.h"
#include "pq_glenwick/src/device/endpoint.h"
#include "pq_glenwick/src/device/udp_socket.h"

namespace glenwick::device {

class EndpointLock {
 public:
  // Where a peer's data datagrams go directly: `socket` is one of the
  // device's listen sockets, alive while the device lock is held and its
  // route_epoch unchanged.
  struct DirectRoute {
    UDPSocket* socket = nullptr;
    common::SocketAddress destination;
  };

 private:
  // The count and the choice, first: beside the lock's own cache line.
  struct RouteCache {
    uint64_t writes = 0;
    uint64_t writes_at = 0;
    uint64_t route_epoch = 0;
    std::optional<DirectRoute> route;
  };
  // What the guards give: the endpoint (assigned a whole Endpoint, it keeps
  // the count and the choice) with the two beside it.
  struct Slot : RouteCache, Endpoint {
    using Endpoint::operator=;
  };

 public:
  using ReadGuard = common::RwLock<Slot>::ReadGuard;
  using WriteGuard = common::RwLock<Slot>::WriteGuard;

  [[nodiscard]] ReadGuard read() const { return lock_.read(); }
  [[nodiscard]] WriteGuard write() {
    WriteGuard held = lock_.write();
    ++held->writes;
    return held;
  }
  [[nodiscard]] std::optional<ReadGuard> try_read() const { return lock_.try_read(); }
  [[nodiscard]] std::optional<WriteGuard> try_write() {
    std::optional<WriteGuard> held = lock_.try_write();
    if (held) ++(*held)->writes;
    return held;
  }
  // A write hold that leaves the cached route: for a holder that changes
  // only what no route is chosen from (the poll and failover state, the
  // count of unanswered initiations), or that calls retire_route before it
  // changes anything else. The peer timers take it on every tick, the
  // receive path for every packet that changes its peer's aliveness or
  // return address (one that changes neither needs only a read hold); a
  // plain write() would make the next lone packet choose its route afresh.
  [[nodiscard]] WriteGuard write_keeping_route() { return lock_.write(); }
  // Retires the cached route, under a write hold, before the holder changes
  // what the route is chosen from.
  static void retire_route(const WriteGuard& held) { ++held->writes; }

  // Write holds so far, under a hold.
  [[nodiscard]] static uint64_t writes(const ReadGuard& held) { return held->writes; }
  // The choice cached at the current write count and `route_epoch`, if any,
  // under a read hold.
  [[nodiscard]] static std::optional<DirectRoute> cached(const ReadGuard& held,
                                                         uint64_t route_epoch) {
    const Slot& s = *held;
    if (!s.route || s.route_epoch != route_epoch || s.writes_at != s.writes) return std::nullopt;
    return s.route;
  }
  // Keeps `route`, chosen under a read hold at `writes` write holds and
  // `route_epoch` (takes a write hold that leaves the count).
  void cache(uint64_t writes, uint64_t route_epoch, const DirectRoute& route) {
    WriteGuard held = lock_.write();
    held->writes_at = writes;
    held->route_epoch = route_epoch;
    held->route = route;
  }

 private:
  common::RwLock<Slot> lock_;
};

}  // namespace glenwick::device
