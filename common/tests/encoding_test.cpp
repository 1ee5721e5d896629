#include "rovuvirod/common/encoding.h"

#include <gtest/gtest.h>

namespace rovuvirod::common {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) {
  auto view = byte_view(text);
  return {view.begin(), view.end()};
}

// The decoder's refusal message, or "" when it accepted.
template <class R>
std::string refusal(const R& result) {
  if (result) return "";
  EXPECT_EQ(result.error().kind, ErrorKind::invalid_argument);
  return result.error().message;
}

TEST(Encoding, Rfc4648Vectors) {
  struct Case {
    const char* bytes;
    const char* hex;
    const char* base64;
    const char* base32;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "66", "Zg==", "MY======"},
      {"fo", "666f", "Zm8=", "MZXQ===="},
      {"foo", "666f6f", "Zm9v", "MZXW6==="},
      {"foob", "666f6f62", "Zm9vYg==", "MZXW6YQ="},
      {"fooba", "666f6f6261", "Zm9vYmE=", "MZXW6YTB"},
      {"foobar", "666f6f626172", "Zm9vYmFy", "MZXW6YTBOI======"},
  };
  for (const Case& c : cases) {
    auto bytes = byte_view(c.bytes);
    auto expected = bytes_of(c.bytes);
    std::string b64 = c.base64, b32 = c.base32;
    std::string b64_bare = b64.substr(0, b64.find('='));
    std::string b32_bare = b32.substr(0, b32.find('='));
    std::string b32_lower = b32_bare;
    for (char& ch : b32_lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

    EXPECT_EQ(hex_encode(bytes), c.hex);
    EXPECT_EQ(base64_encode(bytes), b64);
    EXPECT_EQ(base64url_encode(bytes), b64_bare);
    EXPECT_EQ(base32_encode(bytes, Base32Case::upper, Base32Padding::required), b32);
    EXPECT_EQ(base32_encode(bytes), b32_lower);

    EXPECT_EQ(hex_decode(c.hex).value(), expected);
    EXPECT_EQ(base64_decode(b64).value(), expected);
    EXPECT_EQ(base64url_decode(b64_bare).value(), expected);
    EXPECT_EQ(base32_decode(b32, Base32Padding::required).value(), expected);
    EXPECT_EQ(base32_decode(b32_bare).value(), expected);
    EXPECT_EQ(base32_decode(b32_lower).value(), expected);
  }
  // The two symbols where the alphabets differ.
  const std::vector<uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64url_encode(high), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_").value(), high);
}

TEST(Encoding, HexRefusals) {
  std::array<uint8_t, 2> out{};
  EXPECT_EQ(refusal(hex_decode("abc")), "hex text of odd length 3");
  EXPECT_EQ(refusal(hex_decode("0A")), "invalid hex digit 'A' at offset 1");
  EXPECT_EQ(refusal(hex_decode("00 1")), "invalid hex digit byte 0x20 at offset 2");
  EXPECT_EQ(refusal(hex_decode_to("abc", out)), "hex text of length 3 where 4 is due");
  ASSERT_EQ(refusal(hex_decode_to("ff01", out)), "");
  EXPECT_EQ(out, (std::array<uint8_t, 2>{0xff, 0x01}));
}

TEST(Encoding, Base64Refusals) {
  struct Case {
    const char* text;
    const char* standard;  // refusal by base64_decode ("" = accepted)
    const char* url;       // refusal by base64url_decode
  };
  const Case cases[] = {
      {"Zg", "base64 text of invalid length 2", ""},
      {"Zh", "base64 text of invalid length 2", "non-zero trailing bits in base64url at offset 1"},
      {"Zg==", "", "base64url padding '=' not allowed at offset 2"},
      {"Zh==", "non-zero trailing bits in base64 at offset 1",
       "base64url padding '=' not allowed at offset 2"},
      {"Zm9=", "non-zero trailing bits in base64 at offset 2",
       "base64url padding '=' not allowed at offset 3"},
      {"Zm8=", "", "base64url padding '=' not allowed at offset 3"},
      {"Zg=A", "invalid base64 padding at offset 2", "base64url padding '=' not allowed at offset 2"},
      {"Z===", "invalid base64 padding at offset 1", "base64url padding '=' not allowed at offset 1"},
      {"====", "invalid base64 padding at offset 0", "base64url padding '=' not allowed at offset 0"},
      {"Zm9vY", "base64 text of invalid length 5", "base64url text of invalid length 5"},
      {"Zm9v\nYmFy", "base64 text of invalid length 9", "base64url text of invalid length 9"},
      {"Zm 9", "invalid base64 symbol byte 0x20 at offset 2",
       "invalid base64url symbol byte 0x20 at offset 2"},
      {"Zm-_", "invalid base64 symbol '-' at offset 2", ""},
      {"Zm+/", "", "invalid base64url symbol '+' at offset 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(base64_decode(c.text)), c.standard) << c.text;
    EXPECT_EQ(refusal(base64url_decode(c.text)), c.url) << c.text;
  }
}

TEST(Encoding, Base32Refusals) {
  struct Case {
    const char* text;
    Base32Padding padding;
    const char* message;
  };
  const Case cases[] = {
      {"MY", Base32Padding::none, ""},
      {"my", Base32Padding::none, ""},
      {"MZ", Base32Padding::none, "non-zero trailing bits in base32 at offset 1"},
      {"MZXW6YTBOJ", Base32Padding::none, "non-zero trailing bits in base32 at offset 9"},
      {"M", Base32Padding::none, "base32 text of invalid length 1"},
      {"MZX", Base32Padding::none, "base32 text of invalid length 3"},
      {"MZXW6Y", Base32Padding::none, "base32 text of invalid length 6"},
      {"MY======", Base32Padding::none, "base32 padding '=' not allowed at offset 2"},
      {"MZXW6YQ=", Base32Padding::none, "base32 padding '=' not allowed at offset 7"},
      {"MY1A", Base32Padding::none, "invalid base32 symbol '1' at offset 2"},
      {"MY", Base32Padding::required, "base32 text of invalid length 2"},
      {"MY=====A", Base32Padding::required, "invalid base32 padding at offset 2"},
      {"MZX=====", Base32Padding::required, "invalid base32 padding at offset 3"},
      {"MZXW6Y==", Base32Padding::required, "invalid base32 padding at offset 6"},
      {"========", Base32Padding::required, "invalid base32 padding at offset 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(base32_decode(c.text, c.padding)), c.message) << c.text;
}

TEST(Encoding, Leb128) {
  struct Good {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  const Good good[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {UINT32_MAX, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Good& g : good) {
    std::vector<uint8_t> out = {0xee};
    append_leb128(out, g.value);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), g.bytes) << g.value;
    // Followed by other bytes: only the varint is consumed.
    std::vector<uint8_t> input = g.bytes;
    input.push_back(0x85);
    auto r = leb128_decode_u64(input);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->value, g.value);
    EXPECT_EQ(r->used, g.bytes.size());
    auto r32 = leb128_decode_u32(input);
    if (g.value <= UINT32_MAX) {
      ASSERT_TRUE(r32) << r32.error().message;
      EXPECT_EQ(r32->value, g.value);
      EXPECT_EQ(r32->used, g.bytes.size());
    } else {
      EXPECT_EQ(refusal(r32), "varint overflows 32 bits");
    }
  }

  struct Bad {
    std::vector<uint8_t> bytes;
    const char* u64;
    const char* u32;
  };
  const std::vector<uint8_t> nine_ff(9, 0xff);
  auto with = [](std::vector<uint8_t> v, std::initializer_list<uint8_t> tail) {
    v.insert(v.end(), tail);
    return v;
  };
  const Bad bad[] = {
      {{}, "truncated varint", "truncated varint"},
      {{0x80}, "truncated varint", "truncated varint"},
      {{0xff, 0xff}, "truncated varint", "truncated varint"},
      {{0x80, 0x00}, "overlong varint", "overlong varint"},
      {{0xff, 0x80, 0x00}, "overlong varint", "overlong varint"},
      {{0xff, 0xff, 0xff, 0xff, 0x10}, "", "varint overflows 32 bits"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "overlong varint", "varint overflows 32 bits"},
      {with(nine_ff, {0x02}), "varint overflows 64 bits", "varint overflows 32 bits"},
      {with(nine_ff, {0x81, 0x00}), "varint overflows 64 bits", "varint overflows 32 bits"},
      {with(nine_ff, {0x00}), "overlong varint", "varint overflows 32 bits"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(refusal(leb128_decode_u64(b.bytes)), b.u64) << b.bytes.size();
    EXPECT_EQ(refusal(leb128_decode_u32(b.bytes)), b.u32) << b.bytes.size();
  }
}

TEST(Encoding, PercentEncoding) {
  const std::string text = "a b/é~%";
  EXPECT_EQ(percent_encode(text, PercentSafeSet::unreserved()), "a%20b%2F%C3%A9~%25");
  EXPECT_EQ(percent_encode(text, PercentSafeSet::unreserved_and("/%")), "a%20b/%C3%A9~%");
  EXPECT_EQ(percent_decode("a%20b%2f%2F%C3%a9~+").value(), "a b//é~+");
  EXPECT_EQ(percent_decode(std::string_view("%00", 3)).value(), std::string(1, '\0'));
  for (auto [bad, offset] : {std::pair{"%", 0}, std::pair{"ab%2", 2}, std::pair{"%zz", 0},
                             std::pair{"%%41", 0}, std::pair{"100%", 3}, std::pair{"%4g", 0}}) {
    EXPECT_EQ(refusal(percent_decode(bad)), "invalid percent escape at offset " + std::to_string(offset))
        << bad;
  }
}

TEST(Encoding, DebugQuoted) {
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\te\r\x01\x1f\x7f\xc3\xa9\xef\xbf\xbd"),
            "\"a\\\"b\\\\c\\nd\\te\\r\\u{1}\\u{1f}\\u{7f}\xc3\xa9\xef\xbf\xbd\"");
  EXPECT_EQ(debug_quoted(std::string("nul\0", 4)), "\"nul\\0\"");
  EXPECT_EQ(debug_quoted(""), "\"\"");
  // Bytes that are not UTF-8 pass through as they are.
  EXPECT_EQ(debug_quoted("\xc3\" \xff"), "\"\xc3\\\" \xff\"");
  std::string out = "x=";
  append_debug_quoted(out, "y");
  EXPECT_EQ(out, "x=\"y\"");
}

}  // namespace
}  // namespace rovuvirod::common
