// Path expressions against a scene: predicate functions and programs, glob
// patterns, the compiled evaluator that decides whether a path belongs to an
// expression's set, and collection membership.
//
// A complete expression (no references, no relative paths) is compiled once
// into a flat sequence of operations; every step of an evaluation also says
// whether its answer holds for every descendant of the path, which lets an
// operator skip its right operand. Predicates are bound to their arguments
// when compiled, so a test does no argument parsing per object. Globs match
// character by character and backtrack only to the last star.
//
// The objects predicates test live on a composed stage; this module knows
// the stage only as an opaque type it hands to the predicate functions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/path/path_expression.h"

namespace rovuvirod::usd::usd {
class Stage;  // the composed stage
}

namespace rovuvirod::usd::sdf::path_expr {

// What a predicate tests: an object of a stage, by path.
struct ObjectHandle {
  std::shared_ptr<const usd::Stage> stage;
  Path path;
};

using BoundPredicate = std::function<bool(const ObjectHandle&)>;
// Binds a call's arguments; none when it does not accept them.
using PredicateFunction = std::function<std::shared_ptr<const BoundPredicate>(const std::vector<FnArg>&)>;

// Named predicate functions, looked up by exact name.
class PredicateLibrary {
 public:
  // Adds or replaces; returns the function that was registered under the name before.
  std::shared_ptr<const PredicateFunction> register_predicate(
      std::string name, std::shared_ptr<const PredicateFunction> function);
  const PredicateFunction* find(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<const PredicateFunction>> functions_;
};

// A predicate expression compiled against a library. The empty program is
// valid and answers false.
struct PredicateProgram {
  enum class Op : uint8_t { Call, Not, Open, Close, And, Or };
  std::vector<Op> ops;
  std::vector<std::shared_ptr<const BoundPredicate>> calls;

  bool run(const ObjectHandle& object) const;
};

// Appends the node tree's operations; an invalid argument ("No registered
// predicate function 'f'", "Invalid arguments to predicate function 'f'")
// ends it.
common::Status compile_predicate(const PredicateNode& node, const PredicateLibrary& library,
                                 PredicateProgram& program);

struct GlobPart {
  enum Kind : uint8_t { Literal, AnyChar, Star, Class } kind;
  char32_t literal = 0;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // Class: inclusive ranges
  bool negated = false;
};
using GlobPattern = std::vector<GlobPart>;

GlobPattern compile_glob(std::string_view text);
bool glob_match(const GlobPattern& glob, std::string_view name);

// The bound argument of the "variant" predicate: a variant set and a
// matcher of its selection (a literal, or a glob).
struct VariantSelectionMatcher {
  std::string set;
  std::variant<std::string, GlobPattern> matcher;
  bool matches(std::string_view selection) const;
};
// The stage's test of a bound variant predicate on an object.
using VariantTest = std::function<bool(const std::vector<VariantSelectionMatcher>&, const ObjectHandle&)>;
// Binds "variant"'s keyword arguments (set = selection text); none for no
// arguments, a positional argument or a value that is not a text.
std::shared_ptr<const BoundPredicate> bind_variant_predicate(const std::vector<FnArg>& args,
                                                             VariantTest test);

// ---- evaluation ---------------------------------------------------------------

// An answer for a path, and whether it holds for every descendant too.
struct MatchResult {
  bool value = false;
  bool constant = false;
  friend bool operator==(const MatchResult&, const MatchResult&) = default;
};

struct PathMatchComponent {
  std::variant<std::string, GlobPattern> matcher;  // a literal ("" matches any name) or a glob
  bool has_predicate = false;
  uint32_t predicate = 0;
};

class PathPatternEvaluator {
 public:
  std::vector<PathMatchComponent> components;  // stretches left out
  std::vector<PredicateProgram> predicates;
  std::vector<std::pair<size_t, size_t>> segments;  // runs of components between stretches
  Path prefix;
  size_t prefix_elements = 0;
  size_t longest_segment = 0;
  bool stretch_begin = false;
  bool stretch_end = false;
  uint8_t kind = 0;  // 2 properties only, 1 prims only, 0 both

  MatchResult match_path(const Path& path, const std::shared_ptr<const usd::Stage>& stage) const;
};

class PathExpressionEvaluator {
 public:
  enum class Op : uint8_t { EvalPattern, Not, Open, Close, Or, And };
  std::vector<Op> ops;
  std::vector<PathPatternEvaluator> patterns;

  bool matches(const Path& path, const std::shared_ptr<const usd::Stage>& stage) const;
};

// Compiles a complete expression's root (no references: the caller checked).
common::Result<PathExpressionEvaluator> build_evaluator(const PathExpressionNode& root,
                                                        const PredicateLibrary& library);

enum class MembershipRule : uint8_t { ExplicitOnly, ExpandPrims, ExpandPrimsAndProperties, Exclude };

// Whether an object belongs to a collection: by the rule map when it has
// rules, otherwise by the membership expression for objects that exist.
struct CollectionMembershipQuery {
  std::unordered_map<Path, MembershipRule> rules;
  struct Expression {
    PathExpressionEvaluator evaluator;
    std::shared_ptr<const usd::Stage> stage;
  };
  std::optional<Expression> expression;
  // The stage's test that an object exists (a composition error counts as false).
  std::function<bool(const ObjectHandle&)> exists;

  bool is_path_included(const ObjectHandle& object) const;
};

}  // namespace rovuvirod::usd::sdf::path_expr
