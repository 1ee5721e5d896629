// The tool's small conversions: text, result codes, identifier texts, typed
// values, the job value tree and the speed ratio.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "export.h"
#include "identifiers.h"
#include "job.h"
#include "job_check.h"
#include "rovuvirod/platform/aaf/baseline.h"
#include "support.h"
#include "timing.h"

namespace rovuvirod::aaf {
namespace {

// Turns a call's outcome into text, so that one EXPECT_EQ covers both a failure's message and its
// absence. It catches Failure alone: an exception of another type passes through and fails the
// test that called it.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(AafText, Utf8ToUtf16FollowsTheToolkitBoundaryRules) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  // The first case gives its length, 3, since a string built from the bare literal would end at
  // the NUL. In the last one the payload bits of C0 and 80 are all zero, so the pair decodes to
  // U+0000.
  const Case cases[] = {
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xC3\xA9", u"\u00e9"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xF0\x9F\x8E\xAC", u"\U0001F3AC"},     // outside the BMP: a surrogate pair
      {"\xC0\x80", std::u16string(1, u'\0')},  // overlong forms are not refused
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), c.out) << c.in;
  // In order: a continuation byte with no lead, a five-byte lead, a three-byte sequence cut after
  // two, and a lead followed by a byte that is no continuation.
  for (const char* bad : {"\x80", "\xF8\x80\x80\x80\x80", "\xE2\x82", "\xC3\x41"}) {
    EXPECT_EQ(failure_of([&] { utf8_to_utf16(bad); }), "could not convert UTF-8 string") << bad;
  }
}

TEST(AafText, Utf16ToUtf8KeepsUnpairedSurrogatesAsThreeBytes) {
  EXPECT_EQ(utf16_to_utf8(u"\U0001F3AC"), "\xF0\x9F\x8E\xAC");
  // The closing 0 ends the text, as no length is passed along. D800 has no partner, so its bits
  // are spread over three bytes as for any other unit of that size: ED A0 80.
  const char16_t lone[] = {0xD800, u'x', 0};
  EXPECT_EQ(utf16_to_utf8(lone), "\xED\xA0\x80x");
  EXPECT_EQ(utf16_to_utf8(u"\u00e9\u20ac"), "\xC3\xA9\xE2\x82\xAC");
}

TEST(AafSteps, FailingResultsReadAsTheStepAndEightLowercaseDigits) {
  EXPECT_EQ(failure_of([] { check_hr(sdk::hr_code(0x80004005), "open AAF"); }),
            "open AAF failed: 0x80004005");
  EXPECT_EQ(failure_of([] { check_hr(sdk::hr_code(0x801200CF), "read"); }), "read failed: 0x801200cf");
  // Success is more than zero: 1 has the top bit clear and passes, while both codes above have it
  // set.
  EXPECT_EQ(failure_of([] { check_hr(1, "success code"); }), "(no failure)");
}

TEST(AafIdentifierText, MobIdsAndAuidsHaveTheirFixedForms) {
  sdk::MobId id;
  id.label = {0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0F, 0x00};
  id.length = 0x13;
  id.material.data1 = 1;
  // The id is written in byte order: twelve label bytes, the length 13, three zero bytes, then the
  // material, whose data1 of 1 shows its low byte first, as 01000000. auid_text below writes data1
  // as a number instead, so 10 becomes 0000000a.
  EXPECT_EQ(mob_id_text(id),
            "060a2b340101010501010f0013000000"
            "01000000"
            "0000"
            "0000"
            "0000000000000000");
  EXPECT_EQ(mob_id_text(sdk::MobId{}), std::string(64, '0'));
  EXPECT_EQ(auid_text(sdk::make_auid(10, 0xAB, 1, {1, 2, 3, 4, 5, 6, 7, 0xFF})),
            "0000000a-00ab-0001-0102-0304050607ff");
  EXPECT_EQ(auid_text(sdk::Auid{}), "00000000-0000-0000-0000-000000000000");
}

TEST(AafIdentifierText, NewMobIdsAreVersion4MaterialUnderTheSmpteLabel) {
  // With every random bit set, the version and variant checks pass only if new_mob_id clears bits
  // as well as setting them: the top digit of data3 has to drop from F to 4, and the top two bits
  // of data4[0] from 11 to 10.
  std::uint32_t next = 0xFFFFFFFF;
  set_mob_id_random_source([&] { return next; });
  sdk::MobId id = new_mob_id();
  // The source must be dropped here: it refers to the local `next`, and a source that always gives
  // the same number could not yield the two different ids expected at the end.
  set_mob_id_random_source({});
  EXPECT_EQ(mob_id_text(id).substr(0, 32), "060a2b340101010501010f0013000000");
  EXPECT_EQ(id.material.data3 & 0xF000, 0x4000);
  EXPECT_EQ(id.material.data4[0] & 0xC0, 0x80);
  EXPECT_NE(mob_id_text(new_mob_id()), mob_id_text(new_mob_id()));
}

TEST(AafTypedValues, KindsFollowTheTypeAndTheByteCount) {
  namespace t = sdk::type;
  using B = std::vector<std::uint8_t>;
  struct Case {
    sdk::Auid type;
    B bytes;
    nlohmann::json expected;  // without "valueType"
  };
  // Strings are UTF-16 with the low byte first: an odd last byte is dropped, and the text ends at
  // the first zero unit. An int32 of three bytes is too short and falls back to hex bytes, while
  // one of six is read from its first four. A rational holds the numerator before the denominator,
  // and a boolean byte of 2 counts as true.
  const Case cases[] = {
      {t::kString, {'a', 0, 'b', 0, 'c'}, {{"kind", "string"}, {"value", "ab"}}},
      {t::kString, {0, 0, 'b', 0}, {{"kind", "string"}, {"value", ""}}},
      {t::kInt32, {1, 2, 3}, {{"kind", "bytes"}, {"size", 3}, {"value", "010203"}}},
      {t::kInt32, {0xFF, 0xFF, 0xFF, 0xFF, 9, 9}, {{"kind", "int32"}, {"value", -1}}},
      {t::kRational, {1, 0, 0, 0, 2, 0, 0, 0}, {{"kind", "rational"}, {"value", {{"den", 2}, {"num", 1}}}}},
      {t::kBoolean, {2}, {{"kind", "bool"}, {"value", true}}},
      {sdk::Auid{}, {}, {{"kind", "bytes"}, {"size", 0}, {"value", ""}}},
  };
  for (const auto& c : cases) {
    nlohmann::json got = typed_value_json(c.type, c.bytes);
    EXPECT_EQ(got["valueType"], auid_text(c.type));
    // With the type checked and taken out, the rest is compared whole, so an unexpected extra key
    // fails too.
    got.erase("valueType");
    EXPECT_EQ(got, c.expected) << got.dump();
  }
  // Long values are cut but keep their true size: 512 hex digits show 256 of the 1000 bytes.
  nlohmann::json big = typed_value_json(t::kUInt8, B(1000, 0xAB));
  EXPECT_EQ(big["size"], 1000);
  EXPECT_EQ(big["value"].get<std::string>().size(), 512u);
}

TEST(AafJob, ValuesReadByTheAccessRules) {
  // The text opens with a UTF-8 byte order mark, which the parser has to skip.
  JobDocument doc = JobDocument::parse(
      "\xEF\xBB\xBF"
      R"({"a": 29.97, "b": -2.5, "t": true, "f": 0.4, "n": null, "s": "x", "r": {"num": 30000, "den": 1001},
          "big": 4294967297, "half": {"num": 25}, "arr": [1, "2"], "twice": 1, "twice": 2, "": "empty"})");
  const JobValue& job = doc.root();
  // Fractions are cut toward zero, not rounded: 29.97 gives 29 and -2.5 gives -2.
  EXPECT_EQ(require_field(job, "a").as_int(), 29);
  EXPECT_EQ(require_field(job, "b").as_int(), -2);
  EXPECT_TRUE(require_field(job, "t").as_flag());
  EXPECT_FALSE(require_field(job, "f").as_flag());
  // A member set to null is present: require_field returns it and fails only on a name that is
  // absent.
  EXPECT_TRUE(job.has("n"));
  EXPECT_EQ(require_field(job, "n").kind(), JobValue::Kind::null);
  EXPECT_EQ(require_field(job, "s").as_int(), 0);  // a string reads as 0
  EXPECT_EQ(require_field(job, "a").text(), "");   // a number reads as empty text
  EXPECT_EQ(require_field(job, "s").text(), "x");
  EXPECT_EQ(require_field(job, "").text(), "empty");
  EXPECT_EQ(require_field(job, "twice").as_int(), 2);  // the last of a name given twice
  // Thirteen members are written, but "twice" takes one place, which leaves 12.
  EXPECT_EQ(job.members().size(), 12u);
  EXPECT_EQ(read_rational(require_field(job, "r")), (sdk::Rational{30000, 1001}));
  // 4294967297 is 2^32 + 1; its low 32 bits are kept, so the numerator reads as 1.
  EXPECT_EQ(read_rational(JobDocument::parse(R"({"num": 4294967297, "den": 1})").root()),
            (sdk::Rational{1, 1}));
  ASSERT_EQ(require_field(job, "arr").items().size(), 2u);
  EXPECT_EQ(require_field(job, "arr").items()[1].text(), "2");
  EXPECT_EQ(failure_of([&] { require_field(job, "pool"); }), "JSON key missing: pool");
  EXPECT_EQ(failure_of([&] { read_rational(require_field(job, "half")); }), "JSON key missing: den");
  // A string has no members, so the lookup fails on num, which is asked for before den.
  EXPECT_EQ(failure_of([&] { read_rational(require_field(job, "s")); }), "JSON key missing: num");
}

TEST(AafJob, ParsingIsStrictAndNestingIsBounded) {
  auto nested = [](int depth) {
    std::string text(static_cast<size_t>(depth), '[');
    return text + std::string(static_cast<size_t>(depth), ']');
  };
  // One array beyond kMaxDepth still parses and two beyond do not. The 200000 levels below must
  // end in the same message, where unbounded recursion could exhaust the stack.
  EXPECT_NO_THROW(JobDocument::parse(nested(JobDocument::kMaxDepth + 1)));
  EXPECT_EQ(failure_of([&] { JobDocument::parse(nested(JobDocument::kMaxDepth + 2)); }),
            "JSON document nests too deeply");
  EXPECT_EQ(failure_of([&] { JobDocument::parse(nested(200000)); }), "JSON document nests too deeply");
  // Empty input, trailing text, a trailing comma, a comment, a number too large for a double and a
  // broken UTF-8 sequence. Each must arrive as a Failure that carries the JSON library's message.
  for (const char* bad : {"", "{} x", "{\"a\": 1,}", "// c\n{}", "[1e400]", "\"\xC3\""}) {
    EXPECT_NE(failure_of([&] { JobDocument::parse(bad); }).find("[json.exception."), std::string::npos)
        << bad;
  }
}

// One pool entry (picture and a stereo stream) and a sound track of
// `channels` channels holding `clips` clips.
std::string counted_job(int clips, int channels) {
  std::string text =
      R"({"pool":[{"id":"p1","hasVideo":true,"hasAudio":true,"name":"n","originalUrl":"u","originalId":"o",)"
      R"("activeUrl":"a","timecodeFrames":0,"dropFrame":false,"fpsInt":24,"height":1080,"width":1920,)"
      R"("streams":{"video":{"trackId":1,"sampleCount":240,"codec":"hvc1","profileIdc":2,"lumaBitDepth":10,)"
      R"("chromaBitDepth":10,"rate":{"num":24,"den":1}},"audio":[{"trackId":2,"bitsPerSample":24,"channels":2,)"
      R"("sampleRate":48000,"sampleCount":480000}]}}],"tracks":[{"kind":"audio","name":"A1",)"
      R"("rate":{"num":24,"den":1},"audioChannels":)" +
      std::to_string(channels) + R"(,"clips":[)";
  // Clips lie end to end, one frame each, and all use the single pool entry; with no clips the
  // array stays empty.
  for (int i = 0; i < clips; ++i) {
    text += i == 0 ? "" : ",";
    text += R"({"recordStartFrames":)" + std::to_string(i) +
            R"(,"durationFrames":1,"sourceId":"p1","sourceStartFrames":0})";
  }
  return text + R"(]}],"sequenceName":"S","rate":{"num":24,"den":1},"recordStartFrames":0,)"
                R"("dropFrame":false,"fpsInt":24})";
}

TEST(AafJob, ClipsAreCountedApartFromSlotsAndPoolEntries) {
  constexpr int kMost = static_cast<int>(kMaxJobComponents);
  const std::string kNone = "(no failure)";
  struct Case {
    int clips, channels;
    std::string failure;
  };
  // A clip counts once per channel: 200 clips on 1000 channels are the most.
  // Beside the track's slots: the pool entry and its two channels.
  const Case cases[] = {
      {200, 1000, kNone},
      {1, kMost + 1, "job holds more than 200000 clips (counted once per channel of their track)"},
      {0, kMost - 3, kNone},
      {0, kMost - 2,
       "job holds more than 200000 slots and pool entries (a pool entry counted once and once per sound "
       "channel)"},
  };
  // The pool entry costs 3, so 199997 channels reach exactly 200000 and pass, and 199998 go one
  // over. The case of one clip on 200001 channels breaks both limits and must report the clips.
  for (const auto& c : cases) {
    const JobDocument job = JobDocument::parse(counted_job(c.clips, c.channels));
    EXPECT_EQ(failure_of([&] { check_export_job(job.root()); }), c.failure) << c.clips << " " << c.channels;
  }
}

TEST(AafTimeline, SpeedRatioIsReferenceOverPictureReduced) {
  struct Case {
    sdk::Rational reference, picture, expected;
  };
  // First case: 24000/1001 over 25 is 24000/25025, and dividing both by 25 gives 960/1001. A zero
  // reference reduces to 0/1.
  const Case cases[] = {
      {{24000, 1001}, {25, 1}, {960, 1001}},
      {{30, 1}, {30000, 1001}, {1001, 1000}},
      {{25, 1}, {24, 1}, {25, 24}},
      {{0, 1}, {25, 1}, {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(speed_ratio(c.reference, c.picture), c.expected);
}

TEST(AafArithmetic, PositionsRoundAwayFromZeroAndStayInTheFileRange) {
  // A half goes up, where rounding to even would give 2.
  EXPECT_EQ(timing::nearest(2.5), 3);
  EXPECT_EQ(timing::nearest(2.4), 2);
  EXPECT_EQ(timing::ceiling(59.01), 60);
  EXPECT_EQ(timing::nearest(static_cast<double>(timing::kMaxFrames)), timing::kMaxFrames);
  // kMaxFrames itself is allowed, as checked above. NaN compares false with every bound, so a
  // range check has to be written to refuse it.
  for (double out : {-1.0, 1e300, static_cast<double>(timing::kMaxFrames) * 2, std::nan("")}) {
    EXPECT_FALSE(timing::nearest(out)) << out;
    EXPECT_FALSE(timing::ceiling(out)) << out;
  }
  // The worked example: 4800 samples at 48 kHz are 2.5 frames at 25/1, so 3.
  EXPECT_EQ(timing::sound_source_start(4800, {48000, 1}, {25, 1}), 3);
  // 48 frames at 24/1 last 2 seconds, which is 59.94 frames at 30000/1001, so 60.
  EXPECT_EQ(timing::composition_end(0, 48, {24, 1}, {30000, 1001}), 60);
  EXPECT_EQ(timing::adapter_length(50, {25, 1}, {24000, 1001}), 48);
  // 480480 samples last 10.01 seconds, exactly 240 frames at 24000/1001.
  EXPECT_EQ(timing::audio_length(480480, 48000, {24000, 1001}), 240);
  // 172800 seconds at 24000/1001 are about 4143056.94 frames, rounded to the next whole one.
  EXPECT_EQ(timing::span_48h({24000, 1001}), 4143057);
  // The start is already at the limit and the rates multiply it further, so no end can be given.
  EXPECT_FALSE(timing::composition_end(timing::kMaxFrames, 1, {1, 2147483647}, {2147483647, 1}));
}

}  // namespace
}  // namespace rovuvirod::aaf
