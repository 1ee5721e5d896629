/*
 * Registers a "variant" predicate whose binding lambda hands the call's arguments, with
 * variant_test as the callback, to bind_variant_predicate. The test looks up the object's path on
 * its stage and compares the prim's composed variant selections with the matchers it is given.
 */
#include "shade/predicates.h"

#include "rovuvirod/usd/objects/objects.h"

namespace rovuvirod::usd_schemas::shade {

namespace path_expr = usd::sdf::path_expr;

namespace {

// "variant(set = selection, ...)": every named set has a matching selection
// among the variant selections composition applied to the prim.
bool variant_test(const std::vector<path_expr::VariantSelectionMatcher>& matchers,
                  const path_expr::ObjectHandle& object) {
  if (!object.stage) return false;
  const usd::usd::Prim prim = usd::usd::Prim::path_of(*object.stage, object.path);
  if (!prim.is_valid()) return false;
  auto selections = usd::usd::variant_selections(prim);
  if (!selections) return false;
  // Matchers are joined by "and": with selections look=red and lod=high, the matchers look=red and
  // lod=low fail at the second. An empty matcher list passes.
  for (const path_expr::VariantSelectionMatcher& m : matchers) {
    bool matched = false;
    for (const auto& [set, selection] : *selections)
      if (set == m.set && m.matches(selection)) matched = true;
    if (!matched) return false;
  }
  return true;
}

}  // namespace

path_expr::PredicateLibrary membership_predicates() {
  path_expr::PredicateLibrary library;
  library.register_predicate("variant", std::make_shared<const path_expr::PredicateFunction>(
                                            [](const std::vector<usd::sdf::FnArg>& args) {
                                              return path_expr::bind_variant_predicate(args, variant_test);
                                            }));
  return library;
}

}  // namespace rovuvirod::usd_schemas::shade
