/*
 * Does set arithmetic on address ranges held as 128-bit numbers, so IPv4 and IPv6 share the same
 * steps. Adding and removing turn a network into its first and last address and edit the sorted
 * map so that its ranges stay disjoint, with a gap between neighbours. Listing relies on that gap:
 * it cuts each range into aligned blocks on its own, so two touching ranges could come out as more
 * prefixes than needed.
 */
#include "netutils/src/route_set.h"

#include <array>
#include <bit>
#include <iterator>

namespace netutils {
namespace {

using Value = RouteSet::Value;

constexpr uint8_t width(common::IpFamily family) {
  return family == common::IpFamily::kV4 ? 32 : 128;
}

Value value_of(const common::IpAddress& address) {
  Value v;
  for (uint8_t b : address.bytes()) {
    // The byte leaving the top of lo enters hi, so four bytes end up in the low 32 bits and
    // sixteen fill both halves.
    v.hi = (v.hi << 8) | (v.lo >> 56);
    v.lo = (v.lo << 8) | b;
  }
  return v;
}

common::IpAddress address_of(Value v, common::IpFamily family) {
  if (family == common::IpFamily::kV4) return common::IpAddress::v4(static_cast<uint32_t>(v.lo));
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[size_t(7 - i)] = static_cast<uint8_t>(v.hi >> (8 * i));
    bytes[size_t(15 - i)] = static_cast<uint8_t>(v.lo >> (8 * i));
  }
  return common::IpAddress::v6(bytes);
}

// All ones in the low `bits` bits (bits <= 128).
Value low_mask(unsigned bits) {
  if (bits == 0) return {};
  if (bits < 64) return {0, (uint64_t{1} << bits) - 1};
  // 64 and 128 have their own cases because shifting a 64-bit value by 64 is undefined.
  if (bits == 64) return {0, ~uint64_t{0}};
  if (bits < 128) return {(uint64_t{1} << (bits - 64)) - 1, ~uint64_t{0}};
  return {~uint64_t{0}, ~uint64_t{0}};
}

Value operator|(Value a, Value b) { return {a.hi | b.hi, a.lo | b.lo}; }
Value operator&(Value a, Value b) { return {a.hi & b.hi, a.lo & b.lo}; }
Value operator~(Value a) { return {~a.hi, ~a.lo}; }
Value plus_one(Value a) { return {a.lo == ~uint64_t{0} ? a.hi + 1 : a.hi, a.lo + 1}; }
Value minus_one(Value a) { return {a.lo == 0 ? a.hi - 1 : a.hi, a.lo - 1}; }
Value minus(Value a, Value b) { return {a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo}; }

unsigned trailing_zeros(Value v) {
  if (v.lo != 0) return unsigned(std::countr_zero(v.lo));
  if (v.hi != 0) return 64 + unsigned(std::countr_zero(v.hi));
  return 128;
}

unsigned bit_length(Value v) {
  if (v.hi != 0) return 128 - unsigned(std::countl_zero(v.hi));
  return 64 - unsigned(std::countl_zero(v.lo));
}

struct Range {
  Value first;
  Value last;
};

Range range_of(const IpNetwork& network) {
  const unsigned host_bits = network.address().max_prefix() - network.prefix();
  const Value mask = low_mask(host_bits);
  const Value first = value_of(network.address()) & ~mask;
  return {first, first | mask};
}

}  // namespace

RouteSet RouteSet::full(common::IpFamily family) {
  RouteSet set(family);
  set.ranges_.emplace(Value{}, low_mask(width(family)));
  return set;
}

bool RouteSet::add(const IpNetwork& network) {
  if (network.address().family() != family_) return false;
  Range r = range_of(network);
  const Value top = low_mask(width(family_));
  // Swallow every range that overlaps or touches [first, last].
  auto it = ranges_.upper_bound(r.first);
  // The iterator is at the first range starting past r.first, so only its predecessor can reach or
  // touch r from below.
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    if (before->second >= r.first || plus_one(before->second) == r.first) it = before;
  }
  while (it != ranges_.end() &&
         (it->first <= r.last || (r.last != top && it->first == plus_one(r.last)))) {
    if (it->first < r.first) r.first = it->first;
    if (it->second > r.last) r.last = it->second;
    it = ranges_.erase(it);
  }
  ranges_.emplace(r.first, r.last);
  return true;
}

bool RouteSet::remove(const IpNetwork& network) {
  if (network.address().family() != family_) return false;
  const Range r = range_of(network);
  auto it = ranges_.upper_bound(r.first);
  if (it != ranges_.begin() && std::prev(it)->second >= r.first) it = std::prev(it);
  while (it != ranges_.end() && it->first <= r.last) {
    const Range cut{it->first, it->second};
    // Erased before the pieces go in: emplace does nothing on a key that exists, and the left
    // piece keeps the old key.
    it = ranges_.erase(it);
    if (cut.first < r.first) ranges_.emplace(cut.first, minus_one(r.first));
    // The right piece starts past r.last, so the loop ends on it.
    if (cut.last > r.last) it = ranges_.emplace(plus_one(r.last), cut.last).first;
  }
  return true;
}

void RouteSet::append_prefixes(std::vector<IpNetwork>& out) const {
  const unsigned w = width(family_);
  const Value top = low_mask(w);
  for (const auto& [first, last] : ranges_) {
    Value at = first;
    for (;;) {
      // The largest aligned block at `at` that stays within the range.
      unsigned bits = trailing_zeros(at);
      if (bits > w) bits = w;
      const Value span = minus(last, at);  // size - 1
      // A whole family is matched by its span, since its size in IPv6 would wrap to zero.
      const unsigned fits = (span == top) ? w : bit_length(plus_one(span)) - 1;
      if (bits > fits) bits = fits;
      out.push_back(*IpNetwork::make(address_of(at, family_), static_cast<uint8_t>(w - bits)));
      const Value block_last = at | low_mask(bits);
      // Tested before stepping on, as the address after the last may not exist in the family.
      if (block_last == last) break;
      at = plus_one(block_last);
    }
  }
}

std::vector<IpNetwork> RouteSet::prefixes() const {
  std::vector<IpNetwork> out;
  append_prefixes(out);
  return out;
}

}  // namespace netutils
