// Asset paths in values: evaluation, anchoring, resolving and the report.
#include "rovuvirod/usd/pcp/asset_values.h"

#include <gtest/gtest.h>

#include <fstream>

#include "rovuvirod/testing/temp_dir.h"
#include "rovuvirod/usd/ar/default_resolver.h"
#include "rovuvirod/usd/path/path_expression.h"

namespace rovuvirod::usd {
namespace {

namespace fs = std::filesystem;
using VT = vt::ValueType;
using vt::AssetPath;
using vt::Value;

// Checks how asset paths held in values are evaluated, resolved to files on disk and anchored to a
// layer, and how expression failures become composition errors. The fixture builds a temporary
// directory with one real texture and a variable NAME set to "albedo", so paths under it resolve
// against actual files. Each test reaches the functions through a mapping that joins the resolver,
// an anchor layer path, the variables and the error list. Tests also read that list to confirm
// which cases count as errors. The last test covers path expressions, which take their anchor from
// a prim path instead of a layer.
class AssetValues : public ::testing::Test {
 protected:
  AssetValues() {
    fs::create_directories(dir / "textures");
    std::ofstream(dir / "textures/albedo.jpg") << "jpg";
    // Expected paths are compared as plain text, so root must have symlinks already removed. The
    // canonical call needs an existing path, hence its place after the directories are created.
    root = fs::canonical(dir.path()).string();
    vars.insert("NAME", Value::make<VT::String>("albedo"));
  }
  // The shot.usda file is never written; its path only serves as the anchor, so relative paths
  // start from root. The mapping holds a raw pointer to vars, or null to stand for having no
  // variables at all.
  vt::AssetPathMapping mapping(bool with_variables = true) {
    return vt::AssetPathMapping{resolver, root + "/shot.usda", with_variables ? &vars : nullptr, errors};
  }

  test_support::TempDir dir;
  std::string root;
  std::shared_ptr<ar::ResolverHandle> resolver =
      std::make_shared<ar::ResolverHandle>(std::make_shared<ar::DefaultResolver>());
  vt::Dictionary vars;
  std::vector<sdf::ExpressionErrorRecord> errors;
};

TEST_F(AssetValues, EvaluationStates) {
  auto eval = [&](std::string_view text, const vt::Dictionary* v) {
    // Both derived fields start out filled, so the plain path case shows that evaluation clears
    // old results as well as leaving them unset.
    AssetPath p{std::string(text), std::string("stale"), std::string("stale")};
    return sdf::evaluate_asset_path_expression(std::move(p), v, errors);
  };
  auto [plain, s1] = eval("a.png", &vars);
  EXPECT_EQ(s1, sdf::AssetPathState::Usable);
  EXPECT_FALSE(plain.evaluated_path || plain.resolved_path);
  EXPECT_EQ(eval("`'${NAME}.png'`", nullptr).second, sdf::AssetPathState::Unevaluated);
  auto [evaluated, s2] = eval("`'${NAME}.png'`", &vars);
  EXPECT_EQ(s2, sdf::AssetPathState::Usable);
  EXPECT_EQ(evaluated.evaluated_path, "albedo.png");
  // An `if` whose condition is false and that has no else branch yields no value. That counts as
  // Unevaluated, not Failed, and adds no error.
  EXPECT_EQ(eval("`if(false, 'x')`", &vars).second, sdf::AssetPathState::Unevaluated);
  EXPECT_TRUE(errors.empty());
  // Two missing variables in one expression give a single record, with the messages joined by ";
  // ".
  EXPECT_EQ(eval("`eq(${A}, ${B})`", &vars).second, sdf::AssetPathState::Failed);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (sdf::ExpressionErrorRecord{"`eq(${A}, ${B})`",
                                                   "No value for variable 'A'; No value for variable 'B'"}));

  pcp::CompositionErrorSet set;
  // The same site is reported twice and then the errors once more with no site, yet the set ends
  // with one entry: repeats collapse, and errors without a site add nothing.
  sdf::report_expression_errors(sdf::ExpressionErrorSite{"shot.usda", sdf::Path::from_text_unchecked("/A")},
                                errors, set);
  sdf::report_expression_errors(sdf::ExpressionErrorSite{"shot.usda", sdf::Path::from_text_unchecked("/A")},
                                errors, set);
  sdf::report_expression_errors(std::nullopt, errors, set);
  ASSERT_EQ(set.errors.size(), 1u);
  EXPECT_EQ(set.errors[0].display(),
            "invalid asset value expression `eq(${A}, ${B})` in shot.usda at /A: No value for variable 'A'; "
            "No value "
            "for variable 'B'");
}

TEST_F(AssetValues, ResolvingAndAnchoringRewrites) {
  const auto m = mapping();
  AssetPath resolved = vt::resolve_asset_path_value(m, AssetPath::from_authored("textures/albedo.jpg"));
  EXPECT_EQ(resolved.authored_path, "textures/albedo.jpg");
  EXPECT_FALSE(resolved.evaluated_path);
  EXPECT_EQ(resolved.resolved_path, root + "/textures/albedo.jpg");
  // The evaluated path keeps its leading "./" as written, while the resolved path has it
  // normalised away.
  AssetPath from_expression =
      vt::resolve_asset_path_value(m, AssetPath::from_authored("`'./textures/${NAME}.jpg'`"));
  EXPECT_EQ(from_expression.evaluated_path, "./textures/albedo.jpg");
  EXPECT_EQ(from_expression.resolved_path, root + "/textures/albedo.jpg");
  AssetPath missing = vt::resolve_asset_path_value(m, AssetPath::from_authored("textures/none.jpg"));
  EXPECT_FALSE(missing.resolved_path);
  AssetPath empty = vt::resolve_asset_path_value(m, AssetPath::from_authored("`''`"));
  EXPECT_EQ(empty.evaluated_path, "");
  EXPECT_FALSE(empty.resolved_path);

  // Anchoring rewrites authored_path itself, where resolving leaves it alone and fills
  // resolved_path. Absolute, drive-letter and "anon:" paths come through unchanged.
  EXPECT_EQ(vt::anchor_evaluated_asset_path(m, AssetPath::from_authored("textures/albedo.jpg")).authored_path,
            root + "/textures/albedo.jpg");
  EXPECT_EQ(vt::anchor_evaluated_asset_path(m, AssetPath::from_authored("/x/albedo.jpg")).authored_path,
            "/x/albedo.jpg");
  EXPECT_EQ(vt::anchor_evaluated_asset_path(m, AssetPath::from_authored("C:albedo.jpg")).authored_path,
            "C:albedo.jpg");
  EXPECT_EQ(vt::anchor_evaluated_asset_path(m, AssetPath::from_authored("anon:xyz")).authored_path,
            "anon:xyz");
  EXPECT_EQ(vt::anchor_evaluated_asset_path(m, AssetPath::from_authored("`''`")).authored_path, "");
  // With no variables the expression can't be evaluated, so its text stays intact, backquotes
  // included, instead of being joined to root.
  const auto unevaluated = mapping(false);
  EXPECT_EQ(
      vt::anchor_evaluated_asset_path(unevaluated, AssetPath::from_authored("`'${NAME}'`")).authored_path,
      "`'${NAME}'`");
  EXPECT_TRUE(errors.empty());
}

TEST_F(AssetValues, NestedValuesAreCopiedOnlyWhereTheyChange) {
  const auto m = mapping();
  vt::Dictionary plain;
  plain.insert("n", Value::make<VT::Int>(1));
  EXPECT_FALSE(vt::map_nested_asset_paths(Value::make<VT::Dictionary>(plain), m));

  // Only the last sample changes, so the result must still carry the two untouched samples before
  // it.
  vt::TimeSamples samples{{1, Value::make<VT::Int>(1)},
                          {2, Value::make<VT::Int>(2)},
                          {3, Value::make<VT::AssetPath>(AssetPath::from_authored("textures/albedo.jpg"))}};
  auto rewritten = vt::map_nested_asset_paths(Value::make<VT::TimeSamples>(samples), m);
  ASSERT_TRUE(rewritten);
  const auto& out = *rewritten->get<VT::TimeSamples>();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], samples[0]);
  EXPECT_EQ(out[2].value.get<VT::AssetPath>()->authored_path, root + "/textures/albedo.jpg");

  // Nested in a dictionary: the anchoring rewrite reaches it, the resolving one does not.
  vt::Dictionary holder;
  holder.insert("tex", Value::make<VT::AssetPath>(AssetPath::from_authored("textures/albedo.jpg")));
  const Value dict = Value::make<VT::Dictionary>(holder);
  auto anchored = vt::map_nested_asset_paths(dict, m);
  ASSERT_TRUE(anchored);
  EXPECT_EQ(anchored->get<VT::Dictionary>()->find("tex")->get<VT::AssetPath>()->authored_path,
            root + "/textures/albedo.jpg");
  // Sharing the payload shows that the dictionary was handed back without a copy.
  EXPECT_TRUE(vt::map_asset_paths(m, dict).shares_payload_with(dict));
  Value vec = vt::map_asset_paths(
      m,
      Value::make<VT::AssetPathVec>(std::vector<AssetPath>{AssetPath::from_authored("textures/albedo.jpg")}));
  EXPECT_EQ((*vec.get<VT::AssetPathVec>())[0].resolved_path, root + "/textures/albedo.jpg");
}

TEST_F(AssetValues, PathExpressionsAnchorAtTheOwningPrim) {
  // The anchor starts empty and is worked out on demand: the integer below leaves it unset, and
  // the first path expression fills it. From this source it drops the property and the variant
  // selection, giving /World.
  vt::AnchorPathSource source{std::nullopt, sdf::Path::from_text_unchecked("/World{v=x}.collection:members")};
  EXPECT_FALSE(vt::anchor_nested_path_expressions(Value::make<VT::Int>(1), source));
  EXPECT_FALSE(source.anchor);
  auto anchored = vt::anchor_nested_path_expressions(
      Value::make<VT::PathExpressionVec>(std::vector<sdf::PathExpression>{
          sdf::PathExpression::parse("Geom"), sdf::PathExpression::parse("/Abs")}),
      source);
  ASSERT_TRUE(anchored);
  EXPECT_EQ(source.anchor->str(), "/World");
  const auto& list = *anchored->get<VT::PathExpressionVec>();
  // A relative expression gains the anchor as prefix, so Geom becomes /World/Geom, while an
  // absolute one is kept.
  EXPECT_EQ(list[0].to_text(), "/World/Geom");
  EXPECT_EQ(list[1].to_text(), "/Abs");
}

}  // namespace
}  // namespace rovuvirod::usd
