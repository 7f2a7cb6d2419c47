#pragma once
// A session's two name maps: the name cache (`dns_cache`: replies kept until their
// shortest answer TTL runs out, at most 100 entries) and the address pins
// (`address_pins`: fixed IPv4 lists that never expire), with the rules that read
// them.
//
// Not thread-safe by design: both maps live in the session record, and the thread
// that holds the record is the only one that touches them.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "daemon/src/dns/dns_message.h"

namespace wendral::dns {

// The cache's size after every insertion and its eviction step.
inline constexpr size_t kDnsCacheLimit = 100;
// How long a reply without answer records stays fresh. Kept short so that one
// transient empty reply does not settle a name for the rest of the session.
inline constexpr common::Seconds kEmptyReplyLifetime{300};

struct DnsCacheEntry {
  common::WallTime stored_at{};  // UTC, nanoseconds since the epoch
  DnsReply reply;

  // The smallest TTL among the answer records; none without answers.
  [[nodiscard]] std::optional<int64_t> min_ttl() const;
  // stored_at plus the smallest answer TTL (kEmptyReplyLifetime without answers).
  [[nodiscard]] common::WallTime expires_at() const;
  // Strictly before expires_at: a TTL of 0 is never fresh.
  [[nodiscard]] bool is_fresh(common::WallTime now) const;
};

// Keys are host texts compared byte for byte ("Example.com" and "example.com"
// are different entries). Ordered, so iteration and eviction are repeatable.
using DnsCache = std::map<std::string, DnsCacheEntry, std::less<>>;
// Host text to a non-empty list of addresses, in the order they are tried.
using AddressPins = std::map<std::string, std::vector<Ipv4>, std::less<>>;

// The pins a session starts with: "localhost" -> 127.0.0.1.
[[nodiscard]] AddressPins initial_address_pins();

// The addresses of the A records among the answers, in answer order.
[[nodiscard]] std::vector<Ipv4> ipv4_answers(const DnsReply& reply);

// Keeps the cache at kDnsCacheLimit: with more entries, removes the one whose
// answers carry the smallest TTL (first in key order among equals); entries
// without answers go only when no entry has answers. Removes at most one entry.
void cache_evict(DnsCache& cache);

// Inserts (replacing) the host's entry, then evicts.
void cache_store(DnsCache& cache, std::string_view host, DnsReply reply, common::WallTime now);

// A strict dotted-decimal IPv4 address: four decimal parts 0..255, no leading
// zeros, nothing around it.
[[nodiscard]] std::optional<Ipv4> parse_ipv4_literal(std::string_view text);

// The answer that needs no DNS traffic: the literal itself, or a copy of the
// host's pinned list.
[[nodiscard]] std::optional<std::vector<Ipv4>> pin_lookup(std::string_view host,
                                                          const AddressPins& pins);

// "[192.0.2.1, 192.0.2.7]", "[]" when empty.
[[nodiscard]] std::string format_address_list(const std::vector<Ipv4>& addresses);

}  // namespace wendral::dns
