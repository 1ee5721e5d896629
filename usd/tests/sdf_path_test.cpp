/*
 * Fixes the text rules of Path: what parses, where an error is placed, how a path divides into
 * prims, selections, properties and targets, and how paths are joined, re-rooted and made
 * relative. Most tests run a table of texts through P, which skips validation, so several also
 * show what the operations do with text that no parse would accept. The parsing tests use
 * Path::parse and compare the reason and byte offset. Results are mostly compared as text; sharing
 * of records is checked separately, since equal paths may hold different records.
 */
#include "rovuvirod/usd/path/path.h"

#include <gtest/gtest.h>

#include "rovuvirod/usd/tf/hash.h"
#include "rovuvirod/usd/tf/token.h"

namespace rovuvirod::usd::sdf {
namespace {

Path P(std::string_view text) {
  return Path::from_text_unchecked(text);
}

// One level gives "/A.r[/A]". Each further level adds five bytes before the closing brackets,
// which fixes the offset expected for 65 levels.
std::string nested_targets(int levels) {
  std::string s = "/A";
  for (int i = 0; i < levels; ++i) s += ".r[/A";
  for (int i = 0; i < levels; ++i) s += "]";
  return s;
}

TEST(PathHash, MatchesAnIndependentImplementation) {
  // Vectors from CPython's string hash (SipHash-1-3, zero keys) with PYTHONHASHSEED=0.
  auto h = [](std::string_view s) {
    // Feeds the text in one piece; the bytes go in alone, with no length or terminator added by
    // the caller.
    tf::Hasher hasher;
    hasher.update(s.data(), s.size());
    return hasher.finish();
  };
  EXPECT_EQ(h("a"), 0x407448d2b89b1813ULL);
  // Eight bytes fill exactly one SipHash word, so no bytes are left over for the final one.
  EXPECT_EQ(h("abcdefgh"), 0x3f7b849c0b8e35eaULL);
  EXPECT_EQ(h("/World/Geom"), 0x9269a4ff9079150cULL);
  EXPECT_EQ(h("0123456789abcdefXYZ"), 0x283e7687cd67183bULL);
  // The pieces of 4, 14 and 1 bytes do not line up with the eight-byte words, so the hasher has to
  // carry unfinished words between calls.
  tf::Hasher pieces;  // the same input written in pieces
  pieces.update("0123", 4);
  pieces.update("456789abcdefXY", 14);
  pieces.update("Z", 1);
  EXPECT_EQ(pieces.finish(), h("0123456789abcdefXYZ"));
}

TEST(Path, ParseAcceptsTheGrammar) {
  for (std::string_view text : {"/",
                                ".",
                                "..",
                                "../..",
                                "../A.b",
                                "/A{v=}B",
                                "/A.b:c",
                                "/A.rel[/B.x[/C]]",
                                "/\xC3\xA9",
                                "/A_1",
                                "/A{v=x}{w=y}B",
                                "/A{v=x}.b",
                                "/A.rel[/B].attr",
                                "/A.b.c",
                                "/A.r[/B][/C]",
                                "../Sibling",
                                ".prop",
                                "A/B.c",
                                "../.attr",
                                "/Model{lod=high}Geom",
                                "/A{v=a-b.c|d}"}) {
    auto p = Path::parse(text);
    ASSERT_TRUE(p) << text << ": " << p.error().display();
    // Parsing keeps the spelling; nothing is normalised on the way.
    EXPECT_EQ(p->str(), text);
  }
  // 64 nested targets are the deepest that parse; 65 appear among the errors below.
  EXPECT_TRUE(Path::parse(nested_targets(64)));
}

TEST(Path, ParseErrorsCarryReasonAndByteOffset) {
  struct Case {
    // An owning string, because the nested_targets entry is a temporary that a view would outlive.
    std::string text;
    std::string_view reason;
    // A byte index from 0 into the whole input, also for errors inside a target: in "/A.r[]" the
    // empty path starts at byte 5. An unterminated bracket reports the bracket itself, byte 4.
    // With 65 levels the innermost bracket is at byte 324 and its target starts at 325.
    size_t offset;
  } cases[] = {
      {"", "empty path", 0},
      {"/A.r[]", "empty path", 5},
      {"..x", "expected `/` after `..`", 2},
      {"../...", "expected `/` after `..`", 5},
      {"../", "trailing `/`", 3},
      {"//", "expected a prim name", 1},
      {"/.a", "expected a prim name", 1},
      {"/{v=x}", "expected a prim name", 1},
      {"/A/", "stray `/`", 2},
      {"A/", "stray `/`", 1},
      {"A//B", "stray `/`", 1},
      {"/A/.b", "stray `/`", 2},
      {"/A{v=x}/B", "stray `/`", 7},
      {"/A/../B", "stray `/`", 2},
      {"/A{v}", "malformed or misplaced variant selection", 2},
      {"/A{v=x", "malformed or misplaced variant selection", 2},
      {"{v=x}", "malformed or misplaced variant selection", 0},
      {"/A{=x}", "empty variant set name", 3},
      {"/A{v=x y}", "invalid character in variant name", 6},
      {"/1A", "invalid identifier start", 1},
      {"./A", "invalid identifier start", 1},
      {"/A-B", "invalid character in identifier", 2},
      {"/A}B", "invalid character in identifier", 2},
      {"/A\xC2\xA0", "invalid character in identifier", 2},
      {"/A.", "empty property name", 3},
      {"/A..b", "empty property name", 3},
      {"/A.[/B]", "empty property name", 3},
      {"/A.:b", "empty namespace segment in property name", 3},
      {"/A.b::c", "empty namespace segment in property name", 5},
      {"/A.a:", "empty namespace segment in property name", 5},
      {"/A.r[/B]x", "expected `.` or `[`", 8},
      {"/A.r[/B", "unterminated `[`", 4},
      {"/A.r[", "unterminated `[`", 4},
      {nested_targets(65), "target paths nested too deeply", 325},
  };
  for (const auto& c : cases) {
    auto p = Path::parse(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().reason, c.reason) << c.text;
    EXPECT_EQ(p.error().offset, c.offset) << c.text;
    EXPECT_EQ(p.error().input, c.text);
  }
}

TEST(Path, ErrorTexts) {
  PathParseError e = Path::parse("/a\"b").error();
  // The offset counts bytes of the raw input; the backslash added for display does not shift it.
  EXPECT_EQ(e.display(), R"(invalid path "/a\"b": invalid character in identifier (at byte 2))");
  std::string debug;
  e.fmt_debug(debug, false);
  EXPECT_EQ(debug,
            R"(PathParseError { input: "/a\"b", offset: 2, reason: "invalid character in identifier" })");
}

TEST(Path, SharedRecordsAndEquality) {
  Path root = Path::absolute_root();
  Path parsed = *Path::parse("/");
  // Parsing "/" makes a record of its own, so equality has to compare more than the record; the
  // unchecked constructor hands out the shared root and empty records.
  EXPECT_FALSE(parsed.same_record(root));
  EXPECT_EQ(parsed, root);
  EXPECT_TRUE(Path::from_text_unchecked("/").same_record(root));
  EXPECT_TRUE(Path::from_text_unchecked("").same_record(Path::empty()));
  Path a = P("/A/B");
  // A path that is neither root nor empty starts with a single holder; copies raise the count and
  // release it at the end of their scope.
  EXPECT_EQ(a.use_count(), 1);
  {
    Path copy = a;
    EXPECT_EQ(a.use_count(), 2);
  }
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(P("/A/B"), a);
  EXPECT_EQ(std::hash<Path>{}(P("/A/B")), std::hash<Path>{}(a));
  EXPECT_LT(P("/A"), P("/A/B"));
  // The slash sorts before the digit zero, so "/A/B" comes ahead of "/A0".
  EXPECT_LT(P("/A/B"), P("/A0"));
}

// Two texts joined give the path of their concatenation, the shared empty
// path and root included.
TEST(Path, JoinedTextsAsTheirConcatenation) {
  // The pairs include empty halves, where a shared record is expected, and "x}" with "y", which is
  // no valid path but must still be joined as it stands.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"/", ""}, {"", "/"}, {"/A", ".x"}, {"/__Prototype_1/M", ".points"}, {"", "/B"}, {"x}", "y"}};
  for (const auto& [head, tail] : cases) {
    SCOPED_TRACE(std::string(head) + "|" + tail);
    const Path joined = Path::from_texts_unchecked(head, tail);
    const Path whole = Path::from_text_unchecked(std::string(head) + tail);
    EXPECT_EQ(joined.str(), whole.str());
    // The hash of a joined path must not depend on how the text was supplied, or equal paths would
    // miss each other in hash containers.
    EXPECT_EQ(joined.hash(), whole.hash());
    EXPECT_EQ(joined, whole);
  }
  EXPECT_TRUE(Path::from_texts_unchecked("", "").same_record(Path::empty()));
  EXPECT_TRUE(Path::from_texts_unchecked("/", "").same_record(Path::absolute_root()));
}

TEST(Path, StructuralTests) {
  struct Case {
    std::string_view text;
    // Length in bytes of the prim part. A trailing selection is cut off, though only the last one:
    // "/A/B{v=x}{w=y}" gives 9, the length of "/A/B{v=x}". In "/A{v=x}B" the selection lies inside
    // the path, so all 8 bytes count.
    size_t prim_len;
    // Taken after the last slash or selection boundary even when that slash is inside a target, so
    // "/A.rel[/B].attr" gives "B].attr" while its prim part still ends at byte 2. Root and empty
    // path have no name.
    std::optional<std::string_view> name;
  } cases[] = {
      {"/A.rel[/B].attr", 2, "B].attr"},
      {"/A{v=x}", 2, "A{v=x}"},
      {"/A/B{v=x}{w=y}", 9, "B{v=x}{w=y}"},
      {"../.b", 2, ".b"},
      {"/A{v=x}B", 8, "B"},
      {"/", 1, std::nullopt},
      {"", 0, std::nullopt},
      {"a.b", 1, "a.b"},
      {"/A/B.c", 4, "B.c"},
      // No bracket opens: the last '/' and the first '.' after it decide.
      {"/A/B.c.d", 4, "B.c.d"},
      {"/A]/B.c", 5, "B.c"},
      {"/A}.b", 3, ".b"},
      {"/A.b/C", 6, "C"},
      {"/A/.b", 2, ".b"},
      {"/A/", 3, ""},
  };
  for (const auto& c : cases) {
    const Path path = P(c.text);
    EXPECT_EQ(path.prim_path_len(), c.prim_len) << c.text;
    EXPECT_EQ(path.name(), c.name) << c.text;
    // The name without the prim path is the one split_property makes it with.
    const auto split = path.split_property();
    EXPECT_EQ(path.property_name(), split ? split->second : "") << c.text;
  }
  EXPECT_EQ(P("/A/B.c.d").property_name(), "c.d");
  EXPECT_EQ(P("/A.rel[/B].attr").property_name(), "rel[/B].attr");
  // This overload takes a prim length that the caller already has, so it must belong to the same
  // path.
  EXPECT_EQ(P("/A{v=x}.b").property_name(P("/A{v=x}.b").prim_path_len()), "b");
  EXPECT_EQ(P("/A/B").property_name(), "");
  EXPECT_TRUE(P("/A/B").has_prefix(P("/A")));
  EXPECT_TRUE(P("/A.b").has_prefix(P("/A")));
  EXPECT_TRUE(P("/A{v=x}").has_prefix(P("/A")));
  EXPECT_TRUE(P("/A{v=x}B").has_prefix(P("/A{v=x}")));
  // A prefix must end at an element boundary; sharing leading bytes is not enough.
  EXPECT_FALSE(P("/AB").has_prefix(P("/A")));
  for (std::string_view t : {".", "..", "../..", "/A", "A/B", "../A", "/A{v=x}B"})
    EXPECT_TRUE(Path::text_is_prim_path(t)) << t;
  // Root, a property and a path ending in a selection are not prim paths here, while "/A{v=x}B"
  // above is one because it ends in a prim name.
  for (std::string_view t : {"/", "", "/A.b", "/A{v=x}", "//"}) EXPECT_FALSE(Path::text_is_prim_path(t)) << t;
  EXPECT_EQ(P("/").element_count(), 0u);
  EXPECT_EQ(P("/a/b").element_count(), 2u);
  EXPECT_EQ(P("/a/b.c").element_count(), 3u);
  EXPECT_TRUE(P("/a.b").is_prim_property_path());
  EXPECT_TRUE(P("/a{v=x}.b").is_prim_property_path());
  EXPECT_TRUE(P(".b").is_prim_property_path());
  // An attribute behind a target belongs to the relationship, so it is not a plain property of the
  // prim.
  EXPECT_FALSE(P("/a.rel[/b].c").is_prim_property_path());
}

// Prim names count, variant selections do not; counting stops where the
// text stops being a prim path.
TEST(Path, PrimDepth) {
  // "/A{v=x}B/C" counts A, B and C and gives 3. "/A.r[/B/C]" stops at the dot and gives 1, so
  // names inside the target are not counted.
  const std::pair<std::string_view, size_t> cases[] = {
      {"", 0u},        {"/", 0u},        {"/A", 1u},         {"A/B", 2u},        {"/A/B/C", 3u},
      {"/A.b", 1u},    {"/A/B.c:d", 2u}, {"/A{v=x}", 1u},    {"/A{v=x}B/C", 3u}, {"/A{v=x}{w=y}B", 2u},
      {"/{v=x}A", 0u}, {"/A{v}B", 1u},   {"/A{v=x", 1u},     {"//A", 0u},        {"/A//B", 1u},
      {"/A/.b", 1u},   {"/A/", 1u},      {"/A.r[/B/C]", 1u},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(P(text).prim_depth(), depth) << text;
}

TEST(Path, Parent) {
  struct Case {
    std::string_view text;
    // No value for the root, the empty path, ".." and a single relative name. A selection is
    // removed one at a time, a target goes before its relationship, and "/A.rel[/B].attr" goes
    // straight to "/A".
    std::optional<std::string_view> parent;
  } cases[] = {
      {"/A", "/"},
      {"/", std::nullopt},
      {"A", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"/A.rel[/B]", "/A.rel"},
      {"/A.rel[/B].attr", "/A"},
      {"/A{v=x}", "/A"},
      {"/A{v=x}{w=y}", "/A{v=x}"},
      {"/A{v=x}B", "/A{v=x}"},
      {"/A/B", "/A"},
      {"../A", ".."},
      {"/A.b", "/A"},
  };
  for (const auto& c : cases) {
    auto p = P(c.text).parent();
    // Compared first, so that a missing parent on one side is reported and the text check below is
    // merely skipped.
    EXPECT_EQ(p.has_value(), c.parent.has_value()) << c.text;
    if (p && c.parent) {
      EXPECT_EQ(p->str(), *c.parent) << c.text;
    }
  }
  EXPECT_TRUE(P("/A").parent()->same_record(Path::absolute_root()));
}

TEST(Path, AppendOperations) {
  EXPECT_EQ(P("/").append_path("B")->str(), "/B");
  // After a closing brace the child name follows directly, with no slash.
  EXPECT_EQ(P("/A{v=x}").append_path("B")->str(), "/A{v=x}B");
  EXPECT_EQ(P("/A").append_path("B/C.d")->str(), "/A/B/C.d");
  EXPECT_EQ(P("/A").append_path(".")->str(), "/A");
  EXPECT_EQ(P("/A").append_path("_b9")->str(), "/A/_b9");
  EXPECT_EQ(P("/A").append_path("\u00e9t\u00e9")->str(), "/A/\u00e9t\u00e9");
  // Appending to "." gives the appended path alone, with no leading dot.
  EXPECT_EQ(P(".").append_path("x/y")->str(), "x/y");
  struct Refusal {
    PathResult result;
    // The input is the text the error speaks of: the argument when that is at fault, the path
    // itself when it cannot take the addition.
    std::string_view reason, input;
    // Counts within that input. For "/A" with "a::b" it is 3, the place after "/A" and its dot
    // where the name would begin, which lies beyond the end of "/A".
    size_t offset;
  } refusals[] = {
      {P("/A").append_path("/B"), "cannot append an absolute path to an absolute path", "/B", 0},
      {P("/A.b").append_path("C"), "cannot append a path to a property path", "/A.b", 2},
      {P("/A").append_path(".x"), "cannot append a `.`-anchored path under a prim path", ".x", 0},
      {P("/A").append_path("B/"), "stray `/`", "B/", 1},
      // Names close to a plain identifier still get the full check.
      {P("/A").append_path("9B"), "invalid identifier start", "9B", 0},
      {P("/A").append_path("B-C"), "invalid character in identifier", "B-C", 1},
      {P("/A").append_path(""), "empty path", "", 0},
      {P("/A.b").append_property("c"), "cannot append a property to a property path", "/A.b", 0},
      {P("/").append_property("c"), "path cannot own properties", "/", 0},
      {Path().append_property("c"), "path cannot own properties", "", 0},
      {P("../..").append_property("c"), "path cannot own properties", "../..", 0},
      {P("/A").append_property("a::b"), "property name is not a valid namespaced identifier", "/A", 3},
      {P("/A").append_variant_selection("", "x"), "invalid variant set name", "", 0},
      {P("/A").append_variant_selection("v", "x y"), "invalid variant selection name", "x y", 0},
      {P("/A.b").append_variant_selection("v", "x"), "path cannot carry a variant selection", "/A.b", 0},
      {P("/A.r[/B]").append_variant_selection("v", "x"), "path cannot carry a variant selection", "/A.r[/B]",
       0},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.result) << r.reason;
    EXPECT_EQ(r.result.error().reason, r.reason);
    EXPECT_EQ(r.result.error().input, r.input);
    EXPECT_EQ(r.result.error().offset, r.offset);
  }
  struct Appended {
    std::string_view path, name;
  } appended[] = {{"/A.b", "c"}, {"/", "c"},    {"", "c"},   {"../..", "c"},   {"/A", "a::b"},
                  {"/A", "a:b"}, {"/A", "a.b"}, {"/A", ""},  {"/A{v=x}", "c"}, {"/A", "9c"},
                  {".", "c"},    {"A", "c"},    {"/A", "é"}, {"/A", "c:"}};
  // The cheap test and the real append must agree on each pair, refusals included, since a caller
  // may rely on the first to predict the second.
  for (const auto& a : appended)
    EXPECT_EQ(P(a.path).can_append_property(a.name), P(a.path).append_property(a.name).has_value())
        << a.path << " " << a.name;
  EXPECT_EQ(P("/A").append_property("a:b")->str(), "/A.a:b");
  // The overload for tokens builds the same kind of path, here with a name in two parts joined by
  // a dot.
  EXPECT_EQ(P("/A").append_property(tf::Token::from_static("a.b"))->str(), "/A.a.b");
  EXPECT_EQ(P("/A.rel[/B]").append_property("attr")->str(), "/A.rel[/B].attr");
  // Every ":"- or "."-separated part of a property name is an identifier.
  struct Name {
    std::string_view name;
    bool valid;
  } names[] = {{"a", true},        {"_9", true},       {"a1:b_2.c", true},   {"\u00e9t\u00e9:x", true},
               {"x:\u00e9", true}, {"", false},        {"1a", false},        {"a:1", false},
               {"a:", false},      {":a", false},      {"a.", false},        {"a-b", false},
               {"a b", false},     {"\u00e9:", false}, {"\u00e9::x", false}, {"x:\u00e9 ", false}};
  for (const auto& n : names) EXPECT_EQ(P("/A").append_property(n.name).has_value(), n.valid) << n.name;
  // An empty selection is allowed, although an empty set name is refused above.
  EXPECT_EQ(P("/A").append_variant_selection("v", "")->str(), "/A{v=}");
  EXPECT_EQ(P("/A{v=x}").append_variant_selection("w", "y")->str(), "/A{v=x}{w=y}");
}

TEST(Path, KnownPropertyNames) {
  // A known name forms the same path, and meets the same refusal of the path.
  for (std::string_view path : {"/A", "/A/B", "/A{v=x}", "A", "/A.b", "/", "", ".", "../..", "/A.rel[/B]"}) {
    // This call takes a name already known to be valid, so the path is what remains to be checked;
    // its error must equal that of the full check.
    const PathResult known = P(path).append_known_property("a:b1");
    const PathResult checked = P(path).append_property("a:b1");
    ASSERT_EQ(known.has_value(), checked.has_value()) << path;
    if (!known) {
      EXPECT_EQ(known.error(), checked.error()) << path;
      continue;
    }
    EXPECT_EQ(known->str(), checked->str());
    // Both routes must store the same hash, or equal property paths would land in different places
    // of a hash table.
    EXPECT_EQ(known->hash(), checked->hash());
  }
  // The names checked when compiled are property names.
  struct Name {
    std::string_view name;
    bool ascii;
  } names[] = {{"a", true},    {"_9", true},  {"a1:b_2", true}, {"", false},   {"1a", false},
               {"a:1", false}, {"a:", false}, {":a", false},    {"a.b", false}, {"a-b", false},
               {"\u00e9", false}};
  for (const auto& n : names) {
    EXPECT_EQ(is_ascii_property_name(n.name), n.ascii) << n.name;
    // Tested in one direction only: names refused here, such as "a.b" or one with an accented
    // letter, can still be accepted by append_property.
    if (n.ascii) {
      EXPECT_TRUE(P("/A").can_append_property(n.name)) << n.name;
    }
  }
  // Evaluated by the compiler, so a PropertyName that could not be built at compile time would
  // stop the build.
  static_assert(PropertyName("primvars:st").str() == "primvars:st");
}

TEST(Path, SplitsAndVariantRemoval) {
  Path full = P("/A.rel[/B].attr");
  auto split = full.split_property();
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first.str(), "/A");
  // The split comes at the first dot after the prim, so the target and the attribute behind it
  // stay together in the second half.
  EXPECT_EQ(split->second, "rel[/B].attr");
  EXPECT_FALSE(P("/A/B").split_property());
  // Both trailing selections go, along with the property.
  EXPECT_EQ(P("/A{v=x}{w=y}.b").prim_path_without_variant_selection().str(), "/A");
  EXPECT_EQ(P("/A/B.attr").prim_path().str(), "/A/B");
  Path b = P("/A/B");
  // A path that is already a prim path returns its own record instead of making a new one.
  EXPECT_TRUE(b.prim_path().same_record(b));
  EXPECT_TRUE(P(".attr").prim_path().same_record(Path::empty()));
  struct Case {
    std::string_view in, out;
  } strip[] = {{"/A{v=x}B", "/A/B"},
               {"/A{v=x}{w=y}B", "/A/B"},
               {"/A{v=x}.b", "/A.b"},
               {"/A{v=x}", "/A"},
               {"/A.r[/B{v=x}C]", "/A.r[/B{v=x}C]"}};
  // Selections are removed outside brackets only; the last case keeps the one inside its target.
  // Removing "{v=x}" before B has to put a slash back in its place.
  for (const auto& c : strip) EXPECT_EQ(P(c.in).strip_all_variant_selections().str(), c.out) << c.in;
}

TEST(Path, ReplacePrefix) {
  struct Case {
    std::string_view path, old_prefix, new_prefix;
    // No value when the old prefix does not match at an element boundary, as with "/AB" and "/A".
    // The separator is rebuilt for the new prefix: "/" does not produce a double slash, "/C" gains
    // one before B, and "/C{w=y}" takes B directly.
    std::optional<std::string_view> out;
  } cases[] = {
      {"/A/B", "/A", "/", "/B"},
      {"/A/B", "/A", "", "/B"},
      {"/AB", "/A", "/C", std::nullopt},
      {"/A/B", "/A", "/C", "/C/B"},
      {"/A.b", "/A", "/C", "/C.b"},
      {"/A{v=x}B", "/A{v=x}", "/C", "/C/B"},
      {"/A{v=x}B", "/A{v=x}", "/C{w=y}", "/C{w=y}B"},
      {"/A/B", "/", "/X", "/X/A/B"},
      {"/A", "/A", "/Z", "/Z"},
  };
  for (const auto& c : cases) {
    auto r = P(c.path).replace_prefix(P(c.old_prefix), P(c.new_prefix));
    EXPECT_EQ(r.has_value(), c.out.has_value()) << c.path;
    if (r && c.out) {
      EXPECT_EQ(r->str(), *c.out) << c.path;
    }
  }
}

TEST(Path, AbsoluteAndRelative) {
  struct Case {
    // The anchor's property is dropped first, so "../C" from "/A/B.x" climbs from "/A/B" to give
    // "/A/C". Surplus ".." steps stop at the root: three of them from "/A" still give "/C". A
    // selection at the end of the anchor is dropped too, while one higher up is kept. Malformed or
    // empty input gives the empty path.
    std::string_view path, anchor, out;
  } absolute[] = {
      {"../C", "/A/B.x", "/A/C"}, {"../../../C", "/A", "/C"},
      {".", "/A/B", "/A/B"},      {"./C", "/A", "/A/C"},
      {".b", "/A", "/A.b"},       {"../C", "/A{v=x}B.c", "/A{v=x}C"},
      {"C", "/A{v=x}", "/A/C"},   {"/X", "/A", "/X"},
      {"C/", "/A", ""},           {"", "/A", ""},
  };
  for (const auto& c : absolute) EXPECT_EQ(P(c.path).make_absolute(P(c.anchor)).str(), c.out) << c.path;
  struct Rel {
    // From "/A/B" to "/X/Y" nothing is shared below the root, so two steps lead up before the
    // names follow. Paths inside the same selection need just one. A path that is already relative
    // comes back unchanged.
    std::string_view path, anchor, out;
  } relative[] = {
      {"/A/B", "/A/B", "."},   {"/A/C", "/A/B", "../C"},      {"/A{v=x}C", "/A{v=x}B", "../C"},
      {"/A/B.c", "/A", "B.c"}, {"/X/Y", "/A/B", "../../X/Y"}, {"/A", "/A/B/C", "../.."},
      {"A", "/A", "A"},
  };
  for (const auto& c : relative) EXPECT_EQ(P(c.path).make_relative(P(c.anchor)).str(), c.out) << c.path;
}

TEST(Path, RootAncestorsAndLastElement) {
  EXPECT_EQ(P("/A/B.c").root_prim_path()->str(), "/A");
  EXPECT_EQ(P("/A{v=x}B").root_prim_path()->str(), "/A");
  EXPECT_FALSE(P("A/B").root_prim_path());
  // Two steps lead from C to B and on to "/A{v=x}". The third goes to the root in one move,
  // passing over "/A", because a selection does not count as a step.
  EXPECT_EQ(P("/A{v=x}B/C").ancestor_skipping_variants(2).str(), "/A{v=x}");
  EXPECT_EQ(P("/A{v=x}B/C").ancestor_skipping_variants(3).str(), "/");
  // Asking for more steps than there are stops at the root.
  EXPECT_EQ(P("/A").ancestor_skipping_variants(5).str(), "/");
  // Unvalidated text that is its own parent ends the climb instead of spinning.
  EXPECT_EQ(P("a}/b").ancestor_skipping_variants(3).str(), "a}");
  // The anchor is unvalidated text as well, and the climb towards a common ancestor must still
  // come to an end.
  EXPECT_EQ(P("/B").make_relative(P("/x}")).str(), "../B");
  Path prop_path = P("/A/B.c:d"), variant_path = P("/A{v=x}");
  auto prop = prop_path.last_element();
  EXPECT_EQ(prop->kind, Path::LastElement::PropertyName);
  EXPECT_EQ(prop->name, "c:d");
  auto variant = variant_path.last_element();
  EXPECT_EQ(variant->kind, Path::LastElement::Variant);
  EXPECT_EQ(variant->name, "v");
  EXPECT_EQ(variant->selection, "x");
  EXPECT_EQ(P("/A/B").last_element()->name, "B");
  EXPECT_FALSE(P("/").last_element());
  // A relative text gets a leading slash before it is parsed and an absolute one is taken as it
  // is. Properties, dot paths and a trailing slash are refused.
  EXPECT_EQ(Path::parse_anchored_at_root("A/B")->str(), "/A/B");
  EXPECT_EQ(Path::parse_anchored_at_root("/A")->str(), "/A");
  for (std::string_view t : {"/A.b", ".", "../A", "/A/"}) EXPECT_FALSE(Path::parse_anchored_at_root(t)) << t;
}

TEST(Path, ListHelpers) {
  EXPECT_TRUE(path_list_includes({P("/A")}, P("/A/B.c"), false));
  // With false as the last argument, a path above a listed one also counts; with true, as in the
  // next line, it has to be listed itself or lie below a listed path.
  EXPECT_TRUE(path_list_includes({P("/A/B")}, P("/A"), false));
  EXPECT_FALSE(path_list_includes({P("/A/B")}, P("/A"), true));
  EXPECT_TRUE(path_list_includes({P("/A")}, P("/A{v=x}B"), true));
  EXPECT_FALSE(path_list_includes({P("/A"), P("/C")}, P("/B"), false));
  EXPECT_TRUE(path_list_includes(root_path_vec(), P("/Z"), true));
  std::vector<Path> paths{P("/b"), P("/a"), P("/b"), P("/c"), P("/a")};
  // Keeps the first of each path in the original order: b, a, b, c, a becomes b, a, c.
  dedup_paths(paths);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0].str(), "/b");
  EXPECT_EQ(paths[2].str(), "/c");
  EXPECT_TRUE(is_valid_variant_name(""));
  // The literal is split because a hex escape takes in as many hex digits as follow it; "12"
  // written directly after it would be read as part of the escape.
  EXPECT_TRUE(
      is_valid_variant_name("\xC3\xA9"
                            "12"));
  EXPECT_TRUE(is_valid_variant_name("a|b-c.d_e"));
  EXPECT_FALSE(is_valid_variant_name("a b"));
  EXPECT_FALSE(is_valid_variant_name("a/b"));
  EXPECT_FALSE(is_valid_variant_name("\xE2\x80\xA8"));
}

}  // namespace
}  // namespace rovuvirod::usd::sdf
