#pragma once
// Holders for key material: not copyable (copies are explicit), wiped on
// destruction, compared in constant time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace common {

// Overwrites memory in a way the compiler may not remove.
void secure_wipe(void* p, size_t n);

// Constant-time comparison for equal lengths; different lengths are unequal
// (the lengths themselves are not secret).
[[nodiscard]] bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

template <size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const uint8_t, N> b) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = b[i];
  }
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& o) noexcept : bytes_(o.bytes_) { secure_wipe(o.bytes_.data(), N); }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      secure_wipe(o.bytes_.data(), N);
    }
    return *this;
  }

  [[nodiscard]] SecretArray clone() const { return SecretArray(std::span<const uint8_t, N>(bytes_)); }

  static constexpr size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }

  bool operator==(const SecretArray& o) const { return ct_equal(bytes_, o.bytes_); }
  void wipe() { secure_wipe(bytes_.data(), N); }

 private:
  std::array<uint8_t, N> bytes_;
};

// A block of secret intermediates (a plain aggregate of arrays) that is wiped
// when it goes out of scope.
template <class T>
struct Wiped : T {
  Wiped() {}
  ~Wiped() { secure_wipe(static_cast<T*>(this), sizeof(T)); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

// Variable-length secret bytes (KEM secret keys, decoded key texts).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const uint8_t> b) : bytes_(b.begin(), b.end()) {}
  ~SecretBytes() { wipe(); }

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }

  [[nodiscard]] SecretBytes clone() const { return SecretBytes(std::span<const uint8_t>(bytes_)); }

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  bool operator==(const SecretBytes& o) const { return ct_equal(bytes_, o.bytes_); }
  void wipe() { if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace common
