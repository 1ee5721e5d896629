/*
 * Pulls JSON out of a text one token at a time, driven by the caller, without building a tree. The
 * caller peeks at or reads a value, opens a container and then alternates next_element or next_key
 * with reading what follows, until finish confirms that nothing but whitespace is left. The calls
 * share a cursor, a stack of open containers and a flag that says whether a value is due; a call
 * out of turn trips a check, while bad input comes back as an error. The first such error is kept
 * and returned by later reads, so reading can't resume after a failure.
 */
#include "rovuvirod/common/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "describe.h"
#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/common/utf8.h"

namespace rovuvirod::common {
namespace {

constexpr size_t kQuotedMax = detail::kQuotedMax;

std::string_view kind_phrase(JsonKind kind) {
  switch (kind) {
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      return "a boolean";
    case JsonKind::number:
      return "a number";
    case JsonKind::string:
      return "a string";
    case JsonKind::array:
      return "an array";
    case JsonKind::object:
      return "an object";
  }
  return "a value";
}

// Gives 0 to 15 for a hex digit in either case, and -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A number as written, for messages (numbers are ASCII once scanned).
std::string_view bounded(std::string_view number) {
  // Cut to kQuotedMax bytes, so that a number of a million digits can't make a message of that
  // size.
  return number.substr(0, kQuotedMax);
}

// Counts lines from the start of the text, so the cost grows with the offset; it runs when an
// error is built or a position is asked for, not per token. The column counts bytes from 1, not
// characters: in "ab\ncd" offset 4 is the 'd', line_start is 3 and the column is 4 - 3 + 1 = 2.
JsonPosition position_of(std::string_view text, size_t offset) {
  JsonPosition p;
  size_t line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = static_cast<uint32_t>(offset - line_start + 1);
  return p;
}

Error positioned_error(std::string_view text, size_t offset, std::string_view message) {
  JsonPosition p = position_of(text, offset);
  std::string full(message);
  full += " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
  return Error{ErrorKind::invalid_argument, std::move(full)};
}

}  // namespace

JsonReader::JsonReader(std::string_view text, JsonLimits limits) : text_(text), limits_(limits) {
  // A constructor can't return the error, so fail_at stores it and the first read reports it
  // before parsing anything.
  if (text_.size() > limits_.max_bytes)
    fail_at(limits_.max_bytes, "document larger than " + std::to_string(limits_.max_bytes) + " bytes");
}

// Stores the first error and returns it from then on: a later failure neither replaces it nor
// computes a position.
std::unexpected<Error> JsonReader::fail_at(size_t offset, std::string_view message) {
  if (!error_) error_ = positioned_error(text_, offset, message);
  return std::unexpected(*error_);
}

// Names the byte at pos_, so pos_ must already stand on the offending one.
std::unexpected<Error> JsonReader::fail_found(std::string_view expected) {
  std::string message = "expected ";
  message += expected;
  message += pos_ < text_.size() ? ", found " + detail::describe_byte(static_cast<unsigned char>(text_[pos_]))
                                 : ", found the end of the input";
  return fail_at(pos_, message);
}

JsonPosition JsonReader::position() const {
  return position_of(text_, pos_);
}

// For a value that parsed well but that the caller refuses; it points at the last token peeked at
// or key read. The error is not stored in the reader, so the caller has to stop by itself.
Error JsonReader::error_here(std::string_view message) const {
  return positioned_error(text_, token_start_, message);
}

void JsonReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
}

// Classifies the value by its first byte without consuming it, so it may be called again before
// the read. The rest of the token is not looked at: "nope" counts as null here and is refused by
// read_null.
Result<JsonKind> JsonReader::peek() {
  if (error_) return std::unexpected(*error_);
  ROVU_CHECK(expect_value_, "JsonReader: a value read where none is due");
  skip_whitespace();
  // Set after the whitespace, so that error_here points at the value itself, even once pos_ has
  // moved past it.
  token_start_ = pos_;
  if (pos_ >= text_.size()) return fail_found("a value");
  switch (text_[pos_]) {
    case 'n':
      return JsonKind::null;
    case 't':
    case 'f':
      return JsonKind::boolean;
    case '"':
      return JsonKind::string;
    case '[':
      return JsonKind::array;
    case '{':
      return JsonKind::object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return JsonKind::number;
    default:
      return fail_found("a value");
  }
}

// On success pos_ is on the first byte of a token of that kind, since peek has skipped the
// whitespace; the read methods and open rely on this.
Status JsonReader::expect(JsonKind kind) {
  JsonKind found = ROVU_TRY(peek());
  if (found != kind) {
    std::string message = "expected ";
    message += kind_phrase(kind);
    message += ", found ";
    message += kind_phrase(found);
    return fail_at(pos_, message);
  }
  return {};
}

Status JsonReader::read_null() {
  ROVU_TRY(expect(JsonKind::null));
  // Near the end of the text substr returns what is left, so a cut-off "nul" compares unequal. A
  // letter right behind the word, as in "nullx", is left for the next structural call to refuse.
  if (text_.substr(pos_, 4) != "null") return fail_at(pos_, "invalid literal");
  pos_ += 4;
  // Marks the value as read: next_element, next_key and finish check this flag before they go on.
  expect_value_ = false;
  return {};
}

Result<bool> JsonReader::read_bool() {
  ROVU_TRY(expect(JsonKind::boolean));
  bool value = text_[pos_] == 't';
  std::string_view word = value ? "true" : "false";
  if (text_.substr(pos_, word.size()) != word) return fail_at(pos_, "invalid literal");
  pos_ += word.size();
  expect_value_ = false;
  return value;
}

Result<std::string> JsonReader::read_string() {
  ROVU_TRY(expect(JsonKind::string));
  std::string value = ROVU_TRY(scan_string());
  expect_value_ = false;
  return value;
}

// At the opening quote; leaves pos_ after the closing one.
Result<std::string> JsonReader::scan_string() {
  // The offset of the opening quote is kept because an unterminated string is reported there, not
  // at the end of the text.
  const size_t open = pos_++;
  std::string out;
  // Start of the bytes not yet copied. Plain bytes just move pos_ and are appended in one piece at
  // the next escape or the closing quote.
  size_t run = pos_;
  while (true) {
    if (pos_ >= text_.size()) return fail_at(open, "unterminated string");
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out.append(text_, run, pos_ - run);
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      return fail_at(pos_,
                     std::string("control character U+00") + kHex[c >> 4] + kHex[c & 15] + " in string");
    }
    if (c >= 0x80) {
      // Steps over a whole sequence at once, so its later bytes are not taken for the start of
      // another; a length of 0 means it is malformed.
      size_t n = utf8_sequence_length(text_.substr(pos_));
      if (n == 0) return fail_at(pos_, "invalid UTF-8 in string");
      pos_ += n;
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    // The pending bytes go out before the decoded character, to keep the order.
    out.append(text_, run, pos_ - run);
    const size_t escape = pos_;
    if (pos_ + 1 >= text_.size()) return fail_at(open, "unterminated string");
    char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // The value of four hex digits, or -1 when the text ends too soon or one is no hex digit.
        // It does not move pos_.
        auto read_hex4 = [&](size_t at) -> int {
          if (at + 4 > text_.size()) return -1;
          int v = 0;
          for (size_t i = 0; i < 4; ++i) {
            int h = hex_value(text_[at + i]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          return v;
        };
        int unit = read_hex4(pos_);
        if (unit < 0) return fail_at(escape, "invalid \\u escape");
        pos_ += 4;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return fail_at(escape, "lone surrogate " + std::string(text_.substr(escape, 6)));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          int low = -1;
          if (text_.substr(pos_, 2) == "\\u") low = read_hex4(pos_ + 2);
          if (low < 0xDC00 || low > 0xDFFF)
            return fail_at(escape, "lone surrogate " + std::string(text_.substr(escape, 6)));
          pos_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return fail_at(escape, "invalid escape " + detail::quoted(text_.substr(escape, 2)));
    }
    run = pos_;
  }
}

// At the first character of a number; leaves pos_ after it.
Result<std::string_view> JsonReader::scan_number() {
  const size_t start = pos_;
  // Takes in whatever could belong to a number before the grammar is checked, so the message shows
  // all of a bad one: in "1.2.3" the checks stop at i = 3 while the run is 5 long, and the whole
  // run is quoted.
  size_t end = start;
  while (end < text_.size()) {
    char c = text_[end];
    if (!is_digit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
    ++end;
  }
  std::string_view run = text_.substr(start, end - start);
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  size_t i = 0;
  // False when there is no digit to step over, which is how "-", "1." and "1e" are refused.
  auto digits = [&] {
    size_t from = i;
    while (i < run.size() && is_digit(run[i])) ++i;
    return i > from;
  };
  bool ok = true;
  if (i < run.size() && run[i] == '-') ++i;
  if (i < run.size() && run[i] == '0') {
    ++i;
    // A zero ends the integer part: "0.5" goes on to the fraction, "012" and "-01" fail.
    if (i < run.size() && is_digit(run[i]))
      return fail_at(start, "number with a leading zero: " + std::string(bounded(run)));
  } else {
    ok = digits();
  }
  if (ok && i < run.size() && run[i] == '.') {
    ++i;
    ok = digits();
  }
  if (ok && i < run.size() && (run[i] == 'e' || run[i] == 'E')) {
    ++i;
    if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
    ok = digits();
  }
  if (!ok || i != run.size()) return fail_at(start, "invalid number " + std::string(bounded(run)));
  pos_ = end;
  return run;
}

// The result is a view into the text being read, not a copy. Its grammar has been checked, its
// range has not.
Result<std::string_view> JsonReader::read_number_text() {
  ROVU_TRY(expect(JsonKind::number));
  std::string_view text = ROVU_TRY(scan_number());
  expect_value_ = false;
  return text;
}

template <class T>
Result<T> JsonReader::read_integer() {
  ROVU_TRY(expect(JsonKind::number));
  const size_t start = pos_;
  std::string_view text = ROVU_TRY(scan_number());
  const std::string shown(bounded(text));
  // Tested before the conversion so the message can name the cause; "-0" is refused for unsigned
  // types as well.
  if (std::is_unsigned_v<T> && text.front() == '-')
    return fail_at(start, "expected an unsigned integer, found " + shown);
  // Judged by spelling, not by value: "1.0" and "1e3" are refused though both are whole numbers.
  if (text.find('.') != std::string_view::npos)
    return fail_at(start, "expected an integer, found a fraction: " + shown);
  if (text.find_first_of("eE") != std::string_view::npos)
    return fail_at(start, "expected an integer, found an exponent: " + shown);
  T value = 0;
  // What is left is digits with perhaps a minus, so from_chars consumes it all and fails on
  // overflow alone: 4294967296 read as uint32_t reports the range [0, 4294967295].
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc())
    return fail_at(start, "integer out of range [" + std::to_string(std::numeric_limits<T>::min()) + ", " +
                              std::to_string(std::numeric_limits<T>::max()) + "]: " + shown);
  expect_value_ = false;
  return value;
}

Result<uint64_t> JsonReader::read_u64() {
  return read_integer<uint64_t>();
}
Result<uint32_t> JsonReader::read_u32() {
  return read_integer<uint32_t>();
}
Result<int64_t> JsonReader::read_i64() {
  return read_integer<int64_t>();
}

Result<double> JsonReader::read_f64() {
  ROVU_TRY(expect(JsonKind::number));
  const size_t start = pos_;
  std::string_view text = ROVU_TRY(scan_number());
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number such as 1e400 passes the grammar but does not fit a double, which from_chars reports
  // in ec.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return fail_at(start, "number out of range: " + std::string(bounded(text)));
  expect_value_ = false;
  return value;
}

Status JsonReader::open(bool object) {
  ROVU_TRY(expect(object ? JsonKind::object : JsonKind::array));
  // With max_depth 2, "[[1]]" is read, and a third '[' inside it fails at its own position.
  if (depth_ >= limits_.max_depth)
    return fail_at(pos_, "nesting deeper than " + std::to_string(limits_.max_depth));
  ++pos_;
  // Frames stay in stack_ after their container closes and are reused at the same depth. So
  // depth_, not the size of stack_, tells what is open, and what the previous container left in
  // the frame must be reset.
  if (stack_.size() <= depth_) stack_.emplace_back();
  Frame& frame = stack_[depth_++];
  frame.object = object;
  frame.first = true;
  frame.keys.clear();
  expect_value_ = false;
  return {};
}

// Expects pos_ on the closing bracket and a container open, which both callers have established.
void JsonReader::close() {
  ++pos_;
  --depth_;
  expect_value_ = false;
}

Status JsonReader::begin_array() {
  return open(false);
}
Status JsonReader::begin_object() {
  return open(true);
}

// True means that an element is due and must be read before the next call; false means that the
// bracket is consumed and the array closed.
Result<bool> JsonReader::next_element() {
  if (error_) return std::unexpected(*error_);
  ROVU_CHECK(depth_ > 0 && !stack_[depth_ - 1].object && !expect_value_,
             "JsonReader: next_element outside an array or before its element was read");
  Frame& frame = stack_[depth_ - 1];
  skip_whitespace();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    close();
    return false;
  }
  if (!frame.first) {
    if (pos_ >= text_.size() || text_[pos_] != ',') return fail_found("',' or ']'");
    // Once the comma is taken another element must follow: for "[1,]" this call returns true and
    // the next peek fails on the ']'.
    ++pos_;
  }
  frame.first = false;
  expect_value_ = true;
  return true;
}

// An empty optional means the object is closed. With a key, the colon is consumed too and the
// value is due next.
Result<std::optional<std::string>> JsonReader::next_key() {
  if (error_) return std::unexpected(*error_);
  ROVU_CHECK(depth_ > 0 && stack_[depth_ - 1].object && !expect_value_,
             "JsonReader: next_key outside an object or before the last key's value was read");
  Frame& frame = stack_[depth_ - 1];
  skip_whitespace();
  if (pos_ < text_.size() && text_[pos_] == '}' && frame.first) {
    close();
    return std::optional<std::string>();
  }
  if (!frame.first) {
    if (pos_ < text_.size() && text_[pos_] == '}') {
      close();
      return std::optional<std::string>();
    }
    if (pos_ >= text_.size() || text_[pos_] != ',') return fail_found("',' or '}'");
    ++pos_;
    skip_whitespace();
  }
  frame.first = false;
  // After a comma a '}' is not taken as the end, so {"a":1,} fails here.
  if (pos_ >= text_.size() || text_[pos_] != '"') return fail_found("a key");
  token_start_ = pos_;
  std::string key = ROVU_TRY(scan_string());
  if (!repeated_keys_ && !frame.keys.insert(key).second)
    return fail_at(token_start_, "duplicate key " + detail::quoted(key));
  skip_whitespace();
  if (pos_ >= text_.size() || text_[pos_] != ':') return fail_found("':' after a key");
  ++pos_;
  expect_value_ = true;
  return std::optional<std::string>(std::move(key));
}

// Reads an object whose keys must all be listed in fields, in whatever order they come, handing
// each value to its field's reader. A field is matched by linear search.
Status JsonReader::read_record(std::span<const JsonField> fields) {
  ROVU_TRY(begin_object());
  std::vector<bool> seen(fields.size());
  while (true) {
    std::optional<std::string> key = ROVU_TRY(next_key());
    if (!key) break;
    size_t index = 0;
    while (index < fields.size() && fields[index].key != *key) ++index;
    if (index == fields.size()) return fail_at(token_start_, "unknown key " + detail::quoted(*key));
    seen[index] = true;
    const JsonField& field = fields[index];
    // A null for an optional field is consumed here and its reader is not called, which leaves the
    // target as it was. For a required field the null goes to the reader.
    if (field.presence == JsonField::optional && ROVU_TRY(peek()) == JsonKind::null) {
      ROVU_TRY(read_null());
      continue;
    }
    ROVU_TRY(field.read());
    // Comes before the check below: a reader that dropped an error may have left its value unread,
    // and that is bad input, not misuse.
    if (error_) return std::unexpected(*error_);
    ROVU_CHECK(!expect_value_, "JsonReader: a record field's reader left its value unread");
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == JsonField::required && !seen[i])
      return fail_at(pos_ - 1, "missing key " + detail::quoted(fields[i].key));
  }
  return {};
}

// Skips one value of any kind, still checking its syntax, without recursion: the reader's own
// depth_ tells when the value is complete. For [1,{}] at depth 0 the depth goes 1, 2, 1 and back
// to 0, which ends the loop.
Status JsonReader::skip_value() {
  const uint32_t base = depth_;
  do {
    if (depth_ > base) {
      bool more = stack_[depth_ - 1].object ? ROVU_TRY(next_key()).has_value() : ROVU_TRY(next_element());
      // The container has just closed; continue jumps to the loop condition, which ends the loop
      // if it was the outermost one.
      if (!more) continue;
    }
    switch (ROVU_TRY(peek())) {
      case JsonKind::null:
        ROVU_TRY(read_null());
        break;
      case JsonKind::boolean:
        ROVU_TRY(read_bool());
        break;
      case JsonKind::number:
        ROVU_TRY(read_number_text());
        break;
      case JsonKind::string:
        ROVU_TRY(read_string());
        break;
      case JsonKind::array:
        ROVU_TRY(begin_array());
        break;
      case JsonKind::object:
        ROVU_TRY(begin_object());
        break;
    }
  } while (depth_ > base);
  return {};
}

Status JsonReader::finish() {
  if (error_) return std::unexpected(*error_);
  ROVU_CHECK(depth_ == 0 && !expect_value_, "JsonReader: finish before the value was read");
  skip_whitespace();
  // Refuses anything after the top-level value, such as the second number in "1 2".
  if (pos_ != text_.size())
    return fail_at(pos_, "unexpected " + detail::describe_byte(static_cast<unsigned char>(text_[pos_])) +
                             " after the value");
  return {};
}

}  // namespace rovuvirod::common
