/*
 * Parses, simplifies, rewrites and prints expressions that select paths by pattern, with
 * predicates in braces and references introduced by '%'. Text enters through
 * PathExpression::parse, whose Parser builds patterns piece by piece and joins them through
 * complement and make_op, which absorb empty and match-all operands as the tree grows. Rewrites
 * such as make_absolute walk a finished tree and join their results through the same two
 * functions. The writers rely on levels that mirror the parser's operator strengths, so both sides
 * must change together. Tree walks use explicit stacks because a long operator chain makes a tree
 * far deeper than the parser's nesting limit.
 */
#include "rovuvirod/usd/path/path_expression.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>

#include "rovuvirod/common/error.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/usd/tf/number_text.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::sdf {

bool operator==(const FnArgValue& a, const FnArgValue& b) {
  if (a.v.index() != b.v.index()) return false;
  // Doubles are compared by bit pattern, so a NaN equals a NaN with the same bits, while 0.0 and
  // -0.0 differ. Plain == would make a value holding NaN unequal to its own copy.
  if (const double* x = std::get_if<double>(&a.v)) {
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(std::get<double>(b.v));
  }
  return a.v == b.v;
}

// Gives the operand slots as (left, right). A single operand goes in the right slot with left
// null, and a leaf gives two nulls; TextParts below follows the same convention.
std::pair<Box<PredicateNode>*, Box<PredicateNode>*> box_slots(PredicateNode& node) {
  if (auto* n = std::get_if<PredicateNot>(&node.v)) return {nullptr, &n->operand};
  if (auto* b = std::get_if<PredicateBinary>(&node.v)) return {&b->left, &b->right};
  return {nullptr, nullptr};
}

// Compares two nodes without their operands: the kind first, then the call or the operator. Two
// "not" nodes therefore match here whatever they negate, and the operands have to be compared
// separately.
bool box_same_node(const PredicateNode& a, const PredicateNode& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* call = std::get_if<FnCall>(&a.v)) return *call == std::get<FnCall>(b.v);
  if (const auto* x = std::get_if<PredicateBinary>(&a.v)) return x->op == std::get<PredicateBinary>(b.v).op;
  return true;
}

// Copies a node without its operands. An operator comes back with default-constructed boxes, which
// must be filled before the operands are used.
PredicateNode box_node_copy(const PredicateNode& node) {
  if (const auto* call = std::get_if<FnCall>(&node.v)) return PredicateNode{*call};
  if (std::holds_alternative<PredicateNot>(node.v)) return PredicateNode{PredicateNot{}};
  return PredicateNode{PredicateBinary{std::get<PredicateBinary>(node.v).op, {}, {}}};
}

std::pair<Box<PathExpressionNode>*, Box<PathExpressionNode>*> box_slots(PathExpressionNode& node) {
  if (auto* c = std::get_if<ExprComplement>(&node.v)) return {nullptr, &c->operand};
  if (auto* b = std::get_if<ExprBinary>(&node.v)) return {&b->left, &b->right};
  return {nullptr, nullptr};
}

bool box_same_node(const PathExpressionNode& a, const PathExpressionNode& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* p = std::get_if<PathPattern>(&a.v)) return *p == std::get<PathPattern>(b.v);
  if (const auto* r = std::get_if<ExpressionReference>(&a.v)) return *r == std::get<ExpressionReference>(b.v);
  if (const auto* x = std::get_if<ExprBinary>(&a.v)) return x->op == std::get<ExprBinary>(b.v).op;
  return true;
}

PathExpressionNode box_node_copy(const PathExpressionNode& node) {
  if (const auto* p = std::get_if<PathPattern>(&node.v)) return PathExpressionNode{*p};
  if (const auto* r = std::get_if<ExpressionReference>(&node.v)) return PathExpressionNode{*r};
  if (std::holds_alternative<ExprComplement>(node.v)) return PathExpressionNode{ExprComplement{}};
  return PathExpressionNode{ExprBinary{std::get<ExprBinary>(node.v).op, {}, {}}};
}

namespace {

Path reflexive_path() {
  auto p = Path::parse(".");
  ROVU_CHECK(p.has_value(), "the reflexive relative path is valid");
  return *p;
}

bool is_property_text(std::string_view t) {
  size_t dot = t.find('.');
  return dot != std::string_view::npos && tf::is_identifier_chars(t.substr(dot + 1));
}

// Joins one step to a prefix by text: "/" and "a" give "/a", "/a" and "b" give "/a/b", and "." is
// dropped so that "." and "a" give "a". The prefix must not be empty, since an empty text would
// gain a leading '/' and turn absolute; append_component swaps in "." beforehand.
Path fold_into_prefix(const Path& prefix, std::string_view step) {
  std::string text;
  if (prefix.str() != ".") {
    text = prefix.str();
    if (text.empty() || text.back() != '/') text += '/';
  }
  text += step;
  auto p = Path::parse(text);
  ROVU_CHECK(p.has_value(), "a pattern prefix concatenation is a valid path string");
  return *p;
}

bool is_namespaced_identifier(std::string_view t) {
  for (size_t start = 0;;) {
    size_t colon = t.find(':', start);
    // Without a further colon the length is npos, which substr takes as "to the end", so the last
    // piece goes through the same check as the others.
    if (!tf::is_valid_identifier(t.substr(start, colon == std::string_view::npos ? colon : colon - start)))
      return false;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

}  // namespace

// ---- patterns ---------------------------------------------------------------

void PathPattern::set_prefix(Path p) {
  std::string_view t = p.str();
  bool prim = t == "/" || Path::text_is_prim_path(t);
  if (components.empty()) {
    if (!prim && !p.is_prim_property_path()) return;
    // t refers to the text of p, so this has to be worked out before p is moved from.
    is_property = is_property_text(t);
    prefix = std::move(p);
  } else if (prim) {
    prefix = std::move(p);
  }
}

void PathPattern::append_component(std::string_view text, std::optional<PredicateExpression> predicate) {
  if (prefix.is_empty()) prefix = reflexive_path();
  bool literal = tf::is_valid_identifier(text);
  if (!predicate && (literal || text == "..")) {
    if (components.empty()) {
      prefix = fold_into_prefix(prefix, text);
    } else {
      components.push_back({std::string(text), std::nullopt, literal});
    }
    return;
  }
  if (predicate) {
    pred_exprs.push_back(std::move(*predicate));
    // The index is taken after the push, so it names the predicate just added. Components hold
    // indexes into pred_exprs, so reordering that vector would attach predicates to the wrong
    // components.
    components.push_back({std::string(text), static_cast<uint32_t>(pred_exprs.size() - 1), literal});
  } else {
    components.push_back({std::string(text), std::nullopt, literal});
  }
}

void PathPattern::append_stretch() {
  // A default Component stands for a stretch, written "//". Two in a row are merged into one,
  // which keeps equal patterns equal.
  if (components.empty() || !components.back().is_stretch()) components.push_back({});
}

// Folds a literal property into the prefix when it can: "/a" and "b" give "/a.b", and "." and "x"
// give ".x". A wildcard, a predicate, earlier components, a prefix ending in ".." or a join that
// yields no path leads to a component instead. Either way is_property is set, and write_pattern
// then puts '.' before the last component.
void PathPattern::append_property(std::string_view text, std::optional<PredicateExpression> predicate) {
  if (prefix.is_empty()) prefix = reflexive_path();
  bool literal = is_namespaced_identifier(text);
  if (literal && !predicate && components.empty()) {
    std::optional<Path> folded;
    if (prefix.str() == ".") {
      std::string t = ".";
      t += text;
      if (auto p = Path::parse(t)) folded = *p;
    } else if (!prefix.str().ends_with("..")) {
      if (auto p = prefix.append_property(text)) folded = *p;
    }
    if (folded) {
      prefix = std::move(*folded);
      is_property = true;
      return;
    }
  }
  if (predicate) {
    pred_exprs.push_back(std::move(*predicate));
    components.push_back({std::string(text), static_cast<uint32_t>(pred_exprs.size() - 1), literal});
  } else {
    components.push_back({std::string(text), std::nullopt, literal});
  }
  is_property = true;
}

// ---- algebra ------------------------------------------------------------------

PathExpression PathExpression::everything() {
  PathPattern p;
  p.prefix = Path::absolute_root();
  // The root prefix plus one stretch is the pattern "//". complement and make_op recognise the
  // match-all expression by comparing with exactly this form.
  p.components.push_back({});
  return PathExpression(PathExpressionNode{std::move(p)});
}

// Keeps the result in its simplest form: match-all and empty turn into each other, and a double
// complement gives back the inner operand. The last return covers an x that holds no expression
// node.
PathExpression PathExpression::complement(PathExpression x) {
  if (x == everything()) return PathExpression();
  if (auto* root = std::get_if<PathExpressionNode>(&x.state_)) {
    if (auto* c = std::get_if<ExprComplement>(&root->v)) {
      PathExpressionNode inner = std::move(*c->operand);
      return PathExpression(std::move(inner));
    }
    return PathExpression(PathExpressionNode{ExprComplement{Box<PathExpressionNode>(std::move(*root))}});
  }
  return everything();
}

PathExpression PathExpression::make_op(PathExpressionOp op, PathExpression l, PathExpression r) {
  switch (op) {
    case PathExpressionOp::ImpliedUnion:
    case PathExpressionOp::Union:
      // An empty operand adds nothing to a union, so the other side is returned unwrapped.
      // Match-all on either side swallows the other.
      if (!l.is_expr()) return r;
      if (!r.is_expr()) return l;
      if (l == everything() || r == everything()) return everything();
      break;
    case PathExpressionOp::Intersection:
      if (!l.is_expr() || !r.is_expr()) return PathExpression();
      if (l == everything()) return r;
      if (r == everything()) return l;
      break;
    case PathExpressionOp::Difference:
      if (!l.is_expr()) return PathExpression();
      // Match-all minus r is the complement of r. complement also copes with an r that is empty
      // (giving match-all) or match-all (giving empty), so this may come before the tests on r.
      if (l == everything()) return complement(std::move(r));
      if (!r.is_expr()) return l;
      if (r == everything()) return PathExpression();
      break;
  }
  // Each case above returned if a side held no expression, which is what lets the std::get calls
  // below succeed.
  ROVU_CHECK(l.is_expr() && r.is_expr(), "empty operands were absorbed above");
  auto& ln = std::get<PathExpressionNode>(l.state_);
  auto& rn = std::get<PathExpressionNode>(r.state_);
  return PathExpression(PathExpressionNode{
      ExprBinary{op, Box<PathExpressionNode>(std::move(ln)), Box<PathExpressionNode>(std::move(rn))}});
}

namespace {

// Whether `test` holds for some pattern or reference of the tree.
template <class Test>
bool any_leaf(const PathExpressionNode& root, Test&& test) {
  std::vector<const PathExpressionNode*> todo{&root};
  while (!todo.empty()) {
    const PathExpressionNode* node = todo.back();
    todo.pop_back();
    if (const auto* c = std::get_if<ExprComplement>(&node->v)) {
      todo.push_back(&*c->operand);
    } else if (const auto* b = std::get_if<ExprBinary>(&node->v)) {
      // Right is pushed before left so that left is popped first and leaves are tested in reading
      // order. The walk ends at the first hit.
      todo.push_back(&*b->right);
      todo.push_back(&*b->left);
    } else if (test(*node)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Rebuilds a tree bottom-up, with leaf supplying the replacement for each pattern or reference,
// called left to right. Operators are remade with complement and make_op, so simplification runs
// again: if leaf turns "%_" into the empty expression, "%_ + /a" comes out as "/a". A leaf's
// result is used whole and is not walked itself.
PathExpression rebuild_expression(const PathExpressionNode& root,
                                  const std::function<PathExpression(const PathExpressionNode&)>& leaf) {
  // A node is met twice: first to queue its operands, then (`built`) to
  // combine their results from the top of `values`.
  struct Step {
    const PathExpressionNode* node;
    bool built;
  };
  std::vector<Step> todo{{&root, false}};
  std::vector<PathExpression> values;
  while (!todo.empty()) {
    // The step is copied because pop_back destroys the element and the pushes below may move the
    // vector's storage.
    const Step step = todo.back();
    todo.pop_back();
    if (const auto* c = std::get_if<ExprComplement>(&step.node->v)) {
      if (!step.built) {
        todo.push_back({step.node, true});
        todo.push_back({&*c->operand, false});
      } else {
        values.back() = PathExpression::complement(std::move(values.back()));
      }
    } else if (const auto* b = std::get_if<ExprBinary>(&step.node->v)) {
      if (!step.built) {
        // The built step goes in beneath its operands, so it comes up after both are finished. For
        // "a + b" the stack pops a, then b, then the built '+', and values holds a and b by then.
        todo.push_back({step.node, true});
        todo.push_back({&*b->right, false});
        todo.push_back({&*b->left, false});
      } else {
        // Left was evaluated first, so the right result lies on top. Taking them the other way
        // round would turn "a - b" into "b - a".
        PathExpression right = std::move(values.back());
        values.pop_back();
        values.back() = PathExpression::make_op(b->op, std::move(values.back()), std::move(right));
      }
    } else {
      values.push_back(leaf(*step.node));
    }
  }
  // Each operator replaces its operands' results with a single one, so exactly one value is left
  // here.
  return std::move(values.back());
}

// Leaves with an absolute path keep it, a "." prefix becomes the anchor itself, and other relative
// paths are resolved against it. An expression without a tree is returned unchanged.
PathExpression PathExpression::make_absolute(const Path& anchor) const {
  const PathExpressionNode* r = root();
  if (r == nullptr) return *this;
  return rebuild_expression(*r, [&](const PathExpressionNode& node) {
    if (const auto* pat = std::get_if<PathPattern>(&node.v)) {
      PathPattern out = *pat;
      std::string_view t = pat->prefix.str();
      Path prefix;
      if (!t.empty() && t[0] == '/') {
        prefix = pat->prefix;
      } else if (t == ".") {
        prefix = anchor;
      } else {
        prefix = pat->prefix.make_absolute(anchor);
      }
      // Going through set_prefix keeps is_property in step with the new prefix when the pattern
      // has no components.
      out.set_prefix(std::move(prefix));
      return PathExpression(PathExpressionNode{std::move(out)});
    }
    ExpressionReference out = std::get<ExpressionReference>(node.v);
    // The emptiness test must come first, as str()[0] needs a character to look at. A reference
    // with no path, such as "%:name", stays without one.
    if (!out.path.is_empty() && out.path.str()[0] != '/') out.path = out.path.make_absolute(anchor);
    return PathExpression(PathExpressionNode{std::move(out)});
  });
}

// Puts weaker in place of each "%_" leaf and copies the other leaves. Any "%_" inside weaker
// itself survives, so the result may still refer to something weaker.
PathExpression PathExpression::substitute_weaker(const PathExpression& weaker) const {
  const PathExpressionNode* r = root();
  if (r == nullptr) return *this;
  return rebuild_expression(*r, [&](const PathExpressionNode& node) {
    const auto* ref = std::get_if<ExpressionReference>(&node.v);
    return ref != nullptr && ref->is_weaker() ? weaker : PathExpression(node);
  });
}

bool PathExpression::contains_references() const {
  const PathExpressionNode* r = root();
  return r != nullptr && any_leaf(*r, [](const PathExpressionNode& n) {
           return std::holds_alternative<ExpressionReference>(n.v);
         });
}

bool PathExpression::references_weaker() const {
  const PathExpressionNode* r = root();
  return r != nullptr && any_leaf(*r, [](const PathExpressionNode& n) {
           const auto* ref = std::get_if<ExpressionReference>(&n.v);
           return ref != nullptr && ref->is_weaker();
         });
}

bool PathExpression::has_relative_paths() const {
  const PathExpressionNode* r = root();
  return r != nullptr && any_leaf(*r, [](const PathExpressionNode& n) {
           if (auto* p = std::get_if<PathPattern>(&n.v))
             return p->prefix.is_empty() || p->prefix.str()[0] != '/';
           // std::get cannot throw here, because any_leaf passes on just patterns and references
           // and patterns have already returned.
           const auto& ref = std::get<ExpressionReference>(n.v);
           return !ref.path.is_empty() && ref.path.str()[0] != '/';
         });
}

// Gives one result per text in the same order. A text that does not parse yields an invalid
// expression in its place and does not stop the rest.
std::vector<PathExpression> PathExpression::parse_all(const std::vector<std::string>& texts) {
  std::vector<PathExpression> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(parse(t));
  return out;
}

// ---- text form ----------------------------------------------------------------

namespace {

bool is_name_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return (c >= 0xAA && tf::is_alphabetic(c)) || (c >= 0xB2 && tf::is_numeric(c));
}

bool is_identifier_start(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return tf::is_alphabetic(c);
}

// Reads the text of a bare predicate argument: Bool, Int, Float or none.
std::optional<FnArgValue> scalar_value(std::string_view t) {
  if (t == "true") return FnArgValue{true};
  if (t == "false") return FnArgValue{false};
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits) {
    int64_t v;
    // std::from_chars takes a leading '-' but not a '+', so a plus is cut off first. An integer
    // too large for int64_t, such as 9223372036854775808, fails here and falls through to be read
    // as a double.
    std::string_view num = t[0] == '+' ? t.substr(1) : t;
    auto r = std::from_chars(num.data(), num.data() + num.size(), v);
    if (r.ec == std::errc() && r.ptr == num.data() + num.size()) return FnArgValue{v};
  }
  // Decimal floating point: sign, digits with optional fraction, optional exponent; or inf, infinity, nan.
  std::string lower;
  for (char c : digits) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  bool special = lower == "inf" || lower == "infinity" || lower == "nan";
  if (!special) {
    size_t i = 0, mantissa_digits = 0;
    while (i < digits.size() && digits[i] >= '0' && digits[i] <= '9') ++i, ++mantissa_digits;
    if (i < digits.size() && digits[i] == '.') {
      ++i;
      while (i < digits.size() && digits[i] >= '0' && digits[i] <= '9') ++i, ++mantissa_digits;
    }
    // At least one digit is needed on either side of the point: ".5" and "5." pass, "." does not.
    // Empty text also leaves here, so t[0] is valid further down.
    if (mantissa_digits == 0) return std::nullopt;
    if (i < digits.size() && (digits[i] == 'e' || digits[i] == 'E')) {
      ++i;
      if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) ++i;
      size_t exp_start = i;
      while (i < digits.size() && digits[i] >= '0' && digits[i] <= '9') ++i;
      // An exponent marker needs digits after it, so "1e" and "1e+" stay strings.
      if (i == exp_start) return std::nullopt;
    }
    if (i != digits.size()) return std::nullopt;
  }
  double v = 0;
  std::string_view num = t[0] == '+' ? t.substr(1) : t;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  if (r.ptr != num.data() + num.size()) return std::nullopt;  // out-of-range magnitudes still give inf or 0
  // On a range error from_chars leaves v untouched, so the value is set by hand: "1e400" gives
  // infinity, "-1e400" minus infinity and "1e-400" zero. Reading lower[e + 1] is within bounds
  // because the scan above insisted on exponent digits.
  if (r.ec == std::errc::result_out_of_range) {
    bool neg = t[0] == '-';
    bool huge = false;  // decide by the exponent's sign
    size_t e = lower.find('e');
    huge = e == std::string::npos || lower[e + 1] != '-';
    v = huge ? HUGE_VAL : 0.0;
    if (neg) v = -v;
  }
  return FnArgValue{v};
}

void write_arg_value(const FnArgValue& value, std::string& out) {
  if (auto* b = std::get_if<bool>(&value.v)) {
    out += *b ? "true" : "false";
  } else if (auto* i = std::get_if<int64_t>(&value.v)) {
    out += std::to_string(*i);
  } else if (auto* f = std::get_if<double>(&value.v)) {
    double x = *f;
    if (std::isnan(x)) {
      out += "NaN";
    } else if (std::isinf(x)) {
      out += x < 0 ? "-inf" : "inf";
    } else {
      // signbit is used because -0.0 < 0 is false; this way negative zero keeps its sign and is
      // written "-0.0".
      if (std::signbit(x)) out += '-';
      double m = std::fabs(x);
      bool whole = std::trunc(m) == m;
      if (m == 0) {
        // Zero is written with a point because scalar_value would read a bare "0" back as an
        // integer.
        out += whole ? "0.0" : "0";
      } else {
        tf::write_plain_decimal(out, tf::shortest_digits(m), whole ? 1 : 0);
      }
    }
  } else {
    const std::string& s = std::get<std::string>(value.v);
    bool bare = !s.empty();
    for (size_t pos = 0; bare && pos < s.size();) bare = is_name_char(tf::decode_utf8(s, pos));
    // A string that reads as a scalar is quoted to keep its type: the string "12" is written with
    // quotes, as bare 12 would come back as an integer. The same goes for true, inf and 1e5.
    if (bare && scalar_value(s)) bare = false;
    if (bare) {
      out += s;
      return;
    }
    out += '"';
    for (char c : s) {
      // Just the backslash and the quote are escaped. arg_value undoes this by taking whatever
      // character follows a backslash as it is.
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
}

// Gives how loosely a node binds: 0 for a leaf, 1 for "not", then the operator's enum value plus
// 2. This depends on the enum running from tightest to loosest (implied and, and, or), which the
// kOps tables index in the same order.
uint8_t level_of(const PredicateNode& n) {
  if (std::holds_alternative<FnCall>(n.v)) return 0;
  if (std::holds_alternative<PredicateNot>(n.v)) return 1;
  return static_cast<uint8_t>(static_cast<uint8_t>(std::get<PredicateBinary>(n.v).op) + 2);
}

// The same scale for path expressions: implied union 2, union 3, intersection 4, difference 5. It
// is the reverse of the strengths 40, 30, 20 and 10 in Parser::expr, and both must rank the
// operators alike or printed text would parse into another tree.
uint8_t level_of(const PathExpressionNode& n) {
  if (std::holds_alternative<PathPattern>(n.v) || std::holds_alternative<ExpressionReference>(n.v)) return 0;
  if (std::holds_alternative<ExprComplement>(n.v)) return 1;
  return static_cast<uint8_t>(static_cast<uint8_t>(std::get<ExprBinary>(n.v).op) + 2);
}

void write_pattern(const PathPattern& p, std::string& out) {
  std::string text;
  std::string_view prefix = p.prefix.str();
  if (prefix == ".") {
    // The "." prefix is implied before an ordinary component, so "." with "foo*" is written
    // "foo*". It has to appear when it is the whole pattern or when a stretch follows, since
    // ".//a" without its dot would be the absolute "//a".
    if (p.components.empty() || p.components.front().is_stretch()) text += '.';
  } else {
    text += prefix;
  }
  for (size_t i = 0; i < p.components.size(); ++i) {
    const Component& c = p.components[i];
    if (c.is_stretch()) {
      // The root prefix already supplied one slash, so a leading stretch adds one more to make
      // "//". After "/a" both slashes are needed, as in "/a//b".
      text += i == 0 && prefix == "/" ? "/" : "//";
      continue;
    }
    if (i + 1 == p.components.size() && p.is_property) {
      text += '.';
    } else if (!text.empty() && text.back() != '/') {
      text += '/';
    }
    text += c.text;
    if (c.predicate_index) {
      text += '{';
      const PredicateExpression& pe = p.pred_exprs[*c.predicate_index];
      if (auto* inv = std::get_if<InvalidText>(&pe.state)) {
        text += inv->text;
      } else if (auto* node = std::get_if<PredicateNode>(&pe.state)) {
        // Context 255 is above any level, so the outermost operator gets no parentheses; the
        // braces already delimit it.
        write_predicate_expr(*node, 255, false, text);
      }
      text += '}';
    }
  }
  out += text;
}

}  // namespace

namespace {

// What one node of a tree is written as: a leaf writes itself and leaves
// both operands null; a one-operand node is `text` then its operand (with
// context level 1); a two-operand node its left operand, `text` and its
// right operand (with its own level as their context).
template <class Node>
struct TextParts {
  std::string_view text;
  const Node* left = nullptr;
  const Node* right = nullptr;
};

// Writes a tree's text without recursion, each node wrapped in parentheses
// when its level is above its context level, or equal to it on the right
// of an operator. `parts` writes a leaf, or gives an operator's parts.
template <class Node, class Parts>
void write_tree(const Node& root, uint8_t context, bool right, std::string& out, Parts&& parts) {
  // A node with its context, or (node null) a fixed text.
  struct Step {
    const Node* node;
    uint8_t context;
    bool right;
    std::string_view text;
  };
  std::vector<Step> todo{{&root, context, right, {}}};
  while (!todo.empty()) {
    // Copied for the same reason as in rebuild_expression: the pop and the pushes below would
    // leave a reference dangling.
    const Step step = todo.back();
    todo.pop_back();
    if (step.node == nullptr) {
      out += step.text;
      continue;
    }
    const uint8_t level = level_of(*step.node);
    // With difference at level 5, "a - (b - c)" keeps its parentheses because the right operand
    // has the same level, while "(a - b) - c" is written "a - b - c". That agrees with the parser,
    // which groups equal operators to the left.
    if (level > step.context || (level == step.context && step.right)) {
      out += '(';
      // Pushed before the operands, so the closing parenthesis comes out after everything beneath
      // them has been written.
      todo.push_back({nullptr, 0, false, ")"});
    }
    const TextParts<Node> p = parts(*step.node);
    if (p.left != nullptr) {
      // Pushed in reverse of writing order: the left operand is popped first, then the operator
      // text, then the right operand.
      todo.push_back({p.right, level, true, {}});
      todo.push_back({nullptr, 0, false, p.text});
      todo.push_back({p.left, level, false, {}});
    } else if (p.right != nullptr) {
      out += p.text;
      todo.push_back({p.right, 1, false, {}});
    }
  }
}

void write_call(const FnCall& call, std::string& out) {
  out += call.name;
  if (call.kind == FnCallKind::Colon && !call.args.empty()) {
    out += ':';
    for (size_t i = 0; i < call.args.size(); ++i) {
      // No space follows the comma here, unlike in the parenthesised form. The parser reads colon
      // arguments without skipping white space, so "f:1, 2" would be refused.
      if (i > 0) out += ',';
      write_arg_value(call.args[i].value, out);
    }
  } else if (call.kind == FnCallKind::Paren) {
    out += '(';
    for (size_t i = 0; i < call.args.size(); ++i) {
      if (i > 0) out += ", ";
      if (call.args[i].name) {
        out += *call.args[i].name;
        out += '=';
      }
      write_arg_value(call.args[i].value, out);
    }
    out += ')';
  }
}

}  // namespace

// The caller gives the surrounding level and whether this is a right operand. The leaf callback
// writes straight to out, the same string write_tree appends to, so the pieces land in order.
void write_predicate_expr(const PredicateNode& root, uint8_t context, bool right, std::string& out) {
  using Parts = TextParts<PredicateNode>;
  write_tree(root, context, right, out, [&](const PredicateNode& node) -> Parts {
    if (const auto* call = std::get_if<FnCall>(&node.v)) {
      write_call(*call, out);
      return {};
    }
    if (const auto* n = std::get_if<PredicateNot>(&node.v)) return {"not ", nullptr, &*n->operand};
    const auto& b = std::get<PredicateBinary>(node.v);
    static constexpr std::string_view kOps[] = {" ", " and ", " or "};
    return {kOps[static_cast<size_t>(b.op)], &*b.left, &*b.right};
  });
}

void write_node(const PathExpressionNode& root, uint8_t context, bool right, std::string& out) {
  using Parts = TextParts<PathExpressionNode>;
  write_tree(root, context, right, out, [&](const PathExpressionNode& node) -> Parts {
    if (const auto* p = std::get_if<PathPattern>(&node.v)) {
      write_pattern(*p, out);
      return {};
    }
    if (const auto* r = std::get_if<ExpressionReference>(&node.v)) {
      out += '%';
      out += r->path.str();
      if (r->is_weaker()) {
        out += '_';
      } else {
        out += ':';
        out += r->name;
      }
      return {};
    }
    if (const auto* c = std::get_if<ExprComplement>(&node.v)) return {"~", nullptr, &*c->operand};
    const auto& b = std::get<ExprBinary>(node.v);
    static constexpr std::string_view kOps[] = {" ", " + ", " & ", " - "};
    return {kOps[static_cast<size_t>(b.op)], &*b.left, &*b.right};
  });
}

// An invalid expression is written as its stored text, and an empty one writes nothing.
void PathExpression::fmt_display(std::string& out) const {
  if (const auto* inv = invalid_text()) {
    out += inv->text;
  } else if (const auto* r = root()) {
    write_node(*r, 255, false, out);
  }
}

std::string PathExpression::to_text() const {
  std::string out;
  fmt_display(out);
  return out;
}

// ---- parser -------------------------------------------------------------------

namespace {

// A parse error: a message and the index of the character it concerns, counted from 0.
struct Fail {
  std::string_view message;
  size_t at;
};
template <class T>
using Parsed = std::expected<T, Fail>;

// A recursive descent parser over decoded characters. pos_ is the next unread one; the methods
// advance it as they accept input and put it back when a trial reading does not apply. The first
// Fail is passed up unchanged through ROVU_TRY.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    // Decoding up front makes every position a character index, not a byte offset, which is how
    // parse reports errors.
    for (size_t pos = 0; pos < text.size();) s_.push_back(tf::decode_utf8(text, pos));
  }

  Parsed<PathExpression> parse_top() {
    skip_ws();
    PathExpression e = ROVU_TRY(expr(0, 0));
    // expr gives back white space that no operator follows, so it has to be skipped again before
    // testing for the end.
    skip_ws();
    if (!at_end()) return std::unexpected(Fail{"expected end of path expression", pos_});
    return e;
  }

  const std::vector<char32_t>& chars() const { return s_; }

 private:
  bool at_end(size_t k = 0) const { return pos_ + k >= s_.size(); }
  // Past the end this gives a value beyond the Unicode range, so comparisons with a literal
  // character fail and need no at_end test of their own.
  char32_t peek(size_t k = 0) const { return at_end(k) ? 0xFFFFFFFF : s_[pos_ + k]; }
  // Moves an error at the end of the text back to the last character, so that the message has one
  // to show.
  size_t clamp(size_t p) const { return p >= s_.size() ? (s_.empty() ? 0 : s_.size() - 1) : p; }
  std::unexpected<Fail> fail(std::string_view m, size_t at) const {
    return std::unexpected(Fail{m, clamp(at)});
  }
  static bool ws(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
  bool skip_ws() {
    bool any = false;
    while (!at_end() && ws(peek())) ++pos_, any = true;
    return any;
  }
  static bool element_start(char32_t c) {
    return c == '*' || c == '?' || c == '[' || c == '{' || is_name_char(c);
  }
  static bool primary_start(char32_t c) {
    return c == '%' || c == '(' || c == '*' || c == '.' || c == '/' || c == '?' || c == '[' || c == '{' ||
           c == '~' || is_name_char(c);
  }
  bool looking_at(std::string_view word) const {
    for (size_t i = 0; i < word.size(); ++i)
      if (peek(i) != static_cast<char32_t>(word[i])) return false;
    return true;
  }
  // The word must not run on into another name character, so "or" matches in "or b" but not in
  // "order".
  bool keyword(std::string_view word) const {
    return looking_at(word) && (at_end(word.size()) || !is_name_char(peek(word.size())));
  }
  std::string take_text(size_t from, size_t to) const {
    std::string out;
    for (size_t i = from; i < to; ++i) common::append_utf8(out, s_[i]);
    return out;
  }
  std::optional<std::string> identifier() {
    if (at_end() || !is_identifier_start(peek())) return std::nullopt;
    size_t start = pos_;
    while (!at_end() && is_name_char(peek())) ++pos_;
    return take_text(start, pos_);
  }

  // -- path expressions --

  Parsed<PathExpression> expr(int min_strength, int depth) {
    PathExpression left;
    if (peek() == '~') {
      ++pos_;
      skip_ws();
      left = PathExpression::complement(ROVU_TRY(primary(depth)));
    } else {
      left = ROVU_TRY(primary(depth));
    }
    for (;;) {
      size_t p0 = pos_;
      bool skipped = skip_ws();
      if (at_end()) {
        pos_ = p0;
        break;
      }
      char32_t c = peek();
      PathExpressionOp op;
      int strength;
      bool explicit_op = true;
      if (c == '+') {
        op = PathExpressionOp::Union, strength = 30;
      } else if (c == '&') {
        op = PathExpressionOp::Intersection, strength = 20;
      } else if (c == '-') {
        op = PathExpressionOp::Difference, strength = 10;
      } else if (skipped && primary_start(c)) {
        op = PathExpressionOp::ImpliedUnion, strength = 40, explicit_op = false;
      } else {
        pos_ = p0;
        break;
      }
      if (strength < min_strength) {
        pos_ = p0;
        break;
      }
      if (explicit_op) {
        ++pos_;
        skip_ws();
        if (at_end() || !primary_start(peek())) return fail("expected path expression after operator", pos_);
      }
      // Asking for strength + 1 keeps an equal operator out of the right side, so "a - b - c"
      // becomes (a - b) - c. As the minimum rises with each such call, this recursion stays
      // shallow; depth counts just parentheses.
      PathExpression right = ROVU_TRY(expr(strength + 1, depth));
      left = PathExpression::make_op(op, std::move(left), std::move(right));
    }
    return left;
  }

  Parsed<PathExpression> primary(int depth) {
    if (peek() == '%') return reference();
    if (peek() == '(') {
      ++pos_;
      // Bounds the recursion through nested groups: 128 levels of parentheses are accepted and the
      // next one fails.
      if (depth >= 128) return fail("expression nesting too deep", pos_);
      skip_ws();
      if (at_end() || !primary_start(peek())) return fail("expected path expression after '('", pos_);
      PathExpression inner = ROVU_TRY(expr(0, depth + 1));
      skip_ws();
      if (peek() != ')') return fail("expected ')' to close expression group", pos_);
      ++pos_;
      return inner;
    }
    return pattern();
  }

  Parsed<PathExpression> reference() {
    ++pos_;  // '%'
    // '_' stands for the weaker expression when neither a name character nor ':' follows it. The
    // path stays empty and the name is "_".
    if (peek() == '_' && (at_end(1) || (!is_name_char(peek(1)) && peek(1) != ':'))) {
      ++pos_;
      return PathExpression(PathExpressionNode{ExpressionReference{Path::empty(), "_"}});
    }
    std::string path_text;
    auto identifiers = [&](std::string_view first_message) -> Parsed<bool> {
      // At a '/': identifiers separated by '/'.
      ++pos_;
      path_text += '/';
      auto id = identifier();
      if (!id) return fail(first_message, pos_);
      path_text += *id;
      while (peek() == '/') {
        ++pos_;
        path_text += '/';
        id = identifier();
        if (!id) return fail("expected identifier", pos_);
        path_text += *id;
      }
      return true;
    };
    if (peek() == '/') {
      ROVU_TRY(identifiers("expected expression reference path after '/'"));
    } else {
      // Collects a leading run of "..": for "%../../a:n" path_text becomes "../..", and the call
      // below then adds "/a". The '/' is consumed here just when another ".." follows, because
      // identifiers expects to start on one.
      while (looking_at("..")) {
        path_text += "..";
        pos_ += 2;
        if (looking_at("/..")) {
          path_text += '/';
          ++pos_;
          continue;
        }
        break;
      }
      if (!path_text.empty() && peek() == '/') ROVU_TRY(identifiers("expected identifier"));
    }
    // The ':' is required even without a path, so "%:name" is a reference whose path stays empty.
    if (peek() != ':') return fail("expected identifier", pos_);
    ++pos_;
    auto name = identifier();
    if (!name) return fail("expected identifier", pos_);
    Path path;
    if (!path_text.empty()) {
      auto parsed = Path::parse(path_text);
      if (!parsed) return fail("invalid expression reference path", pos_);
      path = *parsed;
    }
    return PathExpression(PathExpressionNode{ExpressionReference{std::move(path), std::move(*name)}});
  }

  // The first characters choose the prefix: '/' gives the root, a single '.' the reflexive path,
  // and a run of ".." is folded in step by step. Any other start leaves the prefix to
  // append_component, which begins at ".". A stretch may end a pattern, so after "//" elements are
  // read just if one can start there.
  Parsed<PathExpression> pattern() {
    PathPattern pat;
    if (at_end()) return fail("expected path expression", pos_);
    char32_t c = peek();
    if (c == '/') {
      ++pos_;
      pat.set_prefix(Path::absolute_root());
      if (peek() == '/') {
        ++pos_;
        pat.append_stretch();
        if (!at_end() && element_start(peek())) ROVU_TRY(elements(pat));
      } else if (!at_end() && element_start(peek())) {
        ROVU_TRY(elements(pat));
      }
    } else if (c == '.' && peek(1) != '.') {
      ++pos_;
      pat.set_prefix(reflexive_path());
      if (looking_at("//")) {
        pos_ += 2;
        pat.append_stretch();
        if (!at_end() && element_start(peek())) ROVU_TRY(elements(pat));
      }
    } else if (c == '.') {
      for (;;) {
        pos_ += 2;
        pat.append_component("..", std::nullopt);
        if (!looking_at("/..")) break;
        // Skips just the '/'; the next round steps over the "..".
        ++pos_;
      }
      if (peek() == '/') {
        if (peek(1) != '/') {
          ++pos_;
          ROVU_TRY(elements(pat));
        } else {
          pos_ += 2;
          pat.append_stretch();
          if (!at_end() && element_start(peek())) ROVU_TRY(elements(pat));
        }
      }
    } else if (element_start(c)) {
      ROVU_TRY(elements(pat));
    } else {
      return fail("expected path expression", pos_);
    }
    return PathExpression(PathExpressionNode{std::move(pat)});
  }

  struct Element {
    std::string text;
    std::optional<PredicateExpression> predicate;
  };

  // Reads elements up to the first character that cannot continue the pattern and leaves it for
  // the caller. A property closes the pattern, so "a.b/c" stops at the second '/'.
  Parsed<bool> elements(PathPattern& pat) {
    Element e = ROVU_TRY(element("expected path pattern element", false));
    pat.append_component(e.text, std::move(e.predicate));
    for (;;) {
      if (peek() == '/' && peek(1) != '/') {
        ++pos_;
        e = ROVU_TRY(element("expected path pattern element after '/'", false));
        pat.append_component(e.text, std::move(e.predicate));
      } else if (peek() == '/') {
        pos_ += 2;
        pat.append_stretch();
        if (at_end() || !element_start(peek())) return true;
        e = ROVU_TRY(element("expected path pattern element", false));
        pat.append_component(e.text, std::move(e.predicate));
      } else if (peek() == '.') {
        ++pos_;
        e = ROVU_TRY(element("expected property pattern element after '.'", true));
        pat.append_property(e.text, std::move(e.predicate));
        return true;
      } else {
        return true;
      }
    }
  }

  Parsed<Element> element(std::string_view message, bool property) {
    Element e;
    for (;;) {
      if (at_end()) break;
      char32_t c = peek();
      if (is_name_char(c) || c == '*' || c == '?' || (c == ':' && property)) {
        common::append_utf8(e.text, c);
        ++pos_;
      } else if (c == '[') {
        size_t start = pos_++;
        while (!at_end() &&
               (is_name_char(peek()) || peek() == '!' || peek() == '*' || peek() == '-' || peek() == '?'))
          ++pos_;
        // An empty class is refused: for "[]" the position is still start + 1 when the scan stops.
        // The class is kept as raw text with its brackets, not interpreted here.
        if (pos_ == start + 1 || peek() != ']') return fail("expected ']' to close bracket class", pos_);
        ++pos_;
        e.text += take_text(start, pos_);
      } else {
        break;
      }
    }
    // A predicate ends the element, so text right after '}' is not joined to it, as in "a{p}b".
    if (peek() == '{') {
      ++pos_;
      skip_ws();
      PredicateNode node = ROVU_TRY(pred_expr(0, 0));
      skip_ws();
      if (peek() != '}') return fail("expected '}' to close predicate expression", pos_);
      ++pos_;
      e.predicate = PredicateExpression{std::move(node)};
    }
    // An element needs text or a predicate. If both were missing, the component made from it would
    // look like the default one that marks a stretch.
    if (e.text.empty() && !e.predicate) return fail(message, pos_);
    return e;
  }

  // -- predicates --

  Parsed<PredicateNode> pred_expr(int min_strength, int depth) {
    PredicateNode left = ROVU_TRY(pred_primary(depth));
    for (;;) {
      size_t p0 = pos_;
      bool skipped = skip_ws();
      PredicateOp op;
      int strength;
      size_t consume = 0;
      // Keywords are tested before the implied operator, which would otherwise take "or" for the
      // start of a second operand. They need no space in front, so "(a)and b" is read as well.
      if (keyword("or")) {
        op = PredicateOp::Or, strength = 10, consume = 2;
      } else if (keyword("and")) {
        op = PredicateOp::And, strength = 20, consume = 3;
      } else if (skipped && !at_end() && (peek() == '(' || is_identifier_start(peek()))) {
        op = PredicateOp::ImpliedAnd, strength = 30;
      } else {
        pos_ = p0;
        break;
      }
      if (strength < min_strength) {
        pos_ = p0;
        break;
      }
      pos_ += consume;
      skip_ws();
      PredicateNode right = ROVU_TRY(pred_expr(strength + 1, depth));
      left = PredicateNode{
          PredicateBinary{op, Box<PredicateNode>(std::move(left)), Box<PredicateNode>(std::move(right))}};
    }
    return left;
  }

  Parsed<PredicateNode> pred_primary(int depth) {
    // Checked on entry for every operand, so chains of "not" are bounded as well as parentheses.
    if (depth >= 128) return fail("expression nesting too deep", pos_);
    if (keyword("not")) {
      pos_ += 3;
      skip_ws();
      // The operand is a single primary, so "not a b" negates a alone.
      PredicateNode operand = ROVU_TRY(pred_primary(depth + 1));
      return PredicateNode{PredicateNot{Box<PredicateNode>(std::move(operand))}};
    }
    if (peek() == '(') {
      ++pos_;
      skip_ws();
      PredicateNode inner = ROVU_TRY(pred_expr(0, depth + 1));
      skip_ws();
      if (peek() != ')') return fail("expected ')' to close predicate group", pos_);
      ++pos_;
      return inner;
    }
    // "and" and "or" are operators wherever they stand: as names, they would
    // print as the operator and read back as something else.
    auto name = keyword("and") || keyword("or") ? std::nullopt : identifier();
    if (!name) return fail("expected predicate function name", pos_);
    FnCall call{FnCallKind::Bare, std::move(*name), {}};
    // The '(' must touch the name: "f(x)" is a call with an argument, while "f (x)" is the bare
    // call f joined to the group (x) by the implied operator.
    if (peek() == '(') {
      call.kind = FnCallKind::Paren;
      ++pos_;
      skip_ws();
      if (peek() == ')') {
        ++pos_;
      } else {
        bool keyword_seen = false;
        for (;;) {
          size_t start = pos_;
          bool done = false;
          if (auto id = identifier()) {
            skip_ws();
            if (peek() == '=') {
              ++pos_;
              skip_ws();
              FnArgValue v = ROVU_TRY(arg_value());
              call.args.push_back({std::move(*id), std::move(v)});
              keyword_seen = true;
              done = true;
            } else {
              // The identifier was not followed by '=', so reading goes back and arg_value takes
              // it as a positional value. In "f(abc)" the name is read once as a possible keyword
              // and again as a string.
              pos_ = start;
            }
          }
          if (!done) {
            // Positional arguments must come before keyword ones: "f(1, x=2)" is accepted, and
            // "f(x=1, 2)" fails at the 2.
            if (keyword_seen) return fail("expected keyword argument after keyword argument", start);
            FnArgValue v = ROVU_TRY(arg_value());
            call.args.push_back({std::nullopt, std::move(v)});
          }
          skip_ws();
          if (peek() == ')') {
            ++pos_;
            break;
          }
          if (peek() != ',') return fail("expected ')' to close argument list", pos_);
          ++pos_;
          skip_ws();
        }
      }
    } else if (peek() == ':') {
      call.kind = FnCallKind::Colon;
      ++pos_;
      // No white space is skipped after ':' or ',', as a space ends the predicate and starts an
      // implied operand: "f:1 g" is f with the argument 1, then g.
      call.args.push_back({std::nullopt, ROVU_TRY(arg_value())});
      while (peek() == ',') {
        ++pos_;
        call.args.push_back({std::nullopt, ROVU_TRY(arg_value())});
      }
    }
    return PredicateNode{std::move(call)};
  }

  // Quoted text becomes a string whatever it contains, while a bare token goes through
  // scalar_value first. So f("12") holds a string and f(12) an integer.
  Parsed<FnArgValue> arg_value() {
    if (peek() == '"') {
      ++pos_;
      std::string text;
      for (;;) {
        if (at_end()) return fail("expected '\"' to close string", s_.size() - 1);
        char32_t c = peek();
        ++pos_;
        if (c == '"') break;
        if (c == '\\') {
          if (at_end()) return fail("expected '\"' to close string", s_.size() - 1);
          c = peek();
          ++pos_;
        }
        // An undecodable character is stored as U+FFFD, the Unicode replacement character, as the
        // bad-character marker is not text that can be encoded.
        common::append_utf8(text, c == tf::kBadChar ? 0xFFFD : c);
      }
      return FnArgValue{std::move(text)};
    }
    size_t start = pos_;
    while (!at_end()) {
      char32_t c = peek();
      // '}' is among the stops so that a predicate can close right after an argument, as in
      // "{f:1}".
      if (tf::is_white_space(c) || c == '"' || c == '(' || c == ')' || c == ',' || c == '=' || c == '}')
        break;
      ++pos_;
    }
    if (pos_ == start) return fail("expected argument value", pos_);
    std::string token;
    for (size_t i = start; i < pos_; ++i) common::append_utf8(token, s_[i] == tf::kBadChar ? 0xFFFD : s_[i]);
    if (auto v = scalar_value(token)) return *v;
    return FnArgValue{std::move(token)};
  }

  std::vector<char32_t> s_;
  size_t pos_ = 0;
};

}  // namespace

// Empty text gives the empty expression, but text of white space alone is an error. Failure is
// reported in the result, which keeps the original text and a message; for "a)" that message
// points at character 2, the ')'.
PathExpression PathExpression::parse(std::string_view text) {
  if (text.empty()) return PathExpression();
  Parser parser(text);
  Parsed<PathExpression> result = parser.parse_top();
  if (result) return std::move(*result);
  const auto& chars = parser.chars();
  // Text that is not empty decodes to at least one character, so back() is valid.
  char32_t c = result.error().at < chars.size() ? chars[result.error().at] : chars.back();
  std::string message = "Ill-formed path expression <";
  message += text;
  message += "> at character ";
  message += std::to_string(result.error().at + 1);
  message += " ('";
  common::append_utf8(message, c == tf::kBadChar ? 0xFFFD : c);
  message += "'): ";
  message += result.error().message;
  return invalid(std::string(text), std::move(message));
}

// ---- debug text -----------------------------------------------------------------

namespace {

using tf::DebugOut;

void debug_invalid(DebugOut& d, const InvalidText& inv) {
  d.struct_("Invalid")
      .field("text", [&] { d.quoted(inv.text); })
      .field("message", [&] { d.quoted(inv.message); })
      .finish();
}

void debug_node(DebugOut& d, const PredicateNode& n);

void debug_call(DebugOut& d, const FnCall& c) {
  static constexpr std::string_view kKinds[] = {"Bare", "Colon", "Paren"};
  d.struct_("FnCall")
      .field("kind", [&] { d.raw(kKinds[static_cast<size_t>(c.kind)]); })
      .field("name", [&] { d.quoted(c.name); })
      .field("args",
             [&] {
               auto g = d.list();
               for (const auto& a : c.args) {
                 g.member([&] {
                   d.struct_("FnArg")
                       .field("name", [&] { d.optional(a.name.has_value(), [&] { d.quoted(*a.name); }); })
                       .field("value",
                              [&] {
                                if (auto* b = std::get_if<bool>(&a.value.v)) {
                                  d.tuple("Bool").member([&] { d.boolean(*b); }).finish();
                                } else if (auto* i = std::get_if<int64_t>(&a.value.v)) {
                                  d.tuple("Int").member([&] { d.i64(*i); }).finish();
                                } else if (auto* f = std::get_if<double>(&a.value.v)) {
                                  d.tuple("Float").member([&] { d.f64(*f); }).finish();
                                } else {
                                  d.tuple("String")
                                      .member([&] { d.quoted(std::get<std::string>(a.value.v)); })
                                      .finish();
                                }
                              })
                       .finish();
                 });
               }
               g.finish();
             })
      .finish();
}

// An operator node whose debug text is being written: its group, with the
// members before its operands already written, and the operands to come.
template <class Node>
struct DebugFrame {
  DebugOut::Group group;
  std::array<const Node*, 2> operands{};
  size_t count = 0;
  size_t next = 0;
  // True while an operand's member is open. It is closed when control returns to this frame, by
  // which time the operand's whole subtree has been written.
  bool member_open = false;
};

// Writes a tree's debug text without recursion. `start` writes a leaf whole
// and gives none, or opens an operator node's group and gives its frame.
template <class Node, class Start>
void debug_tree(const Node& root, Start&& start) {
  std::vector<DebugFrame<Node>> stack;
  if (auto frame = start(root)) stack.push_back(std::move(*frame));
  while (!stack.empty()) {
    // This reference becomes invalid once a frame is pushed, so the push is the last thing done in
    // a round.
    DebugFrame<Node>& top = stack.back();
    if (top.member_open) top.group.end_member();
    top.member_open = false;
    if (top.next == top.count) {
      top.group.finish();
      stack.pop_back();
      continue;
    }
    const Node* operand = top.operands[top.next++];
    top.group.begin_member();
    top.member_open = true;
    // A leaf is already written in full and pushes nothing, so the next round returns to the same
    // frame and closes the member.
    if (auto frame = start(*operand)) stack.push_back(std::move(*frame));
  }
}

void debug_node(DebugOut& d, const PredicateNode& root) {
  using Frame = DebugFrame<PredicateNode>;
  debug_tree(root, [&](const PredicateNode& n) -> std::optional<Frame> {
    if (const auto* c = std::get_if<FnCall>(&n.v)) {
      d.tuple("Call").member([&] { debug_call(d, *c); }).finish();
      return std::nullopt;
    }
    if (const auto* x = std::get_if<PredicateNot>(&n.v)) return Frame{d.tuple("Not"), {&*x->operand}, 1};
    const auto& b = std::get<PredicateBinary>(n.v);
    static constexpr std::string_view kOps[] = {"ImpliedAnd", "And", "Or"};
    Frame frame{d.tuple("Op"), {&*b.left, &*b.right}, 2};
    // The operator name must be written before the frame is returned, because debug_tree adds the
    // operands as the members that follow.
    frame.group.member([&] { d.raw(kOps[static_cast<size_t>(b.op)]); });
    return frame;
  });
}

void debug_pattern(DebugOut& d, const PathPattern& p) {
  d.struct_("PathPattern")
      .field("prefix", [&] { debug_into(d, p.prefix); })
      .field("components",
             [&] {
               auto g = d.list();
               for (const auto& c : p.components) {
                 g.member([&] {
                   d.struct_("Component")
                       .field("text", [&] { d.quoted(c.text); })
                       .field("predicate_index",
                              [&] {
                                d.optional(c.predicate_index.has_value(), [&] { d.u64(*c.predicate_index); });
                              })
                       .field("is_literal", [&] { d.boolean(c.is_literal); })
                       .finish();
                 });
               }
               g.finish();
             })
      .field("pred_exprs",
             [&] {
               auto g = d.list();
               for (const auto& pe : p.pred_exprs) g.member([&] { debug_into(d, pe); });
               g.finish();
             })
      .field("is_property", [&] { d.boolean(p.is_property); })
      .finish();
}

void debug_node(DebugOut& d, const PathExpressionNode& root) {
  using Frame = DebugFrame<PathExpressionNode>;
  debug_tree(root, [&](const PathExpressionNode& n) -> std::optional<Frame> {
    if (const auto* p = std::get_if<PathPattern>(&n.v)) {
      d.tuple("Pattern").member([&] { debug_pattern(d, *p); }).finish();
      return std::nullopt;
    }
    if (const auto* r = std::get_if<ExpressionReference>(&n.v)) {
      d.tuple("Reference")
          .member([&] {
            d.struct_("ExpressionReference")
                .field("path", [&] { debug_into(d, r->path); })
                .field("name", [&] { d.quoted(r->name); })
                .finish();
          })
          .finish();
      return std::nullopt;
    }
    if (const auto* c = std::get_if<ExprComplement>(&n.v))
      return Frame{d.tuple("Complement"), {&*c->operand}, 1};
    const auto& b = std::get<ExprBinary>(n.v);
    // Indexed by the operator's enum value like the tables in write_node and level_of's numbering,
    // so a new operator needs a place in all of them.
    static constexpr std::string_view kOps[] = {"ImpliedUnion", "Union", "Intersection", "Difference"};
    Frame frame{d.tuple("Op"), {&*b.left, &*b.right}, 2};
    frame.group.member([&] { d.raw(kOps[static_cast<size_t>(b.op)]); });
    return frame;
  });
}

}  // namespace

// Shows which of the three states is held: a predicate tree, invalid text with its message, or
// empty.
void debug_into(DebugOut& d, const PredicateExpression& e) {
  d.tuple("PredicateExpression")
      .member([&] {
        if (auto* n = std::get_if<PredicateNode>(&e.state)) {
          d.tuple("Expr").member([&] { debug_node(d, *n); }).finish();
        } else if (auto* inv = std::get_if<InvalidText>(&e.state)) {
          debug_invalid(d, *inv);
        } else {
          d.raw("Empty");
        }
      })
      .finish();
}

void debug_into(DebugOut& d, const PathExpression& e) {
  if (const auto* n = e.root()) {
    d.tuple("Expr").member([&] { debug_node(d, *n); }).finish();
  } else if (const auto* inv = e.invalid_text()) {
    debug_invalid(d, *inv);
  } else {
    d.raw("Nothing");
  }
}

void PathExpression::fmt_debug(std::string& out, bool multi_line) const {
  DebugOut d(out, multi_line);
  debug_into(d, *this);
}

}  // namespace rovuvirod::usd::sdf
