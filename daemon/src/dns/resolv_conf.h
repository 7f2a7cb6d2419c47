#pragma once
// The host's resolver configuration ("/etc/resolv.conf") and static names
// ("/etc/hosts"), parsed the way the C library reads them: unknown lines and
// options are ignored, at most three name servers and six search domains count.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "common/result.h"
#include "daemon/src/dns/resolver_settings.h"

namespace wendral::dns {

struct ResolvConf {
  static constexpr size_t kMaxNameServers = 3;
  static constexpr size_t kMaxSearchDomains = 6;

  std::vector<NameServer> name_servers;
  std::vector<std::string> search;  // checked DNS names, no trailing dot
  uint32_t ndots = 1;
  std::chrono::seconds timeout{5};  // per query and server
  uint32_t attempts = 2;            // rounds over all servers
  bool use_tcp = false;             // "options use-vc"
};

// Parses resolv.conf text; name servers get `port`. Fails when it lists no
// usable name server.
[[nodiscard]] common::Result<ResolvConf> parse_resolv_conf(std::string_view text, uint16_t port);

// The configuration used when the host's cannot be: the given servers, no
// search domains, default options.
[[nodiscard]] ResolvConf default_resolv_conf(const std::vector<NameServer>& servers);

// Static names: one address per entry, names compared without case.
class HostsFile {
 public:
  struct Entry {
    std::string name;  // lower case, no trailing dot
    asio::ip::address address;
  };

  [[nodiscard]] static HostsFile parse(std::string_view text);
  // Reads and parses the file; a missing or unreadable file gives no entries.
  [[nodiscard]] static HostsFile read(const std::string& path);

  // The addresses listed for `name` (IPv4 and IPv6), in file order.
  [[nodiscard]] std::vector<asio::ip::address> lookup(std::string_view name) const;

 private:
  std::vector<Entry> entries_;
};

// The largest resolver configuration read.
inline constexpr size_t kMaxResolvConfBytes = 1 << 20;

// Reads at most `limit` bytes of a text file.
[[nodiscard]] common::Result<std::string> read_small_file(const std::string& path, size_t limit);

}  // namespace wendral::dns
