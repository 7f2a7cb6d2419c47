#pragma once
// A peer's endpoint lock (Peer::endpoint), which also keeps the data send
// path's choice of where the peer's datagrams go directly: the lone packet
// then finds its socket and address in one small record instead of walking
// the peer's address record, whose cache lines are cold between packets
// that come far apart.
//
// The choice stays good only while nothing it was made from changes. Every
// write hold of the endpoint counts (before the holder can change a field),
// but for holds that change nothing a route is chosen from
// (write_keeping_route: the receive path and the peer timers, which come
// often), and the device numbers its route settings (relay protocol, relay transport,
// listen sockets: Device::route_epoch); a cached choice is used only while
// both numbers are the ones it was made at. A datagram that reads the count
// just before a writer takes the lock goes where it would have gone had it
// been sent a moment earlier, as a send that let go of the read lock before
// its system call always did.
//
// Threads: any. The endpoint as common::RwLock. The cached choice under its
// own mutex, a leaf lock: nothing is taken while it is held.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/socket_address.h"
#include "common/sync.h"
#include "pq_glenwick/src/device/endpoint.h"
#include "pq_glenwick/src/device/udp_socket.h"

namespace glenwick::device {

class EndpointLock {
 public:
  using ReadGuard = common::RwLock<Endpoint>::ReadGuard;
  using WriteGuard = common::RwLock<Endpoint>::WriteGuard;

  // Where a peer's data datagrams go directly: `socket` is one of the
  // device's listen sockets, alive while the device lock is held and its
  // route_epoch unchanged.
  struct DirectRoute {
    UDPSocket* socket = nullptr;
    common::SocketAddress destination;
  };

  [[nodiscard]] ReadGuard read() const { return endpoint_.read(); }
  [[nodiscard]] WriteGuard write() {
    WriteGuard held = endpoint_.write();
    writes_.fetch_add(1);
    return held;
  }
  // A write hold that leaves the cached route: for a holder that changes
  // only what no route is chosen from (the poll and failover state, the
  // count of unanswered initiations), or that calls retire_route before it
  // changes anything else. The receive path and the peer timers take it for
  // every packet and tick; a plain write() would make every lone packet
  // choose its route afresh.
  [[nodiscard]] WriteGuard write_keeping_route() { return endpoint_.write(); }
  // Retires the cached route; the caller holds the write lock and has not
  // yet changed what the route is chosen from.
  void retire_route() { writes_.fetch_add(1); }
  [[nodiscard]] std::optional<ReadGuard> try_read() const { return endpoint_.try_read(); }
  [[nodiscard]] std::optional<WriteGuard> try_write() {
    std::optional<WriteGuard> held = endpoint_.try_write();
    if (held) writes_.fetch_add(1);
    return held;
  }

  // Write holds so far; read under the read lock it names the endpoint's
  // state as the holder sees it.
  [[nodiscard]] uint64_t writes() const { return writes_.load(); }

  // The choice cached at the current write count and `route_epoch`, if any.
  [[nodiscard]] std::optional<DirectRoute> cached(uint64_t route_epoch) const {
    const std::lock_guard held(cache_lock_);
    if (!route_ || route_epoch_ != route_epoch || writes_at_ != writes_.load()) return std::nullopt;
    return route_;
  }
  // Keeps `route`, chosen under the read lock at `writes` write holds and
  // `route_epoch`; none forgets the choice.
  void cache(uint64_t writes, uint64_t route_epoch, std::optional<DirectRoute> route) const {
    const std::lock_guard held(cache_lock_);
    writes_at_ = writes;
    route_epoch_ = route_epoch;
    route_ = route;
  }

 private:
  std::atomic<uint64_t> writes_{0};
  mutable std::mutex cache_lock_;
  mutable uint64_t writes_at_ = 0;
  mutable uint64_t route_epoch_ = 0;
  mutable std::optional<DirectRoute> route_;
  common::RwLock<Endpoint> endpoint_;
};

}  // namespace glenwick::device
