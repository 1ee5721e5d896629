// Composed list-op fields: every opinion of the field's list-op type from
// the strongest down to the first explicit one or a block counts, through
// sublayers and references alike, and the answer is one explicit list op.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::StageFiles;
using VT = vt::ValueType;
using Kind = sdf::ListOpKind;

// The opinions of /P, strongest first: two sublayers of the root, then the
// asset the root references at </C>.
constexpr const char* kLayers[] = {"/s/a.usda", "/s/b.usda", "/s/c.usda"};

void write_stage(StageFiles& f) {
  f.write("/s/root.usda", R"((
  subLayers = [@a.usda@, @b.usda@]
)
def "P" ( references = @c.usda@</C> ) {}
)");
  f.write("/s/a.usda", "over \"P\" {\n  double x = 1\n}\n");
  f.write("/s/b.usda", "over \"P\" {\n  double x = 1\n}\n");
  f.write("/s/c.usda", "def \"C\" {\n  double x = 1\n}\n");
}

// The stage over those layers, /P composed once so that the stage holds the
// referenced layer the tests then edit.
Stage open_stage(StageFiles& f) {
  write_stage(f);
  Stage stage = f.open_stage("/s/root.usda");
  EXPECT_TRUE(stage.composed_field(P("/P"), "typeName").has_value());
  return stage;
}

// Authors the field in each layer that has a value (strongest first), at
// the layer's site of `object` ("" for the prim, else a property part).
void author(StageFiles& f, std::string_view object, std::string_view field,
            const std::vector<std::optional<vt::Value>>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    LayerEdit edit(f.open(kLayers[i]));
    edit.data().set_field(P(std::string(i < 2 ? "/P" : "/C") + std::string(object)), field, *values[i]);
    edit.commit();
  }
}

template <class T>
sdf::ListOp<T> op(Kind kind, std::vector<T> items) {
  sdf::ListOp<T> out;
  out.items(kind) = std::move(items);
  out.is_explicit = kind == Kind::Explicit;
  return out;
}

std::vector<tf::Token> tokens(std::initializer_list<const char*> names) {
  std::vector<tf::Token> out;
  for (const char* n : names) out.push_back(tf::Token::from_str(n));
  return out;
}

vt::Value token_op(Kind kind, std::initializer_list<const char*> names) {
  return vt::Value::make<VT::TokenListOp>(op(kind, tokens(names)));
}

// The composed field as text: "explicit a b", "not explicit", the type of
// another value, "-" when absent, or the error.
std::string composed(Stage& stage, const char* path, std::string_view field) {
  auto v = composition::read_metadata_by_name(stage, P(path), field);
  if (!v) return "error: " + v.error().display();
  if (!*v) return "-";
  const auto* list = (*v)->get<VT::TokenListOp>();
  if (list == nullptr) return std::string((*v)->type_name());
  if (!list->is_explicit) return "not explicit";
  std::string out = "explicit";
  for (const tf::Token& t : list->explicit_items) out += " " + std::string(t.str());
  return out;
}

TEST(ListOpFields, ApiSchemasPrependedInTwoSublayersReadAsOneList) {
  StageFiles f;
  f.write("/s/root.usda", "(\n  subLayers = [@a.usda@, @b.usda@]\n)\n");
  f.write("/s/a.usda", "over \"P\" ( prepend apiSchemas = [\"XAPI\"] ) {}\n");
  f.write("/s/b.usda", "def \"P\" ( prepend apiSchemas = [\"YAPI\"] ) {}\n");
  Stage stage = f.open_stage("/s/root.usda");
  auto v = stage.composed_field(P("/P"), "apiSchemas");
  ASSERT_TRUE(v && *v);
  const auto* list = (*v)->get<VT::TokenListOp>();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->is_explicit);
  EXPECT_EQ(list->explicit_items, tokens({"XAPI", "YAPI"}));
  // The prim's type information reads the same composed list.
  auto info = prim_type_info(Prim{stage, P("/P")});
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ((*info)->applied_api_schemas(), tokens({"XAPI", "YAPI"}));
}

TEST(ListOpFields, OpinionsComposeDownToTheFirstExplicitOneOrABlock) {
  const vt::Value block = vt::Value::make<VT::ValueBlock>();
  const vt::Value array = vt::Value::make<VT::TokenVec>(tokens({"q"}));
  struct Case {
    const char* name;
    const char* object;
    const char* field;
    std::vector<std::optional<vt::Value>> values;  // a, b, c
    const char* want;
  } cases[] = {
      {"one explicit op loses its repeats",
       "",
       "apiSchemas",
       {token_op(Kind::Explicit, {"a", "b", "a"})},
       "explicit a b"},
      {"weaker than the explicit op never counts",
       "",
       "apiSchemas",
       {token_op(Kind::Prepended, {"x"}), token_op(Kind::Explicit, {"a", "b"}),
        token_op(Kind::Appended, {"z"})},
       "explicit x a b"},
      {"applied weakest first",
       "",
       "apiSchemas",
       {token_op(Kind::Deleted, {"a"}), token_op(Kind::Added, {"a", "c"}),
        token_op(Kind::Explicit, {"a", "b"})},
       "explicit b c"},
      {"a block hides the weaker ones",
       "",
       "apiSchemas",
       {token_op(Kind::Appended, {"x"}), block, token_op(Kind::Appended, {"y"})},
       "explicit x"},
      {"another type between is passed over",
       "",
       "apiSchemas",
       {token_op(Kind::Prepended, {"x"}), array, token_op(Kind::Appended, {"y"})},
       "explicit x y"},
      {"applied schemas over a token array count only the ops",
       "",
       "apiSchemas",
       {array, token_op(Kind::Prepended, {"x"})},
       "explicit x"},
      {"applied schemas without any op", "", "apiSchemas", {array}, "explicit"},
      {"applied schemas blocked at the strongest read as absent",
       "",
       "apiSchemas",
       {block, token_op(Kind::Prepended, {"y"})},
       "-"},
      {"another field over a token array keeps it",
       "",
       "someTokens",
       {array, token_op(Kind::Prepended, {"x"})},
       "TokenVec"},
      {"any metadata field composes",
       "",
       "someTokens",
       {token_op(Kind::Prepended, {"x"}), std::nullopt, token_op(Kind::Prepended, {"y"})},
       "explicit x y"},
      {"property metadata composes",
       ".x",
       "someTokens",
       {token_op(Kind::Appended, {"x"}), token_op(Kind::Prepended, {"y"}), token_op(Kind::Explicit, {"z"})},
       "explicit y z x"},
      {"nothing authored", "", "someTokens", {}, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageFiles f;
    Stage stage = open_stage(f);
    author(f, c.object, c.field, c.values);
    EXPECT_EQ(composed(stage, (std::string("/P") + c.object).c_str(), c.field), c.want);
  }
  // The answer for the excluded field is the strongest op as authored.
  StageFiles f;
  Stage stage = open_stage(f);
  author(f, "", "variantSetNames",
         {vt::Value::make<VT::StringListOp>(op<std::string>(Kind::Prepended, {"v"})),
          vt::Value::make<VT::StringListOp>(op<std::string>(Kind::Prepended, {"w"}))});
  auto v = composition::read_metadata_by_name(stage, P("/P"), "variantSetNames");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(*(*v)->get<VT::StringListOp>(), op<std::string>(Kind::Prepended, {"v"}));
}

// One strong and one weak prepend of each list-op type read as an explicit
// op of that type holding both items.
template <VT K, class T>
void expect_composed(const T& strong, const T& weak) {
  SCOPED_TRACE(std::string(vt::name(K)));
  StageFiles f;
  Stage stage = open_stage(f);
  author(f, "", "someOps",
         {vt::Value::make<K>(op<T>(Kind::Prepended, {strong})), std::nullopt,
          vt::Value::make<K>(op<T>(Kind::Prepended, {weak}))});
  auto v = composition::read_metadata_by_name(stage, P("/P"), "someOps");
  ASSERT_TRUE(v && *v);
  const auto* list = (*v)->get<K>();
  ASSERT_NE(list, nullptr) << (*v)->type_name();
  EXPECT_TRUE(list->is_explicit);
  EXPECT_EQ(list->explicit_items, (std::vector<T>{strong, weak}));
}

TEST(ListOpFields, EveryListOpTypeComposes) {
  expect_composed<VT::TokenListOp>(tf::Token::from_str("s"), tf::Token::from_str("w"));
  expect_composed<VT::StringListOp>(std::string("s"), std::string("w"));
  expect_composed<VT::UnregisteredValueListOp>(std::string("s"), std::string("w"));
  expect_composed<VT::PathListOp>(P("/S"), P("/W"));
  expect_composed<VT::ReferenceListOp>(sdf::Reference{"s.usda", P("/S"), {}, {}},
                                       sdf::Reference{"w.usda", P("/W"), {}, {}});
  expect_composed<VT::PayloadListOp>(sdf::Payload{"s.usda", P("/S"), {}},
                                     sdf::Payload{"w.usda", P("/W"), {}});
  expect_composed<VT::IntListOp>(int32_t{-1}, int32_t{2});
  expect_composed<VT::Int64ListOp>(int64_t{-1}, int64_t{2});
  expect_composed<VT::UIntListOp>(uint32_t{1}, uint32_t{2});
  expect_composed<VT::UInt64ListOp>(uint64_t{1}, uint64_t{2});
}

}  // namespace
}  // namespace rovuvirod::usd::usd
