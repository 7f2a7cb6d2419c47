/*
 * Converts DNS messages between wire bytes and structures, and checks host names before they are
 * put into queries. Parsing walks the header counts, then questions and the three record sections
 * with one reader, and the first malformed item fails the whole message. Names are expanded from
 * compressed form on reading and written uncompressed, so a parsed and re-encoded message may
 * differ in length from its source. Encoding reports no errors: it relies on callers passing names
 * in the form to_dns_name returns.
 */
#include "daemon/src/dns/dns_message.h"

#include <fmt/format.h>

#include "common/bytes.h"

namespace wendral::dns {
namespace {

// Each dot stands for one length byte, and the wire adds a first length byte and the closing zero,
// so 253 characters make 255 bytes.
constexpr size_t kMaxNameText = 253;  // RFC 1035 2.3.4: 255 wire bytes
// A length byte has six bits for the length; the top two mark the label type.
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxWireName = 255;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Writes "a.bc" as 1 'a' 2 'b' 'c' 0, and an empty name as the single root byte. Labels must be 1
// to 63 bytes long, and \DDD escapes are not turned back into bytes.
void write_name(common::ByteWriter& w, std::string_view name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const auto label = name.substr(start, dot - start);
    w.u8(uint8_t(label.size()));
    w.text(label);
    start = dot + 1;
  }
  w.u8(0);
}

// Appends one label as text; bytes that would make the text ambiguous are
// written as \DDD.
void append_label(std::string& out, std::span<const uint8_t> label) {
  if (!out.empty()) out.push_back('.');
  for (uint8_t b : label) {
    // A dot inside a label would look like a separator, so it is written as \046; space and bytes
    // from 127 up are escaped too.
    if (b > 0x20 && b < 0x7f && b != '.' && b != '\\') {
      out.push_back(char(b));
    } else {
      out += fmt::format("\\{:03d}", b);
    }
  }
}

// Reads a possibly compressed name starting at the reader's position. Pointers
// must point strictly backwards, which also rules out loops.
common::Result<std::string> read_name(std::span<const uint8_t> msg, common::ByteReader& r) {
  std::string text;
  // Starts at 1 to count the closing zero byte.
  size_t wire_length = 1;
  // Position where the current run of labels began; a pointer must go below it.
  size_t run_start = r.position();
  // Once a pointer is followed, reading moves to this second reader. The caller's reader stays
  // just behind the first pointer, where the type field begins.
  std::optional<common::ByteReader> jumped;  // reader following pointers
  common::ByteReader* cur = &r;
  // Labels and pointers both use up steps, which bounds long pointer chains as well.
  for (int steps = 0; steps < 256; ++steps) {
    const uint8_t len = cur->u8();
    if (!cur->ok()) return common::fail("name runs past the end of the message");
    if (len == 0) return text;
    // Both top bits set mean a pointer whose other 14 bits are an offset from the message start:
    // c0 0c gives 12, the first byte after the header.
    if ((len & 0xc0) == 0xc0) {
      const uint8_t low = cur->u8();
      if (!cur->ok()) return common::fail("name pointer runs past the end of the message");
      const size_t target = size_t(len & 0x3f) << 8 | low;
      // Compared with the start of the current run, not with the pointer's own position, so a jump
      // back into labels just read is refused and each jump lands lower than the last.
      if (target >= run_start) return common::fail("name pointer does not point backwards");
      jumped.emplace(msg);
      jumped->skip(target);
      cur = &*jumped;
      run_start = target;
      continue;
    }
    // Past this check the length is at most 63.
    if ((len & 0xc0) != 0) return common::fail("unsupported label type");
    const auto label = cur->view(len);
    if (!cur->ok()) return common::fail("label runs past the end of the message");
    wire_length += 1 + len;
    // Counts the expanded name, so labels reached through pointers add to the limit too.
    if (wire_length > kMaxWireName) return common::fail("name longer than 255 bytes");
    append_label(text, label);
  }
  return common::fail("name has too many labels");
}

common::Result<DnsQuestion> read_question(std::span<const uint8_t> msg, common::ByteReader& r) {
  auto name = read_name(msg, r);
  if (!name) return common::fail(name.error());
  DnsQuestion q;
  q.name = std::move(*name);
  q.record_type = r.u16_be();
  q.dns_class = r.u16_be();
  // One check covers both reads above, which relies on a failed read leaving the reader not ok.
  if (!r.ok()) return common::fail("question runs past the end of the message");
  return q;
}

common::Result<DnsRecord> read_record(std::span<const uint8_t> msg, common::ByteReader& r) {
  auto name = read_name(msg, r);
  if (!name) return common::fail(name.error());
  DnsRecord rec;
  rec.name = std::move(*name);
  rec.record_type = r.u16_be();
  rec.dns_class = r.u16_be();
  rec.ttl = r.u32_be();
  const uint16_t length = r.u16_be();
  // The data is kept as raw bytes. Names inside it, as in a CNAME record, may hold compression
  // pointers that make sense only against the original message.
  const auto data = r.view(length);
  if (!r.ok()) return common::fail("record runs past the end of the message");
  rec.data.assign(data.begin(), data.end());
  return rec;
}

// The length field has 16 bits, so the data must not exceed 65535 bytes.
void write_record(common::ByteWriter& w, const DnsRecord& rec) {
  write_name(w, rec.name);
  w.u16_be(rec.record_type);
  w.u16_be(rec.dns_class);
  w.u32_be(rec.ttl);
  w.u16_be(uint16_t(rec.data.size()));
  w.bytes(rec.data);
}

}  // namespace

std::optional<Ipv4> DnsRecord::ipv4() const {
  // The size test also guards the fixed indexing below.
  if (record_type != record_type::kA || dns_class != kClassIn || data.size() != 4) {
    return std::nullopt;
  }
  return Ipv4(Ipv4::bytes_type{data[0], data[1], data[2], data[3]});
}

std::optional<asio::ip::address_v6> DnsRecord::ipv6() const {
  if (record_type != record_type::kAaaa || dns_class != kClassIn || data.size() != 16) {
    return std::nullopt;
  }
  asio::ip::address_v6::bytes_type b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = data[i];
  return asio::ip::address_v6(b);
}

DnsRecord DnsRecord::a(std::string name, uint32_t ttl, Ipv4 address) {
  const auto b = address.to_bytes();
  return DnsRecord{std::move(name), record_type::kA, kClassIn, ttl, {b.begin(), b.end()}};
}

DnsRecord DnsRecord::aaaa(std::string name, uint32_t ttl, const asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  return DnsRecord{std::move(name), record_type::kAaaa, kClassIn, ttl, {b.begin(), b.end()}};
}

common::Result<std::string> to_dns_name(std::string_view host) {
  std::string_view name = host;
  // Drops one trailing dot: "host." becomes "host", "." fails as an empty name, and "host.." fails
  // at the final label check.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return common::fail("empty name");
  if (name.size() > kMaxNameText) {
    return common::fail(fmt::format("name longer than {} characters", kMaxNameText));
  }
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return common::fail("empty label");
      label = 0;
      continue;
    }
    if (!is_name_char(c)) {
      // Read as unsigned so that bytes from 128 up compare and print as 0x80 to 0xff.
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7f) {
        return common::fail(fmt::format("character '{}' not allowed in a DNS name", c));
      }
      return common::fail(fmt::format("byte 0x{:02x} not allowed in a DNS name", b));
    }
    // Incremented before the comparison, so 63 characters pass and the 64th fails.
    if (++label > kMaxLabel) {
      return common::fail(fmt::format("label longer than {} characters", kMaxLabel));
    }
  }
  if (label == 0) return common::fail("empty label");
  return std::string(name);
}

std::vector<uint8_t> encode_query(std::string_view name, uint16_t type, uint16_t id) {
  common::ByteWriter w(32 + name.size());
  w.u16_be(id);
  // Flags, then the four section counts: one question and no records.
  w.u16_be(flag::kRecursionDesired);
  w.u16_be(1);
  w.u16_be(0);
  w.u16_be(0);
  w.u16_be(0);
  write_name(w, name);
  w.u16_be(type);
  w.u16_be(kClassIn);
  return w.take();
}

// The counts come from the vectors, so each may hold at most 65535 entries; the message's raw
// bytes are not consulted.
std::vector<uint8_t> encode_message(const DnsReply& m) {
  common::ByteWriter w(512);
  w.u16_be(m.id);
  w.u16_be(m.flags);
  w.u16_be(uint16_t(m.questions.size()));
  w.u16_be(uint16_t(m.answers.size()));
  w.u16_be(uint16_t(m.authorities.size()));
  w.u16_be(uint16_t(m.additionals.size()));
  for (const auto& q : m.questions) {
    write_name(w, q.name);
    w.u16_be(q.record_type);
    w.u16_be(q.dns_class);
  }
  for (const auto& r : m.answers) write_record(w, r);
  for (const auto& r : m.authorities) write_record(w, r);
  for (const auto& r : m.additionals) write_record(w, r);
  return w.take();
}

common::Result<DnsReply> parse_dns_message(std::span<const uint8_t> bytes) {
  common::ByteReader r(bytes);
  DnsReply m;
  m.id = r.u16_be();
  m.flags = r.u16_be();
  // Braced initialisers run left to right, which keeps these reads in wire order.
  const uint16_t counts[4] = {r.u16_be(), r.u16_be(), r.u16_be(), r.u16_be()};
  if (!r.ok()) return common::fail("message shorter than its header");
  for (uint16_t i = 0; i < counts[0]; ++i) {
    auto q = read_question(bytes, r);
    if (!q) return common::fail(q.error());
    m.questions.push_back(std::move(*q));
  }
  std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    // Section s takes counts[s + 1], since counts[0] was the questions. The counts are unverified
    // claims, so nothing is reserved for them; too large a count fails at the first read past the
    // end.
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = read_record(bytes, r);
      if (!rec) return common::fail(rec.error());
      sections[s]->push_back(std::move(*rec));
    }
  }
  if (!r.at_end()) return common::fail("bytes after the last record");
  // An owned copy, so the reply can outlive the caller's buffer.
  m.raw.assign(bytes.begin(), bytes.end());
  return m;
}

// Ignores ASCII case but not a trailing dot: "A.b" equals "a.B", while "a.b." differs from "a.b".
bool dns_names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace wendral::dns
