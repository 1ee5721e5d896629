// The cache of composed fields' composition errors.
#include "rovuvirod/usd/usd/composition.h"

#include <gtest/gtest.h>

namespace rovuvirod::usd::usd::composition {
namespace {

// Builds a set holding one error on /A, so the reason alone tells the groups apart in the test.
pcp::CompositionErrorSet group_of(std::string_view reason) {
  pcp::CompositionErrorSet g;
  pcp::push_unique_composition_error(
      g, pcp::CompositionError::SettlementFailed{sdf::Path::from_text_unchecked("/A"), std::string(reason)});
  return g;
}

// Storing works only where the path already has an entry with a table in it. An entry holding
// nullopt stays without errors, and an absent path gains no entry.
TEST(FieldErrorCache, FilesGroupsOnlyForPathsWithATable) {
  FieldErrorCache cache;
  const sdf::Path with = sdf::Path::from_text_unchecked("/A.rel");
  const sdf::Path without = sdf::Path::from_text_unchecked("/B.rel");
  const sdf::Path absent = sdf::Path::from_text_unchecked("/C.rel");
  cache.entries[with] = FieldErrorCache::Table{};
  cache.entries[without] = std::nullopt;
  const FieldErrorKey targets{1, "targetPaths"};
  store_field_errors(cache, with, targets, group_of("first"));
  // The same path and key overwrite: the lookup below finds second, not first.
  store_field_errors(cache, with, targets, group_of("second"));  // replaces
  store_field_errors(cache, with, FieldErrorKey{2, "targetPaths"}, group_of("other kind"));
  store_field_errors(cache, without, targets, group_of("dropped"));
  store_field_errors(cache, absent, targets, group_of("dropped"));
  ASSERT_NE(cache.find(with, targets), nullptr);
  EXPECT_EQ(cache.find(with, targets)->errors[0].display(), "/A could not be composed again: second");
  // The key includes the number as well as the name, so 1 and 2 with targetPaths are two groups.
  EXPECT_EQ(cache.entries.at(with)->size(), 2u);
  EXPECT_EQ(cache.find(without, targets), nullptr);
  EXPECT_FALSE(cache.entries.contains(absent));
}

}  // namespace
}  // namespace rovuvirod::usd::usd::composition
