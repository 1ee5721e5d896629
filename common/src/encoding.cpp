#include "rovuvirod/common/encoding.h"

#include "describe.h"

namespace rovuvirod::common {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

std::unexpected<Error> refuse(std::string message) {
  return fail(ErrorKind::invalid_argument, std::move(message));
}

std::string at_offset(std::string_view what, std::string_view text, size_t offset) {
  return std::string(what) + " " + detail::describe_byte(static_cast<unsigned char>(text[offset])) +
         " at offset " + std::to_string(offset);
}

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int any_hex_value(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return lower_hex_value(c);
}

// A radix encoding of `bits` bits a symbol, in groups of `group` symbols.
struct Radix {
  std::string_view name;
  std::string_view alphabet;
  int bits;
  size_t group;
  bool fold_case;  // lower-case letters read as upper-case ones
  std::array<int8_t, 256> values{};

  constexpr Radix(std::string_view n, std::string_view a, int b, size_t g, bool fold)
      : name(n), alphabet(a), bits(b), group(g), fold_case(fold) {
    values.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i) {
      auto c = static_cast<unsigned char>(alphabet[i]);
      values[c] = static_cast<int8_t>(i);
      if (fold_case && c >= 'A' && c <= 'Z') values[c + 32] = static_cast<int8_t>(i);
    }
  }

  // A count of data symbols is possible when the bits left over after the
  // last whole byte are fewer than one symbol holds.
  bool valid_remainder(size_t symbols) const {
    return (symbols % group) * bits % 8 < static_cast<size_t>(bits);
  }
};

constexpr Radix kBase64("base64", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, 4,
                        false);
constexpr Radix kBase64Url("base64url", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6,
                           4, false);
constexpr Radix kBase32("base32", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, 8, true);

std::string radix_encode(const Radix& radix, std::span<const uint8_t> bytes, bool pad, bool lower) {
  std::string out;
  out.reserve((bytes.size() * 8 + radix.bits - 1) / radix.bits + radix.group);
  const uint32_t mask = (1u << radix.bits) - 1;
  uint32_t acc = 0;
  int held = 0;
  auto put = [&](uint32_t v) {
    char c = radix.alphabet[v];
    out += lower && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  };
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    held += 8;
    while (held >= radix.bits) {
      held -= radix.bits;
      put((acc >> held) & mask);
    }
    acc &= (1u << held) - 1;
  }
  if (held > 0) put((acc << (radix.bits - held)) & mask);
  if (pad)
    while (out.size() % radix.group != 0) out += '=';
  return out;
}

Result<std::vector<uint8_t>> radix_decode(const Radix& radix, std::string_view text, bool padded) {
  const std::string name(radix.name);
  size_t data = text.size();
  if (padded) {
    if (text.size() % radix.group != 0)
      return refuse(name + " text of invalid length " + std::to_string(text.size()));
    while (data > 0 && text[data - 1] == '=') --data;
    size_t pad = text.size() - data;
    size_t rest = data % radix.group;
    if (pad > 0 && (rest == 0 || !radix.valid_remainder(data) || pad != radix.group - rest))
      return refuse("invalid " + name + " padding at offset " + std::to_string(data));
  } else if (!radix.valid_remainder(data)) {
    return refuse(name + " text of invalid length " + std::to_string(text.size()));
  }

  std::vector<uint8_t> out;
  out.reserve(data * radix.bits / 8);
  uint32_t acc = 0;
  int held = 0;
  for (size_t i = 0; i < data; ++i) {
    int v = radix.values[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      if (text[i] != '=') return refuse(at_offset("invalid " + name + " symbol", text, i));
      if (padded) return refuse("invalid " + name + " padding at offset " + std::to_string(i));
      return refuse(name + " padding '=' not allowed at offset " + std::to_string(i));
    }
    acc = (acc << radix.bits) | static_cast<uint32_t>(v);
    held += radix.bits;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(acc >> held));
      acc &= (1u << held) - 1;
    }
  }
  if (acc != 0) return refuse("non-zero trailing bits in " + name + " at offset " + std::to_string(data - 1));
  return out;
}

Result<uint8_t> hex_pair(std::string_view text, size_t i) {
  int hi = lower_hex_value(text[i]);
  if (hi < 0) return refuse(at_offset("invalid hex digit", text, i));
  int lo = lower_hex_value(text[i + 1]);
  if (lo < 0) return refuse(at_offset("invalid hex digit", text, i + 1));
  return static_cast<uint8_t>(hi << 4 | lo);
}

}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexLower[bytes[i] >> 4];
    out[2 * i + 1] = kHexLower[bytes[i] & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return refuse("hex text of odd length " + std::to_string(text.size()));
  std::vector<uint8_t> out(text.size() / 2);
  ROVU_TRY(hex_decode_to(text, out));
  return out;
}

Status hex_decode_to(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2)
    return refuse("hex text of length " + std::to_string(text.size()) + " where " +
                  std::to_string(out.size() * 2) + " is due");
  for (size_t i = 0; i < out.size(); ++i) out[i] = ROVU_TRY(hex_pair(text, 2 * i));
  return {};
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  return radix_encode(kBase64, bytes, true, false);
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  return radix_decode(kBase64, text, true);
}

std::string base64url_encode(std::span<const uint8_t> bytes) {
  return radix_encode(kBase64Url, bytes, false, false);
}

Result<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  return radix_decode(kBase64Url, text, false);
}

std::string base32_encode(std::span<const uint8_t> bytes, Base32Case letter_case, Base32Padding padding) {
  return radix_encode(kBase32, bytes, padding == Base32Padding::required, letter_case == Base32Case::lower);
}

Result<std::vector<uint8_t>> base32_decode(std::string_view text, Base32Padding padding) {
  return radix_decode(kBase32, text, padding == Base32Padding::required);
}

size_t leb128_encode(uint64_t value, std::span<uint8_t, kMaxLeb128U64> out) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

void append_leb128(std::vector<uint8_t>& out, uint64_t value) {
  std::array<uint8_t, kMaxLeb128U64> buf;
  size_t n = leb128_encode(value, buf);
  out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

namespace {

// `max_bytes` bytes hold `bits` bits: the last byte may use only the bits left.
Result<Leb128Read<uint64_t>> leb128_decode(std::span<const uint8_t> bytes, size_t max_bytes, int bits) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < max_bytes; ++i) {
    const uint8_t b = bytes[i];
    const int shift = static_cast<int>(7 * i);
    const uint8_t payload = b & 0x7F;
    if (i == max_bytes - 1 && (b & 0x80 || payload >> (bits - shift) != 0))
      return refuse("varint overflows " + std::to_string(bits) + " bits");
    value |= static_cast<uint64_t>(payload) << shift;
    if ((b & 0x80) == 0) {
      if (b == 0 && i > 0) return refuse("overlong varint");
      return Leb128Read<uint64_t>{value, i + 1};
    }
  }
  return refuse("truncated varint");
}

}  // namespace

Result<Leb128Read<uint64_t>> leb128_decode_u64(std::span<const uint8_t> bytes) {
  return leb128_decode(bytes, kMaxLeb128U64, 64);
}

Result<Leb128Read<uint32_t>> leb128_decode_u32(std::span<const uint8_t> bytes) {
  auto r = ROVU_TRY(leb128_decode(bytes, kMaxLeb128U32, 32));
  return Leb128Read<uint32_t>{static_cast<uint32_t>(r.value), r.used};
}

PercentSafeSet PercentSafeSet::unreserved() {
  return unreserved_and("");
}

PercentSafeSet PercentSafeSet::unreserved_and(std::string_view extra) {
  PercentSafeSet set;
  auto add = [&](unsigned char c) { set.bits_[c >> 6] |= uint64_t{1} << (c & 63); };
  for (unsigned char c = 'A'; c <= 'Z'; ++c) add(c);
  for (unsigned char c = 'a'; c <= 'z'; ++c) add(c);
  for (unsigned char c = '0'; c <= '9'; ++c) add(c);
  for (char c : std::string_view("-._~")) add(static_cast<unsigned char>(c));
  for (char c : extra) add(static_cast<unsigned char>(c));
  return set;
}

std::string percent_encode(std::string_view bytes, const PercentSafeSet& safe) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<uint8_t>(ch);
    if (safe.contains(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = text.size() - i >= 3 ? any_hex_value(text[i + 1]) : -1;
    int lo = text.size() - i >= 3 ? any_hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return refuse("invalid percent escape at offset " + std::to_string(i));
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHexLower[c >> 4];
          out += kHexLower[c & 15];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

}  // namespace rovuvirod::common
