/*
 * Holds the rules for two maps keyed by host: DNS replies that expire with their shortest answer
 * TTL, and fixed IPv4 lists. Storing stamps a reply with the caller's time, replaces the host's
 * entry and then evicts. Expired entries stay in the map until they are replaced or evicted, so a
 * reader has to ask is_fresh before using one. The pin lookup tries the host as an IPv4 literal
 * first and the pinned lists second.
 */
#include "daemon/src/dns/name_cache.h"

#include <limits>

namespace wendral::dns {

std::optional<int64_t> DnsCacheEntry::min_ttl() const {
  std::optional<int64_t> min;
  for (const auto& rec : reply.answers) {
    if (!min || int64_t(rec.ttl) < *min) min = int64_t(rec.ttl);
  }
  return min;
}

common::WallTime DnsCacheEntry::expires_at() const {
  const auto ttl = min_ttl();
  const common::Nanos lifetime = ttl ? common::Nanos(common::Seconds(*ttl)) : kEmptyReplyLifetime;
  // A u32 TTL in nanoseconds fits easily; saturate anyway rather than wrap.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The subtraction is reached only for a positive stored_at, since kMax minus a negative count
  // would itself overflow.
  if (stored_at.count() > 0 && lifetime.count() > kMax - stored_at.count()) {
    return common::WallTime(kMax);
  }
  return stored_at + lifetime;
}

bool DnsCacheEntry::is_fresh(common::WallTime now) const { return now < expires_at(); }

AddressPins initial_address_pins() {
  AddressPins pins;
  pins.emplace("localhost", std::vector<Ipv4>{Ipv4::loopback()});
  return pins;
}

std::vector<Ipv4> ipv4_answers(const DnsReply& reply) {
  std::vector<Ipv4> out;
  for (const auto& rec : reply.answers) {
    if (auto a = rec.ipv4()) out.push_back(*a);
  }
  return out;
}

void cache_evict(DnsCache& cache) {
  if (cache.size() <= kDnsCacheLimit) return;
  auto candidate = cache.begin();
  auto candidate_ttl = candidate->second.min_ttl();
  for (auto it = std::next(cache.begin()); it != cache.end(); ++it) {
    const auto ttl = it->second.min_ttl();
    // An entry with answers displaces a candidate without any; the strict comparison keeps the
    // earlier key on equal TTLs.
    if (ttl && (!candidate_ttl || *ttl < *candidate_ttl)) {
      candidate = it;
      candidate_ttl = ttl;
    }
  }
  cache.erase(candidate);
}

void cache_store(DnsCache& cache, std::string_view host, DnsReply reply, common::WallTime now) {
  DnsCacheEntry entry{now, std::move(reply)};
  auto it = cache.find(host);
  if (it != cache.end()) {
    it->second = std::move(entry);
  } else {
    cache.emplace(std::string(host), std::move(entry));
  }
  // The entry just stored competes too: as number 101 with the smallest TTL it is removed again at
  // once, so a store does not guarantee a later hit.
  cache_evict(cache);
}

std::optional<Ipv4> parse_ipv4_literal(std::string_view text) {
  if (text.size() < 7 || text.size() > 15) return std::nullopt;
  Ipv4::bytes_type bytes{};
  size_t part = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    uint32_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + uint32_t(text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    // A long run of digits may wrap value, but the digit count rejects it whatever value then
    // holds.
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (digits > 1 && text[start] == '0') return std::nullopt;
    bytes[part++] = uint8_t(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return Ipv4(bytes);
}

std::optional<std::vector<Ipv4>> pin_lookup(std::string_view host, const AddressPins& pins) {
  if (auto literal = parse_ipv4_literal(host)) return std::vector<Ipv4>{*literal};
  auto it = pins.find(host);
  if (it != pins.end()) return it->second;
  return std::nullopt;
}

std::string format_address_list(const std::vector<Ipv4>& addresses) {
  std::string out = "[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ", ";
    out += addresses[i].to_string();
  }
  out += "]";
  return out;
}

}  // namespace wendral::dns
