/*
 * Writes strings, asset references and layer offsets in the text format's syntax, appending to the
 * caller's buffer without clearing it.
 */
#include "rovuvirod/usd/usda/literals.h"

#include <cmath>

#include "rovuvirod/usd/tf/number_text.h"

namespace rovuvirod::usd::usda {

void write_quoted_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool has_double = text.find('"') != std::string_view::npos;
  bool has_single = text.find('\'') != std::string_view::npos;
  // Single quotes are used only when the text holds double quotes and no single ones, which spares
  // the escapes: say "hi" becomes 'say "hi"'.
  char quote = has_double && !has_single ? '\'' : '"';
  bool triple = text.find('\n') != std::string_view::npos;
  out.append(triple ? 3 : 1, quote);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      // Escaped in the triple form too, so quotes in the text cannot close it.
      out += '\\';
      out += quote;
    } else if (c == '\n') {
      if (triple) {
        out += '\n';
      } else {
        out += "\\n";
      }
    } else if (c < 32 || c == 127) {
      // Two digits are written, as the reader takes at most two, so a digit that follows stays
      // text. Byte 27 becomes \x1b; bytes from 128 up pass unchanged.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  out.append(triple ? 3 : 1, quote);
}

void write_asset_path(std::string& out, std::string_view text) {
  // An @ in the path would end the short form early.
  std::string_view delim = text.find('@') != std::string_view::npos ? "@@@" : "@";
  out += delim;
  out += text;
  out += delim;
}

void write_layer_offset(std::string& out, double offset, double scale, bool block, size_t level) {
  if (std::isfinite(offset) && std::isfinite(scale) && std::fabs(offset) < 1e-6 &&
      std::fabs(scale - 1) < 1e-6)
    return;
  // At least one is true after the return above, so the parentheses are never empty.
  bool has_offset = !(offset == 0), has_scale = !(scale == 1);
  auto entry_start = [&] {
    if (block) out.append(level * 4, ' ');
  };
  if (!block) out += " (";
  if (has_offset) {
    entry_start();
    out += "offset = ";
    tf::write_double(out, offset);
    if (block) out += '\n';
  }
  if (has_scale) {
    if (!block && has_offset) out += "; ";
    entry_start();
    out += "scale = ";
    tf::write_double(out, scale);
    if (block) out += '\n';
  }
  if (!block) out += ')';
}

}  // namespace rovuvirod::usd::usda
