#pragma once
// The allowed-IPs tables: longest-prefix match over IPv4 and IPv6 ranges.
//
// The device-wide table maps each range to the peer that owns it, so the
// interface handler finds the peer of an outgoing packet's destination; each
// peer's own table holds ranges only (AllowedIps<>), against which the receive
// path checks a decrypted packet's inner source address.
//
// Not thread-safe: the device table changes only under the exclusive device lock,
// a peer's table sits behind that peer's allowed_ips lock.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/ip_address.h"
#include "common/result.h"

namespace glenwick::device {

// An unordered map keeps the bucket array of its largest size: once removals
// have left it mostly empty (fewer than one entry per 8 buckets), it is
// rebuilt for what is left. The device's peer tables and the ranges of each
// prefix length call this after removals, so that the arrays of 10,000 peers
// go with them.
template <class Map>
void shrink_if_sparse(Map& map) {
  constexpr size_t kMinBuckets = 64;
  if (map.bucket_count() > kMinBuckets && map.size() * 8 < map.bucket_count()) map.rehash(0);
}

// One range: an address and a prefix length ("cidr").
struct AllowedIp {
  common::IpAddress addr;
  uint8_t cidr = 0;

  // "address/prefix": an IPv4 or IPv6 address, exactly one "/", a decimal prefix
  // of at most 32 (IPv4) or 128 (IPv6). Anything else fails with
  // "Invalid IP format". The host bits are kept as written.
  [[nodiscard]] static common::Result<AllowedIp> parse(std::string_view text);
  // "10.0.0.0/8", "2001:db8::/32".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const AllowedIp&, const AllowedIp&) = default;
  friend auto operator<=>(const AllowedIp&, const AllowedIp&) = default;
};

// The value of a table that stores ranges only.
struct NoValue {
  friend bool operator==(NoValue, NoValue) = default;
};

template <class V = NoValue>
class AllowedIps {
 public:
  struct Entry {
    AllowedIp range;  // host bits cleared
    const V* value;   // valid until the table changes
  };

  AllowedIps() = default;

  // Clears the address's host bits (every bit after the first `cidr`) and stores
  // the range with `value`. When the same range was present its value is replaced
  // and the previous value returned. A prefix of 0 covers the whole family; the
  // two families never match each other's addresses. Callers pass a prefix within
  // the family's width (32 or 128); a longer one is taken as the full width.
  std::optional<V> insert(const common::IpAddress& addr, uint8_t cidr, V value) {
    cidr = std::min(cidr, addr.max_prefix());
    auto& levels = family(addr);
    auto level = std::find_if(levels.begin(), levels.end(),
                              [&](const Level& l) { return l.cidr <= cidr; });
    if (level == levels.end() || level->cidr != cidr) {
      level = levels.insert(level, Level{cidr, {}});  // keeps the longest prefix first
    }
    auto [it, added] = level->ranges.try_emplace(key_of(addr, cidr), std::move(value));
    if (added) return std::nullopt;
    // try_emplace did not consume `value` when the key existed.
    std::optional<V> previous(std::move(it->second));
    it->second = std::move(value);
    return previous;
  }

  // The value-less form for a peer's own table.
  std::optional<V> insert(const common::IpAddress& addr, uint8_t cidr)
    requires std::is_same_v<V, NoValue>
  {
    return insert(addr, cidr, NoValue{});
  }

  // Removes every range whose value satisfies `pred`. Removing a peer passes a
  // predicate on the identity of its shared record (pointer equality), not on
  // equal contents.
  template <class Pred>
  void remove(Pred&& pred) {
    for (auto* levels : {&v4_, &v6_}) {
      for (auto& level : *levels) {
        std::erase_if(level.ranges, [&](const auto& kv) { return std::invoke(pred, kv.second); });
        shrink_if_sparse(level.ranges);
      }
      std::erase_if(*levels, [](const Level& l) { return l.ranges.empty(); });
    }
  }

  // Removes the one range (`addr` with its host bits cleared, `cidr`) when its
  // value satisfies `pred`; returns whether it did. A peer's removal passes
  // each of its own ranges, so that it costs its ranges, not the table's.
  template <class Pred>
  bool remove_range(const common::IpAddress& addr, uint8_t cidr, Pred&& pred) {
    cidr = std::min(cidr, addr.max_prefix());
    auto& levels = family(addr);
    const auto level = std::find_if(levels.begin(), levels.end(),
                                    [&](const Level& l) { return l.cidr == cidr; });
    if (level == levels.end()) return false;
    const auto it = level->ranges.find(key_of(addr, cidr));
    if (it == level->ranges.end() || !std::invoke(pred, it->second)) return false;
    level->ranges.erase(it);
    if (level->ranges.empty()) {
      levels.erase(level);
    } else {
      shrink_if_sparse(level->ranges);
    }
    return true;
  }

  // The value of the most specific range that contains `addr`, or nullptr. The
  // pointer is valid until the table changes.
  [[nodiscard]] const V* find(const common::IpAddress& addr) const {
    const Key full = full_key(addr);
    for (const Level& level : family(addr)) {
      const auto it = level.ranges.find(masked_key(full, level.cidr, addr.is_v4()));
      if (it != level.ranges.end()) return &it->second;
    }
    return nullptr;
  }
  [[nodiscard]] bool contains(const common::IpAddress& addr) const { return find(addr) != nullptr; }

  [[nodiscard]] size_t size() const {
    size_t n = 0;
    for (const auto* levels : {&v4_, &v6_}) {
      for (const Level& level : *levels) n += level.ranges.size();
    }
    return n;
  }
  [[nodiscard]] bool empty() const { return v4_.empty() && v6_.empty(); }
  void clear() {
    v4_.clear();
    v6_.clear();
  }

  // Every range with its value: IPv4 before IPv6, then by address, then by prefix.
  [[nodiscard]] std::vector<Entry> entries() const {
    std::vector<Entry> out;
    out.reserve(size());
    for (const auto* levels : {&v4_, &v6_}) {
      const bool v4 = levels == &v4_;
      for (const Level& level : *levels) {
        for (const auto& [key, value] : level.ranges) {
          out.push_back(Entry{AllowedIp{address_of(key, v4), level.cidr}, &value});
        }
      }
    }
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.range < b.range; });
    return out;
  }

  // The printed form of every table, whatever it holds.
  [[nodiscard]] static std::string_view debug_text() { return "AllowedIP list"; }

 private:
  // A masked address as two 64-bit halves in network bit order (IPv4 uses the
  // low 32 bits of `lo`).
  struct Key {
    uint64_t hi = 0;
    uint64_t lo = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t x = k.hi * 0x9E3779B97F4A7C15ull ^ (k.lo + 0x632BE59BD9B4E019ull);
      x ^= x >> 31;
      x *= 0xBF58476D1CE4E5B9ull;
      x ^= x >> 29;
      return static_cast<size_t>(x);
    }
  };
  // All ranges of one prefix length within one family.
  struct Level {
    uint8_t cidr;
    std::unordered_map<Key, V, KeyHash> ranges;
  };
  // Levels sorted by prefix length, longest first, so the first hit is the most
  // specific range. At most 33 (IPv4) or 129 (IPv6) levels.
  using Levels = std::vector<Level>;

  static Key key_of(const common::IpAddress& addr, uint8_t cidr) {
    return masked_key(full_key(addr), cidr, addr.is_v4());
  }
  static Key full_key(const common::IpAddress& addr) {
    Key k;
    if (addr.is_v4()) {
      k.lo = addr.v4_value();
      return k;
    }
    const auto bytes = addr.bytes();
    for (size_t i = 0; i < 8; ++i) k.hi = k.hi << 8 | bytes[i];
    for (size_t i = 8; i < 16; ++i) k.lo = k.lo << 8 | bytes[i];
    return k;
  }
  // Keeps the first `cidr` bits of the family's width.
  static Key masked_key(Key k, uint8_t cidr, bool v4) {
    const uint64_t all = ~uint64_t{0};
    if (v4) {
      k.lo &= cidr == 0 ? 0 : (0xFFFFFFFFull << (32 - std::min<unsigned>(cidr, 32))) & 0xFFFFFFFFull;
      return k;
    }
    k.hi &= cidr >= 64 ? all : cidr == 0 ? 0 : all << (64 - cidr);
    k.lo &= cidr <= 64 ? 0 : cidr >= 128 ? all : all << (128 - cidr);
    return k;
  }
  static common::IpAddress address_of(const Key& k, bool v4) {
    if (v4) return common::IpAddress::v4(static_cast<uint32_t>(k.lo));
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < 8; ++i) {
      b[i] = static_cast<uint8_t>(k.hi >> (56 - 8 * i));
      b[8 + i] = static_cast<uint8_t>(k.lo >> (56 - 8 * i));
    }
    return common::IpAddress::v6(b);
  }

  Levels& family(const common::IpAddress& a) { return a.is_v4() ? v4_ : v6_; }
  const Levels& family(const common::IpAddress& a) const { return a.is_v4() ? v4_ : v6_; }

  Levels v4_;
  Levels v6_;
};

}  // namespace glenwick::device

template <>
struct fmt::formatter<glenwick::device::AllowedIp> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const glenwick::device::AllowedIp& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
