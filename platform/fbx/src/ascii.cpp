// ASCII FBX (6.x and 7.x): "Name: value, value, ... { children }" with ';'
// comments. A value list may run over several lines after commas. FBX 7
// arrays "*N { a: ... }" and long numeric lists become one array value of
// doubles on their record.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"

namespace rovuvirod::platform::fbx {
namespace {

// Digits, '-' and '.' count too, so a bare number such as 12 passes as a name by its characters;
// what makes it a record name is the ':' that peek_name demands right after it.
bool is_name_char(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '|' ||
         c == '-' || c == '.';
}

// Cursor over the input bytes. skip_space moves p itself, while peek_name only looks ahead and
// leaves it to the caller to set p to `after`, so a failed peek costs nothing.
struct Lexer {
  std::span<const uint8_t> d;
  size_t p = 0;

  bool at_end() const { return p >= d.size(); }
  void skip_space() {
    while (p < d.size()) {
      uint8_t c = d[p];
      // The newline that ends a comment is left for the next turn of the loop. Quoted strings are
      // scanned by read_token and never pass through here, so a ';' inside quotes stays text.
      if (c == ';') {
        while (p < d.size() && d[p] != '\n') ++p;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xEF || c == 0xBB || c == 0xBF) {
        ++p;
      } else {
        break;
      }
    }
  }
  // A record name: letters... then ':' directly.
  bool peek_name(std::string_view& name, size_t& after) const {
    size_t q = p;
    while (q < d.size() && is_name_char(d[q])) ++q;
    if (q == p || q >= d.size() || d[q] != ':') return false;
    name = {reinterpret_cast<const char*>(&d[p]), q - p};
    after = q + 1;
    return true;
  }
  [[noreturn]] void error(const char* what) {
    size_t line = 1;
    // Lines are counted only when an error is raised, from the start of the input up to p, so the
    // lexer keeps no line counter in step.
    for (size_t i = 0; i < p && i < d.size(); ++i) line += d[i] == '\n';
    fail(ErrorType::malformed, "ASCII FBX: %s at line %zu", what, line);
  }
};

// Returns false, leaving `v` untouched, when the text is not wholly a number; read_values then
// keeps it as a bare word. "1-2" passes the character test but from_chars stops before the end, so
// it is refused.
bool parse_number(std::string_view t, DValue& v) {
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = b + t.size();
  bool real = false;
  for (char c : t) {
    if (c == '.' || c == 'e' || c == 'E')
      real = true;
    else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9')))
      return false;
  }
  if (!real) {
    int64_t i = 0;
    // from_chars accepts no leading '+', hence the skip. Digits that overflow int64_t fail here
    // and fall through to the double parse below.
    auto r = std::from_chars(b + (*b == '+'), e, i);
    if (r.ec == std::errc() && r.ptr == e) {
      v.kind = VKind::integer;
      v.i = i;
      return true;
    }
  }
  double d = 0;
  auto r = std::from_chars(b + (*b == '+'), e, d);
  if (r.ptr != e) return false;
  if (r.ec == std::errc::result_out_of_range)
    d = (*b == '-') ? -HUGE_VAL : HUGE_VAL;
  else if (r.ec != std::errc())
    return false;
  v.kind = VKind::real;
  v.d = d;
  return true;
}

struct Parser {
  Lexer lx;
  Doc& doc;
  uint32_t depth_limit;
  List<double> nums;  // the numeric run of the current value list

  // A value token: a quoted string, '*N', or a bare run of characters.
  bool read_token(std::string_view& tok, bool& quoted) {
    lx.skip_space();
    if (lx.at_end()) return false;
    size_t s = lx.p;
    quoted = false;
    if (lx.d[s] == '"') {
      size_t q = s + 1;
      while (q < lx.d.size() && lx.d[q] != '"') ++q;
      if (q >= lx.d.size()) lx.error("unterminated string");
      // The view excludes the quotes and points into the input, as do bare tokens and record
      // names, so the input bytes must outlive the Doc. No escape sequences are decoded.
      tok = {reinterpret_cast<const char*>(&lx.d[s + 1]), q - s - 1};
      lx.p = q + 1;
      quoted = true;
      return true;
    }
    size_t q = s;
    while (q < lx.d.size()) {
      uint8_t c = lx.d[q];
      if (c == ',' || c == '{' || c == '}' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
          c == '"')
        break;
      ++q;
    }
    // Nothing was consumed: the cursor stands on ',', '{' or '}'. read_values has already stopped
    // at braces, so there this means a stray comma, as in "1,,2", and ends in an error.
    if (q == s) return false;
    tok = {reinterpret_cast<const char*>(&lx.d[s]), q - s};
    lx.p = q;
    return true;
  }

  // Moves the run in `nums` into one array value whose bytes live in a buffer held by doc.owned,
  // so they survive the clear of `nums`. An empty run adds no value, and callers that need an
  // array must supply an empty one.
  void flush_numbers(List<DValue>& vals, bool as_array) {
    if (nums.empty()) return;
    if (as_array) {
      doc.owned.emplace_back(nums.size() * sizeof(double));
      Buffer& out = doc.owned.back();
      std::memcpy(out.data(), nums.data(), out.size());
      DValue a;
      a.kind = VKind::array;
      a.type = 'd';
      a.count = nums.size();
      a.bytes = {out.data(), out.size()};
      vals.push_back(a);
    }
    nums.clear();
  }

  // Values after "Name:" up to the end of the list.
  void read_values(List<DValue>& vals) {
    vals.clear();
    nums.clear();
    bool numeric_only = true;
    for (;;) {
      lx.skip_space();
      if (lx.at_end()) break;
      uint8_t c = lx.d[lx.p];
      if (c == '{' || c == '}') break;
      std::string_view nm;
      size_t after;
      // This has to come before read_token: a bare token does not stop at ':', so the next
      // record's "Name:" would be swallowed as a value after a trailing comma.
      if (lx.peek_name(nm, after)) break;
      std::string_view tok;
      bool quoted;
      if (!read_token(tok, quoted)) lx.error("unexpected character");
      DValue v;
      if (quoted) {
        v.kind = VKind::string;
        v.bytes = {reinterpret_cast<const uint8_t*>(tok.data()), tok.size()};
      } else if (!parse_number(tok, v)) {
        v.kind = VKind::string;  // bare words: T, Y, U, s, *N, nan...
        v.bytes = {reinterpret_cast<const uint8_t*>(tok.data()), tok.size()};
        // These spellings fail parse_number because of their letters or '#'. "1.#INF" becomes
        // infinity and "-1.#IND" becomes NaN.
        if (tok == "nan" || tok == "-nan" || tok == "inf" || tok == "-inf" || tok.starts_with("-1.#") ||
            tok.starts_with("1.#")) {
          v.kind = VKind::real;
          v.d = tok.find("inf") != std::string_view::npos || tok.find("INF") != std::string_view::npos
                    ? (tok[0] == '-' ? -HUGE_VAL : HUGE_VAL)
                    : std::nan("");
        }
      }
      if (v.is_number()) {
        // `nums` receives every number, while `vals` stops at 16 as long as the list is purely
        // numeric, which avoids building a DValue for each entry of a long list.
        nums.push_back(v.as_real());
        if (numeric_only && vals.size() < 16)
          vals.push_back(v);
        else if (numeric_only) {
          // Long numeric list: keep only the running doubles.
        } else {
          vals.push_back(v);
        }
      } else {
        // With 20 numbers and then a word, `vals` holds 16 and `nums` 20, so all 20 are rebuilt
        // from the doubles, integers included, before the word is added. With 16 or fewer nothing
        // was dropped and the original kinds stay.
        if (numeric_only && nums.size() > vals.size()) {
          // Restore the numbers dropped while the list looked numeric.
          vals.clear();
          for (double d : nums) {
            DValue n;
            n.kind = VKind::real;
            n.d = d;
            vals.push_back(n);
          }
        }
        numeric_only = false;
        vals.push_back(v);
      }
      lx.skip_space();
      if (!lx.at_end() && lx.d[lx.p] == ',') {
        ++lx.p;
        continue;
      }
      break;
    }
    // 16 numbers stay separate values; 17 become a single array value.
    if (numeric_only && nums.size() > 16) {
      vals.clear();
      flush_numbers(vals, true);
    }
    // The array block branch of parse() refills `nums` and relies on finding it empty.
    nums.clear();
  }

  void parse() {
    doc.nodes.push_back(DNode{});
    List<uint32_t> stack;
    stack.push_back(0);
    List<DValue> vals;
    for (;;) {
      lx.skip_space();
      if (lx.at_end()) break;
      uint8_t c = lx.d[lx.p];
      if (c == '}') {
        // The stack's bottom entry is the root node 0 and is never popped, so stack.back() is
        // valid for every record.
        if (stack.size() == 1) lx.error("unmatched '}'");
        stack.pop_back();
        ++lx.p;
        continue;
      }
      std::string_view name;
      size_t after;
      if (!lx.peek_name(name, after)) lx.error("expected a record name");
      lx.p = after;
      read_values(vals);
      uint32_t id = static_cast<uint32_t>(doc.nodes.size());
      uint32_t parent = stack.back();
      DNode n;
      n.name = name;
      n.parent = parent;
      n.values_begin = static_cast<uint32_t>(doc.values.size());
      lx.skip_space();
      bool block = !lx.at_end() && lx.d[lx.p] == '{';
      // "*N { a: ... }": the array becomes this record's value.
      if (block && vals.size() == 1 && vals[0].kind == VKind::string && vals[0].str().starts_with("*")) {
        ++lx.p;
        lx.skip_space();
        std::string_view an;
        size_t aafter;
        vals.clear();
        if (lx.peek_name(an, aafter) && an == "a") {
          lx.p = aafter;
          read_values(vals);
          // A list of at most 16 numbers comes back as separate values, so it is packed here to
          // give readers one array whatever its length; entries that are not numbers are left out.
          // For "*3 { a: 1,2,3 }" the three values become one array with count 3.
          if (vals.size() != 1 || vals[0].kind != VKind::array) {
            List<DValue> numeric;
            for (const DValue& v : vals) {
              if (v.is_number()) {
                nums.push_back(v.as_real());
              }
            }
            numeric.clear();
            flush_numbers(numeric, true);
            vals = numeric;
            if (vals.empty()) {
              DValue empty;
              empty.kind = VKind::array;
              empty.type = 'd';
              vals.push_back(empty);
            }
          }
        } else {
          DValue empty;
          empty.kind = VKind::array;
          empty.type = 'd';
          vals.push_back(empty);
        }
        lx.skip_space();
        if (lx.at_end() || lx.d[lx.p] != '}') lx.error("array block not closed");
        ++lx.p;
        block = false;
      }
      // Nothing else appends to doc.values after values_begin was taken, so a record's values lie
      // in one contiguous range.
      for (const DValue& v : vals) doc.values.push_back(v);
      n.num_values = static_cast<uint32_t>(vals.size());
      doc.nodes.push_back(n);
      // Taken only after the push_back, which may move the nodes and would leave an earlier
      // reference dangling. Appending through last_child keeps siblings in file order without
      // walking the chain.
      DNode& par = doc.nodes[parent];
      if (par.last_child == kNone)
        par.first_child = id;
      else
        doc.nodes[par.last_child].next_sibling = id;
      par.last_child = id;
      if (block) {
        ++lx.p;
        // The stack includes the root, so its size before the push equals the depth of the block
        // being opened: with a limit of 2, a third nested block fails.
        if (depth_limit != 0 && stack.size() > depth_limit) {
          fail(ErrorType::node_depth_limit, "ASCII FBX: records nested deeper than %u", depth_limit);
        }
        stack.push_back(id);
      }
    }
    if (stack.size() != 1) lx.error("file ends inside a record");
  }
};

uint32_t version_from_comment(std::span<const uint8_t> d) {
  // "; FBX 7.4.0 project file"
  std::string_view s(reinterpret_cast<const char*>(d.data()), std::min<size_t>(d.size(), 256));
  size_t at = s.find("FBX ");
  // The mark counts only on the first line and within the first 256 bytes. "FBX 7.4.0" gives 7 *
  // 1000 + 4 * 100 + 0 = 7400, and a missing third number counts as 0.
  if (at == std::string_view::npos || s.substr(0, at).find('\n') != std::string_view::npos) return 0;
  unsigned a = 0, b = 0, c = 0;
  std::string tmp(s.substr(at + 4, 16));
  if (std::sscanf(tmp.c_str(), "%u.%u.%u", &a, &b, &c) >= 2 && a < 100 && b < 10 && c < 10)
    return a * 1000 + b * 100 + c * 10;
  return 0;
}

}  // namespace

void parse_ascii(std::span<const uint8_t> data, uint32_t depth_limit, Doc& doc) {
  doc.ascii = true;
  // A separate lexer checks the start, so the parser still begins at byte 0. Input of nothing but
  // blanks and comments is reported as empty, and anything not opening with "Name:" as an
  // unrecognized format.
  Lexer probe{data};
  probe.skip_space();
  if (probe.at_end()) fail(ErrorType::empty_file, "the file is empty");
  std::string_view first;
  size_t after;
  if (!probe.peek_name(first, after)) fail(ErrorType::unrecognized_file_format, "not an FBX file");
  Parser parser{Lexer{data}, doc, depth_limit, {}};
  parser.parse();
  uint32_t version = 0;
  if (const DNode* ext = doc.child(doc.nodes[0], "FBXHeaderExtension")) {
    if (const DNode* v = doc.child(*ext, "FBXVersion")) {
      // The clamp keeps the cast to 32 bits in range. A negative version becomes 0 and so falls
      // back to the comment line, while a huge one is refused by the range check below.
      if (const DValue* x = doc.value(*v, 0); x != nullptr && x->is_number())
        version = static_cast<uint32_t>(std::clamp<int64_t>(x->as_int(), 0, 1 << 30));
    }
  }
  if (version == 0) version = version_from_comment(data);
  if (version == 0) {
    // Without any version mark the layout tells: FBX 7 has "Definitions" templates with Properties70.
    version = 7400;
  }
  if (version < 6000 || version >= 8000)
    fail(ErrorType::unsupported_version, "FBX version %u is not supported", version);
  doc.version = version;
}

}  // namespace rovuvirod::platform::fbx
