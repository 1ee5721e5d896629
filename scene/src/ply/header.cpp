// The PLY header: its lines, elements, properties and comments.
#include <algorithm>
#include <cstring>

#include "ply/ply.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/scene/context.h"

namespace rovuvirod::scene::ply {
namespace {

// The window includes the line feed after `end_header`, so the whole header must fit in these
// bytes.
constexpr std::uint64_t kHeaderWindow = 1'048'576;
constexpr std::size_t kLineLimit = 16'384;
constexpr std::size_t kElementLimit = 256;
constexpr std::size_t kPropertyLimit = 1'024;
constexpr std::size_t kCommentLimit = 64;

std::unexpected<DecodeFailure> header_fault(std::string_view problem) {
  return job::fail(DecodeFailure::corrupt("PLY header: " + std::string(problem)));
}

// The tokens are views into the line's own bytes. Runs of whitespace give no empty tokens, and a
// blank line gives an empty vector.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> tokens;
  AsciiCursor cursor{{reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}, 0};
  while (auto token = next_ascii_token(cursor)) tokens.push_back(*token);
  return tokens;
}

// An unsigned decimal with an optional leading '+', without overflow.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone `+` is refused as well as an empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product could already wrap. For 18446744073709551615
    // the last step has value 1844674407370955161 and digit 5, which equals the bound and passes;
    // digit 6 lowers the bound by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Names match exactly, case included. Both spellings of a type give the same PlyType, so later
// code need not know which one the file used.
std::optional<PlyType> parse_type_name(std::string_view name) {
  static constexpr std::pair<std::string_view, PlyType> kNames[] = {
      {"char", PlyType::i8},    {"int8", PlyType::i8},     {"uchar", PlyType::u8},
      {"uint8", PlyType::u8},   {"short", PlyType::i16},   {"int16", PlyType::i16},
      {"ushort", PlyType::u16}, {"uint16", PlyType::u16},  {"int", PlyType::i32},
      {"int32", PlyType::i32},  {"uint", PlyType::u32},    {"uint32", PlyType::u32},
      {"float", PlyType::f32},  {"float32", PlyType::f32}, {"double", PlyType::f64},
      {"float64", PlyType::f64}};
  for (const auto& [text, type] : kNames)
    if (text == name) return type;
  return std::nullopt;
}

// The index is also the property's slot in the values that read_row fills, and the form in which
// it takes its capture argument. A parsed header has no duplicate names, so the first match is the
// only one.
std::optional<std::size_t> PlyElement::find(std::string_view property) const {
  for (std::size_t i = 0; i < properties.size(); ++i)
    if (properties[i].name == property) return i;
  return std::nullopt;
}

// A list of that name counts as not found, because read_row stores only a 0 in its slot.
std::optional<std::size_t> PlyElement::find_scalar(std::string_view property) const {
  auto i = find(property);
  if (i && properties[*i].is_list()) return std::nullopt;
  return i;
}

std::optional<std::size_t> PlyHeader::find(std::string_view element) const {
  for (std::size_t i = 0; i < elements.size(); ++i)
    if (elements[i].name == element) return i;
  return std::nullopt;
}

// Reads line by line until `end_header`, the only way to succeed; the first bad line ends the
// parse. Elements and properties are kept in file order, which the body readers rely on, since the
// body carries no names.
DecodeResult<PlyHeader> parse_ply_header(ByteSpan bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The line end is part of the test, so a first line such as `plyx` is refused.
  if (!text.starts_with("ply\n") && !text.starts_with("ply\r\n")) return header_fault("missing `ply` magic");
  const std::string_view window = text.substr(0, std::min<std::uint64_t>(text.size(), kHeaderWindow));

  PlyHeader header;
  bool have_format = false;
  std::size_t start = 0;
  for (std::size_t lines = 0;; ++lines) {
    // Blank lines and comments count towards the limit too.
    if (lines == kLineLimit) return header_fault("too many lines");
    const std::size_t feed = window.find('\n', start);
    // An `end_header` without its line feed also ends here, since a line is only taken once its
    // end is found.
    if (feed == std::string_view::npos) return header_fault("no `end_header` within 1 MiB");
    std::string_view line = window.substr(start, feed - start);
    // Moved past the line feed before the line is examined, so at `end_header` it already points
    // to the first body byte.
    start = feed + 1;
    // split would treat the carriage return as whitespace anyway, but comments store the line
    // itself and would keep it.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!common::is_valid_utf8(line)) return header_fault("non-UTF-8 header");
    const std::vector<std::string_view> tokens = split(line);
    if (tokens.empty()) continue;
    const std::string_view keyword = tokens[0];

    if (keyword == "ply" && lines == 0) continue;
    if (keyword == "format") {
      if (have_format) return header_fault("two format lines");
      if (tokens.size() < 2) return header_fault("unknown format");
      if (tokens[1] == "ascii") {
        header.format = PlyFormat::ascii;
      } else if (tokens[1] == "binary_little_endian") {
        header.format = PlyFormat::binary_little_endian;
      } else if (tokens[1] == "binary_big_endian") {
        header.format = PlyFormat::binary_big_endian;
      } else {
        return header_fault("unknown format");
      }
      // Compared as text, so `1` or `1.00` is declined too. This is reported as an unsupported
      // version, not as corruption.
      if (tokens.size() < 3 || tokens[2] != "1.0")
        return job::fail(
            DecodeFailure::declined(RefusalReason::unsupported_version, "PLY format version is not 1.0"));
      have_format = true;
    } else if (keyword == "comment" || keyword == "obj_info") {
      // Comments past the limit are dropped without failing the file. The stored text starts with
      // its keyword, since the whole line is passed on.
      if (header.comments.size() < kCommentLimit) header.comments.push_back(job::cap_text(line));
    } else if (keyword == "element") {
      if (tokens.size() != 3) return header_fault("malformed element line");
      const auto count = parse_count(tokens[2]);
      if (!count) return header_fault("element count");
      // Refusing a repeated name keeps lookups by name unambiguous.
      if (header.elements.size() >= kElementLimit || header.find(tokens[1]))
        return header_fault("too many or duplicate elements");
      header.elements.push_back(PlyElement{std::string(tokens[1]), *count, {}});
    } else if (keyword == "property") {
      if (header.elements.empty()) return header_fault("property before any element");
      PlyProperty property;
      // The token count tells a scalar from a list: `property float x` has 3, `property list uchar
      // int vertex_indices` has 5. A list line cut to 3 tokens fails because `list` is not a type
      // name.
      if (tokens.size() == 3) {
        const auto type = parse_type_name(tokens[1]);
        if (!type) return header_fault("property type");
        property = PlyProperty{std::string(tokens[2]), *type, std::nullopt};
      } else if (tokens.size() == 5 && tokens[1] == "list") {
        const auto count_type = parse_type_name(tokens[2]);
        if (!count_type) return header_fault("list count type");
        // read_row takes the list length through read_integer. Items may have a floating type.
        if (!is_integer_type(*count_type)) return header_fault("list count type is not an integer");
        const auto item_type = parse_type_name(tokens[3]);
        if (!item_type) return header_fault("list item type");
        property = PlyProperty{std::string(tokens[4]), *item_type, *count_type};
      } else {
        return header_fault("malformed property line");
      }
      // A property belongs to the element declared most recently, so the order of lines matters.
      PlyElement& element = header.elements.back();
      if (element.properties.size() >= kPropertyLimit || element.find(property.name))
        return header_fault("too many or duplicate properties");
      element.properties.push_back(std::move(property));
    } else if (keyword == "end_header") {
      // The format line may come anywhere before this point, but the body cannot be read without
      // it.
      if (!have_format) return header_fault("no format line");
      header.body_offset = start;
      return header;
    } else {
      return header_fault("unknown keyword");
    }
  }
}

// Gives true or nothing, never false: `antialiased 0` is treated like a file that says nothing.
// Only the comments kept by the parser are searched, `obj_info` lines included.
std::optional<bool> antialiased_from_comments(const PlyHeader& header) {
  for (const std::string& comment : header.comments) {
    const std::string line = lowered(comment);
    if (line.find("antialiased 1") != std::string::npos ||
        line.find("splatrendermode: mip") != std::string::npos)
      return true;
  }
  return std::nullopt;
}

}  // namespace rovuvirod::scene::ply
