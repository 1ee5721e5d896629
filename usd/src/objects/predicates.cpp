/*
 * Builds the library of named predicates that path expressions can call on stage objects. A call
 * is bound first: a parser checks its arguments and yields a record of them, or none, which makes
 * the binding null. The bound predicate then hands that record and one object at a time to an
 * evaluator. Evaluators reduce the object to a prim and a property flag; all but the defined and
 * abstract ones answer false for a property. Failed stage reads become ordinary answers, not
 * errors, and the bound predicate passes on only the answer part of a result.
 */
#include "rovuvirod/usd/objects/predicates.h"

#include <algorithm>
#include <set>

#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/tf/text.h"
#include "rovuvirod/usd/usd/schema_registry.h"

namespace rovuvirod::usd::usd::predicates {
namespace {

using VT = vt::ValueType;

// Null when the argument holds another alternative. Nothing is converted, so an integer 1 is not
// accepted where a bool is asked for.
template <class T>
const T* arg_as(const FnArg& arg) {
  return std::get_if<T>(&arg.value.v);
}

// An empty call means the flag is wanted; otherwise exactly one bool is taken, positional or named
// `flag_name`. `defined(false)` thus gives wanted = false and selects the objects whose flag is
// clear.
std::optional<FlagArgs> parse_flag_args(const std::vector<FnArg>& args, std::string_view flag_name) {
  if (args.empty()) return FlagArgs{true};
  if (args.size() != 1) return std::nullopt;
  const FnArg& arg = args.front();
  if (arg.name && *arg.name != flag_name) return std::nullopt;
  const bool* value = arg_as<bool>(arg);
  if (value == nullptr) return std::nullopt;
  return FlagArgs{*value};
}

// Only "strict" may be named; at least one positional text.
std::optional<std::pair<std::vector<std::string>, bool>> parse_names_and_strict(
    const std::vector<FnArg>& args) {
  // This check has to stand here because collect_text_args skips named arguments: without it a
  // misspelt name would be dropped silently instead of refusing the call.
  for (const FnArg& arg : args)
    if (arg.name && *arg.name != "strict") return std::nullopt;
  const std::optional<bool> strict = parse_strict_arg(args);
  if (!strict) return std::nullopt;
  std::optional<std::vector<std::string>> names = collect_text_args(args);
  if (!names || names->empty()) return std::nullopt;
  return std::pair{std::move(*names), *strict};
}

// The prim an object is answered for, and whether the object is a property.
struct Target {
  std::optional<Prim> prim;  // none without a stage
  bool property = false;
};

// Without a stage the prim stays empty; the helpers below turn that into false, none or null, so
// evaluators need no stage check of their own.
Target target_of(const ObjectHandle& object) {
  Target t;
  t.property = is_property_object(object.path);
  if (object.stage) t.prim = Prim::path_of(*object.stage, object.path);
  return t;
}

// A missing prim and a failed computation both read as a clear flag. An object without a stage
// therefore answers true to `defined(false)`.
bool prim_flag(const Target& t, uint32_t bit) {
  if (!t.prim) return false;
  auto flags = composition::compute_prim_flags(*t.prim, bit);
  return flags && (*flags & bit) != 0;
}

// Folds a missing prim and a failed query into none, which the callers count as neither model nor
// group.
std::optional<ModelInfo> model_info(const Target& t) {
  if (!t.prim) return std::nullopt;
  auto info = composition::is_model(*t.prim);
  if (!info) return std::nullopt;
  return *info;
}

// The shared pointer must be held while its definition or schema lists are in use, since callers
// take references into it.
std::shared_ptr<const PrimTypeInfo> type_info(const Target& t) {
  if (!t.prim) return nullptr;
  auto info = usd::prim_type_info(*t.prim);
  return info ? *info : nullptr;
}

// A borrowed pointer, null without a stage or when the stage has no registry; the stage's state
// owns it.
const SchemaRegistry* registry_of(const ObjectHandle& object) {
  return object.stage ? object.stage->state().schema_registry.get() : nullptr;
}

// Binds a predicate whose evaluator takes the captured record.
template <class Args, class Eval>
std::shared_ptr<const sdf::path_expr::BoundPredicate> bind(std::optional<Args> args, Eval eval) {
  // None from a parser ends here as a null predicate, which is how a bad argument list is
  // reported.
  if (!args) return nullptr;
  // The record is moved into the closure, so the predicate owns its arguments and does not depend
  // on the parsed call.
  return std::make_shared<const sdf::path_expr::BoundPredicate>(
      [captured = std::move(*args), eval](const ObjectHandle& object) {
        return eval(captured, object).answer;
      });
}

}  // namespace

// Decided from the text alone: what follows the last dot must be made of identifier characters.
// "/A/B.size" is a property; "/A/B" has no dot and is not, and a last dot with a '/' or a brace
// somewhere after it does not count.
bool is_property_object(const Path& path) {
  const std::string_view text = path.str();
  const size_t dot = text.rfind('.');
  return dot != std::string_view::npos && tf::is_identifier_chars(text.substr(dot + 1));
}

// ---- binders -----------------------------------------------------------------------------------

std::optional<FlagArgs> parse_abstract_args(const std::vector<FnArg>& args) {
  // The argument's name differs from the predicate's: the call is `abstract(false)` or
  // `abstract(isAbstract=false)`. The three parsers below follow the same pattern.
  return parse_flag_args(args, "isAbstract");
}
std::optional<FlagArgs> parse_defined_args(const std::vector<FnArg>& args) {
  return parse_flag_args(args, "isDefined");
}
std::optional<FlagArgs> parse_model_args(const std::vector<FnArg>& args) {
  return parse_flag_args(args, "isModel");
}
std::optional<FlagArgs> parse_group_args(const std::vector<FnArg>& args) {
  return parse_flag_args(args, "isGroup");
}

// Absent means false; none is returned only for a value that cannot be read as a flag. Integers
// count as true unless zero, and text by its first character alone, so "yes" is true and "no" is
// false.
std::optional<bool> parse_strict_arg(const std::vector<FnArg>& args) {
  auto it =
      std::find_if(args.begin(), args.end(), [](const FnArg& a) { return a.name && *a.name == "strict"; });
  if (it == args.end()) return false;
  if (const bool* b = arg_as<bool>(*it)) return *b;
  if (const int64_t* i = arg_as<int64_t>(*it)) return *i != 0;
  if (const std::string* s = arg_as<std::string>(*it))
    return !s->empty() && (s->front() == '1' || s->front() == 'Y' || s->front() == 'y');
  return std::nullopt;  // a Float
}

// One positional argument that is not text fails the whole list. Named arguments are skipped and
// no arguments give an empty list, so callers must check for both themselves.
std::optional<std::vector<std::string>> collect_text_args(const std::vector<FnArg>& args) {
  std::vector<std::string> out;
  for (const FnArg& arg : args) {
    if (arg.name) continue;
    const std::string* text = arg_as<std::string>(arg);
    if (text == nullptr) return std::nullopt;
    out.push_back(*text);
  }
  return out;
}

std::optional<IsaArgs> parse_isa_args(const std::vector<FnArg>& args) {
  auto parsed = parse_names_and_strict(args);
  if (!parsed) return std::nullopt;
  return IsaArgs{std::move(parsed->first), parsed->second};
}

std::optional<KindArgs> parse_kind_args(const std::vector<FnArg>& args, const kind::KindRegistry& registry) {
  auto parsed = parse_names_and_strict(args);
  if (!parsed) return std::nullopt;
  // Unregistered names are dropped, and the call is refused only when none is left: one known name
  // among several unknown ones still binds.
  std::vector<std::string> kept;
  for (std::string& name : parsed->first)
    if (registry.find(name) != nullptr) kept.push_back(std::move(name));
  if (kept.empty()) return std::nullopt;
  if (parsed->second) return KindArgs{std::move(kept)};

  // Every kind whose base chain reaches a kept name; the chain is bounded
  // by the registry's size.
  std::set<std::string> matching;
  // Expanding the kinds at binding time lets the evaluator do a plain name search. If assembly is
  // based on group and group on model, then `kind(model)` walks assembly, group, model, finds the
  // kept name and adds assembly.
  for (const auto& [name, entry] : registry.entries()) {
    std::string at = name;
    // A chain without repeats has at most size() names, so the bound cuts no valid chain short,
    // yet it ends the walk if bases form a loop.
    for (size_t step = 0; step <= registry.size(); ++step) {
      if (std::find(kept.begin(), kept.end(), at) != kept.end()) {
        matching.insert(name);
        break;
      }
      const kind::KindEntry* e = registry.find(at);
      if (e == nullptr || !e->base) break;
      at = *e->base;
    }
  }
  return KindArgs{{matching.begin(), matching.end()}};
}

std::optional<std::vector<std::string>> parse_specifier_args(const std::vector<FnArg>& args) {
  std::optional<std::vector<std::string>> texts = collect_text_args(args);
  // The size comparison refuses named arguments: collect_text_args leaves them out, so the counts
  // then differ.
  if (!texts || texts->empty() || texts->size() != args.size()) return std::nullopt;
  for (const std::string& t : *texts)
    if (t != "def" && t != "over" && t != "class") return std::nullopt;
  return texts;
}

std::shared_ptr<const HasApiArgs> parse_has_api_args(const std::vector<FnArg>& args) {
  HasApiArgs out;
  for (const FnArg& arg : args)
    if (arg.name && *arg.name != "instanceName") return nullptr;
  auto instance = std::find_if(args.begin(), args.end(),
                               [](const FnArg& a) { return a.name && *a.name == "instanceName"; });
  // The instance name is optional but must be text. It applies to every schema name in the call.
  if (instance != args.end()) {
    const std::string* text = arg_as<std::string>(*instance);
    if (text == nullptr) return nullptr;
    out.instance_name = *text;
  }
  std::optional<std::vector<std::string>> names = collect_text_args(args);
  if (!names || names->empty()) return nullptr;
  out.schema_names = std::move(*names);
  return std::make_shared<const HasApiArgs>(std::move(out));
}

// Gives the form in which applied schemas are listed: "CollectionAPI" with instance "lights"
// becomes "CollectionAPI:lights".
tf::Token api_schema_token(std::string_view name, const std::optional<std::string>& instance) {
  if (!instance) return tf::Token::from_str(name);
  std::string text(name);
  text += ':';
  text += *instance;
  return tf::Token::from_str(text);
}

// ---- evaluators ------------------------------------------------------------------------------

PredicateResult eval_defined(const FlagArgs& args, const ObjectHandle& object) {
  const Target t = target_of(object);
  const bool defined = prim_flag(t, PrimFlags::DEFINED);
  // The second value is set when the flag is clear, a state that descendants of an undefined prim
  // share, and for properties. The abstract case below is the reverse: there it is the set flag
  // that descendants inherit.
  return {defined == args.wanted, !defined || t.property};
}

PredicateResult eval_abstract(const FlagArgs& args, const ObjectHandle& object) {
  const Target t = target_of(object);
  const bool abstract = prim_flag(t, PrimFlags::ABSTRACT);
  return {abstract == args.wanted, abstract || t.property};
}

PredicateResult eval_model(const FlagArgs& args, const ObjectHandle& object) {
  const Target t = target_of(object);
  // A property answers false whichever value is wanted, whereas a prim without model information
  // answers true to `model(false)`.
  if (t.property) return {false, true};
  const std::optional<ModelInfo> info = model_info(t);
  return {(info && info->model) == args.wanted, false};
}

PredicateResult eval_group(const FlagArgs& args, const ObjectHandle& object) {
  const Target t = target_of(object);
  if (t.property) return {false, true};
  const std::optional<ModelInfo> info = model_info(t);
  return {(info && info->group) == args.wanted, false};
}

PredicateResult eval_kind_match(const KindArgs& args, const ObjectHandle& object) {
  const Target t = target_of(object);
  if (t.property) return {false, true};
  if (!t.prim) return {false, false};
  Stage stage = t.prim->stage;
  auto value = composition::read_metadata_by_name(stage, t.prim->path, "kind");
  // Two separate cases: the read failed, or it found no kind.
  if (!value || !*value) return {false, false};
  const tf::Token* kind = (*value)->get<VT::Token>();
  // Equality is enough even for a non-strict call, because parse_kind_args has already added the
  // derived kinds.
  const bool match =
      kind != nullptr && std::find(args.kinds.begin(), args.kinds.end(), kind->str()) != args.kinds.end();
  return {match, false};
}

PredicateResult eval_specifier(const std::vector<std::string>& specifiers, const ObjectHandle& object) {
  const Target t = target_of(object);
  if (t.property) return {false, true};
  if (!t.prim) return {false, false};
  Stage stage = t.prim->stage;
  auto specifier = composition::read_specifier(stage, t.prim->path);
  if (!specifier || !*specifier) return {false, false};
  // Indexed by the specifier's numeric value, so the order must follow that enum; the range check
  // below keeps an unexpected value from reading past the array.
  static constexpr std::string_view kNames[] = {"def", "over", "class"};
  const auto index = static_cast<size_t>(**specifier);
  if (index >= std::size(kNames)) return {false, false};
  return {std::find(specifiers.begin(), specifiers.end(), kNames[index]) != specifiers.end(), false};
}

PredicateResult eval_isa(const IsaArgs& args, const ObjectHandle& object) {
  const Target t = target_of(object);
  if (t.property) return {false, true};
  const SchemaRegistry* registry = registry_of(object);
  for (const std::string& name : args.type_names) {
    const std::shared_ptr<const PrimTypeInfo> info = type_info(t);
    if (!info) continue;
    // Strict asks for the very same type name. Otherwise the registry decides on derivation, and
    // without a registry nothing matches.
    const bool match = args.strict ? info->schema_type_name().str() == name
                                   : registry != nullptr && registry->type_is_a(info->schema_type_name(),
                                                                                tf::Token::from_str(name));
    if (match) return {true, false};
  }
  return {false, false};
}

PredicateResult eval_has_api(const HasApiArgs& args, const ObjectHandle& object) {
  const Target t = target_of(object);
  if (t.property) return {false, true};
  for (const std::string& name : args.schema_names) {
    const tf::Token wanted = api_schema_token(name, args.instance_name);
    const std::shared_ptr<const PrimTypeInfo> info = type_info(t);
    if (!info) continue;
    // A match in either list is enough, and tokens are compared whole: `hasAPI(CollectionAPI)`
    // without an instance name does not match an applied "CollectionAPI:lights".
    const auto& defined = info->definition().applied_api_schemas();
    const auto& authored = info->applied_api_schemas();
    if (std::find(defined.begin(), defined.end(), wanted) != defined.end() ||
        std::find(authored.begin(), authored.end(), wanted) != authored.end())
      return {true, false};
  }
  return {false, false};
}

PredicateResult eval_variant(const std::vector<VariantRequirement>& requirements,
                             const ObjectHandle& object) {
  const Target t = target_of(object);
  if (t.property) return {false, true};
  // Stays empty when there is no prim or the read fails, so any requirement then fails.
  std::vector<std::pair<std::string, std::string>> selections;
  if (t.prim)
    if (auto read = variant_selections(*t.prim)) selections = std::move(*read);
  // All requirements must hold; a set without a selection fails its requirement.
  for (const VariantRequirement& q : requirements) {
    auto pair =
        std::find_if(selections.begin(), selections.end(), [&](const auto& p) { return p.first == q.set; });
    if (pair == selections.end() || !q.matches(pair->second)) return {false, false};
  }
  return {true, false};
}

// ---- the library -------------------------------------------------------------------------------

sdf::path_expr::PredicateLibrary predicate_library(std::shared_ptr<const SchemaRegistry> registry) {
  using sdf::path_expr::PredicateFunction;
  sdf::path_expr::PredicateLibrary library;
  auto add = [&](std::string name, PredicateFunction function) {
    (void)library.register_predicate(std::move(name),
                                     std::make_shared<const PredicateFunction>(std::move(function)));
  };
  add("abstract", [](const std::vector<FnArg>& a) { return bind(parse_abstract_args(a), eval_abstract); });
  add("defined", [](const std::vector<FnArg>& a) { return bind(parse_defined_args(a), eval_defined); });
  add("model", [](const std::vector<FnArg>& a) { return bind(parse_model_args(a), eval_model); });
  add("group", [](const std::vector<FnArg>& a) { return bind(parse_group_args(a), eval_group); });
  // The closure shares ownership of the registry because kinds are looked up at each binding.
  // Without one, kind calls do not bind. The isa evaluator differs in using the registry of the
  // object's own stage.
  add("kind",
      [registry](const std::vector<FnArg>& a) -> std::shared_ptr<const sdf::path_expr::BoundPredicate> {
        if (!registry) return nullptr;
        return bind(parse_kind_args(a, registry->kinds()), eval_kind_match);
      });
  add("specifier", [](const std::vector<FnArg>& a) { return bind(parse_specifier_args(a), eval_specifier); });
  add("isa", [](const std::vector<FnArg>& a) { return bind(parse_isa_args(a), eval_isa); });
  // Does not go through bind, which takes an optional record: this parser already returns a shared
  // one, and the closure keeps it alive.
  add("hasAPI", [](const std::vector<FnArg>& a) -> std::shared_ptr<const sdf::path_expr::BoundPredicate> {
    std::shared_ptr<const HasApiArgs> args = parse_has_api_args(a);
    if (!args) return nullptr;
    return std::make_shared<const sdf::path_expr::BoundPredicate>(
        [args](const ObjectHandle& object) { return eval_has_api(*args, object).answer; });
  });
  // Argument parsing is left to bind_variant_predicate; only the evaluation against an object is
  // supplied here.
  add("variant", [](const std::vector<FnArg>& a) {
    return sdf::path_expr::bind_variant_predicate(
        a, [](const std::vector<VariantRequirement>& q, const ObjectHandle& object) {
          return eval_variant(q, object).answer;
        });
  });
  return library;
}

}  // namespace rovuvirod::usd::usd::predicates
