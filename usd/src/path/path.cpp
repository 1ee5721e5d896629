/*
 * Stores a path as one heap block, a counted header followed by its text, and answers questions
 * about the path by scanning that text. Outside text enters through validate, which splits prims
 * and variant selections with PathComponents and then walks properties and bracketed targets;
 * derived paths are cut or joined from text already held and mostly skip that check. The length of
 * the prim part, found by prim_len_of, is the cut point that the split, parent, property and
 * anchoring operations share. Errors travel as a PathParseError carrying the input, a reason and a
 * byte offset.
 */
#include "rovuvirod/usd/path/path.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/tf/debug.h"
#include "rovuvirod/usd/tf/hash.h"
#include "rovuvirod/usd/tf/text.h"
#include "rovuvirod/usd/tf/token.h"

namespace rovuvirod::usd::sdf {

namespace {

using Record = Path::Record;

static_assert(sizeof(Record) == 24);

// A text of 4 GiB or more fails as its allocation would.
uint32_t record_size(size_t size) {
  // After this check the cast cannot lose bits, so the size kept in the header equals the number
  // of bytes copied behind it.
  if (size > UINT32_MAX) throw std::bad_alloc();
  return static_cast<uint32_t>(size);
}

// Header and text share one allocation, so a single delete frees both. The text has no terminating
// zero; its length comes from the size field alone. The count starts at 1 for the handle that
// receives the record.
Record* new_record(std::string_view text, bool immortal) {
  const uint32_t size = record_size(text.size());
  void* mem = ::operator new(sizeof(Record) + size);
  auto* rec = new (mem) Record{{1}, tf::hash_text(text), size, immortal};
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(rec->text(), text.data(), text.size());
  return rec;
}

// A record whose text is the pieces in turn: derived paths are written
// straight into their record, with no joined string in between.
Record* joined_record(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  // Checked before allocating, so an oversized join throws with nothing to free.
  const uint32_t record = record_size(size);
  void* mem = ::operator new(sizeof(Record) + size);
  // The hash is 0 only until the pieces are in place, since hash_text needs the text in one run.
  auto* rec = new (mem) Record{{1}, 0, record, false};
  char* out = rec->text();
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
  // Hashed with the same function as in new_record, so equal texts get equal hashes whether they
  // were copied whole or joined from pieces.
  rec->hash = tf::hash_text({rec->text(), size});
  return rec;
}

// Built on first use, so static initialisers elsewhere can already ask for the root, and held by a
// raw pointer, so no destructor runs on it at exit.
Record* root_record() {
  static Record* const rec = new_record("/", true);
  return rec;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// The range test must come before the narrowing cast: U+0130 cut to one byte is 0x30, which is '0'
// and would pass as a digit.
bool is_name_char(char32_t c) {
  return tf::is_identifier_start(c) || (c < 0x80 && is_digit(static_cast<char>(c)));
}

// ---- validation ----------------------------------------------------------

using Fail = std::optional<PathParseError>;

Fail failure(std::string_view input, std::string_view reason, size_t offset) {
  return PathParseError{std::string(input), reason, offset};
}

// Checks the bytes from start up to end, both offsets into the whole input, so a failure inside a
// nested target still reports its place in the full text.
Fail check_identifier(std::string_view input, size_t start, size_t end) {
  if (start == end) return failure(input, "empty identifier", start);
  size_t pos = start;
  // Cut at end but not at start: decoding cannot run into the bytes after the identifier, while
  // positions still count from the start of the input.
  std::string_view text = input.substr(0, end);
  if (!tf::is_identifier_start(tf::decode_utf8(text, pos)))
    return failure(input, "invalid identifier start", start);
  while (pos < end) {
    size_t at = pos;
    if (!is_name_char(tf::decode_utf8(text, pos)))
      return failure(input, "invalid character in identifier", at);
  }
  return std::nullopt;
}

bool is_variant_char(char32_t c) {
  if (c < 0x80) {
    char a = static_cast<char>(c);
    return (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z') || is_digit(a) || a == '_' || a == '-' ||
           a == '.' || a == '|';
  }
  // Refuses 0x80 to 0x9F, the C1 control characters, as well as white space. Unlike an identifier,
  // a variant name may begin with a digit or a '-'.
  return c >= 0xA0 && c <= 0x10FFFF && !tf::is_white_space(c);
}

// An empty range passes, which is what allows a selection such as "{v=}". The caller tests the set
// name for emptiness itself.
Fail check_variant_name(std::string_view input, size_t start, size_t end) {
  std::string_view text = input.substr(0, end);
  for (size_t pos = start; pos < end;) {
    size_t at = pos;
    if (!is_variant_char(tf::decode_utf8(text, pos)))
      return failure(input, "invalid character in variant name", at);
  }
  return std::nullopt;
}

// Index of the "]" matching the "[" at open, or npos.
size_t matching_bracket(std::string_view text, size_t open, size_t end) {
  int depth = 0;
  for (size_t i = open; i < end; ++i) {
    if (text[i] == '[') ++depth;
    if (text[i] == ']' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Returns nothing when the range is a well-formed path, else the first failure found. The order is
// fixed: leading "../" steps, then prims and variant selections, then properties and targets. Each
// target in square brackets is a path of its own and is checked by calling this again on the range
// between the brackets.
Fail validate(std::string_view input, size_t start, size_t end, int depth) {
  // Bounds the recursion, and so the stack used by hostile or broken text. The outermost path has
  // depth 0, so 64 nested targets pass and the 65th is refused.
  if (depth > 64) return failure(input, "target paths nested too deeply", start);
  if (start == end) return failure(input, "empty path", start);
  std::string_view slice = input.substr(start, end - start);
  // These two are complete paths by themselves and would fail the component checks below, which
  // want at least a name.
  if (slice.size() == 1 && (slice[0] == '.' || slice[0] == '/')) return std::nullopt;
  bool absolute = false;
  size_t p = start;
  if (slice[0] == '/') {
    absolute = true;
    ++p;
  } else {
    // Each round consumes one "../": for "../../A" p goes from 0 to 3 to 6. A final ".." ends the
    // path, while "../" with nothing after it is refused. The size test keeps the look at p + 1
    // inside the range.
    while (end - p >= 2 && input[p] == '.' && input[p + 1] == '.') {
      if (end - p == 2) return std::nullopt;
      if (input[p + 2] != '/') return failure(input, "expected `/` after `..`", p + 2);
      p += 3;
      if (p == end) return failure(input, "trailing `/`", end);
    }
  }
  PathComponents it(input.substr(p, end - p));
  while (auto c = it.next()) {
    // The component's views point into input, so the pointer difference is the byte offset for the
    // error. This holds only while PathComponents hands out views and not copies.
    size_t off = static_cast<size_t>(c->name.data() - input.data());
    if (!c->is_variant) {
      if (auto f = check_identifier(input, off, off + c->name.size())) return f;
      continue;
    }
    if (c->name.empty()) return failure(input, "empty variant set name", off);
    if (auto f = check_variant_name(input, off, off + c->name.size())) return f;
    size_t soff = static_cast<size_t>(c->selection.data() - input.data());
    if (auto f = check_variant_name(input, soff, soff + c->selection.size())) return f;
  }
  // "/" alone was accepted earlier, so an absolute text with no prim here is something like "/.x".
  if (absolute && !it.prim_seen()) return failure(input, "expected a prim name", start + 1);
  // PathComponents stops without an error at the first byte it cannot take. Whatever is left must
  // therefore be empty or begin the property part, and the switch turns other leftovers into a
  // message: "/A//B" leaves "//B", and "/A{v}" leaves "{v}".
  std::string_view rest = it.rest();
  size_t q = static_cast<size_t>(rest.data() - input.data());
  if (rest.empty()) return std::nullopt;
  switch (rest[0]) {
    case '.':
      break;
    case '/':
      return failure(input, "stray `/`", q);
    case '{':
      return failure(input, "malformed or misplaced variant selection", q);
    default:
      return failure(input, "expected `.`", q);
  }
  // Takes ".name" and "[target]" pieces in turn. For "/A.rel[/B.x].attr" it reads ".rel", checks
  // "/B.x" by recursion, jumps past the ']' and reads ".attr". An empty "[]" fails in the
  // recursive call as an empty path.
  while (q < end) {
    if (input[q] == '[') {
      size_t close = q + 1 < end ? matching_bracket(input, q, end) : std::string_view::npos;
      if (close == std::string_view::npos) return failure(input, "unterminated `[`", q);
      if (auto f = validate(input, q + 1, close, depth + 1)) return f;
      q = close + 1;
    } else if (input[q] == '.') {
      size_t name_start = q + 1, name_end = name_start;
      while (name_end < end && input[name_end] != '[' && input[name_end] != '.') ++name_end;
      if (name_end == name_start) return failure(input, "empty property name", name_start);
      size_t seg = name_start;
      for (;;) {
        // The search runs over the rest of the input, so a colon at or after name_end belongs to a
        // later piece and must not split this name.
        size_t colon = input.find(':', seg);
        size_t seg_end = colon == std::string_view::npos || colon >= name_end ? name_end : colon;
        // Catches a leading, doubled or trailing ':'. For "a:" the last round starts at name_end,
        // where the segment has no bytes.
        if (seg_end == seg) return failure(input, "empty namespace segment in property name", seg);
        if (auto f = check_identifier(input, seg, seg_end)) return f;
        if (seg_end == name_end) break;
        seg = seg_end + 1;
      }
      q = name_end;
    } else {
      return failure(input, "expected `.` or `[`", q);
    }
  }
  return std::nullopt;
}

// ---- text rules ------------------------------------------------------------

// A letter or "_", then letters, digits and "_", all ASCII.
bool is_ascii_identifier(std::string_view text) {
  if (text.empty() || is_digit(text[0])) return false;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Setting bit 0x20 folds upper case onto lower case: 'B' is 0x42, becomes 0x62 and gives 1.
    // Bytes below 'a' wrap to a huge unsigned value, so one comparison covers both ends of the
    // range. Bytes from 0x80 up also give 26 or more and are refused.
    if (static_cast<unsigned>((b | 0x20) - 'a') >= 26u && c != '_' && !is_digit(c)) return false;
  }
  return true;
}

// The last position of either byte, or npos. The standard find_last_of
// looks each byte up in the set with a call of its own.
size_t last_of(std::string_view text, char a, char b) {
  // Testing i before the decrement lets the loop reach index 0 and end there without the unsigned
  // counter wrapping.
  for (size_t i = text.size(); i-- > 0;)
    if (text[i] == a || text[i] == b) return i;
  return std::string_view::npos;
}

// What a byte is to a property name: a letter or "_", a digit, a part
// separator, the start of a non-ASCII character, or none of these.
enum NameByte : uint8_t { kOther, kStart, kDigit, kSeparator, kWide };
// Built at compile time. Entries not assigned below stay 0, which is kOther, so a byte given no
// class is refused by is_property_name.
constexpr std::array<uint8_t, 256> kNameBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = kStart;
  t['_'] = kStart;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t[':'] = t['.'] = kSeparator;
  for (int c = 0x80; c < 256; ++c) t[c] = kWide;
  return t;
}();

// Whether every ":"- or "."-separated part of a property name is an
// identifier, part by part (names with non-ASCII characters).
bool is_wide_property_name(std::string_view name) {
  // Runs one round more than there are separators, so a leading, doubled or trailing separator
  // hands an empty part to the identifier test.
  for (size_t start = 0;;) {
    size_t sep = start;
    while (sep < name.size() && name[sep] != ':' && name[sep] != '.') ++sep;
    if (!tf::is_valid_identifier(name.substr(start, sep - start))) return false;
    if (sep == name.size()) return true;
    start = sep + 1;
  }
}

// The same for any name. ASCII names are checked in one pass, a byte
// looked up once: a part's first byte, then a tight run over the letters,
// digits and "_" that make up most of it.
bool is_property_name(std::string_view name) {
  const size_t n = name.size();
  for (size_t i = 0;;) {
    if (i == n) return false;  // empty, or an empty last part
    uint8_t kind = kNameBytes[static_cast<unsigned char>(name[i])];
    // A part may start with a letter or '_' only. A digit, a separator or another byte fails at
    // once, while a non-ASCII byte restarts the whole name in the slower check, which decodes
    // characters.
    if (kind != kStart) return kind == kWide && is_wide_property_name(name);
    for (++i; i < n; ++i) {
      kind = kNameBytes[static_cast<unsigned char>(name[i])];
      if (kind != kStart && kind != kDigit) break;
    }
    if (i == n) return true;
    // The inner run stopped on a byte that does not continue the part. A separator starts the next
    // part: in "a:b1" the run stops at index 1, and the outer loop goes on from 'b' at index 2. A
    // name ending in a separator comes back to the loop head with i == n and is refused.
    if (kind != kSeparator) return kind == kWide && is_wide_property_name(name);
    ++i;
  }
}

// Judges only the characters after the last '.', not the structure before it. In "/A/B.x" that is
// "x"; in "/A.rel[/B.x]" it is "x]", so the closing bracket takes part in the test.
bool property_part(std::string_view text) {
  // Asked of every path a read meets, most of them holding no '.': the
  // library's byte search beats a loop over the text.
  const void* found = text.empty() ? nullptr : ::memrchr(text.data(), '.', text.size());
  if (found == nullptr) return false;
  const size_t dot = static_cast<size_t>(static_cast<const char*>(found) - text.data());
  return tf::is_identifier_chars(text.substr(dot + 1));
}

// Whether a path of this text can have a property appended.
bool owns_properties(std::string_view t) {
  return !property_part(t) && !(t.empty() || t == "." || t == "/" || t.ends_with(".."));
}

// Index of the first '.' outside square and curly brackets (counted together) from start.
size_t first_dot_outside_brackets(std::string_view text, size_t start) {
  // The starting position matters: prim_len_of passes the byte after the last '/', so dots in
  // earlier components are not considered. In "/A{v=1.5}.y" the dot at 6 is inside the braces and
  // the result is 9. Closers without an opener are ignored, so depth never goes below 0.
  int depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == '[' || c == '{')
      ++depth;
    else if ((c == ']' || c == '}') && depth > 0)
      --depth;
    else if (c == '.' && depth == 0)
      return i;
  }
  return std::string_view::npos;
}

bool has_curly_outside_brackets(std::string_view text) {
  // Most paths hold no '{' at all: one byte search answers them.
  if (text.empty() || std::memchr(text.data(), '{', text.size()) == nullptr) return false;
  // Only square brackets hide a brace. A selection inside a target, as in "/A.rel[/B{v=x}]",
  // therefore does not count, which matches what strip_all_variant_selections leaves alone.
  int depth = 0;
  for (char c : text) {
    if (c == '[')
      ++depth;
    else if (c == ']' && depth > 0)
      --depth;
    else if (c == '{' && depth == 0)
      return true;
  }
  return false;
}

// Returns how many leading bytes make up the prim part. "/A/B.x" gives 4 and "/A{v=x}.y" gives 7.
// A text that ends in a selection is cut before its last '{', so "/A{v=x}" gives 2.
size_t prim_len_of(std::string_view t) {
  // Most paths hold no square or curly bracket: every depth is then 0, and
  // the last '/' and the first '.' after it decide (this runs on every
  // composed read; the library's byte searches beat a loop over the text).
  const char* p = t.data();
  const size_t n = t.size();
  if (n != 0 && std::memchr(p, '[', n) == nullptr && std::memchr(p, '{', n) == nullptr) {
    if (const void* found = ::memrchr(p, '/', n)) {
      const size_t last_slash = static_cast<size_t>(static_cast<const char*>(found) - p);
      if (last_slash + 1 == n) return n;
      // A '.' right after the last '/' leaves no name in between, so the cut falls before the
      // slash: "../.x" gives 2, the "..".
      if (p[last_slash + 1] == '.') return last_slash;
      const void* dot = std::memchr(p + last_slash + 1, '.', n - last_slash - 1);
      return dot == nullptr ? n : static_cast<size_t>(static_cast<const char*>(dot) - p);
    }
  }
  // Reached when the text holds a bracket or has no '/'. A '/' inside square brackets belongs to a
  // target path and must not be taken for the last separator, so only those at depth 0 are
  // recorded.
  size_t slash = std::string_view::npos;
  int depth = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '[')
      ++depth;
    else if (t[i] == ']' && depth > 0)
      --depth;
    else if (t[i] == '/' && depth == 0)
      slash = i;
  }
  if (slash != std::string_view::npos) {
    std::string_view last = t.substr(slash + 1);
    if (last.empty()) return t.size();
    if (last[0] == '.') return slash;
    if (t.back() == '}' && last.find('{') != std::string_view::npos) return slash + 1 + last.rfind('{');
    size_t dot = first_dot_outside_brackets(t, slash + 1);
    return dot == std::string_view::npos ? t.size() : dot;
  }
  // Without an outer '/', as in "A.x", the first dot outside brackets ends the prim part, here at
  // 1. A text that is only ".x" gives 0.
  if (property_part(t)) {
    size_t dot = first_dot_outside_brackets(t, 0);
    if (dot != std::string_view::npos) return dot;
  }
  if (t.empty()) return 0;
  if (t.back() == '}' && t.find('{') != std::string_view::npos) return t.rfind('{');
  return t.size();
}

// The path itself for the whole length, the empty path for 0, else the leading part.
Path prefix_path(const Path& p, size_t len) {
  // Handing back the same path shares its record, so asking a prim path for its prim part
  // allocates nothing.
  if (len == p.size()) return p;
  if (len == 0) return Path::empty();
  return Path::from_text_unchecked(p.str().substr(0, len));
}

// Variant selections count as well as prims: "/A{v=x}B" gives 3. make_relative relies on this,
// because parent also removes a selection as a step of its own.
size_t count_components(std::string_view text) {
  if (!text.empty() && text[0] == '/') text.remove_prefix(1);
  PathComponents it(text);
  size_t n = 0;
  while (it.next()) ++n;
  return n;
}

// The parent when it is shorter. Unvalidated text such as "x}" is its own
// parent by the text rules; loops that climb stop there instead of spinning.
std::optional<Path> shorter_parent(const Path& p) {
  auto up = p.parent();
  if (up && up->size() >= p.size()) return std::nullopt;
  return up;
}

PathResult refuse(std::string_view input, std::string_view reason, size_t offset) {
  return std::unexpected(PathParseError{std::string(input), reason, offset});
}

}  // namespace

// ---- PathParseError --------------------------------------------------------

void PathParseError::fmt_display(std::string& out) const {
  out += "invalid path ";
  tf::write_debug_quoted(out, input);
  out += ": ";
  out += reason;
  out += " (at byte ";
  out += std::to_string(offset);
  out += ')';
}

// Shares fmt_display, so both forms give the same wording.
std::string PathParseError::display() const {
  std::string out;
  fmt_display(out);
  return out;
}

void debug_into(tf::DebugOut& d, const PathParseError& e) {
  d.struct_("PathParseError")
      .field("input", [&] { d.quoted(e.input); })
      .field("offset", [&] { d.u64(e.offset); })
      .field("reason", [&] { d.quoted(e.reason); })
      .finish();
}

void PathParseError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  debug_into(d, *this);
}

// ---- Path handle -------------------------------------------------------------

Record* Path::empty_record() noexcept {
  // One shared record stands for the empty path, so default construction and moved-from handles
  // need no allocation after the first use and rec_ always points at a record.
  static Record* const rec = new_record("", true);
  return rec;
}

Path::Path() noexcept : rec_(empty_record()) {}

Path& Path::operator=(const Path& other) noexcept {
  // Retained before the old record is released: with self-assignment, or two handles on one
  // record, the other order could free the record that is about to be kept.
  other.retain();
  release();
  rec_ = other.rec_;
  return *this;
}

Path& Path::operator=(Path&& other) noexcept {
  // Without this test a self-move would release the record and then go on using it. Otherwise the
  // source is left as the empty path, still usable.
  if (this != &other) {
    release();
    rec_ = std::exchange(other.rec_, empty_record());
  }
  return *this;
}

void Path::destroy(Record* rec) noexcept {
  // The record was placed by hand into raw memory larger than its type, so it is destroyed and
  // freed in two steps that mirror new_record and joined_record.
  rec->~Record();
  ::operator delete(rec);
}

int64_t Path::use_count() const noexcept {
  // A relaxed read is a snapshot only; other threads may change the count before the caller looks
  // at it.
  return rec_->count.load(std::memory_order_relaxed);
}
Path Path::make(std::string_view text) {
  return Path(new_record(text, false));
}
Path Path::make_joined(std::initializer_list<std::string_view> pieces) {
  return Path(joined_record(pieces));
}
Path Path::empty() {
  return Path();
}
Path Path::absolute_root() {
  return Path(root_record());
}

// Does no validation, so the caller answers for the text. The empty text and "/" map to their
// shared records instead of new ones.
Path Path::from_text_unchecked(std::string_view text) {
  if (text.empty()) return Path();
  if (text == "/") return absolute_root();
  return make(text);
}

Path Path::from_texts_unchecked(std::string_view head, std::string_view tail) {
  if (head.empty()) return from_text_unchecked(tail);
  if (tail.empty()) return from_text_unchecked(head);
  return make_joined({head, tail});
}

PathResult Path::parse(std::string_view text) {
  if (auto f = validate(text, 0, text.size(), 0)) return std::unexpected(std::move(*f));
  // Makes a new record even for "/", so two root paths need not share a record and must be told by
  // their text.
  return make(text);
}

void debug_into(tf::DebugOut& d, const Path& path) {
  d.struct_("Path").field("path", [&] { d.quoted(path.str()); }).finish();
}

void Path::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  debug_into(d, *this);
}

// ---- components ----------------------------------------------------------------

std::optional<PathComponents::Component> PathComponents::next() {
  // Once stopped, the walk stays stopped, and rest_ still begins at the first byte not consumed.
  // Callers read it to tell a clean end from leftover text.
  if (done_ || rest_.empty()) {
    done_ = true;
    return std::nullopt;
  }
  if (rest_[0] == '{') {
    // A selection must follow a prim, so a '{' at the very start ends the walk, as does one
    // lacking '}' or an '=' before it.
    size_t close = prim_seen_ ? rest_.find('}') : std::string_view::npos;
    size_t eq = close == std::string_view::npos ? close : rest_.substr(0, close).find('=');
    if (eq == std::string_view::npos) {
      done_ = true;
      return std::nullopt;
    }
    // For "{v=x}" eq is 2 and close is 4, giving the name "v" and the selection "x". Either may be
    // empty here; rejecting that is left to the caller.
    Component c{true, rest_.substr(1, eq - 1), rest_.substr(eq + 1, close - eq - 1)};
    rest_.remove_prefix(close + 1);
    // A child name follows a selection directly, as in "/A{v=x}B", so the next name must not be
    // preceded by a '/'.
    separator_expected_ = false;
    return c;
  }
  std::string_view r = rest_;
  if (separator_expected_) {
    // Decided on the copy r, so on failure the '/' is still in rest_ and validate can report its
    // position. A slash with no name behind it is not consumed.
    if (r[0] != '/' || r.size() == 1 || r[1] == '.' || r[1] == '/') {
      done_ = true;
      return std::nullopt;
    }
    r.remove_prefix(1);
  }
  // The standard find_first_of looks each byte up in the set with a call of its own.
  size_t n = 0;
  while (n < r.size() && r[n] != '/' && r[n] != '.' && r[n] != '{') ++n;
  if (n == 0) {
    done_ = true;
    return std::nullopt;
  }
  rest_ = r.substr(n);
  separator_expected_ = true;
  prim_seen_ = true;
  return Component{false, r.substr(0, n), {}};
}

bool is_valid_variant_name(std::string_view text) noexcept {
  // Empty text passes; append_variant_selection adds its own emptiness test for the set name.
  for (size_t pos = 0; pos < text.size();) {
    if (!is_variant_char(tf::decode_utf8(text, pos))) return false;
  }
  return true;
}

// ---- structural tests ----------------------------------------------------------

size_t Path::prim_path_len() const noexcept {
  return prim_len_of(str());
}
bool Path::has_property_part() const noexcept {
  return property_part(str());
}

// Compares text and then insists on a component boundary, so "/A" is a prefix of "/A/B", "/A.x"
// and "/A{v=x}" but not of "/AB".
bool Path::has_prefix(const Path& prefix) const noexcept {
  std::string_view t = str(), p = prefix.str();
  if (t.substr(0, p.size()) != p) return false;
  if (t.size() == p.size() || p == "/") return true;
  char next = t[p.size()];
  if (next == '.' || next == '/' || next == '{') return true;
  // After a selection the child name follows with no separator, so "/A{v=x}" is a prefix of
  // "/A{v=x}B" although the next byte is a letter.
  return !p.empty() && p.back() == '}';
}

std::optional<std::string_view> Path::name() const noexcept {
  std::string_view t = str();
  if (t.empty() || t == "/") return std::nullopt;
  size_t i = last_of(t, '/', '}');
  if (i == std::string_view::npos) return t;
  // A text ending in '}' has no name after its last brace, so the whole last component is
  // returned, as "A{v=x}" for "/A{v=x}". For "/A{v=x}B" the brace is not last and the name is "B".
  if (i == t.size() - 1) {
    size_t slash = t.rfind('/');
    return slash == std::string_view::npos ? t : t.substr(slash + 1);
  }
  return t.substr(i + 1);
}

// Accepts ".", chains made only of "..", and texts whose last component is a prim with nothing
// left over. "/A.x" fails because ".x" remains, "/A{v=x}" because it ends in a selection, and "/"
// because it has no component.
bool Path::text_is_prim_path(std::string_view t) noexcept {
  if (t == ".") return true;
  if (t.empty()) return false;
  bool all_dotdot = true;
  for (size_t start = 0;;) {
    size_t slash = t.find('/', start);
    if (t.substr(start, slash == std::string_view::npos ? slash : slash - start) != "..") {
      all_dotdot = false;
      break;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (all_dotdot) return true;
  if (t[0] == '/') {
    t.remove_prefix(1);
  } else {
    while (t.substr(0, 3) == "../") t.remove_prefix(3);
  }
  PathComponents it(t);
  std::optional<PathComponents::Component> last;
  while (auto c = it.next()) last = c;
  return last && !last->is_variant && it.rest().empty();
}

bool Path::is_prim_property_path() const noexcept {
  auto split = split_property();
  if (!split || !tf::is_identifier_chars(split->second)) return false;
  const Path& prim = split->first;
  // An empty prim part stands for a property relative to its anchor, such as ".x". The emptiness
  // test must come first, since back() needs at least one character.
  return prim.is_empty() || text_is_prim_path(prim.str()) || prim.str().back() == '}';
}

size_t Path::element_count() const noexcept {
  return prim_depth() + (has_property_part() ? 1 : 0);
}

// Counts the prim names PathComponents would step over, without building
// each component: the composition asks this of every site it visits.
size_t Path::prim_depth() const noexcept {
  // Mirrors the stopping rules of PathComponents::next and must change together with them.
  // Selections are stepped over but not counted: "/A{v=x}B/C.x" gives 3. A text starting with ".."
  // gives 0.
  std::string_view t = str();
  size_t i = !t.empty() && t[0] == '/' ? 1 : 0;
  size_t n = 0;
  bool separator_expected = false;
  while (i < t.size()) {
    if (t[i] == '{') {
      if (n == 0) break;
      const size_t close = t.find('}', i);
      if (close == std::string_view::npos || t.substr(i, close - i).find('=') == std::string_view::npos)
        break;
      i = close + 1;
      separator_expected = false;
      continue;
    }
    if (separator_expected) {
      if (t[i] != '/' || i + 1 == t.size() || t[i + 1] == '.' || t[i + 1] == '/') break;
      ++i;
    }
    const size_t start = i;
    while (i < t.size() && t[i] != '/' && t[i] != '.' && t[i] != '{') ++i;
    if (i == start) break;
    separator_expected = true;
    ++n;
  }
  return n;
}

// ---- derived paths -------------------------------------------------------------

std::optional<Path> Path::parent() const {
  // Removes the last element, testing its kind from the end of the text: "/A{v=x}" gives "/A",
  // "/A.rel[/B]" gives "/A.rel", "/A.x" gives "/A" and "/A" gives "/". The empty path, the root
  // and a single relative name have no parent.
  std::string_view t = str();
  if (t.empty() || t == "/") return std::nullopt;
  if (t.back() == '}' && t.find('{') != std::string_view::npos)
    return from_text_unchecked(t.substr(0, t.rfind('{')));
  if (t.back() == ']') {
    int depth = 0;
    // Scans backwards with a depth count to find the '[' that opens the final target, so nested
    // ones are skipped: "/A.r[/B.s[/C]]" gives "/A.r".
    for (size_t i = t.size(); i-- > 0;) {
      if (t[i] == ']') ++depth;
      if (t[i] == '[' && --depth == 0) return from_text_unchecked(t.substr(0, i));
    }
    return std::nullopt;
  }
  if (has_property_part()) return prefix_path(*this, prim_path_len());
  size_t i = last_of(t, '/', '}');
  if (i == std::string_view::npos) return std::nullopt;
  // The brace is kept because the parent of "/A{v=x}B" is the prim with its selection, "/A{v=x}".
  if (t[i] == '}') return from_text_unchecked(t.substr(0, i + 1));
  // The only '/' is the leading one; cutting before it would give the empty path instead of the
  // root.
  if (i == 0) return absolute_root();
  return from_text_unchecked(t.substr(0, i));
}

PathResult Path::append_path(std::string_view relative) const {
  // A child prim's name is the common case: one ASCII identifier needs no
  // full validation.
  if (!is_ascii_identifier(relative))
    if (auto f = validate(relative, 0, relative.size(), 0)) return std::unexpected(std::move(*f));
  std::string_view t = str();
  if (!t.empty() && !relative.empty() && t[0] == '/' && relative[0] == '/')
    return refuse(relative, "cannot append an absolute path to an absolute path", 0);
  if (has_property_part()) return refuse(t, "cannot append a path to a property path", t.rfind('.'));
  if (relative == ".") return *this;
  // "." contributes no text of its own, so the appended path stands alone.
  if (t == ".") return make(relative);
  // Indexing the first byte is sound because empty text was already refused by validate. This
  // turns away ".x" and "../B", since ".." steps are not resolved here; make_absolute does that.
  if (relative[0] == '.') return refuse(relative, "cannot append a `.`-anchored path under a prim path", 0);
  if (t == "/") return make_joined({"/", relative});
  // No '/' goes after a closing brace: "/A{v=x}" and "B" give "/A{v=x}B", the only form validate
  // accepts.
  return make_joined({t, t.empty() || t.back() != '}' ? "/" : "", relative});
}

bool Path::can_append_property(std::string_view name) const noexcept {
  return owns_properties(str()) && is_property_name(name);
}

PathResult Path::append_property(std::string_view name) const {
  std::string_view t = str();
  if (has_property_part()) return refuse(t, "cannot append a property to a property path", 0);
  if (t.empty() || t == "." || t == "/" || t.ends_with(".."))
    return refuse(t, "path cannot own properties", 0);
  // The error quotes this path, not the name, with the offset where the name would start after the
  // added '.'.
  if (!is_property_name(name))
    return refuse(t, "property name is not a valid namespaced identifier", t.size() + 1);
  return make_joined({t, ".", name});
}

PathResult Path::append_property(const tf::Token& name) const {
  return append_property(name.str());
}

PathResult Path::append_known_property(PropertyName name) const {
  // The name is joined without a check of its own; only the owner is tested. append_property tests
  // the same owner conditions first, so it returns the fitting error.
  if (!owns_properties(str())) return append_property(name.str());  // its refusal
  return make_joined({str(), ".", name.str()});
}

PathResult Path::append_variant_selection(std::string_view set, std::string_view selection) const {
  // The set name must have at least one character, while an empty selection is allowed and gives
  // "{v=}".
  if (set.empty() || !is_valid_variant_name(set)) return refuse(set, "invalid variant set name", 0);
  if (!is_valid_variant_name(selection)) return refuse(selection, "invalid variant selection name", 0);
  std::string_view t = str();
  if (t.empty() || t == "/" || t == "." || has_property_part() || t.back() == ']' || t.ends_with(".."))
    return refuse(t, "path cannot carry a variant selection", 0);
  return make_joined({t, "{", set, "=", selection, "}"});
}

// The path in the result holds its own reference, but the view points into this path's text and is
// valid only while that record lives.
std::pair<Path, std::string_view> Path::split_prim_part() const {
  size_t len = prim_path_len();
  return {prefix_path(*this, len), str().substr(len)};
}

std::optional<std::pair<Path, std::string_view>> Path::split_property() const {
  if (!has_property_part()) return std::nullopt;
  auto [prim, rest] = split_prim_part();
  if (rest.empty() || rest[0] != '.') return std::nullopt;
  return std::pair{std::move(prim), rest.substr(1)};
}

std::string_view Path::property_name() const noexcept {
  return has_property_part() ? property_name(prim_path_len()) : std::string_view();
}

// Takes the prim length from the caller, which saves a second scan when it is already known. The
// value must come from prim_path_len of this same path.
std::string_view Path::property_name(size_t prim_len) const noexcept {
  const std::string_view t = str();
  return prim_len < t.size() && t[prim_len] == '.' ? t.substr(prim_len + 1) : std::string_view();
}

Path Path::prim_path() const {
  return prefix_path(*this, prim_path_len());
}

Path Path::prim_path_without_variant_selection() const {
  std::string_view t = str();
  size_t len = prim_path_len();
  // prim_path_len takes off at most one trailing selection, so stacked ones are removed here:
  // "/A{v=x}{w=y}" starts at 7, the text "/A{v=x}", and ends at 2.
  while (len > 0 && t[len - 1] == '}') {
    size_t open = t.substr(0, len).rfind('{');
    if (open == std::string_view::npos) break;
    len = open;
  }
  return prefix_path(*this, len);
}

// Drops selections outside square brackets and copies the rest, so target paths keep theirs. Text
// without any returns this same path.
Path Path::strip_all_variant_selections() const {
  std::string_view t = str();
  if (t.empty() || !has_curly_outside_brackets(t)) return *this;
  std::string out;
  size_t i = 0;
  int depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '[')
      ++depth;
    else if (c == ']' && depth > 0)
      --depth;
    if (c != '{' || depth != 0) {
      out += c;
      ++i;
      continue;
    }
    size_t close = t.find('}', i);
    // An opening brace that is never closed is copied as it stands, together with everything after
    // it.
    if (close == std::string_view::npos) {
      out += t.substr(i);
      break;
    }
    i = close + 1;
    if (i < t.size()) {
      size_t pos = i;
      // The brace also served as separator, so a name right after it needs a '/': "/A{v=x}B"
      // becomes "/A/B". Before '.' or another '{' nothing is added, and "/A{v=x}.y" becomes
      // "/A.y".
      if (is_name_char(tf::decode_utf8(t, pos))) out += '/';
    }
  }
  return from_text_unchecked(out);
}

std::optional<Path> Path::replace_prefix(const Path& old_prefix, const Path& new_prefix) const {
  std::string_view t = str(), o = old_prefix.str(), n = new_prefix.str();
  // With equality handled here, a text that starts with the old prefix is longer than it, so
  // reading the byte after the prefix below stays in range.
  if (t == o) return new_prefix;
  if (!t.starts_with(o)) return std::nullopt;
  // The root already ends in its separator, so the usual boundary test does not fit. Replacing "/"
  // by "/X" in "/A/B" gives "/X/A/B".
  if (o == "/") {
    std::string joined(n);
    if (n != "/") joined += '/';
    joined += t.substr(1);
    return from_text_unchecked(joined);
  }
  char next = t[o.size()];
  bool old_closes = !o.empty() && o.back() == '}';
  if (next != '.' && next != '/' && next != '{' && !old_closes) return std::nullopt;
  std::string_view rest = t.substr(o.size());
  // Chooses the joint by how the new prefix ends: nothing after "/" or a closing brace, else a
  // '/'. Moving "/A/B" from "/A" to "/X{v=y}" gives "/X{v=y}B"; the other way, "/A{v=x}B" from
  // "/A{v=x}" to "/C" gives "/C/B".
  auto separator = [&] { return n.empty() || (n != "/" && n.back() != '}') ? "/" : ""; };
  std::string joined(n);
  size_t pos = 0;
  if (rest[0] == '/') {
    joined += separator();
    joined += rest.substr(1);
  } else if (old_closes && is_name_char(tf::decode_utf8(rest, pos))) {
    joined += separator();
    joined += rest;
  } else {
    joined += rest;
  }
  return from_text_unchecked(joined);
}

Path Path::make_absolute(const Path& anchor) const {
  std::string_view t = str();
  if (t.empty() || t[0] == '/') return *this;
  // Only the prim part of the anchor counts, so a property path anchors at its prim.
  Path base = prefix_path(anchor, anchor.prim_path_len());
  std::string_view rest = t == "." ? std::string_view() : t;
  if (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.empty()) return base;
  // Each ".." takes one parent, and surplus ones stay at the root. With anchor "/A/C", "../B.x"
  // moves the base to "/A" and gives "/A/B.x".
  while (rest.size() >= 2 && rest.starts_with("..")) {
    auto up = shorter_parent(base);
    base = up ? std::move(*up) : absolute_root();
    rest.remove_prefix(2);
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  }
  if (rest.empty()) return base;
  std::string_view b = base.str();
  std::string joined(b);
  if (!(rest[0] == '.' || b == "/" || (!b.empty() && b.back() == '}'))) joined += '/';
  joined += rest;
  // The joined text has not been checked as a whole, since the anchor or this path may be
  // unvalidated. A malformed result is reported as the empty path.
  if (validate(joined, 0, joined.size(), 0)) return Path();
  return from_text_unchecked(joined);
}

Path Path::make_relative(const Path& anchor) const {
  std::string_view t = str(), a = anchor.str();
  if (t.empty() || a.empty() || t[0] != '/' || a[0] != '/') return *this;
  Path c = anchor;
  for (;;) {
    // Climbs from the anchor to the nearest ancestor that prefixes this path, but not to one
    // directly followed by '{': a relative path cannot begin with a selection. For "/A{v=x}B" from
    // "/A" it goes on to "/" and gives "../A{v=x}B".
    if (has_prefix(c) && !(t.size() > c.size() && t[c.size()] == '{' && t.starts_with(c.str()))) break;
    auto up = shorter_parent(c);
    if (!up) {
      c = absolute_root();
      break;
    }
    c = std::move(*up);
  }
  // One ".." is written for each component of the anchor below the common ancestor: "/A/B/C" from
  // "/A/D" shares "/A", so the counts are 2 and 1 and the result is "../B/C".
  size_t n = count_components(a), m = count_components(c.str());
  std::string_view rest = t.substr(std::min(c.size(), t.size()));
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  std::string out;
  for (size_t k = m; k < n; ++k) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  if (!rest.empty()) {
    if (!out.empty()) out += '/';
    out += rest;
  }
  // Nothing was written, so the path equals the anchor; "." says that, whereas empty text would
  // mean no path.
  if (out.empty()) out = ".";
  return from_text_unchecked(out);
}

std::optional<Path> Path::root_prim_path() const {
  std::string_view t = str();
  if (t.empty() || t[0] != '/') return std::nullopt;
  PathComponents it(t.substr(1));
  auto first = it.next();
  if (!first || first->is_variant) return std::nullopt;
  // The added 1 is the leading '/'. When the first prim is the whole text, the record is shared
  // instead of copied.
  if (first->name.size() + 1 == t.size()) return *this;
  return from_text_unchecked(t.substr(0, first->name.size() + 1));
}

Path Path::ancestor_skipping_variants(uint16_t count) const {
  Path p = *this;
  for (uint16_t k = 0; k < count; ++k) {
    // Selections at the end are taken off without using up a step. From "/A{v=x}B" one step gives
    // "/A{v=x}", and a second first drops the selection and then reaches "/". When no shorter
    // parent exists, the climb ends early with what it has.
    while (!p.is_empty() && p.str().back() == '}') {
      auto up = shorter_parent(p);
      if (!up) return p;
      p = std::move(*up);
    }
    auto up = shorter_parent(p);
    if (!up) return p;
    p = std::move(*up);
  }
  return p;
}

std::optional<Path::LastElement> Path::last_element() const {
  std::string_view t = str();
  if (t.empty() || t == "/") return std::nullopt;
  if (auto split = split_property()) {
    // The returned views point into this path's record, so the path must outlive the element.
    std::string_view name = str().substr(str().size() - split->second.size());
    return LastElement{LastElement::PropertyName, name, {}};
  }
  if (t[0] == '/') t.remove_prefix(1);
  PathComponents it(t);
  std::optional<PathComponents::Component> last;
  while (auto c = it.next()) last = c;
  // Leftover text means the walk stopped before the end, so the last component seen is not the
  // last element.
  if (!last || !it.rest().empty()) return std::nullopt;
  if (last->is_variant) return LastElement{LastElement::Variant, last->name, last->selection};
  return LastElement{LastElement::PrimName, last->name, {}};
}

std::optional<Path> Path::parse_anchored_at_root(std::string_view text) {
  PathResult p = parse(text);
  // Admits paths ending in a prim and not starting with '.', so properties, trailing selections,
  // "/" and ".." forms give nothing. "A/B" becomes "/A/B".
  if (!p || !text_is_prim_path(p->str()) || p->str()[0] == '.') return std::nullopt;
  return p->make_absolute(absolute_root());
}

std::vector<Path> root_path_vec() {
  return {Path::absolute_root()};
}

bool path_list_includes(const std::vector<Path>& list, const Path& path, bool exact) {
  // The root covers every path, and in a sorted list of absolute paths it can only be the first
  // entry.
  if (!list.empty() && list[0].is_absolute_root()) return true;
  Path key = path;
  if (path.has_property_part() || has_curly_outside_brackets(path.str())) {
    // The list is matched by plain prim paths, so "/A{v=x}B.y" is looked up as "/A/B".
    key = prefix_path(path, path.prim_path_len()).strip_all_variant_selections();
  }
  // The search needs the list sorted by text, with no entry below another, because only the entry
  // just before the insertion point is tried as an ancestor.
  auto it = std::lower_bound(list.begin(), list.end(), key,
                             [](const Path& a, const Path& b) { return a.str() < b.str(); });
  size_t e = static_cast<size_t>(it - list.begin());
  if (e > 0 && key.has_prefix(list[e - 1])) return true;
  if (e < list.size()) {
    if (list[e] == key) return true;
    // Without exact, a path also counts when something below it is listed: "/A" is included by a
    // list holding "/A/B". Descendants sort directly after their ancestor, so one entry is enough
    // to look at.
    if (!exact && list[e].has_prefix(key)) return true;
  }
  return false;
}

void dedup_paths(std::vector<Path>& paths) {
  // Keeps the first of equal paths and leaves the order of the others unchanged, so the list need
  // not be sorted.
  std::unordered_set<Path> seen;
  auto keep =
      std::remove_if(paths.begin(), paths.end(), [&](const Path& p) { return !seen.insert(p).second; });
  paths.erase(keep, paths.end());
}

}  // namespace rovuvirod::usd::sdf
