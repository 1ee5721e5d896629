/*
 * Turns the byte span of a parse failure into one or two marked lines. The span's start picks the
 * head line, and a tail line is added when the span's last character lies on a later one. For
 * both, the line is looked up first and the span is then translated into offsets within its
 * snippet. Offsets count bytes, while the column counts characters.
 */
#include "usda/error_location.h"

#include <algorithm>

#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::usda {
namespace {

constexpr size_t kSnippetMax = 160;
constexpr size_t kSnippetLead = 80;

// UTF-8 continuation bytes have the form 10xxxxxx, so the top two bits decide.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

size_t back_to_char_start(std::string_view text, size_t pos) {
  while (pos > 0 && pos < text.size() && is_continuation(text[pos])) --pos;
  return pos;
}

size_t forward_to_char_start(std::string_view text, size_t pos) {
  while (pos < text.size() && is_continuation(text[pos])) ++pos;
  return pos;
}

struct Line {
  size_t start = 0;
  size_t length = 0;
  uint64_t number = 1;
};

Line line_of(std::string_view text, size_t pos) {
  Line l;
  size_t before = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  l.start = before == std::string_view::npos ? 0 : before + 1;
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  // Drops the carriage return of a CRLF ending, so that it stays out of the snippet.
  if (end > l.start && text[end - 1] == '\r') --end;
  l.length = end - l.start;
  l.number = 1 + static_cast<uint64_t>(std::count(text.begin(), text.begin() + l.start, '\n'));
  return l;
}

MarkedLine mark_line(std::string_view text, const Line& l, size_t a, size_t b, bool head) {
  std::string_view line = text.substr(l.start, l.length);
  // Span ends outside the line are clamped to it: 0 before its start, its length past its end.
  size_t mark_end = b < l.start ? 0 : std::min(b, l.start + l.length) - l.start;
  size_t mark_start = 0;
  MarkedLine m;
  m.line = l.number;
  m.column = 1;
  if (head) {
    mark_start = a < l.start ? 0 : std::min(a, l.start + l.length) - l.start;
    m.column = tf::char_count(line.substr(0, mark_start)) + 1;
  }
  if (line.size() <= kSnippetMax) {
    m.snippet = std::string(line);
    m.marker_start = mark_start;
    m.marker_end = mark_end;
    return m;
  }
  // The window is placed around the span's start on the head line and its end on the tail line.
  // With an anchor at 200 in a 500-byte ASCII line, it covers 120 to 280, and a head marker starts
  // at 3 + 80 = 83, counting the leading dots.
  size_t anchor = head ? mark_start : mark_end;
  size_t win_start = back_to_char_start(line, anchor < kSnippetLead ? 0 : anchor - kSnippetLead);
  size_t win_end = forward_to_char_start(line, std::min(win_start + kSnippetMax, line.size()));
  size_t prefix = win_start > 0 ? 3 : 0;
  if (prefix) m.snippet = "...";
  m.snippet.append(line.substr(win_start, win_end - win_start));
  if (win_end < line.size()) m.snippet += "...";
  m.marker_start = prefix + (mark_start > win_start ? mark_start - win_start : 0);
  size_t clipped_end = std::min(win_end, mark_end);
  m.marker_end = clipped_end >= win_start ? clipped_end - win_start + prefix : prefix;
  return m;
}

}  // namespace

ParseError locate_parse_error(RawError cause, std::string_view text, size_t s, size_t e) {
  const size_t len = text.size();
  size_t h;
  if (s < len) {
    h = s;
  } else if (len >= 2) {
    // At the end of input the last character stands in for the position, so that there is a line
    // to show.
    h = back_to_char_start(text, len - 1);
  } else {
    h = 0;
  }
  Line head = line_of(text, h);
  ParseError err(std::move(cause), mark_line(text, head, h, e, /*head=*/true));
  size_t last = std::min(len, e);
  // The end is exclusive, so the last character inside the span decides; a span that stops just
  // after a line feed gets no tail for the next line.
  size_t p = last < 2 ? 0 : back_to_char_start(text, last - 1);
  if (p > head.start && text.substr(head.start, p - head.start).find('\n') != std::string_view::npos) {
    err.tail = mark_line(text, line_of(text, p), s, e, /*head=*/false);
  }
  return err;
}

}  // namespace rovuvirod::usd::usda
