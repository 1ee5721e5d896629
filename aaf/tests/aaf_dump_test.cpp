// The dump's segment reader on objects built in memory: its two limits, the
// segment kinds that carry defaults, and attribute lists with strangers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dump.h"
#include "export.h"
#include "rovuvirod/platform/aaf/baseline.h"
#include "rovuvirod/platform/aaf/operations.h"
#include "support.h"

namespace rovuvirod::aaf {
namespace {

namespace cls = sdk::cls;
namespace ops = sdk::ops;
using nlohmann::json;

// Fixture that builds AAF objects in memory and hands them straight to read_segment, so no file is
// written or opened. GoogleTest constructs it anew for each test, so a property registered in one
// test is not seen by the next.
class AafDumpTest : public ::testing::Test {
 protected:
  // Dereferences the result unchecked, so it is meant for class ids the dictionary can create.
  sdk::ObjectPtr make(const sdk::Auid& c) { return *dict_.create_instance(c); }

  sdk::ObjectPtr filler(std::int64_t length) {
    auto f = make(cls::kFiller);
    ops::set_length(*f, length);
    return f;
  }

  // A sequence `levels` deep below the returned one, a filler at the bottom.
  sdk::ObjectPtr nested(int levels) {
    sdk::ObjectPtr inner = filler(1);
    // Builds from the inside out: each turn wraps what exists in one more sequence. nested(2)
    // gives sequence, sequence, filler, which is three components.
    for (int i = 0; i < levels; ++i) {
      auto seq = make(cls::kSequence);
      // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
      // function that returns one.
      EXPECT_TRUE(ops::append_component(*seq, std::move(inner)));
      inner = std::move(seq);
    }
    return inner;
  }

  // Turns a thrown Failure into its message so tests can compare the exact text. Other exception
  // types pass through and fail the test. When nothing is thrown, the placeholder makes the
  // comparison fail readably.
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const Failure& e) {
      return e.what();
    }
    return "(no failure)";
  }

  sdk::Dictionary dict_;
};

TEST_F(AafDumpTest, NestingDeeperThanThirtyTwoLevelsIsRefused) {
  std::uint32_t counter = 0;
  auto ok = nested(32);  // the filler sits 32 levels below the slot's segment
  EXPECT_NO_THROW(read_segment(dict_, *ok, counter, 0));
  // 32 sequences plus the filler: the counter goes up by one per component, containers included.
  EXPECT_EQ(counter, 33u);
  auto deep = nested(33);
  counter = 0;
  EXPECT_EQ(failure([&] { read_segment(dict_, *deep, counter, 0); }),
            "AAF segments nest deeper than this tool reads");
}

TEST_F(AafDumpTest, TheComponentCountIsSharedByTheWholeFile) {
  // The sequence counts too, so 149,999 fillers make 150,000 components.
  auto seq = make(cls::kSequence);
  for (int i = 0; i < 149'999; ++i) ASSERT_TRUE(ops::append_component(*seq, filler(1)));
  // Not reset between the reads below, since the limit applies to the running total: 150,000 +
  // 50,000 is accepted, and the next single filler is refused.
  std::uint32_t counter = 0;
  EXPECT_NO_THROW(read_segment(dict_, *seq, counter, 0));  // 150,000
  EXPECT_EQ(counter, 150'000u);
  auto second = make(cls::kSequence);
  for (int i = 0; i < 49'999; ++i) ASSERT_TRUE(ops::append_component(*second, filler(1)));
  EXPECT_NO_THROW(read_segment(dict_, *second, counter, 0));  // 200,000 in all
  auto one_more = filler(1);
  EXPECT_EQ(failure([&] { read_segment(dict_, *one_more, counter, 0); }),
            "AAF holds more components than this tool reads");
}

TEST_F(AafDumpTest, SegmentsWithoutTheirReferencesKeepTheirDefaults) {
  std::uint32_t counter = 0;
  auto clip = make(cls::kSourceClip);
  ops::set_source_reference(*clip, {sdk::MobId{}, 4, 9});
  json c = read_segment(dict_, *clip, counter, 0);
  EXPECT_TRUE(c["sourceId"].is_null());
  EXPECT_EQ(c["sourceSlotId"], 4);
  EXPECT_EQ(c["startTime"], 9);
  // No length was set on the clip, so the key is left out rather than written as 0 or null.
  EXPECT_FALSE(c.contains("length"));

  auto group = make(cls::kOperationGroup);  // no operation definition
  auto param = make(cls::kConstantValue);   // neither a known definition nor a known type
  param->set_indirect(sdk::pid::kConstantValueValue, sdk::Auid{}, std::vector<std::uint8_t>{1, 2});
  ASSERT_TRUE(ops::add_parameter(*group, std::move(param)));
  json g = read_segment(dict_, *group, counter, 0);
  EXPECT_EQ(g["operation"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(g["operationName"], "");
  EXPECT_EQ(g["inputs"], json::array());
  // Compares the whole object, so an extra key fails as well. With no known type to interpret
  // them, the two bytes come out as hex with their size.
  EXPECT_EQ(g["parameters"][0], json({{"id", "00000000-0000-0000-0000-000000000000"},
                                      {"kind", "bytes"},
                                      {"name", ""},
                                      {"size", 2},
                                      {"value", "0102"},
                                      {"valueType", "00000000-0000-0000-0000-000000000000"}}));

  auto selector = make(cls::kSelector);
  json s = read_segment(dict_, *selector, counter, 0);
  EXPECT_TRUE(s["selected"].is_null());
  // A count, not a list, unlike the group's inputs above.
  EXPECT_EQ(s["alternates"], 0);

  auto tc = make(cls::kTimecode);
  // Unlike the kinds above, a timecode has no defaults: reading it before its start, fps and drop
  // are set is an error.
  EXPECT_EQ(failure([&] { read_segment(dict_, *tc, counter, 0); }), "read timecode failed: 0x801200cf");
  tc->set_i64(sdk::pid::kTimecodeStart, 100);
  tc->set_u16(sdk::pid::kTimecodeFps, 30);
  tc->set_u8(sdk::pid::kTimecodeDrop, 2);
  EXPECT_EQ(read_segment(dict_, *tc, counter, 0)["drop"], false);  // only 1 means drop frame

  auto marker = make(cls::kCommentMarker);
  json m = read_segment(dict_, *marker, counter, 0);
  // A kind without its own branch is still reported, with its class name, instead of failing.
  EXPECT_EQ(m["type"], "other");
  EXPECT_EQ(m["className"], "CommentMarker");
}

TEST_F(AafDumpTest, AttributeListsSkipWhatIsNoTaggedValue) {
  // The list property must be registered before use; the same handle then serves to take the list
  // out and put it back.
  auto reg = dict_.register_optional_property(cls::kComponent, ids::kComponentAttributeList,
                                              u"ComponentAttributeList",
                                              sdk::type::kTaggedValueStrongReferenceVector);
  ASSERT_TRUE(reg);
  auto f = filler(3);
  const AttributePair pairs[] = {{u"_A", -1}, {u"_B", 2}};
  append_object_attributes(dict_, *f, ids::kComponentAttributeList, pairs);
  auto list = *ops::take_object_list(*f, **reg);
  // The order is now _A, filler, _B, so the reader must skip the middle entry and carry on to
  // reach _B.
  list.insert(list.begin() + 1, filler(1));  // a stranger between the two
  ops::put_object_list(*f, **reg, std::move(list));
  std::uint32_t counter = 0;
  json a = read_segment(dict_, *f, counter, 0)["attributes"];
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["name"], "_A");
  EXPECT_EQ(a[0]["value"], -1);
  EXPECT_EQ(a[1]["value"], 2);
}

}  // namespace
}  // namespace rovuvirod::aaf
