// Compact JSON writer whose caller fixes the order of keys.
//
// Output has no whitespace. Strings escape '"' and '\\', write 0x08 0x09 0x0A
// 0x0C 0x0D as \b \t \n \f \r and the other bytes below 0x20 as \u00xx (lower
// case hex); every other byte (0x7F, UTF-8) is copied unchanged, so the caller
// passes valid UTF-8. Doubles are written by format_json_f64.
//
// The writer appends to a string that the caller owns and that must outlive
// it. Commas are placed by the writer; writing a value where a key is due (or
// the reverse), or closing what is not open, is a fault of the calling code and
// ends the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rovuvirod::common {

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

// A double in this system's JSON form:
// - NaN and the infinities: null;
// - zero: 0.0 or -0.0;
// - otherwise the shortest digits that read back to the same double, sign kept,
//   in fixed notation with a point when 1e-5 <= |x| < 1e16 (0.00001, 0.25,
//   1.0, 250.0, 1000000000000000.0), else as d[.ddd]e(+|-)n with no leading
//   zeros in n (1e-6, 1.5e-7, 1e+16, 2.5e+20).
std::string format_json_f64(double value);
void append_json_f64(std::string& out, double value);
// The same text written at `to`, which has room for kJsonF64Room bytes;
// returns its end.
inline constexpr std::size_t kJsonF64Room = 32;
char* put_json_f64(char* to, double value);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& u64(uint64_t value);
  JsonWriter& i64(int64_t value);
  JsonWriter& f64(double value);

  // Whether one complete value has been written.
  bool done() const { return stack_.empty() && wrote_; }

 private:
  enum class State : uint8_t { array_first, array_next, object_key_first, object_key_next, object_value };
  void before_value();
  void after_value() { wrote_ = true; }

  std::string& out_;
  std::vector<State> stack_;
  bool wrote_ = false;
};

}  // namespace rovuvirod::common
