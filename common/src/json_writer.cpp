#include "rovuvirod/common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "rovuvirod/common/error.h"

namespace rovuvirod::common {
namespace {

template <class T>
void append_integer(std::string& out, T value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    out += '\\';
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 0x08:
        out += 'b';
        break;
      case 0x09:
        out += 't';
        break;
      case 0x0A:
        out += 'n';
        break;
      case 0x0C:
        out += 'f';
        break;
      case 0x0D:
        out += 'r';
        break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text, run);
  out += '"';
}

void append_json_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)nn.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  ROVU_CHECK(ec == std::errc(), "to_chars of a finite double");
  std::string_view text(buf, static_cast<size_t>(end - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits(1, text[0]);
  if (e > 1) digits.append(text.substr(2, e - 2));
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  bool exp_negative = exp_text.front() == '-';
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;

  const int n = static_cast<int>(digits.size());
  if (exponent >= 0 && exponent <= 15) {
    int whole = exponent + 1;
    out.append(digits, 0, static_cast<size_t>(std::min(n, whole)));
    if (whole > n) out.append(static_cast<size_t>(whole - n), '0');
    out += '.';
    if (n > whole)
      out.append(digits, static_cast<size_t>(whole));
    else
      out += '0';
  } else if (exponent < 0 && exponent >= -5) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(std::abs(exponent));
  }
}

std::string format_json_f64(double value) {
  std::string out;
  append_json_f64(out, value);
  return out;
}

void JsonWriter::before_value() {
  if (stack_.empty()) {
    ROVU_CHECK(!wrote_, "JsonWriter: a second top-level value");
    return;
  }
  switch (stack_.back()) {
    case State::array_first:
      stack_.back() = State::array_next;
      break;
    case State::array_next:
      out_ += ',';
      break;
    case State::object_value:
      stack_.back() = State::object_key_next;
      break;
    case State::object_key_first:
    case State::object_key_next:
      ROVU_CHECK(false, "JsonWriter: a value where a key is due");
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  stack_.push_back(State::object_key_first);
  out_ += '{';
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  ROVU_CHECK(!stack_.empty() &&
                 (stack_.back() == State::object_key_first || stack_.back() == State::object_key_next),
             "JsonWriter: end_object without an open object awaiting a key");
  stack_.pop_back();
  out_ += '}';
  after_value();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  stack_.push_back(State::array_first);
  out_ += '[';
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  ROVU_CHECK(!stack_.empty() && (stack_.back() == State::array_first || stack_.back() == State::array_next),
             "JsonWriter: end_array without an open array");
  stack_.pop_back();
  out_ += ']';
  after_value();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  ROVU_CHECK(!stack_.empty() &&
                 (stack_.back() == State::object_key_first || stack_.back() == State::object_key_next),
             "JsonWriter: a key outside an object or where a value is due");
  if (stack_.back() == State::object_key_next) out_ += ',';
  stack_.back() = State::object_value;
  append_json_string(out_, name);
  out_ += ':';
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  after_value();
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  after_value();
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t value) {
  before_value();
  append_integer(out_, value);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t value) {
  before_value();
  append_integer(out_, value);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::f64(double value) {
  before_value();
  append_json_f64(out_, value);
  after_value();
  return *this;
}

}  // namespace rovuvirod::common
