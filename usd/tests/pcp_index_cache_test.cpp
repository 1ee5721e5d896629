// The index cache over text layers: ancestors first, prototype roots,
// property specs and property-type conflicts, composed fields.
#include "rovuvirod/usd/pcp/index_cache.h"

#include <array>

#include <gtest/gtest.h>

#include "layer_stack_fixture.h"
#include "pcp/index_cache_state.h"
#include "pcp/layer_graph_state.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/pcp/layer_changes.h"
#include "rovuvirod/usd/pcp/value_resolution.h"

namespace rovuvirod::usd::pcp {
namespace {

using test_stage::Stage;
using VT = vt::ValueType;

// Takes the text as it stands. Several tests below need odd paths to get through, such as the
// empty text, the relative A/B or /A{v=x}B.
Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

// One request for /A/B/C composes its missing ancestors first, from the top down, and stores an
// entry for each.
TEST(IndexCache, AncestorsFirstOnceEach) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {\n def \"B\" {\n  def \"C\" {}\n }\n}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  EXPECT_TRUE(cache.ensure_prim_index(*g, P("/A/B/C")).has_value());
  EXPECT_EQ(cache.state().computed_count, 3u);
  for (const char* p : {"/A", "/A/B", "/A/B/C"}) EXPECT_NE(cache.find_entry(P(p)), nullptr) << p;
  // The pseudo-root is not among the ancestors composed on the way; it gets an entry when it is
  // asked for by itself, as at the end of this test.
  EXPECT_EQ(cache.find_entry(P("/")), nullptr);
  EXPECT_EQ(cache.state().prim_revision, 3u);
  // Storing an index raises prim_revision by one and stamps the entry with it. Revision 1 of 3
  // therefore shows that /A was composed before the two below it.
  EXPECT_EQ(cache.find_entry(P("/A"))->revision, 1u);
  EXPECT_EQ(cache.find_entry(P("/A/B/C"))->instance_state, InstanceState::NotInstance);

  // Neither a path already indexed nor the empty path composes anything, and both count as
  // success.
  EXPECT_TRUE(cache.ensure_prim_index(*g, P("/A/B/C")).has_value());
  EXPECT_TRUE(cache.ensure_prim_index(*g, Path::empty()).has_value());
  EXPECT_EQ(cache.state().computed_count, 3u);
  // Two nodes is the size for a prim without arcs; index_with further down starts from the same
  // number.
  EXPECT_EQ(cache.entry(P("/A/B")).graph.size(), 2u);
  // Where find_entry gives null for a path without an index, entry gives one with an empty graph,
  // so callers can read it without a check.
  EXPECT_TRUE(cache.entry(P("/Elsewhere")).graph.empty());

  EXPECT_TRUE(cache.ensure_prim_index(*g, P("/")).has_value());
  EXPECT_NE(cache.find_entry(P("/")), nullptr);
}

// Paths under a prototype root are composed once that root is registered, and each prototype
// brings load rules of its own.
TEST(IndexCache, PrototypeRootsAndTheirScopes) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  // The first component decides, and it has to begin with __Prototype_ including the last
  // underscore. Nothing need follow it, a property or variant part may, and the same name deeper
  // down, as in /A/__Prototype_1, does not count.
  struct Case {
    const char* path;
    bool unregistered;
  } cases[] = {{"/__Prototype_7/A", true},
               {"/__Prototype_", true},
               {"/__Prototype_1.x", true},
               {"/__Prototyp", false},
               {"/A/__Prototype_1", false},
               {"", false},
               // A separator inside the name's first characters ends the component early.
               {"/__Proto/type_1", false},
               {"/__Prototype", false},
               {"/__Prototype_1{v=a}", true}};
  for (const Case& c : cases)
    EXPECT_EQ(cache.names_unregistered_prototype(P(c.path)), c.unregistered) << c.path;

  // A path under an unregistered prototype is accepted without an error, but nothing is composed
  // or stored for it.
  EXPECT_TRUE(cache.ensure_prim_index(*g, P("/__Prototype_1/A")).has_value());
  EXPECT_EQ(cache.find_entry(P("/__Prototype_1/A")), nullptr);
  EXPECT_EQ(cache.state().computed_count, 0u);

  LoadRules own;
  own.rules[P("/A")] = LoadRules::kNone;
  // The first registration gets the number 1, which makes the path that was passed over above a
  // valid one.
  EXPECT_EQ(cache.register_prototype(own), P("/__Prototype_1"));
  EXPECT_FALSE(cache.names_unregistered_prototype(P("/__Prototype_1/A")));
  EXPECT_EQ(cache.prototype_root_of(P("/__Prototype_1/A/B")), P("/__Prototype_1"));
  // The scope takes the prototype's root off the path, so /__Prototype_1/A/B becomes /A/B and can
  // be looked up in rules written against paths from /.
  auto scope = cache.prototype_scope_of(P("/__Prototype_1/A/B"));
  EXPECT_TRUE(scope.under_prototype);
  EXPECT_EQ(scope.path, P("/A/B"));
  // The 2 comes from the rule on /A in the prototype's own set. The cache's set is empty and would
  // answer 0.
  EXPECT_EQ(scope.load_rules->load_state(scope.path), 2);
  EXPECT_EQ(cache.prototype_scope_of(P("/__Prototype_1")).path, P("/"));
  auto plain = cache.prototype_scope_of(P("/A"));
  EXPECT_FALSE(plain.under_prototype);
  // The same address, not just equal rules: the cache refers to the set it was built with, so that
  // set has to outlive it.
  EXPECT_EQ(plain.load_rules, &rules);

  // The same call as before the registration now leaves an entry.
  EXPECT_TRUE(cache.ensure_prim_index(*g, P("/__Prototype_1/A")).has_value());
  EXPECT_NE(cache.find_entry(P("/__Prototype_1/A")), nullptr);
}

// x is authored in the root layer and r in the sublayer, so finding both takes a look through the
// whole stack. A path without a property part is answered for the prim itself.
TEST(IndexCache, PropertySpecsThroughTheStack) {
  Stage s;
  s.write("/s/root.usda", "(\n subLayers = [@sub.usda@]\n)\ndef \"A\" {\n float x = 1\n}\n");
  s.write("/s/sub.usda", "over \"A\" {\n rel r\n}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  struct Case {
    const char* path;
    bool has;
  } cases[] = {{"/A.x", true}, {"/A.r", true},   {"/A.y", false},
               {"/A", true},   {"/Nope", false}, {"/Nope.x", false}};
  for (const Case& c : cases) {
    // A missing prim or property is an ordinary false, not an error, so the result has to hold a
    // value for all the rows.
    auto r = cache.property_has_spec(*g, P(c.path));
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(*r, c.has) << c.path;
  }
}

// Weaker specs are each compared with the strongest, not with one another. In "arr" the attribute
// in l0 is reported against l1 and again against l2, though these two agree; in "ar-" the third
// layer has no spec and adds nothing.
TEST(IndexCache, PropertyTypeConflictsAgainstTheStrongestSpec) {
  struct Case {
    const char* kinds;  // per layer, strongest first: a attribute, r relationship, - nothing
    std::vector<std::string> errors;
  } cases[] = {
      {"ar-", {"/s/l0.usda /A.p attr vs /s/l1.usda rel"}},
      {"arr", {"/s/l0.usda /A.p attr vs /s/l1.usda rel", "/s/l0.usda /A.p attr vs /s/l2.usda rel"}},
      {"raa", {"/s/l0.usda /A.p rel vs /s/l1.usda attr", "/s/l0.usda /A.p rel vs /s/l2.usda attr"}},
      {"aa-", {}},
      {"a--", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kinds);
    Stage s;
    // The root layer has no opinion on /A, which makes l0 the strongest layer that has one.
    s.write("/s/root.usda", "(\n subLayers = [@l0.usda@, @l1.usda@, @l2.usda@]\n)\n");
    for (int i = 0; i < 3; ++i) {
      std::string body = "over \"A\" {\n";
      if (c.kinds[i] == 'a') body += " float p = 1\n";
      if (c.kinds[i] == 'r') body += " rel p\n";
      // Each layer also gets a property no other layer has. A name with a single spec must not
      // show up among the conflicts.
      s.write("/s/l" + std::to_string(i) + ".usda", body + " float only" + std::to_string(i) + " = 1\n}\n");
    }
    auto g = s.compose("/s/root.usda");
    LoadRules rules;
    IndexCache cache(rules);
    ASSERT_TRUE(cache.ensure_prim_index(*g, P("/A")).has_value());
    const IndexCacheEntry* e = cache.find_entry(P("/A"));
    ASSERT_NE(e, nullptr);
    std::vector<std::string> got;
    for (const CompositionError& err : e->property_errors().errors) {
      // std::get throws when the error is of another kind, so an unexpected kind cannot slip
      // through as a mere difference in text.
      const auto& t = std::get<CompositionError::InconsistentPropertyType>(err.v);
      EXPECT_EQ(t.composing, P("/A"));
      EXPECT_EQ(t.property, P("/A.p"));
      got.push_back(t.defining_layer + " " + std::string(t.defining_path.str()) +
                    (t.defining_is_attribute ? " attr" : " rel") + " vs " + t.conflicting_layer +
                    (t.conflicting_is_attribute ? " attr" : " rel"));
    }
    EXPECT_EQ(got, c.errors);
    // A second run replaces the first.
    cache.compose_property_index(*g, P("/A"));
    // The count would differ here if the second run added its findings as new ones or lost them.
    EXPECT_EQ(cache.find_entry(P("/A"))->property_errors().size(), c.errors.size());
  }
}

// Listing the entries' errors is skipped until one holds any: both ways an
// entry gets them must say so.
TEST(IndexCache, EntriesMayHoldErrorsOnceOneIsGivenAny) {
  struct Case {
    const char* name;
    const char* layer0;  // over "A" in the strongest sublayer
  } cases[] = {
      {"index error", "over \"A\" ( references = </Missing> ) {}\n"},
      {"property type conflict", "over \"A\" { rel p }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    s.write("/s/root.usda", "(\n subLayers = [@l0.usda@, @l1.usda@]\n)\n");
    // In the strongest sublayer /B is an empty over, so its single opinion on p is the one in l1
    // and it composes without errors.
    s.write("/s/l0.usda", std::string(c.layer0) + "over \"B\" {}\n");
    s.write("/s/l1.usda", "def \"A\" { float p = 1 }\ndef \"B\" { float p = 1 }\n");
    auto g = s.compose("/s/root.usda");
    LoadRules rules;
    IndexCache cache(rules);
    // Composing /B first shows that storing an entry without errors leaves the flag down. With /A
    // first, the flag would already be up and this could not be seen.
    ASSERT_TRUE(cache.ensure_prim_index(*g, P("/B")).has_value());
    EXPECT_FALSE(cache.entries_may_hold_errors());
    ASSERT_TRUE(cache.ensure_prim_index(*g, P("/A")).has_value());
    const IndexCacheEntry* a = cache.find_entry(P("/A"));
    ASSERT_NE(a, nullptr);
    // Which list is filled depends on the row: the reference to the absent /Missing gives an index
    // error, the relationship over the attribute a property error. Either one must raise the flag.
    ASSERT_FALSE(a->errors().empty() && a->property_errors().empty());
    EXPECT_TRUE(cache.entries_may_hold_errors());
  }
}

// Covers the fields that do not simply take the strongest opinion: specifier, custom, variability
// and dictionaries.
TEST(IndexCache, ComposedFieldsFollowTheirRules) {
  Stage s;
  s.write("/s/root.usda", "(\n subLayers = [@sub.usda@]\n)\nover \"A\" {}\nover \"B\" {}\n");
  s.write("/s/sub.usda", "def \"A\" {}\nover \"B\" {}\n");
  auto g = s.compose("/s/root.usda");
  auto strong = s.layer("/s/root.usda");
  auto weak = s.layer("/s/sub.usda");
  const Path a = P("/A");
  // The weaker layer says true and the stronger false, so that taking the strongest opinion would
  // give the wrong answer.
  strong->data().set_field(a, "custom", vt::Value::make<VT::Bool>(false));
  weak->data().set_field(a, "custom", vt::Value::make<VT::Bool>(true));
  strong->data().set_field(a, "variability", vt::Value::make<VT::Variability>(vt::Variability::Varying));
  weak->data().set_field(a, "variability", vt::Value::make<VT::Variability>(vt::Variability::Uniform));
  // Both layers author "shared" and the weaker one alone has "weak". The merge has to keep the
  // stronger 1 for the first and still bring in 3 for the second.
  vt::Dictionary sd, wd;
  sd.insert("shared", vt::Value::make<VT::Int>(1));
  wd.insert("shared", vt::Value::make<VT::Int>(2));
  wd.insert("weak", vt::Value::make<VT::Int>(3));
  strong->data().set_field(a, "customData", vt::Value::make<VT::Dictionary>(sd));
  weak->data().set_field(a, "customData", vt::Value::make<VT::Dictionary>(wd));
  // A block stands in the stronger layer, above a true in the weaker one.
  strong->data().set_field(P("/B"), "custom", vt::Value::make<VT::ValueBlock>());
  weak->data().set_field(P("/B"), "custom", vt::Value::make<VT::Bool>(true));

  LoadRules rules;
  IndexCache cache(rules);
  ASSERT_TRUE(cache.ensure_prim_index(*g, a).has_value());
  ASSERT_TRUE(cache.ensure_prim_index(*g, P("/B")).has_value());
  // read_spec_field is given entries that are already composed, so both prims are indexed before
  // the reading starts.
  CompositionReadGuard read(*g);
  auto field = [&](const char* prim, const char* name) {
    auto r = read_spec_field(read, cache.entry(P(prim)), name);
    EXPECT_TRUE(r.has_value());
    // A failed read is reported by the EXPECT above and then passes as no value, which keeps the
    // lambda from dereferencing an error.
    return r ? *r : std::nullopt;
  };
  // The root layer holds an over and the sublayer a def: the over gives way to the weaker def. /B
  // has overs in both layers and stays an over.
  EXPECT_EQ(field("/A", "specifier"), vt::Value::make<VT::Specifier>(vt::Specifier::Def));
  EXPECT_EQ(field("/B", "specifier"), vt::Value::make<VT::Specifier>(vt::Specifier::Over));
  EXPECT_EQ(field("/A", "custom"), vt::Value::make<VT::Bool>(true));
  // The block ends the search, so the weaker true is not reached and the field reads as unauthored
  // rather than false.
  EXPECT_EQ(field("/B", "custom"), std::nullopt);
  // Uniform in the weaker layer wins over Varying in the stronger.
  EXPECT_EQ(field("/A", "variability"), vt::Value::make<VT::Variability>(vt::Variability::Uniform));
  EXPECT_EQ(field("/A", "nothing"), std::nullopt);
  vt::Dictionary merged;
  merged.insert("shared", vt::Value::make<VT::Int>(1));
  merged.insert("weak", vt::Value::make<VT::Int>(3));
  // Keys are merged one by one, where the strongest dictionary taken whole would have lost "weak".
  EXPECT_EQ(field("/A", "customData"), vt::Value::make<VT::Dictionary>(merged));
}

// Several fields read from one look-up of the prim's specs answer as each
// read alone does, over every kind of arc and spec, and over a spec edited
// in place (whose store answers field by field).
TEST(IndexCache, ComposedFieldsAnswerAsEachFieldAlone) {
  Stage s;
  s.write("/s/root.usda", R"((
 subLayers = [@sub.usda@]
)
class "C" ( kind = "group" active = false ) { def "FromClass" {} }
def Xform "I" ( inherits = </C> ) {}
class Mesh "Asset" ( active = false kind = "subcomponent" prepend apiSchemas = ["C"] ) {}
def "R" ( references = </Asset> specializes = </C> ) {}
def "P" ( payload = </Asset> instanceable = true ) {}
def "V" ( variants = { string v = "x" } prepend variantSets = "v" ) {
  variantSet "v" = { "x" ( kind = "component" active = false ) { def "In" {} } }
}
over "O" ( active = false ) {}
def "Edited" ( active = true ) {}
)");
  s.write("/s/sub.usda", R"(def Scope "O" ( kind = "assembly" apiSchemas = ["A"] ) {}
over "OnlyWeak" ( active = false ) {}
def "Edited" ( prepend apiSchemas = ["B"] ) {}
)");
  auto g = s.compose("/s/root.usda");
  s.layer("/s/root.usda")->data().set_field(P("/Edited"), "kind",
                                            vt::Value::make<VT::Token>(tf::Token::from_str("model")));
  // The last name is authored nowhere, so both ways of reading must also agree on having no value.
  static constexpr std::string_view kFields[] = {"active", "specifier", "typeName", "kind",
                                                 "apiSchemas", "instanceable", "nothing"};
  // The last four are no ordinary prims with specs: an absent prim, the pseudo-root, a property
  // path and the empty path. Both reads must cope with them and agree.
  const char* prims[] = {"/C", "/C/FromClass", "/I", "/I/FromClass", "/R", "/P", "/V", "/V/In", "/O",
                         "/OnlyWeak", "/Edited", "/Missing", "/", "/R.attr", ""};
  LoadRules rules;
  IndexCache cache(rules);
  // Counts the reads that found a value. Without it the test would also pass if both ways found
  // nothing anywhere.
  size_t values = 0;
  for (const char* text : prims) {
    SCOPED_TRACE(text);
    const Path prim = P(text);
    ASSERT_TRUE(cache.ensure_prim_index(*g, prim).has_value());
    // An entry is demanded just for the existing prims below the root. The other paths have only
    // to answer alike in both reads.
    if (prim.is_absolute() && prim.str().size() > 1 && prim != P("/Missing") && !prim.has_property_part()) {
      EXPECT_NE(cache.find_entry(prim), nullptr);
    }
    std::array<ComposedField, std::size(kFields)> together;
    // Results are written by position: together[i] belongs to kFields[i], which is why the array
    // takes its size from the list of names.
    cache.composed_fields(*g, prim, kFields, AnchoringMode::TopLevel, together);
    for (size_t i = 0; i < std::size(kFields); ++i) {
      SCOPED_TRACE(kFields[i]);
      ComposedField alone = cache.composed_field(*g, prim, kFields[i], AnchoringMode::TopLevel);
      // Both results are dereferenced next, so an error in either has to stop the test here.
      ASSERT_TRUE(alone.has_value() && together[i].has_value());
      EXPECT_EQ(*together[i], *alone);
      values += alone->has_value() ? 1 : 0;
    }
  }
  // The cases author most of what they read.
  EXPECT_GE(values, 30u);
}

// The one-walk read of "active" and "specifier" answers as composed_fields
// wherever it answers: over sublayers, inherits beneath references, blocks;
// it leaves to the fields' own reads an active that is no Bool and a spec
// edited in place (whose store answers field by field).
TEST(IndexCache, ActiveAndSpecifierInOneWalkAnswerAsTheComposedFields) {
  Stage s;
  s.write("/s/root.usda", R"((
 subLayers = [@sub.usda@]
)
class "C" ( active = false ) { def "FromClass" {} }
def "D" {}
def "I" ( inherits = </C> ) {}
over "Y" ( inherits = </C> references = </D> ) {}
over "Z" ( inherits = </C> ) {}
over "O" ( active = true ) {}
over "OnlyOver" {}
over "Blocked" {}
over "NotBool" {}
def "Edited" {}
)");
  s.write("/s/sub.usda", R"(def "O" ( active = false ) {}
class "Blocked" {}
over "NotBool" ( active = false ) {}
)");
  auto g = s.compose("/s/root.usda");
  auto root = s.layer("/s/root.usda");
  // Specs made anew hold all their fields, as text layers' do.
  root->data().create_spec(P("/Blocked"), sdf::SpecType::Prim);
  // The block is the strongest opinion and hides the class specifier in the sublayer, so /Blocked
  // ends up with no specifier at all.
  root->data().set_field(P("/Blocked"), "specifier", vt::Value::make<VT::ValueBlock>());
  root->data().create_spec(P("/NotBool"), sdf::SpecType::Prim);
  root->data().set_field(P("/NotBool"), "specifier", vt::Value::make<VT::Specifier>(vt::Specifier::Over));
  // An integer where a Bool belongs. The weaker layer has a proper false, and the walk must not go
  // on to it but leave the field to its own read.
  root->data().set_field(P("/NotBool"), "active", vt::Value::make<VT::Int>(1));
  // This spec is changed without being made anew first, unlike the two above, so it is the case of
  // a spec edited in place.
  root->data().set_field(P("/Edited"), "active", vt::Value::make<VT::Bool>(false));
  static constexpr std::string_view kFields[] = {"active", "specifier"};
  struct Case {
    const char* prim;
    bool answers;
  };
  // An absent prim still gets an answer, one with neither value set. The pseudo-root and the
  // property path get none, as do a wrong type and an edited spec.
  const Case cases[] = {{"/C", true},       {"/C/FromClass", true}, {"/D", true},
                        {"/I", true},       {"/I/FromClass", true}, {"/Y", true},
                        {"/Z", true},       {"/O", true},           {"/OnlyOver", true},
                        {"/Blocked", true}, {"/NotBool", false},    {"/Edited", false},
                        {"/Missing", true}, {"/", false},           {"/Y.attr", false}};
  LoadRules rules;
  IndexCache cache(rules);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prim);
    const Path prim = P(c.prim);
    ASSERT_TRUE(cache.ensure_prim_index(*g, prim).has_value());
    auto plain = cache.plain_active_and_specifier(*g, prim);
    EXPECT_EQ(plain.has_value(), c.answers);
    // With no answer there is nothing to compare: the line above has already checked that this was
    // expected.
    if (!plain) continue;
    std::array<ComposedField, 2> v;
    cache.composed_fields(*g, prim, kFields, AnchoringMode::TopLevel, v);
    ASSERT_TRUE(v[0].has_value() && v[1].has_value());
    // An unset active has to match a field without a value, so it is turned into nullopt and not
    // into false.
    EXPECT_EQ(*v[0], plain->active ? std::optional(vt::Value::make<VT::Bool>(*plain->active)) : std::nullopt);
    EXPECT_EQ(*v[1], plain->specifier ? std::optional(vt::Value::make<VT::Specifier>(*plain->specifier))
                                      : std::nullopt);
  }
  // The cases reach every answer the walk can give.
  EXPECT_EQ(cache.plain_active_and_specifier(*g, P("/Y")).value().specifier, vt::Specifier::Def);
  // An over takes a weaker specifier when there is one. /Z finds the class of /C through its
  // inherit. /Y finds that class too, but also the def of /D through its weaker reference, and the
  // def wins over both.
  EXPECT_EQ(cache.plain_active_and_specifier(*g, P("/Z")).value().specifier, vt::Specifier::Class);
  EXPECT_EQ(cache.plain_active_and_specifier(*g, P("/OnlyOver")).value().specifier, vt::Specifier::Over);
  EXPECT_EQ(cache.plain_active_and_specifier(*g, P("/Blocked")).value().specifier, std::nullopt);
  // active follows the plain rule instead: true in the root layer beats false in the sublayer.
  EXPECT_EQ(cache.plain_active_and_specifier(*g, P("/O")).value().active, true);
  EXPECT_EQ(cache.plain_active_and_specifier(*g, P("/C")).value().active, false);
  // /D authors no active, which must stay distinct from the false that /C gives.
  EXPECT_EQ(cache.plain_active_and_specifier(*g, P("/D")).value().active, std::nullopt);
}

// The parent kept for siblings is the one Path::parent makes, whatever the
// path and whichever parents were met or remembered before it; the parent
// test told from the texts agrees with it on every pair.
TEST(IndexCache, ParentsKeptForSiblingsAreThePathsParents) {
  LoadRules rules;
  IndexCache cache(rules);
  // Neighbours are chosen to mislead a parent kept from before: /A/BC after /AB/C, /A{v=x}B after
  // /A{v=x}, property and target paths, and repeats of /A/B and /A/C. The relative paths, the root
  // and the empty text cover the ends.
  const char* paths[] = {"/A/B",     "/A/C",   "/A",     "/A/B/C", "/A/C",        "/A{v=x}", "/A{v=x}B",
                         "/A{v=x}B/C", "/A.b", "/A/B.c:d", "/A.b[/T]", "/A.b[/T].c", "/",    "",
                         "A/B",      "A",      "/A/B",   "/AB/C",  "/A/BC",       "/A/B"};
  // The first round lives on what parent_of keeps by itself. The second puts /A in its place
  // before each next path, the third /A and /A/B in turn, so the kept parent is often the wrong
  // one for the path that follows.
  for (int round = 0; round < 3; ++round) {
    bool flip = false;
    for (const char* text : paths) {
      SCOPED_TRACE(text);
      const Path path = P(text);
      EXPECT_EQ(cache.parent_of(path), path.parent());
      for (const char* other : paths) {
        // Some paths have no parent. For those the test has to say false whatever the other path
        // is, hence the check of the optional before the comparison.
        const std::optional<Path> parent = path.parent();
        EXPECT_EQ(cache.is_parent_of(P(other), path), parent && *parent == P(other)) << other;
      }
      if (round == 1) cache.remember_parent(P("/A"));
      // flip is turned over before it is read, so the first path remembered in this round is /A,
      // the next /A/B, and so on.
      if (round == 2) cache.remember_parent(P((flip = !flip) ? "/A" : "/A/B"));
    }
  }
}

// Within a step a prim that waits for layers, and reads as one met before
// it, is not built: what it asks for must be what building it asks for.
TEST(IndexCache, PrimsWaitingAlikeInAStepAskAsBuiltOnes) {
  Stage s;
  s.write("/s/root.usda", R"(
def "R1" ( references = @a.usda@</X> ) {}
def "R2" ( references = @a.usda@</X> ) {}
def "W" {
  def "A" ( references = @a.usda@</X> ) {}
  def "B" ( references = @a.usda@</X> ) {}
  def "C" ( references = @b.usda@</X> ) {}
  def "D" ( references = @b.usda@</X>
            inherits = </W/K> ) {}
  def "E" ( references = @b.usda@</X>
            payload = @c.usda@</X> ) {}
  def "F" ( references = @b.usda@</X> ) {}
  def "G" {}
  def "H" ( references = @b.usda@</X> ) {}
  def "I" ( references = </W/G> ) {}
  def "J" ( references = @b.usda@</Y> ) {}
  class "K" ( references = @d.usda@</X> ) {}
}
)");
  auto g = s.compose("/s/root.usda");
  const char* prims[] = {"/R1",  "/R2",  "/W",   "/W/A", "/W/B", "/W/C", "/W/D",
                         "/W/E", "/W/F", "/W/G", "/W/H", "/W/I", "/W/J"};
  // Composes all the prims in order with a cache of its own and returns the layers asked for as
  // texts. The two runs differ solely in whether a step is open.
  auto requests = [&](bool in_step) {
    LoadRules rules;
    IndexCache cache(rules);
    std::vector<std::string> out;
    if (in_step) cache.open_step();
    for (const char* p : prims) {
      // The log grows over the whole run, so the entries from this index on are the ones the
      // current prim added.
      const size_t before = cache.state().request_log.size();
      EXPECT_TRUE(cache.ensure_prim_index(*g, P(p)).has_value()) << p;
      bool waits = false;
      for (size_t i = before; i < cache.state().request_log.size(); ++i)
        waits = waits || cache.state().request_log[i].satisfied == 0;
      // A prim is left without an entry exactly when one of its requests could not be met. That
      // holds in a step too, where the prim may not have been built at all.
      EXPECT_EQ(cache.find_entry(P(p)) == nullptr, waits) << p;
      // The first prim already waits, so with a step open there is a waiting prim to compare with
      // from then on. Without a step none may be kept.
      EXPECT_EQ(cache.state().waiting_prim.has_value(), in_step) << p;
    }
    // The log is taken before the step is closed.
    for (const LayerRequest& r : cache.take_request_log())
      out.push_back(r.description + " " + std::to_string(r.layer_id) + " " + std::to_string(r.satisfied));
    cache.close_step();
    return out;
  };
  // The run without a step builds each prim and so gives the list to match, order and repeats
  // included.
  const std::vector<std::string> built = requests(false);
  EXPECT_EQ(requests(true), built);
  // Each waiting prim asks once for its reference; D also for its class's.
  size_t for_d = 0;
  for (const std::string& r : built) for_d += r.find("d.usda") != std::string::npos ? 1 : 0;
  // R1, R2, A and B ask for a.usda, which makes 4; C, D, E, F, H and J ask for b.usda, 6 more. The
  // payload of E adds c.usda and the class inherited by D adds d.usda: 12 in all. Requests for the
  // same layer are not merged.
  EXPECT_EQ(built.size(), 12u);
  EXPECT_EQ(for_d, 1u);
}

// instanceable = true is not enough to make an instance: /I has no arcs besides its own spec, so
// it stays an ordinary prim and its child is composed beneath it as usual.
TEST(IndexCache, InstanceableNeedsArcsOfItsOwn) {
  Stage s;
  s.write("/s/root.usda", "def \"I\" (\n instanceable = true\n) {\n def \"C\" {}\n}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  ASSERT_TRUE(cache.ensure_prim_index(*g, P("/I/C")).has_value());
  const IndexCacheEntry* i = cache.find_entry(P("/I"));
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->instance_state, InstanceState::NotInstance);
  EXPECT_EQ(i->in_instance, 0);
  EXPECT_FALSE(has_own_arcs(i->prim_index, 1));
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

// An index for a prim whose nodes sit in the given (stack, site, flags);
// the extra flag 4 beside inert stands for keep_when_inert on the node.
struct Site {
  uint32_t stack;
  const char* path;
  uint16_t flags = 0;
};
// Node 0 is an inert root and node 1 the prim's own site, both in stack 0. The given sites all
// become references under node 1. Culled ones never enter the graph and are listed in culled_nodes
// alone.
PrimIndex index_with(const char* prim, std::vector<Site> sites, std::vector<Site> culled = {}) {
  PrimIndex index;
  uint64_t copies = 0;
  auto add = [&](uint32_t parent, ArcKind arc, const Site& s, uint8_t node_flags = 0) {
    GraphNode n;
    n.parent = parent;
    n.arc = arc;
    n.layer_stack = s.stack;
    n.node_flags = node_flags;
    SiteEntry e;
    e.path = P(s.path);
    e.site_flags = s.flags;
    e.has_specs = 1;
    index.graph.add_node(n, e, copies);
  };
  // The order of these two calls matters: the sites below name node 1 as their parent.
  add(kNoNode, ArcKind::Root, {0, prim, kSiteInert});
  add(0, ArcKind::Root, {0, prim});
  // The extra 4 is a signal within these tests. It is matched together with kSiteInert as a whole
  // value, not as a separate bit.
  for (const Site& s : sites) add(1, ArcKind::Reference, s, s.flags == kSiteInert + 4 ? kKeepWhenInert : 0);
  // Takes the extra 4 off again, so that the stored site flags hold nothing but the inert and
  // culled bits.
  for (SiteEntry& e : index.graph.sites) e.site_flags &= kSiteInert | kSiteCulled;
  // The order is worked out once the graph has all its nodes.
  index.graph.compute_order(copies);
  for (const Site& s : culled) {
    CulledNodeRecord r;
    r.layer_stack = s.stack;
    r.site_path = P(s.path);
    index.culled_nodes.push_back(r);
  }
  return index;
}

// Lists the prims filed under a site of a stack. An unknown stack and an unknown site both give an
// empty list, so tests that must tell them apart look at the tables themselves.
std::vector<std::string> site_prims(const IndexCache& cache, uint32_t stack, const char* site) {
  std::vector<std::string> out;
  auto t = cache.state().sites_by_stack.find(stack);
  if (t == cache.state().sites_by_stack.end()) return out;
  if (const std::vector<Path>* list = t->second.find(P(site)))
    for (const Path& p : *list) out.emplace_back(p.str());
  return out;
}

// The lists have no, one and three ids. The single id 0 is there because it must not be taken for
// an empty list.
TEST(StackIds, HoldTheIdsTheyAreMadeOf) {
  for (const std::vector<uint32_t>& ids : {std::vector<uint32_t>{}, {5}, {0}, {3, 7, 9}}) {
    StackIds made(ids);
    EXPECT_EQ(made.size(), ids.size());
    EXPECT_EQ(std::vector<uint32_t>(made.begin(), made.end()), ids);
    // Reads go to the moved-to object from here on; the source is not looked at again.
    StackIds moved = std::move(made);
    EXPECT_EQ(std::vector<uint32_t>(moved.begin(), moved.end()), ids);
  }
}

// Checks which of an index's nodes become dependencies, and in which of the tables each kind is
// filed.
TEST(IndexStore, FilesTheSitesAnIndexReads) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  ASSERT_TRUE(cache.ensure_prim_index(*g, P("/A")).has_value());
  EXPECT_FALSE(cache.state().sites_by_prim.contains(P("/A")));  // reads only its own site
  EXPECT_TRUE(cache.state().root_stack_prims.contains(P("/A")));
  EXPECT_TRUE(cache.state().indexed_prims.contains(P("/A")));
  EXPECT_TRUE(cache.state().layer_stack_uses.empty());
  // An index that stays in the root stack is noted in root_stack_prims and leaves the per-stack
  // tables untouched.
  EXPECT_FALSE(cache.state().stacks_by_prim.contains(P("/A")));

  // The sites are one of each kind: a repeated pair, the same path in another stack, an inert
  // site, an inert one marked to be kept, and a culled one.
  PrimIndex b = index_with(
      "/B", {{5, "/R"}, {5, "/R"}, {6, "/R"}, {9, "/C", kSiteInert}, {8, "/K", kSiteInert + 4}}, {{7, "/X"}});
  VariableUses uses;
  uses[0] = {"v"};
  // False means there was no change record for /B to take. Storing an index again after a drop
  // returns true, as a later test shows.
  EXPECT_FALSE(cache.store_prim_index(*g, P("/B"), std::move(b), 0, {}, std::move(uses)));
  std::vector<std::string> pairs;
  for (const auto& [id, site] : cache.state().sites_by_prim.at(P("/B")))
    pairs.push_back(std::to_string(id) + std::string(site.str()));
  // The repeated 5/R is filed once, the inert 9/C is left out, the kept 8/K stays in, and the
  // culled 7/X comes last, after the pairs from the graph.
  EXPECT_EQ(pairs, (std::vector<std::string>{"5/R", "6/R", "8/K", "7/X"}));
  EXPECT_EQ(site_prims(cache, 5, "/R"), std::vector<std::string>{"/B"});
  // Uses are counted by the stacks that nodes are in, inert or not. So 9 counts here though its
  // site is no dependency, and 7 does not, as the culled site has no node.
  EXPECT_EQ(cache.state().layer_stack_uses,
            (std::unordered_map<uint32_t, uint64_t>{{5, 1}, {6, 1}, {8, 1}, {9, 1}}));
  const StackIds& stacks = cache.state().stacks_by_prim.at(P("/B"));
  // The list is sorted and goes by dependencies instead: 7 is in and 9 is out. The 0 is there for
  // the variable use in stack 0; the indexes stored without variable uses in the next test list no
  // 0.
  EXPECT_EQ(std::vector<uint32_t>(stacks.begin(), stacks.end()), (std::vector<uint32_t>{0, 5, 6, 7, 8}));
  EXPECT_EQ(prims_using_stack(cache, 7), std::vector<Path>{P("/B")});
  EXPECT_TRUE(prims_using_stack(cache, 9).empty());
  EXPECT_TRUE(cache.state().variable_uses_by_stack.at(0).contains(P("/B")));
  // /A was stored first and took revision 1.
  EXPECT_EQ(cache.find_entry(P("/B"))->revision, 2u);
}

// An index counts a use of each stack besides the root's that its nodes
// are in, and files itself under each, once however many nodes are, for
// few stacks and for many.
TEST(IndexStore, CountsEachStackItReachesOnce) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {}\n");
  auto g = s.compose("/s/root.usda");
  // Reaches from a single stack to a dozen, with one and with two nodes in each.
  for (uint32_t stacks : {1u, 2u, 4u, 8u, 9u, 12u})
    for (uint32_t nodes_each : {1u, 2u}) {
      LoadRules rules;
      IndexCache cache(rules);
      std::vector<Site> sites;
      std::unordered_map<uint32_t, uint64_t> uses;
      std::vector<uint32_t> listed;
      // The ids run downwards and then repeat. With 4 stacks and 2 nodes each they are 13, 12, 11,
      // 10 and the same again, while the expected list is 10 to 13. It must be sorted and free of
      // repeats, whatever the node order.
      for (uint32_t i = 0; i < nodes_each * stacks; ++i)
        sites.push_back({10 + (stacks - 1 - i % stacks), "/R"});
      for (uint32_t i = 0; i < stacks; ++i) {
        uses[10 + i] = 1;
        listed.push_back(10 + i);
      }
      cache.store_prim_index(*g, P("/B"), index_with("/B", sites), 0, {}, {});
      EXPECT_EQ(cache.state().layer_stack_uses, uses) << stacks << " " << nodes_each;
      const StackIds& ids = cache.state().stacks_by_prim.at(P("/B"));
      EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), listed) << stacks << " " << nodes_each;
      for (uint32_t id : listed) EXPECT_EQ(prims_using_stack(cache, id), std::vector<Path>{P("/B")}) << id;
    }
}

// A forgotten prim gives its place in the per-prim tables up: the next prim
// filed takes it, and the forgotten one is in none of them.
TEST(IndexStore, APrimFiledAfterAForgottenOneInheritsNothingOfIt) {
  Stage s;
  s.write("/s/root.usda", "");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  const IndexCacheState& state = cache.state();
  cache.store_prim_index(*g, P("/A"), index_with("/A", {{3, "/R"}}), 0, {}, {});
  // Taking the index out and invalidating its path go together. After both, the tables checked
  // below hold nothing of /A.
  ASSERT_TRUE(cache.take_prim_index(P("/A")).has_value());
  cache.invalidate_paths({P("/A")});
  EXPECT_TRUE(state.indexed_prims.empty());
  EXPECT_TRUE(state.root_stack_prims.empty());
  EXPECT_TRUE(state.sites_by_prim.empty());

  // /B lies wholly in stack 4: no root-stack dependency.
  PrimIndex b = index_with("/B", {{3, "/S"}});
  uint64_t copies = 0;
  // index_with puts the two root nodes in stack 0, so they are moved to stack 4 by hand before the
  // index is stored.
  for (GraphNode& n : b.graph.mutable_nodes(copies).node_records)
    if (n.arc == ArcKind::Root) n.layer_stack = 4;
  cache.store_prim_index(*g, P("/B"), std::move(b), 0, {}, {});
  EXPECT_TRUE(state.indexed_prims.contains(P("/B")));
  EXPECT_FALSE(state.indexed_prims.contains(P("/A")));
  // The place /A left was marked as depending on the root stack. /B has no node there, so a mark
  // left over from /A would show here.
  EXPECT_FALSE(state.root_stack_prims.contains(P("/B")));
  EXPECT_TRUE(state.root_stack_prims.empty());
  EXPECT_FALSE(state.sites_by_prim.contains(P("/A")));
  // The referenced site is the one pair filed. The prim's own site in stack 4 is not listed as a
  // dependency.
  EXPECT_EQ(state.sites_by_prim.at(P("/B")), (std::vector<DependencyPair>{{3, P("/S")}}));
  EXPECT_EQ(prims_using_stack(cache, 3), std::vector<Path>{P("/B")});
  // Forgetting a prim that is no longer filed gives nullopt and is no error.
  EXPECT_EQ(cache.forget_prim_dependencies(P("/A")), std::nullopt);
}

// Answers kept for many prims stay each with its own prim through the
// table's growth, and a prim never answered is not found.
TEST(ActivityAnswers, EachPrimKeepsItsOwnAnswersAsTheTableGrows) {
  // Each answer has independent optional parts, and an entry can hold some of them while the
  // others stay unset.
  ActivityTable table;
  std::vector<Path> prims;
  for (int i = 0; i < 1000; ++i) prims.push_back(P("/P" + std::to_string(i)));
  for (size_t i = 0; i < prims.size(); ++i) {
    table[prims[i]].active = i % 2 == 0;
    // The second look-up has to reach the entry made on the line above, not a new one: status is
    // set for each third prim, beside its active.
    if (i % 3 == 0) table[prims[i]].status = static_cast<uint32_t>(i);
  }
  EXPECT_EQ(table.size(), prims.size());
  for (size_t i = 0; i < prims.size(); ++i) {
    const IndexCache::ActivityAnswer* a = table.find(prims[i]);
    ASSERT_NE(a, nullptr) << i;
    EXPECT_EQ(a->active, std::optional<bool>(i % 2 == 0)) << i;
    EXPECT_EQ(a->status, i % 3 == 0 ? std::optional<uint32_t>(i) : std::nullopt) << i;
    // Setting active or status must leave instance unset.
    EXPECT_FALSE(a->instance.has_value());
  }
  // The names end at /P999, so this is the first one never used. /P1/P1 repeats a known name at a
  // deeper level, and the empty path has not been stored yet.
  EXPECT_EQ(table.find(P("/P1000")), nullptr);
  EXPECT_EQ(table.find(P("/P1/P1")), nullptr);
  EXPECT_EQ(table.find(Path()), nullptr);
  // The empty path is a key like the others. The size check shows that this adds exactly one entry
  // and that the failed finds before it added none.
  table[Path()].instance = true;
  EXPECT_TRUE(table.at(Path()).instance.value_or(false));
  EXPECT_EQ(table.size(), prims.size() + 1);
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(table.contains(prims[0]));
  // After a clear the table is used again: one entry is made, and its old neighbour /P8 must not
  // come back with it.
  table[prims[7]].active = false;
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.contains(prims[8]));
  // A false answer is kept as such, apart from none.
  EXPECT_EQ(table.at(prims[7]).active, std::optional<bool>(false));
  EXPECT_FALSE(table.at(prims[7]).instance.has_value());
  table[prims[7]].instance = false;
  // 0 is a real status and has to be told from one never set.
  table[prims[7]].status = 0;
  EXPECT_EQ(table.at(prims[7]).instance, std::optional<bool>(false));
  EXPECT_EQ(table.at(prims[7]).status, std::optional<uint32_t>(0));
}

// Follows an index through being dropped, stored again and dropped for good. While it is dropped,
// a change record stands in for it and keeps its stacks in use.
TEST(IndexStore, DroppedIndexesBecomeChangeRecordsUntilStoredAgain) {
  Stage s;
  s.write("/s/root.usda", "");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  const Path b = P("/A/B");
  // Both errors name gone.usda but at different sites, so the set keeps the two of them.
  CompositionErrorSet errors;
  for (const char* where : {"/A/B", "/Z"})
    push_unique_composition_error(
        errors, CompositionError::UnresolvedLayer{"gone.usda", ArcKind::Reference, "root.usda", P(where)});
  cache.store_prim_index(*g, b, index_with("/A/B", {{3, "/R"}, {3, "/S"}, {5, "/T"}}), 0, std::move(errors),
                         {});
  cache.store_prim_index(*g, P("/Q"), index_with("/Q", {{3, "/S"}}), 0, {}, {});
  // Stack 3 is used by /A/B and /Q and stack 5 by /A/B alone, so the counts are 2 and 1. An index
  // counts a stack once, even with two sites in it.
  const auto counts = cache.state().layer_stack_uses;

  // Taking moves the entry out of the cache, so a second call finds nothing.
  std::optional<IndexCacheEntry> taken = cache.take_prim_index(b);
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(cache.take_prim_index(b).has_value());
  // Works from the entry already taken, so it has to be called while that is still at hand.
  cache.collect_changed_ids(b, *taken);
  cache.invalidate_paths({b});
  // /R and /S both lie in stack 3, and the record names the stack once.
  EXPECT_EQ(cache.state().change_records.find(b)->layer_stacks, (std::vector<uint32_t>{3, 5}));
  // The record goes on holding the stacks. If they were let go here, stack 5 would fall to no
  // users between the drop and the next store.
  EXPECT_EQ(cache.state().layer_stack_uses, counts);
  // One identifier is queued for each error, and repeats are kept.
  EXPECT_EQ(cache.state().identifier_queue, (std::vector<std::string>{"gone.usda", "gone.usda"}));
  EXPECT_EQ(site_prims(cache, 3, "/R"), std::vector<std::string>{});
  // The last prim leaves with /A/B, and the site's place goes too rather than staying as an empty
  // list. /S stays because /Q still reads it.
  EXPECT_FALSE(cache.state().sites_by_stack.at(3).get(P("/R")));
  EXPECT_EQ(site_prims(cache, 3, "/S"), std::vector<std::string>{"/Q"});
  // Stack 5 had no other site, so its whole table is gone.
  EXPECT_FALSE(cache.state().sites_by_stack.contains(5));
  EXPECT_FALSE(cache.state().sites_by_prim.contains(b));
  EXPECT_TRUE(prims_using_stack(cache, 5).empty());
  EXPECT_EQ(prims_using_stack(cache, 3), std::vector<Path>{P("/Q")});

  // Storing again takes the record; the counts end where they started.
  EXPECT_TRUE(cache.store_prim_index(*g, b, index_with("/A/B", {{3, "/R"}, {5, "/T"}}), 0, {}, {}));
  EXPECT_EQ(cache.state().change_records.valued_count(), 0u);
  // The new index adds its uses as the record gives its own up, so the counts do not move and no
  // release is noted.
  EXPECT_EQ(cache.state().layer_stack_uses, counts);
  EXPECT_FALSE(cache.state().layer_stack_released);

  // Dropping it for good releases what only it used.
  taken = cache.take_prim_index(b);
  cache.collect_changed_ids(b, *taken);
  cache.invalidate_paths({b});
  // Taking the record ends the last hold on its stacks. Without an index in its place, 3 goes from
  // 2 to 1, and 5 goes from 1 to 0 and is erased, which sets the released mark.
  EXPECT_TRUE(cache.take_change_record(b));
  EXPECT_FALSE(cache.take_change_record(b));
  EXPECT_EQ(cache.state().layer_stack_uses, (std::unordered_map<uint32_t, uint64_t>{{3, 1}}));
  EXPECT_TRUE(cache.state().layer_stack_released);
}

TEST(IndexStore, RecordMessagesAndDrainsBySubtree) {
  LoadRules rules;
  IndexCache cache(rules);
  for (const char* p : {"/A/B", "/A/C", "/B"}) cache.state().change_records.insert(P(p), ChangeRecord{});
  cache.state().recheck_epoch = 4;
  // /A has records below it but none itself, and a message must not create one.
  cache.set_record_message(P("/A"), "ignored");
  EXPECT_EQ(cache.state().change_records.find(P("/A")), nullptr);
  cache.set_record_message(P("/B"), "failed");
  EXPECT_EQ(cache.state().change_records.find(P("/B"))->message, "failed");
  // Setting a message also stamps the record with the current recheck epoch.
  EXPECT_EQ(cache.state().change_records.find(P("/B"))->epoch, 4u);
  // Added after its children, so the orders checked below cannot come from the order of insertion.
  cache.state().change_records.insert(P("/A"), ChangeRecord{});

  std::vector<std::string> order;
  for (auto& [p, v] : cache.state().change_records.collect_subtree(P("/"))) order.emplace_back(p.str());
  // collect_subtree lists a parent before what is below it. Draining, just after, gives the
  // children first and the parent last.
  EXPECT_EQ(order, (std::vector<std::string>{"/A", "/A/B", "/A/C", "/B"}));
  order.clear();
  for (auto& [p, r] : cache.drain_change_records(P("/A"))) order.emplace_back(p.str());
  EXPECT_EQ(order, (std::vector<std::string>{"/A/B", "/A/C", "/A"}));
  EXPECT_NE(cache.state().change_records.find(P("/B")), nullptr);
  // get answers for / because /B is still held beneath it, though no record was ever put there.
  // find, as the check on /A above shows, wants a record at the path itself.
  EXPECT_NE(cache.state().change_records.get(P("/")), nullptr);
  EXPECT_TRUE(cache.drain_change_records(P("/Nothing")).empty());
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

// A queued identifier clears the remembered failure of that layer and drops the indexes whose
// errors name it, together with all that is indexed below them.
TEST(IdentifierQueue, DropsTheSubtreesOfIndexesThatMissedAQueuedLayer) {
  Stage s;
  s.write("/s/root.usda", "");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  CompositionErrorSet errors;
  push_unique_composition_error(
      errors, CompositionError::UnresolvedLayer{"/s/gone.usda", ArcKind::Reference, "/s/root.usda", P("/A")});
  cache.store_prim_index(*g, P("/A"), index_with("/A", {{4, "/R"}}), 0, std::move(errors), {});
  // These three have no errors. /A/B and /A/C are dropped for lying under /A, and /Z shows that
  // the rest stays.
  for (const char* p : {"/A/B", "/A/C", "/Z"}) cache.store_prim_index(*g, P(p), index_with(p, {}), 0, {}, {});
  g->state().failed_identifiers.emplace("/s/gone.usda", nullptr);
  g->state().failed_identifiers.emplace("/s/other.usda", nullptr);
  // An answer is kept beforehand so that its removal can be seen.
  cache.state().activity_table[P("/A")].active = true;

  cache.state().identifier_queue = {"/s/gone.usda", "/s/gone.usda"};
  cache.state().clips.pending_loads = {"/s/gone.usda"};
  // The identifier is queued twice and waits among the clip loads as well, yet /A is returned
  // once. Its descendants are dropped too, but not named in the result.
  EXPECT_EQ(cache.apply_identifier_queue(*g), std::vector<Path>{P("/A")});
  EXPECT_FALSE(g->state().failed_identifiers.contains("/s/gone.usda"));
  EXPECT_TRUE(g->state().failed_identifiers.contains("/s/other.usda"));
  for (const char* p : {"/A", "/A/B", "/A/C"}) {
    EXPECT_EQ(cache.find_entry(P(p)), nullptr) << p;
    EXPECT_NE(cache.state().change_records.find(P(p)), nullptr) << p;
  }
  EXPECT_NE(cache.find_entry(P("/Z")), nullptr);
  EXPECT_FALSE(cache.state().indexed_prims.contains(P("/A/B")));
  EXPECT_FALSE(cache.state().sites_by_stack.contains(4));
  EXPECT_EQ(cache.state().layer_stack_uses.at(4), 1u);  // now held by /A's record
  EXPECT_TRUE(cache.state().identifier_queue.empty());
  EXPECT_TRUE(cache.state().clips.pending_loads.empty());
  // The epoch moves once for the whole queue, not once for each prim dropped.
  EXPECT_EQ(cache.state().edit_epoch, 1u);
  EXPECT_EQ(cache.state().instance_table_generation, 1u);
  // The answers are dropped as a whole, not just those for /A.
  EXPECT_TRUE(cache.state().activity_table.empty());

  // A queued identifier that no index names only loses its failure.
  cache.state().identifier_queue = {"/s/other.usda"};
  cache.state().activity_table[P("/Z")].active = true;
  EXPECT_TRUE(cache.apply_identifier_queue(*g).empty());
  EXPECT_FALSE(g->state().failed_identifiers.contains("/s/other.usda"));
  // No index was dropped, so the epoch stays as it was and the answers kept for /Z stay valid.
  EXPECT_EQ(cache.state().edit_epoch, 1u);
  EXPECT_EQ(cache.state().activity_table.size(), 1u);
  EXPECT_TRUE(cache.apply_identifier_queue(*g).empty());
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

// / takes its fields from the root layer alone, while a property is looked up through the whole
// layer stack.
TEST(ComposedField, PseudoRootReadsTheRootLayerAlonePropertiesTheirOwnSpecs) {
  Stage s;
  s.write("/s/root.usda", "(\n subLayers = [@sub.usda@]\n)\ndef \"A\" {\n float x = 1\n}\n");
  s.write("/s/sub.usda", "(\n comment = \"weak\"\n)\nover \"A\" {\n float x = 2\n float y = 3\n}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  auto root = s.layer("/s/root.usda");
  const Path pseudo = P("/");
  // Hands back the inner optional, so nullopt below means that no value was found. A failed read
  // is reported with its path and field.
  auto field = [&](const char* path, const char* name, AnchoringMode mode = AnchoringMode::TopLevel) {
    auto r = cache.composed_field(*g, P(path), name, mode);
    EXPECT_TRUE(r.has_value()) << path << " " << name;
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(field("/", "comment"), std::nullopt);  // only the sublayer says it
  // A block on the pseudo-root reads the same as no opinion.
  root->data().set_field(pseudo, "comment", vt::Value::make<VT::ValueBlock>());
  EXPECT_EQ(field("/", "comment"), std::nullopt);
  root->data().set_field(pseudo, "comment", vt::Value::make<VT::String>("strong"));
  EXPECT_EQ(field("/", "comment"), vt::Value::make<VT::String>("strong"));
  EXPECT_EQ(field("/", "primChildren"),
            vt::Value::make<VT::TokenVec>(std::vector<tf::Token>{tf::Token::from_str("A")}));

  // x is authored in both layers and the root's 1 wins. y is in the sublayer alone and is still
  // found, unlike the comment on / above.
  EXPECT_EQ(field("/A.x", "default"), vt::Value::make<VT::Float>(1.0f));
  EXPECT_EQ(field("/A.y", "default"), vt::Value::make<VT::Float>(3.0f));
  EXPECT_EQ(field("/A.z", "default"), std::nullopt);

  // Asset paths nested in a dictionary are anchored only when asked for.
  vt::Dictionary d;
  d.insert("tex", vt::Value::make<VT::AssetPath>(vt::AssetPath::from_authored("tex.png")));
  root->data().set_field(pseudo, "customLayerData", vt::Value::make<VT::Dictionary>(d));
  // Reaches into the dictionary for the authored path. The lookups inside are not checked and rely
  // on "tex" being there as an asset path.
  auto nested = [&](AnchoringMode mode) {
    auto v = field("/", "customLayerData", mode);
    return v ? v->get<VT::Dictionary>()->find("tex")->get<VT::AssetPath>()->authored_path : std::string();
  };
  // TopLevel leaves the nested path as written. Nested anchors it to the directory of the layer
  // that holds it, which turns tex.png into /s/tex.png.
  EXPECT_EQ(nested(AnchoringMode::TopLevel), "tex.png");
  EXPECT_EQ(nested(AnchoringMode::Nested), "/s/tex.png");
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

vt::Value expr(const char* text) {
  return vt::Value::make<VT::PathExpression>(sdf::PathExpression::parse(text));
}
// No value and a value of another type both give the marker text, so a wrong result fails as a
// text mismatch and not on a null pointer.
std::string expr_text(const std::optional<vt::Value>& v) {
  const auto* e = v ? v->get<VT::PathExpression>() : nullptr;
  return e != nullptr ? e->to_text() : std::string("(not an expression)");
}

// %_ marks the place the next weaker expression fills. In the second row "%_ /A" takes in "%_ /C",
// which gives "%_ /C /A" and is still open; then /D completes it as "/D /C /A".
TEST(WeakerExpressions, TakeTheNextWeakerExpressionInPlaceOfTheReference) {
  struct Case {
    std::vector<vt::Value> opinions;  // strongest first
    // One answer for each opinion. In these rows 0 goes with a result that still has an open %_, 1
    // with one that has none, and 2 with an opinion that is no expression and is passed over.
    std::vector<uint8_t> answers;
    std::string text;
  } cases[] = {
      {{expr("/A %_"), expr("/B")}, {0, 1}, "/A /B"},
      {{expr("%_ /A"), expr("%_ /C"), expr("/D")}, {0, 0, 1}, "/D /C /A"},
      {{expr("/A %_"), vt::Value::make<VT::Int>(1), expr("/B")}, {0, 2, 1}, "/A /B"},
      {{expr("/A"), expr("/B")}, {1, 1}, "/A"},
  };
  for (const Case& c : cases) {
    std::optional<vt::Value> acc;
    std::vector<uint8_t> answers;
    // The opinions go in strongest first onto an empty accumulator. Once it is complete, as in the
    // last row, a weaker one leaves it as it is.
    for (const vt::Value& v : c.opinions) answers.push_back(compose_value_over(acc, v));
    EXPECT_EQ(answers, c.answers) << c.text;
    EXPECT_EQ(expr_text(acc), c.text);
  }
}

TEST(WeakerExpressions, ComposedFieldsFillOrDropTheReference) {
  Stage s;
  s.write("/s/root.usda", "(\n subLayers = [@sub.usda@]\n)\nover \"A\" {}\nover \"B\" {}\n");
  s.write("/s/sub.usda", "over \"A\" {}\n");
  auto g = s.compose("/s/root.usda");
  s.layer("/s/root.usda")->data().set_field(P("/A"), "filter", expr("/X %_"));
  s.layer("/s/sub.usda")->data().set_field(P("/A"), "filter", expr("/Y"));
  s.layer("/s/root.usda")->data().set_field(P("/B"), "filter", expr("/X %_"));
  LoadRules rules;
  IndexCache cache(rules);
  // In /A the sublayer's /Y fills the open place. /B has no weaker opinion, so the place is
  // dropped from the result instead of being left in the text.
  EXPECT_EQ(expr_text(*cache.composed_field(*g, P("/A"), "filter", AnchoringMode::TopLevel)), "/X /Y");
  EXPECT_EQ(expr_text(*cache.composed_field(*g, P("/B"), "filter", AnchoringMode::TopLevel)), "/X");
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

// source_layer is the layer the set comes from. Registered below, a name such as one.usda from the
// root layer is filed as /s/one.usda.
ClipSet clip_set(const char* name, uint32_t layer, std::vector<const char*> assets) {
  ClipSet set;
  set.name = name;
  set.source_layer = layer;
  for (const char* a : assets) set.asset_paths.push_back(vt::AssetPath::from_authored(a));
  return set;
}

TEST(ClipUsers, PrimsNamingAnIdentifierGetNewRevisionsBelowThem) {
  Stage s;
  s.write("/s/root.usda", "");
  auto g = s.compose("/s/root.usda");
  const uint32_t root = *g->root_layer();
  LoadRules rules;
  IndexCache cache(rules);
  // /AB begins with the text of /A but does not lie below it, so it must not be stamped as part of
  // the subtree of /A.
  for (const char* p : {"/A", "/A/B", "/A/C", "/AB", "/Z"})
    cache.store_prim_index(*g, P(p), index_with(p, {}), 0, {}, {});
  cache.state().clips.register_clip_dependencies(*g, P("/AB"), clip_set("s", root, {"one.usda"}));
  cache.state().clips.register_clip_dependencies(*g, P("/A/B"),
                                                 clip_set("s", root, {"one.usda", "two.usda"}));
  cache.state().clips.register_clip_dependencies(*g, P("/A"), clip_set("t", root, {"two.usda"}));
  // A manifest and its generated layer are put in by hand, to see them go once the clip layers
  // they belong to change.
  cache.state().clips.manifest_cache[{"s", P("/AB")}] =
      ClipState::ManifestEntry{clip_set("s", root, {}), "anon:1:m.usda", true};
  cache.state().clips.generated_layers["anon:1:m.usda"] = nullptr;
  push_unique_composition_error(cache.state().pass_errors, CompositionError::UnresolvedSublayer{"x", "y"});

  // An identifier no set names must leave all as it is: the revision stays at the 5 given by the
  // five stores, and the pass error is kept.
  EXPECT_TRUE(cache.invalidate_clip_users({"/s/none.usda"}).empty());
  EXPECT_EQ(cache.state().prim_revision, 5u);
  EXPECT_EQ(cache.state().pass_errors.size(), 1u);

  // /A/B names both layers and is returned once. The result is in path order, not in the order of
  // registration.
  EXPECT_EQ(cache.invalidate_clip_users({"/s/one.usda", "/s/two.usda"}),
            (std::vector<Path>{P("/A"), P("/A/B"), P("/AB")}));
  EXPECT_TRUE(cache.state().pass_errors.empty());
  EXPECT_TRUE(cache.state().clips.manifest_cache.empty());
  EXPECT_TRUE(cache.state().clips.generated_layers.empty());
  // /A's subtree once for /A and again for /A/B, then /AB: 3 + 1 + 1 stamps.
  EXPECT_EQ(cache.state().prim_revision, 10u);
  // The subtree of /A takes 6, 7 and 8. The second stamp gives /A/B 9, and /AB gets 10.
  EXPECT_EQ(cache.find_entry(P("/A/B"))->revision, 9u);  // stamped with /A, then itself
  EXPECT_EQ(cache.find_entry(P("/Z"))->revision, 5u);

  // Registrations stay until their sets are released.
  EXPECT_EQ(cache.state().clips.identifier_index.at("/s/one.usda").size(), 2u);
  cache.state().clips.forget_prim(P("/A/B"));
  EXPECT_TRUE(cache.state().clips.changed);
  EXPECT_EQ(cache.state().clips.identifier_index.at("/s/one.usda").size(), 1u);
  EXPECT_EQ(cache.state().clips.identifier_index.at("/s/two.usda").size(), 1u);
  EXPECT_FALSE(cache.state().clips.prim_clip_sets.contains(P("/A/B")));
}

TEST(ClipUsers, StampsOnlyFilledEntriesAndDropsTheNamedErrorGroups) {
  Stage s;
  s.write("/s/root.usda", "");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  // /A itself is never stored, so the subtree below has a root without an entry.
  for (const char* p : {"/A/B", "/A/C"}) cache.store_prim_index(*g, P(p), index_with(p, {}), 0, {}, {});
  IndexCacheEntry& b = *cache.state().prim_table.find(P("/A/B"));
  // Indexing alone creates an empty group, which is enough here: what matters is which keys are
  // left.
  b.mutable_error_groups()[{"x", TargetKind::RelationshipTargets}];
  b.mutable_error_groups()[{"x", TargetKind::Connections}];
  b.mutable_error_groups()[{"y", TargetKind::RelationshipTargets}];
  const TargetKind targets = TargetKind::RelationshipTargets;
  // Stamps the two entries there are, 3 for /A/B and 4 for /A/C, and spends no number on /A. The
  // group named z exists nowhere and is passed over. Name and kind make up the key together, so
  // the Connections group of x survives.
  cache.invalidate_subtree(P("/A"), {{"x", targets}, {"y", targets}, {"z", targets}});
  EXPECT_EQ(cache.state().prim_revision, 4u);
  EXPECT_EQ(cache.find_entry(P("/A/B"))->revision, 3u);
  EXPECT_EQ(cache.find_entry(P("/A/C"))->revision, 4u);
  EXPECT_EQ(cache.find_entry(P("/A/B"))->error_groups().size(), 1u);
  EXPECT_TRUE(cache.find_entry(P("/A/B"))->error_groups().contains({"x", TargetKind::Connections}));
  // With no entry at the path there is nothing to stamp, and the counter does not move.
  cache.stamp_revision(P("/Nothing"), {});
  EXPECT_EQ(cache.state().prim_revision, 4u);
}

TEST(ClipUsers, AStoreThatTakesARecordQueuesThePrimsClipLayers) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  ASSERT_TRUE(cache.ensure_prim_index(*g, P("/A")).has_value());
  cache.state().clips.register_clip_dependencies(*g, P("/A"), clip_set("s", *g->root_layer(), {"c.usda"}));
  auto taken = cache.take_prim_index(P("/A"));
  cache.collect_changed_ids(P("/A"), *taken);
  cache.invalidate_paths({P("/A")});
  // Composing /A again stores its index and takes the change record left by the drop. That is what
  // queues its clip layers; the first store had no record and queued none.
  ASSERT_TRUE(cache.ensure_prim_index(*g, P("/A")).has_value());
  EXPECT_EQ(cache.state().clips.pending_loads, std::vector<std::string>{"/s/c.usda"});
  EXPECT_TRUE(cache.state().clips.pending_prims.contains(P("/A")));
  EXPECT_EQ(cache.state().change_records.valued_count(), 0u);
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

// Removing a layer reaches through the graph, the clip registrations and the layer errors;
// demoting one keeps its node but takes its sublayers away.
TEST(LayerUpkeep, RemovedLayersLeaveTheGraphAndTheCacheRemembersTheirMutes) {
  Stage s;
  s.write("/s/root.usda", "(\n subLayers = [@a.usda@, @b.usda@]\n)\n");
  s.write("/s/a.usda", "(\n subLayers = [@c.usda@]\n)\n");
  for (const char* f : {"/s/b.usda", "/s/c.usda"}) s.write(f, "");
  auto g = s.compose("/s/root.usda");
  const uint32_t root = *g->root_layer(), a = *g->find_layer_id("/s/a.usda"),
                 b = *g->find_layer_id("/s/b.usda");
  // A second name for b, to check that all the texts leading to a removed layer go with it.
  g->state().identifier_ids["b-alias"] = b;
  g->state().muted_layer_ids.insert(b);
  LoadRules rules;
  IndexCache cache(rules);
  cache.store_prim_index(*g, P("/P"), index_with("/P", {}), 0, {}, {});
  cache.store_prim_index(*g, P("/Q"), index_with("/Q", {}), 0, {}, {});
  // The two sets touch b in different ways: the set of /P names b as a clip, while that of /Q was
  // authored in b.
  cache.state().clips.register_clip_dependencies(*g, P("/P"), clip_set("s", root, {"b.usda"}));
  cache.state().clips.register_clip_dependencies(*g, P("/Q"), clip_set("s", b, {"c.usda"}));
  push_unique_composition_error(cache.state().layer_errors,
                                CompositionError::UnresolvedSublayer{"x.usda", "/s/b.usda"});
  push_unique_composition_error(cache.state().layer_errors,
                                CompositionError::UnresolvedSublayer{"x.usda", "/s/a.usda"});
  // Kept so that the stamps made by the removal can be counted from here.
  const uint64_t revision = cache.state().prim_revision;

  LayerChanges changes;
  changes.removed = {b};
  changes.demoted = {a};
  // Id 7 has no node in this graph. The list is handed on to the state as it is.
  changes.retained = {7};
  changes.recompose_pending = true;
  UpkeepResult r = drop_and_demote_layers(*g, changes, cache);
  // Sorted before comparing, so the test does not depend on the order in which the names were
  // collected.
  std::sort(r.removed_texts.begin(), r.removed_texts.end());
  EXPECT_EQ(r.removed_texts, (std::vector<std::string>{"/s/b.usda", "b-alias"}));
  ASSERT_EQ(r.removed_nodes.size(), 1u);
  // The removed node is handed back to the caller, though the graph no longer has it.
  EXPECT_EQ(r.removed_nodes[0].layer_id, b);
  EXPECT_FALSE(g->state().nodes.contains(b));
  EXPECT_FALSE(g->find_layer_id("b-alias").has_value());
  EXPECT_EQ(std::count(g->state().order.begin(), g->state().order.end(), b), 0);
  EXPECT_FALSE(g->state().muted_layer_ids.contains(b));
  // The mute was held by id, and that id is gone. It is kept as text instead, with the alias
  // pointing to the main identifier, so the mute is not lost with the node.
  EXPECT_TRUE(g->state().muted_identifiers.contains("/s/b.usda"));
  EXPECT_EQ(g->state().muted_aliases.at("b-alias"), "/s/b.usda");
  EXPECT_TRUE(g->state().demoted_layer_ids.contains(a));
  // The demoted node stays in the graph but without edges, so c.usda can no longer be reached
  // through it.
  EXPECT_TRUE(g->node(a).sublayer_edges.empty());
  EXPECT_TRUE(g->state().recompose_pending);
  EXPECT_EQ(g->state().retained_layer_ids, std::vector<uint32_t>{7});

  // /Q's set came from the removed layer; /P's names it and is re-stamped.
  EXPECT_FALSE(cache.state().clips.prim_clip_sets.contains(P("/Q")));
  EXPECT_FALSE(cache.state().clips.identifier_index.contains("/s/c.usda"));
  EXPECT_TRUE(cache.state().clips.prim_clip_sets.contains(P("/P")));
  EXPECT_FALSE(cache.state().clips.changed);
  // Exactly one stamp, for /P. /Q lost its clip set but is not stamped.
  EXPECT_EQ(cache.state().prim_revision, revision + 1);
  EXPECT_EQ(cache.find_entry(P("/P"))->revision, revision + 1);
  // Errors introduced by the removed layer go with it; the one from a.usda stays, since a was
  // merely demoted.
  ASSERT_EQ(cache.state().layer_errors.size(), 1u);
  EXPECT_EQ(
      std::get<CompositionError::UnresolvedSublayer>(cache.state().layer_errors.errors[0].v).introduced_by,
      "/s/a.usda");

  // Demoting again leaves the node alone; nothing removed, nothing purged.
  g->node(a).expression_sublayers = true;
  LayerChanges again;
  again.demoted = {a};
  EXPECT_TRUE(drop_and_demote_layers(*g, again, cache).removed_texts.empty());
  // The flag put on the node survives, so a layer already demoted is not reset a second time.
  EXPECT_TRUE(g->node(a).expression_sublayers);
  // The second set of changes does not ask for recomposing, and the state takes that over: the
  // mark set by the first call is replaced, not kept.
  EXPECT_FALSE(g->recompose_pending());
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

// Clearing must also end whatever the table holds on to from the last look-up, or a find for the
// same path would still see the old answer.
TEST(ActivityTable, TheEntryMetLastLeavesWithTheMap) {
  ActivityTable table;
  table[P("/A")].active = true;
  // Another record of the same text finds it, twice in a row.
  for (int i = 0; i < 2; ++i) {
    const IndexCache::ActivityAnswer* kept = table.find(P("/A"));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->active, std::optional<bool>(true));
  }
  EXPECT_EQ(table.find(P("/B")), nullptr);
  EXPECT_FALSE(table.contains(P("/A/B")));

  table.clear();
  EXPECT_EQ(table.find(P("/A")), nullptr);
  // This makes the entry anew, and it has to start with nothing set: the earlier true must not
  // return.
  EXPECT_FALSE(table[P("/A")].active.has_value());
  table[P("/B")].instance = false;
  // Two entries, for /A and /B; the finds before them, which met nothing, left none behind.
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.at(P("/A")).active.has_value());
  EXPECT_EQ(table.find(P("/B"))->instance, std::optional<bool>(false));
}

// Answers kept through several growths of the table (past its largest
// chunks) are each found again, from another record of the same text, with
// their own value.
TEST(ActivityTable, AnswersSurviveGrowth) {
  ActivityTable table;
  constexpr uint32_t kCount = 3000;
  for (uint32_t i = 0; i < kCount; ++i) table[P("/P" + std::to_string(i))].status = i;
  EXPECT_EQ(table.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    const IndexCache::ActivityAnswer* kept = table.find(P("/P" + std::to_string(i)));
    ASSERT_NE(kept, nullptr) << i;
    EXPECT_EQ(kept->status, std::optional<uint32_t>(i));
  }
  // One number past the last prim stored, so even a grown table must answer null for it.
  EXPECT_EQ(table.find(P("/P" + std::to_string(kCount))), nullptr);
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
