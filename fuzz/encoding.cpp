// Encodings: random bytes round-trip through every encoder, and any text a
// strict decoder accepts is the one canonical text of its bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rovuvirod/common/encoding.h"

using namespace rovuvirod::common;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Shifts only ASCII a to z, so 'a' (97) becomes 'A' (65) and every other byte stays as it is,
// whatever the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> same(bytes.begin(), bytes.end());

  check(hex_decode(hex_encode(bytes)) == same);
  check(base64_decode(base64_encode(bytes)) == same);
  check(base64url_decode(base64url_encode(bytes)) == same);
  check(base32_decode(base32_encode(bytes)) == same);
  check(base32_decode(base32_encode(bytes, Base32Case::upper, Base32Padding::required),
                      Base32Padding::required) == same);
  check(percent_decode(percent_encode(text, PercentSafeSet::unreserved())) == std::string(text));

  // The text is compared as it came, so a decoder that also took the letter case hex_encode does
  // not write would abort here.
  if (auto r = hex_decode(text)) check(hex_encode(*r) == text);
  if (auto r = base64_decode(text)) check(base64_encode(*r) == text);
  if (auto r = base64url_decode(text)) check(base64url_encode(*r) == text);
  // Base32 may be read in either letter case, so both sides are compared in upper case: "mzxw6"
  // must encode back to "MZXW6".
  if (auto r = base32_decode(text)) check(base32_encode(*r, Base32Case::upper) == upper(text));
  if (auto r = base32_decode(text, Base32Padding::required))
    check(base32_encode(*r, Base32Case::upper, Base32Padding::required) == upper(text));
  (void)percent_decode(text);
  // Only the used bytes are compared, since input may follow the number. An overlong form must be
  // refused: 80 00 would read as 0, which encodes as the single byte 00.
  if (auto r = leb128_decode_u64(bytes)) {
    std::vector<uint8_t> again;
    append_leb128(again, r->value);
    check(again == std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(r->used)));
  }
  if (auto r = leb128_decode_u32(bytes)) check(r->used <= kMaxLeb128U32);
  return 0;
}
