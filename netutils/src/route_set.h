#pragma once
// A set of addresses of one family, kept as disjoint ranges, that lists itself
// as the fewest prefixes covering exactly its addresses. Adding merges nested
// and adjacent networks; removing splits what remains. The route computation
// builds its exit-node routes as "everything minus the exclusions" with it.
//
// A plain value; no locks.

#include <cstdint>
#include <map>
#include <vector>

#include "common/ip_address.h"
#include "netutils/src/ip_network.h"

namespace netutils {

class RouteSet {
 public:
  // Empty, of one family.
  explicit RouteSet(common::IpFamily family = common::IpFamily::kV4) : family_(family) {}
  // 0.0.0.0/0 or ::/0.
  [[nodiscard]] static RouteSet full(common::IpFamily family);

  [[nodiscard]] common::IpFamily family() const { return family_; }
  [[nodiscard]] bool empty() const { return ranges_.empty(); }

  // A network of the other family is ignored (false); host bits are ignored.
  bool add(const IpNetwork& network);
  bool remove(const IpNetwork& network);

  // The fewest prefixes covering exactly the set, in address order.
  [[nodiscard]] std::vector<IpNetwork> prefixes() const;
  // The same, appended to `out`.
  void append_prefixes(std::vector<IpNetwork>& out) const;

  // A 128-bit address value (IPv4 in the low 32 bits); public for the codec.
  struct Value {
    uint64_t hi = 0;
    uint64_t lo = 0;
    friend constexpr auto operator<=>(const Value&, const Value&) = default;
  };

 private:
  common::IpFamily family_;
  std::map<Value, Value> ranges_;  // first -> last, inclusive, disjoint and not adjacent
};

}  // namespace netutils
