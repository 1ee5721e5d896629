// Secret bytes: wiping, constant-time comparison and owners that wipe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rovuvirod::crypto {

using ByteView = std::span<const uint8_t>;

// Overwrites memory with zeros in a way the compiler may not remove.
void wipe(void* data, size_t size);
inline void wipe(std::span<uint8_t> bytes) {
  wipe(bytes.data(), bytes.size());
}

// Whether two byte strings are equal, in time that depends only on their
// lengths (unequal lengths compare unequal at once: lengths are not secret).
bool constant_time_equal(ByteView a, ByteView b);

// A fixed-size secret, wiped when destroyed. Copies are separate secrets.
template <size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const uint8_t, N> bytes) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { wipe(bytes_.data(), N); }

  static constexpr size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

// A secret of run-time size, wiped when destroyed. Move-only, so that no
// unwiped copy is left behind by accident.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe(bytes_);
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(bytes_); }

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t> span() { return bytes_; }
  ByteView span() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace rovuvirod::crypto
