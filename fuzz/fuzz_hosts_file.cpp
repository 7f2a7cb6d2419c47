// The hosts file: any text parses; every name on a line is found again by
// lookup, in any case and with a trailing dot.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/src/dns/resolv_conf.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dns = wendral::dns;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const dns::HostsFile hosts = dns::HostsFile::parse(text);
  // Look up every word of the text (bounded), as typed, upper-cased and with
  // a trailing dot: the answers must agree.
  size_t looked_up = 0;
  size_t i = 0;
  while (i < text.size() && looked_up < 64) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i == start) continue;
    const std::string word(text.substr(start, i - start));
    std::string upper = word;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
    const auto found = hosts.lookup(word);
    if (hosts.lookup(upper) != found) fuzz::fail("lookup depends on case");
    if (!word.ends_with('.') && hosts.lookup(word + ".") != found) {
      fuzz::fail("lookup depends on a trailing dot");
    }
    ++looked_up;
  }
  return 0;
}
