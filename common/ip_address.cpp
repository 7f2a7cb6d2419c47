/*
 * Parses IPv4 and IPv6 text strictly, masks addresses to a prefix and prints them in short form.
 * parse() picks the family by looking for a colon, and the file-local helpers gather the numbers,
 * so an address is built only after the whole text has passed. Malformed input gives nullopt
 * without a reason. IPv6 is handled as eight 16-bit groups in both directions, stored high byte
 * first.
 */
#include "common/ip_address.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/encoding.h"

namespace common {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 4>> parse_dotted_quad(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i != 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    uint32_t value = 0;
    // Stopping after three digits caps value at 999, so it can't overflow before the range test.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + uint32_t(text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
    // No empty octet, no fourth digit, no leading zero (which some readers take as octal).
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') return std::nullopt;
    out[i] = uint8_t(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Parses a run of ':'-separated groups (possibly ending in a dotted quad when
// `allow_v4_tail`) into 16-bit values. Returns false on any malformed group.
bool parse_groups(std::string_view text, bool allow_v4_tail, std::vector<uint16_t>& out) {
  // Empty text is valid because either side of "::" may be empty. Without a gap, the caller's test
  // for eight groups refuses it.
  if (text.empty()) return true;
  size_t pos = 0;
  while (true) {
    const size_t end = text.find(':', pos);
    const std::string_view group =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos && allow_v4_tail && group.find('.') != std::string_view::npos) {
      const auto quad = parse_dotted_quad(group);
      if (!quad) return false;
      out.push_back(uint16_t((*quad)[0] << 8 | (*quad)[1]));
      out.push_back(uint16_t((*quad)[2] << 8 | (*quad)[3]));
      return true;
    }
    // A stray colon, as in "1:", shows up as an empty group. The limit of four digits keeps value
    // within 16 bits.
    if (group.empty() || group.size() > 4) return false;
    uint32_t value = 0;
    for (const char c : group) {
      const int d = hex_digit(c);
      if (d < 0) return false;
      value = value << 4 | uint32_t(d);
    }
    out.push_back(uint16_t(value));
    if (end == std::string_view::npos) return true;
    pos = end + 1;
  }
}

void put_group(std::array<uint8_t, 16>& bytes, size_t index, uint16_t value) {
  bytes[2 * index] = uint8_t(value >> 8);
  bytes[2 * index + 1] = uint8_t(value);
}

}  // namespace

std::optional<IpAddress> IpAddress::parse_v4(std::string_view text) {
  const auto quad = parse_dotted_quad(text);
  if (!quad) return std::nullopt;
  return v4(*quad);
}

std::optional<IpAddress> IpAddress::parse_v6(std::string_view text) {
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const std::string_view left = text.substr(0, gap);
    const std::string_view right = text.substr(gap + 2);
    // Two gaps would leave their lengths open. In ":::" the third colon falls into right, where
    // parse_groups refuses it.
    if (right.find("::") != std::string_view::npos) return std::nullopt;
    // A dotted-quad tail may only end the address, so only the right side takes one.
    if (!parse_groups(left, false, head) || !parse_groups(right, true, tail)) return std::nullopt;
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  // Starts as zeros, so the gap itself needs no writing. In "2001:db8::1" head fills groups 0 and
  // 1, and tail fills group 8 - 1 + 0 = 7.
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < head.size(); ++i) put_group(bytes, i, head[i]);
  for (size_t i = 0; i < tail.size(); ++i) put_group(bytes, 8 - tail.size() + i, tail[i]);
  return v6(bytes);
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parse_v6(text);
  return parse_v4(text);
}

// For an IPv4 address and prefix 20, bytes 0 and 1 stay whole, byte 2 keeps 20 - 16 = 4 bits (mask
// 0xF0), and byte 3 gets keep = -4 and is cleared. A prefix of the full width or more changes
// nothing.
IpAddress IpAddress::masked(uint8_t prefix) const {
  IpAddress out = *this;
  const size_t width = is_v4() ? 4 : 16;
  for (size_t i = 0; i < width; ++i) {
    const int keep = int(prefix) - int(i) * 8;  // bits of this byte to keep
    if (keep >= 8) continue;
    out.bytes_[i] = keep <= 0 ? 0 : uint8_t(out.bytes_[i] & uint8_t(0xFF << (8 - keep)));
  }
  return out;
}

std::string IpAddress::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void IpAddress::append_to(std::string& out) const {
  const auto dotted_quad = [&out](const uint8_t* octets) {
    for (size_t i = 0; i < 4; ++i) {
      if (i != 0) out += '.';
      decimal_append(out, octets[i]);
    }
  };
  if (is_v4()) {
    dotted_quad(bytes_.data());
    return;
  }
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = uint16_t(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);

  // RFC 5952 section 5: IPv4-mapped addresses keep their dotted-quad tail.
  bool mapped = groups[5] == 0xFFFF;
  for (size_t i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  if (mapped) {
    out += "::ffff:";
    dotted_quad(bytes_.data() + 12);
    return;
  }

  // The longest run of zero groups, at least two long, the first one on a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is printed as "0". The value -1 matches no index in the loop below.
  if (best_len < 2) best_start = -1;

  // out may already hold the caller's text, so "first group" means that nothing was added since
  // start, not that out is empty.
  const size_t start = out.size();
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is due, so groups 2001, db8, five zeros and 1 give
    // "2001:db8::1".
    if (out.size() != start && out.back() != ':') out += ':';
    char digits[4];
    const auto end = std::to_chars(digits, digits + sizeof digits, groups[i], 16).ptr;
    out.append(digits, end);
  }
}

bool IpAddress::is_loopback() const {
  if (is_v4()) return bytes_[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (bytes_ == kLoopback6) return true;
  return std::equal(kMapped.begin(), kMapped.end(), bytes_.begin()) && bytes_[12] == 127;
}

bool is_loopback_host(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  if (host.size() == kLocalhost.size() &&
      std::equal(host.begin(), host.end(), kLocalhost.begin(), [](char a, char b) {
        // Folds ASCII capitals only, whatever the locale, and only on the host's side, since
        // kLocalhost is lower case already.
        return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
      })) {
    return true;
  }
  // Takes the brackets off a literal such as "[::1]". "[]" is left as it is and then fails to
  // parse.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // No name is looked up: a host that is neither "localhost" nor an address literal counts as not
  // loopback.
  const auto ip = IpAddress::parse(host);
  return ip && ip->is_loopback();
}

}  // namespace common
