// Variable expressions: a text field written between backquotes, such as
// the asset path `"shot_${SHOT}.usda"`, is an expression in a small language
// of literals, variable references, lists and fifteen functions, evaluated
// against a layer's expression variables to the text that stands in for it.
//
// The text comes from layers, so it is hostile: parsing and evaluation never
// fail any other way than with error texts, nesting and variable
// substitution are bounded, an evaluation has a step and a text budget, and
// regular expressions run on RE2 (linear time).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::sdf {

namespace expr {

// Deeper nesting of calls, lists and substituted variables is refused; an
// evaluation (trees of substituted variables included) stays within
// kMaxEvaluationDepth levels, so the stack it needs is bounded.
inline constexpr int kMaxNesting = 64;
inline constexpr int kMaxSubstitutionDepth = 32;
inline constexpr int kMaxEvaluationDepth = 128;
// Work of one evaluation: nodes evaluated, and bytes of the values it makes
// (texts built, variables copied).
inline constexpr uint64_t kMaxSteps = 1'000'000;
inline constexpr size_t kMaxValueBytes = size_t(16) << 20;

enum class Function : uint8_t {
  Defined,
  If,
  And,
  Or,
  Not,
  Eq,
  Neq,
  Lt,
  Leq,
  Gt,
  Geq,
  Contains,
  MatchesRegex,
  At,
  Len,
};
// "defined", "if", ..., "matches_regex", "at", "len".
std::string_view name(Function f) noexcept;

// A part of a string literal: literal text, or a variable to substitute.
struct StringPart {
  bool is_variable = false;
  std::string text;  // the literal text, or the variable's name
  friend bool operator==(const StringPart&, const StringPart&) = default;
};

struct Node;
struct StringNode {
  std::vector<StringPart> parts;
};
struct NoneNode {};
struct VariableNode {
  std::string name;
};
struct ListNode {
  std::vector<Node> elements;  // never lists themselves
};
struct CallNode {
  Function function;
  std::vector<Node> args;
};
struct Node {
  std::variant<StringNode, int64_t, bool, NoneNode, VariableNode, ListNode, CallNode> v;
};

// Parses an expression; the text may still carry its backquotes. A failure
// is one error text (an invalid argument).
common::Result<Node> parse(std::string_view text);

// A value during evaluation: no value, the empty list (a kind of its own),
// or one of the six value kinds of the language.
struct EmptyList {
  friend bool operator==(EmptyList, EmptyList) { return true; }
};
using Value = std::variant<std::monostate, EmptyList, bool, int64_t, std::string, std::vector<bool>,
                           std::vector<int64_t>, std::vector<std::string>>;

// "None", "bool", "int", "string" or "list".
std::string_view type_name(const Value& value) noexcept;

}  // namespace expr

struct VariableExpressionResult {
  std::vector<std::string> errors;
  std::optional<std::string> value;
  std::set<std::string> used_variables;  // every variable name the evaluation looked up
};

// Evaluates `text` against the expression variables. A text shorter than
// three characters or not between backquotes is its own value.
VariableExpressionResult evaluate_variable_expression(std::string_view text, const vt::Dictionary& variables);

// A text of at least three characters that begins and ends with a backquote.
bool is_variable_expression(std::string_view text) noexcept;

}  // namespace rovuvirod::usd::sdf
