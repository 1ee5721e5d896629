/*
 * Turns 32-byte hashes into text and back, and reads a packed run of them as a sequence. Printing
 * gives hex, while parse takes hex or 52 characters of base32 and chooses between them by length
 * alone. HashAndFormat puts its format into the text as a leading "s" for a hash sequence. HashSeq
 * checks its length once in parse, which lets get cut 32-byte slices.
 */
#include "rovuvirod/blobstore/hash.h"

#include <algorithm>
#include <cstring>

#include "io_error.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "tree_hash.h"

namespace rovuvirod::blobstore {

Hash Hash::from_span(std::span<const uint8_t> s) {
  ROVU_CHECK(s.size() == 32, "a hash is 32 bytes");
  Hash h;
  std::memcpy(h.bytes.data(), s.data(), 32);
  return h;
}

std::string Hash::to_hex() const {
  return common::hex_encode(bytes);
}

std::array<char, 10> Hash::fmt_short_array() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 10> out;
  // Five bytes give ten digits, high half first: 0xa3 becomes 'a', then '3'.
  for (size_t i = 0; i < 5; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Hash::fmt_short() const {
  auto a = fmt_short_array();
  return std::string(a.data(), a.size());
}

std::string Hash::debug() const {
  return "Hash(" + to_hex() + ")";
}

const Hash& empty_blob_hash() {
  static const Hash h = tree_hash::hash({});
  return h;
}

std::string_view format_name(BlobFormat f) {
  return f == BlobFormat::raw ? "Raw" : "HashSeq";
}

std::string HashAndFormat::to_string() const {
  return format == BlobFormat::raw ? hash.to_hex() : "s" + hash.to_hex();
}

std::string HashAndFormat::debug() const {
  return "(" + hash.to_hex() + ", " + std::string(format_name(format)) + ")";
}

namespace hash {

common::Expected<Hash, ParseError> parse(std::string_view text) {
  auto decode_error = [](size_t pos, bool trailing) {
    return std::unexpected(ParseError{ParseError::decode, pos, trailing});
  };
  Hash h;
  if (text.size() == 64) {
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      // Upper-case hex is refused here with its position, although the base32 form below takes
      // either case.
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return decode_error(i, false);
    }
    if (!common::hex_decode_to(text, h.bytes)) return decode_error(0, false);
    return h;
  }
  if (text.size() != 52) return std::unexpected(ParseError{ParseError::invalid_length, 0, false});
  std::string upper(text);
  for (size_t i = 0; i < upper.size(); ++i) {
    char& c = upper[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return decode_error(i, false);
  }
  auto bytes = common::base32_decode(upper, common::Base32Padding::none);
  // 52 characters of 5 bits carry 260 bits, 4 more than a hash needs, so a refusal by the decoder
  // is reported at the last character, index 51.
  if (!bytes || bytes->size() != 32) return decode_error(51, true);
  std::copy(bytes->begin(), bytes->end(), h.bytes.begin());
  return h;
}

}  // namespace hash

common::Result<HashSeq> HashSeq::parse(Bytes bytes) {
  // Empty input passes as a sequence of no hashes; 33 bytes fail, since 33 % 32 is 1.
  if (bytes.size() % 32 != 0) return io::fail(io::kInvalidData, "invalid hash sequence");
  HashSeq s;
  s.bytes_ = std::move(bytes);
  return s;
}

std::optional<Hash> HashSeq::get(uint64_t index) const {
  if (index >= size()) return std::nullopt;
  return Hash::from_span(bytes_.span().subspan(index * 32, 32));
}

}  // namespace rovuvirod::blobstore
