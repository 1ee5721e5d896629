// Binary layers written from in-memory data and read back: every value type,
// the writer's tables and refusals, and the layer data's edits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "layer_compare.h"
#include "rovuvirod/testing/temp_dir.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/usdc/crate.h"
#include "rovuvirod/usd/vt/debug.h"
#include "rovuvirod/usd/vt/reference.h"
#include "usdc/values.h"

namespace rovuvirod::usd::usdc {
namespace {

using sdf::Path;
using sdf::SpecType;
using vt::Value;
using VT = vt::ValueType;

Path P(std::string_view s) {
  return Path::from_text_unchecked(s);
}
tf::Token T(std::string_view s) {
  return tf::Token::from_str(s);
}

using test::error_chain;

// Takes the entries by value so that the values can be moved into the dictionary; only the keys
// are copied.
vt::Dictionary dict(std::vector<std::pair<std::string, Value>> entries) {
  vt::Dictionary d;
  for (auto& [k, v] : entries) d.insert(k, std::move(v));
  return d;
}

// One value of every type the binary format holds.
std::vector<std::pair<std::string, Value>> every_value() {
  std::vector<std::pair<std::string, Value>> v;
  auto add = [&](std::string name, Value value) { v.emplace_back(std::move(name), std::move(value)); };
  add("bool", Value::make<VT::Bool>(true));
  add("bools", Value::make<VT::BoolVec>(std::vector<bool>{true, false, true}));
  add("uchar", Value::make<VT::Uchar>(uint8_t{200}));
  add("uchars", Value::make<VT::UcharVec>(std::vector<uint8_t>{1, 2, 255}));
  add("int", Value::make<VT::Int>(-1));
  add("ints_raw", Value::make<VT::IntVec>(std::vector<int32_t>{1, -2, 3}));
  std::vector<int32_t> many(40);
  // Every third element is raised by 100000, so the deltas switch between small ones and ones that
  // need four bytes: from i = 1 to 2 the step is 3, from 2 to 3 it is 100005.
  for (int i = 0; i < 40; ++i) many[i] = i * i - 300 + (i % 3 == 0 ? 100000 : 0);
  add("ints", Value::make<VT::IntVec>(many));
  add("uint", Value::make<VT::Uint>(4000000000u));
  // A repeated maximum gives one large first delta and then zeros, and a reader that took the
  // elements as signed would return -1.
  add("uints", Value::make<VT::UintVec>(std::vector<uint32_t>(20, 4294967295u)));
  add("int64", Value::make<VT::Int64>(int64_t{-5}));
  std::vector<int64_t> many64(33);
  // The signs alternate while the size doubles, so each delta is three times the power of two
  // before it. Up to i = 10 the deltas fit in four bytes, and from i = 11 they need eight.
  for (int i = 0; i < 33; ++i) many64[i] = (int64_t{1} << (i + 20)) * (i % 2 ? -1 : 1);
  add("int64s", Value::make<VT::Int64Vec>(many64));
  // This value lies just above the int64 range, so it survives only if it is kept unsigned
  // throughout.
  add("uint64", Value::make<VT::Uint64>(uint64_t{1} << 63));
  add("uint64s", Value::make<VT::Uint64Vec>(std::vector<uint64_t>(17, 12345678901234ull)));
  add("half", Value::make<VT::Half>(gf::Half::from_bits(0x3C00)));
  add("halfs", Value::make<VT::HalfVec>(std::vector<gf::Half>{gf::Half::from_bits(0x4000)}));
  add("float", Value::make<VT::Float>(1.5f));
  add("floats", Value::make<VT::FloatVec>(std::vector<float>(20, 0.25f)));
  // 0.1 has no exact float form, so storing it at lower precision would change the value.
  add("double", Value::make<VT::Double>(0.1));
  // An empty array has to come back as an empty array of the same type, not as a missing field.
  add("doubles", Value::make<VT::DoubleVec>(std::vector<double>{}));
  add("string", Value::make<VT::String>("hello"));
  // The list holds an empty string and repeats the text of the "string" field, so equal strings
  // are met across fields.
  add("strings", Value::make<VT::StringVec>(std::vector<std::string>{"a", "", "hello"}));
  add("token", Value::make<VT::Token>(T("tok")));
  add("tokens", Value::make<VT::TokenVec>(std::vector<tf::Token>{T("x"), T("tok")}));
  add("asset", Value::make<VT::AssetPath>(vt::AssetPath::from_authored("./a.usda")));
  add("assets",
      Value::make<VT::AssetPathVec>(std::vector<vt::AssetPath>{vt::AssetPath::from_authored("b.png")}));
  add("quath",
      Value::make<VT::Quath>(gf::Quath{{gf::Half::from_bits(0x3C00), {}, {}, gf::Half::from_bits(0x4000)}}));
  add("quatf", Value::make<VT::Quatf>(gf::Quatf{{4, 1, 2, 3}}));
  add("quatd", Value::make<VT::Quatd>(gf::Quatd{{0.9, 0.1, 0.2, 0.3}}));
  add("quatfs", Value::make<VT::QuatfVec>(std::vector<gf::Quatf>{{{1, 0, 0, 0}}, {{0, 1, 0, 0}}}));
  add("vec2h", Value::make<VT::Vec2h>(gf::Vec2h{{gf::Half::from_bits(0x3C00), gf::Half::from_bits(0xBC00)}}));
  add("vec3f", Value::make<VT::Vec3f>(gf::Vec3f{{1, 2, 3}}));
  add("vec4d", Value::make<VT::Vec4d>(gf::Vec4d{{1, 2, 3, 4}}));
  add("vec4i", Value::make<VT::Vec4i>(gf::Vec4i{{-1, 2, -3, 4}}));
  add("vec3fs", Value::make<VT::Vec3fVec>(std::vector<gf::Vec3f>{{{1, 2, 3}}, {{4, 5, 6}}}));
  add("vec2is", Value::make<VT::Vec2iVec>(std::vector<gf::Vec2i>{{{1, 2}}}));
  add("m2", Value::make<VT::Matrix2d>(gf::Matrix2d{{1, 2, 3, 4}}));
  add("m4", Value::make<VT::Matrix4d>(gf::Matrix4d::identity()));
  add("m3s", Value::make<VT::Matrix3dVec>(std::vector<gf::Matrix3d>{gf::Matrix3d::identity()}));
  add("specifier", Value::make<VT::Specifier>(vt::Specifier::Class));
  add("permission", Value::make<VT::Permission>(vt::Permission::Private));
  add("variability", Value::make<VT::Variability>(vt::Variability::Uniform));
  // The keys are out of alphabetical order, one is a prefix of another, and one value is itself a
  // dictionary.
  add("dict", Value::make<VT::Dictionary>(
                  dict({{"b", Value::make<VT::Int>(1)},
                        {"a", Value::make<VT::Dictionary>(dict({{"x", Value::make<VT::Double>(2)}}))},
                        {"ab", Value::make<VT::String>("s")}})));
  sdf::ListOp<tf::Token> tokens_op;
  tokens_op.prepended_items = {T("p")};
  tokens_op.deleted_items = {T("d"), T("e")};
  add("tokenListOp", Value::make<VT::TokenListOp>(tokens_op));
  sdf::ListOp<std::string> strings_op;
  strings_op.is_explicit = true;
  strings_op.explicit_items = {"one", "two"};
  add("stringListOp", Value::make<VT::StringListOp>(strings_op));
  sdf::ListOp<Path> paths_op;
  paths_op.appended_items = {P("/Other/Target.rel"), P("/A")};
  add("pathListOp", Value::make<VT::PathListOp>(paths_op));
  sdf::ListOp<sdf::Reference> refs;
  // The first reference fills every member, including the custom data, and the second leaves them
  // all empty or default.
  refs.prepended_items = {
      sdf::Reference{"./r.usda", P("/Model"), {10, 2}, dict({{"k", Value::make<VT::Bool>(true)}})},
      sdf::Reference{"", P(""), {}, {}}};
  add("references", Value::make<VT::ReferenceListOp>(refs));
  sdf::ListOp<int32_t> ints_op;
  // The repeated 3 has to survive, so the lists cannot be stored as sets.
  ints_op.added_items = {3, 3, -1};
  add("intListOp", Value::make<VT::IntListOp>(ints_op));
  sdf::ListOp<int64_t> i64_op;
  i64_op.ordered_items = {int64_t{1} << 40};
  add("int64ListOp", Value::make<VT::Int64ListOp>(i64_op));
  sdf::ListOp<uint32_t> u_op;
  // The explicit flag is the only content here. An explicit empty list differs from a list op that
  // says nothing, so the flag has to be stored apart from the items.
  u_op.is_explicit = true;
  add("uintListOp", Value::make<VT::UIntListOp>(u_op));
  sdf::ListOp<uint64_t> u64_op;
  u64_op.appended_items = {7};
  add("uint64ListOp", Value::make<VT::UInt64ListOp>(u64_op));
  sdf::ListOp<sdf::Payload> payloads;
  payloads.appended_items = {sdf::Payload{"p.usdc", P("/P"), {1, 1}}};
  add("payloads", Value::make<VT::PayloadListOp>(payloads));
  add("payload", Value::make<VT::Payload>(sdf::Payload{"q.usda", P("/Q"), {0, 0.5}}));
  add("paths", Value::make<VT::PathVec>(std::vector<Path>{P("/A/B"), P("/C.attr")}));
  add("relocates", Value::make<VT::Relocates>(sdf::Relocates{{P("/A/B"), P("/A/C")}}));
  vt::VariantSelectionMap sel;
  sel["shading"] = "red";
  sel["lod"] = "high";
  add("variants", Value::make<VT::VariantSelectionMap>(sel));
  // The samples have three different types, one of them a block, so the type is kept per sample
  // and not once for the series.
  add("samples", Value::make<VT::TimeSamples>(
                     vt::TimeSamples{{1, Value::make<VT::Float>(1)},
                                     {2, Value::make<VT::Vec3fVec>(std::vector<gf::Vec3f>{{{1, 1, 1}}})},
                                     {3, Value::make<VT::ValueBlock>()}}));
  add("offsets", Value::make<VT::LayerOffsetVec>(std::vector<sdf::LayerOffset>{{1, 2}, {3, 4}}));
  add("block", Value::make<VT::ValueBlock>());
  // This is a value of type VT::Value, unlike the default-constructed Value(), which the writer
  // refuses.
  add("value", Value::make<VT::Value>());
  add("unregistered", Value::make<VT::UnregisteredValue>("some text"));
  sdf::ListOp<std::string> unreg_op;
  unreg_op.prepended_items = {"u", "v"};
  add("unregisteredListOp", Value::make<VT::UnregisteredValueListOp>(unreg_op));
  add("unregisteredDict", Value::make<VT::UnregisteredDictionary>(dict({{"n", Value::make<VT::Int>(4)}})));
  add("timeCode", Value::make<VT::TimeCode>(vt::TimeCode{24}));
  add("timeCodes", Value::make<VT::TimeCodeVec>(std::vector<vt::TimeCode>{{1}, {2.5}}));
  add("expression", Value::make<VT::PathExpression>(sdf::PathExpression::parse("/World//Mesh")));
  add("expressions", Value::make<VT::PathExpressionVec>(sdf::PathExpression::parse_all({"/A", "/B//"})));
  return v;
}

// Builds the layer that most tests here share: a root, a prim, a variant, and one attribute that
// carries a field for every entry of every_value(). The child lists name /A and its property x, as
// a real layer would.
sdf::Data sample_layer() {
  sdf::Data d;
  d.create_spec(Path::absolute_root(), SpecType::PseudoRoot);
  d.set_field(Path::absolute_root(), "primChildren",
              Value::make<VT::TokenVec>(std::vector<tf::Token>{T("A")}));
  d.set_field(Path::absolute_root(), "subLayers",
              Value::make<VT::StringVec>(std::vector<std::string>{"sub.usda"}));
  d.create_spec(P("/A"), SpecType::Prim);
  d.set_field(P("/A"), "specifier", Value::make<VT::Specifier>(vt::Specifier::Def));
  d.set_field(P("/A"), "propertyChildren", Value::make<VT::TokenVec>(std::vector<tf::Token>{T("x")}));
  d.create_spec(P("/A.x"), SpecType::Attribute);
  // The temporary list lives as long as the loop, so its values can be moved out.
  for (auto& [name, value] : every_value()) d.set_field(P("/A.x"), name, std::move(value));
  d.create_spec(P("/A{v=one}"), SpecType::Variant);
  d.set_field(P("/A{v=one}"), "specifier", Value::make<VT::Specifier>(vt::Specifier::Def));
  return d;
}

using test::expect_same_layer;

// Copies the bytes out of the view, so the result can be compared, or handed to a reader, without
// depending on the writer's buffer.
std::vector<uint8_t> to_vector(const ar::AssetBytes& b) {
  auto v = b.view();
  return {v.begin(), v.end()};
}

// Checks two results of one write: the data the writer returns, and a fresh read of a copy of the
// bytes.
TEST(BinaryLayer, EveryValueTypeRoundTrips) {
  sdf::Data layer = sample_layer();
  auto written = write_to_buffer(layer);
  ASSERT_TRUE(written) << error_chain(written.error());
  expect_same_layer(layer, *written->data);
  auto read = read_crate(ar::AssetBytes(to_vector(written->bytes)));
  ASSERT_TRUE(read) << error_chain(read.error());
  expect_same_layer(layer, **read);
}

// Equal input has to give equal bytes, whether it comes from the in-memory layer or from the
// binary data that a write returned.
TEST(BinaryLayer, WritingIsDeterministicAndStableThroughARead) {
  sdf::Data layer = sample_layer();
  auto first = write_to_buffer(layer);
  auto second = write_to_buffer(layer);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(to_vector(first->bytes), to_vector(second->bytes));
  auto again = write_to_buffer(*first->data);
  ASSERT_TRUE(again);
  EXPECT_EQ(to_vector(first->bytes), to_vector(again->bytes));
  // write() goes through an output object rather than a buffer, and has to produce the same bytes
  // as write_to_buffer().
  ar::MemoryOutput out;
  ASSERT_TRUE(write(layer, out));
  EXPECT_EQ(out.bytes(), to_vector(first->bytes));
}

// Table indices follow from the order in which things are first interned, so a change to that
// order changes the bytes written.
TEST(BinaryLayer, WriterTablesFollowTheInterningOrder) {
  sdf::Data d;
  d.create_spec(Path::absolute_root(), SpecType::PseudoRoot);
  d.set_field(Path::absolute_root(), "primChildren",
              Value::make<VT::TokenVec>(std::vector<tf::Token>{T("B"), T("C")}));
  auto w = write_layer_to_memory(d);
  ASSERT_TRUE(w);
  const CrateTables& t = w->second;
  // The field's value is interned before its name: B and C come first, then primChildren.
  EXPECT_EQ(t.tokens, (std::vector<std::string>{"B", "C", "primChildren"}));
  ASSERT_EQ(t.fields.size(), 1u);
  EXPECT_EQ(type_of(t.fields[0].rep), crate_type::TokenVector);
  // A token vector has a type code of its own, so the array flag stays clear although it holds
  // several tokens.
  EXPECT_FALSE(is_array(t.fields[0].rep));
  std::vector<std::string> names;
  for (const auto& s : t.sections) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"TOKENS", "STRINGS", "FIELDS", "FIELDSETS", "PATHS", "SPECS"}));
  const auto& bytes = w->first;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 11),
            (std::vector<uint8_t>{0x50, 0x58, 0x52, 0x2D, 0x55, 0x53, 0x44, 0x43, 0, 12, 0}));

  // Ancestors without specs enter the path table; equal inline fields share a record.
  sdf::Data e;
  e.create_spec(P("/A/B/C"), SpecType::Prim);
  e.create_spec(P("/D"), SpecType::Prim);
  for (const char* p : {"/A/B/C", "/D"}) e.set_field(P(p), "active", Value::make<VT::Bool>(true));
  auto w2 = write_layer_to_memory(e);
  ASSERT_TRUE(w2);
  std::vector<std::string> paths;
  for (const auto& p : w2->second.paths) paths.emplace_back(p.str());
  // /, /A and /A/B have no specs here but are still listed, each parent ahead of its children.
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/A", "/A/B", "/A/B/C", "/D"}));
  EXPECT_EQ(w2->second.fields.size(), 1u);
  // The two specs share field record 0, yet each writes its own field set, ended by the marker.
  // Equal field sets are therefore not merged, while equal inline fields are.
  EXPECT_EQ(w2->second.fieldsets, (std::vector<uint32_t>{0, kEndOfFieldSet, 0, kEndOfFieldSet}));
}

// The child list is written under the token "properties" and shown again as propertyChildren.
// Callers see just the second name, while the token table holds the first.
TEST(BinaryLayer, ChildListFieldsAndTheirStoredNames) {
  sdf::Data layer = sample_layer();
  auto w = write_to_buffer(layer);
  ASSERT_TRUE(w);
  const CrateData& data = *w->data;
  EXPECT_TRUE(data.has_field(P("/A"), "propertyChildren"));
  EXPECT_FALSE(data.has_field(P("/A"), "properties"));
  auto type = [&](const char* path, const char* field) {
    // Unwraps both the result and the optional inside it, so it may be asked only for fields that
    // are present.
    return *data.field_value_type(P(path), field).value();
  };
  EXPECT_EQ(type("/", "subLayers"), VT::StringVec);
  EXPECT_EQ(type("/A.x", "timeCodes"), VT::TimeCodeVec);
  EXPECT_EQ(type("/A.x", "expressions"), VT::PathExpressionVec);
  EXPECT_EQ(type("/A.x", "unregistered"), VT::UnregisteredValue);
  bool stored_as_properties = false;
  for (const auto& t : data.tables().tokens) stored_as_properties |= t == "properties";
  EXPECT_TRUE(stored_as_properties);
}

// A refused value has to fail the whole write and leave output that can_read() rejects, so that a
// partial layer is not taken for a valid one.
TEST(BinaryLayer, RefusedValuesAreEncodeErrorsAndLeaveNoHeader) {
  // Wraps an integer in the given number of dictionaries, one inside the other. 32 levels are
  // accepted further down and 33 are refused.
  auto nested_dicts = [](int depth) {
    Value v = Value::make<VT::Int>(1);
    for (int i = 0; i < depth; ++i) v = Value::make<VT::Dictionary>(dict({{"d", std::move(v)}}));
    return v;
  };
  struct Case {
    Value value;
    std::string error;
  } cases[] = {
      {Value(), "cannot encode: Value::None cannot be serialized to USDC"},
      {Value::make<VT::Opaque>(), "cannot encode: an opaque value is never serialized"},
      {Value::make<VT::Path>(P("/A")),
       "cannot encode: no value type holds a single path; a layer holds a path vector"},
      {Value::make<VT::ValueVec>(std::vector<Value>{}),
       "cannot encode: Value::ValueVec cannot be serialized to USDC (the binary format lacks a "
       "heterogeneous-array "
       "type)"},
      {nested_dicts(33), "cannot encode: values nested more than 32 deep"},
  };
  for (auto& c : cases) {
    sdf::Data d;
    d.create_spec(P("/A"), SpecType::Prim);
    d.set_field(P("/A"), "f", c.value);
    ar::MemoryOutput out;
    auto r = write(d, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    // Bytes may have been written before the failure, so the check is that they are not recognized
    // as a layer, not that there are none.
    EXPECT_FALSE(can_read(out.bytes()));
  }
  sdf::Data ok;
  ok.create_spec(P("/A"), SpecType::Prim);
  ok.set_field(P("/A"), "f", nested_dicts(32));
  auto w = write_to_buffer(ok);
  ASSERT_TRUE(w);
  auto back = read_crate(ar::AssetBytes(to_vector(w->bytes)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back.value()->require_field(P("/A"), "f").has_value());
}

TEST(BinaryLayer, BlobTooLargeForOneBlockIsAnEncodeError) {
  sdf::Data d;
  d.create_spec(P("/A"), SpecType::Prim);
  // The first delta is 7 and the other 63 are 0, so the common delta is 0. That codes to 4 bytes
  // for it, 64 / 4 = 16 code bytes and 1 byte for the 7, in all 21, one above the limit of 20.
  d.set_field(P("/A"), "f", Value::make<VT::IntVec>(std::vector<int32_t>(64, 7)));
  // The limit is passed in, so a small array is enough to reach the refusal. It is checked against
  // the integer-coded bytes, before LZ4.
  auto r = write_with_block_limit(d, 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "cannot encode: a blob of 21 bytes is too large for one LZ4 block (at most 20)");
}

TEST(BinaryLayer, PropertyNamedLikeTokenZeroKeepsItsPropertyMark) {
  // "x" is token 0 (the first field's value), and also the name of a property.
  sdf::Data d;
  d.create_spec(Path::absolute_root(), SpecType::PseudoRoot);
  d.set_field(Path::absolute_root(), "defaultPrim", Value::make<VT::Token>(T("x")));
  d.create_spec(P("/A.x"), SpecType::Attribute);
  // /A.x and /A/x differ only in whether x is a property. Zero has no distinct negative, so a mark
  // carried by the sign of the token index alone would be lost here and both paths would read back
  // the same.
  d.create_spec(P("/A/x"), SpecType::Prim);
  auto w = write_to_buffer(d);
  ASSERT_TRUE(w);
  // The case depends on x being token 0, so this is checked first; otherwise the test could pass
  // without reaching it.
  EXPECT_EQ(w->data->tables().tokens[0], "x");
  auto back = read_crate(ar::AssetBytes(to_vector(w->bytes)));
  ASSERT_TRUE(back) << error_chain(back.error());
  // /A is the parent of both paths but has no spec, so it is not listed.
  EXPECT_EQ((*back)->spec_paths(), (std::vector<Path>{P("/"), P("/A.x"), P("/A/x")}));
}

TEST(BinaryLayer, LargeSharedBuffersAreAdvisedAroundTheRead) {
  // A buffer that records the access advice it is given.
  struct Recorder final : ar::SharedBuffer {
    std::vector<uint8_t> bytes_;
    // advise() is const in the interface, so the record has to be mutable.
    mutable std::vector<std::array<uint64_t, 3>> advice;
    std::span<const uint8_t> bytes() const override { return bytes_; }
    void advise(uint64_t start, uint64_t end, int a) const override {
      advice.push_back({start, end, static_cast<uint64_t>(a)});
    }
  };
  sdf::Data d;
  d.create_spec(P("/A"), SpecType::Prim);
  d.set_field(P("/A"), "f", Value::make<VT::UcharVec>(std::vector<uint8_t>(1 << 20, 7)));
  auto w = write_to_buffer(d);
  ASSERT_TRUE(w);
  // The test keeps its own share of the buffer, so the record can still be examined after the
  // read.
  auto rec = std::make_shared<Recorder>();
  rec->bytes_.assign(100, 0);  // the layer starts 100 bytes into the buffer
  auto layer = to_vector(w->bytes);
  rec->bytes_.insert(rec->bytes_.end(), layer.begin(), layer.end());
  uint64_t end = rec->bytes_.size();
  auto read = read_crate(ar::AssetBytes(rec, 100, end));
  ASSERT_TRUE(read) << error_chain(read.error());
  expect_same_layer(d, **read);
  const auto& t = (*read)->tables();
  // Section positions count from the start of the layer, not of the buffer, which is why 100 is
  // added to them below. The range runs from the start of the first section to the end of the
  // last.
  uint64_t first = t.sections.front().start, last = t.sections.back().start + t.sections.back().size;
  // The order matters: advice 1 for the whole layer, then 2 for the sections, and at the end 0 for
  // the whole layer again. Each range stays within the layer and leaves the 100 bytes before it
  // alone.
  EXPECT_EQ(rec->advice, (std::vector<std::array<uint64_t, 3>>{
                             {100, end, 1}, {100 + first, 100 + last, 2}, {100, end, 0}}));
}

// Arrays past the size where the reader asks for huge pages, through each
// way of storing them: plain, integer-coded, floats as integers, floats
// through a table.
TEST(BinaryLayer, LargeArraysReadBackWhole) {
  // With 2^21 elements the arrays take from 8 MiB (ints, integral) to 24 MiB (points) in memory.
  constexpr size_t n = size_t{1} << 21;
  std::vector<gf::Vec3f> points(n);
  std::vector<int32_t> ints(n);
  std::vector<int64_t> wide(n);
  std::vector<float> integral(n);
  std::vector<double> few(n);
  for (size_t i = 0; i < n; ++i) {
    const auto f = static_cast<float>(i);
    points[i] = gf::Vec3f{{f * 0.5f, -f, f + 0.25f}};
    // 7919 is odd and n a power of two, so the product modulo n takes each value once. The usual
    // delta is 7919, and each wrap gives 7919 - n, which needs four bytes.
    ints[i] = static_cast<int32_t>((i * 7919) % n) - 1000;
    // The squares make each delta different (-5, then 1, 3, 5 and so on), so almost no element is
    // covered by the common delta.
    wide[i] = static_cast<int64_t>(i * i) - 5;
    // These are whole numbers below 5000, so each float can be stored exactly as an integer.
    integral[i] = static_cast<float>(i % 5000);
    // There are just seven distinct values, from 0 to 3 in steps of 0.5. The halves rule out
    // storing them as integers, which leaves the table.
    few[i] = static_cast<double>(i % 7) * 0.5;
  }
  sdf::Data d;
  d.create_spec(P("/A"), SpecType::Prim);
  d.set_field(P("/A"), "points", Value::make<VT::Vec3fVec>(std::move(points)));
  d.set_field(P("/A"), "ints", Value::make<VT::IntVec>(std::move(ints)));
  d.set_field(P("/A"), "wide", Value::make<VT::Int64Vec>(std::move(wide)));
  d.set_field(P("/A"), "integral", Value::make<VT::FloatVec>(std::move(integral)));
  d.set_field(P("/A"), "few", Value::make<VT::DoubleVec>(std::move(few)));
  auto w = write_to_buffer(d);
  ASSERT_TRUE(w);
  auto read = read_crate(ar::AssetBytes(to_vector(w->bytes)));
  ASSERT_TRUE(read) << error_chain(read.error());
  expect_same_layer(d, **read);
}

// The second write fails on an empty value, and the file from the first has to be still there and
// whole.
TEST(BinaryLayer, WriteFileReplacesTheTargetWhole) {
  test_support::TempDir dir;
  auto path = dir / "layer.usdc";
  sdf::Data layer = sample_layer();
  ASSERT_TRUE(write_file(layer, path));
  sdf::Data bad;
  bad.create_spec(P("/A"), SpecType::Prim);
  bad.set_field(P("/A"), "f", Value());
  ASSERT_FALSE(write_file(bad, path));
  auto file = ar::FileAsset::open(path);
  ASSERT_TRUE(file);
  // Taking the bytes uses up the opened asset, hence the move.
  auto bytes = std::move(**file).into_bytes();
  ASSERT_TRUE(bytes);
  auto read = read_crate(std::move(*bytes));
  ASSERT_TRUE(read);
  expect_same_layer(layer, **read);
  // The layer has to be the only entry in the directory, so neither the successful nor the failed
  // write may leave a temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The steps build on each other: each check sees all edits made before it, so their order cannot
// be changed freely.
TEST(BinaryLayerData, EditsSitBesideTheFileFields) {
  sdf::Data layer = sample_layer();
  auto w = write_to_buffer(layer);
  ASSERT_TRUE(w);
  CrateData& d = *w->data;
  const Path a = P("/A");
  d.set_field(a, "specifier", Value::make<VT::Specifier>(vt::Specifier::Over));
  auto got = d.get_field(a, "specifier");
  // The outer result tells whether the lookup worked and the inner optional whether the field
  // exists, so both are tested before the value is used.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(*(*got)->get().get<VT::Specifier>(), vt::Specifier::Over);
  // The erase has to hide the stored field as well as drop the edit. Removing the edit alone would
  // bring the original Def back into view.
  d.erase_field(a, "specifier");
  EXPECT_FALSE(d.has_field(a, "specifier"));
  EXPECT_FALSE(d.get_field(a, "specifier").value().has_value());
  EXPECT_EQ(d.list_fields(a), (std::vector<std::string>{"propertyChildren"}));
  std::string_view names[] = {"specifier", "propertyChildren"};
  // The result is a bit mask with bit i for names[i], not a count. Only names[1] is present, which
  // gives 1 << 1 = 2.
  EXPECT_EQ(d.has_fields(a, names), 2u);

  d.set_field(a, "kind", Value::make<VT::Token>(T("group")));
  // A field added by an edit is listed after those from the file.
  EXPECT_EQ(d.list_fields(a), (std::vector<std::string>{"propertyChildren", "kind"}));
  d.erase_field(a, "kind");
  EXPECT_EQ(d.list_fields(a), (std::vector<std::string>{"propertyChildren"}));

  // Setting a field on a path without a spec does not create one, and the path goes on listing no
  // fields.
  d.set_field(P("/Nowhere"), "kind", Value::make<VT::Token>(T("group")));
  EXPECT_FALSE(d.has_spec(P("/Nowhere")));
  EXPECT_EQ(d.list_fields(P("/Nowhere")), std::nullopt);

  d.create_spec(a, SpecType::Relationship);
  EXPECT_EQ(d.spec_type(a), SpecType::Relationship);
  // Creating a spec over an existing one replaces it: the type changes and the fields from the
  // file are gone. The list is empty but present, unlike the nullopt for a path with no spec.
  EXPECT_EQ(d.list_fields(a), std::vector<std::string>{});
  d.erase_spec(a);
  EXPECT_FALSE(d.has_spec(a));
  // get_field reports an absent field as an empty optional, while require_field turns it into an
  // error that names the field and the path.
  auto missing = d.require_field(P("/A.x"), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "no field nope at /A.x");
}

}  // namespace
}  // namespace rovuvirod::usd::usdc
