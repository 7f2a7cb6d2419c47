/*
 * Resolves a host name to IPv4 addresses through the machine's own DNS set-up, with the session's
 * pins and cache in front. system_resolve checks the pins, then the cache, then builds a
 * SystemResolver from the machine's configuration or, failing that, from the defaults. For each
 * address type lookup_ip consults the hosts entries and then DNS, where lookup_type walks the
 * candidate names and query_servers the servers. Errors travel up as results and end in
 * system_resolve, which logs them and returns an empty list.
 */
#include "daemon/src/dns/system_resolver.h"

#include <fmt/format.h>

#include "common/log.h"
#include "daemon/src/dns/dns_socket.h"
#include "daemon/src/log/log_targets.h"

namespace wendral::dns {
namespace {

bool has_type(const DnsReply& reply, uint16_t type) {
  for (const auto& r : reply.answers) {
    if (r.record_type == type) return true;
  }
  return false;
}

// SERVFAIL, REFUSED and the like say nothing about the name, so another server is asked; NXDOMAIN
// is an answer and ends the round.
bool server_failure(const DnsReply& reply) {
  const auto rc = reply.response_code();
  return rc != rcode::kNoError && rc != rcode::kNxDomain;
}

}  // namespace

common::Result<SystemResolver> SystemResolver::from_system(const ResolverSettings& settings,
                                                           common::RandomSource& random) {
  auto text = read_small_file(settings.resolv_conf_path, kMaxResolvConfBytes);
  if (!text) return common::fail(text.error());
  auto conf = parse_resolv_conf(*text, settings.name_server_port);
  if (!conf) {
    return common::fail(fmt::format("{}: {}", settings.resolv_conf_path, conf.error().message));
  }
  return SystemResolver(std::move(*conf), HostsFile::read(settings.hosts_path), random);
}

common::Result<SystemResolver> SystemResolver::from_defaults(const ResolverSettings& settings,
                                                             common::RandomSource& random) {
  if (settings.fallback_name_servers.empty()) {
    return common::fail("no fallback name server configured");
  }
  return SystemResolver(default_resolv_conf(settings.fallback_name_servers),
                        HostsFile::read(settings.hosts_path), random);
}

// With search domain corp.example and ndots 1, "db" has too few dots and gives "db.corp.example",
// then "db"; "db.eu" gives "db.eu", then "db.eu.corp.example". A trailing dot turns the search
// list off, and an invalid name gives no candidates.
std::vector<std::string> SystemResolver::candidates(std::string_view name) const {
  std::vector<std::string> out;
  const bool absolute = !name.empty() && name.back() == '.';
  const auto checked = to_dns_name(name);
  if (!checked) return out;
  if (absolute) {
    out.push_back(*checked);
    return out;
  }
  size_t dots = 0;
  for (char c : *checked) dots += c == '.';
  std::vector<std::string> searched;
  for (const auto& domain : conf_.search) {
    auto full = to_dns_name(*checked + "." + domain);
    if (full) searched.push_back(std::move(*full));
  }
  if (dots >= conf_.ndots) out.push_back(*checked);
  out.insert(out.end(), searched.begin(), searched.end());
  if (dots < conf_.ndots) out.push_back(*checked);
  return out;
}

// Asks the servers in turn, conf_.attempts rounds, until one gives an
// authoritative outcome (an answer or "no such name").
common::Result<DnsReply> SystemResolver::query_servers(const std::string& name, uint16_t type) {
  std::string last_error = "no name server";
  for (uint32_t attempt = 0; attempt < conf_.attempts; ++attempt) {
    for (const auto& server : conf_.name_servers) {
      const auto query = encode_query(name, type, uint16_t(random_->next_u32()));
      // Each exchange gets the full timeout, so the waits add up: three silent servers, two rounds
      // and 5 s make 30 s for one name and type.
      const Deadline deadline = std::chrono::steady_clock::now() + conf_.timeout;
      auto reply = conf_.use_tcp ? tcp_exchange(server, query, deadline)
                                 : udp_exchange(server, query, deadline);
      if (reply && reply->truncated() && !conf_.use_tcp) {
        // The same query goes to the same server over TCP with a fresh deadline. If that fails,
        // the truncated reply is given up and the next server is asked.
        reply = tcp_exchange(server, query, std::chrono::steady_clock::now() + conf_.timeout);
      }
      if (!reply) {
        last_error = reply.error().message;
        continue;
      }
      if (server_failure(*reply)) {
        last_error = fmt::format("{}:{} answered with response code {}",
                                 server.address.to_string(), server.port, reply->response_code());
        continue;
      }
      return reply;
    }
  }
  return common::fail(last_error);
}

common::Result<SystemResolver::Answer> SystemResolver::lookup_type(std::string_view name,
                                                                   uint16_t type) {
  for (const auto& candidate : candidates(name)) {
    auto reply = query_servers(candidate, type);
    // When no server gives a usable reply the search stops; going on to the next candidate could
    // settle on a different name than working servers would have given.
    if (!reply) return common::fail(reply.error());
    // A NOERROR reply may hold only a CNAME or nothing at all; then the next candidate is tried.
    if (reply->response_code() == rcode::kNoError && has_type(*reply, type)) {
      return Answer{true, std::move(*reply)};
    }
  }
  return Answer{};
}

common::Result<SystemLookup> SystemResolver::lookup_ip(std::string_view host) {
  const auto name = to_dns_name(host);
  if (!name) return common::fail(fmt::format("invalid name {}: {}", host, name.error().message));

  // IPv4 first; IPv6 only when no IPv4 address exists.
  for (const uint16_t type : {record_type::kA, record_type::kAaaa}) {
    SystemLookup found;
    // Hosts entries count per type: a name listed with only an IPv6 address is still asked for as
    // A in DNS first.
    for (const auto& addr : hosts_.lookup(*name)) {
      if (type == record_type::kA && addr.is_v4()) {
        found.records.push_back(DnsRecord::a(*name, kHostsFileTtl, addr.to_v4()));
        found.addresses.push_back(addr);
      } else if (type == record_type::kAaaa && addr.is_v6()) {
        found.records.push_back(DnsRecord::aaaa(*name, kHostsFileTtl, addr.to_v6()));
        found.addresses.push_back(addr);
      }
    }
    if (!found.records.empty()) return found;

    // The host goes in as given, so that candidates can still see a trailing dot.
    auto answer = lookup_type(host, type);
    if (!answer) return common::fail(answer.error());
    if (answer->found) {
      // All answer records are kept, CNAMEs included, so their TTLs count in the cache: a CNAME of
      // 60 s with an A record of 300 s makes the entry expire after 60 s.
      found.records = std::move(answer->reply.answers);
      for (const auto& rec : found.records) {
        if (auto a = rec.ipv4(); a && type == record_type::kA) found.addresses.emplace_back(*a);
        if (auto a6 = rec.ipv6(); a6 && type == record_type::kAaaa) found.addresses.emplace_back(*a6);
      }
      return found;
    }
  }
  return common::fail(fmt::format("no A or AAAA records found for {}", *name));
}

std::vector<Ipv4> system_resolve(std::string_view host, const AddressPins& pins, DnsCache& cache,
                                 const ResolverContext& ctx) {
  if (auto pinned = pin_lookup(host, pins)) return std::move(*pinned);
  // A stale entry is left in place; a successful lookup below replaces it.
  if (auto it = cache.find(host);
      it != cache.end() && it->second.is_fresh(ctx.clock.wall_now())) {
    auto cached = ipv4_answers(it->second.reply);
    if (!cached.empty()) {
      common::log::debug(kDnsTarget, "System DNS cache hit for '{}': {}", host,
                         format_address_list(cached));
      return cached;
    }
  }

  std::vector<Ipv4> result;
  auto resolver = SystemResolver::from_system(ctx.settings, ctx.random);
  if (!resolver) {
    common::log::warn(kDnsTarget, "Could not read system DNS config, using default: {}",
                      resolver.error().message);
    resolver = SystemResolver::from_defaults(ctx.settings, ctx.random);
  }
  if (!resolver) {
    common::log::error(kDnsTarget, "Could not create DNS resolver: {}", resolver.error().message);
  } else if (auto lookup = resolver->lookup_ip(host); !lookup) {
    common::log::error(kDnsTarget, "System DNS lookup failed for '{}': {}", host,
                       lookup.error().message);
  } else {
    // A host with only IPv6 addresses ends with an empty result, which is not cached, so the next
    // call looks it up again.
    for (const auto& addr : lookup->addresses) {
      if (addr.is_v4()) result.push_back(addr.to_v4());
    }
    if (!result.empty()) {
      DnsReply reply;
      reply.flags = flag::kResponse;
      reply.questions.push_back({std::string(host), record_type::kA, kClassIn});
      reply.answers = std::move(lookup->records);
      // The clock is read again after the lookup, so the TTL runs from when the answer is in hand
      // and not from the start of a slow lookup.
      cache_store(cache, host, std::move(reply), ctx.clock.wall_now());
    }
  }
  common::log::debug(kDnsTarget, "IP addresses for {}: {}", host, format_address_list(result));
  return result;
}

}  // namespace wendral::dns
