/*
 * Reads and writes fixed-width integers and byte runs at a moving position. In ByteReader, take()
 * checks the bounds and its caller then advances pos_; in SpanWriter, reserve() does both. Failure
 * is sticky in these two: once ok_ is false, later reads give zeros or empty views and later
 * writes do nothing. ByteWriter appends to a vector instead and has no failed state.
 */
#include "common/bytes.h"

namespace common {

// Only checks: each caller must add n to pos_ itself. pos_ stays within data_.size(), so the
// subtraction can't wrap, whereas pos_ + n could for a huge n.
bool ByteReader::take(size_t n) {
  if (!ok_ || n > data_.size() - pos_) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t ByteReader::u8() {
  if (!take(1)) return 0;
  return data_[pos_++];
}
uint16_t ByteReader::u16_be() {
  if (!take(2)) return 0;
  // Bytes 0x12 0x34 give 0x1234.
  uint16_t v = uint16_t(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}
uint16_t ByteReader::u16_le() {
  if (!take(2)) return 0;
  uint16_t v = uint16_t(data_[pos_] | data_[pos_ + 1] << 8);
  pos_ += 2;
  return v;
}
uint32_t ByteReader::u32_be() {
  if (!take(4)) return 0;
  uint32_t v = load_u32_be(data_.data() + pos_);
  pos_ += 4;
  return v;
}
uint32_t ByteReader::u32_le() {
  if (!take(4)) return 0;
  uint32_t v = load_u32_le(data_.data() + pos_);
  pos_ += 4;
  return v;
}
uint64_t ByteReader::u64_be() {
  if (!take(8)) return 0;
  uint64_t v = load_u64_be(data_.data() + pos_);
  pos_ += 8;
  return v;
}
uint64_t ByteReader::u64_le() {
  if (!take(8)) return 0;
  uint64_t v = load_u64_le(data_.data() + pos_);
  pos_ += 8;
  return v;
}
void ByteReader::read(std::span<uint8_t> out) {
  if (!take(out.size())) {
    std::memset(out.data(), 0, out.size());
    return;
  }
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
  pos_ += out.size();
}
std::span<const uint8_t> ByteReader::view(size_t n) {
  if (!take(n)) return {};
  auto v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

void ByteWriter::u16_be(uint16_t v) { u8(uint8_t(v >> 8)); u8(uint8_t(v)); }
void ByteWriter::u16_le(uint16_t v) { u8(uint8_t(v)); u8(uint8_t(v >> 8)); }
void ByteWriter::u32_be(uint32_t v) { uint8_t b[4]; store_u32_be(b, v); bytes(b); }
void ByteWriter::u32_le(uint32_t v) { uint8_t b[4]; store_u32_le(b, v); bytes(b); }
void ByteWriter::u64_be(uint64_t v) { uint8_t b[8]; store_u64_be(b, v); bytes(b); }
void ByteWriter::u64_le(uint64_t v) { uint8_t b[8]; store_u64_le(b, v); bytes(b); }

// All or nothing: with 3 bytes left, u32_be() writes none of its bytes, and a u8() after it fails
// too although it would fit.
std::span<uint8_t> SpanWriter::reserve(size_t n) {
  if (!ok_ || n > out_.size() - pos_) {
    ok_ = false;
    return {};
  }
  auto s = out_.subspan(pos_, n);
  pos_ += n;
  return s;
}
void SpanWriter::u8(uint8_t v) { if (auto s = reserve(1); !s.empty()) s[0] = v; }
void SpanWriter::u16_be(uint16_t v) {
  if (auto s = reserve(2); !s.empty()) { s[0] = uint8_t(v >> 8); s[1] = uint8_t(v); }
}
void SpanWriter::u16_le(uint16_t v) {
  if (auto s = reserve(2); !s.empty()) { s[0] = uint8_t(v); s[1] = uint8_t(v >> 8); }
}
void SpanWriter::u32_be(uint32_t v) { if (auto s = reserve(4); !s.empty()) store_u32_be(s.data(), v); }
void SpanWriter::u32_le(uint32_t v) { if (auto s = reserve(4); !s.empty()) store_u32_le(s.data(), v); }
void SpanWriter::u64_be(uint64_t v) { if (auto s = reserve(8); !s.empty()) store_u64_be(s.data(), v); }
void SpanWriter::u64_le(uint64_t v) { if (auto s = reserve(8); !s.empty()) store_u64_le(s.data(), v); }
void SpanWriter::bytes(std::span<const uint8_t> b) {
  // A zero-length b and a failed reservation both end up here as an empty span, and both skip the
  // copy.
  if (auto s = reserve(b.size()); !s.empty()) std::memcpy(s.data(), b.data(), b.size());
}
void SpanWriter::zeros(size_t n) {
  if (auto s = reserve(n); !s.empty()) std::memset(s.data(), 0, n);
}

}  // namespace common
