#pragma once
// The host's own resolver: the static names of the hosts file, then the name
// servers of the resolver configuration over UDP (TCP for truncated replies),
// with the configuration's search domains, time-out and attempts. Used when
// DNS-over-HTTPS is switched off or has failed.
//
// A resolver is made for one lookup and dropped after it. It blocks its caller;
// socket deadlines use the OS monotonic clock (they bound real waiting, unlike
// the session's cache times, which come from the injected clock).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "common/random.h"
#include "common/result.h"
#include "daemon/src/dns/dns_message.h"
#include "daemon/src/dns/name_cache.h"
#include "daemon/src/dns/resolv_conf.h"
#include "daemon/src/dns/resolver_settings.h"

namespace wendral::dns {

// TTL given to answers taken from the hosts file.
inline constexpr uint32_t kHostsFileTtl = 86'400;

// What one address lookup found: every record of the answer that produced the
// addresses (CNAME records included), and the addresses in answer order.
struct SystemLookup {
  std::vector<DnsRecord> records;
  std::vector<asio::ip::address> addresses;
};

class SystemResolver {
 public:
  // From settings.resolv_conf_path; fails when the file cannot be read or
  // lists no usable name server.
  [[nodiscard]] static common::Result<SystemResolver> from_system(const ResolverSettings& settings,
                                                                  common::RandomSource& random);
  // From the built-in fallback name servers; fails when there are none.
  [[nodiscard]] static common::Result<SystemResolver> from_defaults(
      const ResolverSettings& settings, common::RandomSource& random);

  // The IP addresses of `host`: IPv4 first, IPv6 only when there is no IPv4
  // answer. Fails when the name is invalid, has no address or no server answers.
  [[nodiscard]] common::Result<SystemLookup> lookup_ip(std::string_view host);

  [[nodiscard]] const ResolvConf& conf() const { return conf_; }

 private:
  SystemResolver(ResolvConf conf, HostsFile hosts, common::RandomSource& random)
      : conf_(std::move(conf)), hosts_(std::move(hosts)), random_(&random) {}

  // Outcome of asking for one name and type.
  struct Answer {
    bool found = false;  // records of the type were answered
    DnsReply reply;
  };
  common::Result<Answer> lookup_type(std::string_view name, uint16_t type);
  common::Result<DnsReply> query_servers(const std::string& name, uint16_t type);
  std::vector<std::string> candidates(std::string_view name) const;

  ResolvConf conf_;
  HostsFile hosts_;
  common::RandomSource* random_;
};

// The system-resolver lookup of a session: pins and literals first, then a fresh
// cache entry with A records, then the host's resolver (with the built-in
// configuration when the host's cannot be used). Caches a non-empty answer.
// Returns the IPv4 addresses, empty when none were found.
[[nodiscard]] std::vector<Ipv4> system_resolve(std::string_view host, const AddressPins& pins,
                                               DnsCache& cache, const ResolverContext& ctx);

}  // namespace wendral::dns
