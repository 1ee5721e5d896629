/*
 * Turns lists of vectors, indices, key times and matrices into the binary payload, buffer views
 * and accessors of a GLB, either plain or compressed with meshoptimizer. A write method picks an
 * encoding, pushes a view of the bytes and then an accessor on that view, and returns the
 * accessor's index. The binary chunk only refers to its payloads until copy_to, so plain input
 * must outlive the builder's use of it, while encoded or converted bytes are first kept in the
 * builder. Compressed views describe their decoded layout in buffer 1, whose length is merely
 * counted, and locate the real bytes in buffer 0. The finished records become JSON text through
 * templates that can also count that text's length.
 */
#include "glb_out/builder.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "alloc/ceiling_allocator.h"
#include "glb_out/filters.h"
#include "glb_out/glb_out.h"
#include "rovuvirod/common/json_writer.h"
#include "scene/scan.h"

namespace rovuvirod::scene::glb_out {
namespace {

template <class T>
std::span<const std::uint8_t> bytes_of(std::span<const T> list) {
  // A view of the list's own memory, not a copy: it is valid only as long as the list.
  return {reinterpret_cast<const std::uint8_t*>(list.data()), list.size_bytes()};
}
template <class T>
std::span<const std::uint8_t> bytes_of(const std::vector<T>& list) {
  return bytes_of(std::span<const T>(list));
}

std::span<const float> words_as_floats(std::span<const std::uint32_t> words) {
  static_assert(sizeof(float) == sizeof(std::uint32_t));
  // The bits are reinterpreted, not converted, so this suits words that already hold float
  // patterns, such as those decode_exp_in_place leaves.
  return {reinterpret_cast<const float*>(words.data()), words.size()};
}

constexpr std::uint64_t round_up4(std::uint64_t n) {
  // Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
  return (n + 3) & ~std::uint64_t{3};
}

// The exponential filter's words of `data`, in scratch room for the view.
struct ExpWords {
  // Must stay declared before `words`, whose initialiser takes its span from this member.
  ViewScratch<std::uint32_t> room;
  std::span<std::uint32_t> words = room.values();

  ExpWords(std::span<const float> data, std::size_t components, VectorKind kind) : room(data.size()) {
    if (kind == VectorKind::SeparateExponent)
      encode_exp_separate(data, words);
    else
      encode_exp_shared_component(data, components, words);
  }
  // The bytes last only as long as this object. That is enough for the compressed writers, because
  // push_vertex_data encodes them and keeps a copy of the result before it returns.
  std::span<const std::uint8_t> bytes() const { return bytes_of(std::span<const std::uint32_t>(words)); }
};

#if defined(__SSE2__)
// float_bounds of W-wide elements, whole blocks of them four floats to a
// register so that each lane holds one component. minps(v, least) is
// `v < least ? v : least`, std::min's pick, and keeps least where v is NaN;
// maxps alike. Each lane keeps the first of equal values, as the walk value
// by value does, so the lanes agree with it unless a bound is a zero that
// lanes hold with both signs: then this gives up (returns false).
template <std::size_t W>
bool register_bounds(std::span<const float> data, AccessorBounds& b) {
  // A block is the shortest run that fills whole registers and ends on an element: 12 floats, four
  // elements in three registers, for W = 3. Float 4 * k + lane of a block then belongs to the same
  // component in every block; register 1, lane 2 is float 6, component 0.
  constexpr std::size_t kBlock = W == 3 ? 12 : 4, kRegisters = kBlock / 4;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  __m128 least[kRegisters], greatest[kRegisters];
  for (std::size_t k = 0; k < kRegisters; ++k) least[k] = _mm_set1_ps(kInf), greatest[k] = _mm_set1_ps(-kInf);
  // The floats past the last whole block go through the scalar loop below: 31 floats with W = 3
  // give 24 in registers and 7 after them. `whole` is a multiple of W, so i % W still names the
  // component there.
  const std::size_t whole = data.size() / kBlock * kBlock;
  for (std::size_t i = 0; i < whole; i += kBlock)
#pragma GCC unroll 3
    for (std::size_t k = 0; k < kRegisters; ++k) {
      const __m128 v = _mm_loadu_ps(data.data() + i + 4 * k);
      least[k] = _mm_min_ps(v, least[k]);
      greatest[k] = _mm_max_ps(v, greatest[k]);
    }
  float lo[kBlock], hi[kBlock];
  for (std::size_t k = 0; k < kRegisters; ++k)
    _mm_storeu_ps(lo + 4 * k, least[k]), _mm_storeu_ps(hi + 4 * k, greatest[k]);
  std::array<float, W> l, h;
  for (std::size_t c = 0; c < W; ++c) {
    l[c] = kInf, h[c] = -kInf;
    bool low_signs[2] = {}, high_signs[2] = {};
    // Folds the lanes of one component together: for W = 3 and c = 0 these are lanes 0, 3, 6 and
    // 9.
    for (std::size_t j = c; j < kBlock; j += W) l[c] = std::min(l[c], lo[j]), h[c] = std::max(h[c], hi[j]);
    // Zeros of both signs compare equal, so the fold would pick by lane order and not by data
    // order. With -0 in the first element and +0 in the second as the least values, both flags are
    // set and the caller's scalar walk decides.
    for (std::size_t j = c; j < kBlock; j += W) {
      if (lo[j] == 0 && l[c] == 0) low_signs[std::signbit(lo[j])] = true;
      if (hi[j] == 0 && h[c] == 0) high_signs[std::signbit(hi[j])] = true;
    }
    if ((low_signs[0] && low_signs[1]) || (high_signs[0] && high_signs[1])) return false;
  }
  for (std::size_t i = whole; i < data.size(); ++i) {
    const float v = data[i];
    if (std::isnan(v)) continue;
    l[i % W] = std::min(l[i % W], v);
    h[i % W] = std::max(h[i % W], v);
  }
  // The result is stored only once nothing can fail, so after a false return `b` still holds the
  // infinities that the scalar walk starts from.
  for (std::size_t c = 0; c < W; ++c) b.least[c] = l[c], b.greatest[c] = h[c];
  return true;
}
#endif

}  // namespace

AccessorBounds float_bounds(std::span<const float> data, std::size_t components) {
  require(components <= AccessorBounds::kMaxComponents, "bounds of more than four components");
  AccessorBounds b;
  b.components = components;
  // The bounds start inverted, so the first number replaces both. A component with no values, or
  // with NaN alone, keeps +infinity as its least and -infinity as its greatest.
  b.least.fill(std::numeric_limits<double>::infinity());
  b.greatest.fill(-std::numeric_limits<double>::infinity());
  if (components == 0) return b;
#if defined(__SSE2__)
  // Only widths 3 and 1 have a register form. Other widths, and a register pass that gave up,
  // continue with the scalar walk.
  if (components == 3 ? register_bounds<3>(data, b) : components == 1 && register_bounds<1>(data, b))
    return b;
#endif
  // Element by element, each component in turn (no remainder per value).
  const std::size_t whole = data.size() / components * components;
  for (std::size_t i = 0; i < whole; i += components)
    for (std::size_t c = 0; c < components; ++c) {
      const double v = data[i + c];
      if (std::isnan(v)) continue;
      b.least[c] = std::min(b.least[c], v);
      b.greatest[c] = std::max(b.greatest[c], v);
    }
  // The values of an incomplete last element still count, for components 0 upwards: with 8 floats
  // and three components, floats 6 and 7 go to components 0 and 1.
  for (std::size_t i = whole; i < data.size(); ++i) {
    const double v = data[i];
    if (std::isnan(v)) continue;
    b.least[i - whole] = std::min(b.least[i - whole], v);
    b.greatest[i - whole] = std::max(b.greatest[i - whole], v);
  }
  for (std::size_t c = 0; c < components; ++c) {
    b.least[c] = static_cast<float>(b.least[c]);
    b.greatest[c] = static_cast<float>(b.greatest[c]);
  }
  return b;
}

std::uint64_t BinaryChunk::append(std::span<const std::uint8_t> payload) {
  const std::uint64_t start = size();
  // Only the span is stored. The bytes behind it must stay in place until copy_to has run.
  payloads_.emplace_back(start, payload);
  end_ = start + payload.size();
  return start;
}

void BinaryChunk::copy_to(Bytes& out) const {
  // Offsets are relative to the chunk, so what `out` already holds is added: after 20 bytes, a
  // payload at offset 8 lands at 28.
  const std::size_t base = out.size();
  for (const auto& [offset, bytes] : payloads_) {
    // Fills the gap between the previous payload's end and this one's offset with zeros; the last
    // resize pads the tail in the same way.
    out.resize(base + offset, 0);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.resize(base + size(), 0);
}

GlbBuilder::GlbBuilder(bool compressed) : compressed_(compressed) {
  if (compressed_) {
    // The formats EXT_meshopt_compression names: vertex codec version 0,
    // index codec version 1 (set explicitly: the library keeps them globally).
    meshopt_encodeVertexVersion(0);
    meshopt_encodeIndexVersion(1);
    // Both are marked required because a reader has no other way in: the decoded bytes are not
    // stored, only their length is counted, and attributes may come as normalized bytes or shorts.
    use_extension(kMeshoptCompression, true);
    use_extension(kMeshQuantization, true);
  }
}

void GlbBuilder::use_extension(std::string_view name, bool required) {
  // A required extension is entered in both lists, as glTF wants each required one to be listed as
  // used too.
  extensions_used_.emplace(name);
  if (required) extensions_required_.emplace(name);
}

namespace {

// The texts a view or accessor may hold, kept as the builder's own.
constexpr std::string_view kTexts[] = {"ATTRIBUTES", "TRIANGLES",   "INDICES", "OCTAHEDRAL",
                                       "QUATERNION", "EXPONENTIAL", "SCALAR",  "VEC2",
                                       "VEC3",       "VEC4",        "MAT4"};
std::string_view static_text(std::string_view text) {
  // The returned view points at the constant, not at the caller's text, so records may hold it for
  // any time. The fixed list also means that the quoted texts need no JSON escapes.
  for (const std::string_view known : kTexts)
    if (known == text) return known;
  throw InternalFault("a view or accessor text outside the format: " + std::string(text));
}

}  // namespace

Json buffer_view_json(const BufferView& view) {
  Json out = Json::object();
  out["buffer"] = view.buffer;
  out["byteOffset"] = view.byte_offset;
  out["byteLength"] = view.byte_length;
  if (view.byte_stride) out["byteStride"] = *view.byte_stride;
  if (view.target) out["target"] = *view.target;
  // The outer members describe the decoded data; these describe the encoded bytes and how to
  // decode them.
  if (const auto& c = view.compressed) {
    Json inner = Json::object();
    inner["buffer"] = 0u;
    inner["byteOffset"] = c->byte_offset;
    inner["byteLength"] = c->byte_length;
    inner["byteStride"] = c->byte_stride;
    inner["count"] = c->count;
    inner["mode"] = c->mode;
    if (c->filter) inner["filter"] = *c->filter;
    out["extensions"] = Json::object({{std::string(kMeshoptCompression), std::move(inner)}});
  }
  return out;
}

Json accessor_json(const Accessor& accessor, const BoundsList& bounds) {
  Json out = Json::object();
  out["bufferView"] = accessor.view;
  out["componentType"] = accessor.component_type;
  out["count"] = accessor.count;
  out["type"] = accessor.type;
  if (accessor.normalized) out["normalized"] = true;
  // The number is one-based, with 0 for no bounds: 1 names the first entry of the list.
  if (accessor.bounds > 0) {
    const AccessorBounds& b = bounds.at(accessor.bounds - 1);
    out["min"] = std::vector<double>(b.min().begin(), b.min().end());
    out["max"] = std::vector<double>(b.max().begin(), b.max().end());
  }
  return out;
}

namespace {

// The number of decimal digits of `value`: log10 from log2 (1233 / 4096 is
// just below it), then one comparison.
std::size_t decimal_digits(std::uint64_t value) {
  static constexpr auto kPowers = [] {
    std::array<std::uint64_t, 20> powers{1};
    for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
    return powers;
  }();
  // Makes 0 count as one digit. Other values keep their digit count, since setting the lowest bit
  // of an even number never carries into a new digit.
  value |= 1;
  // For 999 the width is 10 and 12330 >> 12 is 3; 999 is below 1000, so the answer is 3. For 1000
  // the estimate is also 3, but the comparison adds one and gives 4. The widest value, 64 bits,
  // gives 19, still inside the table of 20.
  const int below = (std::bit_width(value) * 1233) >> 12;
  return static_cast<std::size_t>(below + (value >= kPowers[below]));
}

// `value` in decimal at `at`, two digits at a time from the last; returns
// the end. The records' numbers are many and short: the digit count above
// costs less than the general conversion's.
char* put_decimal(char* at, std::uint64_t value) {
  static constexpr auto kPairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i)
      pairs[2 * i] = static_cast<char>('0' + i / 10), pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    return pairs;
  }();
  // The length must be known first because the digits are filled in backwards. For 12345 the end
  // is at + 5; the loop writes "45" and "23", and the remaining 1 goes in front.
  char* const end = at + decimal_digits(value);
  char* p = end;
  for (; value >= 100; value /= 100) {
    p -= 2;
    std::memcpy(p, kPairs.data() + value % 100 * 2, 2);
  }
  if (value >= 10) {
    std::memcpy(p - 2, kPairs.data() + value * 2, 2);
  } else {
    p[-1] = static_cast<char>('0' + value);
  }
  return end;
}

// One record's text put together on the stack and appended at once: the
// lists hold tens of thousands of records of fixed keys, numbers and the
// builder's own texts (none needing an escape), and a writer call per
// member cost more than the characters. The text is JsonWriter's.
class RecordText {
 public:
  // Room for the longest record: keys and punctuation, eight integers and
  // eight doubles.
  static constexpr std::size_t kRoom = 512 + 8 * 20 + 8 * common::kJsonF64Room;

  template <std::size_t N>
  RecordText& put(const char (&literal)[N]) {
    // N - 1 leaves out the literal's closing zero. The put calls don't compare against kRoom, so a
    // member added to a record must be counted in that constant.
    std::memcpy(at_, literal, N - 1);
    at_ += N - 1;
    return *this;
  }
  RecordText& put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
    return *this;
  }
  RecordText& quoted(std::string_view text) {
    *at_++ = '"';
    put(text);
    *at_++ = '"';
    return *this;
  }
  RecordText& u64(std::uint64_t value) {
    at_ = put_decimal(at_, value);
    return *this;
  }
  RecordText& f64(double value) {
    at_ = common::put_json_f64(at_, value);
    return *this;
  }
  void doubles(std::span<const double> values) {
    *at_++ = '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) *at_++ = ',';
      f64(values[i]);
    }
    *at_++ = ']';
  }
  // A view into this object's buffer, to be copied before the next clear or write.
  std::string_view text() const { return {text_, at_}; }
  void clear() { at_ = text_; }
  // Appends the record to `out`, after a comma unless it is the first.
  void end(Bytes& out, bool first) {
    if (!first) out.push_back(',');
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(text_),
               reinterpret_cast<const std::uint8_t*>(at_));
    // Rewinds for the next record, so one RecordText serves a whole list.
    at_ = text_;
  }

 private:
  char text_[kRoom];
  // Points into this object's own array; a copy would keep pointing into the source's, so records
  // are passed by reference.
  char* at_ = text_;
};

// The length of a record's text, counted with the calls that write it.
class RecordLength {
 public:
  template <std::size_t N>
  RecordLength& put(const char (&)[N]) {
    length_ += N - 1;
    return *this;
  }
  RecordLength& put(std::string_view text) {
    length_ += text.size();
    return *this;
  }
  RecordLength& quoted(std::string_view text) {
    length_ += text.size() + 2;
    return *this;
  }
  RecordLength& u64(std::uint64_t value) {
    // Uses the same digit count as put_decimal, so the counted and the written lengths agree.
    // Doubles need no counterpart here, because bounds reach the record as finished text.
    length_ += decimal_digits(value);
    return *this;
  }
  // Adds the record to `total`, after a comma unless it is the first.
  void end(std::size_t& total, bool first) {
    // `!first` adds 1 for the comma that RecordText::end would write.
    total += length_ + !first;
    length_ = 0;
  }

 private:
  std::size_t length_ = 0;
};

// The same members in the same (byte) order as the JSON forms above.
template <class Record, class Out>
void put_buffer_views(Record& r, Out& out, const BufferViews& views) {
  // Runs with RecordText and Bytes to write, or with RecordLength and a size to count. A member
  // added here is therefore counted and written alike.
  bool first = true;
  for (const BufferView& view : views) {
    r.put("{\"buffer\":").u64(view.buffer);
    r.put(",\"byteLength\":").u64(view.byte_length);
    r.put(",\"byteOffset\":").u64(view.byte_offset);
    if (view.byte_stride) r.put(",\"byteStride\":").u64(*view.byte_stride);
    if (const auto& c = view.compressed) {
      r.put(",\"extensions\":{").quoted(kMeshoptCompression).put(":{\"buffer\":0");
      r.put(",\"byteLength\":").u64(c->byte_length);
      r.put(",\"byteOffset\":").u64(c->byte_offset);
      r.put(",\"byteStride\":").u64(c->byte_stride);
      r.put(",\"count\":").u64(c->count);
      if (c->filter) r.put(",\"filter\":").quoted(*c->filter);
      // The two braces close the extension's object and then "extensions".
      r.put(",\"mode\":").quoted(c->mode).put("}}");
    }
    if (view.target) r.put(",\"target\":").u64(*view.target);
    r.put("}").end(out, first);
    first = false;
  }
}

template <class Record, class Out>
void put_accessors(Record& r, Out& out, const Accessors& accessors, const BoundTexts& bounds) {
  bool first = true;
  for (const Accessor& accessor : accessors) {
    r.put("{\"bufferView\":").u64(accessor.view);
    r.put(",\"componentType\":").u64(accessor.component_type);
    r.put(",\"count\":").u64(accessor.count);
    // This text holds both "max" and "min" and starts with its own comma, so it fits here as it
    // stands, between "count" and "normalized".
    if (accessor.bounds > 0) r.put(bounds[accessor.bounds - 1]);
    if (accessor.normalized) r.put(",\"normalized\":true");
    r.put(",\"type\":").quoted(accessor.type).put("}").end(out, first);
    first = false;
  }
}

}  // namespace

BoundTexts::BoundTexts(const BoundsList& bounds) {
  std::size_t room = 0;
  // With n components, one list takes 7 characters of key, 2 brackets, n - 1 commas and n numbers,
  // which is 8 + n * (kJsonF64Room + 1). The two lists together give the 16 and the factor 2.
  for (const AccessorBounds& b : bounds) room += 16 + 2 * b.components * (common::kJsonF64Room + 1);
  text_.reserve(room);
  starts_.reserve(bounds.size() + 1);
  // One more start than there are bounds: text i runs from starts_[i] to starts_[i + 1], the last
  // one included.
  starts_.push_back(0);
  RecordText r;
  for (const AccessorBounds& b : bounds) {
    r.put(",\"max\":").doubles(b.max());
    r.put(",\"min\":").doubles(b.min());
    text_ += r.text();
    // Without this the next text would repeat the ones before it, since text() does not rewind.
    r.clear();
    starts_.push_back(text_.size());
  }
}

void append_buffer_views(Bytes& out, const BufferViews& views) {
  RecordText r;
  out.push_back('[');
  put_buffer_views(r, out, views);
  out.push_back(']');
}

// `bounds` must be made from the same list that the accessors' one-based numbers refer to.
void append_accessors(Bytes& out, const Accessors& accessors, const BoundTexts& bounds) {
  RecordText r;
  out.push_back('[');
  put_accessors(r, out, accessors, bounds);
  out.push_back(']');
}

std::size_t buffer_views_text_length(const BufferViews& views) {
  RecordLength r;
  // The 2 is for the brackets, so an empty list counts as "[]". The result is the number of bytes
  // that append_buffer_views adds for the same views.
  std::size_t total = 2;
  put_buffer_views(r, total, views);
  return total;
}

std::size_t accessors_text_length(const Accessors& accessors, const BoundTexts& bounds) {
  RecordLength r;
  std::size_t total = 2;
  put_accessors(r, total, accessors, bounds);
  return total;
}

// A plain view in buffer 0. The payload is referred to and not copied, so a caller with temporary
// bytes has to pass them through keep first.
Index GlbBuilder::push_view(std::span<const std::uint8_t> payload, std::optional<std::uint32_t> stride,
                            std::optional<std::uint32_t> target) {
  // Between the elements written, where a refusal held may be thrown.
  FallibleRegion::throw_held_refusal();
  BufferView& view = buffer_views_.emplace_back();
  view.buffer = 0;
  view.byte_offset = bin_.append(payload);
  view.byte_length = payload.size();
  view.byte_stride = stride;
  view.target = target;
  return buffer_views_.size() - 1;
}

Index GlbBuilder::push_accessor(Index view, std::uint32_t component_type, std::uint64_t count,
                                std::string_view type, bool normalized,
                                const std::optional<AccessorBounds>& bounds) {
  // Between the elements written, where a refusal held may be thrown.
  FallibleRegion::throw_held_refusal();
  Accessor& accessor = accessors_.emplace_back();
  accessor.view = view;
  accessor.count = count;
  accessor.component_type = component_type;
  accessor.type = static_text(type);
  accessor.normalized = normalized;
  if (bounds) {
    bounds_.push_back(*bounds);
    // Taken after the push, which makes the number one-based: the first bounds stored get 1, and 0
    // is left to mean none.
    accessor.bounds = static_cast<std::uint32_t>(bounds_.size());
  }
  return accessors_.size() - 1;
}

Index GlbBuilder::push_meshopt_view(std::span<const std::uint8_t> compressed, std::uint64_t raw_length,
                                    std::uint32_t element_size, std::uint64_t count, std::string_view mode,
                                    std::optional<std::string_view> filter, bool bind, std::uint32_t target) {
  // Between the elements written, where a refusal held may be thrown.
  FallibleRegion::throw_held_refusal();
  BufferView::Compressed inner;
  inner.byte_offset = bin_.append(compressed);
  inner.byte_length = compressed.size();
  inner.byte_stride = element_size;
  inner.count = count;
  inner.mode = static_text(mode);
  if (filter) inner.filter = static_text(*filter);
  BufferView& outer = buffer_views_.emplace_back();
  // Buffer 1 stands for the decoded data. Its offsets come from fallback_length_, while the
  // encoded bytes have been appended to buffer 0 above.
  outer.buffer = 1;
  outer.byte_offset = fallback_length_;
  outer.byte_length = raw_length;
  outer.compressed = std::move(inner);
  if (bind) {
    // Only vertex data states a stride; an index view gets its target alone.
    if (target == kArrayBuffer) outer.byte_stride = element_size;
    outer.target = target;
  }
  // Keeps the next decoded view aligned to 4: three 16-bit indices take 6 bytes and move the
  // offset by 8.
  fallback_length_ += round_up4(raw_length);
  return buffer_views_.size() - 1;
}

template <class Encode>
Index GlbBuilder::push_encoded(std::size_t bound, Encode&& encode, std::uint64_t raw_length,
                               std::uint32_t element_size, std::uint64_t count, std::string_view mode,
                               std::optional<std::string_view> filter, bool bind, std::uint32_t target) {
  // The codecs need their whole bound; one scratch buffer serves every view.
  if (scratch_.size() < bound) scratch_.resize(bound);
  // The encoder returns the number of bytes written, and 0 when it fails, which the check below
  // turns into an error.
  const std::size_t written = encode(scratch_.data(), bound);
  require(written > 0 && written <= bound, "codec output exceeds its bound");
  // The output has to be copied out of the scratch buffer, because the next view overwrites it.
  return push_meshopt_view(keep_copy(std::span<const std::uint8_t>(scratch_).first(written)), raw_length,
                           element_size, count, mode, filter, bind, target);
}

// In plain mode the view refers to `data` itself, which must then stay alive; in compressed mode
// `data` is finished with on return. `vertex_data` tells mesh attributes, which get a stride and
// the array-buffer target, from animation values and matrices, which get neither.
Index GlbBuilder::push_vertex_data(std::span<const std::uint8_t> data, std::uint32_t element_size,
                                   std::optional<std::string_view> filter, bool vertex_data) {
  if (!compressed_) {
    if (vertex_data) return push_view(data, element_size, kArrayBuffer);
    return push_view(data, std::nullopt, std::nullopt);
  }
  // The vertex codec's own rules, checked here so that it never asserts.
  require(element_size > 0 && element_size <= 256 && element_size % 4 == 0 && data.size() % element_size == 0,
          "vertex data: element size");
  const std::size_t count = data.size() / element_size;
  // Gives the encoder a real address for an empty list, whose data pointer may be null.
  const std::uint8_t none = 0;
  const auto encode = [&](std::uint8_t* out, std::size_t bound) {
    return meshopt_encodeVertexBuffer(out, bound, data.empty() ? &none : data.data(), count, element_size);
  };
  return push_encoded(meshopt_encodeVertexBufferBound(count, element_size), encode, data.size(), element_size,
                      count, "ATTRIBUTES", filter, vertex_data, kArrayBuffer);
}

std::span<const std::uint8_t> GlbBuilder::keep(Bytes bytes) {
  // Moving a list hands over its heap storage, so the span returned stays valid even if kept_
  // later relocates its lists.
  kept_.push_back(std::move(bytes));
  return kept_.back();
}

std::span<const float> GlbBuilder::keep_floats(std::vector<float> values) {
  kept_floats_.push_back(std::move(values));
  return kept_floats_.back();
}

std::span<const std::uint8_t> GlbBuilder::keep_copy(std::span<const std::uint8_t> bytes) {
  // Small outputs share blocks, which never grow past their first capacity
  // (so what was kept stays where it is); a large one gets its own. Blocks
  // grow with what they hold, so a small document keeps little spare room,
  // and stay small enough to come from the heap's freed memory, not from
  // fresh pages.
  constexpr std::size_t kFirstBlock = std::size_t{4} << 10, kBlock = std::size_t{64} << 10;
  // From 16 KiB on, an output gets storage of its own and does not use up the shared blocks.
  if (bytes.size() >= kBlock / 4) return keep(Bytes(bytes.begin(), bytes.end()));
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < bytes.size()) {
    // The new block is as large as the small outputs kept so far, within 4 to 64 KiB: the first is
    // 4 KiB, and one opened after 10000 bytes has 10000. The maximum below covers an output larger
    // than that, such as 9000 bytes arriving first.
    const std::size_t room = std::clamp(block_bytes_, kFirstBlock, kBlock);
    blocks_.emplace_back().reserve(std::max(room, bytes.size()));
  }
  block_bytes_ += bytes.size();
  Bytes& block = blocks_.back();
  // Taken before the insert, so that the span returned covers only the new bytes.
  const std::size_t at = block.size();
  block.insert(block.end(), bytes.begin(), bytes.end());
  return std::span<const std::uint8_t>(block).subspan(at);
}

Index GlbBuilder::push_made_vertex_data(Bytes data, std::uint32_t element_size, bool vertex_data) {
  // Encoding finishes before `data` dies at the end of this call. The plain path would leave a
  // view of freed memory, so there the bytes are moved into the builder first.
  if (compressed_) return push_vertex_data(data, element_size, std::nullopt, vertex_data);
  return push_vertex_data(keep(std::move(data)), element_size, std::nullopt, vertex_data);
}

Index GlbBuilder::write_vec3(std::span<const float> data, std::size_t count, VectorKind kind,
                             bool vertex_data, bool bounds) {
  require(data.size() >= count * 3, "vec3 list shorter than its count");
  // A longer list is cut to its count, so the view's length and the accessor's count agree.
  const std::span<const float> elements = data.first(count * 3);
  if (!compressed_) {
    const Index view = push_vertex_data(bytes_of(elements), 12, std::nullopt, vertex_data);
    std::optional<AccessorBounds> b;
    if (bounds) b = float_bounds(elements, 3);
    return push_accessor(view, kFloat, count, "VEC3", false, b);
  }
  // A direction shrinks from 12 bytes to 4 and is read back as normalized bytes, so it gets no
  // bounds.
  if (kind == VectorKind::Direction) {
    const Bytes octahedral = encode_octahedral(elements, 3, count);
    const Index view = push_vertex_data(octahedral, 4, "OCTAHEDRAL", vertex_data);
    return push_accessor(view, kByte, count, "VEC3", true);
  }
  ExpWords filtered(elements, 3, kind);
  // This has to come before the bounds below, which decode the same words in place and would
  // otherwise change what is encoded.
  const Index view = push_vertex_data(filtered.bytes(), 12, "EXPONENTIAL", vertex_data);
  std::optional<AccessorBounds> b;
  if (bounds) {
    // Bounds of what a client decodes, which may differ in the last bits.
    decode_exp_in_place(filtered.words);
    b = float_bounds(words_as_floats(filtered.words), 3);
  }
  return push_accessor(view, kFloat, count, "VEC3", false, b);
}

Index GlbBuilder::write_vec4(std::span<const float> data, std::size_t count, VectorKind kind,
                             bool vertex_data) {
  require(data.size() >= count * 4, "vec4 list shorter than its count");
  const std::span<const float> elements = data.first(count * 4);
  if (!compressed_) {
    const Index view = push_vertex_data(bytes_of(elements), 16, std::nullopt, vertex_data);
    return push_accessor(view, kFloat, count, "VEC4", false);
  }
  // `kind` matters only in compressed mode; the plain path above writes 16-byte floats for each
  // kind.
  switch (kind) {
    case VectorKind::Direction: {
      const Index view =
          push_vertex_data(encode_octahedral(elements, 4, count), 4, "OCTAHEDRAL", vertex_data);
      return push_accessor(view, kByte, count, "VEC4", true);
    }
    case VectorKind::UnitRange: {
      // Four 16-bit values take 8 bytes instead of 16, with no filter: the accessor's normalized
      // flag brings them back to 0 to 1.
      ViewScratch<std::uint16_t> q(count * 4);
      encode_unorm16(elements, q.values());
      const Index view = push_vertex_data(bytes_of(std::span<const std::uint16_t>(q.values())), 8,
                                          std::nullopt, vertex_data);
      return push_accessor(view, kUnsignedShort, count, "VEC4", true);
    }
    case VectorKind::Rotation: {
      const Index view = push_vertex_data(encode_quaternions(elements, count), 8, "QUATERNION", vertex_data);
      return push_accessor(view, kShort, count, "VEC4", true);
    }
    // Leaves the switch for the exponential filter below, where ExpWords picks between the two
    // forms.
    case VectorKind::SharedExponent:
    case VectorKind::SeparateExponent:
      break;
  }
  const ExpWords filtered(elements, 4, kind);
  const Index view = push_vertex_data(filtered.bytes(), 16, "EXPONENTIAL", vertex_data);
  return push_accessor(view, kFloat, count, "VEC4", false);
}

Index GlbBuilder::write_scalar(std::span<const float> data, std::size_t count, bool vertex_data) {
  require(data.size() >= count, "scalar list shorter than its count");
  const std::span<const float> elements = data.first(count);
  Index view;
  if (!compressed_) {
    view = push_vertex_data(bytes_of(elements), 4, std::nullopt, vertex_data);
  } else {
    // The filtered words may go at the end of this branch, since their encoded form is already
    // kept.
    const ExpWords filtered(elements, 1, VectorKind::SharedExponent);
    view = push_vertex_data(filtered.bytes(), 4, "EXPONENTIAL", vertex_data);
  }
  return push_accessor(view, kFloat, count, "SCALAR", false);
}

Index GlbBuilder::write_texcoords(std::span<const Vec2f> uvs) {
  const std::span<const float> floats = flat(uvs);
  if (!compressed_) {
    const Index view = push_vertex_data(bytes_of(floats), 8, std::nullopt, true);
    return push_accessor(view, kFloat, uvs.size(), "VEC2", false);
  }
  // Normalized shorts can only hold 0 to 1, so a list not within the unit square goes whole to the
  // exponential filter, at 8 bytes per pair instead of 4.
  if (within_unit_square(uvs)) {
    ViewScratch<std::uint16_t> q(floats.size());
    encode_unorm16(floats, q.values());
    const Index view =
        push_vertex_data(bytes_of(std::span<const std::uint16_t>(q.values())), 4, std::nullopt, true);
    return push_accessor(view, kUnsignedShort, uvs.size(), "VEC2", true);
  }
  const ExpWords filtered(floats, 2, VectorKind::SharedExponent);
  const Index view = push_vertex_data(filtered.bytes(), 8, "EXPONENTIAL", true);
  return push_accessor(view, kFloat, uvs.size(), "VEC2", false);
}

Index GlbBuilder::write_joints(std::span<const Joints4> joints) {
  std::uint16_t largest = 0;
  for (const Joints4& j : joints) largest = std::max({largest, j[0], j[1], j[2], j[3]});
  // One joint number decides for the whole list: a largest of 255 fits bytes, 256 makes every
  // element four shorts. An empty list has 0 and takes the narrow form. The choice is the same in
  // both modes.
  if (largest <= 255) {
    Bytes narrow(joints.size() * 4);
    for (std::size_t i = 0; i < joints.size(); ++i)
      for (std::size_t c = 0; c < 4; ++c) narrow[i * 4 + c] = static_cast<std::uint8_t>(joints[i][c]);
    // `narrow` is local, so it goes through the call that keeps it for the plain path.
    const Index view = push_made_vertex_data(std::move(narrow), 4, true);
    return push_accessor(view, kUnsignedByte, joints.size(), "VEC4", false);
  }
  const Index view = push_vertex_data(bytes_of(joints), 8, std::nullopt, true);
  return push_accessor(view, kUnsignedShort, joints.size(), "VEC4", false);
}

Index GlbBuilder::write_weights(std::span<const Vec4f> weights) {
  if (!compressed_) {
    const Index view = push_vertex_data(bytes_of(weights), 16, std::nullopt, true);
    return push_accessor(view, kFloat, weights.size(), "VEC4", false);
  }
  // A local buffer is enough because this part runs only in compressed mode, where the bytes are
  // encoded before the function returns. Each element shrinks from 16 bytes to 4.
  Bytes q(weights.size() * 4);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const auto bytes = quantize_weights(weights[i]);
    std::copy(bytes.begin(), bytes.end(), q.begin() + static_cast<std::ptrdiff_t>(i * 4));
  }
  const Index view = push_vertex_data(q, 4, std::nullopt, true);
  return push_accessor(view, kUnsignedByte, weights.size(), "VEC4", true);
}

Index GlbBuilder::write_indices(std::span<const std::uint32_t> indices, std::size_t vertex_count) {
  // The index codec's rules: a triangle list whose indices name vertices.
  require(indices.size() % 3 == 0, "index count is not a multiple of 3");
  require(all_below(indices, vertex_count), "index past the vertex count");
  if (!compressed_) {
    const Index view = push_view(bytes_of(indices), std::nullopt, kElementArrayBuffer);
    return push_accessor(view, kUnsignedInt, indices.size(), "SCALAR", false);
  }
  // Stands in for the null pointer that an empty index list may have.
  const std::uint32_t none = 0;
  const auto encode = [&](std::uint8_t* out, std::size_t bound) {
    return meshopt_encodeIndexBuffer(out, bound, indices.empty() ? &none : indices.data(), indices.size());
  };
  // This is the decoded width. With 65535 vertices the largest index is 65534, so 16 bits hold it
  // and 65535, which glTF bars as an index, never occurs; 65536 vertices take 4 bytes.
  const std::uint32_t index_size = vertex_count < 65536 ? 2 : 4;
  const Index view = push_encoded(meshopt_encodeIndexBufferBound(indices.size(), vertex_count), encode,
                                  std::uint64_t{indices.size()} * index_size, index_size, indices.size(),
                                  "TRIANGLES", std::nullopt, true, kElementArrayBuffer);
  return push_accessor(view, index_size == 2 ? kUnsignedShort : kUnsignedInt, indices.size(), "SCALAR",
                       false);
}

Index GlbBuilder::write_key_times(std::span<const float> times) {
  // Times go without a filter even in compressed mode, so they come back exactly and the bounds of
  // the input hold for the decoded data. glTF requires those bounds on an animation's input.
  const Index view = push_vertex_data(bytes_of(times), 4, std::nullopt, false);
  return push_accessor(view, kFloat, times.size(), "SCALAR", false, float_bounds(times, 1));
}

Index GlbBuilder::write_matrices(std::span<const Mat4d> matrices) {
  Bytes single(matrices.size() * 64);
  for (std::size_t i = 0; i < matrices.size() * 16; ++i) {
    // `i` counts floats across all matrices, 16 to each: value 20 is element 4 of matrix 1. The
    // doubles are narrowed to float, and their order stays as given.
    const auto v = static_cast<float>(matrices[i / 16][i % 16]);
    std::memcpy(single.data() + i * 4, &v, 4);
  }
  // `single` is local, so it is handed over to be encoded or kept; each matrix takes 64 bytes.
  const Index view = push_made_vertex_data(std::move(single), 64, false);
  return push_accessor(view, kFloat, matrices.size(), "MAT4", false);
}

}  // namespace rovuvirod::scene::glb_out
