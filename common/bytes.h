#pragma once
// Checked readers and writers for wire formats. Every decoder goes through
// ByteReader: a read past the end returns zeros and marks the reader failed, so
// a parser checks ok() once at the end instead of after every field.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace common {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] uint32_t remaining() const { return static_cast<uint32_t>(data_.size() - pos_); }
  [[nodiscard]] uint32_t position() const { return static_cast<uint32_t>(pos_); }
  [[nodiscard]] bool at_end() const { return pos_ == data_.size(); }

  uint8_t u8();
  uint16_t u16_be();
  uint16_t u16_le();
  uint32_t u32_be();
  uint32_t u32_le();
  uint64_t u64_be();
  uint64_t u64_le();

  // Copies out.size() bytes; on underflow fills out with zeros and fails.
  void read(std::span<uint8_t> out);
  template <size_t N>
  std::array<uint8_t, N> array() {
    std::array<uint8_t, N> a{};
    read(a);
    return a;
  }
  // A view of the next n bytes (empty and failed on underflow). Valid while the
  // underlying buffer is.
  std::span<const uint8_t> view(size_t n);
  std::span<const uint8_t> rest() { return view(remaining()); }
  void skip(size_t n) { (void)view(n); }

 private:
  bool take(size_t n);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends to a growing buffer.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { buf_.reserve(reserve); }

  void u8(uint8_t v) { buf_.push_back(v); }
  void u16_be(uint16_t v);
  void u16_le(uint16_t v);
  void u32_be(uint32_t v);
  void u32_le(uint32_t v);
  void u64_be(uint64_t v);
  void u64_le(uint64_t v);
  void bytes(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void zeros(size_t n) { buf_.insert(buf_.end(), n, 0); }

  [[nodiscard]] size_t size() const { return buf_.size(); }
  [[nodiscard]] std::span<const uint8_t> view() const { return buf_; }
  std::vector<uint8_t>& buffer() { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
};

// Fixed-buffer writer for hot paths: writes into caller memory, fails (and
// stops writing) when the buffer is too small.
class SpanWriter {
 public:
  explicit SpanWriter(std::span<uint8_t> out) : out_(out) {}
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] size_t size() const { return pos_; }
  [[nodiscard]] size_t remaining() const { return out_.size() - pos_; }

  void u8(uint8_t v);
  void u16_be(uint16_t v);
  void u16_le(uint16_t v);
  void u32_be(uint32_t v);
  void u32_le(uint32_t v);
  void u64_be(uint64_t v);
  void u64_le(uint64_t v);
  void bytes(std::span<const uint8_t> b);
  void zeros(size_t n);
  // Reserves n bytes and returns them for the caller to fill (empty on failure).
  std::span<uint8_t> reserve(size_t n);

 private:
  std::span<uint8_t> out_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Endian helpers on byte spans (no unaligned loads).
inline uint32_t load_u32_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load_u64_le(const uint8_t* p) {
  return uint64_t(load_u32_le(p)) | uint64_t(load_u32_le(p + 4)) << 32;
}
inline void store_u32_le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void store_u64_le(uint8_t* p, uint64_t v) {
  store_u32_le(p, uint32_t(v)); store_u32_le(p + 4, uint32_t(v >> 32));
}
inline uint32_t load_u32_be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void store_u32_be(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline uint64_t load_u64_be(const uint8_t* p) {
  return uint64_t(load_u32_be(p)) << 32 | load_u32_be(p + 4);
}
inline void store_u64_be(uint8_t* p, uint64_t v) {
  store_u32_be(p, uint32_t(v >> 32)); store_u32_be(p + 4, uint32_t(v));
}

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace common
