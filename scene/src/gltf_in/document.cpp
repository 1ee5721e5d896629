// The container, the JSON document, the member rules every reader shares,
// the required-extension policy and the declared-size guard.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gltf_in/internal.h"
#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/scene/validate.h"

namespace rovuvirod::scene::gltf_in {
namespace {

// Each value has its text's first character in the lowest byte: 0x67 is 'g' and 0x46 is 'F'.
constexpr std::uint32_t kGlbMagic = 0x46546C67;   // "glTF"
constexpr std::uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t kBinChunk = 0x004E4942;   // "BIN\0"
// One limit for the tree reader, `TreeBuilder::open` and `too_deep_at`, so that the place reported
// is the place where parsing stopped.
constexpr std::uint32_t kMaxNesting = 127;

// Line and column (1-based, columns in bytes) of a byte offset.
std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i)
    if (text[i] == '\n') ++line, line_start = i + 1;
  return fmt::format("line {}, column {}", line, offset - line_start + 1);
}

// Where the nesting first passes the limit: the opening bracket of level 128.
std::size_t too_deep_at(std::string_view text) {
  // Called only after the parser itself stopped on nesting, so the brackets before that place are
  // balanced and the unsigned depth can't go below zero.
  std::uint32_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// nlohmann's tree, for the documents that its parser reads.
using NJson = nlohmann::json;

// Builds the value tree from the parser's events, with the nesting limit.
// A repeated key replaces the earlier value.
class TreeBuilder {
 public:
  using number_integer_t = NJson::number_integer_t;
  using number_unsigned_t = NJson::number_unsigned_t;
  using number_float_t = NJson::number_float_t;
  using string_t = NJson::string_t;
  using binary_t = NJson::binary_t;

  TreeBuilder() = default;
  // `stack_` and `slot_` point into this object's own `root`, so a copy would hold pointers into
  // the other's tree.
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  // A tree left by a failed parse goes leaves first too.
  ~TreeBuilder() { common::release_json_value(root); }

  // The parser goes on while an event returns true and stops at the first false.
  bool null() { return put(NJson(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(NJson(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(NJson(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(NJson(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(NJson(v)) != nullptr; }
  bool string(string_t& v) { return put(NJson(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) { return open(NJson::value_t::object); }
  bool start_array(std::size_t) { return open(NJson::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    // operator[] makes a null entry for a new key and finds the old one for a repeated key, so the
    // next `put` overwrites it. Nested objects reuse `slot_`, but after one closes, the outer
    // object's next value comes after a new key event, which sets it again.
    slot_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    if (const auto at = what.find("] "); what.starts_with("[json.exception.") && at != what.npos)
      what.remove_prefix(at + 2);
    message_ = common::lossy_utf8(what);
    // The parser reports the bytes read so far, token included: position 9 with a token of 3 bytes
    // starts at 6. A token text longer than the position gives 0 instead of wrapping.
    error_at = position >= token.size() ? position - token.size() : 0;
    return false;
  }

  NJson root{};
  // Set when `open` stops the parse. No parse_error event follows such a stop, so `message_` stays
  // empty and this flag is what tells the two failures apart.
  bool too_deep = false;
  std::string message_{};
  std::size_t error_at = 0;  // where the token in error starts

 private:
  // Stores a value as the root, as the next array element or under the last key, and returns where
  // it now lives, so that `open` can push that address.
  NJson* put(NJson&& value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    NJson& top = *stack_.back();
    if (top.is_array()) {
      // Growth may move the elements, but no pointer on the stack suffers: an array grows only
      // while it is the innermost open container, when its earlier children are closed and off the
      // stack.
      top.push_back(std::move(value));
      return &top.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool open(NJson::value_t kind) {
    // Tested before anything is stored: with 127 containers open, the next bracket is refused and
    // the tree stays within the limit.
    if (stack_.size() >= kMaxNesting) {
      too_deep = true;
      return false;
    }
    NJson* v = put(NJson(kind));
    stack_.push_back(v);
    return true;
  }
  bool close() {
    // The parser sends an end event only for a container it has started, so the stack is not empty
    // here.
    stack_.pop_back();
    return true;
  }

  std::vector<NJson*> stack_{};
  NJson* slot_ = nullptr;
};

std::string glb_json_failure(std::string message) {
  return "glTF JSON: " + std::move(message);
}

}  // namespace

DecodeFailure corrupt(std::string detail) {
  return DecodeFailure::corrupt(std::move(detail));
}

// For input that may be well formed but is not taken, such as another version or too many entries;
// `corrupt` is for input that breaks the format.
DecodeFailure declined(RefusalReason reason, std::string detail) {
  return DecodeFailure::declined(reason, std::move(detail));
}

DecodeFailure out_of_range(std::string_view what) {
  return corrupt(fmt::format("{} out of range", what));
}

SharedView SharedView::of(SharedBytes bytes) {
  SharedView view;
  // The span must be taken before the next line moves the pointer away. A null pointer gives an
  // empty view.
  view.bytes = bytes ? bytes->bytes() : std::span<const std::uint8_t>{};
  view.owner = std::move(bytes);
  return view;
}

SharedView SharedView::of(Bytes bytes) {
  // The vector moves into its shared owner first, so the span below points at the storage that the
  // owner keeps alive.
  auto owned = std::make_shared<const Bytes>(std::move(bytes));
  SharedView view;
  view.bytes = std::span<const std::uint8_t>(*owned);
  view.owner = std::move(owned);
  return view;
}

DecodeResult<JsonTree> parse_json(std::string_view text) {
  // nlohmann's parser skips a leading byte-order mark without a word, so the mark has to be
  // refused before that parser sees the text.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(corrupt(glb_json_failure("parse error at line 1, column 1: a byte-order mark")));
  if (std::optional<JsonTree> tree = read_json_tree(text, kMaxNesting)) return std::move(*tree);
  // Not plain valid JSON: nlohmann's parser says what is wrong, or reads what
  // the tree's own reader left to it.
  TreeBuilder builder;
  // The last two arguments are strict, which makes anything but white space after the value an
  // error, and ignore_comments, which is off so that comments are errors too.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  if (ok) return json_tree_of(builder.root);
  if (builder.too_deep)
    return std::unexpected(corrupt(glb_json_failure(fmt::format(
        "nesting deeper than {} levels at {}", kMaxNesting, position_text(text, too_deep_at(text))))));
  // Syntax errors name their line and column; a number out of range does not.
  if (builder.message_.find(" at line ") == std::string::npos)
    builder.message_ += " at " + position_text(text, builder.error_at);
  return std::unexpected(corrupt(glb_json_failure(builder.message_)));
}

DecodeResult<Document> open_document(std::span<const std::uint8_t> bytes, job::ConversionContext& ctx) {
  Document doc;
  // The whole file is taken as JSON text unless the GLB branch narrows it to the JSON chunk; both
  // kinds then share the checks below. `doc.bin` borrows from `bytes`, which must outlive the
  // document.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t n = bytes.size();
  common::ByteReader in(bytes);  // every read below is inside
  // A file under four bytes can't hold the magic and goes on to the JSON parser.
  if (n >= 4 && in.u32(0) == kGlbMagic) {
    if (n <= 7) return std::unexpected(corrupt("GLB truncated"));
    // Checked as soon as eight bytes are there, so a GLB of another version is declined as
    // unsupported even when it is cut before its length field.
    if (in.u32(4) != 2)
      return std::unexpected(declined(RefusalReason::unsupported_version, "GLB container version is not 2"));
    if (n <= 11) return std::unexpected(corrupt("GLB truncated"));
    const std::uint64_t length = in.u32(8);
    // 20 is the 12-byte header plus one 8-byte chunk header. Bytes after the declared length are
    // allowed and ignored.
    if (length < 20 || length > n)
      return std::unexpected(corrupt("GLB length field disagrees with the file"));
    std::optional<std::span<const std::uint8_t>> json;
    // Offsets are 64-bit while chunk lengths are 32-bit, so the sums here can't wrap. Fewer than
    // eight bytes left over end the walk.
    for (std::uint64_t h = 12; h + 8 <= length;) {
      const std::uint64_t c = in.u32(h);
      const std::uint32_t type = in.u32(h + 4);
      if (h + 8 + c > length) return std::unexpected(corrupt("GLB chunk past the end"));
      const auto data = bytes.subspan(h + 8, c);
      if (type == kBinChunk) {
        // The binary chunk must come after the JSON chunk and may appear once.
        if (!json || doc.bin) return std::unexpected(corrupt("GLB chunks out of order"));
        doc.bin = data;
      } else if (type == kJsonChunk) {
        // Accepting JSON at offset 12 alone also rules out a second JSON chunk. Chunks of other
        // types are stepped over.
        if (h != 12) return std::unexpected(corrupt("GLB chunks out of order"));
        json = data;
      }
      // Chunks start on four-byte boundaries: c = 5 counts as 8, so h goes from 12 to 28. The last
      // chunk may lack its padding, since passing `length` just ends the loop.
      h += 8 + ((c + 3) & ~std::uint64_t{3});
    }
    if (!json) return std::unexpected(corrupt("GLB has no JSON chunk first"));
    text = std::string_view(reinterpret_cast<const char*>(json->data()), json->size());
  }
  doc.tree = ROVU_TRY(parse_json(text));
  if (!doc.root().is_object()) return std::unexpected(corrupt("glTF JSON is not an object"));

  const Json& asset = member(doc.root(), "asset");
  const Json& version = member(asset, "version");
  const std::string_view version_text = version.string();
  // Only the part before the first dot counts: "2.1" and "2" pass, "20.0" gives "20" and is
  // declined.
  if (version_text.substr(0, version_text.find('.')) != "2")
    return std::unexpected(declined(RefusalReason::unsupported_version,
                                    "glTF asset.version " + common::debug_quoted(version_text)));
  // Stricter than the version test: a text other than "2.0" declines the read, even "2.1". A value
  // that is not a text is ignored.
  if (const Json& min = member(asset, "minVersion"); min.is_string() && min.string() != "2.0")
    return std::unexpected(declined(RefusalReason::unsupported_version,
                                    "glTF asset.minVersion " + common::debug_quoted(min.string())));
  const Json& generator = member(asset, "generator");
  // Cleared first so that a producer from an earlier read doesn't stay when this file names none.
  ctx.producer.reset();
  if (generator.is_string()) ctx.producer = job::cap_text(generator.string());
  return doc;
}

// The result refers into the tree or to the static `kAbsent`, so lookups can be chained through
// missing members without tests between them.
const Json& member(const Json& value, std::string_view key) {
  const Json* found = value.find(key);
  return found ? *found : kAbsent;
}

DecodeResult<std::span<const Json>> array_member(const Json& value, std::string_view key) {
  const Json& m = member(value, key);
  if (m.is_null()) return std::span<const Json>{};
  if (!m.is_array()) return std::unexpected(corrupt(fmt::format("{} is not an array", key)));
  const std::span<const Json> elements = m.elements();
  // Exactly 4,194,304 entries still pass. The returned span borrows from the tree.
  if (elements.size() > kArrayLimit)
    return std::unexpected(
        declined(RefusalReason::oversized, fmt::format("{}: more than {} entries", key, kArrayLimit)));
  return elements;
}

DecodeResult<std::optional<std::uint64_t>> index_value(const Json& m, std::string_view key) {
  if (m.is_null()) return std::optional<std::uint64_t>{};
  // Numbers keep their kind, so -1 and 1.0 both fail here. The index is not compared with any
  // list; that is left to the caller.
  if (!m.is_number_unsigned()) return std::unexpected(corrupt(fmt::format("{} is not an index", key)));
  return std::optional<std::uint64_t>(m.get<std::uint64_t>());
}

DecodeResult<std::optional<std::uint64_t>> index_member(const Json& value, std::string_view key) {
  return index_value(member(value, key), key);
}

DecodeResult<std::uint64_t> uint_value(const Json& m, std::string_view key, std::uint64_t fallback) {
  if (m.is_null()) return fallback;
  if (!m.is_number_unsigned())
    return std::unexpected(corrupt(fmt::format("{} is not an unsigned integer", key)));
  return m.get<std::uint64_t>();
}

DecodeResult<std::uint64_t> uint_field(const Json& value, std::string_view key, std::uint64_t fallback) {
  return uint_value(member(value, key), key, fallback);
}

DecodeResult<double> number_field(const Json& value, std::string_view key, double fallback) {
  const Json& m = member(value, key);
  if (m.is_null()) return fallback;
  if (m.is_number()) {
    const double v = m.get<double>();
    // An infinite or NaN value falls through to the same failure as a value that is no number.
    if (std::isfinite(v)) return v;
  }
  return std::unexpected(corrupt(fmt::format("{} is not a number", key)));
}

template <std::size_t N>
DecodeResult<std::array<double, N>> vec_field(const Json& value, std::string_view key,
                                              const std::array<double, N>& fallback) {
  const Json& m = member(value, key);
  if (m.is_null()) return fallback;
  // The fallback replaces a missing array as a whole; a short or long array fails and is never
  // filled up or cut.
  if (!m.is_array() || m.size() != N)
    return std::unexpected(corrupt(fmt::format("{} is not an array of {} numbers", key, N)));
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const Json& e = m[i];
    // The kind is tested first, so get runs only on a number; the assignment inside the condition
    // stores the element as it is checked.
    if (!e.is_number() || !std::isfinite(out[i] = e.get<double>()))
      return std::unexpected(corrupt(fmt::format("{} element is not a number", key)));
  }
  return out;
}
// The template's body is visible in this file alone, so a size used elsewhere needs an
// instantiation here or the program won't link.
template DecodeResult<std::array<double, 2>> vec_field(const Json&, std::string_view,
                                                       const std::array<double, 2>&);
template DecodeResult<std::array<double, 3>> vec_field(const Json&, std::string_view,
                                                       const std::array<double, 3>&);
template DecodeResult<std::array<double, 4>> vec_field(const Json&, std::string_view,
                                                       const std::array<double, 4>&);

std::optional<double> positive_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  // Written as !(v > 0) so that NaN is refused along with zero and negatives.
  if (!(v > 0) || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::array<double, 2>> positive_pair(std::span<const Json> elements) {
  // Further elements are ignored, unlike in `vec_field`: [2, 3, 9] gives {2, 3}.
  if (elements.size() < 2) return std::nullopt;
  const auto a = positive_number(elements[0]);
  const auto b = positive_number(elements[1]);
  if (!a || !b) return std::nullopt;
  return std::array<double, 2>{*a, *b};
}

std::string fmt_optional_text(const Json& value) {
  if (!value.is_string()) return "None";
  return "Some(" + common::debug_quoted(value.string()) + ")";
}

DecodeStatus check_required_extensions(const Json& root) {
  static constexpr std::string_view kAdmitted[] = {
      "EXT_texture_webp",        "KHR_texture_basisu",      "KHR_texture_transform",
      "KHR_mesh_quantization",   "KHR_materials_variants",  "KHR_gaussian_splatting",
      "EXT_mesh_gpu_instancing", "EXT_meshopt_compression", "KHR_meshopt_compression"};
  for (const Json& entry : ROVU_TRY(array_member(root, "extensionsRequired"))) {
    if (!entry.is_string()) continue;
    const std::string name(entry.string());
    if (std::find(std::begin(kAdmitted), std::end(kAdmitted), name) != std::end(kAdmitted)) continue;
    // The whole family passes by its prefix, without a list entry for each material extension.
    if (name.size() >= 14 && name.starts_with("KHR_materials_")) continue;
    // Named apart from the general refusal below so that the failure carries the compression
    // reason.
    if (name == "KHR_draco_mesh_compression")
      return std::unexpected(declined(RefusalReason::unsupported_compression,
                                      "Draco geometry was not decoded before conversion"));
    return std::unexpected(declined(RefusalReason::unsupported_version, "required extension " + name));
  }
  return {};
}

namespace {

// The `count` of accessor i, or 0 when there is no such usable count.
std::uint64_t accessor_count(std::span<const Json> accessors, std::optional<std::uint64_t> i) {
  // A missing or out-of-range index counts as 0 rather than failing, since the result only feeds
  // an estimate.
  if (!i || *i >= accessors.size()) return 0;
  const Json& count = member(accessors[*i], "count");
  return count.is_number_unsigned() ? count.get<std::uint64_t>() : 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with UINT64_MAX - b keeps the test itself from overflowing. A wrapped sum would look
  // small and slip under the size guard.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::uint64_t instance_estimate(const Json& attributes, std::span<const Json> accessors) {
  // A node without instancing attributes is drawn once. Attributes that lead to no usable count
  // give 0 instead.
  if (!attributes.is_object() || attributes.empty()) return 1;
  std::uint64_t best = 0;
  for (const JsonMember& m : attributes.items()) {
    const Json& value = m.value;
    if (!value.is_number_unsigned()) continue;
    const std::uint64_t i = value.get<std::uint64_t>();
    if (i >= accessors.size()) continue;
    const Json& count = member(accessors[i], "count");
    // Counts may differ between attributes; 10 translations and 12 rotations give 12, the larger
    // estimate.
    if (count.is_number_unsigned()) best = std::max(best, count.get<std::uint64_t>());
  }
  return best;
}

DecodeStatus check_draw_totals(const Json& root) {
  const auto accessors = ROVU_TRY(array_member(root, "accessors"));
  const auto meshes = ROVU_TRY(array_member(root, "meshes"));
  std::vector<DrawTotals> records;
  // One record per mesh, even an empty one, because nodes look records up by mesh index. Each mesh
  // is walked once, however many nodes place it.
  records.reserve(meshes.size());
  for (const Json& mesh : meshes) {
    DrawTotals record;
    const auto primitives = ROVU_TRY(array_member(mesh, "primitives"));
    record.primitives = primitives.size();
    for (const Json& p : primitives) {
      // The members the guard reads, found in one walk.
      const Json* mode_value = &kAbsent;
      const Json* attributes = &kAbsent;
      const Json* indices_value = &kAbsent;
      for (const JsonMember& m : p.items()) {
        const std::string_view k = m.key();
        if (k == "mode")
          mode_value = &m.value;
        else if (k == "attributes")
          attributes = &m.value;
        else if (k == "indices")
          indices_value = &m.value;
      }
      // 4, triangles, is glTF's default mode.
      const std::uint64_t mode = ROVU_TRY(uint_value(*mode_value, "mode", 4));
      const auto position = ROVU_TRY(index_member(*attributes, "POSITION"));
      const std::uint64_t vertices = accessor_count(accessors, position);
      const auto indices = ROVU_TRY(index_value(*indices_value, "indices"));
      // Indices that name a missing accessor give 0 elements; the vertex count stands in only when
      // there are no indices.
      const std::uint64_t elements = indices ? accessor_count(accessors, indices) : vertices;
      if (mode == 0) {
        // Points are counted by elements alone; the continue keeps their vertices out of the
        // record.
        record.points = saturating_add(record.points, elements);
        continue;
      }
      // Only whole triangles count: 10 elements give 3.
      if (mode == 4) record.triangles = saturating_add(record.triangles, elements / 3);
      // A strip or fan of 5 elements gives 3 triangles. The test for 2 keeps the unsigned
      // subtraction from wrapping.
      if ((mode == 5 || mode == 6) && elements >= 2)
        record.triangles = saturating_add(record.triangles, elements - 2);
      // Reached by the line modes too, which add vertices but no triangles.
      record.vertices = saturating_add(record.vertices, vertices);
    }
    records.push_back(record);
  }
  DrawTotals declared;
  // Every mesh counts once here, placed by a node or not, so a huge mesh that no node uses is
  // still weighed.
  for (const DrawTotals& record : records) ROVU_TRY(add_draw_estimate(declared, record, 1));
  // A fresh total, so the placements aren't added on top of the declared sizes.
  DrawTotals drawn;
  for (const Json& node : ROVU_TRY(array_member(root, "nodes"))) {
    const auto mesh = ROVU_TRY(index_member(node, "mesh"));
    // A node without a mesh, or with an index past the list, adds nothing. Nodes count whether or
    // not a scene reaches them.
    if (!mesh || *mesh >= records.size()) continue;
    const Json& instancing = member(member(node, "extensions"), "EXT_mesh_gpu_instancing");
    ROVU_TRY(add_draw_estimate(drawn, records[*mesh],
                               instance_estimate(member(instancing, "attributes"), accessors)));
  }
  return {};
}

}  // namespace rovuvirod::scene::gltf_in
