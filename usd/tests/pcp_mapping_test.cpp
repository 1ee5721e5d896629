// Map functions: canonical construction, mapping in both directions with
// and without the invertibility check, composition and inversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "rovuvirod/usd/pcp/prim_graph.h"

namespace rovuvirod::usd::pcp {
namespace {

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

// An empty `to` puts a default Path on the target side. make() keeps such a pair as a block: paths
// under `from` then map to nothing, even where the root identity would have carried them.
MapFunction one(std::string_view from, std::string_view to, bool root_identity) {
  return MapFunction::make({{P(from), to.empty() ? Path() : P(to)}}, root_identity);
}

// A path that does not map gives an empty optional, turned into "none" here so that the case table
// can hold both outcomes as plain text.
std::string mapped(const MapFunction& m, std::string_view path, bool check = false,
                   MapDirection d = MapDirection::SourceToTarget) {
  std::optional<Path> r = m.map_path(P(path), d, check);
  return r ? std::string(r->str()) : "none";
}

TEST(SharedArray, CopiesShareOneFixedListThatComparesByItsItems) {
  using PathPairs = SharedArray<std::pair<Path, Path>>;
  const Path a = P("/Pairs/A"), b = P("/Pairs/B");
  // Other holders of the path may exist, so the checks count from this value and not from zero.
  const int64_t uses = a.use_count();
  {
    const PathPairs pairs({{a, b}, {b, a}});
    // `a` stands in both pairs, once on each side, so one list holds it twice. The copy made next
    // must not raise this count, since it points at the same items.
    EXPECT_EQ(a.use_count(), uses + 2);
    PathPairs copy = pairs;
    EXPECT_EQ(copy.begin(), pairs.begin());
    EXPECT_EQ(a.use_count(), uses + 2);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[1], std::pair(b, a));
    EXPECT_EQ(copy, PathPairs({{a, b}, {b, a}}));
    EXPECT_NE(copy, PathPairs({{a, b}}));
    EXPECT_NE(copy, PathPairs({{b, a}, {a, b}}));
    copy = PathPairs();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(PathPairs(std::vector<PathPairs::value_type>{}), copy);
    // `copy` has let go of the list but `pairs` still holds it, so the two references to `a` stay
    // until the block ends.
    EXPECT_EQ(a.use_count(), uses + 2);
  }
  EXPECT_EQ(a.use_count(), uses);
}

TEST(MapFunction, MapsPathsThroughTheBestCoveringPair) {
  const MapFunction plain = one("/A", "/B", false);
  const MapFunction open = one("/A", "/B", true);
  const MapFunction block = one("/A", "", true);
  // /A/c lies below /A, but /A to /X alone would send it to /X/c. The third pair says something
  // new and is kept.
  const MapFunction two =
      MapFunction::make({{P("/A"), P("/X")}, {P("/B"), P("/Y")}, {P("/A/c"), P("/Z")}}, false);
  struct Case {
    const MapFunction* m;
    const char* path;
    bool check;
    MapDirection direction;
    const char* want;
  };
  const auto S = MapDirection::SourceToTarget;
  const auto T = MapDirection::TargetToSource;
  // A pair covers whole path elements, so /AB is not below /A. With the check on, /B/c fails in
  // `open`: the root identity would send it to /B/c, but the way back from there uses the pair and
  // ends at /A/c.
  const Case cases[] = {
      {&plain, "/A", false, S, "/B"},
      {&plain, "/A/c.x", false, S, "/B/c.x"},
      {&plain, "/A{v=s}", false, S, "/B{v=s}"},
      {&plain, "/AB", false, S, "none"},
      {&plain, "/C", false, S, "none"},
      {&plain, "/B/c", false, T, "/A/c"},
      {&open, "/C", false, S, "/C"},
      {&open, "/B/c", false, S, "/B/c"},
      {&open, "/B/c", true, S, "none"},
      {&open, "/A/c", true, S, "/B/c"},
      {&block, "/A/x", false, S, "none"},
      {&block, "/C", false, S, "/C"},
      {&two, "/A/c/d", false, S, "/Z/d"},  // the deeper pair decides
      {&two, "/A/e", false, S, "/X/e"},
      {&two, "/Y/q", false, T, "/B/q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mapped(*c.m, c.path, c.check, c.direction), c.want);
  }
}

TEST(MapFunction, ConstructionIsCanonical) {
  EXPECT_TRUE(MapFunction::make({{P("/"), P("/")}}, false).is_identity());
  // A pair from root to root becomes the root identity, which already carries /X to /X, so no pair
  // is left over.
  EXPECT_TRUE(MapFunction::make({{P("/"), P("/")}, {P("/X"), P("/X")}}, false).is_identity());
  // The pair /A/c to /B/c follows from /A to /B and is dropped, although it comes first in the
  // input. Input order must not affect the result.
  const MapFunction implied = MapFunction::make({{P("/A/c"), P("/B/c")}, {P("/A"), P("/B")}}, false);
  ASSERT_EQ(implied.pairs().size(), 1u);
  EXPECT_EQ(implied.pairs()[0], std::pair(P("/A"), P("/B")));
  EXPECT_FALSE(MapFunction{}.has_root_identity());
  // The default map has neither pairs nor root identity, so it carries nothing. It is not the
  // identity.
  EXPECT_EQ(mapped(MapFunction{}, "/A"), "none");
  // One pair: implied by the root identity only when it has it.
  EXPECT_TRUE(MapFunction::make(P("/X"), P("/X"), true).is_identity());
  // Without the root identity this pair is all that carries /X, so it has to stay.
  EXPECT_EQ(MapFunction::make(P("/X"), P("/X"), false).pairs().size(), 1u);
  const MapFunction shifted = MapFunction::make(P("/"), P("/"), false, 3, 2);
  // is_identity() looks at the paths alone. A map with offset 3 and scale 2 still passes, so
  // has_identity_offset() has to be asked separately.
  EXPECT_TRUE(shifted.is_identity());
  EXPECT_EQ(shifted.offset(), 3);
  EXPECT_EQ(shifted.scale(), 2);
  EXPECT_EQ(MapFunction::make(P("/A"), Path(), false).pairs().size(), 1u);
}

TEST(MapFunction, ComposesInnerFirstWithOffsets) {
  MapFunction outer = one("/Shot", "/World/Shot", true);
  outer.set_offset(10, 2);
  MapFunction inner = one("/Model", "/Shot/Model", false);
  inner.set_offset(5, 3);
  const MapFunction c = MapFunction::compose(outer, inner);
  // The inner offset passes through the outer scale: 10 + 2 * 5 = 20. The scales multiply: 2 * 3 =
  // 6.
  EXPECT_EQ(c.offset(), 20);
  EXPECT_EQ(c.scale(), 6);
  EXPECT_FALSE(c.has_root_identity());
  EXPECT_EQ(mapped(c, "/Model/Geom"), "/World/Shot/Model/Geom");
  // The outer map alone would carry /Shot to /World/Shot. The inner map runs first and has no pair
  // for /Shot and no root identity, so nothing reaches the outer one.
  EXPECT_EQ(mapped(c, "/Shot"), "none");

  MapFunction id = MapFunction::identity();
  const MapFunction same = MapFunction::compose(id, inner);
  EXPECT_TRUE(std::ranges::equal(same.pairs(), inner.pairs()));
  EXPECT_EQ(same.offset(), 5);
  EXPECT_EQ(MapFunction::compose(MapFunction{}, MapFunction{}), MapFunction{});

  // A target the outer map cannot carry becomes a block.
  const MapFunction blocked = MapFunction::compose(one("/X", "/Y", false), one("/A", "/B", true));
  EXPECT_EQ(mapped(blocked, "/A/c"), "none");
  // /X passes the inner map by its root identity, then the outer pair takes it to /Y. Composition
  // must therefore also take in outer pairs that no inner target touches.
  EXPECT_EQ(mapped(blocked, "/X/c"), "/Y/c");
}

// Copies share one block: a copy given another offset or flag leaves the
// others as they were, the shared identity among them, and an offset is
// kept to its bits.
TEST(MapFunction, ACopyChangedAloneLeavesTheOthersAsTheyWere) {
  const MapFunction a = one("/A", "/B", false);
  MapFunction b = a;
  b.set_offset(4, 2);
  b.add_flags(MapFunction::kRootIdentity);
  EXPECT_EQ(a.offset(), 0);
  EXPECT_EQ(a.scale(), 1);
  EXPECT_FALSE(a.has_root_identity());
  EXPECT_EQ(mapped(a, "/C"), "none");
  EXPECT_EQ(b.offset(), 4);
  EXPECT_EQ(b.scale(), 2);
  EXPECT_EQ(mapped(b, "/C"), "/C");
  EXPECT_TRUE(std::ranges::equal(a.pairs(), b.pairs()));
  // The pairs are equal, so the offset, the scale and the flag must take part in the comparison.
  EXPECT_NE(a, b);
  EXPECT_EQ(a, one("/A", "/B", false));

  MapFunction id = MapFunction::identity();
  id.set_offset(1, 1);
  EXPECT_EQ(id.offset(), 1);
  EXPECT_TRUE(MapFunction::identity().has_identity_offset());
  EXPECT_TRUE(MapFunction::identity().is_identity());
  EXPECT_EQ(MapFunction::make({}, true), MapFunction::identity());
  EXPECT_EQ(MapFunction::make({}, false), MapFunction{});

  MapFunction unset;
  unset.add_flags(MapFunction::kRootIdentity);
  EXPECT_EQ(unset, MapFunction::identity());
  // -0.0 compares equal to 0.0, so only the sign bit shows the difference. Handing out the plain
  // identity for any offset that equals zero would lose it.
  EXPECT_TRUE(std::signbit(MapFunction::make({}, true, -0.0).offset()));
}

TEST(MapFunction, InverseSwapsSidesAndDropsTheOffset) {
  MapFunction m = one("/A", "/B", true);
  m.set_offset(3, 1);
  const MapFunction inv = m.inverse();
  EXPECT_EQ(mapped(inv, "/B/x"), "/A/x");
  EXPECT_TRUE(inv.has_root_identity());
  // The offset of 3 is not negated but reset, so a caller cannot undo the time shift by means of
  // the inverse.
  EXPECT_TRUE(inv.has_identity_offset());
  EXPECT_EQ(path_element_count("/A{v=x}B.attr"), 3u);
  EXPECT_EQ(path_element_count("/"), 0u);
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
