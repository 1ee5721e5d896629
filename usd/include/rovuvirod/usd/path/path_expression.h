// Path expressions: sets of scene paths built from patterns, references to
// other expressions, complements and set operations; and the predicate
// expressions that filter pattern steps. Plain values: copies are deep
// (paths shared), equality is structural (predicate floats by bit pattern).
//
// Parsing (parse) never fails: text with a syntax error becomes Invalid with
// the text and the message "Ill-formed path expression <text> at character N
// ('c'): reason". to_text prints what parse reads back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd::sdf {

// An owning pointer with value semantics: copies are deep.
template <class T>
class Box {
 public:
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct InvalidText {
  std::string text;
  std::string message;
  friend bool operator==(const InvalidText&, const InvalidText&) = default;
};

// ---- predicates ----

enum class PredicateOp : uint8_t { ImpliedAnd = 0, And = 1, Or = 2 };
enum class FnCallKind : uint8_t { Bare = 0, Colon = 1, Paren = 2 };

struct FnArgValue {
  std::variant<bool, int64_t, double, std::string> v;
  // Same alternative; floats by bit pattern (0.0 and -0.0 differ, a NaN equals itself).
  friend bool operator==(const FnArgValue& a, const FnArgValue& b);
};

struct FnArg {
  std::optional<std::string> name;  // the keyword of a keyword argument
  FnArgValue value;
  friend bool operator==(const FnArg&, const FnArg&) = default;
};

struct FnCall {
  FnCallKind kind = FnCallKind::Bare;
  std::string name;
  std::vector<FnArg> args;
  friend bool operator==(const FnCall&, const FnCall&) = default;
};

struct PredicateNode;
struct PredicateNot {
  Box<PredicateNode> operand;
  friend bool operator==(const PredicateNot&, const PredicateNot&) = default;
};
struct PredicateBinary {
  PredicateOp op;
  Box<PredicateNode> left, right;
  friend bool operator==(const PredicateBinary&, const PredicateBinary&) = default;
};
struct PredicateNode {
  std::variant<FnCall, PredicateNot, PredicateBinary> v;
  friend bool operator==(const PredicateNode&, const PredicateNode&) = default;
};

// Empty (monostate), an expression, or text that did not parse.
struct PredicateExpression {
  std::variant<std::monostate, PredicateNode, InvalidText> state;
  friend bool operator==(const PredicateExpression&, const PredicateExpression&) = default;
};

// Appends a predicate tree's text; the root takes context level 255 and right = false.
void write_predicate_expr(const PredicateNode& node, uint8_t context, bool right, std::string& out);

// ---- path expressions ----

enum class PathExpressionOp : uint8_t { ImpliedUnion = 0, Union = 1, Intersection = 2, Difference = 3 };

struct Component {
  std::string text;
  std::optional<uint32_t> predicate_index;
  bool is_literal = false;
  bool is_stretch() const { return text.empty() && !predicate_index; }
  friend bool operator==(const Component&, const Component&) = default;
};

struct PathPattern {
  Path prefix;
  std::vector<Component> components;
  std::vector<PredicateExpression> pred_exprs;
  bool is_property = false;

  // Replaces the prefix when acceptable; otherwise leaves the pattern as it was.
  void set_prefix(Path p);
  // Adds a step: literal, predicate-free steps (and "..") fold into the prefix
  // while there are no components.
  void append_component(std::string_view text, std::optional<PredicateExpression> predicate);
  void append_stretch();  // unless the last component already is one
  // Adds the final property step.
  void append_property(std::string_view text, std::optional<PredicateExpression> predicate);

  friend bool operator==(const PathPattern&, const PathPattern&) = default;
};

struct ExpressionReference {
  Path path;  // empty when the text names none
  std::string name;
  bool is_weaker() const { return path.is_empty() && name == "_"; }
  friend bool operator==(const ExpressionReference&, const ExpressionReference&) = default;
};

struct PathExpressionNode;
struct ExprComplement {
  Box<PathExpressionNode> operand;
  friend bool operator==(const ExprComplement&, const ExprComplement&) = default;
};
struct ExprBinary {
  PathExpressionOp op;
  Box<PathExpressionNode> left, right;
  friend bool operator==(const ExprBinary&, const ExprBinary&) = default;
};
struct PathExpressionNode {
  std::variant<PathPattern, ExpressionReference, ExprComplement, ExprBinary> v;
  friend bool operator==(const PathExpressionNode&, const PathExpressionNode&) = default;
};

class PathExpression {
 public:
  // Nothing: the empty expression.
  PathExpression() = default;
  explicit PathExpression(PathExpressionNode root) : state_(std::move(root)) {}
  static PathExpression invalid(std::string text, std::string message) {
    PathExpression e;
    e.state_ = InvalidText{std::move(text), std::move(message)};
    return e;
  }

  static PathExpression parse(std::string_view text);
  static std::vector<PathExpression> parse_all(const std::vector<std::string>& texts);

  // The set algebra; operands are taken over.
  static PathExpression everything();
  static PathExpression complement(PathExpression x);
  static PathExpression make_op(PathExpressionOp op, PathExpression left, PathExpression right);
  PathExpression make_absolute(const Path& anchor) const;
  // Replaces every weaker-expression reference "%_" by a copy of weaker.
  PathExpression substitute_weaker(const PathExpression& weaker) const;

  bool is_nothing() const { return std::holds_alternative<std::monostate>(state_); }
  bool is_expr() const { return std::holds_alternative<PathExpressionNode>(state_); }
  bool is_invalid() const { return std::holds_alternative<InvalidText>(state_); }
  const PathExpressionNode* root() const { return std::get_if<PathExpressionNode>(&state_); }
  const InvalidText* invalid_text() const { return std::get_if<InvalidText>(&state_); }

  bool contains_references() const;
  // Whether it holds the reference "%_" to the next weaker expression.
  bool references_weaker() const;
  bool has_relative_paths() const;

  // The display text: "" for Nothing, the stored text for Invalid.
  std::string to_text() const;
  void fmt_display(std::string& out) const;
  void fmt_debug(std::string& out, bool multi_line) const;

  friend bool operator==(const PathExpression&, const PathExpression&) = default;

 private:
  std::variant<std::monostate, PathExpressionNode, InvalidText> state_;
};

// Appends a node tree's text with its context level and right-operand flag.
void write_node(const PathExpressionNode& node, uint8_t context, bool right, std::string& out);

// Debug texts of the expression types, as members of a larger debug text.
void debug_into(tf::DebugOut& d, const PathExpression& e);
void debug_into(tf::DebugOut& d, const PredicateExpression& e);

}  // namespace rovuvirod::usd::sdf
