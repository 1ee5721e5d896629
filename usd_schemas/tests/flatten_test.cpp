// Indexed flattening on plain values: the index check with its bounded
// report, the gather for each kind of element, the types it passes through.
#include <gtest/gtest.h>

#include <limits>

#include "rovuvirod/usd_schemas/geom/primvar.h"

namespace rovuvirod::usd_schemas::geom {
namespace {

using usd::vt::Value;
using VT = usd::vt::ValueType;

// Wraps plain floats as the array value that most cases flatten.
Value floats(std::vector<float> v) {
  return Value::make<VT::FloatVec>(std::move(v));
}

std::string report_text(const lib::IndexReport& r) {
  std::string out;
  lib::fmt_index_report(r, out);
  return out;
}

// An index selects a group of element_size neighbours, starting at index times element_size. In
// the first row index 2 at size 2 takes elements 4 and 5, which are 5 and 6, and index 0 then
// takes 1 and 2. Groups come out in the order of the indices, repeats included, and no indices
// give an empty array of the same type.
TEST(Flatten, GathersGroupsOfElements) {
  struct Case {
    std::vector<float> value;
    std::vector<int32_t> indices;
    uint64_t element_size;
    std::vector<float> want;
  } cases[] = {
      {{1, 2, 3, 4, 5, 6}, {2, 0}, 2, {5, 6, 1, 2}},
      {{1, 2, 3}, {2, 2, 0, 1}, 1, {3, 3, 1, 2}},
      {{0, 1, 2, 3, 4, 5, 6}, {1}, 3, {3, 4, 5}},  // 7 values at size 3: index 1 is whole
      {{1, 2, 3}, {}, 1, {}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 0}, 4, {5, 6, 7, 8, 1, 2, 3, 4}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 1}, 5, {6, 7, 8, 9, 10, 6, 7, 8, 9, 10}},
  };
  for (Case& c : cases) {
    auto r = flatten_indexed_value(floats(c.value), c.indices, c.element_size);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->is<VT::FloatVec>());
    EXPECT_EQ(*r->get<VT::FloatVec>(), c.want);
  }
  // Past a million output elements the indices are checked before the gather.
  const uint64_t big = (uint64_t{1} << 20) + 1;
  // Two groups of 1048577 values each, where every value equals its own position. The largest,
  // 2097153, is below 2^24, so a float holds each one exactly and the equality checks on front and
  // back are sound.
  std::vector<float> counting(2 * big);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<float>(i);
  auto large = flatten_indexed_value(floats(counting), std::vector<int32_t>{1}, big);
  ASSERT_TRUE(large);
  const auto& out = *large->get<VT::FloatVec>();
  ASSERT_EQ(out.size(), big);
  EXPECT_EQ(out.front(), static_cast<float>(big));
  EXPECT_EQ(out.back(), static_cast<float>(2 * big - 1));
  // Index 2 would start at 2 * big, exactly one past the last value, so a single bad index after a
  // good one must fail the whole call.
  EXPECT_FALSE(flatten_indexed_value(floats(counting), std::vector<int32_t>{0, 2}, big));
}

TEST(Flatten, ReportsBadIndices) {
  // The array is length copies of 1.0, since the check looks at the sizes and not at the values.
  // want is the full report text, with the count of bad indices first.
  struct Case {
    size_t length;
    std::vector<int32_t> indices;
    uint64_t element_size;
    const char* want;
  } cases[] = {
      {4,
       {0, 7, 2, -1},
       1,
       "2 indices outside 4 values at element size 1: index 7 at position 1; index -1 at position 3;"},
      {7, {2}, 3, "1 indices outside 7 values at element size 3: index 2 at position 0;"},
      // All counted, the first five recorded.
      {2,
       {5, 0, 6, 7, 1, 8, 9, 10, 11},
       1,
       "7 indices outside 2 values at element size 1: index 5 at position 0; index 6 at position 2; index 7 "
       "at "
       "position 3; index 8 at position 5; index 9 at position 6;"},
      // Checked in 64 bits, not wrapped.
      {8,
       {std::numeric_limits<int32_t>::max()},
       4,
       "1 indices outside 8 values at element size 4: index 2147483647 at position 0;"},
      // The most negative index, past four good ones.
      {3,
       {0, 1, 2, 0, std::numeric_limits<int32_t>::min()},
       1,
       "1 indices outside 3 values at element size 1: index -2147483648 at position 4;"},
      {8,
       {1},
       uint64_t{1} << 63,
       "1 indices outside 8 values at element size 9223372036854775808: index 1 at position 0;"},
  };
  // Two rows guard the arithmetic. For index 2147483647 at size 4 the group ends at 2^33, which is
  // 0 in 32 bits and would look in range. For index 1 at size 2^63 the end is 2^64, which is 0
  // even in 64 bits, so the bound has to hold without relying on a wrapped product.
  for (const Case& c : cases) {
    auto r = flatten_indexed_value(floats(std::vector<float>(c.length, 1.0f)), c.indices, c.element_size);
    ASSERT_FALSE(r);
    EXPECT_EQ(report_text(r.error()), c.want);
  }
  // Seven negative indices against one value: bad counts all seven, but entries stops at five, so
  // the last one recorded is at position 4.
  auto seven = flatten_indexed_value(floats({1}), std::vector<int32_t>(7, -3), 1);
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().bad, 7u);
  ASSERT_EQ(seven.error().entries.size(), 5u);
  EXPECT_EQ(seven.error().entries[4].position, 4u);

  // Joins the report from a failed flatten with the primvar's path, which the flatten itself is
  // never given.
  const lib::SchemaError e = invalid_indices_error(
      usd::sdf::Path::from_text_unchecked("/Mesh.primvars:st"),
      flatten_indexed_value(floats({1, 2, 3, 4}), std::vector<int32_t>{0, 7, 2, -1}, 1).error());
  EXPECT_EQ(
      e.display(),
      "primvar /Mesh.primvars:st has 2 indices outside 4 values at element size 1: index 7 at position 1; "
      "index -1 at position 3;");
}

TEST(Flatten, PassesThroughScalarsAndUngatheredArrays) {
  // A scalar is not looked at, bad indices or not.
  auto scalar = flatten_indexed_value(Value::make<VT::Float>(2.5f), std::vector<int32_t>{-1, 9}, 1);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar->get<VT::Float>(), 2.5f);

  const auto a = usd::sdf::Path::from_text_unchecked("/A");
  const auto b = usd::sdf::Path::from_text_unchecked("/B");
  // The three indices are all in range, so a gather would return three paths. A size of two shows
  // that the array came back as it went in.
  auto paths = flatten_indexed_value(Value::make<VT::PathVec>(std::vector<usd::sdf::Path>{a, b}),
                                     std::vector<int32_t>{1, 1, 0}, 1);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->get<VT::PathVec>()->size(), 2u);  // unchanged, not flattened
  // The same for an array of values: a gather by {0, 0} would have made two elements out of one.
  auto values = flatten_indexed_value(Value::make<VT::ValueVec>(std::vector<Value>{Value::make<VT::Int>(1)}),
                                      std::vector<int32_t>{0, 0}, 1);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->get<VT::ValueVec>()->size(), 1u);
  // Their indices are still checked.
  EXPECT_FALSE(flatten_indexed_value(Value::make<VT::PathVec>(std::vector<usd::sdf::Path>{a}),
                                     std::vector<int32_t>{1}, 1));
}

TEST(Flatten, ReportsBadIndicesOfEveryKindOfElement) {
  // A bad index after good ones ends the gather of plain and owning
  // elements alike, and the report counts them all.
  const std::vector<int32_t> indices{0, 1, 2, -1, 0};
  // Each array holds two elements, so one expected text fits them all: indices 2 and -1 are bad at
  // positions 2 and 3. The good 0 after them must not end or change the count.
  const Value values[] = {
      floats({1, 2}),
      Value::make<VT::IntVec>(std::vector<int32_t>{1, 2}),
      Value::make<VT::StringVec>(std::vector<std::string>{"a", "bb"}),
      Value::make<VT::TokenVec>(std::vector<usd::tf::Token>{usd::tf::Token::from_str("a"),
                                                            usd::tf::Token::from_str("b")}),
  };
  // The trace names the element type in a failure, as the loop runs the same checks for each.
  for (const Value& v : values) {
    SCOPED_TRACE(std::string(v.type_name()));
    auto r = flatten_indexed_value(v, indices, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(report_text(r.error()),
              "2 indices outside 2 values at element size 1: index 2 at position 2; index -1 at position 3;");
  }
}

TEST(Flatten, CopiesEachKindOfElement) {
  // Swaps a pair and takes the second element twice. The output is longer than the input, and an
  // element that was moved out instead of copied would be missing the second time.
  const std::vector<int32_t> indices{1, 0, 1};
  {
    auto r =
        flatten_indexed_value(Value::make<VT::StringVec>(std::vector<std::string>{"a", "bb"}), indices, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->get<VT::StringVec>(), (std::vector<std::string>{"bb", "a", "bb"}));
  }
  {
    const usd::tf::Token shared = usd::tf::Token::from_str("shared");
    const usd::tf::Token other = usd::tf::Token::from_str("other");
    auto r = flatten_indexed_value(Value::make<VT::TokenVec>(std::vector<usd::tf::Token>{other, shared}),
                                   indices, 1);
    ASSERT_TRUE(r);
    const auto& out = *r->get<VT::TokenVec>();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].str(), "shared");
    EXPECT_EQ(out[0].str().data(), shared.str().data());  // the text is shared, not copied
    EXPECT_EQ(out[1].str(), "other");
  }
  {
    // The first asset path carries an authored, an evaluated and a resolved text, and all three
    // have to survive the copy. Index 0 sits in the middle of the indices, so it is found at
    // out[1].
    auto r =
        flatten_indexed_value(Value::make<VT::AssetPathVec>(std::vector<usd::vt::AssetPath>{
                                  usd::vt::AssetPath{"a.png", std::string("ev"), std::string("/r/a.png")},
                                  usd::vt::AssetPath::from_authored("b.png")}),
                              indices, 1);
    ASSERT_TRUE(r);
    const auto& out = *r->get<VT::AssetPathVec>();
    EXPECT_EQ(out[0].authored_path, "b.png");
    EXPECT_EQ(out[1].resolved_path, std::optional<std::string>("/r/a.png"));
    EXPECT_EQ(out[1].evaluated_path, std::optional<std::string>("ev"));
  }
  {
    // std::vector<bool> packs its elements into bits and has no pointer to a single one, so it
    // can't be copied like the other arrays. At size 2, group 1 is {false, true} and group 0 is
    // {true, false}.
    auto r = flatten_indexed_value(Value::make<VT::BoolVec>(std::vector<bool>{true, false, false, true}),
                                   std::vector<int32_t>{1, 0}, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->get<VT::BoolVec>(), (std::vector<bool>{false, true, true, false}));
  }
  {
    usd::gf::Matrix4d m = usd::gf::Matrix4d::identity();
    // One changed cell is enough to tell the two matrices apart in the result.
    m.at(3, 0) = 5;
    auto r = flatten_indexed_value(
        Value::make<VT::Matrix4dVec>(std::vector<usd::gf::Matrix4d>{usd::gf::Matrix4d::identity(), m}),
        indices, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->get<VT::Matrix4dVec>(),
              (std::vector<usd::gf::Matrix4d>{m, usd::gf::Matrix4d::identity(), m}));
  }
  {
    using usd::gf::Vec2f;
    auto r =
        flatten_indexed_value(Value::make<VT::Vec2fVec>(std::vector<Vec2f>{{{1, 2}}, {{3, 4}}}), indices, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->get<VT::Vec2fVec>(), (std::vector<Vec2f>{{{3, 4}}, {{1, 2}}, {{3, 4}}}));
  }
}

// The numbers given to the gather are the offsets at which runs start, not group numbers as in
// flatten_indexed_value. It checks its own bounds and fails instead of reading past the end.
TEST(Flatten, GatherRefusesWhatItCannotCopy) {
  const Value v = floats({1, 2, 3});
  EXPECT_FALSE(gather_indexed_elements(v, std::vector<uint64_t>{2}, 2));  // element 3 is past the end
  // The largest offset plus a size of 1 wraps to 0, so a bound written as a plain sum would let it
  // through.
  EXPECT_FALSE(gather_indexed_elements(v, std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()}, 1));
  // A scalar has no elements to gather, so it is refused here, while flatten_indexed_value returns
  // a scalar unchanged.
  EXPECT_FALSE(gather_indexed_elements(Value::make<VT::Float>(1.0f), std::vector<uint64_t>{0}, 1));
  // Offset 1 with size 2 takes elements 1 and 2. Read as a group number, 1 would start at element
  // 2 and run past the end.
  auto ok = gather_indexed_elements(v, std::vector<uint64_t>{1}, 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->get<VT::FloatVec>(), (std::vector<float>{2, 3}));
}

}  // namespace
}  // namespace rovuvirod::usd_schemas::geom
