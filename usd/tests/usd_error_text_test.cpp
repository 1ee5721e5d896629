/*
 * Checks the text, cause and error kind of the errors from layers, archives, the text and crate
 * readers, and the library error that can carry them. The tests build errors by hand, often
 * several wrappers deep, and look at them through the common tf::DynError interface. Messages
 * usually pass through wrappers unchanged, while the debug form shows the nesting and source()
 * leads to the cause. A small local error class serves as the innermost cause whose identity and
 * kind can be recognized.
 */
#include <gtest/gtest.h>

#include "rovuvirod/usd/ar/package.h"
#include "rovuvirod/usd/sdf/errors.h"
#include "rovuvirod/usd/usd/error.h"
#include "rovuvirod/usd/usda/parse_error.h"
#include "rovuvirod/usd/usdc/crate_error.h"

namespace rovuvirod::usd {
namespace {

using sdf::FieldReadError;
using sdf::LayerError;
using sdf::LayerIoError;
using sdf::LayerRegistryError;
using sdf::Path;

std::string display(const tf::DynError& e) {
  return e.display();
}
// False selects the single-line form; the multi-line form is tested separately on a parse error.
std::string debug(const tf::DynError& e) {
  std::string s;
  e.fmt_debug(s, false);
  return s;
}

// A cause with fixed texts. Its timeout kind is used by no other error built here, so seeing
// timeout on a wrapper proves that the kind came from this object.
class Leaf final : public tf::DynError {
 public:
  void fmt_display(std::string& out) const override { out += "leaf"; }
  void fmt_debug(std::string& out, bool) const override { out += "Leaf"; }
  common::ErrorKind error_kind() const override { return common::ErrorKind::timeout; }
};

// A transparent wrapper adds no text and does not appear as a cause of its own. Four of them
// around the decode error still give the decode message, and source() goes straight to the leaf.
TEST(LayerErrors, TransparentWrappersKeepMessageAndCause) {
  auto leaf = std::make_shared<const Leaf>();
  FieldReadError decode(FieldReadError::Decode{Path::from_text_unchecked("/A"), "f", leaf});
  LayerError nested{LayerRegistryError{sdf::EditError{sdf::SpecError{decode}}}};
  EXPECT_EQ(display(nested), "failed to decode field f at /A");
  // Pointers are compared, so the wrappers must share the leaf and not duplicate it.
  EXPECT_EQ(nested.source(), leaf.get());

  LayerError io(LayerIoError(tf::IoError(common::Error{common::ErrorKind::io, "disk on fire"})));
  EXPECT_EQ(display(io), "disk on fire");

  auto io_error = std::make_shared<const tf::IoError>(common::Error{common::ErrorKind::io, "denied"});
  // Unlike the transparent wrappers, Create has its own message and does not repeat the cause's
  // word denied; that is reachable only through source().
  sdf::SaveError create(sdf::SaveError::Create{"out.usda", io_error});
  EXPECT_EQ(display(create), "failed to create out.usda");
  EXPECT_EQ(create.source(), io_error.get());

  LayerRegistryError busy(LayerRegistryError::Busy{});
  EXPECT_EQ(display(busy), "the layer or its registry is in use by a borrow or an edit");
  EXPECT_EQ(busy.source(), nullptr);
  EXPECT_EQ(debug(busy), "Busy");

  sdf::SpecError empty_sel(sdf::SpecError::EmptyVariantSelection{Path::from_text_unchecked("/P"), "lod"});
  EXPECT_EQ(display(empty_sel), "the selection of variant set lod on /P is empty");
  // This text has to fail to parse for error() to be usable. The byte position counts from zero:
  // in /a/ the second slash is byte 2.
  sdf::SpecError parse(Path::parse("/a/").error());
  EXPECT_EQ(display(parse), R"(invalid path "/a/": stray `/` (at byte 2))");
  // The rows have different error types, so they are held through a base pointer and the virtual
  // display picks the text.
  struct Text {
    std::shared_ptr<tf::DynError> e;
    std::string_view text;
  } texts[] = {
      {std::make_shared<LayerIoError>(LayerIoError::Encode{"formatting failed"}),
       "cannot encode: formatting failed"},
      {std::make_shared<LayerIoError>(LayerIoError::Unrecognized{"a.usd"}),
       "no file format recognizes the content of a.usd"},
      {std::make_shared<sdf::SaveError>(sdf::SaveError::NotEditable{"a.usdc", "usdc"}),
       "cannot save layer a.usdc in place: the usdc format is not editable; use Layer::export(path) to write "
       "a new copy"},
      {std::make_shared<LayerRegistryError>(LayerRegistryError::Moved{"a", "/b/a"}),
       "layer a now resolves to /b/a, and a reload cannot move it"},
      {std::make_shared<sdf::EditError>(sdf::EditError::Rejected{"no"}), "edit rejected by sink: no"},
      {std::make_shared<FieldReadError>(FieldReadError::MissingSpec{Path::from_text_unchecked("/x")}),
       "path /x reported by spec_paths() has no spec"},
      {std::make_shared<sdf::SpecError>(sdf::SpecError::FieldType{"kind", "token"}),
       "field kind exists with non-token value"},
      {std::make_shared<sdf::SpecError>(
           vt::ValueTypeError{vt::CastError{vt::CastError::TypeMismatch, "f32", "Token"}}),
       "cannot cast Token to f32"},
  };
  for (const auto& t : texts) EXPECT_EQ(display(*t.e), t.text);
}

// Conversion may regroup the errors into fewer alternatives, but the message has to stay the same,
// and an error without a cause must not gain one.
TEST(LayerErrors, LibraryErrorKeepsTheLayerErrorsText) {
  auto leaf = std::make_shared<const Leaf>();
  auto sub_source = std::make_shared<const LayerError>(LayerError::Unresolved{"inner.usd"});
  // The order of this list is tied to the expected indices below and to the later uses of elements
  // 0, 4, 5 and 6.
  std::vector<LayerError> errors = {
      LayerError(LayerError::Unresolved{"a.usd"}),
      LayerError(LayerError::UnsupportedFormat{"/x/a.abc"}),
      LayerError(LayerIoError(LayerIoError::Unrecognized{"a.usd"})),
      LayerError(FieldReadError(FieldReadError::Missing{Path::from_text_unchecked("/A"), "f"})),
      LayerError(sdf::SublayerError(sdf::SublayerError::UnreadableAsset{"s.usd", "root.usd", sub_source})),
      LayerError(sdf::SublayerError(sdf::SublayerError::InvalidExpression{"`x`", "root.usd", "bad"})),
      LayerError(LayerRegistryError(
          FieldReadError(FieldReadError::Decode{Path::from_text_unchecked("/B"), "g", leaf}))),
      LayerError(LayerRegistryError(sdf::SaveError(sdf::SaveError::Anonymous{"anon:1:x"}))),
      LayerError(LayerRegistryError(LayerRegistryError::Busy{})),
  };
  // Several sources share an alternative: file errors and both sublayer errors land on 2, and a
  // field read error lands on 3 whether it was wrapped directly or through the registry error.
  // Other registry errors split into 4 for saving and 5 for Busy.
  std::vector<size_t> expected_alternative = {0, 1, 2, 3, 2, 2, 3, 4, 5};
  for (size_t i = 0; i < errors.size(); ++i) {
    // Text and cause are taken before the conversion, so the comparison does not depend on the
    // state of the element afterwards.
    std::string before = display(errors[i]);
    const tf::DynError* cause_before = errors[i].source();
    usd::Error e = usd::Error::from_layer_error(errors[i]);
    EXPECT_EQ(display(e), before) << i;
    EXPECT_EQ(e.v.index(), expected_alternative[i]) << i;
    // Only missing causes are compared here; the causes of elements 4 and 6 are checked by address
    // after the loop.
    if (cause_before == nullptr) {
      EXPECT_EQ(e.source(), nullptr) << i;
    }
  }
  EXPECT_EQ(display(errors[0]), "failed to resolve asset path: a.usd");
  usd::Error rejected = usd::Error::from_layer_error(errors[4]);
  EXPECT_EQ(display(rejected), "failed to read sublayer asset: s.usd (referenced by root.usd)");
  // The cause is the sublayer's own layer error, the same object that was put in, and not a copy.
  EXPECT_EQ(rejected.source(), sub_source.get());
  EXPECT_EQ(usd::Error::from_layer_error(errors[5]).source(), nullptr);
  EXPECT_EQ(usd::Error::from_layer_error(errors[6]).source(), leaf.get());
}

// What a caller can do about an error: wrappers answer with the kind of the
// error they wrap, and the library error keeps the layer error's kind.
TEST(ErrorKinds, SayWhetherToRetryRefuseOrReport) {
  using K = common::ErrorKind;
  auto leaf = std::make_shared<const Leaf>();
  // Makes an I/O error whose kind can be varied while its message stays fixed.
  auto io = [](K kind) { return tf::IoError(common::Error{kind, "os says no"}); };
  // Moves an error of any type into shared, constant storage, so that one table can hold them all
  // through the base class.
  auto ptr = [](auto e) -> std::shared_ptr<const tf::DynError> {
    return std::make_shared<const decltype(e)>(std::move(e));
  };
  const Path a = Path::from_text_unchecked("/A");
  // Not every error with a cause takes over its kind: Decode reports corrupt although its leaf
  // says timeout, whereas the LayerIoError that holds the same leaf directly answers timeout.
  // Create and UnreadableAsset also pass on the kind of their cause, giving permission_denied and
  // not_found.
  struct Case {
    std::shared_ptr<const tf::DynError> error;
    K kind;
  } cases[] = {
      {ptr(LayerError(LayerError::Unresolved{"a.usd"})), K::not_found},
      {ptr(LayerError(LayerError::UnsupportedFormat{"a.abc"})), K::unsupported},
      {ptr(LayerError(LayerIoError(io(K::unavailable)))), K::unavailable},
      {ptr(LayerError(LayerRegistryError(
           sdf::EditError(sdf::SpecError(FieldReadError(FieldReadError::Decode{a, "f", leaf})))))),
       K::corrupt},
      {ptr(FieldReadError(FieldReadError::Missing{a, "f"})), K::not_found},
      {ptr(LayerRegistryError(LayerRegistryError::Busy{})), K::unavailable},
      {ptr(LayerRegistryError(LayerRegistryError::Duplicate{"a"})), K::already_exists},
      {ptr(sdf::SublayerError(sdf::SublayerError::UnreadableAsset{
           "s.usd", "r.usd", std::make_shared<const LayerError>(LayerError::Unresolved{"s.usd"})})),
       K::not_found},
      {ptr(sdf::SublayerError(sdf::SublayerError::InvalidExpression{"`x`", "r.usd", "bad"})),
       K::invalid_argument},
      {ptr(sdf::SaveError(
           sdf::SaveError::Create{"o.usda", std::make_shared<const tf::IoError>(io(K::permission_denied))})),
       K::permission_denied},
      {ptr(sdf::SaveError(sdf::SaveError::NotWritable{"usdz"})), K::unsupported},
      {ptr(sdf::SpecError(vt::ValueTypeError{vt::CastError{vt::CastError::OutOfRange, "u8", "Int"}})),
       K::out_of_range},
      {ptr(sdf::EditError(sdf::EditError::Rejected{"no"})), K::permission_denied},
      {ptr(LayerIoError(sdf::DynErrorPtr(leaf))), K::timeout},
      {ptr(LayerIoError(Path::parse("/1").error())), K::corrupt},
      {ptr(usdc::CrateError::context("fields", usdc::CrateError(usdc::CrateError::Unsupported{"v9"}))),
       K::unsupported},
      {ptr(usdc::CrateError(usdc::CrateError::Corrupt{"bad table"})), K::corrupt},
      {ptr(ar::UsdzError::entry("a.usdz", ar::UsdzError(ar::UsdzError::NestedTooDeep{}))),
       K::resource_exhausted},
      {ptr(ar::UsdzError(ar::UsdzError::Read{ptr(usdc::CrateError(usdc::CrateError::Corrupt{"x"}))})),
       K::corrupt},
      {ptr(ar::UsdzError(ar::UsdzError::Compressed{"a.usda", 8})), K::unsupported},
      {ptr(ar::UsdzError(ar::ZipError("cannot write", common::Error{K::io, "disk full"}))), K::io},
      {ptr(usda::ParseError({"expected value", {}, nullptr}, {})), K::corrupt},
      {ptr(usd::Error::from_layer_error(LayerError(LayerRegistryError(LayerRegistryError::Busy{})))),
       K::unavailable},
  };
  for (const Case& c : cases) {
    // Names the failing row by its structure, as the loop itself has no other label.
    SCOPED_TRACE(debug(*c.error));
    EXPECT_EQ(c.error->error_kind(), c.kind);
    // The plain error pairs that kind with the full display text, so nothing is lost when only
    // common::Error is passed on.
    EXPECT_EQ(c.error->to_error(), (common::Error{c.kind, display(*c.error)}));
  }
}

// The column counts from one, while start and end are a half-open byte range in the snippet: the
// parenthesis in the first case is byte 6 and column 7.
usda::MarkedLine line(size_t n, size_t column, std::string snippet, size_t start, size_t end) {
  return usda::MarkedLine{n, column, std::move(snippet), start, end};
}

// The display has a header, a location and the source line with carets below it. A second marked
// line, when given, follows under the same gutter.
TEST(ReaderErrors, ParseErrorDisplay) {
  usda::ParseError one({"expected value", {}, nullptr}, line(3, 7, "def X (", 6, 7), std::nullopt, "a.usda");
  EXPECT_EQ(display(one), "error: expected value\n --> a.usda:3:7\n  |\n3 | def X (\n  |       ^");
  // The trail is stored from the innermost step outwards and printed in reverse, so in layer comes
  // before in prim. Without a source name the location starts at the line number.
  usda::ParseError no_name({"bad value", {"in prim", "in layer"}, nullptr}, line(3, 7, "def X (", 6, 7));
  EXPECT_EQ(display(no_name), "error: in layer: in prim: bad value\n --> 3:7\n  |\n3 | def X (\n  |       ^");
  // The gutter is as wide as the longest line number, which pads 9 to match 10. The tab is
  // repeated before the caret to keep it aligned, and adjacent lines have no dots between them.
  usda::ParseError two({"m", {}, nullptr}, line(9, 1, "a", 0, 1), line(10, 2, "\tb", 1, 2));
  EXPECT_EQ(display(two), "error: m\n --> 9:1\n   |\n 9 | a\n   | ^\n10 | \tb\n   | \t^");
  usda::ParseError gap({"m", {}, nullptr}, line(3, 1, "a", 0, 1),
                       line(7, 1, "\xC3\xA9\xC3\xA9\xC3\xA9x", 0, 6));
  EXPECT_EQ(display(gap),
            "error: m\n --> 3:1\n  |\n3 | a\n  | ^\n...\n7 | \xC3\xA9\xC3\xA9\xC3\xA9x\n  | ^^^");
  // An empty range still gets one caret, here just past the end of the two-character line.
  usda::ParseError empty_marker({"m", {}, nullptr}, line(1, 3, "ab", 2, 2));
  EXPECT_TRUE(display(empty_marker).ends_with("1 | ab\n  |   ^"));
  EXPECT_EQ(
      debug(one),
      R"(ParseError { cause: RawError { message: "expected value", trail: [], source: None }, head: MarkedLine { line: 3, column: 7, snippet: "def X (", marker: 6..7 }, tail: None, source_name: Some("a.usda") })");
  // The multi-line form lays nested texts out too, one level deeper.
  std::string multi;
  // A trail entry and a cause are both present, so the list and the optional value each show their
  // nested layout.
  usda::ParseError caused({"m", {"t"}, std::make_shared<const Leaf>()}, line(1, 1, "a", 0, 1));
  caused.fmt_debug(multi, true);
  EXPECT_EQ(
      multi,
      "ParseError {\n    cause: RawError {\n        message: \"m\",\n        trail: [\n            \"t\",\n"
      "        ],\n        source: Some(\n            Leaf,\n        ),\n    },\n    head: MarkedLine {\n"
      "        line: 1,\n        column: 1,\n        snippet: \"a\",\n        marker: 0..1,\n    },\n"
      "    tail: None,\n    source_name: None,\n}");
}

// Context errors name only their own step when displayed; the inner reason is found by following
// source(). The debug form instead prints the whole chain at once.
TEST(ReaderErrors, CrateErrors) {
  using usdc::CrateError;
  CrateError corrupt(CrateError::Corrupt{"bad table"});
  EXPECT_EQ(display(corrupt), "corrupt crate data: bad table");
  EXPECT_EQ(debug(corrupt), R"(Corrupt { reason: "bad table" })");
  CrateError twice = CrateError::context("fields", CrateError::context("tokens", corrupt));
  EXPECT_EQ(display(twice), "failed to read fields");
  EXPECT_EQ(display(*twice.source()), "failed to read tokens");
  EXPECT_EQ(debug(CrateError(usdc::Utf8Error{4, std::nullopt})),
            "Utf8(Utf8Error { valid_up_to: 4, error_len: None })");
  // The two sizes print only for the kind that uses them; OffsetZero below is a bare name.
  EXPECT_EQ(debug(CrateError(usdc::DecoderError{usdc::DecoderError::OutputTooSmall, 10, 4})),
            "Decompress(OutputTooSmall { expected: 10, actual: 4 })");
  EXPECT_EQ(debug(CrateError(usdc::DecoderError{usdc::DecoderError::OffsetZero})), "Decompress(OffsetZero)");
  // The path parser's own text is replaced by a general message here, unlike in the spec error
  // above, which passes it through.
  EXPECT_EQ(display(CrateError(Path::parse("/1").error())), "invalid path in crate data");
  EXPECT_EQ(
      debug(twice),
      R"(Context(ReadContext { context: "fields", source: Context(ReadContext { context: "tokens", source: Corrupt { reason: "bad table" } }) }))");
}

// Wrapped errors print the inner message without a prefix. Poisoned changes its wording with its
// optional number: empty speaks of composing the stage, and 7 names transaction 7.
TEST(LibraryError, EveryAlternativePrintsItsMessage) {
  using usd::Error;
  auto leaf = std::make_shared<const Leaf>();
  struct Case {
    Error error;
    std::string_view text;
  } cases[] = {
      {Error(Error::Message{"plain words"}), "plain words"},
      {Error(Error::Other{"other words"}), "other words"},
      {Error(Error::Unsupported{"arc", "relocates", "/s/a.usda"}),
       "arc relocates in /s/a.usda is not supported yet"},
      {Error(Error::External{leaf}), "leaf"},
      {Error(Path::parse("/a/").error()), R"(invalid path "/a/": stray `/` (at byte 2))"},
      {Error(pcp::StageError(pcp::StageError::Poisoned{})),
       "the stage is poisoned: a panic interrupted composing it"},
      {Error(pcp::StageError(pcp::StageError::Poisoned{7})),
       "the stage is poisoned: a panic interrupted applying transaction 7's change"},
      {Error(pcp::StageError(LayerRegistryError(LayerRegistryError::Busy{}))),
       "the layer or its registry is in use by a borrow or an edit"},
      {Error(usd::PopulationMaskError(
           usd::PopulationMaskError::NotAbsolutePrimPath{Path::from_text_unchecked("A")})),
       "a population mask path must be an absolute prim path, got `A`"},
      {Error(usd::PopulationMaskError(Path::parse("/a/").error())),
       R"(invalid path "/a/": stray `/` (at byte 2))"},
      {Error(tf::IoError(common::Error{common::ErrorKind::io, "disk on fire"})), "disk on fire"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display(c.error), c.text);
    // The free function has to agree with the method for the same error.
    EXPECT_EQ(usd::fmt_error(c.error), c.text);
  }
  // An external error also answers with the kind of the object it holds.
  EXPECT_EQ(Error(Error::External{leaf}).error_kind(), common::ErrorKind::timeout);
  EXPECT_EQ(debug(Error(Error::Unsupported{"arc", "x", "y"})),
            R"(Unsupported { kind: "arc", name: "x", context: "y" })");
  // A message prints in parentheses as a single unnamed value, while Unsupported above lists its
  // fields by name.
  EXPECT_EQ(debug(Error(Error::Message{"m"})), R"(Message("m"))");
}

}  // namespace
}  // namespace rovuvirod::usd
