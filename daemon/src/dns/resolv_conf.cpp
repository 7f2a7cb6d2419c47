/*
 * Turns resolver configuration text and hosts text into structures ready for lookups. Both parsers
 * take the same path: the text is cut into lines, comments are dropped, the rest is split into
 * words, and a line that does not fit is skipped rather than reported. A configuration without a
 * usable name server is an error, which lets the caller switch to default_resolv_conf. Host names
 * are lowered both when stored and when looked up, and the two sides have to stay in step.
 */
#include "daemon/src/dns/resolv_conf.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace wendral::dns {
namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Lines with everything from a comment character on removed.
template <class F>
void for_each_line(std::string_view text, const char* comment_chars, F&& f) {
  size_t start = 0;
  // The bound is inclusive so that the text after the last newline is visited too: "a\n" gives "a"
  // and then an empty line, which both callers skip for having no words. With no newline left, end
  // + 1 lies past the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    const size_t cut = line.find_first_of(comment_chars);
    if (cut != std::string_view::npos) line = line.substr(0, cut);
    f(line);
    start = end + 1;
  }
}

std::optional<asio::ip::address> parse_address(std::string_view text) {
  std::error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

std::optional<uint32_t> option_value(std::string_view option, std::string_view key) {
  if (option.size() <= key.size() || option.substr(0, key.size()) != key) return std::nullopt;
  uint32_t v = 0;
  const auto digits = option.substr(key.size());
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole rest has to be a number that fits 32 bits: "ndots:2" gives 2, while "ndots:2x",
  // "ndots:-1" and "ndots:4294967296" give nothing and the option is ignored.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

common::Result<ResolvConf> parse_resolv_conf(std::string_view text, uint16_t port) {
  ResolvConf conf;
  for_each_line(text, "#;", [&](std::string_view line) {
    const auto w = words(line);
    if (w.empty()) return;
    if (w[0] == "nameserver" && w.size() >= 2) {
      auto addr = parse_address(w[1]);
      // An address that does not parse takes none of the three places.
      if (addr && conf.name_servers.size() < ResolvConf::kMaxNameServers) {
        conf.name_servers.push_back({*addr, port});
      }
    } else if ((w[0] == "search" || w[0] == "domain") && w.size() >= 2) {
      // The later of the two lines wins, as in the C library.
      conf.search.clear();
      // A domain line contributes its first name only, a search line all its words up to the limit
      // of accepted names.
      const size_t last = w[0] == "domain" ? 2 : w.size();
      for (size_t i = 1; i < last && conf.search.size() < ResolvConf::kMaxSearchDomains; ++i) {
        if (auto name = to_dns_name(w[i])) conf.search.push_back(std::move(*name));
      }
    } else if (w[0] == "options") {
      for (size_t i = 1; i < w.size(); ++i) {
        if (auto v = option_value(w[i], "ndots:")) {
          conf.ndots = std::min<uint32_t>(*v, 15);
        } else if (auto t = option_value(w[i], "timeout:")) {
          // Zero becomes 1 s and 60 becomes 30 s, so a query neither expires at once nor waits for
          // minutes.
          conf.timeout = std::chrono::seconds(std::clamp<uint32_t>(*t, 1, 30));
        } else if (auto a = option_value(w[i], "attempts:")) {
          // At least one round has to remain, or query_servers would ask nobody.
          conf.attempts = std::clamp<uint32_t>(*a, 1, 5);
        } else if (w[i] == "use-vc" || w[i] == "tcp") {
          conf.use_tcp = true;
        }
      }
    }
  });
  if (conf.name_servers.empty()) return common::fail("no usable name server listed");
  return conf;
}

ResolvConf default_resolv_conf(const std::vector<NameServer>& servers) {
  ResolvConf conf;
  conf.name_servers = servers;
  return conf;
}

HostsFile HostsFile::parse(std::string_view text) {
  HostsFile hosts;
  for_each_line(text, "#", [&](std::string_view line) {
    const auto w = words(line);
    if (w.size() < 2) return;
    auto addr = parse_address(w[0]);
    if (!addr) return;
    for (size_t i = 1; i < w.size(); ++i) {
      auto name = to_dns_name(w[i]);
      if (name) hosts.entries_.push_back({lower(*name), *addr});
    }
  });
  return hosts;
}

HostsFile HostsFile::read(const std::string& path) {
  auto text = read_small_file(path, kMaxResolvConfBytes);
  if (!text) return {};
  return parse(*text);
}

std::vector<asio::ip::address> HostsFile::lookup(std::string_view name) const {
  std::string_view n = name;
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  const std::string key = lower(n);
  std::vector<asio::ip::address> out;
  for (const auto& e : entries_) {
    if (e.name == key) out.push_back(e.address);
  }
  return out;
}

common::Result<std::string> read_small_file(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::string text;
  char buf[4096];
  while (in) {
    in.read(buf, sizeof buf);
    // The last, short read sets eof and fail, yet gcount still reports its bytes, so they are
    // appended before the loop ends.
    text.append(buf, size_t(in.gcount()));
    // Checked after each chunk: a file of exactly limit bytes passes, and a larger one is given up
    // at most one buffer past the limit.
    if (text.size() > limit) return common::fail(fmt::format("{} is too large", path));
  }
  // Reaching the end sets failbit as well, so only badbit marks a real read error.
  if (in.bad()) return common::fail(fmt::format("cannot read {}", path));
  return text;
}

}  // namespace wendral::dns
