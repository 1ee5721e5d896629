// The kind registry: built-in kinds, declared kinds and the build's errors.
#include "rovuvirod/usd/kind/kind.h"

#include <gtest/gtest.h>

namespace rovuvirod::usd::kind {
namespace {

// Builds a kind owned by a source family. The default family is where the `usdGeom` in the
// expected messages comes from.
DeclaredKind declared(std::string name, std::optional<std::string> base, std::string family = "usdGeom") {
  return {std::move(name), std::move(base), KindOwner::source(std::move(family))};
}

TEST(KindRegistry, BuiltInKindsAndTheirFlags) {
  auto r = build_registry({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 5u);
  // The flags are bits that add up along the hierarchy: group is 1 + 2 = 3, assembly 3 + 4 = 7 and
  // component 1 + 8 = 9, so all three contain model's 1. The 16 of subcomponent shares no bit with
  // them.
  const std::pair<const char*, uint8_t> flags[] = {
      {"subcomponent", 16}, {"model", 1}, {"component", 9}, {"group", 3}, {"assembly", 7}};
  for (const auto& [name, value] : flags) {
    ASSERT_NE(r->find(name), nullptr) << name;
    EXPECT_EQ(r->find(name)->flags, value) << name;
  }
  EXPECT_EQ(r->find("assembly")->base, "group");
  EXPECT_TRUE(r->is_group("assembly"));
  EXPECT_TRUE(r->is_component("component"));
  EXPECT_FALSE(r->is_group("component"));
  EXPECT_FALSE(r->is_component("subcomponent"));
  EXPECT_FALSE(r->is_group("Model"));  // exact names only
  EXPECT_FALSE(r->is_component("Model"));
}

TEST(KindRegistry, DeclaredKindTakesItsBaseChainsFlags) {
  // A declared kind adds no bit of its own, so the expected flags are exactly assembly's 7.
  auto r = build_registry({declared("set", "assembly")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("set")->flags, 7);
  EXPECT_TRUE(r->is_group("set"));
  EXPECT_FALSE(r->is_component("set"));
}

// Each row breaks one rule. The cycle is declared as b, then a, yet the message names `a`; for a
// duplicate, the earlier declaration is named first.
TEST(KindRegistry, BuildErrors) {
  struct Case {
    std::vector<DeclaredKind> kinds;
    std::string message;
  } cases[] = {
      {{declared("model", std::nullopt)},
       "kind `model` is declared by the built-in hierarchy and again by `usdGeom`"},
      {{declared("2d", std::nullopt)}, "kind `2d`, declared by `usdGeom`, is not a valid identifier"},
      {{declared("a-b", std::nullopt)}, "kind `a-b`, declared by `usdGeom`, is not a valid identifier"},
      {{declared("", std::nullopt)}, "kind ``, declared by `usdGeom`, is not a valid identifier"},
      {{declared("prop", "nothing")},
       "kind `prop`, declared by `usdGeom`, derives from the undeclared kind `nothing`"},
      {{declared("b", "a"), declared("a", "b")}, "kind `a`, declared by `usdGeom`, derives from itself"},
      {{declared("x", std::nullopt, "usdShade"), declared("x", std::nullopt)},
       "kind `x` is declared by `usdShade` and again by `usdGeom`"},
  };
  for (auto& c : cases) {
    auto r = build_registry(c.kinds);
    // Stops here if the build succeeds, since error() may only be read from a failed result.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
  // The table above cannot reach this wording, because declared() makes source owners only.
  KindError direct(KindError::InvalidName{"1", KindOwner::direct()});
  EXPECT_EQ(direct.display(), "kind `1`, declared by a direct declaration, is not a valid identifier");
  std::string debug;
  KindError(KindError::Duplicate{"model", KindOwner::built_in(), KindOwner::source("usdGeom")})
      .fmt_debug(debug, false);
  EXPECT_EQ(debug, "Duplicate { kind: \"model\", first: BuiltIn, second: Source(\"usdGeom\") }");
}

}  // namespace
}  // namespace rovuvirod::usd::kind
