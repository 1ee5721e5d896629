// Strict pull reader of JSON (RFC 8259) for outside input.
//
// The input is treated as hostile: its size and nesting are limited, strings
// must be valid UTF-8 (escapes decoded exactly, lone surrogates refused), an
// object may not repeat a key, numbers are read only into types that hold them
// exactly, and nothing but whitespace may follow the document. Memory and time
// stay linear in the input; nothing recurses on the input's nesting.
//
// Every error is ErrorKind::invalid_argument with a message that names what is
// at fault and ends with " at line L column C": the 1-based line (counted by
// '\n') and byte column where reading stopped, which is the start of the
// offending token (a key, a number, an escape, a stray byte). The first error
// is sticky: every later call returns it again.
//
// The reader borrows the text, which must outlive it.
//
// Typical use:
//   JsonReader r(text, {.max_bytes = 1 << 20});
//   ROVU_TRY(r.read_record({
//       {"name", JsonField::required, [&]() -> Status { name = ROVU_TRY(r.read_string()); return {}; }},
//       {"size", JsonField::optional, [&]() -> Status { size = ROVU_TRY(r.read_u64()); return {}; }},
//   }));
//   ROVU_TRY(r.finish());
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::common {

struct JsonLimits {
  size_t max_bytes = 64u << 20;  // longest document accepted
  uint32_t max_depth = 128;      // most arrays and objects open at once
};

enum class JsonKind : uint8_t { null, boolean, number, string, array, object };

struct JsonPosition {
  uint32_t line = 1;    // 1-based, counted by '\n'
  uint32_t column = 1;  // 1-based, in bytes
};

// One key of a record read by JsonReader::read_record. `read` consumes the
// key's value from the reader (and may fail).
struct JsonField {
  enum Presence : uint8_t {
    required,  // must be present; its value is handed to `read`, even null
    optional,  // may be missing or null; `read` sees only non-null values
  };
  std::string_view key;
  Presence presence = required;
  std::function<Status()> read;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text, JsonLimits limits = {});

  // The kind of the next value, without consuming it.
  Result<JsonKind> peek();

  Status read_null();
  Result<bool> read_bool();
  Result<std::string> read_string();

  // Integers as written: no fraction, no exponent, no leading zero, in range;
  // the unsigned reads refuse a minus sign (also "-0").
  Result<uint64_t> read_u64();
  Result<uint32_t> read_u32();
  Result<int64_t> read_i64();
  // Any number, rounded to the nearest double; out of range (1e400, 1e-400) is refused.
  Result<double> read_f64();
  // The number's text exactly as written, checked against the JSON grammar.
  Result<std::string_view> read_number_text();

  // Arrays: begin_array(), then while next_element() is true, read one value.
  Status begin_array();
  Result<bool> next_element();

  // Objects: begin_object(), then while next_key() gives a key, read its value.
  // A key seen before in the same object is refused, unless repeats are allowed.
  Status begin_object();
  Result<std::optional<std::string>> next_key();

  // Reads a whole object whose keys are all among `fields`: an unknown key, a
  // missing required key or a repeated key is refused, naming the key.
  Status read_record(std::span<const JsonField> fields);
  Status read_record(std::initializer_list<JsonField> fields) {
    return read_record(std::span<const JsonField>(fields.begin(), fields.size()));
  }

  // Consumes the next value whatever it is, with the same checks.
  Status skip_value();

  // Succeeds when only JSON whitespace follows the value read.
  Status finish();

  // From now on an object may repeat a key: next_key hands it over again,
  // and what the repeat means is the caller's (for formats that give it one).
  void allow_repeated_keys() { repeated_keys_ = true; }

  // Where reading stands now (the next byte to read).
  JsonPosition position() const;
  // An error of the caller's own about the value just read or about to be read,
  // in the reader's form: "<message> at line L column C" (the position of the
  // start of the last value or key begun).
  Error error_here(std::string_view message) const;

 private:
  struct Frame {
    bool object = false;
    bool first = true;
    std::unordered_set<std::string> keys;  // of an object, for duplicate refusal
  };

  std::unexpected<Error> fail_at(size_t offset, std::string_view message);
  std::unexpected<Error> fail_found(std::string_view expected);
  void skip_whitespace();
  Status expect(JsonKind kind);
  Status open(bool object);
  void close();
  Result<std::string> scan_string();
  Result<std::string_view> scan_number();
  template <class T>
  Result<T> read_integer();

  std::string_view text_;
  JsonLimits limits_;
  size_t pos_ = 0;
  size_t token_start_ = 0;
  std::vector<Frame> stack_;
  uint32_t depth_ = 0;        // frames in use; stack_ keeps spare frames for reuse
  bool expect_value_ = true;  // a value may be read now
  bool repeated_keys_ = false;
  std::optional<Error> error_;
};

}  // namespace rovuvirod::common
