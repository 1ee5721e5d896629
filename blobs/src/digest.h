// Digests of an original's or an object's bytes as the controllers name
// them: XXH3 of 64 or 128 bits (told apart by the length of the hex text) or
// MD5, computed as the bytes pass, written as lower-case hex.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "peer_wire.h"

namespace rovuvirod::blobs::digest {

// One digest being computed. Move-only.
class StreamDigest {
 public:
  // XXH3 gives 128 bits when `hex_length` is 32, else 64; MD5 ignores it.
  StreamDigest(peer_wire::Digest::Kind kind, size_t hex_length);
  ~StreamDigest();
  StreamDigest(StreamDigest&&) noexcept;
  StreamDigest& operator=(StreamDigest&&) noexcept;

  void update(std::span<const uint8_t> bytes);
  // The digest of everything given so far.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 16 or 32 hexadecimal digits of either case: the text of an XXH3 digest.
bool is_xxh3_text(std::string_view text);

// Hex digits in lower case; other characters stay.
std::string lower_hex(std::string text);

}  // namespace rovuvirod::blobs::digest
