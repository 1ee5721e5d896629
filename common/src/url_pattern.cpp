/*
 * Turns URL patterns into one matcher per URL component and tests URLs against them; separate code
 * at the end matches simple wildcard strings. A full pattern string is first split into component
 * texts by a state machine over leniently read tokens. Each component text is then tokenized again
 * in strict mode, parsed into parts whose fixed text passes through that component's encoder, and
 * compiled into a small byte automaton. The protocol has to be compiled first, because whether it
 * can match a special scheme decides the rules for the pathname. Matching keeps its working state
 * in locals and must cover the whole text of every component.
 */
#include "rovuvirod/common/url_pattern.h"

#include <functional>

namespace rovuvirod::common {
namespace {

// --- Tokens -----------------------------------------------------------------

enum class TokenType : uint8_t {
  // The kinds drive both parsers. invalid_char appears only in lenient mode, and end closes every
  // successful token list, so a parser can look at the current token without running off the list.
  open,
  close,
  regexp,
  name,
  chr,
  escaped_char,
  other_modifier,
  asterisk,
  end,
  invalid_char,
};

// For name, regexp and escaped_char the value leaves out the ":", the outer parentheses or the
// backslash, while index still points at that leading byte. ":id" at offset 4 gives index 4 and
// value "id".
struct Token {
  TokenType type;
  std::size_t index;  // byte offset of the token in the input
  std::string value;
};

// Digits are not allowed first, so ":80" is not a name. This also keeps explicit names apart from
// the numeric ones that add_part hands out.
bool name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
}
bool name_part(unsigned char c) {
  return name_start(c) || (c >= '0' && c <= '9');
}

// Length of the UTF-8 sequence that starts with `c` (1 for stray bytes).
std::size_t sequence_length(unsigned char c) {
  // Continuation bytes (0x80 to 0xBF) and bytes above 0xF7 count as length 1, so scanning always
  // moves forward on malformed input.
  if (c >= 0xF0 && c <= 0xF7) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

Result<std::vector<Token>> tokenize(std::string_view in, bool lenient) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  // In lenient mode the offending byte becomes a one-byte invalid_char token and scanning resumes
  // at `next`. Callers follow this with `continue`, so the loop reads the updated i.
  auto error = [&](std::size_t value_start, std::size_t next, const char* what) -> Status {
    if (!lenient)
      return fail(ErrorKind::invalid_argument, std::string(what) + " at " + std::to_string(value_start));
    tokens.push_back({TokenType::invalid_char, value_start, std::string(in.substr(value_start, 1))});
    i = next;
    (void)next;
    return {};
  };
  while (i < in.size()) {
    const unsigned char c = in[i];
    // Clipped to the remaining input, so a multi-byte sequence cut off at the end yields a shorter
    // token.
    const std::size_t len = std::min(sequence_length(c), in.size() - i);
    if (c == '*') {
      tokens.push_back({TokenType::asterisk, i, "*"});
      ++i;
    } else if (c == '+' || c == '?') {
      tokens.push_back({TokenType::other_modifier, i, std::string(1, char(c))});
      ++i;
    } else if (c == '\\') {
      if (i + 1 == in.size()) {
        ROVU_TRY(error(i, i + 1, "trailing escape"));
        continue;
      }
      // An escape covers a whole UTF-8 sequence, not just its first byte.
      std::size_t l = std::min(sequence_length(in[i + 1]), in.size() - i - 1);
      tokens.push_back({TokenType::escaped_char, i, std::string(in.substr(i + 1, l))});
      i += 1 + l;
    } else if (c == '{') {
      tokens.push_back({TokenType::open, i, "{"});
      ++i;
    } else if (c == '}') {
      tokens.push_back({TokenType::close, i, "}"});
      ++i;
    } else if (c == ':') {
      std::size_t p = i + 1;
      while (p < in.size() && (p == i + 1 ? name_start(in[p]) : name_part(in[p]))) ++p;
      if (p == i + 1) {
        ROVU_TRY(error(i, i + 1, "missing parameter name"));
        continue;
      }
      tokens.push_back({TokenType::name, i, std::string(in.substr(i + 1, p - i - 1))});
      i = p;
    } else if (c == '(') {
      // Reads up to the matching ")". Inner groups must begin with "(?", so "(a(?:b)c)" gives the
      // value "a(?:b)c" while "(a(b))" is an error. Non-ASCII bytes are refused.
      int depth = 1;
      std::size_t p = i + 1;
      bool bad = false;
      std::string value;
      if (p < in.size() && in[p] == '?') {
        ROVU_TRY(error(i, i + 1, "pattern cannot start with \"?\""));
        continue;
      }
      while (p < in.size()) {
        unsigned char r = in[p];
        if (r >= 0x80) {
          bad = true;
          break;
        }
        if (r == '\\') {
          if (p + 1 == in.size() || (unsigned char)in[p + 1] >= 0x80) {
            bad = true;
            break;
          }
          // The backslash stays in the value, and taking both bytes together stops an escaped
          // parenthesis from changing depth.
          value += in.substr(p, 2);
          p += 2;
          continue;
        }
        if (r == ')') {
          if (--depth == 0) {
            ++p;
            break;
          }
        } else if (r == '(') {
          ++depth;
          if (p + 1 == in.size() || in[p + 1] != '?') {
            bad = true;
            break;
          }
        }
        value += char(r);
        ++p;
      }
      if (bad) {
        ROVU_TRY(error(i, i + 1, "invalid regular expression group"));
        continue;
      }
      // Reaching the end of input leaves depth above zero, and "()" leaves the value empty; both
      // end up here.
      if (depth != 0 || value.empty()) {
        ROVU_TRY(error(i, i + 1, "unbalanced or empty regular expression group"));
        continue;
      }
      tokens.push_back({TokenType::regexp, i, std::move(value)});
      i = p;
    } else {
      tokens.push_back({TokenType::chr, i, std::string(in.substr(i, len))});
      i += len;
    }
  }
  tokens.push_back({TokenType::end, in.size(), ""});
  return tokens;
}

// --- Parts ------------------------------------------------------------------

enum class PartType : uint8_t { fixed_text, regexp, segment_wildcard, full_wildcard };
// Written in a pattern as nothing, "?", "*" and "+" in this order.
enum class Modifier : uint8_t { none, optional, zero_or_more, one_or_more };

// For fixed_text only value is filled, with encoded text. For wildcards, prefix and suffix hold
// encoded text that belongs to the group and is repeated or left out along with it.
struct Part {
  PartType type;
  Modifier modifier;
  std::string name, prefix, value, suffix;
};

using Encoder = std::function<Result<std::string>(std::string_view)>;

// The delimiter is the byte a segment wildcard cannot cross. The prefix is the character that,
// when it stands unescaped right before a group, becomes part of that group.
struct PartOptions {
  std::string delimiter;  // "" or one byte
  std::string prefix;     // "" or one byte
};

// Single use: run() moves the parts out. The options and the encoder are held by reference and
// must outlive the parser. The token list does not change after construction, so the pointers
// returned by consume stay valid.
class PartParser {
 public:
  PartParser(std::vector<Token> tokens, const PartOptions& options, const Encoder& encode)
      : tokens_(std::move(tokens)), options_(options), encode_(encode) {}

  // Plain text gathers in pending_ and is encoded as one run when a group, a quantified brace or
  // the end arrives. For the pathname "/foo/:id?", "/foo" becomes fixed text and the second "/"
  // joins the optional id group, so both "/foo" and "/foo/7" match.
  Result<std::vector<Part>> run() {
    while (index_ < tokens_.size()) {
      // A character is read before the name because it may turn out to be the group's prefix. An
      // escaped character is not tried here, so "\/:id" keeps its slash as fixed text.
      const Token* chr = consume(TokenType::chr);
      const Token* name = consume(TokenType::name);
      const Token* wild = consume_regexp_or_wildcard(name);
      if (name || wild) {
        std::string prefix = chr ? chr->value : "";
        // Any other character before a group is ordinary text and must go into pending_ before the
        // flush, or it would be lost or end up after the group.
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        ROVU_TRY(flush_pending());
        ROVU_TRY(add_part(prefix, name, wild, "", consume_modifier()));
        continue;
      }
      const Token* fixed = chr ? chr : consume(TokenType::escaped_char);
      if (fixed) {
        pending_ += fixed->value;
        continue;
      }
      // Without a name or wildcard inside the braces, the first consume_text takes all the text
      // and the suffix stays empty. Nested braces fail at the check for "}".
      if (consume(TokenType::open)) {
        std::string prefix = consume_text();
        const Token* inner_name = consume(TokenType::name);
        const Token* inner_wild = consume_regexp_or_wildcard(inner_name);
        std::string suffix = consume_text();
        if (!consume(TokenType::close)) return unexpected("\"}\"");
        ROVU_TRY(add_part(prefix, inner_name, inner_wild, suffix, consume_modifier()));
        continue;
      }
      ROVU_TRY(flush_pending());
      if (!consume(TokenType::end)) return unexpected("the end");
    }
    return std::move(parts_);
  }

 private:
  const Token* consume(TokenType type) {
    if (index_ < tokens_.size() && tokens_[index_].type == type) return &tokens_[index_++];
    return nullptr;
  }
  // After a name, "*" is left for consume_modifier: ":a*" is a repeated name, whereas a lone "*"
  // is a full wildcard and "**" is a full wildcard with the zero-or-more modifier.
  const Token* consume_regexp_or_wildcard(const Token* name) {
    const Token* t = consume(TokenType::regexp);
    if (!name && !t) t = consume(TokenType::asterisk);
    return t;
  }
  const Token* consume_modifier() {
    const Token* t = consume(TokenType::other_modifier);
    return t ? t : consume(TokenType::asterisk);
  }
  std::string consume_text() {
    std::string out;
    for (;;) {
      const Token* t = consume(TokenType::chr);
      if (!t) t = consume(TokenType::escaped_char);
      if (!t) return out;
      out += t->value;
    }
  }
  std::unexpected<Error> unexpected(const char* wanted) const {
    return fail(ErrorKind::invalid_argument,
                std::string("expected ") + wanted + " at " + std::to_string(tokens_[index_].index));
  }
  Status flush_pending() {
    if (pending_.empty()) return {};
    // Encoding the joined run, not single characters, lets the encoder see the text in context.
    // Text that encodes to nothing adds no part.
    std::string encoded = ROVU_TRY(encode_(pending_));
    pending_.clear();
    if (!encoded.empty()) parts_.push_back({PartType::fixed_text, Modifier::none, "", "", encoded, ""});
    return {};
  }
  // Either adds one part or, for braces holding plain text without a modifier, puts the text back
  // into the pending run, so "a{b}c" becomes the single fixed text "abc".
  Status add_part(const std::string& prefix, const Token* name, const Token* wild, const std::string& suffix,
                  const Token* modifier_token) {
    Modifier modifier = Modifier::none;
    if (modifier_token) {
      const std::string& m = modifier_token->value;
      modifier = m == "?" ? Modifier::optional : m == "*" ? Modifier::zero_or_more : Modifier::one_or_more;
    }
    if (!name && !wild && modifier == Modifier::none) {
      pending_ += prefix;
      return {};
    }
    // Pending text comes earlier in the pattern, so it has to be emitted before this part.
    ROVU_TRY(flush_pending());
    if (!name && !wild) {
      if (prefix.empty()) return {};
      parts_.push_back({PartType::fixed_text, modifier, "", "", ROVU_TRY(encode_(prefix)), ""});
      return {};
    }
    PartType type = PartType::segment_wildcard;
    std::string regexp;
    if (wild && wild->type == TokenType::asterisk) {
      type = PartType::full_wildcard;
    } else if (wild) {
      regexp = wild->value;
      // Two regular expressions have plain equivalents: the segment expression acts like a bare
      // name and ".*" like "*". Other expressions keep type regexp, which Compiler rejects as
      // unsupported.
      if (regexp == segment_regexp())
        type = PartType::segment_wildcard, regexp.clear();
      else if (regexp == ".*")
        type = PartType::full_wildcard, regexp.clear();
      else
        type = PartType::regexp;
    }
    // Unnamed groups are numbered from 0 in pattern order. The counter does not move for named
    // groups.
    std::string part_name = name ? name->value : std::to_string(next_numeric_name_++);
    for (const Part& p : parts_)
      if (p.type != PartType::fixed_text && p.name == part_name)
        return fail(ErrorKind::invalid_argument, "duplicate group name '" + part_name + "'");
    parts_.push_back(
        {type, modifier, part_name, ROVU_TRY(encode_(prefix)), regexp, ROVU_TRY(encode_(suffix))});
    return {};
  }
  // For the delimiter "/" this gives "[^\/]+?", and for an empty one "[^]+?". The comparison is
  // textual, so an equivalent expression written differently is not recognized.
  std::string segment_regexp() const {
    std::string d = options_.delimiter;
    if (d == "." || d == "/" || d == "\\") d.insert(0, "\\");
    return "[^" + d + "]+?";
  }

  std::vector<Token> tokens_;
  const PartOptions& options_;
  const Encoder& encode_;
  std::vector<Part> parts_;
  std::string pending_;
  std::size_t index_ = 0;
  int next_numeric_name_ = 0;
};

// --- The automaton ----------------------------------------------------------

struct Inst {
  enum Op : uint8_t { byte, not_byte, any_but_newline, any, split, jmp, match } op;
  unsigned char ch = 0;
  int x = 0, y = 0;
};

// Whether a consuming instruction accepts the byte.
bool consumes(const Inst& inst, unsigned char c) {
  switch (inst.op) {
    case Inst::byte:
      return c == inst.ch;
    case Inst::not_byte:
      return c != inst.ch;
    case Inst::any_but_newline:
      return c != '\n' && c != '\r';
    case Inst::any:
      return true;
    // A thread waiting on match dies when another byte arrives, which is what forces the whole
    // text to match.
    default:
      return false;
  }
}

}  // namespace

// Immutable once finish() has run, so copies of a UrlPattern can share it. An empty closure means
// the code has more than 64 instructions.
struct UrlPattern::Program {
  std::vector<Inst> code;
  // Fast forms: a component that matches anything ("*"), or one fixed text.
  enum class Form : uint8_t { general, any, exact } form = Form::general;
  std::string exact;
  // For programs of at most 64 instructions: per instruction, the set of
  // consuming instructions (and the match) reachable without input.
  std::vector<uint64_t> closure;

  void finish();
  bool matches(std::string_view s) const;

 private:
  bool run_small(std::string_view s) const;
  bool run_large(std::string_view s) const;
};

namespace {

// Writes instructions straight into program_, in pattern order. Single use, since compile() moves
// the program out.
class Compiler {
 public:
  explicit Compiler(const PartOptions& options) : options_(options) {}

  Result<UrlPattern::Program> compile(const std::vector<Part>& parts) {
    for (const Part& part : parts) {
      if (part.type == PartType::regexp)
        return fail(ErrorKind::unsupported, "regular expression groups are not supported");
      if (part.type == PartType::fixed_text) {
        quantify(part.modifier, [&] { literal(part.value); });
        continue;
      }
      auto item = [&] { wildcard(part.type); };
      if (part.prefix.empty() && part.suffix.empty()) {
        quantify(part.modifier, item);
      } else if (part.modifier == Modifier::none || part.modifier == Modifier::optional) {
        quantify(part.modifier, [&] {
          literal(part.prefix);
          item();
          literal(part.suffix);
        });
      } else {
        // Repeats of a group with a prefix or suffix put suffix then prefix between items. "/:p+"
        // becomes "/" item ("/" item)* and matches "/a/b/c". Zero-or-more is the same sequence
        // made optional as a whole.
        quantify(part.modifier == Modifier::zero_or_more ? Modifier::optional : Modifier::none, [&] {
          literal(part.prefix);
          item();
          quantify(Modifier::zero_or_more, [&] {
            literal(part.suffix);
            literal(part.prefix);
            item();
          });
          literal(part.suffix);
        });
      }
    }
    // match must be the last instruction: jump targets set to "one past the body" then always
    // exist, and run_small tests the last bit for success.
    emit({Inst::match});
    if (parts.size() == 1 && parts[0].type == PartType::full_wildcard && parts[0].prefix.empty() &&
        parts[0].suffix.empty() && parts[0].modifier == Modifier::none)
      program_.form = UrlPattern::Program::Form::any;
    // No parts means an empty pattern, which matches only empty text.
    if (parts.empty() ||
        (parts.size() == 1 && parts[0].type == PartType::fixed_text && parts[0].modifier == Modifier::none)) {
      program_.form = UrlPattern::Program::Form::exact;
      program_.exact = parts.empty() ? "" : parts[0].value;
    }
    // Has to follow the last emit, since the closures are computed from the finished code.
    program_.finish();
    return std::move(program_);
  }

 private:
  int emit(Inst inst) {
    program_.code.push_back(inst);
    return int(program_.code.size()) - 1;
  }
  int here() const { return int(program_.code.size()); }
  void literal(std::string_view s) {
    for (unsigned char c : s) emit({Inst::byte, c});
  }
  // One segment wildcard is one or more non-delimiters; a full wildcard is
  // any run without line breaks.
  void wildcard(PartType type) {
    // With no delimiter a segment wildcard takes any byte, line breaks included, unlike "*".
    // Working by bytes does not split characters wrongly, because the delimiters in use are ASCII.
    Inst one = options_.delimiter.empty() ? Inst{Inst::any}
                                          : Inst{Inst::not_byte, (unsigned char)options_.delimiter[0]};
    if (type == PartType::segment_wildcard) {
      int start = emit(one);
      // The split sits at start + 1, so its targets are another round at start or the instruction
      // after it.
      emit({Inst::split, 0, start, start + 2});
    } else {
      quantify(Modifier::zero_or_more, [&] { emit({Inst::any_but_newline}); });
    }
  }
  template <class F>
  void quantify(Modifier modifier, F&& body) {
    switch (modifier) {
      case Modifier::none:
        body();
        break;
      case Modifier::optional: {
        // The split is addressed by index, not by reference, because body() appends to the vector
        // and may reallocate it. Its targets are filled in once the body's length is known.
        int split = emit({Inst::split});
        body();
        program_.code[split].x = split + 1;
        program_.code[split].y = here();
        break;
      }
      case Modifier::zero_or_more: {
        // With a one-byte body at index 0 the code is 0: split(1, 3), 1: byte, 2: jmp 0, and
        // matching goes on at 3.
        int split = emit({Inst::split});
        body();
        emit({Inst::jmp, 0, split});
        program_.code[split].x = split + 1;
        program_.code[split].y = here();
        break;
      }
      case Modifier::one_or_more: {
        int start = here();
        body();
        // here() is read before the split is appended, so here() + 1 is the instruction after it.
        emit({Inst::split, 0, start, here() + 1});
        break;
      }
    }
  }

  const PartOptions& options_;
  UrlPattern::Program program_;
};

}  // namespace

// Follows jmp and split from every start index. For ":x" with delimiter "/" the code is 0:
// not_byte, 1: split(0, 2), 2: match. That gives closure[0] = {0}, closure[1] = {0, 2} and
// closure[2] = {2}, or the masks 1, 5 and 4.
void UrlPattern::Program::finish() {
  if (code.size() > 64) return;
  closure.assign(code.size() + 1, 0);
  for (std::size_t start = 0; start < code.size(); ++start) {
    std::vector<int> stack{int(start)};
    uint64_t seen = 0;
    while (!stack.empty()) {
      int pc = stack.back();
      stack.pop_back();
      // Skipping visited instructions also ends loops that consume nothing, such as a repeat
      // nested in a repeat.
      if (seen & (uint64_t(1) << pc)) continue;
      seen |= uint64_t(1) << pc;
      const Inst& inst = code[pc];
      if (inst.op == Inst::jmp) {
        stack.push_back(inst.x);
      } else if (inst.op == Inst::split) {
        stack.push_back(inst.x);
        stack.push_back(inst.y);
      } else {
        closure[start] |= uint64_t(1) << pc;
      }
    }
  }
}

bool UrlPattern::Program::matches(std::string_view s) const {
  switch (form) {
    case Form::any:
      // "*" does not cross line breaks, so the shortcut has to refuse them to agree with the
      // general program.
      return s.find_first_of("\r\n") == std::string_view::npos;
    case Form::exact:
      return s == exact;
    case Form::general:
      break;
  }
  return closure.empty() ? run_large(s) : run_small(s);
}

// With the masks 1, 5, 4 from ":x", the text "ab" starts at 1, goes to 5 after "a" and stays at 5
// after "b". Bit 2 is the match, so it succeeds. On "a/" no thread survives the slash and the
// result is false.
bool UrlPattern::Program::run_small(std::string_view s) const {
  // Thread sets as bit masks over at most 64 instructions: no allocation.
  uint64_t current = closure[0];
  for (const unsigned char c : s) {
    uint64_t next = 0;
    // Clearing the lowest set bit each round visits just the live threads.
    for (uint64_t set = current; set != 0; set &= set - 1) {
      const int pc = __builtin_ctzll(set);
      const Inst& inst = code[pc];
      if (consumes(inst, c)) next |= closure[pc + 1];
    }
    if (next == 0) return false;
    current = next;
  }
  // For empty text the loop does not run, and this asks whether match is reachable from the start
  // without input.
  return (current & (uint64_t(1) << (code.size() - 1))) != 0;
}

bool UrlPattern::Program::run_large(std::string_view s) const {
  // Pike-style simulation: every thread advances in lock step, so the cost is
  // linear in the text whatever the pattern.
  const std::size_t n = code.size();
  std::vector<int> current, next;
  // mark holds the generation in which an instruction was last added, so one step needs a counter
  // increment instead of clearing the whole array.
  std::vector<std::size_t> mark(n, 0);
  std::size_t generation = 0;
  std::vector<int> stack;
  auto add = [&](std::vector<int>& list, int pc0) {
    stack.push_back(pc0);
    while (!stack.empty()) {
      int pc = stack.back();
      stack.pop_back();
      if (mark[pc] == generation) continue;
      mark[pc] = generation;
      const Inst& inst = code[pc];
      if (inst.op == Inst::jmp) {
        stack.push_back(inst.x);
      } else if (inst.op == Inst::split) {
        stack.push_back(inst.y);
        stack.push_back(inst.x);
      } else {
        list.push_back(pc);
      }
    }
  };
  // Must come before the first add: the marks start at 0, and with generation 0 every instruction
  // would look already visited.
  ++generation;
  add(current, 0);
  for (std::size_t i = 0;; ++i) {
    if (i == s.size()) {
      for (int pc : current)
        if (code[pc].op == Inst::match) return true;
      return false;
    }
    const unsigned char c = s[i];
    ++generation;
    next.clear();
    for (int pc : current) {
      const Inst& inst = code[pc];
      if (consumes(inst, c)) add(next, pc + 1);
    }
    current.swap(next);
    if (current.empty()) return false;
  }
}

namespace {

// --- Component encoders -----------------------------------------------------

// The text in lower case when every byte passes `allowed`; else an error
// naming the component.
template <class Allowed>
Result<std::string> lower_if_only(std::string_view v, Allowed allowed, const char* what) {
  std::string out;
  for (char c : v) {
    if (!allowed(c))
      return fail(ErrorKind::invalid_argument, std::string("invalid ") + what + " '" + std::string(v) + "'");
    out += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  }
  return out;
}

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Result<std::string> encode_protocol(std::string_view v) {
  return lower_if_only(
      v, [](char c) { return alnum(c) || c == '+' || c == '-' || c == '.'; }, "protocol");
}

// Called for empty prefixes and suffixes too, so these return early and are not treated as
// hostnames. Characters that would end or restructure a URL's host are refused before
// canonicalization.
Result<std::string> encode_hostname(std::string_view v) {
  if (v.empty()) return std::string();
  for (char c : v)
    if (std::string_view("\t\n\r #%/:<>?@[]^\\|").find(c) != std::string_view::npos)
      return fail(ErrorKind::invalid_argument, "invalid hostname '" + std::string(v) + "'");
  return canonical_hostname(v);
}

// Accepts only hex digits, brackets and colons, since a fragment of an address cannot be parsed by
// itself. A dotted IPv4 tail is therefore an error.
Result<std::string> encode_ipv6_hostname(std::string_view v) {
  auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '[' ||
           c == ']' || c == ':';
  };
  return lower_if_only(v, allowed, "IPv6 hostname");
}

// The digits are kept as written, leading zeros included. The limit is checked after every digit,
// so n stays at or below 65535 before the next multiplication and cannot overflow.
Result<std::string> encode_port(std::string_view v) {
  uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || (n = n * 10 + uint32_t(c - '0')) > 65535)
      return fail(ErrorKind::invalid_argument, "invalid port '" + std::string(v) + "'");
  }
  return std::string(v);
}

// A piece that follows a group may lack the leading slash. "foo" is canonicalized as "/-foo" and
// the two added bytes are cut off again; the "-" keeps a piece such as ".." from being read as a
// dot segment.
Result<std::string> encode_special_path(std::string_view v) {
  if (v.empty()) return std::string();
  if (v.front() == '/') return canonical_special_path(v);
  std::string path = ROVU_TRY(canonical_special_path("/-" + std::string(v)));
  return path.substr(std::min<std::size_t>(2, path.size()));
}

// add_part encodes prefix and suffix even when they are empty, so the empty case is settled here
// before f is called.
Result<std::string> encode_or_empty(std::string_view v, Result<std::string> (*f)(std::string_view)) {
  if (v.empty()) return std::string();
  return f(v);
}

// Looks only at the start of the pattern: "[", an escaped "\[" or a brace group opening with "[".
// The size check makes reading v[1] valid.
bool treat_as_ipv6(std::string_view v) {
  if (v.size() < 2) return false;
  return v[0] == '[' || ((v[0] == '\\' || v[0] == '{') && v[1] == '[');
}

// The strict path from text to program. The first failing stage returns its error, and compile()
// adds the component name.
Result<UrlPattern::Program> compile_component(std::string_view text, const PartOptions& options,
                                              const Encoder& encode) {
  std::vector<Token> tokens = ROVU_TRY(tokenize(text, false));
  std::vector<Part> parts = ROVU_TRY(PartParser(std::move(tokens), options, encode).run());
  return Compiler(options).compile(parts);
}

// Hostname groups stop at "." but take no implicit prefix; pathname groups stop at "/" and also
// absorb the slash before them. The other components have neither.
const PartOptions kPlainOptions{"", ""};
const PartOptions kHostnameOptions{".", ""};
const PartOptions kPathnameOptions{"/", "/"};

// Asks whether the pattern can match at least one special scheme, so "http{s}?" and even "*" count
// as special.
bool matches_special_scheme(const UrlPattern::Program& protocol) {
  for (std::string_view s : {"ftp", "file", "http", "https", "ws", "wss"})
    if (protocol.matches(s)) return true;
  return false;
}

Result<UrlPattern::Program> compile_protocol(std::string_view text) {
  return compile_component(text, kPlainOptions, Encoder(encode_protocol));
}

// --- The constructor string parser -----------------------------------------

enum class CState : uint8_t {
  init,
  protocol,
  authority,
  username,
  password,
  hostname,
  port,
  pathname,
  search,
  hash,
  done,
};

// Walks the tokens with one current state. On reaching a separator it either stores the finished
// component through change_state, or rewinds to the component's start and rereads it under a
// better known state. Separators inside braces are ignored. Components not reached stay unset and
// later become "*".
class ConstructorParser {
 public:
  explicit ConstructorParser(std::string_view input) : input_(input) {}

  Result<UrlPatternInit> run() {
    tokens_ = ROVU_TRY(tokenize(input_, true));
    while (index_ < tokens_.size()) {
      // rewind and change_state set this to 0, because they have already placed index_ on the
      // token to read next.
      increment_ = 1;
      // Tested before the brace depth, so an unclosed "{" still lets the last component be stored.
      if (tokens_[index_].type == TokenType::end) {
        // No protocol separator was found, so the text is read again as a relative pattern.
        // split_constructor_string later refuses it for lack of a protocol.
        if (state_ == CState::init) {
          rewind();
          if (is_char(index_, '#'))
            change_state(CState::hash, 1);
          else if (is_search_prefix())
            change_state(CState::search, 1);
          else
            change_state(CState::pathname, 0);
          index_ += increment_;
          continue;
        }
        if (state_ == CState::authority) {
          rewind();
          state_ = CState::hostname;
          index_ += increment_;
          continue;
        }
        change_state(CState::done, 0);
        break;
      }
      if (group_depth_ > 0) {
        if (tokens_[index_].type == TokenType::close) {
          --group_depth_;
        } else {
          index_ += increment_;
          continue;
        }
      }
      if (tokens_[index_].type == TokenType::open) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      switch (state_) {
        case CState::init:
          if (is_char(index_, ':')) {
            rewind();
            state_ = CState::protocol;
          }
          break;
        case CState::protocol:
          if (is_char(index_, ':')) {
            // The protocol is itself a pattern, so it must be compiled to learn whether it covers
            // a special scheme. Without "//", "https:" still leads to the authority, while a
            // non-special scheme goes directly to the pathname.
            Program protocol = ROVU_TRY(compile_protocol(component_string()));
            special_ = matches_special_scheme(protocol);
            CState next = CState::pathname;
            int skip = 1;
            if (is_char(index_ + 1, '/') && is_char(index_ + 2, '/')) {
              next = CState::authority;
              skip = 3;
            } else if (special_) {
              next = CState::authority;
            }
            change_state(next, skip);
          }
          break;
        // Looks ahead for "@" to tell whether credentials come before the hostname, then rereads
        // from the authority's start. The state is set directly so that nothing is stored.
        case CState::authority:
          if (is_char(index_, '@')) {
            rewind();
            state_ = CState::username;
          } else if (is_char(index_, '/') || is_search_prefix() || is_char(index_, '#')) {
            rewind();
            state_ = CState::hostname;
          }
          break;
        case CState::username:
          if (is_char(index_, ':'))
            change_state(CState::password, 1);
          else if (is_char(index_, '@'))
            change_state(CState::hostname, 1);
          break;
        case CState::password:
          if (is_char(index_, '@')) change_state(CState::hostname, 1);
          break;
        case CState::hostname:
          // Colons inside an IPv6 literal do not start the port while the bracket count is not
          // zero.
          if (is_char(index_, '['))
            ++bracket_depth_;
          else if (is_char(index_, ']'))
            --bracket_depth_;
          else if (is_char(index_, ':') && bracket_depth_ == 0)
            change_state(CState::port, 1);
          else if (is_char(index_, '/'))
            change_state(CState::pathname, 0);
          else
            maybe_search_or_hash();
          break;
        case CState::port:
          if (is_char(index_, '/'))
            change_state(CState::pathname, 0);
          else
            maybe_search_or_hash();
          break;
        case CState::pathname:
          maybe_search_or_hash();
          break;
        case CState::search:
          if (is_char(index_, '#')) change_state(CState::hash, 1);
          break;
        case CState::hash:
        case CState::done:
          break;
      }
      index_ += increment_;
    }
    // A hostname written without a port gets the pattern "", which matches only an empty port
    // text. Left unset, it would become "*" and accept any port.
    if (result_[UrlComponent::hostname] && !result_[UrlComponent::port]) result_[UrlComponent::port] = "";
    return std::move(result_);
  }

 private:
  using Program = UrlPattern::Program;

  // Past the end this returns the end token, whose empty value matches no character, so looking
  // two tokens ahead needs no bounds check.
  const Token& safe_token(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }
  // Escaped characters count as separators too. This lets "user\:pass@host" split at the colon,
  // where ":pass" would be read as a name.
  bool is_char(std::size_t i, char c) const {
    const Token& t = safe_token(i);
    return t.value.size() == 1 && t.value[0] == c &&
           (t.type == TokenType::chr || t.type == TokenType::escaped_char ||
            t.type == TokenType::invalid_char);
  }
  // "?" is ambiguous: after a name, regexp, closing brace or asterisk it is a modifier, elsewhere
  // it starts the search. In "/a?b" the search is "b"; in "/:id?b" the group is optional.
  bool is_search_prefix() const {
    if (is_char(index_, '?')) return true;
    if (tokens_[index_].value != "?") return false;
    if (index_ == 0) return true;
    TokenType prev = tokens_[index_ - 1].type;
    return prev != TokenType::name && prev != TokenType::regexp && prev != TokenType::close &&
           prev != TokenType::asterisk;
  }
  // Cuts the raw input between token offsets, so escapes and group syntax stay intact for the
  // strict pass.
  std::string component_string() const {
    std::size_t start = safe_token(component_start_).index;
    std::size_t end = tokens_[index_].index;
    return std::string(input_.substr(start, end - start));
  }
  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }
  // After a hostname, port or pathname: "?" starts the search, "#" the hash.
  void maybe_search_or_hash() {
    if (is_search_prefix())
      change_state(CState::search, 1);
    else if (is_char(index_, '#'))
      change_state(CState::hash, 1);
  }

  // Stores the component being left, fills in skipped ones, then moves past `skip` separator
  // tokens. Storing must come first, as it depends on the old index_ and component_start_.
  void change_state(CState next, int skip) {
    static constexpr UrlComponent kComponentOf[] = {
        UrlComponent::protocol, UrlComponent::protocol, UrlComponent::protocol, UrlComponent::username,
        UrlComponent::password, UrlComponent::hostname, UrlComponent::port,     UrlComponent::pathname,
        UrlComponent::search,   UrlComponent::hash,     UrlComponent::hash};
    const int s = int(state_), n = int(next);
    if (state_ != CState::init && state_ != CState::authority && state_ != CState::done)
      result_[kComponentOf[s]] = component_string();
    if (state_ != CState::init && next != CState::done) {
      if (s >= 1 && s <= 4 && n >= 6 && n <= 9 && !result_[UrlComponent::hostname])
        result_[UrlComponent::hostname] = "";
      if (s >= 1 && s <= 6 && n >= 8 && n <= 9 && !result_[UrlComponent::pathname])
        result_[UrlComponent::pathname] = special_ ? "/" : "";
      if (s >= 1 && s <= 7 && n == 9 && !result_[UrlComponent::search]) result_[UrlComponent::search] = "";
    }
    state_ = next;
    index_ += std::size_t(skip);
    component_start_ = index_;
    increment_ = 0;
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  UrlPatternInit result_;
  std::size_t index_ = 0, increment_ = 1, component_start_ = 0;
  int group_depth_ = 0, bracket_depth_ = 0;
  bool special_ = false;
  CState state_ = CState::init;
};

}  // namespace

UrlPattern::UrlPattern() = default;
UrlPattern::UrlPattern(UrlPattern&&) noexcept = default;
UrlPattern& UrlPattern::operator=(UrlPattern&&) noexcept = default;
// Copies share the compiled programs, which are held as pointers to const.
UrlPattern::UrlPattern(const UrlPattern&) = default;
UrlPattern& UrlPattern::operator=(const UrlPattern&) = default;
UrlPattern::~UrlPattern() = default;

// The length limit is checked before tokenizing, which creates up to one token per input byte.
Result<UrlPatternInit> UrlPattern::split_constructor_string(std::string_view pattern) {
  if (pattern.size() > kMaxUrlLength) return fail(ErrorKind::resource_exhausted, "pattern too long");
  UrlPatternInit init = ROVU_TRY(ConstructorParser(pattern).run());
  if (!init[UrlComponent::protocol])
    return fail(ErrorKind::invalid_argument, "a relative pattern needs a base URL");
  return init;
}

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  return compile(ROVU_TRY(split_constructor_string(pattern)));
}

Result<UrlPattern> UrlPattern::compile(const UrlPatternInit& init) {
  UrlPattern pattern;
  // An unset component matches like "*", while one set to an empty string matches only empty text.
  for (std::size_t i = 0; i < kUrlComponentCount; ++i) pattern.texts_[i] = init.components[i].value_or("*");
  auto& texts = pattern.texts_;
  auto& port = texts[std::size_t(UrlComponent::port)];
  // A port equal to the scheme's default is cleared so that "https" with "443" compiles like
  // "https" with no port. This has to happen before the port is compiled.
  if (auto def = default_port(texts[0]); def && port == std::to_string(*def)) port.clear();

  // Compiles one component and stores it in its slot. On failure the error keeps its kind and
  // gains the component's name and text; kNames must follow the order of UrlComponent.
  auto set = [&](UrlComponent c, const PartOptions& options, Encoder encode) -> Status {
    const std::string& text = texts[std::size_t(c)];
    auto program = compile_component(text, options, encode);
    if (!program) {
      static constexpr const char* kNames[] = {"protocol", "username", "password", "hostname",
                                               "port",     "pathname", "search",   "hash"};
      return fail(program.error().kind, std::string("invalid ") + kNames[std::size_t(c)] + " pattern '" +
                                            text + "': " + program.error().message);
    }
    pattern.programs_[std::size_t(c)] = std::make_shared<const Program>(std::move(*program));
    return {};
  };
  ROVU_TRY(set(UrlComponent::protocol, kPlainOptions, encode_protocol));
  ROVU_TRY(set(UrlComponent::username, kPlainOptions,
               [](std::string_view v) { return encode_or_empty(v, canonical_username); }));
  ROVU_TRY(set(UrlComponent::password, kPlainOptions,
               [](std::string_view v) { return encode_or_empty(v, canonical_password); }));
  ROVU_TRY(set(UrlComponent::hostname, kHostnameOptions,
               treat_as_ipv6(texts[std::size_t(UrlComponent::hostname)]) ? Encoder(encode_ipv6_hostname)
                                                                         : Encoder(encode_hostname)));
  ROVU_TRY(set(UrlComponent::port, kPlainOptions, encode_port));
  // Reads programs_[0], so the protocol must have been compiled by now. For non-special schemes
  // the pathname has no delimiter, and ":x" can then span slashes.
  if (matches_special_scheme(*pattern.programs_[0])) {
    ROVU_TRY(set(UrlComponent::pathname, kPathnameOptions, encode_special_path));
  } else {
    ROVU_TRY(set(UrlComponent::pathname, kPlainOptions,
                 [](std::string_view v) { return encode_or_empty(v, canonical_opaque_path); }));
  }
  ROVU_TRY(set(UrlComponent::search, kPlainOptions,
               [](std::string_view v) { return encode_or_empty(v, canonical_search); }));
  ROVU_TRY(set(UrlComponent::hash, kPlainOptions,
               [](std::string_view v) { return encode_or_empty(v, canonical_hash); }));
  return pattern;
}

// A URL that cannot be parsed is a plain non-match, not an error.
bool UrlPattern::test(std::string_view url) const {
  auto parsed = parse_url(url);
  return parsed && test(*parsed);
}

// Needs a pattern produced by compile(), which fills every program slot. An absent host, query or
// fragment is tested as empty text.
bool UrlPattern::test(const Url& url) const {
  // Kept in a named local because the array below holds a view into it.
  const std::string port = url.port_text();
  // The order must be that of UrlComponent, because programs_ is indexed the same way.
  const std::string_view values[kUrlComponentCount] = {
      url.scheme,
      url.username,
      url.password,
      url.host ? std::string_view(*url.host) : std::string_view(),
      port,
      url.path,
      url.query ? std::string_view(*url.query) : std::string_view(),
      url.fragment ? std::string_view(*url.fragment) : std::string_view()};
  for (std::size_t i = 0; i < kUrlComponentCount; ++i)
    if (!programs_[i]->matches(values[i])) return false;
  return true;
}

// --- Wildcards --------------------------------------------------------------

namespace {

// Matches one byte against the class that starts after "[" at `p`; returns
// the index after "]" or npos when the class is unclosed.
std::size_t match_class(std::string_view pat, std::size_t p, unsigned char c, bool& hit) {
  bool negate = p < pat.size() && pat[p] == '!';
  if (negate) ++p;
  hit = false;
  bool first = true;
  while (p < pat.size() && (pat[p] != ']' || first)) {
    first = false;
    unsigned char lo = pat[p];
    if (p + 2 < pat.size() && pat[p + 1] == '-' && pat[p + 2] != ']') {
      unsigned char hi = pat[p + 2];
      if (c >= lo && c <= hi) hit = true;
      p += 3;
    } else {
      if (c == lo) hit = true;
      ++p;
    }
  }
  if (p >= pat.size()) return std::string_view::npos;
  if (negate) hit = !hit;
  return p + 1;
}

}  // namespace

// Checks that each class is closed, so that matches() can rely on it. The byte passed to
// match_class does not matter here; only the returned end is used.
Result<WildcardPattern> WildcardPattern::compile(std::string_view pattern) {
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] != '[') continue;
    bool hit;
    std::size_t end = match_class(pattern, p + 1, 0, hit);
    if (end == std::string_view::npos)
      return fail(ErrorKind::invalid_argument, "unclosed \"[\" in pattern '" + std::string(pattern) + "'");
    // One less than the end, because the loop's ++p follows. Skipping the class keeps a "[" inside
    // it from being taken as a new one.
    p = end - 1;
  }
  return WildcardPattern(std::string(pattern));
}

// The whole text must match, byte by byte: "?" and a class each take a single byte, and "*"
// crosses any character, including "/" and ".".
bool WildcardPattern::matches(std::string_view text) const {
  // Greedy match with one saved star position: O(pattern × text) at worst.
  std::string_view pat = text_;
  std::size_t p = 0, t = 0, star = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '*') {
      // Only the latest star is remembered. Letting it take more text covers every alternative an
      // earlier star could offer.
      star = p++;
      star_t = t;
      continue;
    }
    if (p < pat.size()) {
      const unsigned char c = text[t];
      if (pat[p] == '?') {
        ++p, ++t;
        continue;
      }
      if (pat[p] == '[') {
        bool hit;
        std::size_t end = match_class(pat, p + 1, c, hit);
        if (hit) {
          p = end, ++t;
          continue;
        }
      } else if ((unsigned char)pat[p] == c) {
        ++p, ++t;
        continue;
      }
    }
    // On a mismatch the last star swallows one more byte and matching resumes just after it. With
    // "*.com" on "a.b.com", ".b" fails against ".c", the star grows to cover "a.b", and the rest
    // matches.
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++star_t;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // Trailing stars were skipped since they can match nothing; any other leftover pattern needs
  // more text and means failure.
  return p == pat.size();
}

}  // namespace rovuvirod::common
