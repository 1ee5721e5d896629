/*
 * Renders a parse error for people and for debugging. The display form prints the message, the
 * location and the head line with carets, then the tail line if there is one, with a common number
 * width so that the bars align. The debug form prints the fields of each struct instead.
 */
#include "rovuvirod/usd/usda/parse_error.h"

#include "rovuvirod/usd/tf/debug.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::usda {
namespace {

// Zero counts as one digit; 120 goes to 12, then 1, giving 3.
size_t digits(size_t n) {
  size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

}  // namespace

void write_error_message(std::string& out, const RawError& error) {
  // The trail is read backwards, so the entry added last is printed first: trail "a", "b" with
  // message "m" gives "b: a: m".
  for (auto it = error.trail.rbegin(); it != error.trail.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += error.message;
}

void write_marked_line(std::string& out, const MarkedLine& m, size_t w) {
  std::string number = std::to_string(m.line);
  // The test keeps the unsigned subtraction from wrapping when the number is wider than w.
  if (number.size() < w) out.append(w - number.size(), ' ');
  out += number;
  out += " | ";
  out += m.snippet;
  out += '\n';
  out.append(w, ' ');
  out += " | ";
  size_t carets = 0;
  // There is no increment here because decoding moves pos on. Marker offsets are bytes, but one
  // space or caret is written per character, so two marked two-byte characters get two carets.
  for (size_t pos = 0; pos < m.snippet.size();) {
    size_t at = pos;
    char32_t c = tf::decode_utf8(m.snippet, pos);
    if (at < m.marker_start) {
      // A tab is copied as a tab, so the carets line up at whatever tab width is in use.
      out += c == '\t' ? '\t' : ' ';
    } else if (at < m.marker_end) {
      ++carets;
    }
  }
  // An empty marker, such as one at the end of a line, still shows one caret. No line feed
  // follows; the caller adds it.
  out.append(carets == 0 ? 1 : carets, '^');
}

void ParseError::fmt_display(std::string& out) const {
  // The tail lies below the head, so its number is at least as wide.
  size_t w = digits(tail ? tail->line : head.line);
  out += "error: ";
  write_error_message(out, cause);
  out += "\n --> ";
  if (source_name) {
    out += *source_name;
    out += ':';
  }
  out += std::to_string(head.line);
  out += ':';
  out += std::to_string(head.column);
  out += '\n';
  out.append(w, ' ');
  out += " |\n";
  write_marked_line(out, head, w);
  if (tail) {
    out += '\n';
    // The dots stand for skipped lines: head 3 and tail 5 get them, head 3 and tail 4 do not.
    if (tail->line > head.line + 1) out += "...\n";
    write_marked_line(out, *tail, w);
  }
}

void MarkedLine::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  d.struct_("MarkedLine")
      .field("line", [&] { d.u64(line); })
      .field("column", [&] { d.u64(column); })
      .field("snippet", [&] { d.quoted(snippet); })
      .field("marker",
             [&] {
               d.u64(marker_start);
               d.raw("..");
               d.u64(marker_end);
             })
      .finish();
}

// Also prints the source error, which the display message leaves out.
void RawError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  d.struct_("RawError")
      .field("message", [&] { d.quoted(message); })
      .field("trail",
             [&] {
               auto g = d.list();
               for (const auto& t : trail) g.member([&] { d.quoted(t); });
               g.finish();
             })
      .field("source", [&] { d.optional(source != nullptr, [&] { tf::debug_nested(d, *source); }); })
      .finish();
}

void ParseError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  auto nested = [&](const auto& x) { d.nested(x); };
  d.struct_("ParseError")
      .field("cause", [&] { nested(cause); })
      .field("head", [&] { nested(head); })
      .field("tail", [&] { d.optional(tail.has_value(), [&] { nested(*tail); }); })
      .field("source_name", [&] { d.optional(source_name.has_value(), [&] { d.quoted(*source_name); }); })
      .finish();
}

}  // namespace rovuvirod::usd::usda
