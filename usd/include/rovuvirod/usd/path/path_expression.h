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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd::sdf {

// An owning pointer with value semantics for the operand links of an
// expression tree: copies are deep, equality is structural. Trees may be as
// deep as they are long (operators group to the left), so copying,
// comparing and freeing walk them without recursion, through three
// functions that each node type offers (found by argument-dependent lookup):
//   box_slots(T&)             its operand slots: (left, right) of a two-operand
//                             node, (null, operand) of a one-operand node,
//                             (null, null) of a leaf;
//   box_same_node(a, b)       equal apart from the operands;
//   box_node_copy(const T&)   a copy whose operand slots are empty.
// Freeing takes no memory: the tree is rotated into a chain as it goes.
template <class T>
class Box {
 public:
  // An empty slot: only a node being copied or torn down holds one.
  Box() = default;
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) {
    if (!o.p_) return;
    if (const auto [left, right] = box_slots(const_cast<T&>(*o.p_)); !left && !right) {
      p_ = std::make_unique<T>(*o.p_);  // a leaf
      return;
    }
    Box copy;
    {
      std::vector<std::pair<const T*, Box*>> todo{{o.p_.get(), &copy}};
      while (!todo.empty()) {
        const auto [from, to] = todo.back();
        todo.pop_back();
        to->p_ = std::make_unique<T>(box_node_copy(*from));
        const auto [from_left, from_right] = box_slots(const_cast<T&>(*from));
        const auto [to_left, to_right] = box_slots(*to->p_);
        if (from_right && from_right->p_) todo.emplace_back(from_right->p_.get(), to_right);
        if (from_left && from_left->p_) todo.emplace_back(from_left->p_.get(), to_left);
      }
    }
    p_ = std::move(copy.p_);
  }
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) {
      Box copy(o);
      std::swap(p_, copy.p_);
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      Box old(std::move(*this));
      p_ = std::move(o.p_);
    }
    return *this;
  }
  ~Box() {
    // A node whose left operand has a right slot is rotated under that
    // operand; otherwise its left operand (a leaf) is freed, or, with none,
    // the node itself, and its right operand goes on.
    std::unique_ptr<T> root = std::move(p_);
    while (root) {
      Box* left = box_slots(*root).first;
      if (left != nullptr && left->p_) {
        std::unique_ptr<T> l = std::move(left->p_);
        Box* l_right = box_slots(*l).second;
        if (l_right == nullptr) continue;  // a leaf, freed here
        left->p_ = std::move(l_right->p_);
        l_right->p_ = std::move(root);
        root = std::move(l);
        continue;
      }
      Box* right = box_slots(*root).second;
      std::unique_ptr<T> next = right != nullptr ? std::move(right->p_) : nullptr;
      root = std::move(next);
    }
  }

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) {
    std::vector<std::pair<const T*, const T*>> todo;
    const T* x = a.p_.get();
    const T* y = b.p_.get();
    for (;;) {
      if ((x == nullptr) != (y == nullptr)) return false;
      if (x != nullptr) {
        if (!box_same_node(*x, *y)) return false;
        const auto [xl, xr] = box_slots(const_cast<T&>(*x));
        const auto [yl, yr] = box_slots(const_cast<T&>(*y));
        if (xr) todo.emplace_back(xr->p_.get(), yr->p_.get());
        if (xl) todo.emplace_back(xl->p_.get(), yl->p_.get());
      }
      if (todo.empty()) return true;
      std::tie(x, y) = todo.back();
      todo.pop_back();
    }
  }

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
std::pair<Box<PredicateNode>*, Box<PredicateNode>*> box_slots(PredicateNode& node);
bool box_same_node(const PredicateNode& a, const PredicateNode& b);
PredicateNode box_node_copy(const PredicateNode& node);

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
std::pair<Box<PathExpressionNode>*, Box<PathExpressionNode>*> box_slots(PathExpressionNode& node);
bool box_same_node(const PathExpressionNode& a, const PathExpressionNode& b);
PathExpressionNode box_node_copy(const PathExpressionNode& node);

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

// A new expression made from a tree bottom-up, without recursion: each
// pattern and reference becomes what `leaf` gives for it, called in text
// order, and complements and operators are made again through the set
// algebra (so operands that become Nothing are absorbed).
PathExpression rebuild_expression(const PathExpressionNode& root,
                                  const std::function<PathExpression(const PathExpressionNode&)>& leaf);

// Debug texts of the expression types, as members of a larger debug text.
void debug_into(tf::DebugOut& d, const PathExpression& e);
void debug_into(tf::DebugOut& d, const PredicateExpression& e);

}  // namespace rovuvirod::usd::sdf
