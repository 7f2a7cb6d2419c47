// Device: STUN bookkeeping (request and reply times, per-server latency, the
// relay-server ranking), the re-send after a stale-nonce answer, and the vote
// on the public address with what a new address sets off.

#include <algorithm>
#include <utility>
#include <vector>

#include "common/log.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/noise/fallback_connectivity.h"

namespace glenwick::device {

// The write guard is a temporary that lives until the end of the statement, so the table stays
// locked while record_stun_time() works on it.
void Device::record_stun_request() const {
  record_stun_time(*stun_.stun_request_times.write(), clock_->wall_now());
}

void Device::record_stun_response() const {
  record_stun_time(*stun_.stun_response_times.write(), clock_->wall_now());
}

namespace {

template <typename Key>
using StunTimes = common::RwLock<std::map<Key, common::WallTime>>;

// Writes `now` as `key`'s time and returns the time it replaces.
template <typename Key>
std::optional<common::WallTime> stamp_stun_time(StunTimes<Key>& table, const Key& key,
                                                common::WallTime now) {
  // One write lock covers both the lookup and the overwrite, so the time returned is exactly the
  // one replaced, even when two threads stamp the same key.
  auto t = table.write();
  std::optional<common::WallTime> earlier;
  if (const auto it = t->find(key); it != t->end()) earlier = it->second;
  t->insert_or_assign(key, now);
  return earlier;
}

// Undoes stamp_stun_time(): the earlier time comes back (or none), unless the
// entry has changed since (an accepted reply removes its IP's entry).
template <typename Key>
void unstamp_stun_time(StunTimes<Key>& table, const Key& key, common::WallTime now,
                       const std::optional<common::WallTime>& earlier) {
  auto t = table.write();
  const auto it = t->find(key);
  // A time other than `now` means another request has stamped the key since; putting the earlier
  // time back would lose that newer stamp.
  if (it == t->end() || it->second != now) return;
  if (earlier) {
    it->second = *earlier;
  } else {
    t->erase(it);
  }
}

}  // namespace

// Stamps both tables before sending, because the reply may reach another receive thread before
// send() returns, and handle_stun_reply() drops a reply whose server has no entry. A failed send
// is undone: if the server's entry held 100 and this call wrote 130, it goes back to 100, so a
// late reply to the earlier request is still measured from 100.
bool Device::send_stamped_stun_request(const common::SocketAddress& server,
                                       const std::function<bool()>& send) const {
  const common::WallTime now = clock_->wall_now();
  const auto by_server = stamp_stun_time(stun_.stun_servers_requested, server, now);
  const auto by_ip = stamp_stun_time(stun_.stun_requests_by_ip, server.ip(), now);
  if (send()) return true;
  unstamp_stun_time(stun_.stun_servers_requested, server, now, by_server);
  unstamp_stun_time(stun_.stun_requests_by_ip, server.ip(), now, by_ip);
  return false;
}

// Answers a server that rejected the nonce by repeating the request with the nonce held for that
// server. The write lock on the request info is kept until the function returns, so the re-send
// works on the same record the nonce was read from.
void Device::handle_stun_stale_nonce(const common::SocketAddress& server,
                                     UDPSocket& transport) const {
  record_stun_response();
  auto info = stun_request_info_.write();
  const std::vector<uint8_t> nonce = info->nonce_for(server);
  // The server's entry loses its reply until the re-sent request is answered.
  // Released before the request tables below: the reply path takes
  // stun_servers_requested before stun_server_responses, and another receive
  // thread may be on it.
  stun_.stun_server_responses.write()->insert_or_assign(server, StunServerResponse{});

  // The check comes after the bookkeeping, so a relayed answer still counts as a response and
  // clears the server's entry, but no request follows it.
  if (transport.kind() == UDPSocket::Kind::Relayed) {
    common::log::error(kDeviceTarget, "Unexpected STUN packet came in over TURN?!");
    return;
  }
  record_stun_request();
  const noise::StunSendFn send = [&transport](std::span<const uint8_t> datagram,
                                              const common::SocketAddress& to) -> size_t {
    return transport.send_to(datagram, to);
  };
  if (!send_stamped_stun_request(
          server, [&] { return noise::stunlib::send_stun_request(server, send, nonce, *info); })) {
    common::log::error(kDeviceTarget, "Failed to send STUN request");
  }
}

// Works in three stages: latency and ranking, then the vote on the public address, then the reset
// of the peers' return addresses. Each stage may end the call, so the peers are touched only when
// the vote yields an address that differs from the stored one.
void Device::handle_stun_reply(const common::SocketAddress& server,
                               const common::IpAddress& server_ip,
                               const common::SocketAddress& mapped_address) const {
  record_stun_response();

  // Bookkeeping: the server's latency and the ranking of the answered servers.
  {
    auto requested = stun_.stun_servers_requested.write();
    const auto sent = requested->find(server);
    // A reply from a server that was never asked adds no latency and casts no vote.
    if (sent == requested->end()) return;
    std::vector<std::pair<common::SocketAddress, common::Nanos>> answered;
    {
      auto responses = stun_.stun_server_responses.write();
      const common::WallTime now = clock_->wall_now();
      // The latency runs from the latest stamped request: sent at 1000 ms and answered at 1040 ms
      // gives 40 ms.
      responses->insert_or_assign(server, StunServerResponse{now, now - sent->second});
      for (const auto& [address, response] : *responses) {
        const auto request = requested->find(address);
        // Only servers that have answered their latest request are ranked. One that replied at 10
        // s and was asked again at 20 s drops out until its next reply.
        if (response.last_response && request != requested->end() &&
            *response.last_response >= request->second) {
          answered.emplace_back(address, response.latency);
        }
      }
    }
    // Fastest first; the stable sort leaves servers of equal latency in table order.
    std::stable_sort(answered.begin(), answered.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string ranking;
    for (const auto& [address, latency] : answered) {
      if (!ranking.empty()) ranking += ',';
      ranking += address.to_string();
    }
    *stun_.recommended_relay_servers.write() = std::move(ranking);
    *stun_.lowest_relay_latency.write() =
        answered.empty() ? std::nullopt : std::optional<common::Nanos>(answered.front().second);
    // The server just recorded qualifies unless the wall clock stepped back between request and
    // reply, so an empty list means the times can't be compared, and the reply isn't put to the
    // vote.
    if (answered.empty()) return;
  }

  // The vote.
  {
    // Held to the end of this block, so tallying and publishing the address happen as one step and
    // two replies on different threads can't interleave their results.
    auto vote = stun_.stun_results.write();
    stun_.stun_requests_by_ip.write()->erase(server_ip);
    const StunVote::Tally tally = vote->record(server_ip, mapped_address);
    common::log::debug(kDeviceTarget, "Handle stun packet. Ringbuf is now {}", vote->debug_text());
    if (tally.ip_votes < StunVote::kMajority) {
      common::log::debug(kDeviceTarget,
                         "...still waiting for a majority for at least IP (last was {}), {}/{}",
                         mapped_address, tally.ip_votes, StunVote::kMajority);
      return;
    }
    common::log::debug(kDeviceTarget, "Majority achieved for IP {} with {} matches",
                       *tally.ip_leader, tally.ip_votes);

    bool changed = false;
    // Replies that show one IP with ports 4000, 4001 and 4002 give that IP three votes but each
    // full address only one, so the IP can reach the majority while no address does.
    if (tally.address_votes < StunVote::kMajority) {
      // The servers agree on the IP only: the NAT gives each destination its
      // own port, so peers need the relay.
      vote->stun_public_ip = tally.ip_leader;
      vote->stun_public_port = tally.address_leader->port();
      common::log::debug(kDeviceTarget, "IP only match for {}", mapped_address);
      *relay_required_.write() = true;
      // The port is left out of the comparison because it differs between destinations here;
      // including it could make ordinary replies look like an address change and reset every peer.
      changed = vote->stun_public_ip != *public_ip_.read();
    } else {
      vote->stun_public_ip = tally.address_leader->ip();
      vote->stun_public_port = tally.address_leader->port();
      *relay_required_.write() = false;
      // The tally spans earlier replies too, so the leading address may not be the one in this
      // reply; only the log text depends on it.
      if (*tally.address_leader == mapped_address) {
        common::log::debug(kDeviceTarget, "Full IP+port Majority achieved for {}", mapped_address);
      } else {
        common::log::debug(kDeviceTarget, "Full IP+port Majority is for {}", *tally.address_leader);
      }
      changed = vote->stun_public_ip != *public_ip_.read() ||
                vote->stun_public_port != *public_port_.read();
    }
    // relay_required_ has already been written above, so it follows the latest vote even when the
    // address stays the same.
    if (!changed) {
      common::log::debug(kDeviceTarget, "No update needed, STUN address matches last known {}.",
                         *vote->stun_public_ip);
      return;
    }
    *public_ip_.write() = vote->stun_public_ip;
    *public_port_.write() = vote->stun_public_port;
    *global_keepalive_addr_.write() = common::SocketAddress(server_ip, kStunPort);
  }
  // The vote's lock ended with its block, so update_lock_ and the peer locks are taken without it.
  common::log::debug(kDeviceTarget, "STUN detected public ip change");

  // Every return address was learnt under the old public address.
  auto held = update_lock_.lock();
  auto peers = peers_.read();
  // Read once, so that every peer's probe and public_address_changed_at_ carry the same time.
  const common::WallTime now = clock_->wall_now();
  for (const auto& [key, peer] : *peers) {
    auto p = peer->read();
    // The endpoint has its own lock, so a read lock on the peer is enough to change it.
    auto endpoint = p->endpoint.write();
    common::log::debug(kDeviceTarget, "fv2: we changed public IP, triggering new echo probe");
    noise::fallback_connectivity::trigger_probe(endpoint->addressinfo, now);
    common::log::debug(noise::fallback_connectivity::kLogTarget, "fv2: reset return address");
    // Address, path and update time are cleared together under the endpoint's lock, so no other
    // holder of that lock sees a path without its address.
    endpoint->addressinfo.return_address.reset();
    endpoint->addressinfo.return_path = noise::PathType::None;
    endpoint->addressinfo.last_return_update.reset();
  }
  *public_address_changed_at_.write() = now;
}

}  // namespace glenwick::device
