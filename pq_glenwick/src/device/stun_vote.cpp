/*
 * Keeps a three-slot ring of STUN replies and recounts it from scratch on every new one. The count
 * reports leaders and their votes only: applying kMajority and storing the decision are left to
 * the caller.
 */
#include "pq_glenwick/src/device/stun_vote.h"

#include <fmt/format.h>

#include "common/debug_text.h"

namespace glenwick::device {

namespace {

// Counts `value` and makes it the leader when it is the first to reach a new
// highest count. At most kSlots distinct values.
template <class T>
struct Counter {
  std::array<std::pair<T, uint32_t>, StunVote::kSlots> counts{};
  size_t used = 0;
  uint32_t best = 0;
  std::optional<T> leader;

  void add(const T& value) {
    size_t i = 0;
    while (i < used && !(counts[i].first == value)) ++i;
    // No bounds check: record() adds at most one value per slot, so `used` cannot pass kSlots.
    if (i == used) counts[used++] = {value, 0};
    const uint32_t c = ++counts[i].second;
    // Strictly greater, so a tie keeps the earlier leader: for A, B, B, A leads at 1 until B
    // reaches 2.
    if (c > best) {
      best = c;
      leader = value;
    }
  }
};

}  // namespace

std::string StunResult::debug_text() const {
  return fmt::format("StunResult {{ server_ip: {}, mapped_address: {} }}",
                     common::debug_optional(server_ip), common::debug_optional(mapped_address));
}

StunVote::Tally StunVote::record(const common::IpAddress& server_ip,
                                 const common::SocketAddress& mapped_address) {
  const uint8_t k = stun_results_next_;
  for (size_t i = 0; i < kSlots; ++i) {
    std::optional<StunResult>& slot = stun_results_[i];
    // Slots fill from 0 upwards and are never emptied, so the first empty one ends the search.
    if (!slot) break;
    // Slot k is skipped because it is overwritten below anyway.
    if (i != k && slot->mapped_address && slot->server_ip == server_ip) {
      slot->mapped_address.reset();
    }
  }
  stun_results_[k] = StunResult{server_ip, mapped_address};
  stun_results_next_ = static_cast<uint8_t>((k + 1) % kSlots);

  Counter<common::SocketAddress> addresses;
  Counter<common::IpAddress> ips;
  for (const std::optional<StunResult>& slot : stun_results_) {
    if (!slot || !slot->mapped_address) continue;
    addresses.add(*slot->mapped_address);
    ips.add(slot->mapped_address->ip());
  }
  return Tally{ips.best, addresses.best, ips.leader, addresses.leader};
}

std::string StunVote::debug_text() const {
  std::string out = "[";
  for (size_t i = 0; i < kSlots; ++i) {
    if (i != 0) out += ", ";
    const std::optional<StunResult>& slot = stun_results_[i];
    out += slot ? fmt::format("Some({})", slot->debug_text()) : std::string("None");
  }
  return out + "]";
}

void record_stun_time(std::deque<common::WallTime>& times, common::WallTime now) {
  times.push_back(now);
  // Trimming stops at the first entry inside the window, so it relies on times being appended
  // oldest first.
  const common::WallTime cutoff = now - kStunTimeWindow;
  while (!times.empty() && times.front() < cutoff) times.pop_front();
}

}  // namespace glenwick::device
