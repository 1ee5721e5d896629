// Blob names: Hash, BlobFormat, HashAndFormat and hash sequences.
//
// A Hash is the 32-byte BLAKE3 digest of a blob, which is also the root of the
// blob's verified-streaming tree. Text output is always lower-case hex;
// hash::parse also accepts 52 base32 characters in either case.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rovuvirod/blobstore/bytes.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::blobstore {

struct Hash {
  std::array<uint8_t, 32> bytes{};

  static Hash from_span(std::span<const uint8_t> s);  // s must hold 32 bytes
  // 64 lower-case hex digits: the display form, file names, JSON.
  std::string to_hex() const;
  // The first 5 bytes as 10 hex digits, for log fields.
  std::array<char, 10> fmt_short_array() const;
  std::string fmt_short() const;
  // "Hash(<hex>)".
  std::string debug() const;

  friend auto operator<=>(const Hash&, const Hash&) = default;
  friend bool operator==(const Hash&, const Hash&) = default;
};

// The BLAKE3 hash of no bytes.
const Hash& empty_blob_hash();

struct HashHasher {
  size_t operator()(const Hash& h) const noexcept {
    uint64_t v;
    static_assert(sizeof v <= sizeof h.bytes);
    __builtin_memcpy(&v, h.bytes.data(), sizeof v);
    return static_cast<size_t>(v);
  }
};

enum class BlobFormat : uint8_t { raw = 0, hash_seq = 1 };
std::string_view format_name(BlobFormat f);  // "Raw" / "HashSeq"

struct HashAndFormat {
  Hash hash;
  BlobFormat format = BlobFormat::raw;

  // Raw: the hex; HashSeq: "s" followed by the hex.
  std::string to_string() const;
  // "(<hex>, Raw)".
  std::string debug() const;

  friend auto operator<=>(const HashAndFormat&, const HashAndFormat&) = default;
  friend bool operator==(const HashAndFormat&, const HashAndFormat&) = default;
};

namespace hash {

struct ParseError {
  enum Kind : uint8_t { invalid_length, decode } kind = invalid_length;
  size_t position = 0;         // first offending character (decode)
  bool trailing_bits = false;  // decode: the last character left non-zero bits
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// 64 lower-case hex digits, or 52 base32 (RFC 4648, no padding) characters
// in either case whose 4 trailing bits are zero. Nothing else.
common::Expected<Hash, ParseError> parse(std::string_view text);

}  // namespace hash

// A blob of format HashSeq: consecutive 32-byte hashes. Shares its buffer.
class HashSeq {
 public:
  HashSeq() = default;
  // Fails with "invalid hash sequence" unless the length is a multiple of 32.
  static common::Result<HashSeq> parse(Bytes bytes);
  uint64_t size() const { return bytes_.size() / 32; }
  std::optional<Hash> get(uint64_t index) const;
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace rovuvirod::blobstore
