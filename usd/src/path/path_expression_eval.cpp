#include "rovuvirod/usd/path/path_expression_eval.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::sdf::path_expr {
namespace {

std::vector<char32_t> chars_of(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t pos = 0; pos < text.size();) out.push_back(tf::decode_utf8(text, pos));
  return out;
}

// From an And or Or at `at`, the index of the Close that ends its right
// operand; `calls` advances over every Call passed.
template <class Op>
size_t skip_right_operand(const std::vector<Op>& ops, size_t at, Op open, Op close, Op call, size_t& calls) {
  int depth = 0;
  for (size_t j = at + 1; j < ops.size(); ++j) {
    if (ops[j] == open) ++depth;
    if (ops[j] == close) --depth;
    if (ops[j] == call) ++calls;
    if (depth == 0) return j;
  }
  common::fatal("an operator's right operand ends with Close", __FILE__, __LINE__);
}

bool class_matches(const GlobPart& part, char32_t c) {
  const bool in = std::any_of(part.ranges.begin(), part.ranges.end(),
                              [&](const auto& r) { return c >= r.first && c <= r.second; });
  return in != part.negated;
}

bool part_matches(const GlobPart& part, char32_t c) {
  switch (part.kind) {
    case GlobPart::Literal:
      return part.literal == c;
    case GlobPart::AnyChar:
      return true;
    case GlobPart::Class:
      return class_matches(part, c);
    default:
      return false;
  }
}

bool name_matches(const std::variant<std::string, GlobPattern>& matcher, std::string_view name) {
  if (const auto* literal = std::get_if<std::string>(&matcher)) return literal->empty() || *literal == name;
  return glob_match(std::get<GlobPattern>(matcher), name);
}

// A is at or below B, by their texts.
bool at_or_below(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (!a.starts_with(b)) return false;
  if (b == "/" || b.ends_with('}')) return true;
  const char next = a[b.size()];
  return next == '.' || next == '/' || next == '{';
}

struct ChainEntry {
  std::string name;
  Path path;
};

common::Result<PathPatternEvaluator> compile_pattern(const PathPattern& pattern,
                                                     const PredicateLibrary& library) {
  PathPatternEvaluator out;
  out.prefix = pattern.prefix;
  out.prefix_elements = pattern.prefix.element_count();
  const size_t n = pattern.components.size();
  size_t segment_start = 0;
  auto close_segment = [&] {
    if (out.components.size() > segment_start)
      out.segments.emplace_back(segment_start, out.components.size());
    segment_start = out.components.size();
  };
  for (size_t i = 0; i < n; ++i) {
    const Component& c = pattern.components[i];
    if (c.is_stretch()) {
      if (i == 0) out.stretch_begin = true;
      if (i == n - 1) out.stretch_end = true;
      close_segment();
      continue;
    }
    PathMatchComponent m;
    if (c.predicate_index) {
      ROVU_CHECK(*c.predicate_index < pattern.pred_exprs.size(), "a predicate index names a predicate");
      PredicateProgram program;
      if (const auto* node = std::get_if<PredicateNode>(&pattern.pred_exprs[*c.predicate_index].state))
        ROVU_TRY(compile_predicate(*node, library, program));
      m.has_predicate = true;
      m.predicate = static_cast<uint32_t>(out.predicates.size());
      out.predicates.push_back(std::move(program));
    }
    if (c.is_literal || c.text.empty()) {
      m.matcher = c.text;
    } else {
      m.matcher = compile_glob(c.text);
    }
    out.components.push_back(std::move(m));
  }
  close_segment();
  for (const auto& [start, end] : out.segments)
    out.longest_segment = std::max(out.longest_segment, end - start);
  if (pattern.is_property) {
    out.kind = 2;
  } else if (n == 0 || !pattern.components.back().text.empty()) {
    out.kind = 1;
  }
  return out;
}

// The operand of a complement or a negation; null for other nodes.
const PathExpressionNode* unary_operand(const PathExpressionNode& node) {
  const auto* c = std::get_if<ExprComplement>(&node.v);
  return c != nullptr ? &*c->operand : nullptr;
}
const PredicateNode* unary_operand(const PredicateNode& node) {
  const auto* n = std::get_if<PredicateNot>(&node.v);
  return n != nullptr ? &*n->operand : nullptr;
}

// A two-operand node's operands, whether it keeps what either side holds
// (else what both hold), and whether its right side is negated.
template <class Node>
struct BinaryParts {
  const Node* left;
  const Node* right;
  bool or_like;
  bool negated;
};
std::optional<BinaryParts<PathExpressionNode>> binary_parts(const PathExpressionNode& node) {
  const auto* b = std::get_if<ExprBinary>(&node.v);
  if (b == nullptr) return std::nullopt;
  const bool union_like = b->op == PathExpressionOp::ImpliedUnion || b->op == PathExpressionOp::Union;
  return BinaryParts<PathExpressionNode>{&*b->left, &*b->right, union_like,
                                         b->op == PathExpressionOp::Difference};
}
std::optional<BinaryParts<PredicateNode>> binary_parts(const PredicateNode& node) {
  const auto* b = std::get_if<PredicateBinary>(&node.v);
  if (b == nullptr) return std::nullopt;
  return BinaryParts<PredicateNode>{&*b->left, &*b->right, b->op == PredicateOp::Or, false};
}

// The operations of a tree in evaluation order, without recursion: a
// two-operand node is its left operand, its operator, Open, its right
// operand (then Not for a difference) and Close; a complement its operand
// and Not. `leaf` emits a leaf's own operation.
template <class Node, class Op, class Leaf>
common::Status emit_tree(const Node& root, std::vector<Op>& ops, Leaf&& leaf) {
  std::vector<std::variant<const Node*, Op>> todo{&root};
  while (!todo.empty()) {
    const auto step = todo.back();
    todo.pop_back();
    if (const Op* op = std::get_if<Op>(&step)) {
      ops.push_back(*op);
      continue;
    }
    const Node& node = *std::get<const Node*>(step);
    if (const auto* unary = unary_operand(node)) {
      todo.push_back(Op::Not);
      todo.push_back(unary);
    } else if (const auto binary = binary_parts(node)) {
      const auto& [left, right, or_like, negated] = *binary;
      todo.push_back(Op::Close);
      if (negated) todo.push_back(Op::Not);
      todo.push_back(right);
      todo.push_back(Op::Open);
      todo.push_back(or_like ? Op::Or : Op::And);
      todo.push_back(left);
    } else {
      ROVU_TRY(leaf(node));
    }
  }
  return {};
}

common::Status emit(const PathExpressionNode& root, const PredicateLibrary& library,
                    PathExpressionEvaluator& out) {
  using Op = PathExpressionEvaluator::Op;
  return emit_tree(root, out.ops, [&](const PathExpressionNode& node) -> common::Status {
    const auto* pattern = std::get_if<PathPattern>(&node.v);
    if (pattern == nullptr) common::fatal("a complete expression contains no references", __FILE__, __LINE__);
    out.patterns.push_back(ROVU_TRY(compile_pattern(*pattern, library)));
    out.ops.push_back(Op::EvalPattern);
    return {};
  });
}

}  // namespace

// ---- predicates -------------------------------------------------------------------

std::shared_ptr<const PredicateFunction> PredicateLibrary::register_predicate(
    std::string name, std::shared_ptr<const PredicateFunction> function) {
  auto [it, inserted] = functions_.try_emplace(std::move(name), function);
  if (inserted) return nullptr;
  return std::exchange(it->second, std::move(function));
}

const PredicateFunction* PredicateLibrary::find(std::string_view name) const {
  auto it = functions_.find(std::string(name));
  return it == functions_.end() ? nullptr : it->second.get();
}

common::Status compile_predicate(const PredicateNode& root, const PredicateLibrary& library,
                                 PredicateProgram& program) {
  using Op = PredicateProgram::Op;
  return emit_tree(root, program.ops, [&](const PredicateNode& node) -> common::Status {
    const auto& call = std::get<FnCall>(node.v);
    const PredicateFunction* function = library.find(call.name);
    if (function == nullptr)
      return common::fail(common::ErrorKind::invalid_argument,
                          "No registered predicate function '" + call.name + "'");
    std::shared_ptr<const BoundPredicate> bound = (*function)(call.args);
    if (!bound)
      return common::fail(common::ErrorKind::invalid_argument,
                          "Invalid arguments to predicate function '" + call.name + "'");
    program.calls.push_back(std::move(bound));
    program.ops.push_back(Op::Call);
    return {};
  });
}

bool PredicateProgram::run(const ObjectHandle& object) const {
  bool result = false;
  size_t call = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    switch (ops[i]) {
      case Op::Call:
        ROVU_CHECK(call < calls.size(), "a Call has its bound predicate");
        result = (*calls[call++])(object);
        break;
      case Op::Not:
        result = !result;
        break;
      case Op::And:
      case Op::Or:
        if ((ops[i] == Op::And) != result)
          i = skip_right_operand(ops, i, Op::Open, Op::Close, Op::Call, call);
        break;
      default:
        break;
    }
  }
  return result;
}

// ---- globs ------------------------------------------------------------------------

GlobPattern compile_glob(std::string_view text) {
  const std::vector<char32_t> s = chars_of(text);
  GlobPattern out;
  auto literal = [&](char32_t c) { out.push_back(GlobPart{GlobPart::Literal, c, {}, false}); };
  for (size_t i = 0; i < s.size();) {
    const char32_t c = s[i];
    if (c == '*') {
      if (out.empty() || out.back().kind != GlobPart::Star)
        out.push_back(GlobPart{GlobPart::Star, 0, {}, false});
      ++i;
    } else if (c == '?') {
      out.push_back(GlobPart{GlobPart::AnyChar, 0, {}, false});
      ++i;
    } else if (c == '\\') {
      literal(i + 1 < s.size() ? s[i + 1] : c);
      i += 2;
    } else if (c == '[' && std::find(s.begin() + static_cast<ptrdiff_t>(i) + 1, s.end(), U']') != s.end()) {
      GlobPart part{GlobPart::Class, 0, {}, false};
      ++i;
      if (s[i] == '!') {
        part.negated = true;
        ++i;
      }
      while (s[i] != ']') {
        if (i + 2 < s.size() && s[i + 1] == '-' && s[i + 2] != ']') {
          part.ranges.emplace_back(s[i], s[i + 2]);
          i += 3;
        } else {
          part.ranges.emplace_back(s[i], s[i]);
          ++i;
        }
      }
      ++i;  // the "]"
      out.push_back(std::move(part));
    } else {
      literal(c);
      ++i;
    }
  }
  return out;
}

bool glob_match(const GlobPattern& glob, std::string_view name) {
  const std::vector<char32_t> s = chars_of(name);
  size_t a = 0, i = 0;
  std::optional<std::pair<size_t, size_t>> resume;  // (part after the star, where its run began)
  while (i < s.size()) {
    if (a < glob.size()) {
      const GlobPart& part = glob[a++];
      if (part.kind == GlobPart::Star) {
        resume = std::pair{a, i};
        continue;
      }
      if (part_matches(part, s[i])) {
        ++i;
        continue;
      }
    }
    if (!resume) return false;
    i = ++resume->second;
    a = resume->first;
  }
  while (a < glob.size() && glob[a].kind == GlobPart::Star) ++a;
  return a == glob.size();
}

bool VariantSelectionMatcher::matches(std::string_view selection) const {
  if (const auto* literal = std::get_if<std::string>(&matcher)) return *literal == selection;
  return glob_match(std::get<GlobPattern>(matcher), selection);
}

std::shared_ptr<const BoundPredicate> bind_variant_predicate(const std::vector<FnArg>& args,
                                                             VariantTest test) {
  if (args.empty()) return nullptr;
  std::vector<VariantSelectionMatcher> matchers;
  for (const FnArg& arg : args) {
    const auto* value = std::get_if<std::string>(&arg.value.v);
    if (!arg.name || value == nullptr) return nullptr;
    VariantSelectionMatcher m{*arg.name, std::string()};
    if (tf::is_valid_identifier(*value)) {
      m.matcher = *value;
    } else {
      m.matcher = compile_glob(*value);
    }
    matchers.push_back(std::move(m));
  }
  return std::make_shared<const BoundPredicate>(
      [matchers = std::move(matchers), test = std::move(test)](const ObjectHandle& object) {
        return test(matchers, object);
      });
}

// ---- evaluation ---------------------------------------------------------------------

common::Result<PathExpressionEvaluator> build_evaluator(const PathExpressionNode& root,
                                                        const PredicateLibrary& library) {
  PathExpressionEvaluator out;
  ROVU_TRY(emit(root, library, out));
  return out;
}

bool PathExpressionEvaluator::matches(const Path& path,
                                      const std::shared_ptr<const usd::Stage>& stage) const {
  struct Pushed {
    Op op;
    MatchResult left;
  };
  std::vector<Pushed> stack;
  MatchResult current{false, true};
  size_t pattern = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    switch (ops[i]) {
      case Op::EvalPattern:
        ROVU_CHECK(pattern < patterns.size(), "an EvalPattern has its pattern");
        current = patterns[pattern++].match_path(path, stage);
        break;
      case Op::Not:
        current.value = !current.value;
        break;
      case Op::Open:
        break;
      case Op::Or:
      case Op::And: {
        const bool deciding = ops[i] == Op::Or;
        if (current.value == deciding && current.constant) {
          i = skip_right_operand(ops, i, Op::Open, Op::Close, Op::EvalPattern, pattern);
        } else {
          stack.push_back({ops[i], current});
        }
        break;
      }
      case Op::Close: {
        ROVU_CHECK(!stack.empty(), "Close pairs with a pushed operator");
        const Pushed top = stack.back();
        stack.pop_back();
        const bool l = top.left.value, lc = top.left.constant, r = current.value, rc = current.constant;
        if (top.op == Op::And) {
          current = {l && r, (!l && lc) || (!r && rc) || (lc && rc)};
        } else {
          current = {l || r, (l && lc) || (r && rc) || (lc && rc)};
        }
        break;
      }
    }
  }
  return current.value;
}

MatchResult PathPatternEvaluator::match_path(const Path& path,
                                             const std::shared_ptr<const usd::Stage>& stage) const {
  constexpr MatchResult kNo{false, true}, kNotHere{false, false};
  const std::string_view x = path.str();
  if (!at_or_below(x, prefix.str())) return at_or_below(prefix.str(), x) ? kNotHere : kNo;
  const bool is_property = path.has_property_part();
  if (kind == 2 && !is_property) return kNotHere;
  if (kind == 1 && is_property) return kNo;
  const bool no_components =
      components.empty() && !stretch_begin && !stretch_end;  // stretches are not stored
  if (no_components) return path == prefix ? MatchResult{true, false} : kNo;
  if (x.find_first_of("[{") != std::string_view::npos) return kNo;

  // The elements below the prefix, from the one right below it down to X.
  const size_t n = path.element_count() - prefix.element_count();
  std::vector<ChainEntry> chain;
  chain.reserve(n);
  Path at = path;
  if (is_property) {
    auto split = path.split_property();
    chain.push_back({std::string(split->second), path});
    at = split->first;
  }
  while (chain.size() < n) {
    std::optional<std::string_view> name = at.name();
    ROVU_CHECK(name.has_value(), "chain holds named ancestors");
    chain.push_back({std::string(*name), at});
    at = *at.parent();
  }
  std::reverse(chain.begin(), chain.end());
  if (segments.empty()) return {true, true};

  auto component_matches = [&](size_t k, const ChainEntry& e) {
    const PathMatchComponent& c = components[k];
    if (!name_matches(c.matcher, e.name)) return false;
    return !c.has_predicate || predicates[c.predicate].run(ObjectHandle{stage, e.path});
  };
  // The two alternatives of trying a segment at position p: their new positions.
  struct Tried {
    std::optional<size_t> normal, shifted;
  };
  auto try_at = [&](size_t start, size_t end, size_t p) {
    Tried t;
    const size_t len = end - start;
    bool ok = p + len <= n;
    for (size_t k = start; ok && k < end; ++k) ok = component_matches(k, chain[p + k - start]);
    if (ok) t.normal = p + len;
    const PathMatchComponent& first = components[start];
    const auto* literal = std::get_if<std::string>(&first.matcher);
    if (first.has_predicate && literal != nullptr && literal->empty()) {
      std::optional<ObjectHandle> before;
      if (p > 0) {
        before = ObjectHandle{stage, chain[p - 1].path};
      } else if (!prefix.is_empty() && !prefix.is_absolute_root()) {
        before = ObjectHandle{stage, prefix};
      }
      if (before && predicates[first.predicate].run(*before) && p + len - 1 <= n) {
        bool rest = true;
        for (size_t k = start + 1; rest && k < end; ++k)
          rest = component_matches(k, chain[p + k - start - 1]);
        if (rest) t.shifted = p + len - 1;
      }
    }
    return t;
  };

  size_t pos = 0;
  for (size_t si = 0; si < segments.size(); ++si) {
    const auto [start, end] = segments[si];
    const bool first = si == 0, last = si + 1 == segments.size();
    if (first && !stretch_begin) {
      if (end - start > n) return kNotHere;
      for (size_t k = start; k < end; ++k)
        if (!component_matches(k, chain[k - start])) return kNotHere;
      pos = end - start;
      if (last && !stretch_end && pos != n) return kNotHere;
      continue;
    }
    bool found = false;
    for (size_t p = pos; p <= n && !found; ++p) {
      const Tried t = try_at(start, end, p);
      if (last && !stretch_end) {
        found = t.normal == n || t.shifted == n;
        if (found) pos = n;
      } else if (t.normal || t.shifted) {
        found = true;
        pos = t.shifted ? *t.shifted : *t.normal;
      }
    }
    if (!found) return kNotHere;
  }
  if (pos == n || stretch_end) return {true, stretch_end};
  return kNotHere;
}

bool CollectionMembershipQuery::is_path_included(const ObjectHandle& object) const {
  const Path& x = object.path;
  if (!rules.empty()) {
    std::optional<MembershipRule> inherited;
    bool expand_prims_seen = false;
    for (std::optional<Path> at = x.parent(); at; at = at->parent()) {
      auto it = rules.find(*at);
      if (it == rules.end() || it->second == MembershipRule::ExplicitOnly) continue;
      if (it->second == MembershipRule::ExpandPrims) {
        expand_prims_seen = true;
        continue;
      }
      if (it->second == MembershipRule::ExpandPrimsAndProperties) inherited = it->second;
      break;
    }
    if (!inherited && expand_prims_seen) inherited = MembershipRule::ExpandPrims;

    const std::string_view text = x.str();
    int depth = 0;
    bool selection = false;
    for (char c : text) {
      if (c == '[') ++depth;
      if (c == ']' && depth > 0) --depth;
      if (c == '{' && depth == 0) selection = true;
    }
    const bool prim_property = x.is_prim_property_path();
    if (text.empty() || text[0] != '/' || selection ||
        !(text == "/" || prim_property || Path::text_is_prim_path(text)))
      return false;
    if (auto it = rules.find(x); it != rules.end()) return it->second != MembershipRule::Exclude;
    if (prim_property) return inherited == MembershipRule::ExpandPrimsAndProperties;
    return inherited.has_value();
  }
  if (!expression) return false;
  if (!exists || !exists(object)) return false;
  return expression->evaluator.matches(x, expression->stage);
}

}  // namespace rovuvirod::usd::sdf::path_expr
