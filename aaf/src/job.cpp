/*
 * Parses job text into a compact read-only tree and answers lookups on it. The parser's events
 * drive JobBuilder, which gathers the values of open containers on stacks and copies each finished
 * container into blocks owned by the document. Children therefore reach the blocks before their
 * parents, and every pointer in the tree leads into those blocks. Lookup by name is a binary
 * search that depends on the order the builder gives to members when an object closes.
 */
#include "job.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "support.h"

namespace rovuvirod::aaf {

std::string_view JobValue::text() const {
  return kind_ == Kind::string ? std::string_view(chars_, size_) : std::string_view();
}

std::span<const JobValue> JobValue::items() const {
  return kind_ == Kind::array ? std::span<const JobValue>(items_, size_) : std::span<const JobValue>();
}

std::span<const JobValue::Member> JobValue::members() const {
  return kind_ == Kind::object ? std::span<const Member>(members_, size_) : std::span<const Member>();
}

// Needs members sorted by name and free of duplicates, which end_object ensures. A value that is
// not an object has no members, so the answer is null.
const JobValue* JobValue::find(std::string_view key) const {
  auto list = members();
  auto it = std::lower_bound(list.begin(), list.end(), key,
                             [](const Member& m, std::string_view k) { return m.name() < k; });
  return it != list.end() && it->name() == key ? &it->value : nullptr;
}

std::int64_t JobValue::as_int() const {
  double t = std::trunc(number());
  if (std::isnan(t)) return 0;
  // As a double this constant rounds up to 2^63, one past the largest result, so `>=` is needed to
  // keep the cast below in range.
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

namespace {

// A name as the builder interns it: its bytes preceded by their 32-bit length.
std::string_view interned_name(const char* chars) {
  std::uint32_t size;
  std::memcpy(&size, chars - sizeof size, sizeof size);
  return {chars, size};
}

}  // namespace

std::string_view JobValue::Member::name() const {
  return interned_name(name_chars);
}

// Builds a document from the parser's events: the values of the containers
// still open wait on two stacks and go to the document's blocks, contiguous,
// when their container closes.
class JobBuilder {
 public:
  using json = nlohmann::json;

  explicit JobBuilder(JobDocument& document) : document_(document) {}

  bool null() { return emit(JobValue::Kind::null); }
  bool boolean(bool value) {
    JobValue v;
    v.kind_ = JobValue::Kind::boolean;
    v.number_ = value ? 1.0 : 0.0;
    return emit(v);
  }
  bool number_integer(json::number_integer_t value) { return exact_number(value); }
  bool number_unsigned(json::number_unsigned_t value) { return exact_number(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return number(value); }
  // The bytes are copied because the parser owns `value`. No terminator is added; the length alone
  // ends the text.
  bool string(json::string_t& value) {
    JobValue v;
    v.kind_ = JobValue::Kind::string;
    v.size_ = static_cast<std::uint32_t>(value.size());
    char* chars = static_cast<char*>(allocate(value.size(), 1));
    if (!value.empty()) std::memcpy(chars, value.data(), value.size());
    v.chars_ = chars;
    return emit(v);
  }
  bool binary(json::binary_t&) { return emit(JobValue::Kind::null); }

  bool start_object(std::size_t) { return open(true); }
  bool key(json::string_t& name) {
    key_ = intern(name);
    return true;
  }
  bool end_object() {
    // Copied, not referenced, since the pop ends the element's life. Popping first also makes the
    // parent the innermost frame, which is where close() puts the finished container.
    const Frame frame = frames_.back();
    frames_.pop_back();
    auto begin = members_.begin() + static_cast<std::ptrdiff_t>(frame.start);
    // Stability keeps equal names in the order they were written, so the last of a run is the last
    // in the text: a=1, b=2, a=3 sorts to a=1, a=3, b=2 and leaves a=3, b=2.
    std::stable_sort(begin, members_.end(), [](const JobValue::Member& a, const JobValue::Member& b) {
      return a.name() < b.name();
    });
    // Of members named twice, the last stands, as with the library's own documents.
    auto kept = begin;
    for (auto it = begin; it != members_.end(); ++it) {
      if (it + 1 != members_.end() && (it + 1)->name() == it->name()) continue;
      *kept++ = *it;
    }
    members_.erase(kept, members_.end());
    JobValue v;
    v.members_ = copy_out(members_, frame.start, v.size_);
    return close(v, JobValue::Kind::object, frame);
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    JobValue v;
    v.items_ = copy_out(values_, frame.start, v.size_);
    return close(v, JobValue::Kind::array, frame);
  }
  // Throws instead of returning false, so parse() has no result to check.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw Failure(e.what());
  }

 private:
  // An open container. `start` indexes members_ for an object and values_ for an array: the
  // entries from there on are its own, those below belong to containers further out.
  struct Frame {
    bool object;
    std::size_t start;
    const char* key;       // the container's own name in an object parent
    std::size_t position;  // its place in an array parent
  };

  // Where the next value goes, as the job check names places:
  // "tracks[0].clips[3].durationFrames".
  std::string where() const {
    std::string out;
    auto step = [&](const Frame& parent, const char* key, std::size_t position) {
      if (!parent.object) {
        out += '[' + std::to_string(position) + ']';
        return;
      }
      if (!out.empty()) out += '.';
      out += interned_name(key);
    };
    // Each frame stores its own place in its parent, so the loop pairs a frame with the one before
    // it. The innermost frame has no child frame yet; its next place comes from key_ or the number
    // of values gathered so far.
    for (std::size_t d = 1; d < frames_.size(); ++d)
      step(frames_[d - 1], frames_[d].key, frames_[d].position);
    if (!frames_.empty()) step(frames_.back(), key_, values_.size() - frames_.back().start);
    return out;
  }

  // Numbers are held as doubles: an integer that one cannot hold exactly is
  // refused rather than changed.
  template <class Int>
  bool exact_number(Int value) {
    const double held = static_cast<double>(value);
    // The range test comes before the cast back, which would be undefined at this bound: the
    // largest 64-bit integer rounds up to it. Within range the round trip decides:
    // 9007199254740993 comes back as 9007199254740992 and is refused.
    constexpr double kEnd = std::is_signed_v<Int> ? 0x1p63 : 0x1p64;
    if (!(held < kEnd) || static_cast<Int>(held) != value) {
      const std::string at = where();
      throw Failure((at.empty() ? std::string("the job") : at) + ": " + std::to_string(value) +
                    " is not held exactly (integers up to 9007199254740992 are)");
    }
    return number(held);
  }

  void* allocate(std::size_t size, std::size_t align) {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    // Rounds up to a multiple of `align`, which must be a power of two: 13 with an alignment of 8
    // becomes 16. used_ and capacity_ describe the last block only, so the rest of an earlier
    // block stays unused.
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (document_.blocks_.empty() || at + size > capacity_) {
      // Large arrays get blocks of their own; small values share.
      const std::size_t capacity = std::max(kBlock, size);
      document_.blocks_.push_back(std::make_unique<std::byte[]>(capacity));
      capacity_ = capacity;
      at = 0;
    }
    used_ = at + size;
    return document_.blocks_.back().get() + at;
  }

  const char* intern(const std::string& name) {
    if (auto it = names_.find(name); it != names_.end()) return it->data();
    auto size = static_cast<std::uint32_t>(name.size());
    auto* block = static_cast<char*>(allocate(sizeof size + name.size(), alignof(std::uint32_t)));
    std::memcpy(block, &size, sizeof size);
    if (!name.empty()) std::memcpy(block + sizeof size, name.data(), name.size());
    // The set views the document's copy of the name, not the parser's string, which does not last.
    names_.insert(std::string_view(block + sizeof size, name.size()));
    return block + sizeof size;
  }

  // The values a container gathered from `start` on, moved to the document.
  template <class T>
  const T* copy_out(std::vector<T>& stack, std::size_t start, std::uint32_t& count) {
    const std::size_t n = stack.size() - start;
    T* out = static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
    // A plain byte copy is enough: values and members hold only numbers and pointers, and what
    // those point to is already in the blocks and never moves.
    if (n > 0) std::memcpy(static_cast<void*>(out), stack.data() + start, n * sizeof(T));
    stack.resize(start);
    count = static_cast<std::uint32_t>(n);
    return out;
  }

  bool close(JobValue& v, JobValue::Kind kind, const Frame& frame) {
    v.kind_ = kind;
    // Keys read inside the container have replaced key_. In {"a":{"b":1}} it is "b" at this point,
    // and emit() must file the object under "a".
    key_ = frame.key;
    return emit(v);
  }

  void check_depth() const {
    // A value may stand inside 64 containers but not 65. An empty 65th container still passes, as
    // it is emitted after its own frame is gone.
    if (frames_.size() > static_cast<std::size_t>(JobDocument::kMaxDepth))
      throw Failure("JSON document nests too deeply");
  }

  bool open(bool object) {
    check_depth();
    // Worked out before the push, while the parent is still the innermost frame.
    const std::size_t position =
        frames_.empty() || frames_.back().object ? 0 : values_.size() - frames_.back().start;
    frames_.push_back({object, object ? members_.size() : values_.size(), key_, position});
    return true;
  }

  bool number(double value) {
    JobValue v;
    v.kind_ = JobValue::Kind::number;
    v.number_ = value;
    return emit(v);
  }

  bool emit(JobValue::Kind kind) {
    JobValue v;
    v.kind_ = kind;
    return emit(v);
  }

  bool emit(const JobValue& v) {
    check_depth();
    if (frames_.empty()) {
      document_.root_ = v;
    } else if (frames_.back().object) {
      JobValue::Member m;
      m.name_chars = key_;
      m.value = v;
      members_.push_back(m);
    } else {
      values_.push_back(v);
    }
    return true;
  }

  JobDocument& document_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Frame> frames_;
  std::vector<JobValue> values_;
  std::vector<JobValue::Member> members_;
  const char* key_ = nullptr;
  std::unordered_set<std::string_view> names_;
};

JobDocument JobDocument::parse(std::string_view text) {
  JobDocument document;
  JobBuilder builder(document);
  // Strict mode refuses text after the value. Returning the document keeps the tree valid, because
  // its pointers lead to heap blocks whose addresses stay the same when their owner moves.
  nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
  return document;
}

// A member that is present but null passes; only absence fails.
const JobValue& require_field(const JobValue& object, std::string_view key) {
  const JobValue* v = object.find(key);
  if (v == nullptr) throw Failure("JSON key missing: " + std::string(key));
  return *v;
}

platform::aaf::Rational read_rational(const JobValue& object) {
  std::int64_t num = require_field(object, "num").as_int();
  std::int64_t den = require_field(object, "den").as_int();
  // The unsigned step keeps the low 32 bits: 4294967297 becomes 1, while -1 stays -1.
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(num)),
          static_cast<std::int32_t>(static_cast<std::uint32_t>(den))};
}

}  // namespace rovuvirod::aaf
