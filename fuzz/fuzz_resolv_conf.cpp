// The host's resolver configuration: any text gives a configuration within
// the C library's limits, or a refusal when it names no usable server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/src/dns/resolv_conf.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dns = wendral::dns;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto conf = dns::parse_resolv_conf(text, 5353);
  if (!conf) return 0;
  if (conf->name_servers.empty() || conf->name_servers.size() > dns::ResolvConf::kMaxNameServers ||
      conf->search.size() > dns::ResolvConf::kMaxSearchDomains) {
    fuzz::fail("configuration beyond its limits");
  }
  for (const auto& server : conf->name_servers) {
    if (server.port != 5353) fuzz::fail("name server without the given port");
  }
  for (const auto& name : conf->search) {
    if (name.empty() || name.back() == '.') fuzz::fail("search domain not a checked name");
  }
  if (conf->ndots > 15 || conf->attempts < 1 || conf->attempts > 5 || conf->timeout.count() < 1 ||
      conf->timeout.count() > 30) {
    fuzz::fail("option out of range");
  }
  return 0;
}
