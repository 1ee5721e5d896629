// Scene paths: a handle to a shared, immutable record {text, hash of the
// text}. Copies share the record through an atomic count. Paths are text:
// nothing here normalises, interns or rewrites the text it is given. The
// empty path and the absolute root "/" exist once per process.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::tf {
class Token;
class DebugOut;
}  // namespace rovuvirod::usd::tf

namespace rovuvirod::usd::sdf {

// A rejected path text, or a refused path-building operation.
struct PathParseError {
  std::string input;
  std::string_view reason;  // one of the fixed reason texts
  size_t offset = 0;        // byte offset into input

  // "invalid path \"<input>\": <reason> (at byte <offset>)"
  std::string display() const;
  void fmt_display(std::string& out) const;
  void fmt_debug(std::string& out, bool multi_line) const;
  common::ErrorKind error_kind() const { return common::ErrorKind::invalid_argument; }
  friend bool operator==(const PathParseError&, const PathParseError&) = default;
};

class Path;
using PathResult = common::Expected<Path, PathParseError>;

// ASCII identifiers joined by ":": the property names a program spells
// out, a subset of what append_property accepts.
constexpr bool is_ascii_property_name(std::string_view name) noexcept {
  bool part_start = true;
  for (const char c : name) {
    if (c == ':') {
      if (part_start) return false;
      part_start = true;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(c >= '0' && c <= '9' && !part_start)) return false;
    part_start = false;
  }
  return !part_start;
}

// A property name written in the source, checked when it is compiled: a
// path formed with it checks the name no more.
class PropertyName {
 public:
  consteval PropertyName(const char* text) : text_(text) {
    if (!is_ascii_property_name(text_)) throw "not a property name";
  }
  constexpr std::string_view str() const noexcept { return text_; }

 private:
  std::string_view text_;
};

class Path {
 public:
  // The shared empty path.
  Path() noexcept;
  Path(const Path& other) noexcept : rec_(other.rec_) { retain(); }
  Path(Path&& other) noexcept : rec_(std::exchange(other.rec_, empty_record())) {}
  Path& operator=(const Path& other) noexcept;
  Path& operator=(Path&& other) noexcept;
  ~Path() { release(); }

  // Validates the text; always makes a new record.
  static PathResult parse(std::string_view text);
  // Any text, unvalidated: "" gives the shared empty path, "/" the shared root.
  static Path from_text_unchecked(std::string_view text);
  // As from_text_unchecked(head + tail), written straight into the record.
  static Path from_texts_unchecked(std::string_view head, std::string_view tail);
  static Path empty();
  static Path absolute_root();

  std::string_view str() const noexcept;
  size_t size() const noexcept;
  uint64_t hash() const noexcept;
  bool is_empty() const noexcept { return size() == 0; }
  bool is_absolute_root() const noexcept { return str() == "/"; }
  bool is_absolute() const noexcept { return !is_empty() && str()[0] == '/'; }
  bool same_record(const Path& other) const noexcept { return rec_ == other.rec_; }
  int64_t use_count() const noexcept;  // diagnostics and tests

  friend bool operator==(const Path& a, const Path& b) noexcept;
  friend std::strong_ordering operator<=>(const Path& a, const Path& b) noexcept {
    return a.str() <=> b.str();
  }

  // Structural tests (text rules).
  size_t prim_path_len() const noexcept;
  bool has_prefix(const Path& prefix) const noexcept;
  std::optional<std::string_view> name() const noexcept;
  // The text contains "." and the text after its last "." is identifier characters.
  bool has_property_part() const noexcept;
  bool is_prim_property_path() const noexcept;
  size_t element_count() const noexcept;
  size_t prim_depth() const noexcept;

  // Derived paths.
  std::optional<Path> parent() const;
  PathResult append_path(std::string_view relative) const;
  PathResult append_property(std::string_view name) const;
  PathResult append_property(const tf::Token& name) const;
  // As append_property, the name known valid: only this path is checked.
  PathResult append_known_property(PropertyName name) const;
  // Whether append_property(name) succeeds, without making the path.
  bool can_append_property(std::string_view name) const noexcept;
  PathResult append_variant_selection(std::string_view set, std::string_view selection) const;
  // The texts handed back here and by name(), last_element() and
  // split_prim_part() are views into this path's record: keep the path alive.
  std::optional<std::pair<Path, std::string_view>> split_property() const;
  // The name split_property() gives, empty where it gives none, without
  // making the prim's path. The second form takes prim_path_len() from a
  // caller that has it and knows has_property_part().
  std::string_view property_name() const noexcept;
  std::string_view property_name(size_t prim_len) const noexcept;
  std::pair<Path, std::string_view> split_prim_part() const;
  Path prim_path() const;
  Path prim_path_without_variant_selection() const;
  Path strip_all_variant_selections() const;
  std::optional<Path> replace_prefix(const Path& old_prefix, const Path& new_prefix) const;
  Path make_absolute(const Path& anchor) const;
  Path make_relative(const Path& anchor) const;
  std::optional<Path> root_prim_path() const;
  Path ancestor_skipping_variants(uint16_t count) const;
  static std::optional<Path> parse_anchored_at_root(std::string_view text);

  struct VariantSelection {
    std::string_view set, selection;
  };
  struct LastElement {
    enum Kind { PrimName, PropertyName, Variant } kind;
    std::string_view name;  // prim or property name, or the set name
    std::string_view selection;
  };
  std::optional<LastElement> last_element() const;

  static bool text_is_prim_path(std::string_view text) noexcept;

  void fmt_display(std::string& out) const { out += str(); }
  // Path { path: "/a/b" }
  void fmt_debug(std::string& out, bool multi_line) const;

  // The shared record: its text follows it in the same allocation. Shown
  // here so that reading a path and copying it are inline.
  // Header of 24 bytes: a short path's record then fits a 32-byte block.
  struct Record {
    std::atomic<int64_t> count;
    uint64_t hash;
    uint32_t size;
    bool immortal;
    const char* text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    char* text() noexcept { return reinterpret_cast<char*>(this + 1); }
  };

 private:
  explicit Path(Record* rec) noexcept : rec_(rec) {}
  static Record* empty_record() noexcept;
  static Path make(std::string_view text);
  static Path make_joined(std::initializer_list<std::string_view> pieces);
  void retain() const noexcept {
    if (rec_->immortal) return;
    const int64_t before = rec_->count.fetch_add(1, std::memory_order_relaxed);
    ROVU_CHECK(before < INT64_MAX - 1, "path reference count overflow");
  }
  void release() noexcept {
    if (!rec_->immortal && rec_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(rec_);
  }
  static void destroy(Record* rec) noexcept;
  Record* rec_;
};

inline std::string_view Path::str() const noexcept {
  return {rec_->text(), rec_->size};
}
inline size_t Path::size() const noexcept {
  return rec_->size;
}
inline uint64_t Path::hash() const noexcept {
  return rec_->hash;
}
// The same record is equal without reading text; a differing hash or size
// is unequal without reading it either.
inline bool operator==(const Path& a, const Path& b) noexcept {
  return a.rec_ == b.rec_ ||
         (a.rec_->hash == b.rec_->hash && a.rec_->size == b.rec_->size && a.str() == b.str());
}

// Path { path: "/a/b" } as a member of a larger debug text.
void debug_into(tf::DebugOut& d, const Path& path);
void debug_into(tf::DebugOut& d, const PathParseError& error);

// Steps over the "/"-separated components of a path text: prim names and
// variant selections; stops at a property part or an empty step.
class PathComponents {
 public:
  struct Component {
    bool is_variant = false;
    std::string_view name;  // prim name, or the variant set name
    std::string_view selection;
  };
  explicit PathComponents(std::string_view text) : rest_(text) {}
  std::optional<Component> next();
  std::string_view rest() const { return rest_; }
  bool prim_seen() const { return prim_seen_; }

 private:
  std::string_view rest_;
  bool separator_expected_ = false;
  bool prim_seen_ = false;
  bool done_ = false;
};

// Every character an ASCII letter or digit, "_", "-", ".", "|" or a
// character at or above U+00A0 that is not white space; "" is valid.
bool is_valid_variant_name(std::string_view text) noexcept;

std::vector<Path> root_path_vec();
// Whether a path lies under (or, unless exact, above) an element of a list
// sorted by path order.
bool path_list_includes(const std::vector<Path>& sorted, const Path& path, bool exact);
// Keeps the first occurrence of each path, in order.
void dedup_paths(std::vector<Path>& paths);

}  // namespace rovuvirod::usd::sdf

// Not noexcept on purpose: the standard hash containers then keep each
// node's hash beside it, so a look-up skips other keys by that number
// instead of reading their records.
template <>
struct std::hash<rovuvirod::usd::sdf::Path> {
  size_t operator()(const rovuvirod::usd::sdf::Path& p) const {
    return static_cast<size_t>(p.hash() * 0x9E3779B97F4A7C15ULL);
  }
};
