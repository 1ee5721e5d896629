/*
 * Builds debug text by appending to a string, either on one line or with each member on its own
 * line, indented four spaces per level. A group raises the shared depth when constructed and
 * lowers it in finish, so each group needs exactly one finish call. The opening bracket waits for
 * the first member, which lets a struct without fields print as its bare name.
 */
#include "rovuvirod/usd/tf/debug.h"

#include <charconv>
#include <cmath>

#include "rovuvirod/usd/tf/number_text.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::tf {
namespace {

template <class F>
void write_debug_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  // NaN has already returned, so its sign is not printed; zero keeps its sign and gives "-0.0".
  if (std::signbit(v)) out += '-';
  F m = std::fabs(v);
  if (std::isinf(m)) {
    out += "inf";
    return;
  }
  if (m == 0) {
    out += "0.0";
    return;
  }
  ShortestDigits d = shortest_digits(m);
  // Very large or small values take exponent form: 0.000015 has the digits 15 and prints as
  // 1.5e-5, while a single digit gets no point, as in 1e16.
  if (m >= F(1e16) || m < F(1e-4)) {
    out += d.digits[0];
    if (d.count > 1) {
      out += '.';
      out.append(d.digits + 1, d.count - 1);
    }
    out += 'e';
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, d.exponent);
    out.append(buf, r.ptr);
    return;
  }
  write_plain_decimal(out, d, 1);
}

}  // namespace

void write_debug_f64(std::string& out, double v) {
  write_debug_float(out, v);
}
void write_debug_f32(std::string& out, float v) {
  write_debug_float(out, v);
}

void DebugOut::i64(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void DebugOut::u64(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void DebugOut::f64(double v) {
  write_debug_f64(out_, v);
}
void DebugOut::f32(float v) {
  write_debug_f32(out_, v);
}
void DebugOut::quoted(std::string_view text) {
  write_debug_quoted(out_, text);
}

void DebugOut::nested_text(std::string_view text) {
  if (!multi_) {
    out_ += text;
    return;
  }
  for (char c : text) {
    out_ += c;
    // Text with its own line breaks is shifted to the current level: at depth 2, eight spaces
    // follow each newline.
    if (c == '\n') out_.append(static_cast<size_t>(depth_) * 4, ' ');
  }
}

void DebugOut::newline_indent() {
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * 4, ' ');
}

DebugOut::Group::Group(DebugOut& d, std::string_view open, std::string_view close, bool spaced)
    : d_(d), open_(open), close_(close), spaced_(spaced) {
  ++d_.depth_;
}

void DebugOut::Group::begin_member() {
  if (!any_) d_.out_ += open_;
  if (d_.multi_) {
    d_.newline_indent();
  } else if (any_) {
    d_.out_ += ", ";
  } else if (spaced_) {
    d_.out_ += ' ';
  }
  any_ = true;
}

void DebugOut::Group::end_member() {
  if (d_.multi_) d_.out_ += ',';
}

void DebugOut::Group::finish() {
  // Lowered before the closing newline, so that the bracket lines up with the line that opened the
  // group.
  --d_.depth_;
  if (!any_) {
    // A struct without fields is its bare name; other groups stay empty: "[]".
    if (!spaced_) {
      d_.out_ += open_;
      d_.out_ += close_;
    }
    return;
  }
  if (d_.multi_) {
    d_.newline_indent();
  } else if (spaced_) {
    d_.out_ += ' ';
  }
  d_.out_ += close_;
}

DebugOut::Group DebugOut::struct_(std::string_view name) {
  out_ += name;
  return Group(*this, " {", "}", true);
}

DebugOut::Group DebugOut::tuple(std::string_view name) {
  out_ += name;
  return Group(*this, "(", ")", false);
}

DebugOut::Group DebugOut::list() {
  return Group(*this, "[", "]", false);
}
DebugOut::Group DebugOut::map() {
  return Group(*this, "{", "}", false);
}

}  // namespace rovuvirod::usd::tf
