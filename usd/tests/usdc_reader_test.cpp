// Reading crate files our writer never produces: older versions, compressed
// float and time arrays, inlined values, and damaged files of every kind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/usdc/crate.h"
#include "rovuvirod/usd/vt/debug.h"
#include "rovuvirod/usd/vt/reference.h"
#include "usdc_assembler.h"

namespace rovuvirod::usd::usdc {
namespace {

using sdf::Path;
using test::Assembler;
using vt::Value;
using VT = vt::ValueType;
namespace ct = crate_type;

// Walks from the outermost error to its root cause and joins the texts with " <- ", as in "failed
// to read sections <- failed to read pod u64 <- corrupt crate data: ...". The expected strings in
// the tests below rely on this order and separator.
std::string error_chain(const tf::DynError& e) {
  std::string out = e.display();
  for (const tf::DynError* s = e.source(); s != nullptr; s = s->source()) out += " <- " + s->display();
  return out;
}

// With kInlinedBit the payload carries the value itself or a table index; without it, the cases
// below use the payload as the file offset where the value's bytes start.
uint64_t rep(uint8_t type, uint64_t payload, uint64_t flags = 0) {
  return make_rep(type, payload, flags);
}

// Reads the field "f" of /A from the assembled file.
common::Expected<Value, std::string> read_f(const Assembler& a) {
  // A file that won't open and a field that won't decode both come back as joined error text, so
  // callers tell them apart by how the text starts.
  auto crate = read_crate(ar::AssetBytes(a.build()));
  if (!crate) return std::unexpected(error_chain(crate.error()));
  auto v = (*crate)->require_field(Path::from_text_unchecked("/A"), "f");
  if (!v) return std::unexpected(error_chain(v.error()));
  return v->get();
}

// build gets a fresh Assembler, may set the version or write bytes into it, and returns the value
// rep that the test then stores as field "f". expected is what reading that field back must give.
struct ValueCase {
  const char* name;
  std::function<uint64_t(Assembler&)> build;
  Value expected;
};

gf::Half H(float f) {
  return gf::float_to_half(f);
}

// Inlined vectors hold one signed byte per component, lowest byte first: 0x00FF01 reads as 1, -1,
// 0, and 0x80FF0201 as 1, 2, -1, -128. The inlined matrix uses the same bytes for its diagonal and
// zero elsewhere. Cases that leave minor alone write array counts as eight bytes.
std::vector<ValueCase> value_cases() {
  return {
      {"0.4 array: ignored u32, u32 count",
       [](Assembler& a) {
         a.minor = 4;
         // put returns the offset of what it wrote, so the array starts at the 99. The reader has
         // to step over it: taken as the count, it would ask for 99 vectors where only two follow.
         uint64_t at = a.put<uint32_t>(99);
         a.put<uint32_t>(2);
         for (float f : {1.f, 2.f, 3.f, 4.f}) a.put(f);
         return rep(ct::Vec2f, at, kArrayBit);
       },
       Value::make<VT::Vec2fVec>(std::vector<gf::Vec2f>{{{1, 2}}, {{3, 4}}})},
      {"0.6 array: u32 count",
       [](Assembler& a) {
         // The count takes four bytes in this version. An eight-byte read would swallow the -7 as
         // the upper half of the count.
         a.minor = 6;
         uint64_t at = a.put<uint32_t>(1);
         a.put<int32_t>(-7);
         return rep(ct::Int, at, kArrayBit);
       },
       Value::make<VT::IntVec>(std::vector<int32_t>{-7})},
      {"0.7 payload has no layer offset",
       [](Assembler& a) {
         a.minor = 7;
         // The record is a string index and then a path index, where 1 names /A. Nothing follows,
         // so the layer offset must come out as its default.
         uint64_t at = a.put<uint32_t>(a.string("p.usda"));
         a.put<uint32_t>(1);
         return rep(ct::Payload, at);
       },
       Value::make<VT::Payload>(sdf::Payload{"p.usda", Path::from_text_unchecked("/A"), {}})},
      {"compressed float array of integers",
       [](Assembler& a) {
         // After the count, code 'i' says that the floats are stored as packed 32-bit integers,
         // here -8 to 7, which the reader turns back into floats. Sixteen elements are needed for
         // this form, as the 15-element case below reads raw.
         uint64_t at = a.put<uint64_t>(16);
         a.put<uint8_t>('i');
         std::vector<int32_t> ints(16);
         for (int i = 0; i < 16; ++i) ints[i] = i - 8;
         a.put_blob(encode_i32s(ints));
         return rep(ct::Float, at, kArrayBit | kCompressedBit);
       },
       [] {
         std::vector<float> f(16);
         for (int i = 0; i < 16; ++i) f[i] = static_cast<float>(i - 8);
         return Value::make<VT::FloatVec>(f);
       }()},
      {"compressed half array of integers",
       [](Assembler& a) {
         uint64_t at = a.put<uint64_t>(16);
         a.put<uint8_t>('i');
         a.put_blob(encode_i32s(std::vector<int32_t>(16, 3)));
         return rep(ct::Half, at, kArrayBit | kCompressedBit);
       },
       Value::make<VT::HalfVec>(std::vector<gf::Half>(16, H(3)))},
      {"compressed double array with a lookup table",
       [](Assembler& a) {
         // Code 't' is followed by a table size, the table and one packed index per element. Index
         // 0 gives 0.5 and index 1 gives -2.25, so the twenty elements alternate between the two.
         uint64_t at = a.put<uint64_t>(20);
         a.put<uint8_t>('t');
         a.put<uint32_t>(2);
         a.put(0.5);
         a.put(-2.25);
         std::vector<uint32_t> idx(20);
         for (int i = 0; i < 20; ++i) idx[i] = i % 2;
         a.put_blob(encode_u32s(idx));
         return rep(ct::Double, at, kArrayBit | kCompressedBit);
       },
       [] {
         std::vector<double> d(20);
         for (int i = 0; i < 20; ++i) d[i] = i % 2 ? -2.25 : 0.5;
         return Value::make<VT::DoubleVec>(d);
       }()},
      {"compressed time code array",
       [](Assembler& a) {
         // Time codes use the same table form as doubles. A single entry, 24.0, serves all sixteen
         // elements through index 0.
         uint64_t at = a.put<uint64_t>(16);
         a.put<uint8_t>('t');
         a.put<uint32_t>(1);
         a.put(24.0);
         a.put_blob(encode_u32s(std::vector<uint32_t>(16, 0)));
         return rep(ct::TimeCode, at, kArrayBit | kCompressedBit);
       },
       Value::make<VT::TimeCodeVec>(std::vector<vt::TimeCode>(16, vt::TimeCode{24}))},
      {"compressed bit with 15 elements reads raw",
       [](Assembler& a) {
         // Fifteen is one short of the length at which the bit takes effect, so plain int32 values
         // follow the count even though the rep says compressed.
         uint64_t at = a.put<uint64_t>(15);
         for (int i = 0; i < 15; ++i) a.put<int32_t>(i);
         return rep(ct::Int, at, kArrayBit | kCompressedBit);
       },
       [] {
         std::vector<int32_t> v(15);
         for (int i = 0; i < 15; ++i) v[i] = i;
         return Value::make<VT::IntVec>(v);
       }()},
      {"0.5 floats are never compressed",
       [](Assembler& a) {
         a.minor = 5;
         // Sixteen elements would be enough for compression, so it is the version alone that makes
         // the reader take these floats raw.
         uint64_t at = a.put<uint32_t>(16);
         for (int i = 0; i < 16; ++i) a.put(1.0f);
         return rep(ct::Float, at, kArrayBit | kCompressedBit);
       },
       Value::make<VT::FloatVec>(std::vector<float>(16, 1.0f))},
      {"compressed int64 array",
       [](Assembler& a) {
         // Seventeen values put a repeat, a value beyond 32 bits, a drop back to a run of 3s and a
         // last small step into one packed array, so steps of very different sizes must all
         // survive.
         std::vector<uint64_t> v = {5, 5, 70000, 1ull << 40, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 9};
         uint64_t at = a.put<uint64_t>(v.size());
         a.put_blob(encode_ints64(v));
         return rep(ct::Uint64, at, kArrayBit | kCompressedBit);
       },
       Value::make<VT::Uint64Vec>(
           std::vector<uint64_t>{5, 5, 70000, 1ull << 40, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 9})},
      {"array payload 0 is empty", [](Assembler&) { return rep(ct::Vec3f, 0, kArrayBit); },
       Value::make<VT::Vec3fVec>(std::vector<gf::Vec3f>{})},
      {"inlined Vec3f", [](Assembler&) { return rep(ct::Vec3f, 0x00FF01, kInlinedBit); },
       Value::make<VT::Vec3f>(gf::Vec3f{{1, -1, 0}})},
      {"inlined Vec3h", [](Assembler&) { return rep(ct::Vec3h, 0x00FD02, kInlinedBit); },
       Value::make<VT::Vec3h>(
           gf::Vec3h{{gf::Half::from_bits(0x4000), gf::Half::from_bits(0xC200), gf::Half::from_bits(0)}})},
      {"inlined Vec4h", [](Assembler&) { return rep(ct::Vec4h, 0x04FF0201, kInlinedBit); },
       Value::make<VT::Vec4h>(gf::Vec4h{{H(1), H(2), H(-1), H(4)}})},
      {"inlined Vec4i", [](Assembler&) { return rep(ct::Vec4i, 0x80FF0201, kInlinedBit); },
       Value::make<VT::Vec4i>(gf::Vec4i{{1, 2, -1, -128}})},
      {"inlined Matrix3d is a diagonal", [](Assembler&) { return rep(ct::Matrix3d, 0x030201, kInlinedBit); },
       Value::make<VT::Matrix3d>(gf::Matrix3d{{1, 0, 0, 0, 2, 0, 0, 0, 3}})},
      {"inlined Double holds a float",
       [](Assembler&) {
         // A Double is inlined as the 32-bit pattern of a float, which the reader widens. 0.5 is
         // exact in both types, so the comparison can be exact too.
         float h = 0.5f;
         uint32_t bits;
         std::memcpy(&bits, &h, 4);
         return rep(ct::Double, bits, kInlinedBit);
       },
       Value::make<VT::Double>(0.5)},
      {"inlined Int64 sign-extends", [](Assembler&) { return rep(ct::Int64, 0xFFFFFFFF, kInlinedBit); },
       Value::make<VT::Int64>(int64_t{-1})},
      {"inlined Uint64 zero-extends", [](Assembler&) { return rep(ct::Uint64, 0xFFFFFFFF, kInlinedBit); },
       Value::make<VT::Uint64>(uint64_t{4294967295})},
      {"inlined Dictionary is empty", [](Assembler&) { return rep(ct::Dictionary, 0, kInlinedBit); },
       Value::make<VT::Dictionary>()},
      {"inlined asset path names a token",
       [](Assembler& a) { return rep(ct::AssetPath, a.token("x.usda"), kInlinedBit); },
       Value::make<VT::AssetPath>(vt::AssetPath::from_authored("x.usda"))},
      {"value block whatever its flags",
       [](Assembler&) { return rep(ct::ValueBlock, 77, kArrayBit | kCompressedBit); },
       Value::make<VT::ValueBlock>()},
      {"time samples in a double vector, sorted, later duplicate wins",
       [](Assembler& a) {
         // A jump counts from the start of its own field. This one passes itself (8), the count
         // (8) and three doubles (24), and lands on the rep of the times, 40 bytes on.
         uint64_t at = a.put<int64_t>(8 + 8 + 24);
         uint64_t times = a.put<uint64_t>(3);
         // Sample i pairs the i-th time with the i-th value: 2 with 10, 1 with 20, 1 with 30.
         // After sorting, time 1 comes first and keeps 30, the later of its two values.
         for (double t : {2.0, 1.0, 1.0}) a.put(t);
         a.put(rep(ct::DoubleVector, times));
         // A jump of 8 lands directly behind itself, here on the count of the values.
         a.put<int64_t>(8);
         a.put<uint64_t>(3);
         for (int i : {10, 20, 30}) a.put(rep(ct::Int, static_cast<uint64_t>(i), kInlinedBit));
         return rep(ct::TimeSamples, at);
       },
       Value::make<VT::TimeSamples>(
           vt::TimeSamples{{1, Value::make<VT::Int>(30)}, {2, Value::make<VT::Int>(10)}})},
      {"unregistered list op keeps only texts",
       [](Assembler& a) {
         uint64_t at = a.put<int64_t>(8);
         // The jump takes up at to at + 8 and this rep the next eight bytes, so the list op it
         // points to begins at at + 16. A field added between them would have to change that sum.
         a.put(rep(ct::UnregisteredValueListOp, at + 16));
         a.put<uint8_t>(0x20);
         a.put<uint64_t>(2);
         a.put<int64_t>(8);
         a.put(rep(ct::String, a.string("t"), kInlinedBit));
         // The second item is an integer. The reader drops it without an error and keeps "t" as
         // the only prepended item.
         a.put<int64_t>(8);
         a.put(rep(ct::Int, 5, kInlinedBit));
         return rep(ct::UnregisteredValue, at);
       },
       [] {
         sdf::ListOp<std::string> op;
         op.prepended_items = {"t"};
         return Value::make<VT::UnregisteredValueListOp>(op);
       }()},
  };
}

TEST(BinaryReader, ReadsFormsOurWriterNeverProduces) {
  for (const auto& c : value_cases()) {
    Assembler a;
    // build runs before field is entered, since arguments are evaluated first. Its bytes and any
    // version change are thus in place when the field is added.
    a.field("f", c.build(a));
    auto v = read_f(a);
    ASSERT_TRUE(v) << c.name << ": " << v.error();
    EXPECT_TRUE(*v == c.expected) << c.name << ": " << vt::value_debug_text(*v);
  }
}

// An empty error means that the read must fail but its message is left open. A trailing '*' means
// that only the text before it is compared, for messages that go on with details a case doesn't
// fix.
struct ErrorCase {
  const char* name;
  std::function<uint64_t(Assembler&)> build;
  std::string error;  // after "failed to decode field f at /A <- "
};

// A chain of dictionaries, each holding the next under "d"; the last holds an int.
uint64_t dictionary_chain(Assembler& a, int depth) {
  uint32_t key = a.string("d");
  uint64_t inner = rep(ct::Int, 1, kInlinedBit);
  // Builds from the inside out, because a level can only point at one that already has an offset.
  // Each turn writes a count of 1, the key, a jump and the rep of the level before. A depth of 0
  // would return the bare inlined int.
  for (int i = 0; i < depth; ++i) {
    uint64_t at = a.put<uint64_t>(1);
    a.put<uint32_t>(key);
    a.put<int64_t>(8);
    a.put(inner);
    inner = rep(ct::Dictionary, at);
  }
  return inner;
}

// The token case asks for size + 5 = 6 while the table holds one token. Adding field "f"
// afterwards brings in the second, which is why the message says 2 entries.
std::vector<ErrorCase> error_cases() {
  return {
      {"type 59", [](Assembler&) { return rep(59, 0); }, "corrupt crate data: Unable to parse type enum 59"},
      {"type 0", [](Assembler&) { return rep(0, 0); }, "corrupt crate data: Invalid value type"},
      {"specifier 3", [](Assembler&) { return rep(ct::Specifier, 3, kInlinedBit); },
       "corrupt crate data: Unable to parse SDF specifier: 3"},
      {"specifier array", [](Assembler&) { return rep(ct::Specifier, 5, kArrayBit); },
       "corrupt crate data: Can't unpack array ValueRep 5 (ty=Specifier, inlined=false, array=true, "
       "compressed=false) as inline value"},
      {"variability 2", [](Assembler&) { return rep(ct::Variability, 2, kInlinedBit); },
       "corrupt crate data: Unable to parse variability: 2"},
      {"compressed double code x",
       [](Assembler& a) {
         uint64_t at = a.put<uint64_t>(16);
         // Nothing needs to follow the code, since the reader rejects it first. The message shows
         // it as a number: 'x' is 120.
         a.put<uint8_t>('x');
         return rep(ct::Double, at, kArrayBit | kCompressedBit);
       },
       "corrupt crate data: Invalid compressed double array code: 120"},
      {"lookup index outside the table",
       [](Assembler& a) {
         uint64_t at = a.put<uint64_t>(16);
         a.put<uint8_t>('t');
         // With a one-entry table only index 0 is valid, and all sixteen indexes below are 1.
         a.put<uint32_t>(1);
         a.put(1.0f);
         a.put_blob(encode_u32s(std::vector<uint32_t>(16, 1)));
         return rep(ct::Float, at, kArrayBit | kCompressedBit);
       },
       "corrupt crate data: lookup index 1 is outside a 1-entry table"},
      {"inlined quaternion", [](Assembler&) { return rep(ct::Quatd, 1, kInlinedBit); },
       "corrupt crate data: Can't unpack double[4] from an inline payload"},
      {"element past the end", [](Assembler&) { return rep(ct::Vec3f, uint64_t{1} << 40); },
       "corrupt crate data: offset 1099511627776 is past the*"},
      {"compressed dictionary", [](Assembler&) { return rep(ct::Dictionary, 40, kCompressedBit); },
       "corrupt crate data: Dictionary Dictionary can't be compressed"},
      {"array dictionary", [](Assembler&) { return rep(ct::Dictionary, 40, kArrayBit); },
       "corrupt crate data: !value.is_array()"},
      {"inlined token vector", [](Assembler&) { return rep(ct::TokenVector, 1, kInlinedBit); },
       "corrupt crate data: !value.is_inlined()"},
      {"token index out of range",
       [](Assembler& a) { return rep(ct::Token, a.tokens.size() + 5, kInlinedBit); },
       "corrupt crate data: token index 6 out of range (2 entries)"},
      {"string index out of range", [](Assembler&) { return rep(ct::String, 3, kInlinedBit); },
       "corrupt crate data: string index 3 out of range (0 entries)"},
      {"a value that contains itself",
       [](Assembler& a) {
         // The rep written as the entry's value points back to at, the start of this same
         // dictionary, so decoding the entry leads into the dictionary that is still being read.
         uint64_t at = a.put<uint64_t>(1);
         a.put<uint32_t>(a.string("k"));
         a.put<int64_t>(8);
         a.put(rep(ct::Dictionary, at));
         return rep(ct::Dictionary, at);
       },
       "corrupt crate data: A nested value recursively contains itself"},
      {"33 nested levels", [](Assembler& a) { return dictionary_chain(a, 33); },
       "corrupt crate data: Values nested more than 32 deep"},
      {"jump out of the file",
       [](Assembler& a) {
         uint64_t at = a.put<uint64_t>(1);
         a.put<uint32_t>(a.string("k"));
         // With the count at offset 32, the jump field spans 44 to 52. The reader stands at 52
         // after reading it and takes off those 8 bytes, hence -1008 in the message. The target,
         // 44 - 1000 = -956, lies before the file.
         a.put<int64_t>(-1000);
         return rep(ct::Dictionary, at);
       },
       "corrupt crate data: a jump of -1008 bytes from offset 52 leaves the*"},
      {"variant selections claiming 10^12 entries",
       [](Assembler& a) {
         // Only one key follows the claimed 10^12 entries. A reader that reserved memory by the
         // count alone would ask for at least a terabyte before noticing that the data ends.
         uint64_t at = a.put<uint64_t>(1000000000000ull);
         a.put<uint32_t>(a.string("v"));
         return rep(ct::VariantSelectionMap, at);
       },
       ""},
      {"references claiming 2^40 entries",
       [](Assembler& a) {
         uint64_t at = a.put<uint8_t>(0x20);
         // No reference follows the count, so the read has to fail on missing data however large
         // the claim is.
         a.put<uint64_t>(1ull << 40);
         return rep(ct::ReferenceListOp, at);
       },
       ""},
      {"time samples count differs",
       [](Assembler& a) {
         // 24 passes the jump itself, the count and one double. The times are given here as a
         // Double array, the other form accepted besides a DoubleVector.
         uint64_t at = a.put<int64_t>(8 + 16);
         uint64_t times = a.put<uint64_t>(1);
         a.put(1.0);
         a.put(rep(ct::Double, times, kArrayBit));
         a.put<int64_t>(8);
         // Two values are claimed for one time. No value reps are written, as the mismatch must be
         // reported before they are needed.
         a.put<uint64_t>(2);
         return rep(ct::TimeSamples, at);
       },
       "corrupt crate data: Invalid time samples count"},
      {"time samples without a double array",
       [](Assembler& a) {
         uint64_t at = a.put<int64_t>(8);
         // The type is Double but the array bit is missing, so this is a single number and can't
         // serve as the list of times.
         a.put(rep(ct::Double, 40));
         return rep(ct::TimeSamples, at);
       },
       "corrupt crate data: Invalid time samples type: expected either double vector or double array"},
      {"unregistered value of another type",
       [](Assembler& a) {
         uint64_t at = a.put<int64_t>(8);
         // Inside a list op a stray integer is dropped, but as the whole value it is an error.
         a.put(rep(ct::Int, 1, kInlinedBit));
         return rep(ct::UnregisteredValue, at);
       },
       "corrupt crate data: An unregistered value holds none of a string, a dictionary or a list op"},
  };
}

TEST(BinaryReader, DamagedValuesFailWithTheirMessages) {
  for (const auto& c : error_cases()) {
    Assembler a;
    a.field("f", c.build(a));
    auto v = read_f(a);
    ASSERT_FALSE(v) << c.name;
    ASSERT_TRUE(v.error().starts_with("failed to decode field f at /A <- ")) << c.name << ": " << v.error();
    if (!c.error.empty()) {
      // 34 is the length of the prefix checked above. It has to change together with the field
      // name, the path or the " <- " separator.
      std::string got = v.error().substr(34);
      // Cuts the real message to the length before the star and adds a star, so both sides can be
      // compared whole and a failure prints the two texts.
      if (c.error.back() == '*') got = got.substr(0, c.error.size() - 1) + "*";
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
}

// 32 is the deepest nesting that reads; the case with 33 above fails. Together they pin the limit
// from both sides.
TEST(BinaryReader, ThirtyTwoNestedLevelsRead) {
  Assembler a;
  a.field("f", dictionary_chain(a, 32));
  Value expected = Value::make<VT::Int>(1);
  for (int i = 0; i < 32; ++i) {
    vt::Dictionary level;
    // The value built so far moves into the new level, and the next line gives the emptied
    // variable that level as its new content. This way the expected value grows outwards as
    // dictionary_chain does.
    level.insert("d", std::move(expected));
    expected = Value::make<VT::Dictionary>(std::move(level));
  }
  auto v = read_f(a);
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(*v == expected) << vt::value_debug_text(*v);
}

TEST(BinaryReader, SharedNestedValuesHaveABudget) {
  // Every level holds the next one twice: 2^31 reads if nothing stopped them.
  Assembler a;
  uint32_t k1 = a.string("a"), k2 = a.string("b");
  uint64_t inner = rep(ct::Int, 1, kInlinedBit);
  // 31 levels stay below the nesting limit, so depth can't be what stops the read. Each level
  // takes 8 + 2 * 20 = 48 bytes, so 1488 bytes of data describe the whole expansion.
  for (int i = 0; i < 31; ++i) {
    uint64_t at = a.put<uint64_t>(2);
    // Both entries carry the same rep. The shared level is stored once but reached twice, which
    // doubles the work at each level without forming a cycle.
    for (uint32_t k : {k1, k2}) {
      a.put<uint32_t>(k);
      a.put<int64_t>(8);
      a.put(inner);
    }
    inner = rep(ct::Dictionary, at);
  }
  a.field("f", inner);
  auto v = read_f(a);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("expand past the budget"), std::string::npos) << v.error();
}

// Success comes back as "ok", so files that must open can sit in the same table as those that must
// fail. Only the opening is tested: no field is asked for, so damage that shows up on decoding a
// value goes unseen here.
std::string read_error(const std::vector<uint8_t>& bytes) {
  auto r = read_crate(ar::AssetBytes(bytes));
  return r ? std::string("ok") : error_chain(r.error());
}

TEST(BinaryReader, DamagedFilesFailWithTheirMessages) {
  auto base = [] { return Assembler().build(); };
  // Patches the bytes of a finished good file, for damage to the header or the table of contents.
  // Bytes 8, 9 and 10 are the version's three numbers, and the table's offset starts at byte 16.
  auto with = [&](std::function<void(std::vector<uint8_t>&)> f) {
    auto b = base();
    f(b);
    return b;
  };
  // Changes the parts before the file is built, so offsets and sections stay consistent and the
  // one altered table is what the reader trips over.
  auto assembled = [](std::function<void(Assembler&)> f) {
    Assembler a;
    f(a);
    return a.build();
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"31 bytes", std::vector<uint8_t>(31),
       "failed to read pod lattis::usdc::layout::Bootstrap <- corrupt crate data: 32 bytes at offset 0 reach "
       "past "
       "the 31-byte stream"},
      {"magic", with([](auto& b) { b[0] = 'p'; }), "corrupt crate data: Usd crate bootstrap section corrupt"},
      {"toc 0", with([](auto& b) { std::memset(b.data() + 16, 0, 8); }),
       "corrupt crate data: Invalid TOC offset"},
      {"version 0.13", with([](auto& b) { b[9] = 13; }),
       "unsupported crate data: Usd crate version mismatch, file is 0.13.0, library supports 0.12.0"},
      {"version 1.0", with([](auto& b) { b[8] = 1, b[9] = 0; }),
       "unsupported crate data: Usd crate version mismatch, file is 1.0.0, library supports 0.12.0"},
      {"version 0.12.9 reads", with([](auto& b) { b[10] = 9; }), "ok"},
      {"no table of contents",
       [] {
         std::vector<uint8_t> b(32, 0);
         const uint8_t magic[8] = {0x50, 0x58, 0x52, 0x2D, 0x55, 0x53, 0x44, 0x43};
         std::memcpy(b.data(), magic, 8);
         b[9] = 12;
         // The table of contents is placed at 32, exactly the end of the file. The header is
         // accepted, and the first read after it, the eight-byte section count, runs out of data.
         b[16] = 32;
         return b;
       }(),
       "failed to read sections <- failed to read pod u64 <- corrupt crate data: 8 bytes at offset 32 reach "
       "past "
       "the 32-byte stream"},
      {"64 sections", with([](auto& b) {
         // Looks up where the table of contents begins and overwrites the section count that
         // stands first there. memcpy is used because the offset need not be aligned for a
         // uint64_t.
         uint64_t toc;
         std::memcpy(&toc, b.data() + 16, 8);
         uint64_t n = 64;
         std::memcpy(b.data() + toc, &n, 8);
       }),
       "failed to read sections <- corrupt crate data: Suspiciously large number of sections: 64"},
      {"version 0.3 with tokens", assembled([](Assembler& a) { a.minor = 3; }),
       "failed to read TOKENS section <- unsupported crate data: Support TOKENS reader for < 0.4.0 files"},
      {"version 0.0.1 paths", assembled([](Assembler& a) {
         a.minor = 0, a.patch = 1;
         // These sections are left out so that the error of PATHS is the one that shows. With
         // TOKENS present, the version would already be refused there, as in the case above.
         a.omit = {"TOKENS", "FIELDS", "FIELDSETS"};
       }),
       "failed to read PATHS section <- unsupported crate data: Support PATHS reader for == 0.0.1 files"},
      {"version 0.3 with only strings", assembled([](Assembler& a) {
         a.minor = 3;
         // Versions are refused section by section, not for the file as a whole, so a 0.3 file
         // without the affected sections still opens.
         a.omit = {"TOKENS", "FIELDS", "FIELDSETS", "PATHS", "SPECS"};
       }),
       "ok"},
      {"field token out of range", assembled([](Assembler& a) {
         a.fields.push_back(Field{9, 0});
       }),
       "corrupt crate data: Invalid field token index 0: 9"},
      {"spec type 0", assembled([](Assembler& a) {
         // A record holds a path index, the start of its field set and the spec type. Type 0 gets
         // through the section reader and is caught by a later check, so its message lacks the
         // "failed to read SPECS section" part that type 12 has.
         a.specs = {CrateSpec{1, 0, 0}};
       }),
       "corrupt crate data: Invalid spec 0 type"},
      {"spec type 12", assembled([](Assembler& a) {
         a.specs = {CrateSpec{1, 0, 12}};
       }),
       "failed to read SPECS section <- corrupt crate data: Unable to parse SDF spec type: 12"},
      {"field set not after an end", assembled([](Assembler& a) {
         a.field("f", rep(ct::Bool, 1, kInlinedBit));
         a.field("g", rep(ct::Bool, 1, kInlinedBit));
         // The two fields form one set that starts at 0. Starting at 1 lands inside it, where the
         // element before is a field index and not an end marker.
         a.specs = {CrateSpec{1, 1, 6}};
       }),
       "corrupt crate data: Invalid spec 0, the element at the prior index 1 must be a default-constructed "
       "field "
       "index"},
      {"field token and spec path both out of range: fields come first", assembled([](Assembler& a) {
         // Both the field and the spec are broken, and only the field may be reported. The case
         // fixes the order of the two checks.
         a.fields.push_back(Field{9, 0});
         a.specs = {CrateSpec{7, 0, 6}};
       }),
       "corrupt crate data: Invalid field token index 0: 9"},
      {"path slots", assembled([](Assembler& a) { a.path_slots = 5; }),
       "failed to read PATHS section <- corrupt crate data: path table has 5 slots for 2 encoded paths"},
      {"path index beyond the slots", assembled([](Assembler& a) {
         // Two slots allow the indexes 0 and 1, so 2 is the first one out of range.
         a.path_indexes = {0, 2};
       }),
       "failed to read PATHS section <- corrupt crate data: path index 2 exceeds 2 slots"},
      {"a jump past the entries", assembled([](Assembler& a) {
         a.path_slots = 3;
         a.path_indexes = {0, 1, 2};
         a.tokens = {"A", "B"};
         a.elements = {0, 0, 1};
         // Jump -1 means that a child follows, -2 that neither child nor sibling does, and 0 that
         // a sibling follows. A positive jump means that a child follows and a sibling lies that
         // many entries on. Entry 1 therefore looks for its sibling at 1 + 5 = 6, past the three
         // entries.
         a.jumps = {-1, 5, -2};
       }),
       "failed to read PATHS section <- corrupt crate data: path element index 6 out of range (3 entries)"},
      {"a jump back revisits an entry", assembled([](Assembler& a) {
         // The last entry claims that a child follows it. That would be entry 2, and there are
         // only entries 0 and 1.
         a.jumps = {-1, -1};
       }),
       "failed to read PATHS section <- corrupt crate data: path element index 2 out of range (2 entries)"},
      {"entries reached twice", assembled([](Assembler& a) {
         a.path_slots = 3;
         a.path_indexes = {0, 1, 2};
         a.tokens = {"A", "B"};
         a.elements = {0, 0, 1};
         // Entry 1 has its child at 2 and its sibling at 1 + 1 = 2 as well, so entry 2 would get
         // two different paths.
         a.jumps = {-1, 1, -2};
       }),
       "failed to read PATHS section <- corrupt crate data: path tree visits entry 2 twice"},
      {"variant element without =", assembled([](Assembler& a) {
         // The second token is a variant element with no selection. It fails when its text is
         // joined to /A, and the test below looks at the exact reason.
         a.tokens = {"A", "{lod}"};
         a.path_slots = 3;
         a.path_indexes = {0, 1, 2};
         a.elements = {0, 0, 1};
         a.jumps = {-1, -1, -2};
       }),
       "failed to read PATHS section <- invalid path in crate data"},
      {"strings", assembled([](Assembler& a) { a.strings = {9}; }), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.bytes), c.error) << c.name;
}

// The file-level message says only that a path is invalid, so these cases call decode_path_tree
// directly to see the typed error. Offsets count within the element and not the full path: in
// "{lod=hi gh}" the space is at 7.
TEST(BinaryReader, VariantElementsAreChecked) {
  struct Case {
    const char* element;
    std::string reason;
    size_t offset;
  } cases[] = {
      {"{", "variant segment must be `{set=selection}`", 0},
      {"{lod}", "expected `=` in variant segment", 1},
      {"{=x}", "empty variant set name", 1},
      {"{lod=hi gh}", "invalid character in variant name", 7},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tokens = {"A", c.element};
    std::vector<Path> slots(3);
    auto r = decode_path_tree(tokens, slots, {0, 1, 2}, {0, 0, 1}, {-1, -1, -2}, 0);
    ASSERT_FALSE(r) << c.element;
    // get_if gives null when the error is of another kind. The check that follows keeps the reads
    // through e valid.
    const auto* e = std::get_if<sdf::PathParseError>(&r.error().v);
    ASSERT_NE(e, nullptr) << c.element;
    EXPECT_EQ(e->input, c.element);
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(e->offset, c.offset) << c.element;
  }
  std::vector<std::string> tokens = {"A", "{lod=high}", "x"};
  std::vector<Path> slots(4);
  // A negative element names a property: -2 stands for token 2, so "x" is joined with a dot.
  // Elements that aren't negative use the token at that number and add a child or a variant
  // selection.
  ASSERT_TRUE(decode_path_tree(tokens, slots, {0, 1, 2, 3}, {0, 0, 1, -2}, {-1, -1, -1, -2}, 0));
  EXPECT_EQ(slots[3].str(), "/A{lod=high}.x");
}

TEST(BinaryReader, PathChainsStopAtTheTextBudget) {
  // A chain /A/A/A/... codes to a few bytes a path while its texts grow with
  // the square of its length.
  auto chain = [](uint32_t depth) {
    Assembler a;
    a.path_slots = depth;
    a.path_indexes.clear();
    for (uint32_t i = 0; i < depth; ++i) a.path_indexes.push_back(i);
    // Element 0 throughout reuses the single token "A". The first entry is the root, so depth
    // entries give depth - 1 nested prims.
    a.elements.assign(depth, 0);
    a.jumps.assign(depth, -1);
    // Ends the chain. With -1 the last entry would ask for a child past the end, and the read
    // would fail for that reason instead of the budget.
    a.jumps.back() = -2;
    return a.build();
  };
  // 999 nested prims add up to about one million characters of path text and 2999 to about nine
  // million, so the budget lies between the two.
  EXPECT_EQ(read_error(chain(1000)), "ok");
  auto deep = chain(3000);
  // The message names the file's size, so the bytes are kept in deep and the number is taken from
  // them.
  EXPECT_EQ(read_error(deep),
            "failed to read PATHS section <- corrupt crate data: path texts expand past the budget of a " +
                std::to_string(deep.size()) + "-byte file");
}

TEST(BinaryReader, EveryTruncationFails) {
  Assembler a;
  a.field("f", rep(ct::Int, 5, kInlinedBit));
  auto bytes = a.build();
  // The full file has to open first. Otherwise the loop below would pass for a file that is broken
  // at every length.
  ASSERT_EQ(read_error(bytes), "ok");
  // Tries each shorter length, from the empty file up to one byte missing.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
    EXPECT_NE(read_error(cut), "ok") << n;
  }
}

TEST(BinaryReader, PathsBuiltByConcatenationWriteBackReadable) {
  // A variant selection straight under the root, and a property and another
  // selection under it: the reader joins variant texts without checking them.
  Assembler a;
  a.tokens = {"{v=a}", "x"};
  a.path_slots = 4;
  a.path_indexes = {0, 1, 2, 3};
  a.elements = {0, 0, -1, 0};
  // The root leads to "{v=a}", whose child is the property x (element -1, token 1). Jump 0 there
  // makes the last entry a sibling of x, and it joins "{v=a}" once more under the first selection.
  a.jumps = {-1, -1, 0, -2};
  // The records cover slots 1 to 3 and leave the root in slot 0 without a spec, so it isn't among
  // the expected paths. 10 is a variant and 1 an attribute.
  a.specs = {CrateSpec{1, 0, 10}, CrateSpec{2, 0, 1}, CrateSpec{3, 0, 10}};
  auto crate = read_crate(ar::AssetBytes(a.build()));
  ASSERT_TRUE(crate) << error_chain(crate.error());
  std::vector<Path> expected = {Path::from_text_unchecked("/{v=a}"), Path::from_text_unchecked("/{v=a}.x"),
                                Path::from_text_unchecked("/{v=a}{v=a}")};
  ASSERT_EQ((*crate)->spec_paths(), expected);
  // The second half feeds the crate to our writer and reads the result, so the joined paths have
  // to survive being encoded again.
  auto written = write_to_buffer(**crate);
  ASSERT_TRUE(written);
  auto again = read_crate(written->bytes);
  ASSERT_TRUE(again) << error_chain(again.error());
  EXPECT_EQ((*again)->spec_paths(), expected);
}

TEST(BinaryReader, LaterSpecRecordOfAPathWins) {
  Assembler a;
  a.field("f", rep(ct::Bool, 1, kInlinedBit));
  // Both records name slot 1, which is /A. The first is a prim whose set holds "f", the second a
  // variant with an empty set.
  a.specs = {CrateSpec{1, 0, static_cast<uint32_t>(sdf::SpecType::Prim)},
             CrateSpec{1, 2, static_cast<uint32_t>(sdf::SpecType::Variant)}};
  a.fieldsets.push_back(kEndOfFieldSet);  // the second spec's empty set starts at 2
  auto crate = read_crate(ar::AssetBytes(a.build()));
  ASSERT_TRUE(crate) << error_chain(crate.error());
  EXPECT_EQ((*crate)->spec_type(Path::from_text_unchecked("/A")), sdf::SpecType::Variant);
  // The later record replaces the earlier one whole. If the two were merged, "f" would still be
  // listed.
  EXPECT_EQ((*crate)->list_fields(Path::from_text_unchecked("/A")), std::vector<std::string>{});
}

}  // namespace
}  // namespace rovuvirod::usd::usdc
