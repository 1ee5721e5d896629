#include "gltf_in/json_tree.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::scene::gltf_in {

namespace {

// Whether n > 0 bytes at a and b are the same: up to 16 by loads from
// both ends (overlapping), without a call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  const auto same = [&]<class Word>(Word) {
    Word x, y, u, v;
    std::memcpy(&x, a, sizeof(Word));
    std::memcpy(&y, b, sizeof(Word));
    std::memcpy(&u, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&v, b + n - sizeof(Word), sizeof(Word));
    return ((x ^ y) | (u ^ v)) == 0;
  };
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return same(std::uint64_t{});
  if (n >= 4) return same(std::uint32_t{});
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

}  // namespace

template <>
bool JsonValue::get<bool>() const {
  return kind_ == Kind::boolean && boolean_;
}

template <>
std::int64_t JsonValue::get<std::int64_t>() const {
  switch (kind_) {
    case Kind::number_unsigned:
      return static_cast<std::int64_t>(unsigned_);
    case Kind::number_integer:
      return integer_;
    case Kind::number_float:
      return static_cast<std::int64_t>(float_);
    default:
      return 0;
  }
}

template <>
double JsonValue::get<double>() const {
  switch (kind_) {
    case Kind::number_unsigned:
      return static_cast<double>(unsigned_);
    case Kind::number_integer:
      return static_cast<double>(integer_);
    case Kind::number_float:
      return float_;
    default:
      return 0;
  }
}

template <>
std::string JsonValue::get<std::string>() const {
  return std::string(string());
}

std::size_t JsonValue::size() const {
  switch (kind_) {
    case Kind::null:
      return 0;
    case Kind::array:
    case Kind::object:
      return size_;
    default:
      return 1;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const std::span<const JsonMember> members = items();
  // Members are in key order, each key once.
  if (members.size() <= 8) {
    // Most members differ from the key in length or first byte: those are
    // passed without comparing the rest, and a key of up to 16 bytes is
    // compared without a call.
    if (key.empty()) {
      for (const JsonMember& m : members)
        if (m.key().empty()) return &m.value;
      return nullptr;
    }
    const char first = key.front();
    for (const JsonMember& m : members) {
      const std::string_view k = m.key();
      if (k.size() == key.size() && k.front() == first && same_bytes(k.data(), key.data(), key.size()))
        return &m.value;
    }
    return nullptr;
  }
  const auto it = std::lower_bound(members.begin(), members.end(), key,
                                   [](const JsonMember& m, std::string_view k) { return m.key() < k; });
  return it != members.end() && it->key() == key ? &it->value : nullptr;
}

JsonTree::JsonTree() = default;
JsonTree::JsonTree(JsonTree&&) noexcept = default;
JsonTree& JsonTree::operator=(JsonTree&&) noexcept = default;
JsonTree::~JsonTree() = default;

// Puts values together into a tree: scalars and closed containers go to the
// innermost open container, whose elements or members wait side by side
// until it closes and they move into the tree's blocks at once.
class JsonTreeBuilder {
 public:
  // A tree of many small objects takes one and a half to three times its
  // text: its blocks are prepared in steps from twice `text_size` up to
  // three times (what the tree leaves of a step, the lists read next take).
  JsonTreeBuilder(JsonTree& tree, std::size_t text_size)
      : tree_(tree), block_steps_(std::uint64_t{text_size} * 3, std::uint64_t{text_size} * 2) {}

  static JsonValue null() { return {}; }
  static JsonValue boolean(bool v) {
    JsonValue out;
    out.kind_ = JsonValue::Kind::boolean;
    out.boolean_ = v;
    return out;
  }
  static JsonValue unsigned_number(std::uint64_t v) {
    JsonValue out;
    out.kind_ = JsonValue::Kind::number_unsigned;
    out.unsigned_ = v;
    return out;
  }
  static JsonValue integer_number(std::int64_t v) {
    JsonValue out;
    out.kind_ = JsonValue::Kind::number_integer;
    out.integer_ = v;
    return out;
  }
  static JsonValue float_number(double v) {
    JsonValue out;
    out.kind_ = JsonValue::Kind::number_float;
    out.float_ = v;
    return out;
  }
  JsonValue string(std::string_view text) {
    JsonValue out;
    out.kind_ = JsonValue::Kind::string;
    out.text_ = copy(text);
    out.size_ = length(text.size());
    return out;
  }

  std::size_t depth() const { return open_.size(); }
  bool in_object() const { return !open_.empty() && open_.back().object; }

  void open(bool object) { open_.push_back({pending_size_, object}); }
  // The key of the next value of the open object.
  [[gnu::always_inline]] void key(std::string_view text) {
    const char* kept = key_text(text);
    push() = {kept, {}};
  }
  // By value: the 16 bytes come in two registers. Through a reference the
  // caller's fresh value was stored in parts and read back whole, a load
  // that waits for those stores at every value.
  [[gnu::always_inline]] void value(JsonValue v) {
    if (open_.empty()) {
      tree_.root_ = v;
    } else if (open_.back().object) {
      pending_[pending_size_ - 1].value = v;
    } else {
      push() = {nullptr, v};
    }
  }
  void close() {
    const Open o = open_.back();
    open_.pop_back();
    const std::size_t n = pending_size_ - o.first;
    JsonValue out;
    if (o.object) {
      JsonMember* members = allocate<JsonMember>(n);
      std::copy_n(pending_.begin() + std::ptrdiff_t(o.first), n, members);
      out.kind_ = JsonValue::Kind::object;
      out.members_ = members;
      out.size_ = length(sort_members(members, n));
    } else {
      JsonValue* elements = allocate<JsonValue>(n);
      for (std::size_t i = 0; i < n; ++i) elements[i] = pending_[o.first + i].value;
      out.kind_ = JsonValue::Kind::array;
      out.elements_ = elements;
      out.size_ = length(n);
    }
    pending_size_ = o.first;
    value(out);
  }

 private:
  struct Open {
    std::size_t first;  // where its elements or members start in pending_
    bool object;
  };

  // The next slot of pending_, which grows in large steps and is reused
  // from container to container, so a push is a store.
  JsonMember& push() {
    if (pending_size_ == pending_capacity_) [[unlikely]]
      grow_pending();
    return pending_[pending_size_++];
  }
  // Out of line, so that a value or key stored is a few instructions
  // without saving registers for the rare growth.
  [[gnu::noinline]] void grow_pending() {
    pending_.resize(std::max<std::size_t>(256, pending_.size() * 2));
    pending_capacity_ = pending_.size();
  }

  static std::uint32_t length(std::size_t n) {
    ROVU_CHECK(n <= std::numeric_limits<std::uint32_t>::max(), "JSON tree: a list past 32 bits");
    return static_cast<std::uint32_t>(n);
  }

  // In byte order of their keys (stable), each key once with its last value.
  static std::size_t sort_members(JsonMember* members, std::size_t n) {
    // Neighbouring keys mostly differ in their first few bytes (count and
    // componentType, byteLength and byteOffset): those are ordered without
    // a call to compare the rest.
    const auto by_key = [](const JsonMember& m, const JsonMember& n) {
      const std::string_view a = m.key(), b = n.key();
      const std::size_t head = std::min({a.size(), b.size(), std::size_t{8}});
      for (std::size_t i = 0; i < head; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
      return a < b;
    };
    // Most objects come in strictly ascending key order: one pass tells.
    std::size_t ascending = 1;
    while (ascending < n && by_key(members[ascending - 1], members[ascending])) ++ascending;
    if (ascending >= n) return n;
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = i; j > 0 && by_key(members[j], members[j - 1]); --j)
          std::swap(members[j], members[j - 1]);
    } else {
      std::stable_sort(members, members + n, by_key);
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (out > 0 && members[out - 1].key() == members[i].key())
        members[out - 1] = members[i];
      else
        members[out++] = members[i];
    }
    return out;
  }

  template <class T>
  T* allocate(std::size_t n) {
    return static_cast<T*>(raw(n * sizeof(T), alignof(T)));
  }
  // A document of many accessors and views names the same few keys tens
  // of thousands of times: each short key is copied once, the first few
  // thousand distinct ones at least (a hostile document of endless
  // distinct keys costs no more than a copy of each).
  // The key just read is most often one of a few kept last in a slot
  // picked by its length and end bytes: a match there skips the hash.
  // A kept key's text follows its length (see JsonMember).
  static constexpr std::size_t kSharedKeyBytes = 64, kSharedKeys = 4096, kRecentKeys = 64;
  // Inline, the match with the slot; the rest out of line.
  [[gnu::always_inline]] const char* key_text(std::string_view text) {
    if (text.size() - 1 < kSharedKeyBytes) {
      const std::string_view recent = recent_keys_[recent_slot(text)];
      if (recent.size() == text.size() && same_bytes(recent.data(), text.data(), text.size()))
        return recent.data();
    }
    return new_key_text(text);
  }
  static std::size_t recent_slot(std::string_view text) {
    return (text.size() + static_cast<unsigned char>(text.front()) * 7u +
            static_cast<unsigned char>(text.back()) * 11u) %
           kRecentKeys;
  }
  [[gnu::noinline]] const char* new_key_text(std::string_view text) {
    if (text.size() > kSharedKeyBytes) return copy_key(text);
    if (text.empty()) return shared_key(text).data();
    std::string_view& recent = recent_keys_[recent_slot(text)];
    if (recent.size() == text.size() && same_bytes(recent.data(), text.data(), text.size()))
      return recent.data();
    recent = shared_key(text);
    return recent.data();
  }
  std::string_view shared_key(std::string_view text) {
    if (const auto it = keys_.find(text); it != keys_.end()) return it->second;
    const std::string_view kept(copy_key(text), text.size());
    if (keys_.size() < kSharedKeys) keys_.emplace(kept, kept);
    return kept;
  }
  const char* copy_key(std::string_view text) {
    const std::uint32_t n = length(text.size());
    char* out = static_cast<char*>(raw(sizeof n + text.size(), 1));
    std::memcpy(out, &n, sizeof n);
    if (n > 0) std::memcpy(out + sizeof n, text.data(), n);
    return out + sizeof n;
  }
  const char* copy(std::string_view text) {
    if (text.empty()) return "";
    char* out = static_cast<char*>(raw(text.size(), 1));
    std::memcpy(out, text.data(), text.size());
    return out;
  }
  void* raw(std::size_t bytes, std::size_t align) {
    if (bytes == 0) return nullptr;
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (block_ == nullptr || at + bytes > capacity_) {
      // Blocks grow with the tree; a list larger than half a block gets its own.
      capacity_ = std::max(
          bytes, std::min<std::size_t>(kLargestBlock, std::max<std::size_t>(capacity_ * 2, 1 << 16)));
      block_steps_.before(capacity_);
      tree_.blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(capacity_));
      block_ = tree_.blocks_.back().get();
      at = 0;
    }
    used_ = at + bytes;
    return block_ + at;
  }

  // The last block is mostly unused: the cap keeps that small beside the tree.
  static constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

  JsonTree& tree_;
  std::unordered_map<std::string_view, std::string_view> keys_;  // see key_text
  std::array<std::string_view, kRecentKeys> recent_keys_{};
  std::vector<JsonMember> pending_;  // the first pending_size_ are in use
  std::size_t pending_size_ = 0;
  std::size_t pending_capacity_ = 0;  // pending_.size(), kept apart from its division by 24
  std::vector<Open> open_;
  HeapSteps block_steps_;
  std::byte* block_ = nullptr;
  std::size_t used_ = 0, capacity_ = 0;
};

namespace {

// The reader of plain valid JSON. Any byte it does not expect ends it
// without a tree.
class FastReader {
 public:
  FastReader(std::string_view text, std::uint32_t max_depth, JsonTreeBuilder& builder)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), b_(builder) {}

  bool read() {
    skip_space();
    // One place reads a value, so that it is inlined once.
    for (;;) {
      if (!value()) return false;
      for (;;) {
        skip_space();
        if (p_ == end_) return b_.depth() == 0;
        // After a value: a member's comma, an element's comma, or the end
        // of the open container; nothing after the root.
        if (b_.depth() == 0) return false;
        if (*p_ == ',') {
          ++p_;
          skip_space();
          if (b_.in_object() && !key()) return false;
          break;
        }
        if (*p_ != (b_.in_object() ? '}' : ']')) return false;
        ++p_;
        b_.close();
      }
    }
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A key and its colon.
  [[gnu::always_inline]] bool key() {
    if (p_ == end_ || *p_ != '"') return false;
    if (!string_text()) return false;
    b_.key(text_);
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_space();
    return true;
  }

  // One value; a container is opened and its first element or member begun.
  [[gnu::always_inline]] bool value() {
    for (;;) {
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_ == '{';
          ++p_;
          if (b_.depth() >= max_depth_) return false;
          b_.open(object);
          skip_space();
          if (p_ != end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            b_.close();
            return true;
          }
          if (object && !key()) return false;
          continue;  // its first value
        }
        case '"':
          if (!string_text()) return false;
          b_.value(b_.string(text_));
          return true;
        case 't':
          return literal("true", JsonTreeBuilder::boolean(true));
        case 'f':
          return literal("false", JsonTreeBuilder::boolean(false));
        case 'n':
          return literal("null", JsonTreeBuilder::null());
        default:
          return number();
      }
    }
  }

  bool literal(std::string_view word, JsonValue v) {
    if (std::size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    b_.value(v);
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Past the digits from p, carrying them on `magnitude` (modulo 2^64, as
  // one digit at a time would): eight bytes a step while eight remain.
  const char* digit_run(const char* p, std::uint64_t& magnitude) const {
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0, kThrees = 0x3030303030303030;
    static constexpr std::uint64_t kTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    while (end_ - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // A digit's high nibble is 3 before and after adding 6; a carry out
      // of a byte only reaches bytes past the first non-digit.
      const std::uint64_t others =
          ((word & kHighNibbles) ^ kThrees) | (((word + 0x0606060606060606) & kHighNibbles) ^ kThrees);
      const unsigned n = others == 0 ? 8 : unsigned(__builtin_ctzll(others)) / 8;
      if (n == 0) return p;
      // The n digits to the top bytes, zeros (leading digits 0) below.
      std::uint64_t v = (word << (64 - 8 * n)) & 0x0F0F0F0F0F0F0F0F;
      v = (v * 2561) >> 8;
      v = ((v & 0x00FF00FF00FF00FF) * 6553601) >> 16;
      v = ((v & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
      magnitude = (n == 8 ? magnitude * 100000000 : magnitude * kTens[n]) + v;
      p += n;
      if (n < 8) return p;
    }
    while (p != end_ && digit(*p)) magnitude = magnitude * 10 + unsigned(*p++ - '0');
    return p;
  }

  // The JSON number grammar; integers as unsigned or negative 64-bit values
  // where they fit, everything else as the nearest double.
  bool number() {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    // The integer part's value as its digits are passed: up to 19 digits
    // always fit in 64 bits, longer ones are checked below.
    std::uint64_t magnitude = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      p_ = digit_run(p_, magnitude);
    }
    const char* integer_end = p_;
    bool is_float = false;
    // The fraction's digits carry on the significand; the exponent is
    // kept up to where no double could use it.
    std::size_t fraction_digits = 0;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      const char* fraction = p_;
      p_ = digit_run(p_, magnitude);
      fraction_digits = std::size_t(p_ - fraction);
      is_float = true;
    }
    int exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      const bool exponent_negative = p_ != end_ && *p_ == '-';
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      for (; p_ != end_ && digit(*p_); ++p_)
        if (exponent < 10000) exponent = exponent * 10 + (*p_ - '0');
      if (exponent_negative) exponent = -exponent;
      is_float = true;
    }
    const char* digits = start + (negative ? 1 : 0);
    if (is_float && std::size_t(integer_end - digits) + fraction_digits <= 19 &&
        magnitude < std::uint64_t{1} << 53) {
      // A significand below 2^53 and a power of ten up to 1e22 are both
      // exact doubles: one multiply or divide rounds their value once, to
      // the nearest double, as the full conversion does.
      static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      const int power = exponent - static_cast<int>(fraction_digits);
      if (power >= -22 && power <= 22) {
        const double v = power >= 0 ? static_cast<double>(magnitude) * kPowers[power]
                                    : static_cast<double>(magnitude) / kPowers[-power];
        b_.value(JsonTreeBuilder::float_number(negative ? -v : v));
        return true;
      }
    }
    if (!is_float) {
      bool fits = true;
      if (integer_end - digits > 19) {
        magnitude = 0;
        for (const char* d = digits; d != integer_end; ++d) {
          const unsigned digit_value = unsigned(*d - '0');
          if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit_value) / 10) {
            fits = false;
            break;
          }
          magnitude = magnitude * 10 + digit_value;
        }
      }
      if (fits && !negative) {
        b_.value(JsonTreeBuilder::unsigned_number(magnitude));
        return true;
      }
      if (fits && magnitude <= std::uint64_t{1} << 63) {
        b_.value(JsonTreeBuilder::integer_number(magnitude == std::uint64_t{1} << 63
                                                     ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude)));
        return true;
      }
    }
    double v = 0;
    const auto [at, ec] = std::from_chars(start, p_, v);
    if (ec != std::errc() || at != p_) return false;  // out of range: the explaining parser's
    b_.value(JsonTreeBuilder::float_number(v));
    return true;
  }

  // Which bytes of eight (little-endian) are a quote, a backslash, below
  // 0x20 or past 0x7F, by their top bits. Bytes above the lowest flagged one
  // may be flagged falsely; none below it is.
  static std::uint64_t flagged_bytes(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    const auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x; };
    return (word | ((word - 0x20 * kOnes) & ~word) | zero_bytes(word ^ ('"' * kOnes)) |
            zero_bytes(word ^ ('\\' * kOnes))) &
           kHigh;
  }

  // A string's text into text_ (escapes decoded), the reader past its quote.
  // Inline: most strings are short and plain, found by one step of the scan.
  [[gnu::always_inline]] bool string_text() {
    ++p_;  // the opening quote
    const char* start = p_;
    // Plain ASCII sixteen (or eight) bytes a step, up to the first byte
    // the loop below has to look at.
#if defined(__SSE2__)
    for (const char* p = p_;; p += 16) {
      if (end_ - p < 16) {
        p_ = p;
        break;
      }
      // As signed bytes, those below 0x20 and those past 0x7F are below 0x20.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i flagged = _mm_or_si128(
          _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(flagged))) {
        p_ = p + __builtin_ctz(mask);
        break;
      }
    }
#else
    for (const char* p = p_;; p += 8) {
      if (end_ - p < 8) {
        p_ = p;
        break;
      }
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (const std::uint64_t flagged = flagged_bytes(word)) {
        p_ = p + __builtin_ctzll(flagged) / 8;
        break;
      }
    }
#endif
    if (p_ != end_ && *p_ == '"') [[likely]] {
      text_ = std::string_view(start, std::size_t(p_ - start));
      ++p_;
      return true;
    }
    return string_rest(start);
  }

  // The rest of a string from the first byte the scan above stopped at.
  [[gnu::noinline]] bool string_rest(const char* start) {
    // The common case: no escape up to the closing quote.
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        text_ = std::string_view(start, std::size_t(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
    if (p_ == end_) return false;
    decoded_.assign(start, p_);
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        text_ = decoded_;
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      const char* from = p_;
      if (c < 0x80) {
        ++p_;
      } else if (!utf8_sequence()) {
        return false;
      }
      decoded_.append(from, p_);
    }
    return false;
  }

  // One well-formed UTF-8 sequence of two to four bytes.
  bool utf8_sequence() {
    const auto at = [&](std::ptrdiff_t i) { return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u; };
    const unsigned c = at(0);
    const auto cont = [&](std::ptrdiff_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      const unsigned b = at(i);
      return b >= lo && b <= hi;
    };
    std::ptrdiff_t n;
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(1, lo, hi) || !cont(2)) return false;
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return false;
      n = 4;
    } else {
      return false;
    }
    p_ += n;
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= std::uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= std::uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= std::uint32_t(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        decoded_ += c;
        return true;
      case 'b':
        decoded_ += '\b';
        return true;
      case 'f':
        decoded_ += '\f';
        return true;
      case 'n':
        decoded_ += '\n';
        return true;
      case 'r':
        decoded_ += '\r';
        return true;
      case 't':
        decoded_ += '\t';
        return true;
      case 'u': {
        std::uint32_t code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate first
        if (code >= 0xD800 && code <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(code);
        return true;
      }
      default:
        return false;
    }
  }

  void append_utf8(std::uint32_t code) {
    if (code < 0x80) {
      decoded_ += char(code);
    } else if (code < 0x800) {
      decoded_ += char(0xC0 | (code >> 6));
      decoded_ += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      decoded_ += char(0xE0 | (code >> 12));
      decoded_ += char(0x80 | ((code >> 6) & 0x3F));
      decoded_ += char(0x80 | (code & 0x3F));
    } else {
      decoded_ += char(0xF0 | (code >> 18));
      decoded_ += char(0x80 | ((code >> 12) & 0x3F));
      decoded_ += char(0x80 | ((code >> 6) & 0x3F));
      decoded_ += char(0x80 | (code & 0x3F));
    }
  }

  const char* p_;
  const char* end_;
  std::uint32_t max_depth_;
  JsonTreeBuilder& b_;
  std::string_view text_;
  std::string decoded_;
};

void add_nlohmann(JsonTreeBuilder& b, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      b.value(JsonTreeBuilder::boolean(v.get<bool>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      b.value(JsonTreeBuilder::unsigned_number(v.get<std::uint64_t>()));
      return;
    case nlohmann::json::value_t::number_integer:
      b.value(JsonTreeBuilder::integer_number(v.get<std::int64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      b.value(JsonTreeBuilder::float_number(v.get<double>()));
      return;
    case nlohmann::json::value_t::string:
      b.value(b.string(v.get_ref<const std::string&>()));
      return;
    case nlohmann::json::value_t::array:
      b.open(false);
      for (const nlohmann::json& e : v) add_nlohmann(b, e);
      b.close();
      return;
    case nlohmann::json::value_t::object:
      b.open(true);
      for (const auto& [key, e] : v.items()) {
        b.key(key);
        add_nlohmann(b, e);
      }
      b.close();
      return;
    default:
      b.value(JsonTreeBuilder::null());
      return;
  }
}

}  // namespace

std::optional<JsonTree> read_json_tree(std::string_view text, std::uint32_t max_depth) {
  JsonTree tree;
  JsonTreeBuilder builder(tree, text.size());
  FastReader reader(text, max_depth, builder);
  if (!reader.read()) return std::nullopt;
  return tree;
}

JsonTree json_tree_of(const nlohmann::json& value) {
  JsonTree tree;
  JsonTreeBuilder builder(tree, 0);
  add_nlohmann(builder, value);
  return tree;
}

nlohmann::json to_nlohmann(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::null:
      return nullptr;
    case JsonValue::Kind::boolean:
      return value.get<bool>();
    case JsonValue::Kind::number_unsigned:
      return value.get<std::uint64_t>();
    case JsonValue::Kind::number_integer:
      return value.get<std::int64_t>();
    case JsonValue::Kind::number_float:
      return value.get<double>();
    case JsonValue::Kind::string:
      return value.get<std::string>();
    case JsonValue::Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const JsonValue& e : value.elements()) out.push_back(to_nlohmann(e));
      return out;
    }
    case JsonValue::Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const JsonMember& m : value.items()) out[std::string(m.key())] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace rovuvirod::scene::gltf_in
