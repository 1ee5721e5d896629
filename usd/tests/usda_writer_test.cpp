// The writer over layer data built in code: the selection and order rules
// that text fixtures cannot reach, errors, and the sinks.
#include <gtest/gtest.h>

#include <string>

#include "rovuvirod/usd/usda/text_format.h"
#include "rovuvirod/usd/vt/reference.h"
#include "usda/writer.h"

namespace rovuvirod::usd::usda {
namespace {

using VT = vt::ValueType;
using vt::Value;

sdf::Path P(std::string_view text) {
  return sdf::Path::from_text_unchecked(text);
}

std::vector<tf::Token> tokens(std::initializer_list<std::string_view> names) {
  std::vector<tf::Token> out;
  for (auto n : names) out.push_back(tf::Token::from_str(n));
  return out;
}

// Errors are folded into the returned text, which lets each test compare one string whether the
// write succeeds or fails.
std::string text_of(const sdf::LayerData& data) {
  auto bytes = write_to_bytes(data);
  if (!bytes) return "error: " + bytes.error().display();
  return std::string(bytes->begin(), bytes->end());
}

// The returned reference is used up before the next spec is created. The tests in this file keep
// to that order, so none of them relies on a reference surviving a later create_spec_mut.
sdf::SpecData& root(sdf::Data& d) {
  return d.create_spec_mut(sdf::Path::absolute_root(), sdf::SpecType::PseudoRoot);
}

TEST(Writer, LayerWithoutRootSpecIsTheHeaderAndAnEmptyLine) {
  sdf::Data d;
  EXPECT_EQ(text_of(d), "#usda 1.0\n\n");
}

TEST(Writer, LayerMetadataSelectionAndOrder) {
  sdf::Data d;
  auto& r = root(d);
  // Layer relocates come out in the order stored here, /B before /A; the relocates of a prim are
  // sorted instead.
  r.set_field_by_name("layerRelocates",
                      Value::make<VT::Relocates>(sdf::Relocates{{P("/B"), P("/C")}, {P("/A"), P("/D")}}));
  r.set_field_by_name("apple", Value::make<VT::Int>(1));
  // The name "b@c" contains the delimiter, so it is written between triple signs as @@@b@c@@@.
  r.set_field_by_name("subLayers", Value::make<VT::StringVec>(std::vector<std::string>{"a", "b@c", "d"}));
  // There is one offset for three sublayers: the first gets it and the others are written without
  // one. The scale of 1 is left out as well.
  r.set_field_by_name("subLayerOffsets",
                      Value::make<VT::LayerOffsetVec>(std::vector<sdf::LayerOffset>{{5, 1}}));
  // Layer fields sort with capitals first, so Zed precedes apple; the comment comes before both,
  // as a bare string.
  r.set_field_by_name("Zed", Value::make<VT::Int>(2));
  r.set_field_by_name("comment", Value::make<VT::String>("c"));
  // An empty documentation string, a false hasOwnedSubLayers and an order list with a single name
  // all leave no trace in the output.
  r.set_field_by_name("documentation", Value::make<VT::String>(""));
  r.set_field_by_name("hasOwnedSubLayers", Value::make<VT::Bool>(false));
  r.set_field_by_name("primOrder", Value::make<VT::TokenVec>(tokens({"B"})));
  // This list decides the order of the prims, not the order in which their specs are created
  // below.
  r.set_field_by_name("primChildren", Value::make<VT::TokenVec>(tokens({"B", "A"})));
  d.create_spec_mut(P("/A"), sdf::SpecType::Prim);
  // The type __AnyType__ is written as no type at all, and a prim without a specifier comes out as
  // def.
  d.create_spec_mut(P("/B"), sdf::SpecType::Prim)
      .set_field_by_name("typeName", Value::make<VT::Token>(tf::Token::from_static("__AnyType__")));
  EXPECT_EQ(
      text_of(d),
      "#usda 1.0\n(\n    \"c\"\n    Zed = 2\n    apple = 1\n    subLayers = [\n        @a@ (offset = 5),\n"
      "        @@@b@c@@@,\n        @d@\n    ]\n    relocates = {\n        </B>: </C>, \n        </A>: </D>\n"
      "    }\n)\n\ndef \"B\"\n{\n}\n\ndef \"A\"\n{\n}\n\n");
}

TEST(Writer, RootReorderNeedsTwoNames) {
  sdf::Data d;
  // With two names the reorder line appears, even though the layer has no prims.
  root(d).set_field_by_name("primOrder", Value::make<VT::TokenVec>(tokens({"B", "A"})));
  EXPECT_EQ(text_of(d), "#usda 1.0\n\nreorder rootPrims = [\"B\", \"A\"]\n\n");
}

TEST(Writer, MetadataEntriesByWordAndKind) {
  sdf::Data d;
  root(d).set_field_by_name("primChildren", Value::make<VT::TokenVec>(tokens({"A"})));
  auto& a = d.create_spec_mut(P("/A"), sdf::SpecType::Prim);
  a.set_field_by_name("specifier", Value::make<VT::Specifier>(vt::Specifier::Over));
  // A comment is written as a bare string just when it holds one; an Int falls back to a named
  // entry, still ahead of the others.
  a.set_field_by_name("comment", Value::make<VT::Int>(7));
  a.set_field_by_name("displayUnit", Value::make<VT::Token>(tf::Token::from_static("cm")));
  a.set_field_by_name("Beta", Value::make<VT::Bool>(true));
  // Prim metadata ignores case and compares digits by value: alpha2, alpha10, Beta. Sorting by
  // bytes would give Beta, alpha10, alpha2.
  a.set_field_by_name("alpha2", Value::make<VT::Double>(0.5));
  a.set_field_by_name("alpha10", Value::make<VT::Double>(1.5));
  sdf::ListOp<std::string> names;
  // The repeated name is written once, and a single item needs no brackets: variantSets = "a".
  names.explicit_items = {"a", "a"};
  names.is_explicit = true;
  a.set_field_by_name("variantSetNames", Value::make<VT::StringListOp>(names));
  sdf::ListOp<sdf::Reference> refs;
  // Explicit but empty means the list is deliberately cleared, which is written as None and not
  // left out.
  refs.is_explicit = true;
  a.set_field_by_name("references", Value::make<VT::ReferenceListOp>(refs));
  // Paths are written relative to the prim and sorted by source, so </A/B> comes before </A/C/D>.
  // Of the two entries with the source /A/B the first one wins, and the target /A/Y is dropped.
  a.set_field_by_name("relocates",
                      Value::make<VT::Relocates>(sdf::Relocates{
                          {P("/A/C/D"), P("/A/E")}, {P("/A/B"), P("/A/X")}, {P("/A/B"), P("/A/Y")}}));
  EXPECT_EQ(
      text_of(d),
      "#usda 1.0\n\nover \"A\" (\n    comment = 7\n    alpha2 = 0.5\n    alpha10 = 1.5\n    Beta = true\n"
      "    displayUnit = cm\n    references = None\n    relocates = {\n        <B>: <X>, \n        <C/D>: "
      "<E>\n"
      "    }\n    variantSets = \"a\"\n)\n{\n}\n\n");
}

TEST(Writer, PropertyLinesFollowWhatTheSpecCarries) {
  sdf::Data d;
  root(d).set_field_by_name("primChildren", Value::make<VT::TokenVec>(tokens({"A"})));
  auto& a = d.create_spec_mut(P("/A"), sdf::SpecType::Prim);
  // Properties are written sorted by name, c p r s u, whatever the order in this list.
  a.set_field_by_name("propertyChildren", Value::make<VT::TokenVec>(tokens({"s", "c", "r", "u", "p"})));
  auto& s = d.create_spec_mut(P("/A.s"), sdf::SpecType::Attribute);
  // Type names are mapped to their text form, Vec3f to float3 and Point to point3d; an unknown
  // one, like nosuchtype below, is written as it stands.
  s.set_field_by_name("typeName", Value::make<VT::Token>(tf::Token::from_static("Vec3f")));
  // With nothing but samples, s gets no separate declaration line; c below, which is custom, gets
  // a declaration and then its samples.
  s.set_field_by_name("timeSamples",
                      Value::make<VT::TimeSamples>(vt::TimeSamples{{2, Value::make<VT::Vec3f>()}}));
  auto& c = d.create_spec_mut(P("/A.c"), sdf::SpecType::Attribute);
  c.set_field_by_name("typeName", Value::make<VT::Token>(tf::Token::from_static("Point")));
  c.set_field_by_name("custom", Value::make<VT::Bool>(true));
  c.set_field_by_name("variability", Value::make<VT::Variability>(vt::Variability::Uniform));
  c.set_field_by_name("timeSamples",
                      Value::make<VT::TimeSamples>(vt::TimeSamples{{1, Value::make<VT::ValueBlock>()}}));
  // A relationship that states no variability is written as varying, while the uniform one below
  // is written as plain rel.
  d.create_spec_mut(P("/A.r"), sdf::SpecType::Relationship);
  auto& u = d.create_spec_mut(P("/A.u"), sdf::SpecType::Relationship);
  u.set_field_by_name("variability", Value::make<VT::Variability>(vt::Variability::Uniform));
  sdf::ListOp<sdf::Path> targets;
  targets.is_explicit = true;
  u.set_field_by_name("targetPaths", Value::make<VT::PathListOp>(targets));
  auto& p = d.create_spec_mut(P("/A.p"), sdf::SpecType::Attribute);
  p.set_field_by_name("typeName", Value::make<VT::Token>(tf::Token::from_static("nosuchtype")));
  EXPECT_EQ(text_of(d),
            "#usda 1.0\n\ndef \"A\"\n{\n    custom uniform point3d c\n    uniform point3d c.timeSamples = {\n"
            "        1: None,\n    }\n    nosuchtype p\n    varying rel r\n    float3 s.timeSamples = {\n"
            "        2: (0, 0, 0),\n    }\n    rel u = None\n}\n\n");
}

TEST(Writer, ErrorsNameThePath) {
  sdf::Data d;
  root(d).set_field_by_name("primChildren", Value::make<VT::TokenVec>(tokens({"A"})));
  auto& a = d.create_spec_mut(P("/A"), sdf::SpecType::Prim);
  a.set_field_by_name("propertyChildren", Value::make<VT::TokenVec>(tokens({"x"})));
  EXPECT_EQ(text_of(d), "error: cannot encode: property path /A.x has no spec");
  // Each step mends the previous error and uncovers the next one: no spec, then no typeName, then
  // a spec of the wrong type.
  d.create_spec_mut(P("/A.x"), sdf::SpecType::Attribute);
  EXPECT_EQ(text_of(d), "error: cannot encode: attribute /A.x missing typeName");
  // Creating a spec at a path that already has one gives that path the new type.
  d.create_spec_mut(P("/A.x"), sdf::SpecType::Prim);
  EXPECT_EQ(text_of(d), "error: cannot encode: unsupported property spec type Prim at /A.x");
}

TEST(Writer, ChildrenThatDoNotDescendAndDeepNestingFailCleanly) {
  // The child name "." resolves to /A itself, so following it would visit the same prim again and
  // again. The writer checks that each child path lies below its parent and reports an error.
  auto parsed = parse_layer("#usda 1.0\ndef \"A\" { def \".\" {} }");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(text_of(*parsed), "error: cannot encode: prim path /A does not lie below /A");

  std::string deep = "#usda 1.0\n";
  // Exactly 256 levels are still accepted, by the reader as well as the writer.
  for (int i = 0; i < 256; ++i) deep += "def \"A\" {";
  for (int i = 0; i < 256; ++i) deep += "}";
  auto limit = parse_layer(deep);
  ASSERT_TRUE(limit);
  EXPECT_EQ(text_of(*limit).substr(0, 20), "#usda 1.0\n\ndef \"A\"\n{");

  sdf::Data d;
  root(d).set_field_by_name("primChildren", Value::make<VT::TokenVec>(tokens({"A"})));
  std::string path;
  // Specs made in code go past the reader, so the writer's own depth limit is what gets tested.
  // The deepest prim names a child that has no spec, but the limit is reached long before that.
  for (int i = 0; i < 300; ++i) {
    path += "/A";
    d.create_spec_mut(P(path), sdf::SpecType::Prim)
        .set_field_by_name("primChildren", Value::make<VT::TokenVec>(tokens({"A"})));
  }
  EXPECT_EQ(text_of(d), "error: cannot encode: prims and variants nest deeper than 256 levels");
}

TEST(Writer, SplineLines) {
  // Keys that are not given stay absent from the dictionary, so the writer has to supply the zeros
  // seen for the missing tangents.
  auto knot = [](double time, double value, std::string_view next,
                 std::optional<double> width = std::nullopt) {
    vt::Dictionary k;
    k.insert("time", Value::make<VT::Double>(time));
    k.insert("value", Value::make<VT::Double>(value));
    k.insert("nextInterpolationMode", Value::make<VT::Token>(tf::Token::from_str(next)));
    if (width) k.insert("postTangentWidth", Value::make<VT::Double>(*width));
    return Value::make<VT::Dictionary>(std::move(k));
  };
  vt::Dictionary loop;
  // The loop counts are stored as doubles but written as whole numbers: 2.7 is cut to 2, and
  // -1e30, beyond the range of int64, stops at its lowest value.
  for (auto [key, v] : {std::pair{"protoStart", 0.0},
                        {"protoEnd", 0.0},
                        {"numPreLoops", 2.7},
                        {"numPostLoops", -1e30},
                        {"valueOffset", 0.0}})
    loop.insert(key, Value::make<VT::Double>(v));
  vt::Dictionary pre;
  pre.insert("mode", Value::make<VT::Token>(tf::Token::from_static("looprepeat")));
  vt::Dictionary post;
  post.insert("mode", Value::make<VT::Token>(tf::Token::from_static("sloped")));
  post.insert("slope", Value::make<VT::Double>(0.5));
  vt::Dictionary note;
  note.insert("tag", Value::make<VT::Int>(1));
  vt::Dictionary custom;
  // The key is the knot's time as text, so this note is attached to the knot at time 1.
  custom.insert("1", Value::make<VT::Dictionary>(note));
  vt::Dictionary spline;
  spline.insert("curveType", Value::make<VT::Token>(tf::Token::from_static("hermite")));
  spline.insert("preExtrapolation", Value::make<VT::Dictionary>(pre));
  spline.insert("postExtrapolation", Value::make<VT::Dictionary>(post));
  spline.insert("loopParameters", Value::make<VT::Dictionary>(loop));
  // Knots are written by time, and equal times keep their given order: the two knots at 3 come out
  // with value 1 first and then 4.
  spline.insert("knots", Value::make<VT::ValueVec>(std::vector<Value>{
                             knot(3, 1, "held"), knot(1, 2, "curve", 0.0), knot(3, 4, "linear")}));
  spline.insert("knotCustomData", Value::make<VT::Dictionary>(custom));

  MemorySink sink;
  BufferedWriter out(sink);
  // The writer starts at indent level 1, so the lines inside the braces stand at level 2, eight
  // spaces in, and the closing brace at level 1.
  TextWriter w{{}, out, 1};
  ASSERT_TRUE(write_spline(w, spline));
  // Written bytes may still wait in the buffer, so the sink is complete just after this flush.
  ASSERT_TRUE(out.flush_buffer());
  EXPECT_EQ(sink.view(),
            "{\n        hermite,\n        pre: loop repeat,\n        post: sloped(0.5),\n"
            "        loop: (0, 0, 2, -9223372036854775808, 0),\n"
            "        1: 2; pre (0); post curve (0); { int tag = 1 },\n"
            "        3: 1; pre (0); post held,\n        3: 4; post linear,\n    }");
}

// A sink that takes at most `limit` bytes a call and fails after `budget` calls.
class TrickleSink final : public TextSink {
 public:
  TrickleSink(size_t limit, int budget) : limit_(limit), budget_(budget) {}
  common::Result<Written> write(std::string_view bytes) override {
    // Interrupted calls use up the budget too. Zero bytes without the interrupt flag means that
    // the sink takes no more, which the caller must report and not retry.
    if (budget_-- <= 0) return Written{0, false};
    // After each write that takes bytes, the next call reports an interrupt; the first call
    // therefore succeeds.
    if (interrupt_next_) {
      interrupt_next_ = false;
      return Written{0, true};
    }
    interrupt_next_ = true;
    size_t n = std::min(limit_, bytes.size());
    got += bytes.substr(0, n);
    return Written{n, false};
  }
  common::Status flush() override { return {}; }
  std::string got;

 private:
  size_t limit_;
  int budget_;
  bool interrupt_next_ = false;
};

TEST(Writer, SinkRetriesInterruptsAndReportsWriteZero) {
  sdf::Data d;
  root(d).set_field_by_name("primChildren", Value::make<VT::TokenVec>(tokens({"A"})));
  d.create_spec_mut(P("/A"), sdf::SpecType::Prim);
  // The expected text is 24 bytes, so at three a call it takes eight writes with interrupts
  // between them, far below the budget.
  TrickleSink slow(3, 1000);
  ASSERT_TRUE(write(d, slow));
  EXPECT_EQ(slow.got, text_of(d));

  TrickleSink stuck(3, 2);  // one write, one interrupt, then zero bytes
  auto r = write(d, stuck);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "failed to write the buffered data");
  EXPECT_EQ(stuck.got, "#us");
}

TEST(TextFormat, RecognitionAndReading) {
  // Spaces, tabs, line ends and form feeds may come before the header, but not a vertical tab. The
  // word #usda alone, with or without a line end, is not enough.
  EXPECT_TRUE(can_read("#usda 1.0"));
  EXPECT_TRUE(can_read(" \t\r\n\f#usda 1.0"));
  EXPECT_FALSE(can_read("#usda\n"));
  EXPECT_FALSE(can_read("#usda"));
  EXPECT_FALSE(can_read("\v#usda 1.0"));

  // The byte 0xFF never occurs in UTF-8, and the ten bytes of the first line come before it, hence
  // the 10 in the message.
  auto bad = read_bytes("#usda 1.0\n\xff", "x.usda");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid UTF-8 after byte 10");
  auto failed = read_bytes("#usda 1.0\ndef", "layers/x.usda");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "error: Unexpected end of tokens\n --> layers/x.usda:2:3\n  |\n2 | def\n"
            "  |   ^");

  sdf::Data d;
  // The layer has no prim A; neither writing nor reading asks whether the default prim exists.
  root(d).set_field_by_name("defaultPrim", Value::make<VT::Token>(tf::Token::from_static("A")));
  auto bytes = write_to_bytes(d);
  ASSERT_TRUE(bytes);
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  EXPECT_TRUE(can_read(text));
  auto back = read_bytes(text, "mem");
  ASSERT_TRUE(back);
  EXPECT_EQ(text_of(**back), text);
}

TEST(TextFormat, MemorySinkSeeksAndFillsGaps) {
  MemorySink sink;
  ASSERT_TRUE(sink.write("ab"));
  // From position 2 this would lead to -1. A refused seek leaves the position as it was.
  auto bad = sink.seek(MemorySink::Whence::Current, -3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid seek to a negative or overflowing position");
  EXPECT_EQ(sink.position(), 2u);
  // Seeking beyond the end is allowed and adds no bytes by itself; the write at position 4 then
  // fills bytes 2 and 3 with zeros.
  ASSERT_TRUE(sink.seek(MemorySink::Whence::End, 2));
  ASSERT_TRUE(sink.write("c"));
  // The length is given because the embedded zeros would otherwise end the literal after "ab".
  EXPECT_EQ(sink.view(), std::string_view("ab\0\0c", 5));
  ASSERT_TRUE(sink.seek(MemorySink::Whence::Start, 1));
  // A write in the middle replaces bytes in place and doesn't cut off what follows.
  ASSERT_TRUE(sink.write("X"));
  EXPECT_EQ(sink.view(), std::string_view("aX\0\0c", 5));
}

}  // namespace
}  // namespace rovuvirod::usd::usda
