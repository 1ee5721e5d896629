/*
 * Parses small layers written inline and checks either the exact failure text and place or the
 * specs that come out. One helper turns a failure into its cause and position, and another prints
 * the stored fields in order, so both kinds of result compare as strings. Number lists and time
 * samples are read twice, once as written and once with comments between the tokens, and both
 * readings must agree. Other tests look past equal contents at the storage: which specs share
 * field blocks, values or token texts, and that an edit to one leaves the others alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "rovuvirod/usd/usda/text_format.h"
#include "rovuvirod/usd/vt/debug.h"
#include "usda/lexer.h"
#include "usda/token_stream.h"

namespace rovuvirod::usd::usda {
namespace {

// "<cause text> @line:column" of a failing parse.
std::string parse_failure(std::string_view text) {
  // A layer that parses gives the plain word "parsed", so a missing failure shows up as a mismatch
  // and not as a crash. The position is where the marked range starts.
  auto r = parse_layer(text);
  if (r) return "parsed";
  return error_text(r.error().cause) + " @" + std::to_string(r.error().head.line) + ":" +
         std::to_string(r.error().head.column);
}

std::string layer(std::string_view body) {
  return "#usda 1.0\n" + std::string(body);
}

// Both members own their text, because many inputs are temporaries made by layer() and views of
// them would dangle once the table is built.
struct ErrorCase {
  std::string input;
  std::string expected;
};

TEST(Parser, MalformedLayersFailWithExactTexts) {
  // The places follow rules that a change to the parser must keep. When the text runs out, its
  // last character is marked: def "A" ends at column 7. A tuple that is too short is reported at
  // its closing parenthesis and one that is too long at the first extra item, so (1, 2) starting
  // at column 22 fails at 27 and (1, 2, 3, 4) at 32. An extra matrix row is read to its end first
  // and reported at its own closing parenthesis.
  const ErrorCase cases[] = {
      {"", "Unable to parse pseudo root: Unexpected end of tokens @1:1"},
      {"#usda 2.0", "Unable to parse pseudo root: Unsupported USDA version: 2.0 @1:1"},
      {"def \"A\" {}", "Unable to parse pseudo root: Text file must start with magic token, got Def @1:1"},
      {layer("( ; )"), "Unable to parse pseudo root: Unexpected token Punctuation(';') @2:3"},
      {layer("( kind = \"x\" )"), "Unable to parse pseudo root: Unexpected token Kind @2:3"},
      {layer("( prepend apiSchemas = [\"A\"] )"),
       "Unable to parse pseudo root: Unable to parse pseudo root metadata value for apiSchemas: apiSchemas "
       "metadata does not support list ops @2:22"},
      {layer("( subLayers = [@a@ (weight = 1)] )"),
       "Unable to parse pseudo root: Unable to parse subLayers: Unexpected token type: "
       "Identifier(\"weight\") @2:30"},
      {layer("( subLayers = [@a@ (offset = None)] )"),
       "Unable to parse pseudo root: Unable to parse subLayers: Unexpected offset type, want double @2:34"},
      {layer("( prepend \"c\" )"),
       "Unable to parse pseudo root: Unexpected token String(\"c\") after a list op keyword @2:11"},
      {layer("def \"A\""), "Unexpected end of tokens @2:7"},
      {layer("def \"A\" def"), "Unexpected token (want: Punctuation('{'), got Def) @2:9"},
      {layer("def Xform a:b \"A\" {}"), "Expected prim name string, got NamespacedIdentifier(\"a:b\") @2:11"},
      {layer("foo"), "Unexpected prim specifier: Identifier(\"foo\") @2:1"},
      {layer("def \"A\" {"), "Unexpected end of prim body @2:9"},
      {layer("def \"A\" { ! }"), std::string(kLexerErrorMessage) + " @2:11"},
      {layer("def \"A\" { ; }"), "attribute type expected @2:11"},
      {layer("def \"A\" { reorder foo = [] }"),
       "attribute name expected: expected name, got Punctuation('=') @2:23"},
      {layer("reorder roots = []"), "Unsupported reorder target: Identifier(\"roots\") @2:9"},
      {layer("def \"A\" { variantSet \"v\" = { \"a b\" {} } }"),
       "invalid path \"a b\": invalid variant selection name (at byte 0) @2:30"},
      {layer("def \"A\" { variantSet \"\" = {} }"),
       "invalid path \"\": invalid variant set name (at byte 0) @2:25"},
      {layer("def \"A\" { variantSet \"v\" = { , } }"),
       "Expected variant name: Unexpected token Punctuation(',') (want String) @2:30"},
      {layer("def \"A\" { float3 x = 1 }"),
       "`float3` is a tuple type, so its value must be a `(...)` tuple @2:22"},
      {layer("def \"A\" { int[] x = 5 }"),
       "`int[]` is an array type, so its value must be a `[...]` list @2:21"},
      {layer("def \"A\" { int x = [1] }"),
       "`int` is a scalar type, so its value can be neither a list nor a tuple @2:19"},
      {layer("def \"A\" { float3 x = (1, 2) }"), "tuple has too few elements (expected 3, got 2) @2:27"},
      {layer("def \"A\" { float3 x = (1, 2, 3, 4) }"), "tuple has too many elements (expected 3) @2:32"},
      {layer("def \"A\" { matrix2d m = ((1, 0)) }"), "matrix2d literal must contain 2 rows @2:31"},
      {layer("def \"A\" { matrix2d m = ((1,0),(0,1),(0,0)) }"),
       "matrix2d literal has too many elements @2:41"},
      {layer("def \"A\" { opaque o = 1 }"), "`opaque` attributes cannot have a value @2:22"},
      {layer("def \"A\" { dictionary d = {} }"), "attribute type expected @2:11"},
      {layer("def \"A\" { uniform custom float c }"), "attribute type expected @2:19"},
      {layer("def \"A\" { varying uniform float c }"), "attribute type expected @2:19"},
      {layer("def \"A\" { custom varying custom float c }"), "attribute type expected @2:26"},
      {layer("def \"A\" { custom }"), "attribute type expected @2:18"},
      {layer("def \"A\" { prepend float i = 1 }"),
       "Prepend applies only to relationship targets or attribute connections @2:27"},
      {layer("def \"A\" { float j.foo = 1 }"), "Unsupported attribute suffix: Identifier(\"foo\") @2:19"},
      {layer("def \"A\" { float k ( displayUnit = parsec ) }"),
       "Unable to parse attribute metadata: `parsec` is not a valid display unit @2:35"},
      {layer("def \"A\" { float k ( permission = \"private\" ) }"),
       "Unable to parse attribute metadata: Unable to parse permission: expected identifier, got "
       "String(\"private\") @2:34"},
      {layer("def \"A\" { float k ( 1 = 2 ) }"),
       "Unable to parse attribute metadata: Unexpected attribute metadata name token: Number(\"1\") @2:21"},
      {layer("def \"A\" { double t.timeSamples = { a: 1 } }"),
       "Expected time value, got NamespacedIdentifier(\"a:\") @2:36"},
      {layer("def \"A\" { int x = 1.5 }"),
       "Failed to parse i32 from '1.5': invalid digit found in string @2:19"},
      {layer("def \"A\" { bool b = 2 }"), "Numeric bool literals must be 0 or 1, got 2 @2:20"},
      {layer("def \"A\" ( inherits = </A{v=x}> ) {}"),
       "Unable to parse prim metadata entry: Inherit paths cannot contain variant selections: </A{v=x}> "
       "@2:22"},
      {layer("def \"A\" ( prepend variants = {} ) {}"),
       "Unable to parse prim metadata entry: variants does not support list ops @2:28"},
      {layer("def \"A\" ( clipSets = clip ) {}"),
       "Unable to parse prim metadata entry: Unable to parse clipSets list: Unexpected token "
       "Identifier(\"clip\") "
       "(want String) @2:22"},
      {layer("def \"A\" ( displayUnit = mm ) {}"),
       "Unable to parse prim metadata entry: Unexpected metadata name token: DisplayUnit @2:11"},
      {layer("def \"A\" ( customData = { foo = 1 } ) {}"),
       "Unable to parse prim metadata entry: Unable to parse customData dictionary: Expected identifier as "
       "dictionary key, got: Punctuation('=') @2:30"},
      {layer("def \"A\" ( customData = { foo bar = 1 } ) {}"),
       "Unable to parse prim metadata entry: Unable to parse customData dictionary: Unrecognized value "
       "typename `foo` for dictionary @2:34"},
      {layer("def \"A\" ( references = 5 ) {}"),
       "Unable to parse prim metadata entry: Unable to parse references: Expected asset reference (@...@) or "
       "path reference (<...>), got Number(\"5\") @2:24"},
      {layer("def \"A\" ( references = @a@ (offset = None) ) {}"),
       "Unable to parse prim metadata entry: Unable to parse references: Unable to parse reference layer "
       "offset: Expected double for offset @2:38"},
      {layer("def \"A\" ( payload = </A{v=x}> ) {}"),
       "Unable to parse prim metadata entry: Unable to parse payloads: Payload paths cannot contain variant "
       "selections: </A{v=x}> @2:21"},
      {layer("def \"A\" { rel r = [, </A>] }"),
       "Unable to parse relationship targets: Path reference expected, got Punctuation(',') @2:20"},
      {layer("def \"A\" { float c.connect = 5 }"),
       "Unable to parse connection targets: Connection path expected: Path reference expected, got "
       "Number(\"5\") @2:29"},
      {layer("def \"A\" { double s.spline = { pre: loop bounce } }"),
       "`loop bounce` is not an extrapolation mode @2:41"},
      {layer("def \"A\" { double s.spline = { 1: 5; 2: 3 } }"),
       "expected identifier, got Number(\"2\") @2:37"},
      {layer("def \"A\" { double s.spline = { 1: 5; pre () } }"), "a tangent has at least one number @2:42"},
      {layer("def \"A\" { double s.spline = { loop: (1, 2, 3, 4) } }"),
       "tuple has too few elements (expected 5, got 4) @2:48"},
      {layer("def \"A\" { foo:bar x = ) }"), "attribute type expected @2:11"},
      {layer("def \"A\" { custom foo x = ) }"), "Unexpected `)` in a value @2:26"},
  };
  // The whole text is compared, with the trail of contexts before the cause, so a reworded or
  // dropped context fails here as well.
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.input), c.expected) << c.input;
}

// Depth is bounded so that hostile or broken nesting ends in an ordinary parse error. Prims with
// variants, and dictionaries with lists, have separate limits.
TEST(Parser, NestingBeyondTheLimitsFailsCleanly) {
  std::string deep = "#usda 1.0\n";
  for (int i = 0; i < 300; ++i) deep += "def \"A\" {\n";
  EXPECT_EQ(parse_failure(deep), "prims and variants nest deeper than 256 levels @258:9");

  // Well below the limit, 200 levels on a single line must still parse, so the count follows the
  // nesting and not the lines.
  std::string within = "#usda 1.0\n";
  for (int i = 0; i < 200; ++i) within += "def \"A\" {";
  for (int i = 0; i < 200; ++i) within += "}";
  EXPECT_TRUE(parse_layer(within));

  // The opening text is 20 characters long and each level adds 17. The 129th brace would come
  // after 20 + 128 * 17 = 2196 characters, and the place reported, column 2195, is the equals sign
  // just before it.
  std::string dicts = "#usda 1.0\n( customLayerData = ";
  for (int i = 0; i < 200; ++i) dicts += "{ dictionary d = ";
  EXPECT_EQ(parse_failure(dicts),
            "Unable to parse pseudo root: Unable to parse pseudo root metadata value for customLayerData: "
            "dictionaries and lists nest deeper than 128 levels @2:2195");
  // Square brackets count against the same limit as braces. The comparison stops after 98
  // characters, right behind "dictionaries and lists", and so leaves the place unchecked.
  std::string lists = "#usda 1.0\n( foo = 1 )\ndef \"A\" ( customData = { \"x\" = ";
  for (int i = 0; i < 200; ++i) lists += "[";
  EXPECT_EQ(
      parse_failure(lists).substr(0, 98),
      "Unable to parse prim metadata entry: Unable to parse customData dictionary: dictionaries and lists");
}

}  // namespace
}  // namespace rovuvirod::usd::usda

namespace rovuvirod::usd::usda {
namespace {

// "path field=debug; ..." of the specs the text parses to, for the given paths.
std::string fields_of(std::string_view text, std::initializer_list<std::string_view> paths) {
  // The output follows the order of the paths asked for and, within a spec, the order in which its
  // fields are stored, so the expected strings fix that order too. A path without a spec prints
  // "none", while a spec with no fields prints the path alone.
  auto data = parse_layer(text);
  // A failure is returned as text with a fixed prefix, which callers test for to tell it from
  // field output.
  if (!data) return "error: " + data.error().display();
  std::string out;
  for (auto p : paths) {
    const sdf::SpecData* spec = data->spec(sdf::Path::from_text_unchecked(p));
    out += std::string(p) + (spec == nullptr ? " none" : "");
    if (spec != nullptr)
      for (const auto& [name, value] : spec->fields)
        out += " " + std::string(name.str()) + "=" + vt::value_debug_text(value);
    out += ";";
  }
  return out;
}

// The same text with a comment between every two tokens: the token parser
// reads all of it, where plain time samples are otherwise scanned directly.
std::string commented(std::string_view text) {
  // The lexer drops the blanks and comments of the input, so what is copied is the bare tokens
  // with a fixed filler after each.
  Lexer lexer(text);
  UsdaToken token;
  std::string out;
  // Rejected text is copied as well, since the loop stops only at the end, and a malformed input
  // stays malformed in the same way. The line feed must come before the comment: a comment on the
  // magic line would turn that line into a plain comment, and the layer would lose its header.
  while (lexer.next_token(token) != Lexer::Outcome::End)
    out += std::string(text.substr(lexer.token_start(), lexer.token_end() - lexer.token_start())) + "\n/**/ ";
  return out;
}

TEST(Parser, PlainNumbersReadAsTheTokenParserReadsThem) {
  // The second member starts right after the property name, so it can continue it with
  // .timeSamples or begin a default with an equals sign.
  struct Case {
    std::string_view type, rest;  // the property is "<type> g<rest>"
  };
  // Many values sit where rounding shows. 16777217 is 2^24 + 1, which a float cannot hold, and
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. A scan that rounded differently from
  // the token parser would print another number. 2147483647 and -2147483648 are the ends of the
  // int range, and the next value up must fail. Signed zeros, inf, nan, missing separators and
  // doubled ones are mixed in for the same comparison.
  const Case cases[] = {
      {"double", ".timeSamples = { 1: 2, 3: -4.5e2, 0: 7, 3: 8 }"},  // unsorted, a time twice
      {"double3", ".timeSamples = { 1:(1,2,3), 2: (1 2 3); 3: ( 4;5,,6, );,\n\t4:(1e-2,-0,+.5) }"},
      {"float", ".timeSamples = { 1: 16777217, 2: 0.1, 3: 1e40, 4: 123456789012345678 }"},
      {"float2", ".timeSamples = { -1: (+.5, -0.), 1e400: (3, 4) }"},
      {"double4", ".timeSamples = { 1.5: (1, 2, 3, 9007199254740993), 2: (0, 0, 0, 123456789012345) }"},
      {"timecode", ".timeSamples = { 1: 24 }"},
      {"color3f", ".timeSamples = { 0: (0.25, 0.5, 1) }"},
      {"double3", ".timeSamples = { 1: (1, 2, 3) /* between */ 2: (4, 5, 6) # line\n 3: (7, 8, 9) }"},
      {"double", ".timeSamples = { 1: None, 2: 3, 3: inf, 4: -inf, 5: nan }"},
      {"double", ".timeSamples = { -1: 2; 3 : -4;, 5:6 ,7: 0.25e1, 8: 1 }"},
      {"double3", ".timeSamples = { 1: (1, 2, 3), 2: None }"},
      {"float3[]", ".timeSamples = { 1: [(1, 2, 3)], 2: [] }"},
      {"int", ".timeSamples = { 1: 2, 2: 3 }"},
      {"int[]", " = [0, 1, -2, +3, 2147483647, -2147483648]"},
      {"int[]", " = [1 2;3,, 4,]"},
      {"int[]", " = []"},
      {"float[]", " = [1, 16777217, 0.1, 1e40, -0]"},
      {"double[]", " = [1, 9007199254740993, 1e400, nan]"},
      {"point3f[]", " = [(-0.5, -0.5, 0.5), (0.5 -0.5 0.5); (1, 2, 3),]"},
      {"double2[]", " = [(1, 2) /* c */, (3, 4)]"},
      {"int3[]", " = [(1, 2, 3), (4, 5, 6)]"},
      // A quick reading of the common forms hands over mid-list.
      {"point3f[]", " = [(1, 2, 3), (1e1, 2, 3), ( 4;5,,6, ), (7 /* c */, 8, 9), (-.5, 0.25, 1)]"},
      {"double3[]", " = [(1, 2, 3), (4, 5, 6, 7), (8, 9, 10)]"},
      {"int[]", " = [1, 2 /* c */, 3, 1e2, 4]"},
      {"float[]", " = [0.5, 1.25e1, -0.125, nan, 2]"},
      {"int[]", " = [ , 1]"},
      {"double2[]", " = [(1, 2), (, 3, 4)]"},
      {"float4[]", " = [(1, 2, 3, 4)]"},
      {"double3", " = (1, -2.5e2, +.5)"},
      {"float2", " = (0.1 16777217;)"},
      {"int3", " = (1, -2, 2147483647)"},
      {"color4f", " = (0.25, 0.5, 1, inf)"},
      {"double2", " = (1, /* c */ 2)"},
      // Around the digit counts that are read in one pass.
      {"double[]",
       " = [0.1, 0.3, 1.005, 2.675, 123456789012.345, 0.000000000000001, 999999999999999, 9999999999999999, "
       "99999999999999.99, 123.4567890123456, -0.0, 00012.5000, 5e-324, 1234567.8901234]"},
      {"float[]",
       " = [0.1, 0.3, 16777.21, 1677721.7, 1.0000001, 3.4028235, 0.0000001, -0.0, 9999999, 99999999]"},
      {"double3",
       ".timeSamples = { 0.1: (0.7, -2.675, 1e-7), 1.25: (0.5, 1234567.8901234, 12345678.901234567) }"},
      {"int[]", " = [999999999, 1000000000, -999999999, 007, -0, 2147483647]"},
      {"double[]", " = [1., 2]"},
      {"double[]", " = [-, 2]"},
      // Errors come from the token parser, as they would without the scans.
      {"double3", ".timeSamples = { 1: (1, 2) }"},
      {"double3", ".timeSamples = { 1: (1, 2, 3, 4) }"},
      {"double", ".timeSamples = { 1: 2a }"},
      {"double", ".timeSamples = { 1: 1e }"},
      {"double2", ".timeSamples = { 1: (1, 2) 2 (3, 4) }"},
      {"double2", ".timeSamples = { 1: (1, 2), x: (3, 4) }"},
      {"double", ".timeSamples = { 1: 2"},  // no closing brace
      {"int[]", " = [1, 2.5]"},
      {"int[]", " = [1, 2147483648]"},
      {"int[]", " = [1, 2"},
      {"float3[]", " = [(1, 2)]"},
      {"float3[]", " = [(1, 2, 3) (4, 5, 6, 7)]"},
      {"double3", " = (1, 2)"},
      {"float2", " = (1, 2, 3)"},
      {"int2", " = (1, 2.5)"},
      {"double3", " = (1, 2, 3"},
  };
  for (const Case& c : cases) {
    // The type and the rest are joined around the one name g, so every case can be read back from
    // the same path.
    const std::string text = layer("def \"A\" { " + std::string(c.type) + " g" + std::string(c.rest) + " }");
    const std::string plain = fields_of(text, {"/A.g"});
    // The reading of the plain text decides the branch. If the commented text then behaves the
    // other way, the comparison fails, since an error never equals field output.
    if (plain.starts_with("error: ")) {
      // Places differ with the comments; the cause does not.
      auto cause = [](const std::string& e) { return e.substr(0, e.find(" @")); };
      // Both causes are cut at the first " @", which parse_failure writes before the line number.
      EXPECT_EQ(cause(parse_failure(text)), cause(parse_failure(commented(text)))) << c.rest;
    } else {
      EXPECT_EQ(plain, fields_of(commented(text), {"/A.g"})) << c.rest;
    }
  }
  // Lists long enough to be sized from their text, with a "}" in a comment
  // before the end and a comment that hands the rest to the token parser.
  for (const size_t n : {1500u, 5000u}) {
    // Each entry is a sample whose time is its index, in rising order. The comment goes in after
    // entry 1200, so 1201 samples come before it and, with n at 1500, 299 after it. The brace
    // inside it must not be taken for the end of the list.
    std::string list;
    for (size_t i = 0; i < n; ++i) {
      list += std::to_string(i) + ": (" + std::to_string(i % 7) + ", 0.5, -" + std::to_string(i) + "),\n";
      if (i == 1200) list += "/* } */ ";
    }
    const std::string text = layer("def \"A\" { double3 g.timeSamples = {\n" + list + "} }");
    const std::string plain = fields_of(text, {"/A.g"});
    // Two identical failures would also compare equal, so success is checked on its own first. The
    // message is cut to 200 characters because the full output holds thousands of samples.
    EXPECT_FALSE(plain.starts_with("error: ")) << plain.substr(0, 200);
    EXPECT_EQ(plain, fields_of(commented(text), {"/A.g"})) << n;
  }
  // Lists on both sides of the length read before the list is sized.
  for (const size_t n : {341u, 342u, 1024u, 1025u, 1500u}) {
    // A point holds three numbers, so 341 points make 1023 and 342 make 1026. These two counts lie
    // either side of 1024 numbers in a point list, just as 1024 and 1025 do in the int list.
    std::string ints = "[", points = "[";
    for (size_t i = 0; i < n; ++i) {
      // Every third item is followed by a blank alone, so a count of the commas comes out lower
      // than the number of items. The list must then still take the items that do not fit the
      // first size.
      ints += std::to_string(7 * i) + (i % 3 == 0 ? " " : ", ");
      // The points end with a trailing separator, which must not add an item. The last component
      // is negative and changes with the index, so a lost sign or a shifted entry shows.
      points += "(" + std::to_string(i) + ", 0.25, -" + std::to_string(i % 11) + ".5), ";
    }
    // The closing bracket is added here, once for each list, and both go through the same double
    // reading as the cases above.
    for (const std::string& decl : {"int[] g = " + ints + "]", "point3f[] g = " + points + "]"}) {
      const std::string text = layer("def \"A\" { " + decl + " }");
      const std::string plain = fields_of(text, {"/A.g"});
      EXPECT_FALSE(plain.starts_with("error: ")) << plain.substr(0, 200);
      EXPECT_EQ(plain, fields_of(commented(text), {"/A.g"})) << n;
    }
  }
  // The comparisons above would miss a mistake made by both readings, so a few results are also
  // written out in full. Here the samples come out sorted by time though 2 was written first, and
  // the run of separators after the last one adds nothing.
  EXPECT_EQ(
      fields_of(layer("def \"A\" { double3 g.timeSamples = { 2: (4 5 6), 1: (1, 2, 3);, } }"), {"/A.g"}),
      "/A.g typeName=Token(\"double3\") timeSamples=TimeSamples([(1.0, Vec3d(Vec3d { x: 1.0, y: 2.0, z: "
      "3.0 })), (2.0, Vec3d(Vec3d { x: 4.0, y: 5.0, z: 6.0 }))]);");
  EXPECT_EQ(fields_of(layer("def \"A\" { int[] g = [1, -2 3] }"), {"/A.g"}),
            "/A.g typeName=Token(\"int[]\") default=IntVec([1, -2, 3]);");
  // The place is the closing parenthesis of the second sample's tuple, so an error found late in a
  // list still points at its own entry and not at the start of the list.
  EXPECT_EQ(parse_failure(layer("def \"A\" { double3 g.timeSamples = { 1: (1, 2, 3), 2: (1, 2) } }")),
            "tuple has too few elements (expected 3, got 2) @2:59");
  EXPECT_EQ(fields_of(layer("def \"A\" { int3 g = (1 -2;3,) }"), {"/A.g"}),
            "/A.g typeName=Token(\"int3\") default=Vec3i(Vec3i { x: 1, y: -2, z: 3 });");
  EXPECT_EQ(parse_failure(layer("def \"A\" { double3 g = (1, 2) }")),
            "tuple has too few elements (expected 3, got 2) @2:28");
  // The digits before the dot are a valid int, but the number is judged as a whole, and the error
  // marks where it starts.
  EXPECT_EQ(parse_failure(layer("def \"A\" { int[] g = [1, 2.5] }")),
            "Failed to parse i32 from '2.5': invalid digit found in string @2:25");
}

// A plain list is sized from its text: no room left over from doublings,
// a long one sized again once it has read its first entries.
TEST(Parser, PlainListsHoldNoUnusedRoom) {
  // Each of the 3000 numbers is followed by a comma, the last one too. Counting one item more than
  // there are separators gives 3001, one above the true count, and the table expects exactly that.
  std::string long_list = "[";
  for (int i = 0; i < 3000; ++i) long_list += std::to_string(i) + ", ";
  long_list += "]";
  // The expected size is a capacity, not an item count. In the second case the semicolon counts as
  // a separator just like the commas, and in the third the commas inside the points must not
  // count, or the room would come out larger than 3.
  const struct {
    std::string_view type;
    std::string list;
    size_t size;
  } cases[] = {
      {"int[]", "[0, 1, 2, 3, 4, 5, 6, 7, 8]", 9},
      {"float[]", "[0.5; 1e3, -2, 7, 8]", 5},
      {"point3f[]", "[(-0.5, -0.5, 0.5), (0.5, -0.5, 0.5), (1 2 3)]", 3},
      {"double[]", "[ ]", 0},
      {"int[]", "[1 2 3]", 3},     // no separators to count
      {"int[]", long_list, 3001},  // the trailing separator counts one more
  };
  for (const auto& c : cases) {
    auto data = parse_layer(layer("def \"A\" { " + std::string(c.type) + " g = " + c.list + " }"));
    ASSERT_TRUE(data) << c.list;
    const vt::Value* v = data->spec(sdf::Path::from_text_unchecked("/A.g"))->find("default");
    ASSERT_NE(v, nullptr) << c.list;
    // The element types differ, so the helper is generic and reads the capacity of whichever list
    // it gets.
    auto room = [](const auto* list) { return list->capacity(); };
    size_t got = 0;
    // A typed get gives null when the value holds another type, so at most one of these four lines
    // sets the result.
    if (const auto* i = v->get<vt::ValueType::IntVec>()) got = room(i);
    if (const auto* f = v->get<vt::ValueType::FloatVec>()) got = room(f);
    if (const auto* p = v->get<vt::ValueType::Vec3fVec>()) got = room(p);
    if (const auto* d = v->get<vt::ValueType::DoubleVec>()) got = room(d);
    EXPECT_EQ(got, c.size) << c.list.substr(0, 40);
  }
}

TEST(Parser, SpecsWithEqualPlainFieldsShareOneBlockUntilEdited) {
  // A and B are written alike down to their token, tuple and child prim. C has another token value
  // and other children, D and E differ in name alone, and F changes the specifier. The R and P
  // prims vary one detail of a reference or payload at a time.
  auto data = parse_layer(
      layer("def Xform \"A\" { uniform token s = \"none\"\n double3 t = (0, 0, 0)\n def Mesh \"M\" {} }\n"
            "def Xform \"B\" { uniform token s = \"none\"\n double3 t = (0, 0, 0)\n def Mesh \"M\" {} }\n"
            "def Xform \"C\" { uniform token s = \"all\" }\n"
            "over \"D\" {}\nover \"E\" {}\ndef \"F\" {}\n"
            "def \"R1\" ( references = @a.usda@</X> ) {}\n"
            "def \"R2\" ( references = @a.usda@</X> (offset = 0) ) {}\n"
            "def \"R3\" ( references = @a.usda@</X> (offset = -0) ) {}\n"
            "def \"R4\" ( references = @a.usda@</Y> ) {}\n"
            "def \"R5\" ( references = @a.usda@</X> (customData = {int n = 1}) ) {}\n"
            "def \"R6\" ( references = @a.usda@</X> (customData = {int n = 1}) ) {}\n"
            "def \"P1\" ( payload = @a.usda@</X> ) {}\ndef \"P2\" ( payload = @a.usda@</X> ) {}\n"));
  ASSERT_TRUE(data);
  // Looks the spec up anew on each call, so the comparisons after the edits see the field lists as
  // they are then.
  auto fields = [&](std::string_view path) -> const sdf::FieldList& {
    return data->spec(sdf::Path::from_text_unchecked(path))->fields;
  };
  // Sharing needs fields that print alike, not just compare equal. An offset of 0 is the same as
  // none, so R1 and R2 share, but -0 equals 0 as a number while its sign would be lost, so R3
  // keeps its own block. A reference and a payload to the same target stay apart because they are
  // different fields.
  const struct {
    std::string_view a, b;
    bool shared;
  } cases[] = {
      {"/A", "/B", true},    {"/A/M", "/B/M", true},  {"/A.s", "/B.s", true},
      {"/D", "/E", true},    {"/A.t", "/B.t", false},  // not plain values
      {"/A", "/C", false},   {"/A.s", "/C.s", false}, {"/D", "/F", false},
      {"/R1", "/R2", true},  {"/P1", "/P2", true},    {"/R1", "/R3", false},  // an offset's sign
      {"/R1", "/R4", false}, {"/R5", "/R6", false},                           // custom data is not plain
      {"/R1", "/P1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fields(c.a).shares_block_with(fields(c.b)), c.shared) << c.a << " " << c.b;
  // Equal contents must also come in equal order, and this list fixes that order for a prim with a
  // type, a child and properties.
  const std::vector<std::string> prim_fields = {"typeName", "primChildren", "specifier", "propertyChildren"};
  EXPECT_EQ(data->list_fields(sdf::Path::from_text_unchecked("/A")), prim_fields);
  std::vector<std::string> properties;
  // Index 3 is propertyChildren by the order just checked, and B reads its own property names
  // through the block it shares with A.
  for (const tf::Token& t : *fields("/B")[3].value().get<vt::ValueType::TokenVec>())
    properties.emplace_back(t.str());
  EXPECT_EQ(properties, (std::vector<std::string>{"s", "t"}));

  // One edit goes to the second holder of a shared block and the other to the first, so writing is
  // tried from both sides. Each must give the edited spec its own fields before the change, or the
  // other spec would change with it.
  data->set_field(sdf::Path::from_text_unchecked("/B"), "kind",
                  vt::Value::make<vt::ValueType::Token>(tf::Token::from_str("group")));
  data->set_field(sdf::Path::from_text_unchecked("/A.s"), "default",
                  vt::Value::make<vt::ValueType::Token>(tf::Token::from_str("some")));
  // The kind set on B must not appear on A, whose fields still read as before.
  EXPECT_EQ(data->list_fields(sdf::Path::from_text_unchecked("/A")), prim_fields);
  // A new field is added after the existing ones, so it is the last in the list.
  EXPECT_EQ(data->list_fields(sdf::Path::from_text_unchecked("/B"))->back(), "kind");
  // Once one of the two was edited they no longer hold the same block.
  EXPECT_FALSE(fields("/A").shares_block_with(fields("/B")));
  // The edit was made on A's property, so B's must still read the value from the text.
  EXPECT_EQ(
      data->spec(sdf::Path::from_text_unchecked("/B.s"))->find("default")->get<vt::ValueType::Token>()->str(),
      "none");
  EXPECT_EQ(
      data->spec(sdf::Path::from_text_unchecked("/A.s"))->find("default")->get<vt::ValueType::Token>()->str(),
      "some");
}

TEST(Parser, NestedUntypedListsAreBoundedByTheirText) {
  // Inner lists are kept as their quoted text, which doubles per level: well
  // within the depth limit the text runs out first (at the 19th "]").
  auto nested = [](int depth) {
    // The brackets are balanced, so without the text limit a depth of 100 would parse: it is below
    // the 128 levels allowed for lists.
    return "#usda 1.0\n( customLayerData = " + std::string(depth, '[') + "\"a\"" + std::string(depth, ']') +
           " )";
  };
  // The inner list becomes one string item of the outer one, printed as StringVec(["a"]). Its
  // quotes are escaped when it is quoted again, and that is where the growth per level comes from.
  EXPECT_EQ(fields_of(nested(2), {"/"}), R"x(/ customLayerData=StringVec(["StringVec([\"a\"])"]);)x");
  // The column can be worked out: 20 characters before the brackets, 100 opening brackets, 3 for
  // "a", and 19 closing brackets make 142. Doubling a hundred times could not fit in memory, so
  // this check has to act long before the end.
  EXPECT_EQ(parse_failure(nested(100)),
            "Unable to parse pseudo root: Unable to parse pseudo root metadata value for customLayerData: "
            "nested lists in untyped values make more than 1 MiB of text @2:142");
}

TEST(Parser, PathTextsShareABudgetByFileSize) {
  // Every property below a long prim path holds that whole path: a short
  // line would otherwise cost as much as the prim path itself.
  auto layer_with = [](int properties) {
    // The properties come after the last opening brace, so they all belong to the deepest prim.
    // Its path has 100 names of 1000 bytes with a slash before each, about 100,100 bytes.
    std::string text = "#usda 1.0\n";
    for (int i = 0; i < 100; ++i) text += "def \"" + std::string(1000, 'N') + "\" {\n";
    for (int i = 0; i < properties; ++i) text += "float p" + std::to_string(i) + "\n";
    return text + std::string(100, '}');
  };
  // Fifty properties repeat that path for about 5 MB of text, and the prims' own paths add about
  // as much. This is heavy for a file of some 100 kB but still has to parse.
  auto within = parse_layer(layer_with(50));
  ASSERT_TRUE(within) << within.error().display();
  // One hundred prims, fifty properties and the pseudo root at the top of the layer.
  EXPECT_EQ(within->size(), 100u + 50u + 1u);

  // A thousand properties would need about 100 MB of paths, while the file grows by only some ten
  // kilobytes.
  const std::string beyond = layer_with(1000);
  const std::string message = parse_failure(beyond);
  // The message names the size of the file, taken here from the text itself. The place is cut off,
  // because it depends on which property uses up the budget.
  EXPECT_EQ(message.substr(0, message.find(" @")),
            "path texts expand past the budget of a " + std::to_string(beyond.size()) + "-byte file");
}

// Statements about one path add up, and what a later one does not mention stays. The second
// statement of x leaves out custom, yet custom is still true, and the second statement of t leaves
// out uniform, yet the variability stays. Only what is stated again is replaced.
TEST(Parser, StatementsMergeByTheirRules) {
  // A prim stated twice is one prim that both statements build.
  EXPECT_EQ(fields_of(layer("def \"A\" {} def \"A\" { float x }"), {"/", "/A"}),
            "/ primChildren=TokenVec([\"A\"]);/A specifier=Specifier(Def) "
            "propertyChildren=TokenVec([\"x\"]);");
  EXPECT_EQ(fields_of(layer("def \"A\" { int x = 1 }\ndef \"A\" { int y = 2 }"), {"/", "/A", "/A.x", "/A.y"}),
            "/ primChildren=TokenVec([\"A\"]);/A specifier=Specifier(Def) "
            "propertyChildren=TokenVec([\"x\", \"y\"]);/A.x typeName=Token(\"int\") default=Int(1);"
            "/A.y typeName=Token(\"int\") default=Int(2);");
  // A later default replaces the earlier one, whether or not a shared list could hold the fields.
  EXPECT_EQ(fields_of(layer("def \"A\" { custom int[] x = [1, 2]\n uniform int[] x = [3]\n"
                            "uniform token t = \"a\"\n token t = \"b\" }"),
                      {"/A.x", "/A.t"}),
            "/A.x typeName=Token(\"int[]\") custom=Bool(true) default=IntVec([3]) "
            "variability=Variability(Uniform);/A.t typeName=Token(\"token\") "
            "variability=Variability(Uniform) default=Token(\"b\");");
  // A relationship without a qualifier stores a Uniform variability, as the m case further down
  // shows. The later varying takes that field away again, and as nothing else was stored, the path
  // prints with no fields.
  EXPECT_EQ(fields_of(layer("def \"A\" { rel k\n varying rel k }"), {"/A.k"}), "/A.k;");
  // Samples are sorted by time, and of two for the same time the later one wins, so time 2 reads 5
  // and not 1. The default is a field of its own and does not touch them.
  EXPECT_EQ(
      fields_of(layer("def \"A\" { float g.timeSamples = { 2: 1, 1: 3, 2: 5 }\n float g = 7 }"), {"/A.g"}),
      "/A.g typeName=Token(\"float\") timeSamples=TimeSamples([(1.0, Float(3.0)), (2.0, Float(5.0))]) "
      "default=Float(7.0);");
  // A plain assignment is explicit, and the list edit that follows neither replaces it nor turns
  // it into a list op.
  EXPECT_EQ(fields_of(layer("( foo = 1\n prepend foo = [a, b] )"), {"/"}), "/ foo=UnregisteredValue(\"1\");");
  // Two edits of one unknown field meet in a single list op. Its items are kept as raw text, so
  // "a, b" is one item and not two, and an empty subLayers stores no field at all.
  EXPECT_EQ(fields_of(layer("( prepend foo = [a, b]\n append foo = x\n subLayers = [] )"), {"/"}),
            "/ foo=UnregisteredValueListOp(ListOp { explicit: false, explicit_items: [], added_items: [], "
            "prepended_items: [\"a, b\"], appended_items: [\"x\"], deleted_items: [], ordered_items: [] });");
  // An empty variant name is allowed, although an empty set name is an error. The path asked for
  // is that of the set itself, and the empty name is listed there as its child.
  EXPECT_EQ(fields_of(layer("def \"A\" { variantSet \"v\" = { \"\" {} } }"), {"/A{v=}"}),
            "/A{v=} variantChildren=TokenVec([\"\"]);");
  // A relative target starts from the prim without its variant selection. From /W/P the step up
  // leads to /W, so the stored path is /W/B.
  EXPECT_EQ(
      fields_of(layer("def \"W\" { def \"P\" { variantSet \"v\" = { \"a\" { rel m = <../B> } } } }"),
                {"/W/P{v=a}.m"}),
      "/W/P{v=a}.m variability=Variability(Uniform) targetPaths=PathListOp(ListOp { explicit: true, "
      "explicit_items: [Path { path: \"/W/B\" }], added_items: [], prepended_items: [], appended_items: [], "
      "deleted_items: [], ordered_items: [] });");
}

// A variant's body nests one level deeper than its prim without being a
// prim: the prims in it, and those after it, keep their own fields.
TEST(Parser, PrimsInVariantsKeepTheirOwnFields) {
  // In is defined inside the variant and Out after it, in the prim's own body, so the parser has
  // to return to the fields of V once the variant closes.
  const std::string text = layer(
      "def Xform \"V\" {\n variantSet \"v\" = { \"x\" { def Mesh \"In\" { def \"Deep\" {} } } }\n"
      " def Scope \"Out\" {}\n}");
  // V lists Out but not In, because In is a child of the variant at /V{v=x}. A prim below a
  // variant follows the closing brace in its path without a slash.
  EXPECT_EQ(fields_of(text, {"/V", "/V{v=x}", "/V{v=x}In", "/V{v=x}In/Deep", "/V/Out"}),
            "/V typeName=Token(\"Xform\") primChildren=TokenVec([\"Out\"]) specifier=Specifier(Def) "
            "variantSetChildren=TokenVec([\"v\"]);/V{v=x} primChildren=TokenVec([\"In\"]);"
            "/V{v=x}In typeName=Token(\"Mesh\") primChildren=TokenVec([\"Deep\"]) specifier=Specifier(Def);"
            "/V{v=x}In/Deep specifier=Specifier(Def);"
            "/V/Out typeName=Token(\"Scope\") specifier=Specifier(Def);");
}

// Names stated again, in short lists and in long ones (where the list keeps
// an index that grows), are listed once, in order of first appearance.
TEST(Parser, RepeatedNamesAreListedOnce) {
  // The counts lie on both sides of 16, and the larger ones go well past it, so short lists and
  // long ones meet the same expectations.
  for (int count : {3, 15, 16, 17, 40, 200}) {
    std::string body = "def \"A\" {\n";
    std::string expected = "/A primChildren=TokenVec([";
    // The names are written in falling order, and the whole run is then repeated. A count of 3
    // gives c2, c1, c0 twice, and the list must read c2, c1, c0. Sorting the names, or moving a
    // repeated one to the end, would fail.
    for (int round = 0; round < 2; ++round)
      for (int i = count - 1; i >= 0; --i) body += "def \"c" + std::to_string(i) + "\" {}\n";
    // Builds the same falling order once. The last name, c0, closes the list and adds the
    // specifier that every round stated.
    for (int i = count - 1; i >= 0; --i)
      expected += "\"c" + std::to_string(i) + (i > 0 ? "\", " : "\"]) specifier=Specifier(Def);");
    body += "}\n";
    EXPECT_EQ(fields_of(layer(body), {"/A"}), expected) << count;
  }
}

// A prim's children or property names equal to a list met before take that
// list's value; a later statement about one prim changes only its own.
TEST(Parser, EqualNameListsShareOneValueUntilEdited) {
  // The custom data differ between B, D and E, so their field blocks cannot be shared as a whole
  // and any sharing seen is that of the single list value. C holds the same names as B in the
  // other order.
  const std::string text = layer(
      "def \"A\" { def \"x\" {}\n def \"y\" {} }\n"
      "def \"B\" ( customData = { int n = 1 } ) { def \"x\" {}\n def \"y\" {} }\n"
      "def \"C\" { def \"y\" {}\n def \"x\" {} }\n"
      "def \"D\" ( customData = { int n = 2 } ) { def \"x\" {}\n def \"y\" {}\n int p }\n"
      "def \"E\" ( customData = { int n = 3 } ) { int p }\n"
      "def \"A\" { def \"z\" {} }\n");
  auto data = parse_layer(text);
  ASSERT_TRUE(data);
  // Returns the stored value itself and not a copy, since the checks below ask whether two specs
  // hold one payload.
  auto field = [&](std::string_view path, std::string_view name) {
    const vt::Value* v = data->spec(sdf::Path::from_text_unchecked(path))->find(name);
    EXPECT_NE(v, nullptr) << path << " " << name;
    return v;
  };
  // Other prims come between these two, so a list is matched with earlier ones and not just with
  // the one before it.
  EXPECT_TRUE(field("/B", "primChildren")->shares_payload_with(*field("/D", "primChildren")));
  EXPECT_TRUE(field("/D", "propertyChildren")->shares_payload_with(*field("/E", "propertyChildren")));
  // A was the first to hold x and y and then gained z from its second statement. That change must
  // stay with A, and the printed fields below show B still holding two names.
  EXPECT_FALSE(field("/A", "primChildren")->shares_payload_with(*field("/B", "primChildren")));
  // Order counts: the same two names the other way round are another list.
  EXPECT_FALSE(field("/B", "primChildren")->shares_payload_with(*field("/C", "primChildren")));
  // Sharing must not show in the contents, so all three prims are also read back as text.
  EXPECT_EQ(fields_of(text, {"/A", "/B", "/C"}),
            "/A primChildren=TokenVec([\"x\", \"y\", \"z\"]) specifier=Specifier(Def);"
            "/B customData=Dictionary(Dictionary({\"n\": Int(1)})) primChildren=TokenVec([\"x\", \"y\"]) "
            "specifier=Specifier(Def);/C primChildren=TokenVec([\"y\", \"x\"]) specifier=Specifier(Def);");
}

// A token array equal to the one read last takes its value; any other is
// made afresh, and each spec still reads its own items.
TEST(Parser, RepeatedTokenArraysShareOneValue) {
  // B's doc keeps its fields apart from A's, so only the array can be shared.
  const std::string text = layer(
      "def \"A\" { token[] o = [\"x\", \"y\"] }\n"
      "def \"B\" { token[] o = [\"x\", \"y\"] ( doc = \"b\" ) }\n"
      "def \"C\" { token[] o = [\"x\"] }\n"
      "def \"D\" { token[] o = [\"x\", \"z\"] }\n");
  // The parsed layer has to stay alive for the checks below, because they compare pointers to
  // values inside it.
  auto data = parse_layer(text);
  ASSERT_TRUE(data);
  auto value = [&](std::string_view path) {
    return data->spec(sdf::Path::from_text_unchecked(path))->find("default");
  };
  // Equal text alone would not prove sharing, so the payloads are compared. B's array follows
  // directly on A's, which is the case where the last value is taken again.
  EXPECT_TRUE(value("/A.o")->shares_payload_with(*value("/B.o")));
  // C stops after the first item and D differs in the second, so a match on the beginning of the
  // list is not enough.
  EXPECT_FALSE(value("/B.o")->shares_payload_with(*value("/C.o")));
  EXPECT_FALSE(value("/B.o")->shares_payload_with(*value("/D.o")));
  EXPECT_EQ(fields_of(text, {"/B.o", "/C.o", "/D.o"}),
            "/B.o typeName=Token(\"token[]\") documentation=String(\"b\") default=TokenVec([\"x\", \"y\"]);"
            "/C.o typeName=Token(\"token[]\") default=TokenVec([\"x\"]);"
            "/D.o typeName=Token(\"token[]\") default=TokenVec([\"x\", \"z\"]);");
}

// References or payloads equal to the ones stored last take their value;
// whatever they hold, the spec reads what it would read alone.
TEST(Parser, RepeatedArcsShareOneValue) {
  // Each pair is one metadata entry for prim A and one for prim B. The second pair shares although
  // one side lists the reference twice, so the repeat is dropped before the comparison. A prepend
  // holds the same reference as a different kind of edit, an offset of -0 differs from 0 in its
  // sign, and entries with custom data are never matched, even when they are equal.
  const struct {
    std::string_view first, second;
    bool shared;
  } cases[] = {
      {"references = @a.usda@</X>", "references = @a.usda@</X>", true},
      {"references = [@a.usda@</X>, @a.usda@</X>]", "references = @a.usda@</X>", true},
      {"payload = @p.usda@", "payload = @p.usda@", true},
      {"references = @a.usda@</X>", "prepend references = @a.usda@</X>", false},
      {"references = @a.usda@</X>", "references = @a.usda@</Y>", false},
      {"references = @a.usda@</X> (offset = 0)", "references = @a.usda@</X> (offset = -0)", false},
      {"references = @a.usda@ (customData = { int n = 1 })",
       "references = @a.usda@ (customData = { int n = 1 })", false},
      {"references = @a.usda@</X>", "payload = @a.usda@</X>", false},
      {"references = @a.usda@</X>", "references = [@a.usda@</X>, @b.usda@]", false},
  };
  for (const auto& c : cases) {
    // B's doc keeps its fields apart from A's, so only the arcs can be shared.
    const std::string second = "def \"B\" ( doc = \"b\"\n " + std::string(c.second) + " ) {}\n";
    const std::string text = layer("def \"A\" ( " + std::string(c.first) + " ) {}\n" + second);
    auto data = parse_layer(text);
    ASSERT_TRUE(data) << c.second;
    const sdf::SpecData* a = data->spec(sdf::Path::from_text_unchecked("/A"));
    const sdf::SpecData* b = data->spec(sdf::Path::from_text_unchecked("/B"));
    // A prim here states either references or a payload, so the first lookup that finds something
    // is the right one. In the mixed case the two sides come from different fields.
    const vt::Value* from_a = a->find("references") ? a->find("references") : a->find("payload");
    const vt::Value* from_b = b->find("references") ? b->find("references") : b->find("payload");
    ASSERT_TRUE(from_a && from_b) << c.second;
    EXPECT_EQ(from_a->shares_payload_with(*from_b), c.shared) << c.first << " / " << c.second;
    // B is parsed again in a layer without A, where there is nothing to share with. The same
    // fields in both show that taking over a value changes nothing a reader can see.
    EXPECT_EQ(fields_of(text, {"/B"}), fields_of(layer(second), {"/B"})) << c.second;
  }
}

// Token values are made from the items as they are read: the item spellings
// of a list, and the failures of a list and of a single token.
TEST(Parser, TokenValuesReadEveryItemSpelling) {
  // The expected text is either the printed fields or a failure with its place, so good and bad
  // declarations stand in one table. Items keep their spelling, with 1.5 and -2 stored as those
  // texts, except that +inf loses its plus. Runs of separators are skipped, but a quoted empty
  // string is a real item. A single token accepts a quoted string and nothing else, while array
  // items may also be bare names or numbers.
  const struct {
    std::string_view decl, expected;
  } cases[] = {
      {"token[] g = [\"a\", 'b', \"e\\nx\", c, ns:x, 1.5, -2, inf, -inf, +inf,, ; \"\"]",
       "/A.g typeName=Token(\"token[]\") default=TokenVec([\"a\", \"b\", \"e\\nx\", \"c\", \"ns:x\", "
       "\"1.5\", \"-2\", \"inf\", \"-inf\", \"inf\", \"\"]);"},
      {"token[] g = []", "/A.g typeName=Token(\"token[]\") default=TokenVec([]);"},
      {"token[] g = [\"a\" /* c */ \"b\"]",
       "/A.g typeName=Token(\"token[]\") default=TokenVec([\"a\", \"b\"]);"},
      {"token g = 'q'", "/A.g typeName=Token(\"token\") default=Token(\"q\");"},
      {"token g = \"\"\"t\\\"x\"\"\"", "/A.g typeName=Token(\"token\") default=Token(\"t\\\"x\");"},
      {"token[] g = [\"a\", (]", "Expected a number, identifier, or string, got Punctuation('(') @2:29"},
      {"token[] g = [\"a\", -x]", "Expected number after '-', got Identifier(\"x\") @2:30"},
      {"token[] g = [\"a\"", "Expected a number, identifier, or string, got Punctuation('}') @2:28"},
      {"token g = 5", "Unexpected token Number(\"5\") (want String) @2:21"},
      {"token g = x", "Unexpected token Identifier(\"x\") (want String) @2:21"},
  };
  for (const auto& c : cases) {
    const std::string text = layer("def \"A\" { " + std::string(c.decl) + " }");
    const std::string got = fields_of(text, {"/A.g"});
    // A failing case is parsed again through parse_failure, since the text from fields_of has the
    // full display and not the short form used in the table.
    EXPECT_EQ(got.starts_with("error: ") ? parse_failure(text) : got, c.expected) << c.decl;
  }
}

// A text met again across the layer (a type name, a property name, a token
// value) is held by one shared token, not a copy per spec.
TEST(Parser, RecurringTextsShareOneToken) {
  auto data =
      parse_layer(layer("def Mesh \"A\" { token t = \"v\"\n token[] l = [\"v\", \"t\"] }\n"
                        "def Mesh \"B\" { token t = \"v\" }\ndef Xform \"C\" {}"));
  ASSERT_TRUE(data);
  // Works for both shapes of value: the index picks an item of a token list and is ignored for a
  // single token. It returns a reference, so the checks below look at the stored token and not at
  // a copy.
  auto token = [&](std::string_view path, std::string_view field, size_t at = 0) -> const tf::Token& {
    const vt::Value* v = data->spec(sdf::Path::from_text_unchecked(path))->find(field);
    if (const auto* list = v->get<vt::ValueType::TokenVec>()) return list->at(at);
    return *v->get<vt::ValueType::Token>();
  };
  // The pairs go from like fields to unlike ones. In the last, the item "t" in A's array is
  // matched with the name of B's property, so the sharing covers the whole layer and not just one
  // kind of field.
  const struct {
    std::string_view path, field;
    size_t at;
    std::string_view same_path, same_field;
    size_t same_at;
  } cases[] = {
      {"/A", "typeName", 0, "/B", "typeName", 0},
      {"/A", "propertyChildren", 0, "/B", "propertyChildren", 0},
      {"/A.t", "default", 0, "/B.t", "default", 0},
      {"/A.l", "default", 0, "/B.t", "default", 0},
      {"/A.l", "default", 1, "/B", "propertyChildren", 0},
  };
  for (const auto& c : cases) {
    const tf::Token& a = token(c.path, c.field, c.at);
    const tf::Token& b = token(c.same_path, c.same_field, c.same_at);
    // Equality alone would also hold for two separate copies. The token must report itself as
    // shared, and both must point to the same bytes.
    EXPECT_EQ(a, b) << c.path << " " << c.field;
    EXPECT_TRUE(a.is_shared()) << c.path << " " << c.field;
    EXPECT_EQ(a.data(), b.data()) << c.path << " " << c.field;
  }
  // Different texts must not end up on the same storage: the type of A is Mesh and that of C is
  // Xform.
  EXPECT_NE(token("/A", "typeName").data(), token("/C", "typeName").data());
}

}  // namespace
}  // namespace rovuvirod::usd::usda
