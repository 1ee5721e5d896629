// Writing a layer as a crate file: interning tables, packing values, the
// sections, the table of contents and the bootstrap, written last.
#include <algorithm>
#include <deque>
#include <unordered_map>

#include "coding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/vt/reference.h"
#include "values.h"

namespace rovuvirod::usd::usdc {
namespace {

using VT = vt::ValueType;
namespace ct = crate_type;
// The result type of the writing steps: they share one error type, so a failure deep inside a
// nested value can be handed up unchanged to the public functions.
template <class T>
using WResult = common::Expected<T, sdf::LayerIoError>;

std::unexpected<sdf::LayerIoError> encode_error(std::string message) {
  return std::unexpected(sdf::LayerIoError(sdf::LayerIoError::Encode{std::move(message)}));
}
std::unexpected<sdf::LayerIoError> io_error(common::Error e) {
  return std::unexpected(sdf::LayerIoError(tf::IoError(std::move(e))));
}

// Evaluates expr once and leaves the whole result in var, so the value itself is read as *var. On
// failure it returns from the enclosing function, or from the enclosing lambda when used inside
// one. It expands to several statements and declares a name: it can't be the body of an unbraced
// if, and each use in a scope needs its own name, which is why throwaway names such as a, b and w1
// appear throughout.
#define ROVU_W_TRY(var, expr) \
  auto var = (expr);          \
  if (!var) [[unlikely]]      \
  return std::unexpected(std::move(var.error()))

// Fields whose token or string lists are stored under the TokenVector and StringVector codes,
// without the array bit. The same lists under other names are stored as Token or String arrays.
// Names are compared as the layer spells them, before run renames propertyChildren.
constexpr std::string_view kVectorFields[] = {
    "primOrder",        "subLayers",         "primChildren",       "propertyOrder",     "variantChildren",
    "propertyChildren", "mapperArgChildren", "variantSetChildren", "expressionChildren"};

bool is_vector_field(std::string_view name) {
  return std::find(std::begin(kVectorFields), std::end(kVectorFields), name) != std::end(kVectorFields);
}

// The text a path adds to its parent and whether it names a property: what
// the reader appends to the parent to rebuild the path. For valid paths this
// is the last element (a prim name, a property name, "{set=selection}");
// taking it from the parent's text keeps paths the reader built by plain
// concatenation writable and readable again.
struct Element {
  std::string text;
  bool property = false;
};
// Takes what is left of the path's text after the parent's length. With parent "/A", "/A/B" leaves
// "/B" and gives "B", "/A.x" leaves ".x" and gives "x" as a property, and "/A{v=s}" gives "{v=s}".
// Under the root "/", the path "/A" leaves "A" with no separator to strip. The length is clamped
// because substr throws when the start lies past the end. A path without a parent gives an empty,
// non-property element.
Element element_of(const sdf::Path& path) {
  auto parent = path.parent();
  if (!parent) return {};
  std::string_view rest = path.str().substr(std::min(parent->size(), path.size()));
  if (rest.starts_with('.')) return {std::string(rest.substr(1)), true};
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return {std::string(rest), false};
}

// Hashes a field key. The multiplier is odd, so the product maps different words to different
// numbers before the token is mixed in. A collision costs time but not correctness, since the map
// still compares the whole pair.
struct FieldKeyHash {
  size_t operator()(const std::pair<uint32_t, uint64_t>& k) const noexcept {
    return std::hash<uint64_t>{}(k.second * 0x9E3779B97F4A7C15ULL ^ k.first);
  }
};

// Holds the state of one write. Packing a value writes its data to the stream at once and returns
// a word that refers to it, while the texts, paths and fields it mentions are gathered in the
// tables below. The tables can therefore be written out only after the last value is packed. An
// instance serves a single run, which may move its tables away at the end.
class CrateWriter {
 public:
  explicit CrateWriter(ar::OutputStream& out) : out_(out) {}

  WResult<std::pair<std::vector<uint8_t>, CrateTables>> run(const sdf::LayerData& data, bool keep_tables);

  // ---- tables -----------------------------------------------------------------

  uint32_t intern_token(std::string_view text) {
    // Equal texts share one index, and indexes follow first use. The map's key must view the
    // stored copy in tokens_, not the argument, whose text may be gone after the call.
    auto it = token_index_.find(text);
    if (it != token_index_.end()) return it->second;
    uint32_t i = static_cast<uint32_t>(tokens_.size());
    tokens_.emplace_back(text);
    token_index_.emplace(tokens_.back(), i);
    return i;
  }
  // A string is an index into strings_, whose entries are token indexes, so its text lives once in
  // the token table. The two numberings differ: the first string interned may have token index 7
  // and still gets string index 0. Callers must not mix them up.
  uint32_t intern_string(std::string_view text) {
    uint32_t tok = intern_token(text);
    auto [it, added] = string_index_.try_emplace(tok, static_cast<uint32_t>(strings_.size()));
    if (added) strings_.push_back(tok);
    return it->second;
  }
  // Interns the path after every ancestor not yet interned, outermost first.
  // The ancestors are gathered in a list: a path can be many thousands of
  // levels deep.
  uint32_t intern_path(const sdf::Path& p) {
    auto it = path_index_.find(p);
    if (it != path_index_.end()) return it->second;
    // The walk up stops at the first ancestor already known, because whatever was interned earlier
    // brought its own ancestors with it. Interning "/A/B/C" when only "/A" is known gathers C and
    // B, then numbers B before C. A parent thus has a lower index than its children, and
    // write_paths_section can find the parent of each path.
    std::vector<sdf::Path> missing{p};
    for (auto parent = p.parent(); parent && !path_index_.contains(*parent); parent = parent->parent())
      missing.push_back(*parent);
    for (auto m = missing.rbegin(); m != missing.rend(); ++m) {
      path_index_.emplace(*m, static_cast<uint32_t>(paths_.size()));
      paths_.push_back(std::move(*m));
    }
    // The path asked for was first in the list and so is appended last, which makes it the newest
    // entry.
    return static_cast<uint32_t>(paths_.size() - 1);
  }
  // Fields are shared when both name and word are equal. That merges inlined values, such as the
  // same bool under the same name on many specs. Values written to the stream get a new offset
  // each time, so equal ones still give different words and separate fields.
  uint32_t intern_field(uint32_t token, uint64_t rep) {
    auto [it, added] = field_index_.try_emplace({token, rep}, static_cast<uint32_t>(fields_.size()));
    if (added) fields_.push_back(Field{token, rep});
    return it->second;
  }

  // ---- output -----------------------------------------------------------------

  WResult<uint64_t> pos() {
    auto p = out_.position();
    if (!p) return io_error(std::move(p.error()));
    return *p;
  }
  WResult<void> seek(uint64_t at) {
    if (auto s = out_.seek(at); !s) return io_error(std::move(s.error()));
    return {};
  }
  WResult<void> put(std::span<const uint8_t> bytes) {
    if (auto s = out_.write_all(bytes); !s) return io_error(std::move(s.error()));
    return {};
  }
  // Writes the object's bytes as they stand in memory, so the type decides the width in the file.
  // Callers name it, as in put_pod<uint64_t>(v.size()), to keep the width from depending on the
  // argument.
  template <class T>
  WResult<void> put_pod(const T& v) {
    return put(std::span(reinterpret_cast<const uint8_t*>(&v), sizeof(T)));
  }
  template <class T>
  WResult<void> put_array(std::span<const T> v) {
    return put(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size_bytes()));
  }
  // Writes the framed size as 8 bytes and then the frame itself, so the length on disk is that of
  // the compressed bytes. The uncompressed size or element count has to be written separately by
  // the caller.
  WResult<void> put_compressed(std::span<const uint8_t> bytes) {
    auto framed = compress_chunks(bytes, max_input_);
    if (!framed) return encode_error(std::move(framed.error().message));
    ROVU_W_TRY(n, put_pod<uint64_t>(framed->size()));
    return put(*framed);
  }

  // ---- values -----------------------------------------------------------------

  WResult<uint64_t> pack_value(const vt::Value& v);
  WResult<uint64_t> pack_token_vector(uint8_t type, bool array, const std::vector<tf::Token>& tokens);
  WResult<uint64_t> pack_string_vector(uint8_t type, bool array, const std::vector<std::string>& texts);

  // Testing hook: the largest blob one LZ4 block may hold.
  uint64_t max_input_ = max_block_input();

 private:
  // Raises the depth around a nested packing.
  template <class F>
  auto nested(F&& pack) -> decltype(pack()) {
    // Bounds the recursion through dictionaries, time samples and unregistered values. Depths 0 to
    // 31 may enter, so up to 32 levels can be open at once and the next one fails. Failures come
    // back as results, so the depth is lowered again on the error path too.
    if (depth_ >= 32) return encode_error(fmt::format("values nested more than {} deep", 32));
    ++depth_;
    auto r = pack();
    --depth_;
    return r;
  }
  // Writes an 8-byte count followed by the elements' bytes, and returns a word with the offset of
  // the count. An empty array still writes its count of 0.
  template <class T>
  WResult<uint64_t> raw_array(uint8_t type, const std::vector<T>& v) {
    ROVU_W_TRY(p, pos());
    ROVU_W_TRY(a, put_pod<uint64_t>(v.size()));
    ROVU_W_TRY(b, put_array(std::span<const T>(v)));
    return make_rep(type, *p, kArrayBit);
  }
  template <class T>
  WResult<uint64_t> out_of_line(uint8_t type, const T& v) {
    ROVU_W_TRY(p, pos());
    ROVU_W_TRY(a, put_pod(v));
    return make_rep(type, *p);
  }
  // Arrays of fewer than 16 elements are stored plain: 15 ints take 8 + 60 bytes and get no
  // compressed bit. From 16 on the elements go through the integer coding and the word carries the
  // compressed bit. The count comes first and uncoded in both forms.
  template <class T, class Encode>
  WResult<uint64_t> int_array(uint8_t type, const std::vector<T>& v, Encode&& encode) {
    ROVU_W_TRY(p, pos());
    ROVU_W_TRY(a, put_pod<uint64_t>(v.size()));
    if (v.size() < 16) {
      ROVU_W_TRY(b, put_array(std::span<const T>(v)));
      return make_rep(type, *p, kArrayBit);
    }
    ROVU_W_TRY(b, put_compressed(encode(v)));
    return make_rep(type, *p, kArrayBit | kCompressedBit);
  }
  // Rotates the components so that c[0] is stored last: {1, 2, 3, 4} in memory becomes {2, 3, 4,
  // 1} in the file. Single values and arrays both pass through here and so agree on the order.
  template <class Q>
  static std::array<std::decay_t<decltype(Q{}.c[0])>, 4> stored_quat(const Q& q) {
    return {q.c[1], q.c[2], q.c[3], q.c[0]};
  }
  template <class Q>
  WResult<uint64_t> quat_array(uint8_t type, const std::vector<Q>& v) {
    std::vector<decltype(stored_quat(Q{}))> stored(v.size());
    for (size_t i = 0; i < v.size(); ++i) stored[i] = stored_quat(v[i]);
    return raw_array(type, stored);
  }
  WResult<void> dictionary_body(const vt::Dictionary& d);
  WResult<void> payload_record(const sdf::Payload& p);
  WResult<void> reference_record(const sdf::Reference& r);
  template <class T, class Item>
  WResult<uint64_t> list_op(uint8_t type, const sdf::ListOp<T>& op, Item&& item);
  WResult<uint64_t> time_samples(const vt::TimeSamples& samples);
  WResult<uint64_t> nested_string(std::string_view text);
  template <class Body>
  WResult<uint64_t> unregistered(uint8_t inner_type, Body&& body);

  // Notes where the section starts, with size 0 until end_section fills it in. end_section works
  // on the last entry, so sections can't be nested and each must be closed before the next is
  // begun.
  WResult<void> begin_section(std::string_view name) {
    ROVU_W_TRY(p, pos());
    sections_.push_back(Section{std::string(name), *p, 0});
    return {};
  }
  WResult<void> end_section() {
    ROVU_W_TRY(p, pos());
    sections_.back().size = *p - sections_.back().start;
    return {};
  }
  WResult<void> write_paths_section();
  void write_path_tree(uint32_t root, const std::vector<std::vector<uint32_t>>& children,
                       std::vector<uint32_t>& path_indexes, std::vector<int32_t>& elements,
                       std::vector<int32_t>& jumps);
  WResult<void> write_specs_section();

  ar::OutputStream& out_;
  std::deque<std::string> tokens_;  // stable addresses: the lookup keys view them
  std::unordered_map<std::string_view, uint32_t> token_index_;
  std::vector<uint32_t> strings_;
  // Keyed by token index rather than by text, as equal texts already share a token.
  std::unordered_map<uint32_t, uint32_t> string_index_;
  std::vector<sdf::Path> paths_;
  std::unordered_map<sdf::Path, uint32_t> path_index_;
  std::vector<Field> fields_;
  std::unordered_map<std::pair<uint32_t, uint64_t>, uint32_t, FieldKeyHash> field_index_;
  // The field indexes of the specs one after another, each spec's run closed by kEndOfFieldSet. A
  // spec refers to its run by the position where it starts.
  std::vector<uint32_t> fieldsets_;
  std::vector<CrateSpec> specs_;
  std::vector<Section> sections_;
  int depth_ = 0;
  // A property name must not land at token 0 (its sign marks properties); such a
  // name gets a second token entry.
  std::optional<uint32_t> property_alias_of_zero_;
};

// Writes the count and then 4-byte token indexes. The type and the array flag are the caller's
// choice because the same layout serves both Token arrays and TokenVector. Interning writes
// nothing to the stream, so the position taken first is still that of the count.
WResult<uint64_t> CrateWriter::pack_token_vector(uint8_t type, bool array,
                                                 const std::vector<tf::Token>& tokens) {
  ROVU_W_TRY(p, pos());
  std::vector<uint32_t> idx(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) idx[i] = intern_token(tokens[i].str());
  ROVU_W_TRY(a, put_pod<uint64_t>(idx.size()));
  ROVU_W_TRY(b, put_array(std::span<const uint32_t>(idx)));
  return make_rep(type, *p, array ? kArrayBit : 0);
}

// Same layout as pack_token_vector, but the 4-byte entries are string indexes. It also stores the
// texts of asset path and path expression arrays.
WResult<uint64_t> CrateWriter::pack_string_vector(uint8_t type, bool array,
                                                  const std::vector<std::string>& texts) {
  ROVU_W_TRY(p, pos());
  std::vector<uint32_t> idx(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) idx[i] = intern_string(texts[i]);
  ROVU_W_TRY(a, put_pod<uint64_t>(idx.size()));
  ROVU_W_TRY(b, put_array(std::span<const uint32_t>(idx)));
  return make_rep(type, *p, array ? kArrayBit : 0);
}

// Writes the count, then for each key its string index, a jump, the value's data and the value's
// word. The jump is relative to its own position and leads over the data to the word.
WResult<void> CrateWriter::dictionary_body(const vt::Dictionary& d) {
  std::vector<const std::string*> keys;
  keys.reserve(d.size());
  for (const auto& [k, v] : d) keys.push_back(&k);
  // Sorting makes the bytes and the order of interning independent of the order in which the
  // dictionary is iterated.
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  ROVU_W_TRY(n, put_pod<uint64_t>(keys.size()));
  for (const std::string* key : keys) {
    ROVU_W_TRY(k, put_pod<uint32_t>(intern_string(*key)));
    ROVU_W_TRY(j, pos());
    // The word can't be written until the value is packed, so the jump is a placeholder that is
    // patched afterwards. With the jump at 104 and a double at 112, the word lands at 120 and the
    // jump becomes 16.
    ROVU_W_TRY(z, put_pod<int64_t>(0));
    ROVU_W_TRY(rep, nested([&] { return pack_value(*d.find(*key)); }));
    ROVU_W_TRY(r, pos());
    ROVU_W_TRY(w, put_pod(*rep));
    ROVU_W_TRY(s1, seek(*j));
    ROVU_W_TRY(jv, put_pod<int64_t>(static_cast<int64_t>(*r - *j)));
    // Back to the end of the 8-byte word, where the next key starts. Without this the next write
    // would overwrite the data just after the jump.
    ROVU_W_TRY(s2, seek(*r + 8));
  }
  return {};
}

// A fixed 24 bytes: string index, path index, then offset and scale as doubles.
WResult<void> CrateWriter::payload_record(const sdf::Payload& p) {
  ROVU_W_TRY(a, put_pod<uint32_t>(intern_string(p.asset_path)));
  ROVU_W_TRY(b, put_pod<uint32_t>(intern_path(p.prim_path)));
  return put_pod(std::array<double, 2>{p.layer_offset.offset, p.layer_offset.scale});
}

// Starts with the same 24 bytes as a payload record and goes on with the custom data. The
// dictionary is written even when empty, as a count of 0, so a record takes at least 32 bytes.
WResult<void> CrateWriter::reference_record(const sdf::Reference& r) {
  ROVU_W_TRY(a, put_pod<uint32_t>(intern_string(r.asset_path)));
  ROVU_W_TRY(b, put_pod<uint32_t>(intern_path(r.prim_path)));
  ROVU_W_TRY(c, put_pod(std::array<double, 2>{r.layer_offset.offset, r.layer_offset.scale}));
  return dictionary_body(r.custom_data);
}

template <class T, class Item>
WResult<uint64_t> CrateWriter::list_op(uint8_t type, const sdf::ListOp<T>& op, Item&& item) {
  ROVU_W_TRY(p, pos());
  // The header says which lists follow, since empty lists are left out. Bit 0x01 is independent of
  // the others: an explicit op with no items writes the single byte 0x01, which keeps it distinct
  // from an op that changes nothing.
  uint8_t header = op.is_explicit ? 0x01 : 0;
  if (!op.explicit_items.empty()) header |= 0x02;
  if (!op.added_items.empty()) header |= 0x04;
  if (!op.deleted_items.empty()) header |= 0x08;
  if (!op.ordered_items.empty()) header |= 0x10;
  if (!op.prepended_items.empty()) header |= 0x20;
  if (!op.appended_items.empty()) header |= 0x40;
  ROVU_W_TRY(h, put_pod(header));
  // The lists are written in this order, which is not the order of the header bits: prepended and
  // appended items come before deleted and ordered ones although their bits are higher. Changing
  // the order here changes the file layout.
  for (const auto* list : {&op.explicit_items, &op.added_items, &op.prepended_items, &op.appended_items,
                           &op.deleted_items, &op.ordered_items}) {
    if (list->empty()) continue;
    ROVU_W_TRY(n, put_pod<uint64_t>(list->size()));
    for (const T& x : *list) {
      ROVU_W_TRY(w, item(x));
    }
  }
  return make_rep(type, *p);
}

// Lays out a jump, the times as a count and doubles, the word for the times, a second jump, the
// count and words of the values, and last the values' own data. The words must sit together in
// front of data whose offsets aren't known yet, so they are first written as zeros and overwritten
// at the end.
WResult<uint64_t> CrateWriter::time_samples(const vt::TimeSamples& samples) {
  // Checked here as well because nested is called per sample: with no samples the limit would
  // otherwise go unnoticed.
  if (depth_ >= 32) return encode_error(fmt::format("values nested more than {} deep", 32));
  ROVU_W_TRY(p, pos());
  uint64_t n = samples.size();
  ROVU_W_TRY(a, put_pod<int64_t>(0));
  ROVU_W_TRY(b, put_pod<uint64_t>(n));
  std::vector<double> times(n);
  for (size_t i = 0; i < n; ++i) times[i] = samples[i].time;
  ROVU_W_TRY(c, put_array(std::span<const double>(times)));
  // Where the word for the times goes: after the jump (8 bytes), the count (8) and n doubles. For
  // p = 100 and n = 2 the times fill 116 to 131 and r1 is 132.
  uint64_t r1 = *p + 16 + 8 * n;
  // The times are described as an ordinary double array that begins at its count, just after the
  // first jump.
  ROVU_W_TRY(d, put_pod(make_rep(ct::Double, *p + 8, kArrayBit)));
  // A jump of 8 leads from its own position to the count that follows directly.
  ROVU_W_TRY(e, put_pod<int64_t>(8));
  ROVU_W_TRY(f, put_pod<uint64_t>(n));
  std::vector<uint64_t> reps(n, 0);
  ROVU_W_TRY(g, put_array(std::span<const uint64_t>(reps)));
  for (size_t i = 0; i < n; ++i) {
    ROVU_W_TRY(rep, nested([&] { return pack_value(samples[i].value); }));
    reps[i] = *rep;
  }
  ROVU_W_TRY(end, pos());
  // The value words start after the times word, the second jump and the count, 8 bytes each. In
  // the example with r1 = 132 they start at 156, and the samples' data at 172.
  ROVU_W_TRY(s1, seek(r1 + 24));
  ROVU_W_TRY(w1, put_array(std::span<const uint64_t>(reps)));
  ROVU_W_TRY(s2, seek(*p));
  ROVU_W_TRY(w2, put_pod<int64_t>(static_cast<int64_t>(r1 - *p)));
  // Returns to the end of the data; whatever is packed next must not land on the samples.
  ROVU_W_TRY(s3, seek(*end));
  return make_rep(ct::TimeSamples, *p);
}

// A nested String: the jump 8 and the inline word, 16 bytes.
WResult<uint64_t> CrateWriter::nested_string(std::string_view text) {
  return nested([&]() -> WResult<uint64_t> {
    ROVU_W_TRY(p, pos());
    ROVU_W_TRY(a, put_pod<int64_t>(8));
    ROVU_W_TRY(b, put_pod(make_rep(ct::String, intern_string(text), kInlinedBit)));
    return make_rep(ct::String, *p);
  });
}

// An UnregisteredValue word whose data is one nested value of inner_type.
template <class Body>
WResult<uint64_t> CrateWriter::unregistered(uint8_t inner_type, Body&& body) {
  ROVU_W_TRY(p, pos());
  ROVU_W_TRY(a, put_pod<int64_t>(0));
  // The body's own word is dropped: the nested value begins at p + 8, so its word is built from
  // that offset below. Running it through nested counts the wrapper as one level of depth.
  ROVU_W_TRY(done, nested([&]() -> WResult<uint64_t> {
               ROVU_W_TRY(b, body());
               return uint64_t{0};
             }));
  ROVU_W_TRY(r, pos());
  ROVU_W_TRY(w, put_pod(make_rep(inner_type, *p + 8)));
  // Patches the first jump to lead over the nested data to its word, then moves behind that word.
  ROVU_W_TRY(s1, seek(*p));
  ROVU_W_TRY(j, put_pod<int64_t>(static_cast<int64_t>(*r - *p)));
  ROVU_W_TRY(s2, seek(*r + 8));
  return make_rep(ct::UnregisteredValue, *p);
}

// Turns a value into its word. Small values and table indexes go into the payload; the rest is
// written at the current position and the payload is its offset. The stream is left at the end of
// the data, which the nested callers rely on. Interning may grow the token, string and path tables
// as a side effect.
WResult<uint64_t> CrateWriter::pack_value(const vt::Value& v) {
  auto inline_word = [](uint8_t type, uint64_t payload) -> WResult<uint64_t> {
    return make_rep(type, payload, kInlinedBit);
  };
  // Copies the bits into an unsigned 32-bit number so that a negative int isn't sign-extended: -1
  // gives the payload 0xFFFFFFFF, not a payload with all 48 bits set.
  auto u32_bits = [](auto x) {
    uint32_t b = 0;
    std::memcpy(&b, &x, sizeof(x));
    return uint64_t{b};
  };
  auto payload_item = [&](const sdf::Payload& x) { return payload_record(x); };
  switch (v.type()) {
    case VT::None:
      return encode_error("Value::None cannot be serialized to USDC");
    case VT::Bool:
      return inline_word(ct::Bool, *v.get<VT::Bool>() ? 1 : 0);
    case VT::BoolVec: {
      const auto& b = *v.get<VT::BoolVec>();
      // One byte per flag, the element size raw_array then writes.
      std::vector<uint8_t> bytes(b.begin(), b.end());
      return raw_array(ct::Bool, bytes);
    }
    case VT::Uchar:
      return inline_word(ct::Uchar, *v.get<VT::Uchar>());
    case VT::UcharVec:
      return raw_array(ct::Uchar, *v.get<VT::UcharVec>());
    case VT::Int:
      return inline_word(ct::Int, u32_bits(*v.get<VT::Int>()));
    case VT::IntVec:
      return int_array(ct::Int, *v.get<VT::IntVec>(), [](const auto& x) { return encode_i32s(x); });
    case VT::Uint:
      return inline_word(ct::Uint, *v.get<VT::Uint>());
    case VT::UintVec:
      return int_array(ct::Uint, *v.get<VT::UintVec>(), [](const auto& x) { return encode_u32s(x); });
    case VT::Int64:
      return out_of_line(ct::Int64, *v.get<VT::Int64>());
    case VT::Int64Vec:
      return int_array(ct::Int64, *v.get<VT::Int64Vec>(), [](const std::vector<int64_t>& x) {
        // The conversion to unsigned wraps modulo 2^64 and so keeps the bit pattern: -1 becomes
        // 2^64 - 1.
        std::vector<uint64_t> u(x.begin(), x.end());
        return encode_ints64(u);
      });
    case VT::Uint64:
      return out_of_line(ct::Uint64, *v.get<VT::Uint64>());
    case VT::Uint64Vec:
      return int_array(ct::Uint64, *v.get<VT::Uint64Vec>(), [](const auto& x) { return encode_ints64(x); });
    case VT::Half:
      return inline_word(ct::Half, v.get<VT::Half>()->bits);
    case VT::HalfVec:
      return raw_array(ct::Half, *v.get<VT::HalfVec>());
    case VT::Float:
      return inline_word(ct::Float, u32_bits(*v.get<VT::Float>()));
    case VT::FloatVec:
      return raw_array(ct::Float, *v.get<VT::FloatVec>());
    case VT::Double:
      return out_of_line(ct::Double, *v.get<VT::Double>());
    case VT::DoubleVec:
      return raw_array(ct::Double, *v.get<VT::DoubleVec>());
    case VT::String:
      return inline_word(ct::String, intern_string(*v.get<VT::String>()));
    case VT::StringVec:
      return pack_string_vector(ct::String, true, *v.get<VT::StringVec>());
    case VT::Token:
      return inline_word(ct::Token, intern_token(v.get<VT::Token>()->str()));
    case VT::TokenVec:
      return pack_token_vector(ct::Token, true, *v.get<VT::TokenVec>());
    case VT::AssetPath:
      // A single asset path is stored as a token index, while the array form below stores string
      // indexes. Path expressions follow the same split.
      return inline_word(ct::AssetPath, intern_token(v.get<VT::AssetPath>()->authored_path));
    case VT::AssetPathVec: {
      std::vector<std::string> texts;
      for (const auto& a : *v.get<VT::AssetPathVec>()) texts.push_back(a.authored_path);
      return pack_string_vector(ct::AssetPath, true, texts);
    }
    case VT::Opaque:
      return encode_error("an opaque value is never serialized");
    case VT::Quath:
      return out_of_line(ct::Quath, stored_quat(*v.get<VT::Quath>()));
    case VT::Quatf:
      return out_of_line(ct::Quatf, stored_quat(*v.get<VT::Quatf>()));
    case VT::Quatd:
      return out_of_line(ct::Quatd, stored_quat(*v.get<VT::Quatd>()));
    case VT::QuathVec:
      return quat_array(ct::Quath, *v.get<VT::QuathVec>());
    case VT::QuatfVec:
      return quat_array(ct::Quatf, *v.get<VT::QuatfVec>());
    case VT::QuatdVec:
      return quat_array(ct::Quatd, *v.get<VT::QuatdVec>());
// Relies on the value type and the crate type having the same name. The objects' memory is written
// as it is, so a change to the layout of these types would change the file format.
#define ROVU_MATH(name)                               \
  case VT::name:                                      \
    return out_of_line(ct::name, *v.get<VT::name>()); \
  case VT::name##Vec:                                 \
    return raw_array(ct::name, *v.get<VT::name##Vec>());
      ROVU_MATH(Vec2h)
      ROVU_MATH(Vec2f)
      ROVU_MATH(Vec2d)
      ROVU_MATH(Vec2i)
      ROVU_MATH(Vec3h)
      ROVU_MATH(Vec3f)
      ROVU_MATH(Vec3d)
      ROVU_MATH(Vec3i)
      ROVU_MATH(Vec4h)
      ROVU_MATH(Vec4f)
      ROVU_MATH(Vec4d)
      ROVU_MATH(Vec4i)
      ROVU_MATH(Matrix2d)
      ROVU_MATH(Matrix3d)
      ROVU_MATH(Matrix4d)
#undef ROVU_MATH
    case VT::Specifier:
      return inline_word(ct::Specifier, static_cast<uint32_t>(*v.get<VT::Specifier>()));
    case VT::Permission:
      return inline_word(ct::Permission, static_cast<uint32_t>(*v.get<VT::Permission>()));
    case VT::Variability:
      return inline_word(ct::Variability, static_cast<uint32_t>(*v.get<VT::Variability>()));
    case VT::Dictionary: {
      ROVU_W_TRY(p, pos());
      ROVU_W_TRY(b, dictionary_body(*v.get<VT::Dictionary>()));
      return make_rep(ct::Dictionary, *p);
    }
    case VT::TokenListOp:
      return list_op(ct::TokenListOp, *v.get<VT::TokenListOp>(),
                     [&](const tf::Token& x) { return put_pod<uint32_t>(intern_token(x.str())); });
    case VT::StringListOp:
      return list_op(ct::StringListOp, *v.get<VT::StringListOp>(),
                     [&](const std::string& x) { return put_pod<uint32_t>(intern_string(x)); });
    case VT::PathListOp:
      return list_op(ct::PathListOp, *v.get<VT::PathListOp>(),
                     [&](const sdf::Path& x) { return put_pod<uint32_t>(intern_path(x)); });
    case VT::ReferenceListOp:
      return list_op(ct::ReferenceListOp, *v.get<VT::ReferenceListOp>(),
                     [&](const sdf::Reference& x) { return reference_record(x); });
    case VT::IntListOp:
      return list_op(ct::IntListOp, *v.get<VT::IntListOp>(), [&](int32_t x) { return put_pod(x); });
    case VT::Int64ListOp:
      return list_op(ct::Int64ListOp, *v.get<VT::Int64ListOp>(), [&](int64_t x) { return put_pod(x); });
    case VT::UIntListOp:
      return list_op(ct::UIntListOp, *v.get<VT::UIntListOp>(), [&](uint32_t x) { return put_pod(x); });
    case VT::UInt64ListOp:
      return list_op(ct::UInt64ListOp, *v.get<VT::UInt64ListOp>(), [&](uint64_t x) { return put_pod(x); });
    case VT::PayloadListOp:
      return list_op(ct::PayloadListOp, *v.get<VT::PayloadListOp>(), payload_item);
    case VT::Payload: {
      ROVU_W_TRY(p, pos());
      ROVU_W_TRY(b, payload_record(*v.get<VT::Payload>()));
      return make_rep(ct::Payload, *p);
    }
    case VT::Path:
      return encode_error("no value type holds a single path; a layer holds a path vector");
    case VT::PathVec: {
      ROVU_W_TRY(p, pos());
      const auto& paths = *v.get<VT::PathVec>();
      ROVU_W_TRY(n, put_pod<uint64_t>(paths.size()));
      for (const auto& x : paths) {
        ROVU_W_TRY(w, put_pod<uint32_t>(intern_path(x)));
      }
      return make_rep(ct::PathVector, *p);
    }
    case VT::Relocates: {
      ROVU_W_TRY(p, pos());
      const auto& pairs = *v.get<VT::Relocates>();
      ROVU_W_TRY(n, put_pod<uint64_t>(pairs.size()));
      for (const auto& [src, dst] : pairs) {
        uint32_t a = intern_path(src);
        uint32_t b = intern_path(dst);
        ROVU_W_TRY(w, put_pod(std::array<uint32_t, 2>{a, b}));
      }
      return make_rep(ct::Relocates, *p);
    }
    case VT::VariantSelectionMap: {
      ROVU_W_TRY(p, pos());
      const auto& map = *v.get<VT::VariantSelectionMap>();
      std::vector<std::pair<std::string_view, std::string_view>> sorted(map.begin(), map.end());
      // Sorted by set name for the same reason as dictionary keys: the output must not depend on
      // the map's iteration order.
      std::sort(sorted.begin(), sorted.end());
      ROVU_W_TRY(n, put_pod<uint64_t>(sorted.size()));
      for (const auto& [set, sel] : sorted) {
        uint32_t a = intern_string(set);
        uint32_t b = intern_string(sel);
        ROVU_W_TRY(w, put_pod(std::array<uint32_t, 2>{a, b}));
      }
      return make_rep(ct::VariantSelectionMap, *p);
    }
    case VT::TimeSamples:
      return time_samples(*v.get<VT::TimeSamples>());
    case VT::LayerOffsetVec: {
      std::vector<std::array<double, 2>> raw;
      for (const auto& o : *v.get<VT::LayerOffsetVec>()) raw.push_back({o.offset, o.scale});
      ROVU_W_TRY(rep, raw_array(ct::LayerOffsetVector, raw));
      // LayerOffsetVector is itself a list type, so the array bit that raw_array sets is taken off
      // again. The other vector codes go without it too.
      return *rep & ~kArrayBit;
    }
    case VT::ValueBlock:
      return inline_word(ct::ValueBlock, 0);
    case VT::Value:
      return inline_word(ct::Value, 0);
    case VT::ValueVec:
      return encode_error(
          "Value::ValueVec cannot be serialized to USDC (the binary format lacks a heterogeneous-array "
          "type)");
    case VT::UnregisteredValue: {
      ROVU_W_TRY(p, pos());
      ROVU_W_TRY(a, put_pod<int64_t>(8));
      ROVU_W_TRY(
          idx, nested([&]() -> WResult<uint64_t> { return intern_string(*v.get<VT::UnregisteredValue>()); }));
      ROVU_W_TRY(b, put_pod(make_rep(ct::String, *idx, kInlinedBit)));
      return make_rep(ct::UnregisteredValue, *p);
    }
    case VT::UnregisteredValueListOp:
      return unregistered(ct::UnregisteredValueListOp, [&]() -> WResult<uint64_t> {
        return list_op(ct::UnregisteredValueListOp, *v.get<VT::UnregisteredValueListOp>(),
                       [&](const std::string& x) -> WResult<void> {
                         ROVU_W_TRY(w, nested_string(x));
                         return {};
                       });
      });
    case VT::UnregisteredDictionary:
      return unregistered(ct::Dictionary, [&]() -> WResult<uint64_t> {
        ROVU_W_TRY(b, dictionary_body(*v.get<VT::UnregisteredDictionary>()));
        return uint64_t{0};
      });
    case VT::TimeCode:
      return out_of_line(ct::TimeCode, v.get<VT::TimeCode>()->time);
    case VT::TimeCodeVec: {
      const auto& codes = *v.get<VT::TimeCodeVec>();
      std::vector<double> times(codes.size());
      for (size_t i = 0; i < codes.size(); ++i) times[i] = codes[i].time;
      return raw_array(ct::TimeCode, times);
    }
    case VT::PathExpression:
      return inline_word(ct::PathExpression, intern_token(v.get<VT::PathExpression>()->to_text()));
    case VT::PathExpressionVec: {
      std::vector<std::string> texts;
      for (const auto& e : *v.get<VT::PathExpressionVec>()) texts.push_back(e.to_text());
      return pack_string_vector(ct::PathExpression, true, texts);
    }
  }
  // Reached by a type that has no case above, so an unhandled type ends in an error rather than an
  // empty word.
  return encode_error(fmt::format("value type {} cannot be serialized to USDC", v.type_name()));
}

// Lays the path tree out depth first, children in interning order. The walk
// keeps its own stack: prim chains can be far deeper than the call stack.
void CrateWriter::write_path_tree(uint32_t root, const std::vector<std::vector<uint32_t>>& children,
                                  std::vector<uint32_t>& path_indexes, std::vector<int32_t>& elements,
                                  std::vector<int32_t>& jumps) {
  // Appends one entry to the three parallel arrays, with a jump of 0 to be settled later. The
  // element is the token index of the path's last part, negated for properties; the root gets 0.
  // Since -0 equals 0, a property whose token is 0 uses the second entry that run has added.
  auto enter = [&](uint32_t index, bool is_root) {
    path_indexes.push_back(index);
    int32_t element = 0;
    if (!is_root) {
      Element e = element_of(paths_[index]);
      uint32_t tok = intern_token(e.text);
      if (e.property && tok == 0) tok = *property_alias_of_zero_;
      element = e.property ? -static_cast<int32_t>(tok) : static_cast<int32_t>(tok);
    }
    elements.push_back(element);
    jumps.push_back(0);
  };
  // An entry's jump is settled once its subtree is laid out: the next
  // sibling's distance when it has children and a sibling follows, -1 for
  // a last child with children, 0 for a leaf with a sibling, -2 for a last
  // leaf. The root, with no siblings, counts as a last child.
  struct Frame {
    uint32_t index;
    size_t next_kid = 0;
    size_t kid_at = 0;
  };
  enter(root, true);
  // Index 0 is the root's entry, so the arrays must be empty when the walk starts.
  jumps[0] = children[root].empty() ? -2 : -1;
  std::vector<Frame> stack{Frame{root}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto& kids = children[f.index];
    // The walk has just come back from child next_kid - 1, and the entries laid out since kid_at
    // are its subtree. For a root with children a and b, and c under a, the order is root, a, c,
    // b. When a is done there are 3 entries and a sits at 1, so its jump is 2, which leads to b.
    // Both c and b get -2.
    if (f.next_kid > 0) {
      uint32_t done = kids[f.next_kid - 1];
      bool last = f.next_kid == kids.size();
      if (!children[done].empty()) {
        jumps[f.kid_at] = last ? -1 : static_cast<int32_t>(path_indexes.size() - f.kid_at);
      } else {
        jumps[f.kid_at] = last ? -2 : 0;
      }
    }
    if (f.next_kid == kids.size()) {
      stack.pop_back();
      continue;
    }
    uint32_t kid = kids[f.next_kid++];
    // Must be taken before enter appends the entry, as it is the position that entry will get.
    f.kid_at = path_indexes.size();
    enter(kid, false);
    // Last in the loop because growing the stack may move the frames and leave f dangling.
    stack.push_back(Frame{kid});
  }
}

WResult<void> CrateWriter::write_paths_section() {
  ROVU_W_TRY(b, begin_section("PATHS"));
  ROVU_W_TRY(p, put_pod<uint64_t>(paths_.size()));
  // Lists the children of each path by index. Paths are visited in index order, so siblings keep
  // the order in which they were interned.
  std::vector<std::vector<uint32_t>> children(paths_.size());
  for (uint32_t i = 0; i < paths_.size(); ++i) {
    const sdf::Path& path = paths_[i];
    // An empty path has no place in the tree. It keeps its index and counts in the first number
    // written, but has no entry in the walk arrays, which is why their length is written
    // separately.
    if (path.is_empty() || path.is_absolute_root()) continue;
    auto parent = path.parent();
    if (!parent) return encode_error(fmt::format("path {} has no parent but is not root", path.str()));
    auto it = path_index_.find(*parent);
    if (it == path_index_.end()) return encode_error(fmt::format("path {} not interned", parent->str()));
    children[it->second].push_back(i);
  }
  std::vector<uint32_t> path_indexes;
  std::vector<int32_t> elements, jumps;
  path_indexes.reserve(paths_.size());
  elements.reserve(paths_.size());
  jumps.reserve(paths_.size());
  auto root = path_index_.find(sdf::Path::absolute_root());
  ROVU_CHECK(root != path_index_.end(), "the root path is interned first");
  write_path_tree(root->second, children, path_indexes, elements, jumps);
  ROVU_W_TRY(k, put_pod<uint64_t>(path_indexes.size()));
  ROVU_W_TRY(a, put_compressed(encode_u32s(path_indexes)));
  ROVU_W_TRY(e, put_compressed(encode_i32s(elements)));
  ROVU_W_TRY(j, put_compressed(encode_i32s(jumps)));
  return end_section();
}

// Stores the specs by column: path indexes, field set starts and types, each coded on its own.
WResult<void> CrateWriter::write_specs_section() {
  ROVU_W_TRY(b, begin_section("SPECS"));
  ROVU_W_TRY(n, put_pod<uint64_t>(specs_.size()));
  std::vector<uint32_t> paths(specs_.size()), sets(specs_.size()), types(specs_.size());
  for (size_t i = 0; i < specs_.size(); ++i) {
    paths[i] = specs_[i].path_index;
    sets[i] = specs_[i].fieldset_index;
    types[i] = specs_[i].spec_type;
  }
  ROVU_W_TRY(a, put_compressed(encode_u32s(paths)));
  ROVU_W_TRY(c, put_compressed(encode_u32s(sets)));
  ROVU_W_TRY(d, put_compressed(encode_u32s(types)));
  return end_section();
}

// Packs the fields of the specs, then writes the tables in an order that lets each be complete:
// nothing may intern a new token, string, path or field once its section is out. The byte vector
// in the result stays empty and is for the caller to fill. The stream ends up at offset 32, behind
// the bootstrap, not at the end of the data.
WResult<std::pair<std::vector<uint8_t>, CrateTables>> CrateWriter::run(const sdf::LayerData& data,
                                                                       bool keep_tables) {
  // Leaves the first 32 bytes free for the bootstrap, which needs the position of the table of
  // contents and so can't be written yet. Value data starts right here, ahead of the sections.
  ROVU_W_TRY(s32, seek(32));
  intern_path(sdf::Path::absolute_root());
  std::vector<sdf::Path> spec_paths = data.spec_paths();
  // The spec paths are interned before any value is packed, so their numbering doesn't depend on
  // paths that turn up inside values, and the lookup by at below can't miss.
  for (const auto& p : spec_paths) intern_path(p);
  for (const auto& path : spec_paths) {
    auto type = data.spec_type(path);
    if (!type) return encode_error(fmt::format("path {} reported by paths() has no spec", path.str()));
    uint32_t path_index = path_index_.at(path);
    // The start of this spec's run. If the first spec has two fields, the list holds two indexes
    // and the end mark, and the next spec starts at 3. A spec without fields still gets its end
    // mark.
    uint32_t fieldset_index = static_cast<uint32_t>(fieldsets_.size());
    auto names = data.list_fields(path);
    if (names) {
      for (const std::string& name : *names) {
        auto value = data.require_field(path, name);
        if (!value) return std::unexpected(sdf::LayerIoError(std::move(value.error())));
        const vt::Value& v = value->get();
        WResult<uint64_t> rep = uint64_t{0};
        if (is_vector_field(name) && v.is<VT::TokenVec>()) {
          rep = pack_token_vector(ct::TokenVector, false, *v.get<VT::TokenVec>());
        } else if (is_vector_field(name) && v.is<VT::StringVec>()) {
          rep = pack_string_vector(ct::StringVector, false, *v.get<VT::StringVec>());
        } else {
          rep = pack_value(v);
        }
        if (!rep) return std::unexpected(std::move(rep.error()));
        uint32_t name_token =
            intern_token(name == "propertyChildren" ? std::string_view("properties") : name);
        fieldsets_.push_back(intern_field(name_token, *rep));
      }
    }
    fieldsets_.push_back(kEndOfFieldSet);
    specs_.push_back(CrateSpec{path_index, fieldset_index, static_cast<uint32_t>(*type)});
  }
  // Interns the element text of each path, including those that values brought in, because the
  // token section is written before the path tree asks for these tokens. It also finds out whether
  // some property's name is the very first token, for instance because the first value packed was
  // a token with the same text.
  bool property_at_zero = false;
  for (size_t i = 0; i < paths_.size(); ++i) {
    const sdf::Path& path = paths_[i];
    if (path.is_absolute_root()) continue;
    Element e = element_of(path);
    uint32_t tok = intern_token(e.text);
    property_at_zero |= tok == 0 && e.property;
  }
  if (property_at_zero) {
    // With 12 tokens so far the copy gets index 12, and such a property is recorded as -12.
    property_alias_of_zero_ = static_cast<uint32_t>(tokens_.size());
    tokens_.push_back(tokens_[0]);  // a second entry of the same text, never looked up by text
  }

  // TOKENS
  ROVU_W_TRY(t0, begin_section("TOKENS"));
  // The texts one after another, each ended by a zero byte: "a" and "bc" give 5 bytes. The count
  // and this uncompressed size go in front of the compressed block.
  std::vector<uint8_t> block;
  for (const auto& t : tokens_) {
    block.insert(block.end(), t.begin(), t.end());
    block.push_back(0);
  }
  ROVU_W_TRY(t1, put_pod<uint64_t>(tokens_.size()));
  ROVU_W_TRY(t2, put_pod<uint64_t>(block.size()));
  ROVU_W_TRY(t3, put_compressed(block));
  ROVU_W_TRY(t4, end_section());
  // STRINGS
  ROVU_W_TRY(s0, begin_section("STRINGS"));
  ROVU_W_TRY(s1, put_pod<uint64_t>(strings_.size()));
  ROVU_W_TRY(s2, put_array(std::span<const uint32_t>(strings_)));
  ROVU_W_TRY(s3, end_section());
  // FIELDS
  ROVU_W_TRY(f0, begin_section("FIELDS"));
  std::vector<uint32_t> field_tokens(fields_.size());
  std::vector<uint64_t> field_reps(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    field_tokens[i] = fields_[i].token_index;
    field_reps[i] = fields_[i].rep;
  }
  ROVU_W_TRY(f1, put_pod<uint64_t>(fields_.size()));
  ROVU_W_TRY(f2, put_compressed(encode_u32s(field_tokens)));
  // The words are compressed as plain bytes, 8 per field, without the integer coding used for the
  // token indexes.
  ROVU_W_TRY(f3, put_compressed(
                     std::span(reinterpret_cast<const uint8_t*>(field_reps.data()), field_reps.size() * 8)));
  ROVU_W_TRY(f4, end_section());
  // FIELDSETS
  ROVU_W_TRY(g0, begin_section("FIELDSETS"));
  ROVU_W_TRY(g1, put_pod<uint64_t>(fieldsets_.size()));
  ROVU_W_TRY(g2, put_compressed(encode_u32s(fieldsets_)));
  ROVU_W_TRY(g3, end_section());
  ROVU_W_TRY(paths, write_paths_section());
  ROVU_W_TRY(specs, write_specs_section());

  // The table of contents, then the bootstrap at 0.
  ROVU_W_TRY(toc, pos());
  std::vector<uint8_t> toc_bytes;
  // Appends the number lowest byte first.
  auto put64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) toc_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put64(sections_.size());
  for (const auto& s : sections_) {
    // A name takes 16 bytes filled up with zeros, and at most 15 are copied so that a zero always
    // ends it. With start and size an entry is 32 bytes, which makes the table 8 + 6 * 32 = 200
    // bytes for the six sections.
    uint8_t name[16] = {};
    std::memcpy(name, s.name.data(), std::min<size_t>(s.name.size(), 15));
    toc_bytes.insert(toc_bytes.end(), name, name + 16);
    put64(s.start);
    put64(s.size);
  }
  ROVU_W_TRY(w1, put(toc_bytes));
  std::array<uint8_t, 32> bootstrap{};
  std::copy(kMagic.begin(), kMagic.end(), bootstrap.begin());
  // Bytes 8 to 10 hold the version 0.12.0, which must agree with the one put into the tables
  // below. Bytes 16 to 23 hold the offset of the table of contents; what isn't set stays zero.
  bootstrap[8] = 0;
  bootstrap[9] = 12;
  bootstrap[10] = 0;
  std::memcpy(bootstrap.data() + 16, &*toc, 8);
  ROVU_W_TRY(s0b, seek(0));
  ROVU_W_TRY(w2, put(bootstrap));

  std::pair<std::vector<uint8_t>, CrateTables> result;
  if (keep_tables) {
    CrateTables& t = result.second;
    t.bootstrap = bootstrap;
    t.version = Version{0, 12, 0};
    t.sections = std::move(sections_);
    // Moves the texts that the keys of token_index_ view, so nothing may be interned after this
    // point.
    t.tokens.assign(std::make_move_iterator(tokens_.begin()), std::make_move_iterator(tokens_.end()));
    t.strings = std::move(strings_);
    t.fields = std::move(fields_);
    t.fieldsets = std::move(fieldsets_);
    t.paths = std::move(paths_);
    t.specs = std::move(specs_);
  }
  return result;
}

}  // namespace

// Test hook: write with a smaller largest LZ4 block.
common::Expected<std::vector<uint8_t>, sdf::LayerIoError> write_with_block_limit(const sdf::LayerData& data,
                                                                                 uint64_t max_block) {
  ar::MemoryOutput out;
  CrateWriter w(out);
  w.max_input_ = max_block;
  auto r = w.run(data, false);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(out).take();
}

// The stream must allow seeking, back to offset 0 as well as to the jumps patched along the way.
// On failure it may already hold part of the data.
common::Expected<void, sdf::LayerIoError> write(const sdf::LayerData& data, ar::OutputStream& out) {
  CrateWriter w(out);
  auto r = w.run(data, false);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

common::Expected<std::pair<std::vector<uint8_t>, CrateTables>, sdf::LayerIoError> write_layer_to_memory(
    const sdf::LayerData& data) {
  ar::MemoryOutput out;
  CrateWriter w(out);
  auto r = w.run(data, true);
  if (!r) return std::unexpected(std::move(r.error()));
  // run returned only the tables; the bytes are taken from the memory stream once writing is
  // complete.
  r->first = std::move(out).take();
  return std::move(*r);
}

common::Expected<WrittenLayer, sdf::LayerIoError> write_to_buffer(const sdf::LayerData& data) {
  auto written = write_layer_to_memory(data);
  if (!written) return std::unexpected(std::move(written.error()));
  CrateTables tables = std::move(written->second);
  tables.bytes = ar::AssetBytes::shared(std::move(written->first));
  // Taken before the tables are moved into the opened data, so that the result can hand out the
  // bytes next to it.
  ar::AssetBytes bytes = tables.bytes;
  auto opened = CrateData::open(std::move(tables), false);
  ROVU_CHECK(opened.has_value(), "the writer's own tables open without validation");
  return WrittenLayer{std::move(bytes), std::move(*opened)};
}

// Builds the whole file in memory first, so a layer that can't be encoded fails before the target
// path is touched. The finished bytes are then written in one atomic step.
common::Expected<void, sdf::LayerIoError> write_file(const sdf::LayerData& data,
                                                     const std::filesystem::path& path) {
  ar::MemoryOutput out;
  if (auto w = write(data, out); !w) return w;
  const auto& bytes = out.bytes();
  auto s = platform::file::write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      platform::file::FileAccess::shared);
  if (!s) return std::unexpected(sdf::LayerIoError(tf::IoError(std::move(s.error()))));
  return {};
}

}  // namespace rovuvirod::usd::usdc
