// The prim predicates path expressions call: "abstract", "defined",
// "model", "group", "kind", "specifier", "isa", "hasAPI" and "variant".
// A binder checks a call's arguments once, when the expression is
// compiled, and captures what the evaluator needs; the evaluator answers
// for one object (a prim, or a property, which is answered for or refused
// as each predicate says) and tells whether the answer holds for every
// object below it.
//
// Evaluators never fail: a read the stage refuses counts as nothing
// authored (a false flag, an absent value, no selections). Evaluators run
// on the stage's thread and keep nothing between calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/usd/kind/kind.h"
#include "rovuvirod/usd/path/path_expression_eval.h"
#include "rovuvirod/usd/tf/token.h"

namespace rovuvirod::usd::usd {
class SchemaRegistry;
}

namespace rovuvirod::usd::usd::predicates {

using sdf::FnArg;
using sdf::path_expr::ObjectHandle;
using VariantRequirement = sdf::path_expr::VariantSelectionMatcher;

struct PredicateResult {
  bool answer = false;
  bool holds_for_descendants = false;  // the same answer for every object below
  friend bool operator==(const PredicateResult&, const PredicateResult&) = default;
};

// ---- binders (none: the call's arguments are refused) ---------------------------------------

// No argument: true; one Bool, positional or named after the flag
// ("isAbstract", "isDefined", "isModel", "isGroup").
struct FlagArgs {
  bool wanted = true;
};
std::optional<FlagArgs> parse_abstract_args(const std::vector<FnArg>& args);
std::optional<FlagArgs> parse_defined_args(const std::vector<FnArg>& args);
std::optional<FlagArgs> parse_model_args(const std::vector<FnArg>& args);
std::optional<FlagArgs> parse_group_args(const std::vector<FnArg>& args);

// The first "strict" argument: a Bool, an Int (not 0), a String starting
// with '1', 'Y' or 'y'; false without one; a Float is refused.
std::optional<bool> parse_strict_arg(const std::vector<FnArg>& args);
// The positional arguments' texts in order; a positional value of another
// kind fails. Keyword arguments are ignored.
std::optional<std::vector<std::string>> collect_text_args(const std::vector<FnArg>& args);

struct IsaArgs {
  std::vector<std::string> type_names;
  bool strict = false;
};
std::optional<IsaArgs> parse_isa_args(const std::vector<FnArg>& args);

// The registered kinds a prim's kind must equal: the named ones (strict),
// or every kind whose base chain reaches one of them, in byte order.
struct KindArgs {
  std::vector<std::string> kinds;
};
std::optional<KindArgs> parse_kind_args(const std::vector<FnArg>& args, const kind::KindRegistry& registry);

// "def", "over" or "class", positional, at least one.
std::optional<std::vector<std::string>> parse_specifier_args(const std::vector<FnArg>& args);

struct HasApiArgs {
  std::vector<std::string> schema_names;  // at least one
  std::optional<std::string> instance_name;
};
std::shared_ptr<const HasApiArgs> parse_has_api_args(const std::vector<FnArg>& args);
// "name", or "name:instance".
tf::Token api_schema_token(std::string_view name, const std::optional<std::string>& instance);

// ---- evaluators ------------------------------------------------------------------------------

PredicateResult eval_abstract(const FlagArgs& args, const ObjectHandle& object);
PredicateResult eval_defined(const FlagArgs& args, const ObjectHandle& object);
PredicateResult eval_model(const FlagArgs& args, const ObjectHandle& object);
PredicateResult eval_group(const FlagArgs& args, const ObjectHandle& object);
PredicateResult eval_kind_match(const KindArgs& args, const ObjectHandle& object);
PredicateResult eval_specifier(const std::vector<std::string>& specifiers, const ObjectHandle& object);
PredicateResult eval_isa(const IsaArgs& args, const ObjectHandle& object);
PredicateResult eval_has_api(const HasApiArgs& args, const ObjectHandle& object);
PredicateResult eval_variant(const std::vector<VariantRequirement>& requirements, const ObjectHandle& object);

// Whether a path names a property: text after its last '.' made of identifier characters.
bool is_property_object(const sdf::Path& path);

// The library of all nine, registered in the order above; "kind" keeps the
// registry for binding.
sdf::path_expr::PredicateLibrary predicate_library(std::shared_ptr<const SchemaRegistry> registry);

}  // namespace rovuvirod::usd::usd::predicates
