// Map functions: canonical construction, mapping in both directions with
// and without the invertibility check, composition and inversion.
#include <gtest/gtest.h>

#include "rovuvirod/usd/pcp/prim_graph.h"

namespace rovuvirod::usd::pcp {
namespace {

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

MapFunction one(std::string_view from, std::string_view to, bool root_identity) {
  return MapFunction::make({{P(from), to.empty() ? Path() : P(to)}}, root_identity);
}

std::string mapped(const MapFunction& m, std::string_view path, bool check = false,
                   MapDirection d = MapDirection::SourceToTarget) {
  std::optional<Path> r = m.map_path(P(path), d, check);
  return r ? std::string(r->str()) : "none";
}

TEST(MapPairs, CopiesShareOneListThatComparesByItsPairs) {
  const Path a = P("/Pairs/A"), b = P("/Pairs/B");
  const int64_t uses = a.use_count();
  {
    const MapPairs pairs({{a, b}, {b, a}});
    EXPECT_EQ(a.use_count(), uses + 2);
    MapPairs copy = pairs;
    EXPECT_EQ(copy.begin(), pairs.begin());
    EXPECT_EQ(a.use_count(), uses + 2);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[1], std::pair(b, a));
    EXPECT_EQ(copy, MapPairs({{a, b}, {b, a}}));
    EXPECT_NE(copy, MapPairs({{a, b}}));
    EXPECT_NE(copy, MapPairs({{b, a}, {a, b}}));
    copy = MapPairs();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(MapPairs(std::vector<MapPairs::value_type>{}), copy);
    EXPECT_EQ(a.use_count(), uses + 2);
  }
  EXPECT_EQ(a.use_count(), uses);
}

TEST(MapFunction, MapsPathsThroughTheBestCoveringPair) {
  const MapFunction plain = one("/A", "/B", false);
  const MapFunction open = one("/A", "/B", true);
  const MapFunction block = one("/A", "", true);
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
  EXPECT_TRUE(MapFunction::make({{P("/"), P("/")}, {P("/X"), P("/X")}}, false).is_identity());
  const MapFunction implied = MapFunction::make({{P("/A/c"), P("/B/c")}, {P("/A"), P("/B")}}, false);
  ASSERT_EQ(implied.pairs.size(), 1u);
  EXPECT_EQ(implied.pairs[0], std::pair(P("/A"), P("/B")));
  EXPECT_FALSE(MapFunction{}.has_root_identity());
  EXPECT_EQ(mapped(MapFunction{}, "/A"), "none");
}

TEST(MapFunction, ComposesInnerFirstWithOffsets) {
  MapFunction outer = one("/Shot", "/World/Shot", true);
  outer.offset = 10;
  outer.scale = 2;
  MapFunction inner = one("/Model", "/Shot/Model", false);
  inner.offset = 5;
  inner.scale = 3;
  const MapFunction c = MapFunction::compose(outer, inner);
  EXPECT_EQ(c.offset, 20);
  EXPECT_EQ(c.scale, 6);
  EXPECT_FALSE(c.has_root_identity());
  EXPECT_EQ(mapped(c, "/Model/Geom"), "/World/Shot/Model/Geom");
  EXPECT_EQ(mapped(c, "/Shot"), "none");

  MapFunction id = MapFunction::identity();
  const MapFunction same = MapFunction::compose(id, inner);
  EXPECT_EQ(same.pairs, inner.pairs);
  EXPECT_EQ(same.offset, 5);
  EXPECT_EQ(MapFunction::compose(MapFunction{}, MapFunction{}), MapFunction{});

  // A target the outer map cannot carry becomes a block.
  const MapFunction blocked = MapFunction::compose(one("/X", "/Y", false), one("/A", "/B", true));
  EXPECT_EQ(mapped(blocked, "/A/c"), "none");
  EXPECT_EQ(mapped(blocked, "/X/c"), "/Y/c");
}

TEST(MapFunction, InverseSwapsSidesAndDropsTheOffset) {
  MapFunction m = one("/A", "/B", true);
  m.offset = 3;
  const MapFunction inv = m.inverse();
  EXPECT_EQ(mapped(inv, "/B/x"), "/A/x");
  EXPECT_TRUE(inv.has_root_identity());
  EXPECT_TRUE(inv.has_identity_offset());
  EXPECT_EQ(path_element_count("/A{v=x}B.attr"), 3u);
  EXPECT_EQ(path_element_count("/"), 0u);
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
