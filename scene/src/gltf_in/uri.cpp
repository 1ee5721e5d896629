// URIs of buffers and images: data URIs decoded in memory, every other text
// looked up among the job's dependencies, as written and then unescaped.
#include <fmt/format.h>

#include "gltf_in/internal.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/scene/allocation.h"

namespace rovuvirod::scene::gltf_in {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The Unicode White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The text without white space at either end; inside it stays.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const common::Utf8Char c = common::decode_utf8(text);
    // A length of 0 has to end the loop, since removing nothing would repeat it forever.
    if (c.length == 0 || !is_white_space(c.code_point)) break;
    text.remove_prefix(c.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    // A UTF-8 character has at most 4 bytes, so three steps back are enough.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && text.size() - start < 4)
      --start;
    const common::Utf8Char c = common::decode_utf8(text.substr(start));
    // The decoded character must reach exactly to the end; a cut-off or stray sequence stops the
    // trimming and stays in the text.
    if (c.length != text.size() - start || !is_white_space(c.code_point)) break;
    text.remove_suffix(c.length);
  }
  return text;
}

// Changes ASCII letters only and does not depend on the locale.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where `word` (lower case) first appears in `text`, in any case.
std::size_t find_any_case(std::string_view text, std::string_view word) {
  // The bound is written as a sum because the sizes are unsigned: a difference would wrap when the
  // text is shorter than the word.
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    std::size_t k = 0;
    while (k < word.size() && lower(text[at + k]) == word[k]) ++k;
    if (k == word.size()) return at;
  }
  return std::string_view::npos;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

DecodeFailure base64_failure(std::string error) {
  return corrupt("data URI: " + std::move(error));
}

// Standard Base64, padded to a multiple of 4, the unused bits of the last
// symbol zero; the messages name the fault and its offset in the payload.
DecodeResult<Bytes> decode_base64(std::string_view text) {
  // At most two signs count as padding; a third stays in the body and is reported as an invalid
  // symbol.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (base64_value(c) < 0)
      return std::unexpected(base64_failure(fmt::format("Invalid symbol {}, offset {}.", c, i)));
  }
  const std::size_t tail = body.size() % 4;
  if (padding == 0 && tail == 1)
    return std::unexpected(base64_failure(fmt::format("Invalid input length: {}", text.size())));
  // Without padding the body must be whole groups of four. With padding, tail and padding must
  // fill one group: "TWE=" has 3 + 1 and "TQ==" has 2 + 2.
  if (padding == 0 ? tail != 0 : (text.size() % 4 != 0 || tail + padding != 4))
    return std::unexpected(base64_failure("Invalid padding"));
  Bytes out;
  // Four symbols give 3 bytes, and a tail of 2 or 3 gives 1 or 2 more: a body of 6 symbols makes 3
  // + 1 = 4 bytes.
  const std::uint64_t length = body.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1);
  ROVU_TRY(try_reserve(out, length, "data URI"));
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : body) {
    // The symbols were all checked above, so -1 cannot reach the cast. Old bits shifted out at the
    // top do no harm, as at most the low 12 are still in use.
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(ch)));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // The bits left over must be zero, so that each byte string has one spelling. "TQ==" leaves 0000
  // and gives one byte, 77; "TR==" leaves 0001 and is refused. Leftover bits imply a non-empty
  // body, so back() is valid.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const auto last = static_cast<unsigned char>(body.back());
    return std::unexpected(
        base64_failure(fmt::format("Invalid last symbol {}, offset {}.", last, body.size() - 1)));
  }
  return out;
}

}  // namespace

// A percent sign without two hex digits after it is copied as it stands, and a plus sign stays a
// plus. UTF-8 is repaired only at the end, because one character may span several escapes:
// "%C3%A9" is a single é.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return common::lossy_utf8(bytes);
}

bool is_data_uri(std::string_view uri) {
  // Searching just the first five characters keeps a later "data:" from matching; substr shortens
  // itself for shorter texts.
  return find_any_case(uri.substr(0, 5), "data:") == 0;
}

// Call only after is_data_uri has accepted the text, since substr throws when there are fewer than
// 5 characters. The media type before the marker is ignored.
DecodeResult<Bytes> decode_data_uri(std::string_view uri) {
  const std::string_view rest = uri.substr(5);  // after "data:"
  const std::size_t at = find_any_case(rest, ";base64,");
  if (at == rest.npos) return std::unexpected(corrupt("data URI is not base64"));
  // Skips the 8 characters of the marker. White space is forgiven at the ends only; inside the
  // payload it is an invalid symbol.
  return decode_base64(trim_white_space(rest.substr(at + 8)));
}

// The text as written is tried first, so a dependency whose name really contains "%20" is found
// before the unescaped form. An empty result means that neither was found and leaves the decision
// to the caller; a failure of the lookup is passed on at once.
DecodeResult<std::optional<SharedView>> resolve_uri(std::string_view uri,
                                                    const DependencyResolver& dependencies) {
  if (is_data_uri(uri)) return std::optional<SharedView>(SharedView::of(ROVU_TRY(decode_data_uri(uri))));
  auto found = ROVU_TRY(dependencies(uri));
  if (!found) {
    const std::string decoded = percent_decode(uri);
    found = ROVU_TRY(dependencies(decoded));
  }
  if (!found) return std::optional<SharedView>{};
  return std::optional<SharedView>(SharedView::of(std::move(*found)));
}

}  // namespace rovuvirod::scene::gltf_in
