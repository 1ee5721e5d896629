// Text and binary encodings: hex, base64 (standard and URL-safe), base32,
// LEB128 varints, percent-encoding and debug-quoted text.
//
// Decoders take outside input and are strict: one canonical text per byte
// string, and every refusal is ErrorKind::invalid_argument with a message that
// names the fault and, where there is one, the byte offset of the offending
// character ("invalid base64 symbol '*' at offset 5").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::common {

// The bytes of a text, for the byte-taking functions below.
inline std::span<const uint8_t> byte_view(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// --- hex: written in lower case; read in lower case only (A-F is refused).
std::string hex_encode(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>> hex_decode(std::string_view text);
// Decodes exactly out.size() bytes (text of twice that length) into `out`.
Status hex_decode_to(std::string_view text, std::span<uint8_t> out);

// --- base64 (RFC 4648 section 4): alphabet A-Z a-z 0-9 + /, padded with '='
// to a multiple of 4. Refused: other symbols (white space included), a length
// not a multiple of 4, misplaced or missing '=', non-zero unused bits.
std::string base64_encode(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

// --- base64url (RFC 4648 section 5) without padding: alphabet with - and _
// and no '='. Refused: other symbols, a length of 4n+1, non-zero unused bits.
std::string base64url_encode(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>> base64url_decode(std::string_view text);

// --- base32 (RFC 4648 section 6): alphabet A-Z 2-7, read in either case.
enum class Base32Case : uint8_t { lower, upper };
enum class Base32Padding : uint8_t {
  none,      // no '=': written without, refused when read
  required,  // padded to a multiple of 8 with '='
};
std::string base32_encode(std::span<const uint8_t> bytes, Base32Case letter_case = Base32Case::lower,
                          Base32Padding padding = Base32Padding::none);
// Refused: other symbols, a length that no byte count gives, misplaced or
// (with `required`) missing '=', non-zero unused bits.
Result<std::vector<uint8_t>> base32_decode(std::string_view text,
                                           Base32Padding padding = Base32Padding::none);

// --- LEB128 unsigned varints: 7 bits a byte, least significant first, the
// high bit set on every byte but the last. At most 10 bytes for 64 bits and 5
// for 32. Refused: a value past the type's range, an overlong form (a last
// byte of zero after the first), input that ends inside the varint.
constexpr size_t kMaxLeb128U64 = 10;
constexpr size_t kMaxLeb128U32 = 5;

// Writes `value` to the front of `out`; returns the bytes written.
size_t leb128_encode(uint64_t value, std::span<uint8_t, kMaxLeb128U64> out);
void append_leb128(std::vector<uint8_t>& out, uint64_t value);

template <class T>
struct Leb128Read {
  T value = 0;
  size_t used = 0;  // bytes consumed from the front of the input
};
Result<Leb128Read<uint64_t>> leb128_decode_u64(std::span<const uint8_t> bytes);
Result<Leb128Read<uint32_t>> leb128_decode_u32(std::span<const uint8_t> bytes);

// --- percent-encoding (RFC 3986 section 2.1).
// The bytes that stay as they are; every other byte is written %XX in upper case.
class PercentSafeSet {
 public:
  // The unreserved characters of RFC 3986: A-Z a-z 0-9 - . _ ~
  static PercentSafeSet unreserved();
  // The unreserved characters plus the bytes of `extra` ("/" keeps a path's slashes).
  static PercentSafeSet unreserved_and(std::string_view extra);

  bool contains(uint8_t byte) const { return (bits_[byte >> 6] >> (byte & 63)) & 1; }

 private:
  std::array<uint64_t, 4> bits_{};
};

std::string percent_encode(std::string_view bytes, const PercentSafeSet& safe);
// Every '%' must start an escape of two hex digits (either case); other bytes
// are kept. The result is bytes: the caller checks UTF-8 where it needs text.
Result<std::string> percent_decode(std::string_view text);

// --- debug-quoted text for diagnostics: in double quotes, with \" \\ \n \r
// \t and \0 escaped, other control bytes and DEL as \u{hex}; every other byte
// (UTF-8 included) kept as it is.
std::string debug_quoted(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace rovuvirod::common
