/*
 * Evaluates backquoted expressions against a dictionary of variables and returns a string, or the
 * errors met. Text goes through the Lexer one token at a time into a recursive Parser, which
 * builds a tree of nodes that own their strings; the Evaluator then walks that tree. A variable
 * whose value is itself an expression is parsed and evaluated by the same Evaluator, so its limits
 * and its record of used variables span the whole chain. Parsing stops at the first error, while
 * evaluation often goes on to collect errors from sibling arguments. The parser checks argument
 * counts, and the evaluator indexes arguments relying on that.
 */
#include "rovuvirod/usd/sdf/variable_expression.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/usd/tf/debug.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::sdf {
namespace expr {
namespace {

using Error = common::Error;

// A syntax error's text, as the parse's failure.
std::unexpected<Error> syntax(std::string text) {
  return common::fail(common::ErrorKind::invalid_argument, std::move(text));
}

// ---- lexer ----------------------------------------------------------------

enum class TokenKind : uint8_t {
  String,
  Integer,
  True,
  False,
  None,
  Variable,
  Identifier,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
};

// The text is a view into the lexer's input, so a token must not outlive that input. The parser
// copies whatever it keeps into the nodes.
struct Token {
  TokenKind kind;
  std::string_view text;  // String: with its quotes; Integer, Identifier: the text; Variable: the name
};

std::string debug_text(const Token& t) {
  static constexpr std::string_view kNames[] = {"String", "Integer",  "True",       "False",
                                                "None",   "Variable", "Identifier", "LParen",
                                                "RParen", "LBracket", "RBracket",   "Comma"};
  std::string out(kNames[static_cast<size_t>(t.kind)]);
  // Only kinds whose text varies show it; punctuation and keywords are fully told by the kind's
  // name.
  switch (t.kind) {
    case TokenKind::String:
    case TokenKind::Integer:
    case TokenKind::Variable:
    case TokenKind::Identifier:
      out += '(';
      tf::write_debug_quoted(out, t.text);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || is_digit(c);
}

std::string unexpected_character(std::string_view text) {
  return "Unexpected character '" + std::string(text) + "'";
}

// Splits the input on demand with one token of lookahead. It holds only a view, so the text must
// stay alive while tokens are in use.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // The next token without taking it; none at the end of the input.
  common::Expected<std::optional<Token>, Error> peek() {
    // The cached result may also be an error or the end of input, so repeated peeks give the same
    // answer without scanning again.
    if (!peeked_) peeked_ = scan();
    return *peeked_;
  }
  common::Expected<std::optional<Token>, Error> next() {
    auto t = peek();
    // peek has already moved pos_ past the token; dropping the cached copy is what makes the next
    // call scan on from there.
    peeked_.reset();
    return t;
  }

 private:
  common::Expected<std::optional<Token>, Error> scan() {
    while (pos_ < s_.size() && (s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\f' || s_[pos_] == ' '))
      ++pos_;
    if (pos_ >= s_.size()) return std::nullopt;
    const size_t start = pos_;
    const char c = s_[pos_];
    auto single = [&](TokenKind kind) -> std::optional<Token> {
      ++pos_;
      return Token{kind, s_.substr(start, 1)};
    };
    switch (c) {
      case '(':
        return single(TokenKind::LParen);
      case ')':
        return single(TokenKind::RParen);
      case '[':
        return single(TokenKind::LBracket);
      case ']':
        return single(TokenKind::RBracket);
      case ',':
        return single(TokenKind::Comma);
      case '"':
      case '\'':
        return scan_string(c);
      case '$':
        return scan_variable();
      default:
        break;
    }
    // A minus belongs to the number only when a digit follows directly: "-5" is one Integer, while
    // "- 5" fails at the minus. There is no operator syntax, so a minus has no other use.
    if (is_digit(c) || (c == '-' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1]))) {
      ++pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      return Token{TokenKind::Integer, s_.substr(start, pos_ - start)};
    }
    if (is_name_start(c)) {
      while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
      std::string_view word = s_.substr(start, pos_ - start);
      TokenKind kind = TokenKind::Identifier;
      // Keywords are matched in two spellings only; "TRUE" stays an Identifier, which the parser
      // accepts only as a function name before a parenthesis.
      if (word == "true" || word == "True") kind = TokenKind::True;
      if (word == "false" || word == "False") kind = TokenKind::False;
      if (word == "none" || word == "None") kind = TokenKind::None;
      return Token{kind, word};
    }
    // Takes the whole UTF-8 character, so that the message doesn't cut it in the middle, and at
    // least one byte when no sequence length is found.
    const size_t n = std::max<size_t>(1, common::utf8_sequence_length(s_.substr(pos_)));
    return syntax(unexpected_character(s_.substr(start, n)));
  }

  common::Expected<std::optional<Token>, Error> scan_string(char quote) {
    // Finds only where the literal ends. Escapes stay undecoded and the quotes stay in the token;
    // string_literal deals with both later.
    const size_t start = pos_++;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return Token{TokenKind::String, s_.substr(start, pos_ - start)};
      }
      if (c == '\\') {
        // A lone backslash at the end of the input has nothing to escape, so the literal counts as
        // unterminated.
        if (pos_ + 1 >= s_.size()) break;
        if (s_[pos_ + 1] == '\n') return syntax(unexpected_character(s_.substr(start, pos_ + 1 - start)));
        // Skips the escaped character unseen, so an escaped quote doesn't end the literal: 'a\'b'
        // is one token of six characters.
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    return syntax(unexpected_character(s_.substr(start)));
  }

  common::Expected<std::optional<Token>, Error> scan_variable() {
    // Accepts exactly a dollar sign, an opening brace, a name and a closing brace, with no blanks
    // between. The token carries the bare name: ${ab} gives "ab".
    const size_t start = pos_;
    if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '{') return syntax(unexpected_character("$"));
    pos_ += 2;
    if (pos_ >= s_.size() || !is_name_start(s_[pos_])) return syntax(unexpected_character("${"));
    const size_t name_start = pos_;
    while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
    // The message quotes what was read up to the offending character, but not that character: for
    // "${ab-" it shows "${ab".
    if (pos_ >= s_.size() || s_[pos_] != '}')
      return syntax(unexpected_character(s_.substr(start, pos_ - start)));
    std::string_view name = s_.substr(name_start, pos_ - name_start);
    ++pos_;
    return Token{TokenKind::Variable, name};
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::optional<common::Expected<std::optional<Token>, Error>> peeked_;
};

// ---- parser ---------------------------------------------------------------

struct Arity {
  size_t min, max;
};

// Function values are cast to indexes into this table and back, so its order must be that of the
// Function enum.
constexpr std::string_view kFunctionNames[] = {"defined",       "if", "and", "or", "not", "eq",
                                               "neq",           "lt", "leq", "gt", "geq", "contains",
                                               "matches_regex", "at", "len"};

std::optional<Function> function_named(std::string_view name) {
  for (size_t i = 0; i < std::size(kFunctionNames); ++i)
    if (kFunctionNames[i] == name) return static_cast<Function>(i);
  return std::nullopt;
}

// Returns the error text for a wrong count, or nothing when the count fits. eval_node relies on
// this when it reads args[0] and args[1] without looking at the size.
std::optional<std::string> check_arity(Function f, size_t count) {
  const std::string n(name(f));
  switch (f) {
    case Function::Defined:
      if (count >= 1) return std::nullopt;
      return "Function '" + n + "' requires at least 1 arguments.";
    case Function::And:
    case Function::Or:
      if (count >= 2) return std::nullopt;
      return "Function '" + n + "' requires at least 2 arguments.";
    case Function::If:
      if (count == 2 || count == 3) return std::nullopt;
      break;
    case Function::Not:
    case Function::Len:
      if (count == 1) return std::nullopt;
      break;
    // The comparisons, contains, matches_regex and at all take exactly two arguments. A new
    // function lands here unless it gets its own case.
    default:
      if (count == 2) return std::nullopt;
      break;
  }
  return "Function '" + n + "' does not take " + std::to_string(count) + " arguments.";
}

// The string literal rule: escapes, and "${name}" parts.
common::Expected<StringNode, Error> string_literal(std::string_view quoted) {
  // The lexer hands over a token with both quotes, so there are at least two characters to strip.
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  StringNode node;
  std::string literal;
  // Ends the current run of plain text. Empty runs are left out, so "${a}${b}" gives two variable
  // parts, and "" gives a node without parts. The clear puts the moved-from string back into a
  // known state.
  auto flush = [&] {
    if (!literal.empty()) node.parts.push_back(StringPart{false, std::move(literal)});
    literal.clear();
  };
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      const char e = s[i + 1];
      // A character other than n, r or t stands for itself. An escaped dollar sign is thus taken
      // here as plain text, and the brace after it no longer starts a variable.
      literal += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      i += 2;
      continue;
    }
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      size_t j = i + 2;
      while (j < s.size() && s[j] != '}') {
        // Inside a string the braces are checked here, since the lexer passes the literal on
        // unexamined. The first character gets its own test below, because digits are allowed
        // elsewhere in a name.
        if (!is_name_char(s[j])) return syntax("Variables must be a C identifier");
        ++j;
      }
      if (j >= s.size()) return syntax("Missing ending '}'");
      std::string_view name = s.substr(i + 2, j - i - 2);
      if (name.empty() || is_digit(name[0])) return syntax("Variables must be a C identifier");
      flush();
      node.parts.push_back(StringPart{true, std::string(name)});
      i = j + 1;
      continue;
    }
    literal += c;
    ++i;
  }
  flush();
  return node;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) {}

  common::Expected<Node, Error> top() {
    // Exactly one expression must fill the input; a leftover token such as the 2 in "1 2" is an
    // error.
    Node node = ROVU_TRY(expression(0));
    std::optional<Token> t = ROVU_TRY(lex_.next());
    if (t) return syntax("Unexpected token after expression: " + debug_text(*t));
    return node;
  }

 private:
  // The depth counts enclosing lists and calls and bounds the recursion, so deeply nested input
  // ends in an error and not in stack exhaustion.
  common::Expected<Node, Error> expression(int depth) {
    if (depth >= kMaxNesting)
      return syntax("Expression nested deeper than " + std::to_string(kMaxNesting) + " levels");
    std::optional<Token> t = ROVU_TRY(lex_.peek());
    // A list is accepted only here, at the top and as a function argument. List elements are read
    // by primary, which refuses an opening bracket, so lists can't be written inside lists.
    if (t && t->kind == TokenKind::LBracket) return list(depth);
    return primary(depth);
  }

  // Elements or arguments up to the closing token; the opening one is taken.
  template <class Item>
  common::Expected<std::vector<Node>, Error> items(TokenKind close, char close_char, std::string_view context,
                                                   Item&& item) {
    std::vector<Node> out;
    std::optional<Token> t = ROVU_TRY(lex_.peek());
    // The empty form is handled before the loop, because the loop expects an item first. That also
    // refuses a trailing comma: in "[1,]" the item after the comma would be the closing bracket.
    if (t && t->kind == close) {
      ROVU_TRY(lex_.next());
      return out;
    }
    for (;;) {
      out.push_back(ROVU_TRY(item()));
      t = ROVU_TRY(lex_.next());
      if (!t) return syntax(std::string("Missing ending '") + close_char + "'");
      if (t->kind == close) return out;
      if (t->kind != TokenKind::Comma)
        return syntax(std::string("Expected ',' or '") + close_char + "' in " + std::string(context) +
                      ", got " + debug_text(*t));
    }
  }

  common::Expected<Node, Error> list(int depth) {
    ROVU_TRY(lex_.next());
    auto elements = ROVU_TRY(items(TokenKind::RBracket, ']', "list", [&] { return primary(depth + 1); }));
    return Node{ListNode{std::move(elements)}};
  }

  common::Expected<Node, Error> primary(int depth) {
    if (depth >= kMaxNesting)
      return syntax("Expression nested deeper than " + std::to_string(kMaxNesting) + " levels");
    std::optional<Token> t = ROVU_TRY(lex_.next());
    if (!t) return syntax("Unexpected end of input");
    switch (t->kind) {
      case TokenKind::String:
        return Node{ROVU_TRY(string_literal(t->text))};
      case TokenKind::Integer: {
        int64_t value = 0;
        const char* end = t->text.data() + t->text.size();
        auto r = std::from_chars(t->text.data(), end, value);
        // The lexer has already fixed the form of the number, so what can fail here is the range
        // of int64_t.
        if (r.ec != std::errc() || r.ptr != end)
          return syntax("Integer " + std::string(t->text) + " out of range.");
        return Node{value};
      }
      case TokenKind::True:
        return Node{true};
      case TokenKind::False:
        return Node{false};
      case TokenKind::None:
        return Node{NoneNode{}};
      case TokenKind::Variable:
        return Node{VariableNode{std::string(t->text)}};
      case TokenKind::Identifier: {
        std::optional<Token> next = ROVU_TRY(lex_.peek());
        // A name has meaning only as a call. This test comes before the lookup, so a bare "foo" is
        // reported as an unexpected identifier and "foo()" as an unknown function.
        if (!next || next->kind != TokenKind::LParen)
          return syntax("Unexpected identifier '" + std::string(t->text) + "'");
        std::optional<Function> f = function_named(t->text);
        if (!f) return syntax("Unknown function " + std::string(t->text));
        ROVU_TRY(lex_.next());
        auto args =
            ROVU_TRY(items(TokenKind::RParen, ')', "function call", [&] { return expression(depth + 1); }));
        // The count is checked after all arguments are parsed, so a syntax error inside an
        // argument is reported first.
        if (auto bad = check_arity(*f, args.size())) return syntax(std::move(*bad));
        return Node{CallNode{*f, std::move(args)}};
      }
      default:
        return syntax("Unexpected token: " + debug_text(*t));
    }
  }

  Lexer lex_;
};

// ---- evaluation -------------------------------------------------------------

struct Evaluation {
  std::vector<std::string> errors;
  Value value;  // monostate when there are errors

  static Evaluation error(std::string e) {
    Evaluation r;
    r.errors.push_back(std::move(e));
    return r;
  }
  bool failed() const { return !errors.empty(); }
};

Evaluation of(Value v) {
  Evaluation r;
  r.value = std::move(v);
  return r;
}

// Counts decoded characters, not bytes: "é" in UTF-8 is two bytes and counts as one.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); ++n) tf::decode_utf8(s, pos);
  return n;
}

// The byte range of the character at a character position.
std::string_view char_at(std::string_view s, size_t index) {
  size_t pos = 0;
  for (size_t i = 0; i < index; ++i) tf::decode_utf8(s, pos);
  size_t start = pos;
  tf::decode_utf8(s, pos);
  return s.substr(start, pos - start);
}

// Walks one tree, plus the trees of variables met on the way. The counters are never reset, so an
// instance serves one evaluation. It keeps a reference to the dictionary, which must outlive it.
class Evaluator {
 public:
  explicit Evaluator(const vt::Dictionary& variables) : variables_(variables) {}

  // Moves the set out, so it is to be called once, after eval.
  std::set<std::string> take_used() { return std::move(used_); }

  Evaluation eval(const Node& node) {
    // Steps count every node visited over the whole evaluation, including repeated visits through
    // variables. This bounds work that stays shallow but fans out, such as a variable that uses
    // another one many times.
    if (++steps_ > kMaxSteps)
      return Evaluation::error("Expression evaluation takes more than " + std::to_string(kMaxSteps) +
                               " steps");
    if (depth_ >= kMaxEvaluationDepth)
      return Evaluation::error("Expression evaluation nests deeper than " +
                               std::to_string(kMaxEvaluationDepth) + " levels");
    // Raised only after both limits have passed, so the early returns leave the count balanced.
    // The depth carries on through substituted variables, since they come back into eval.
    ++depth_;
    Evaluation r = std::visit([&](const auto& n) { return eval_node(n); }, node.v);
    --depth_;
    return r;
  }

 private:
  Evaluation eval_node(int64_t v) { return of(v); }
  Evaluation eval_node(bool v) { return of(v); }
  Evaluation eval_node(const NoneNode&) { return {}; }

  Evaluation eval_node(const VariableNode& n) {
    std::optional<Evaluation> r = substitute(n.name);
    // Outside a string an undefined variable is an error, unlike a variable defined as None, which
    // evaluates to None.
    if (!r) return Evaluation::error("No value for variable '" + n.name + "'");
    return std::move(*r);
  }

  Evaluation eval_node(const StringNode& n) {
    std::string text;
    for (const StringPart& part : n.parts) {
      if (!part.is_variable) {
        text += part.text;
      } else {
        std::optional<Evaluation> r = substitute(part.text);
        if (!r) {
          text += part.text;
        } else if (r->failed()) {
          return std::move(*r);
        } else if (auto* s = std::get_if<std::string>(&r->value)) {
          // Only string values can be inserted. A variable that holds None adds nothing to the
          // text, while a number, bool or list is an error.
          text += *s;
        } else if (!std::holds_alternative<std::monostate>(r->value)) {
          return Evaluation::error("String value required for substituting variable '" + part.text +
                                   "', got " + std::string(type_name(r->value)) + ".");
        }
      }
    }
    // The finished text is charged on top of the variable values already charged in substitute, so
    // strings that keep doubling through variables reach the limit.
    if (!charge(text.size())) return too_much();
    return of(std::move(text));
  }

  Evaluation eval_node(const ListNode& n) {
    Evaluation out;
    // Starts without an element kind. A bad element doesn't end the loop, so each bad element gets
    // its own message.
    Value list = EmptyList{};
    for (size_t i = 0; i < n.elements.size(); ++i) {
      Evaluation e = eval(n.elements[i]);
      if (e.failed()) {
        append(out.errors, std::move(e.errors));
        continue;
      }
      if (!push_element(list, std::move(e.value), i, out.errors)) continue;
    }
    if (!out.failed()) out.value = std::move(list);
    return out;
  }

  // Adds a scalar to a list value, fixing its kind at the first element.
  static bool push_element(Value& list, Value element, size_t index, std::vector<std::string>& errors) {
    auto mismatch = [&] {
      errors.push_back("Unexpected value of type " + std::string(type_name(element)) +
                       " in list at element " + std::to_string(index));
      return false;
    };
    // The first accepted element decides the kind. None and lists are refused, so a list result is
    // always flat; in [1, 'a'] the element at index 1 is the mismatch.
    if (std::holds_alternative<EmptyList>(list)) {
      if (auto* b = std::get_if<bool>(&element)) {
        list = std::vector<bool>{*b};
      } else if (auto* i = std::get_if<int64_t>(&element)) {
        list = std::vector<int64_t>{*i};
      } else if (auto* s = std::get_if<std::string>(&element)) {
        list = std::vector<std::string>{std::move(*s)};
      } else {
        return mismatch();
      }
      return true;
    }
    if (auto* v = std::get_if<std::vector<bool>>(&list); v && std::holds_alternative<bool>(element)) {
      v->push_back(std::get<bool>(element));
    } else if (auto* v = std::get_if<std::vector<int64_t>>(&list);
               v && std::holds_alternative<int64_t>(element)) {
      v->push_back(std::get<int64_t>(element));
    } else if (auto* v = std::get_if<std::vector<std::string>>(&list);
               v && std::holds_alternative<std::string>(element)) {
      v->push_back(std::move(std::get<std::string>(element)));
    } else {
      return mismatch();
    }
    return true;
  }

  Evaluation eval_node(const CallNode& n) {
    const std::string fname(name(n.function));
    switch (n.function) {
      case Function::Defined:
        return fn_defined(fname, n.args);
      case Function::If:
        return fn_if(fname, n.args);
      case Function::And:
      case Function::Or:
        return fn_and_or(fname, n.function == Function::And, n.args);
      case Function::Not: {
        Evaluation a = eval(n.args[0]);
        if (a.failed()) return a;
        if (auto* b = std::get_if<bool>(&a.value)) return of(!*b);
        return Evaluation::error(fname + ": Invalid type " + std::string(type_name(a.value)) +
                                 " for argument");
      }
      case Function::Len: {
        Evaluation a = eval(n.args[0]);
        if (a.failed()) return a;
        return std::visit(
            [&](const auto& v) -> Evaluation {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, std::string>) {
                return of(static_cast<int64_t>(char_count(v)));
              } else if constexpr (std::is_same_v<T, EmptyList>) {
                return of(int64_t{0});
              } else if constexpr (std::is_same_v<T, std::vector<bool>> ||
                                   std::is_same_v<T, std::vector<int64_t>> ||
                                   std::is_same_v<T, std::vector<std::string>>) {
                return of(static_cast<int64_t>(v.size()));
              } else {
                return Evaluation::error(fname + ": Unsupported type");
              }
            },
            a.value);
      }
      default:
        break;
    }
    // The two-argument functions: errors of both arguments, first then second.
    Evaluation a = eval(n.args[0]);
    Evaluation b = eval(n.args[1]);
    if (a.failed() || b.failed()) {
      append(a.errors, std::move(b.errors));
      // When only the second argument failed, the first still holds a value; clearing it keeps the
      // rule that a result with errors has none.
      a.value = std::monostate{};
      return a;
    }
    switch (n.function) {
      case Function::Contains:
        return fn_contains(fname, a.value, b.value);
      case Function::MatchesRegex:
        return fn_matches(fname, a.value, b.value);
      case Function::At:
        return fn_at(fname, a.value, b.value);
      default:
        return fn_compare(fname, n.function, a.value, b.value);
    }
  }

  Evaluation fn_defined(const std::string& fname, const std::vector<Node>& args) {
    Evaluation out;
    // Each argument is evaluated and recorded as used, even after one name was found missing.
    // Arguments are names given as strings: defined('A') asks about A, while defined(${A}) asks
    // about the variable named by A's value.
    bool all = true;
    for (size_t i = 0; i < args.size(); ++i) {
      Evaluation a = eval(args[i]);
      if (a.failed()) {
        append(out.errors, std::move(a.errors));
        continue;
      }
      const auto* s = std::get_if<std::string>(&a.value);
      if (s == nullptr) {
        out.errors.push_back(fname + ": Invalid type " + std::string(type_name(a.value)) + " for argument " +
                             std::to_string(i));
        continue;
      }
      used_.insert(*s);
      all = all && variables_.find(*s) != nullptr;
    }
    if (!out.failed()) out.value = all;
    return out;
  }

  Evaluation fn_if(const std::string& fname, const std::vector<Node>& args) {
    Evaluation cond = eval(args[0]);
    if (cond.failed()) return cond;
    const auto* c = std::get_if<bool>(&cond.value);
    if (c == nullptr) return Evaluation::error(fname + ": Condition must be a boolean value");
    // Both branches are evaluated whatever the condition says, which lets the types be compared
    // and records the variables of both. Errors of the branch not chosen are dropped with it,
    // because a failed branch holds no value and so skips the type test.
    Evaluation then_value = eval(args[1]);
    // Without a third argument the else value is None, so if(false, 1) gives None.
    Evaluation else_value = args.size() > 2 ? eval(args[2]) : Evaluation{};
    const bool both = !std::holds_alternative<std::monostate>(then_value.value) &&
                      !std::holds_alternative<std::monostate>(else_value.value);
    if (both && then_value.value.index() != else_value.value.index())
      return Evaluation::error(fname + ": if-value and else-value must evaluate to the same type or None.");
    return *c ? std::move(then_value) : std::move(else_value);
  }

  Evaluation fn_and_or(const std::string& fname, bool is_and, const std::vector<Node>& args) {
    Evaluation out;
    bool last = is_and;
    for (size_t i = 0; i < args.size(); ++i) {
      Evaluation a = eval(args[i]);
      if (a.failed()) {
        append(out.errors, std::move(a.errors));
        continue;
      }
      const auto* b = std::get_if<bool>(&a.value);
      if (b == nullptr) {
        out.errors.push_back(fname + ": Invalid type " + std::string(type_name(a.value)) + " for argument " +
                             std::to_string(i));
        continue;
      }
      last = *b;
      // Later arguments are not evaluated, so their errors and variables stay unrecorded:
      // and(true, false, ${X}) stops at the second argument. An error met before the stop still
      // makes the call fail.
      if (last != is_and) break;  // and stops at false, or at true
    }
    if (!out.failed()) out.value = last;
    return out;
  }

  static Evaluation fn_compare(const std::string& fname, Function f, const Value& a, const Value& b) {
    // Equal variant indexes mean the same type, so the std::get calls below can't throw. An int
    // and a string are never converted for a comparison.
    if (a.index() != b.index())
      return Evaluation::error(fname + ": Cannot compare values of type " + std::string(type_name(a)) +
                               " and " + std::string(type_name(b)));
    int order = 0;
    if (std::holds_alternative<std::monostate>(a) || std::holds_alternative<EmptyList>(a)) {
      if (f == Function::Eq) return of(true);
      if (f == Function::Neq) return of(false);
      return Evaluation::error(fname + ": Comparison operation not supported for None");
    } else if (auto* x = std::get_if<bool>(&a)) {
      // false orders before true: for lt(false, true) the order is 0 - 1 = -1, which gives true.
      order = int(*x) - int(std::get<bool>(b));
    } else if (auto* x = std::get_if<int64_t>(&a)) {
      const int64_t y = std::get<int64_t>(b);
      // Compared and not subtracted, since the difference of two int64_t values can overflow.
      order = *x < y ? -1 : *x > y ? 1 : 0;
    } else if (auto* x = std::get_if<std::string>(&a)) {
      order = x->compare(std::get<std::string>(b));
    } else {
      return Evaluation::error(fname + ": Unsupported type for comparison");
    }
    switch (f) {
      case Function::Eq:
        return of(order == 0);
      case Function::Neq:
        return of(order != 0);
      case Function::Lt:
        return of(order < 0);
      case Function::Leq:
        return of(order <= 0);
      case Function::Gt:
        return of(order > 0);
      default:
        return of(order >= 0);
    }
  }

  static Evaluation fn_contains(const std::string& fname, const Value& container, const Value& item) {
    // An empty list has no element kind to check the item against, so the answer is false for an
    // item of any type.
    if (std::holds_alternative<EmptyList>(container)) return of(false);
    auto invalid = [&] { return Evaluation::error(fname + ": Invalid search value"); };
    if (auto* s = std::get_if<std::string>(&container)) {
      const auto* needle = std::get_if<std::string>(&item);
      if (needle == nullptr) return invalid();
      // For strings this is a substring search over bytes, so an empty needle is found in any
      // string.
      return of(s->find(*needle) != std::string::npos);
    }
    auto search = [&](const auto& vec) -> Evaluation {
      using T = typename std::decay_t<decltype(vec)>::value_type;
      // The item must have the list's element type: contains([1, 2], '1') is an error and not
      // false.
      const auto* x = std::get_if<T>(&item);
      if (x == nullptr) return invalid();
      return of(std::find(vec.begin(), vec.end(), *x) != vec.end());
    };
    if (auto* v = std::get_if<std::vector<bool>>(&container)) return search(*v);
    if (auto* v = std::get_if<std::vector<int64_t>>(&container)) return search(*v);
    if (auto* v = std::get_if<std::vector<std::string>>(&container)) return search(*v);
    return Evaluation::error(fname + ": Value to search must be a list or string");
  }

  static Evaluation fn_matches(const std::string& fname, const Value& subject, const Value& pattern) {
    // Answered before the pattern is looked at, so a bad pattern goes unreported for an empty
    // list.
    if (std::holds_alternative<EmptyList>(subject)) return of(false);
    const auto* text = std::get_if<std::string>(&subject);
    const auto* texts = std::get_if<std::vector<std::string>>(&subject);
    if (text == nullptr && texts == nullptr)
      return Evaluation::error(fname + ": Value to search must be string[] or string");
    const auto* p = std::get_if<std::string>(&pattern);
    if (p == nullptr) return Evaluation::error(fname + ": Pattern to match must be a string");
    RE2::Options options;
    // RE2 would otherwise log a bad pattern itself; here the caller gets it as an error message.
    options.set_log_errors(false);
    RE2 re(*p, options);
    if (!re.ok()) return Evaluation::error(fname + ": Invalid match pattern: " + re.error());
    // The match is unanchored: 'b' matches "abc", and a pattern for the whole string needs ^ and
    // $. For a list, one matching element is enough.
    if (text != nullptr) return of(RE2::PartialMatch(*text, re));
    for (const std::string& t : *texts)
      if (RE2::PartialMatch(t, re)) return of(true);
    return of(false);
  }

  static Evaluation fn_at(const std::string& fname, const Value& container, const Value& index_value) {
    const auto* index = std::get_if<int64_t>(&index_value);
    if (index == nullptr) return Evaluation::error(fname + ": Index must be an integer");
    auto pick = [&](size_t length, auto&& element) -> Evaluation {
      int64_t i = *index;
      // A negative index counts from the end: with length 3, -1 becomes 2, the last element, while
      // -4 becomes -1 and is out of range. The element is fetched only after the range test.
      if (i < 0) i += static_cast<int64_t>(length);
      if (i < 0 || static_cast<uint64_t>(i) >= length)
        return Evaluation::error(fname + ": Index out of range");
      return of(element(static_cast<size_t>(i)));
    };
    // A length of zero puts every index out of range, so the callback given here is never run.
    if (std::holds_alternative<EmptyList>(container)) return pick(0, [](size_t) { return Value{}; });
    if (auto* s = std::get_if<std::string>(&container))
      return pick(char_count(*s), [&](size_t i) { return Value{std::string(char_at(*s, i))}; });
    if (auto* v = std::get_if<std::vector<bool>>(&container))
      return pick(v->size(), [&](size_t i) { return Value{bool((*v)[i])}; });
    if (auto* v = std::get_if<std::vector<int64_t>>(&container))
      return pick(v->size(), [&](size_t i) { return Value{(*v)[i]}; });
    if (auto* v = std::get_if<std::vector<std::string>>(&container))
      return pick(v->size(), [&](size_t i) { return Value{(*v)[i]}; });
    return Evaluation::error(fname + ": Only supported for lists or strings");
  }

  // The value of a variable; none when it is not defined.
  std::optional<Evaluation> substitute(const std::string& var) {
    // stack_ holds the variables whose expressions are being evaluated now. If A uses B and B uses
    // A, reading A again finds it there and reports ['A', 'B', 'A']. Reading a variable twice side
    // by side is no cycle, since it has been popped by then.
    if (std::find(stack_.begin(), stack_.end(), var) != stack_.end()) {
      std::string chain;
      for (const std::string& s : stack_) chain += "'" + s + "', ";
      return Evaluation::error("Encountered circular variable substitutions: [" + chain + "'" + var + "']");
    }
    // Recorded before the lookup, so a name that turns out to be undefined also counts as used.
    used_.insert(var);
    const vt::Value* v = variables_.find(var);
    if (v == nullptr) return std::nullopt;
    // Charged before the value is copied below, so an oversized value is refused without making
    // the copy.
    if (!charge(value_bytes(*v))) return too_much();
    using VT = vt::ValueType;
    switch (v->type()) {
      case VT::None:
        return Evaluation{};
      case VT::Bool:
        return of(*v->get<VT::Bool>());
      case VT::Int:
        // Int is widened to int64_t here, as IntVec is below, so the rest of the evaluator knows
        // one integer type.
        return of(int64_t{*v->get<VT::Int>()});
      case VT::Int64:
        return of(*v->get<VT::Int64>());
      case VT::BoolVec: {
        const auto& b = *v->get<VT::BoolVec>();
        return of(std::vector<bool>(b.begin(), b.end()));
      }
      case VT::IntVec: {
        const auto& i = *v->get<VT::IntVec>();
        return of(std::vector<int64_t>(i.begin(), i.end()));
      }
      case VT::Int64Vec:
        return of(*v->get<VT::Int64Vec>());
      case VT::StringVec:
        return of(*v->get<VT::StringVec>());
      case VT::String: {
        const std::string& s = *v->get<VT::String>();
        // A plain string is taken as it is; a "${X}" inside it is not expanded unless the value is
        // a backquoted expression.
        if (!is_variable_expression(s)) return of(s);
        auto tree = parse(s);
        if (!tree) return Evaluation::error(tree.error().message + " (in variable '" + var + "')");
        // This limit counts variables within variables, apart from the nesting of nodes that eval
        // limits.
        if (stack_.size() >= static_cast<size_t>(kMaxSubstitutionDepth))
          return Evaluation::error("Variable substitutions nest deeper than " +
                                   std::to_string(kMaxSubstitutionDepth) + " levels at variable '" + var +
                                   "'");
        // Push and pop must surround the evaluation exactly, or a later use of the same variable
        // would be reported as circular.
        stack_.push_back(var);
        Evaluation r = eval(*tree);
        stack_.pop_back();
        return r;
      }
      default:
        return Evaluation::error("Variable '" + var + "' has unsupported type " +
                                 std::string(vt::name(v->type())));
    }
  }

  // Counts bytes of values the evaluation makes (texts, copied variables).
  bool charge(size_t bytes) {
    // A running total that is never given back when a value is dropped, so it bounds all copying
    // done and not the memory held at one moment.
    bytes_ += bytes;
    return bytes_ <= kMaxValueBytes;
  }
  static Evaluation too_much() {
    return Evaluation::error("Expression evaluation makes more than " + std::to_string(kMaxValueBytes) +
                             " bytes of values");
  }

  // What copying a variable's value costs, roughly.
  static size_t value_bytes(const vt::Value& v) {
    using VT = vt::ValueType;
    if (const auto* s = v.get<VT::String>()) return s->size();
    if (const auto* b = v.get<VT::BoolVec>()) return b->size();
    // Elements are counted at their widened size: an IntVec of 4 costs 32 bytes, as each becomes
    // an int64_t.
    if (const auto* i = v.get<VT::IntVec>()) return i->size() * sizeof(int64_t);
    if (const auto* i = v.get<VT::Int64Vec>()) return i->size() * sizeof(int64_t);
    if (const auto* ss = v.get<VT::StringVec>()) {
      size_t n = 0;
      for (const auto& x : *ss) n += x.size() + sizeof(std::string);
      return n;
    }
    return sizeof(int64_t);
  }

  static void append(std::vector<std::string>& to, std::vector<std::string> from) {
    for (auto& e : from) to.push_back(std::move(e));
  }

  const vt::Dictionary& variables_;
  std::vector<std::string> stack_;
  std::set<std::string> used_;
  uint64_t steps_ = 0;
  size_t bytes_ = 0;
  int depth_ = 0;
};

}  // namespace

std::string_view name(Function f) noexcept {
  return kFunctionNames[static_cast<size_t>(f)];
}

std::string_view type_name(const Value& value) noexcept {
  // Tied to the order of the alternatives in Value. Every kind of list, the empty one included,
  // falls to the default, so a new scalar alternative needs a case here.
  switch (value.index()) {
    case 0:
      return "None";
    case 2:
      return "bool";
    case 3:
      return "int";
    case 4:
      return "string";
    default:
      return "list";
  }
}

common::Result<Node> parse(std::string_view text) {
  // The backquotes are optional here, so the bare inside of an expression parses too. Two
  // backquotes alone leave an empty text, which fails with "Unexpected end of input".
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`') text = text.substr(1, text.size() - 2);
  return Parser(text).top();
}

}  // namespace expr

bool is_variable_expression(std::string_view text) noexcept {
  // At least one character is needed between the backquotes, so two backquotes alone are plain
  // text.
  return text.size() >= 3 && text.front() == '`' && text.back() == '`';
}

VariableExpressionResult evaluate_variable_expression(std::string_view text,
                                                      const vt::Dictionary& variables) {
  VariableExpressionResult result;
  // Plain text is returned unchanged and without used variables; nothing in it is substituted.
  if (!is_variable_expression(text)) {
    result.value = std::string(text);
    return result;
  }
  auto tree = expr::parse(text);
  if (!tree) {
    result.errors.push_back(std::move(tree.error().message));
    return result;
  }
  expr::Evaluator evaluator(variables);
  expr::Evaluation r = evaluator.eval(*tree);
  // Taken before the outcome is looked at, so the caller learns which variables were read even
  // when evaluation fails.
  result.used_variables = evaluator.take_used();
  if (r.failed()) {
    result.errors = std::move(r.errors);
  } else if (auto* s = std::get_if<std::string>(&r.value)) {
    result.value = std::move(*s);
  } else if (!std::holds_alternative<std::monostate>(r.value)) {
    result.errors.push_back("Expression evaluated to '" + std::string(expr::type_name(r.value)) +
                            "' but expected 'string'");
  }
  return result;
}

}  // namespace rovuvirod::usd::sdf
