/*
 * Pins down the layer store from its smallest part upwards: schema names and codes, a field with
 * its name and value, the field list of a spec, and the container that finds specs by path. The
 * bulk container tests give each spec a number in the field "n" and read it back, so a look-up
 * that ends at the wrong spec shows as a wrong number. Copies, moves and erasures are followed by
 * fresh look-ups, because specs may share a block of fields and erasing moves stored entries
 * about.
 */
#include "rovuvirod/usd/sdf/layer_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "rovuvirod/usd/sdf/spec.h"

namespace rovuvirod::usd::sdf {
namespace {

using VT = vt::ValueType;

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

// The prim spec "<prefix><i>" for every i below count, its number in the field "n".
Path numbered(std::string_view prefix, int i) {
  return P(std::string(prefix) + std::to_string(i));
}
void add_numbered(Data& data, std::string_view prefix, int count) {
  for (int i = 0; i < count; ++i)
    data.create_spec_mut(numbered(prefix, i), SpecType::Prim)
        .set_field_by_name("n", vt::Value::make<VT::Int>(i));
}

TEST(Schema, FieldKeysSpecTypesAndUnits) {
  EXPECT_EQ(as_str(FieldKey::DisplayUnit), "displayUnit");
  // The casts pin the numeric codes themselves, so inserting or reordering a key fails here even
  // when the names are still right.
  EXPECT_EQ(as_str(static_cast<FieldKey>(19)), "displayUnit");
  EXPECT_EQ(as_str(static_cast<FieldKey>(32)), "primOrder");
  EXPECT_EQ(as_str(static_cast<FieldKey>(62)), "endFrame");
  EXPECT_EQ(as_str(static_cast<FieldKey>(63)), "startFrame");
  EXPECT_EQ(as_str(static_cast<FieldKey>(0)), "active");
  EXPECT_EQ(name(static_cast<SpecType>(7)), "PseudoRoot");
  EXPECT_EQ(name(SpecType::Unknown), "Unknown");
  // A code without a type gives an empty result, not Unknown.
  EXPECT_FALSE(spec_type_from_code(12));
  // 255 is the answer for a text that is no unit. Matching is exact in case and spacing, so M,
  // meters and mm with a blank on either side all miss.
  struct Unit {
    std::string_view text;
    uint8_t index;
  } units[] = {{"m", 3},   {"%", 11},       {"default", 12}, {"mm", 0},   {"", 255},
               {"M", 255}, {"meters", 255}, {" mm", 255},    {"mm ", 255}};
  for (const auto& u : units) EXPECT_EQ(parse_display_unit(u.text), u.index) << u.text;
}

TEST(Schema, ValueTypeNames) {
  using R = ValueRole;
  // A name may end in one [], and what stands before it must be registered in exactly that case
  // and spacing. group and opaque have no array form, although group parses alone. The result
  // keeps the text as written: Point stays Point, while it yields Vec3d with the Point role.
  struct Case {
    std::string_view text;
    std::optional<RegisteredTypeName> parsed;
  } cases[] = {
      {"point3f[]", RegisteredTypeName{"point3f[]", VT::Vec3fVec, 3, R::Point}},
      {"color3f", RegisteredTypeName{"color3f", VT::Vec3f, 12, R::Color}},
      {"group", RegisteredTypeName{"group", VT::Opaque, 12, R::Group}},
      {"Point", RegisteredTypeName{"Point", VT::Vec3d, 3, R::Point}},
      {"Vec3f", RegisteredTypeName{"Vec3f", VT::Vec3f, 12, R::None}},
      {"PointIndex", RegisteredTypeName{"PointIndex", VT::Int, 12, R::PointIndex}},
      {"Transform[]", RegisteredTypeName{"Transform[]", VT::Matrix4dVec, 12, R::Transform}},
      {"timecode[]", RegisteredTypeName{"timecode[]", VT::TimeCodeVec, 12, R::None}},
      {"group[]", std::nullopt},
      {"opaque[]", std::nullopt},
      {"[]", std::nullopt},
      {"in", std::nullopt},
      {"int[][]", std::nullopt},
      {"Float", std::nullopt},
      {"float3 ", std::nullopt},
      {"pathExpressions", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueTypeName::parse(c.text), c.parsed) << c.text;
  // Going back from type and role is not the inverse of parsing. Vec3d with the Point role gives
  // point3d, although the text Point parses to the same pair. PointIndex parses but has no name in
  // this direction, and neither has the array type FloatVec.
  EXPECT_EQ(ValueTypeName::as_str(VT::Vec3d, R::Point), "point3d");
  EXPECT_EQ(ValueTypeName::as_str(VT::Vec3f, R::None), "float3");
  EXPECT_EQ(ValueTypeName::as_str(VT::Opaque, R::Group), "group");
  EXPECT_FALSE(ValueTypeName::as_str(VT::Int, R::PointIndex));
  EXPECT_FALSE(ValueTypeName::as_str(VT::FloatVec, R::None));
  EXPECT_EQ(ValueTypeName::array_name("point3f"), "point3f[]");
  EXPECT_FALSE(ValueTypeName::array_name("group"));
  // The first number is the rank, and an unused size is 0. The array suffix adds nothing:
  // matrix3d[] has the 3 by 3 of its element. A scalar gives the default value, whereas an unknown
  // name gives none at all.
  EXPECT_EQ(dimensions(ValueTypeName(*ValueTypeName::parse("matrix3d[]"))), (Dimensions{2, {3, 3}}));
  EXPECT_EQ(dimensions(ValueTypeName(*ValueTypeName::parse("quatf"))), (Dimensions{1, {4, 0}}));
  EXPECT_EQ(dimensions(ValueTypeName(*ValueTypeName::parse("float"))), Dimensions{});
  EXPECT_FALSE(dimensions(ValueTypeName(tf::Token::from_static("float5"))));
}

TEST(Data, FieldsKeepInsertionOrder) {
  Data data;
  data.create_spec(P("/A"), SpecType::Prim);
  data.set_field(P("/A"), "kind", vt::Value::make<VT::Token>(tf::Token::from_static("model")));
  data.set_field(P("/A"), "active", vt::Value::make<VT::Bool>(true));
  using Names = std::vector<std::string>;
  EXPECT_EQ(data.list_fields(P("/A")), (Names{"kind", "active"}));
  // Setting a name that exists replaces the value where it stands, so kind stays ahead of active.
  data.set_field(P("/A"), "kind", vt::Value::make<VT::Token>(tf::Token::from_static("group")));
  EXPECT_EQ(data.list_fields(P("/A")), (Names{"kind", "active"}));
  EXPECT_EQ(data.field_value_type(P("/A"), "kind").value(), VT::Token);
  // The outer value() says that the read succeeded, the empty optional inside it that there is no
  // such field. Absence is an ordinary answer here; require_field below turns it into an error.
  EXPECT_EQ(data.field_value_type(P("/A"), "nope").value(), std::nullopt);
  EXPECT_FALSE(data.has_field(P("/A"), "Kind"));  // case-sensitive names
  data.erase_field(P("/A"), "kind");
  EXPECT_EQ(data.list_fields(P("/A")), (Names{"active"}));
  data.create_spec(P("/A"), SpecType::Attribute);  // replaces the spec and its fields
  EXPECT_EQ(data.list_fields(P("/A")), Names{});
  EXPECT_EQ(data.spec_type(P("/A")), SpecType::Attribute);

  data.set_field(P("/B"), "x", vt::Value::make<VT::Int>(1));  // no spec: dropped
  EXPECT_FALSE(data.has_spec(P("/B")));
  EXPECT_FALSE(data.list_fields(P("/B")));
  EXPECT_FALSE(data.spec_type(P("/B")));
  EXPECT_EQ(data.get_field(P("/B"), "x").value(), std::nullopt);

  auto missing = data.require_field(P("/A"), "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "no field gone at /A");
  std::string debug;
  missing.error().fmt_debug(debug, false);
  EXPECT_EQ(debug, R"(Missing { path: Path { path: "/A" }, field: "gone" })");
}

// The schema's names and the children lists are kept without a copy;
// other names are copied, and a spec's fields find both kinds.
TEST(Data, FieldNamesOfTheSchemaAreStatic) {
  for (std::string_view name :
       {"specifier", "typeName", "propertyChildren", "variantSetChildren", "startFrame"}) {
    const tf::Token token = field_name(name);
    EXPECT_EQ(token, name);
    EXPECT_FALSE(token.is_shared()) << name;
  }
  for (int k = 0; k < kFieldKeyCount; ++k) {
    const std::string_view name = as_str(static_cast<FieldKey>(k));
    EXPECT_EQ(field_name(name), name);
    EXPECT_FALSE(field_name(name).is_shared()) << name;
  }
  // Near misses, the last two with a schema name's length and first, middle
  // and last bytes.
  for (std::string_view name : {"myKey", "Specifier", "primChildren2", "", "tXpeName", "spXcifier"}) {
    const tf::Token token = field_name(name);
    EXPECT_EQ(token, name);
    // The empty name is no schema name, yet it needs no copied text, so it is not shared either.
    EXPECT_EQ(token.is_shared(), !name.empty()) << name;
  }
  SpecData spec{SpecType::Prim, {}};
  spec.set_field(FieldKey::Kind, vt::Value::make<VT::Bool>(true));
  spec.set_field_by_name("kind", vt::Value::make<VT::Int>(2));
  spec.set_field_by_name("myKey", vt::Value::make<VT::Int>(3));
  spec.set_field_token(tf::Token::from_static("myKey"), vt::Value::make<VT::Int>(4));
  // Four sets leave two fields: kind was set by key and then by name, myKey by name and then by
  // token. The later value wins in both.
  ASSERT_EQ(spec.fields.size(), 2u);
  EXPECT_EQ(*spec.find("kind")->get<VT::Int>(), 2);
  EXPECT_EQ(*spec.find("myKey")->get<VT::Int>(), 4);
  // A children list set by its key is the field of its name.
  for (int k = 0; k <= static_cast<int>(ChildrenKey::VariantSetChildren); ++k) {
    const auto key = static_cast<ChildrenKey>(k);
    SpecData children{SpecType::Prim, {}};
    // With Kind set first, the children field has to land at index 1. Key and name then reach the
    // same entry: 1, 2 and 3 are written in turn while the count stays 2.
    children.set_field(FieldKey::Kind, vt::Value::make<VT::Bool>(true));
    children.set_field(key, vt::Value::make<VT::Int>(1));
    children.set_field_by_name(field_name(key), vt::Value::make<VT::Int>(2));
    ASSERT_EQ(children.fields.size(), 2u) << field_name(key);
    EXPECT_EQ(children.fields[1].name(), field_name(key));
    children.set_field(key, vt::Value::make<VT::Int>(3));
    ASSERT_EQ(children.fields.size(), 2u) << field_name(key);
    EXPECT_EQ(*children.find(field_name(key))->get<VT::Int>(), 3);
  }
}

// A field keeps its name through copies, moves and the shifts of erasing,
// whether the schema knows the name (kept as a number) or not (kept with the
// value); a pair-list value under either kind of name is not taken for a
// kept name; a copy's value changes alone.
TEST(Field, NamesAndValuesSurviveCopiesMovesAndErasing) {
  const vt::Value list = vt::Value::make<VT::ValueVec>(
      std::vector<vt::Value>{vt::Value::make<VT::Token>(tf::Token::from_static("x"))});
  // The list value stands once under a schema name and once under the empty name, which the schema
  // does not know. The other rows give both kinds of name plain numbers.
  const struct {
    std::string_view name;
    vt::Value value;
  } cases[] = {
      {"default", vt::Value::make<VT::Int>(1)},
      {"startFrame", list},
      {"variantSetChildren", vt::Value::make<VT::Int>(3)},
      {"myKey", vt::Value::make<VT::Int>(4)},
      {"", list},
      {"active", vt::Value::make<VT::Double>(6)},
  };
  std::vector<Field> fields;
  for (const auto& c : cases) fields.emplace_back(tf::Token::from_str(c.name), c.value);
  fields.emplace_back(FieldKey::Kind, vt::Value::make<VT::Int>(7));
  // Taken before any edit and read again at the end, to show that changes to fields do not reach
  // it.
  const std::vector<Field> copied = fields;
  std::vector<Field> assigned;
  assigned = copied;
  std::vector<Field> moved = std::move(assigned);
  Field one = moved[3];
  // The assignments cross the two ways of keeping a name: myKey gives way to startFrame, which
  // gives way to the empty name moved in with its list. Whatever the field held before must go
  // entirely, its name included.
  one = moved[1];
  EXPECT_EQ(one.name(), "startFrame");
  one = std::move(moved[4]);
  EXPECT_EQ(one.name(), "");
  EXPECT_EQ(one.value(), list);
  // as_const gives both pointers the same type, without which the braced list would not compile.
  for (const std::vector<Field>* set : {&std::as_const(fields), &copied}) {
    ASSERT_EQ(set->size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& [name, value] = (*set)[i];
      EXPECT_EQ(name, cases[i].name) << i;
      EXPECT_EQ(value, cases[i].value) << i;
    }
    EXPECT_EQ(set->back().name(), "kind");
  }
  EXPECT_TRUE(fields[3].name().is_shared());
  EXPECT_FALSE(fields[0].name().is_shared());

  // Erasing shifts the later fields down by moves.
  fields.erase(fields.begin() + 1);
  // After the first erasure the order is default, variantSetChildren, myKey, so position 2 is now
  // myKey and no longer variantSetChildren.
  fields.erase(fields.begin() + 2);
  std::vector<std::string_view> names;
  for (const auto& [name, value] : fields) names.push_back(name.str());
  EXPECT_EQ(names, (std::vector<std::string_view>{"default", "variantSetChildren", "", "active", "kind"}));
  EXPECT_EQ(fields[2].value(), list);

  // The binding refers into the field, so assigning value writes to fields[2] and leaves its name
  // alone. copied[4] is the same field from before the erasures and still has the list.
  auto& [name, value] = fields[2];
  value = vt::Value::make<VT::Int>(8);
  EXPECT_EQ(name, "");
  EXPECT_EQ(*fields[2].value().get<VT::Int>(), 8);
  EXPECT_EQ(copied[4].value(), list);
}

// A spec's field list: growth past its capacity, copies that share nothing
// with their source, moves that empty it, and erasures that keep the order.
TEST(FieldList, GrowsCopiesMovesAndErasesInOrder) {
  auto int_field = [](int i) {
    return Field(tf::Token::from_str("f" + std::to_string(i)), vt::Value::make<VT::Int>(i));
  };
  // Checks on the way that each value still sits beside its own name, so a shift that moved one
  // without the other is caught. A list that holds any other name, such as kind, must not be
  // passed.
  auto numbers = [](const FieldList& list) {
    std::vector<int> out;
    for (const auto& [name, value] : list) {
      EXPECT_EQ(name, "f" + std::to_string(*value.get<VT::Int>()));
      out.push_back(*value.get<VT::Int>());
    }
    return out;
  };
  FieldList list;
  EXPECT_TRUE(list.empty());
  // Reserving on an empty list gives exactly the room asked for, so the nine appends below have to
  // grow the block.
  list.reserve(2);
  EXPECT_EQ(list.capacity(), 2u);
  for (int i = 0; i < 9; ++i) list.push_back(int_field(i));
  list.emplace_back(FieldKey::Kind, vt::Value::make<VT::Int>(9));
  EXPECT_EQ(list.size(), 10u);
  EXPECT_GE(list.capacity(), 10u);
  EXPECT_EQ(list.back().name(), "kind");
  // Drops kind again, which leaves f0 to f8.
  list.erase(list.end() - 1);
  // A field of the list itself appended as the block grows.
  while (list.size() < list.capacity()) list.push_back(int_field(0));
  // The list is full, so this append needs a new block while its argument still lies in the old
  // one. The new field has to be built before the old block is released, or its name and value
  // would be read from freed memory.
  list.push_back(list[1]);
  EXPECT_EQ(*list.back().value().get<VT::Int>(), 1);
  EXPECT_EQ(list.back().name(), "f1");
  // Selects by address: slots 0 to 8 keep f0 to f8, and the padding and the appended f1 behind
  // them go. That works because no slot before the removed ones changes.
  erase_if(list, [&](const Field& f) { return &f > list.begin() + 8; });

  FieldList copy = list;
  *copy[0].value().get_mut<VT::Int>() = 100;
  EXPECT_EQ(*list[0].value().get<VT::Int>(), 0);
  FieldList assigned;
  assigned = list;
  FieldList moved = std::move(assigned);
  // The move takes the fields and leaves the source an empty list that can still be used.
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(numbers(moved), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

  list.erase(list.begin() + 1);
  // The list is 0, 2, 3, 4, 5, 6, 7, 8 at this point. 0, 3 and 6 are multiples of three, so three
  // fields go and the others close up in order.
  EXPECT_EQ(erase_if(list, [](const Field& f) { return *f.value().get<VT::Int>() % 3 == 0; }), 3u);
  EXPECT_EQ(numbers(list), (std::vector<int>{2, 4, 5, 7, 8}));
  EXPECT_EQ(erase_if(list, [](const Field&) { return false; }), 0u);
  EXPECT_EQ(numbers(moved).size(), 9u);
}

TEST(FieldList, SharedBlockIsCopiedBeforeAnyChange) {
  auto texts = [](const FieldList& list) {
    std::string out;
    for (const auto& [name, value] : list)
      out += std::string(name.str()) + "=" + std::to_string(*value.get<VT::Int>()) + " ";
    return out;
  };
  const std::string before = "a=1 b=2 c=3 ";
  // One way of changing a spec, with the complete field text expected afterwards in the holder it
  // was applied to.
  struct Edit {
    const char* what;
    std::function<void(SpecData&)> apply;
    std::string after;
  };
  // Each entry changes the fields by a different route, and each route has to leave the shared
  // block first. Erasing by a const position is the subtle one: the position points into the
  // shared block and must be carried over to the private copy, where slot 2 is again c.
  const std::vector<Edit> edits = {
      {"replace", [](SpecData& s) { s.set_field_by_name("b", vt::Value::make<VT::Int>(20)); },
       "a=1 b=20 c=3 "},
      {"append", [](SpecData& s) { s.set_field_by_name("d", vt::Value::make<VT::Int>(4)); }, before + "d=4 "},
      {"erase", [](SpecData& s) { s.fields.erase(s.fields.begin()); }, "b=2 c=3 "},
      {"erase by a const position", [](SpecData& s) { s.fields.erase(std::as_const(s.fields).begin() + 2); },
       "a=1 b=2 "},
      {"erase_if", [](SpecData& s) { erase_if(s.fields, [](const Field& f) { return f.name() == "c"; }); },
       "a=1 b=2 "},
      {"value through an index", [](SpecData& s) { *s.fields[2].value().get_mut<VT::Int>() = 30; },
       "a=1 b=2 c=30 "},
      {"value through back", [](SpecData& s) { *s.fields.back().value().get_mut<VT::Int>() = 31; },
       "a=1 b=2 c=31 "},
      {"value while iterating",
       [](SpecData& s) {
         // Iterating over a non-const list hands out writable fields, so the block must be private
         // before the first of them is touched.
         for (Field& f : s.fields) *f.value().get_mut<VT::Int>() += 10;
       },
       "a=11 b=12 c=13 "},
      {"reserve then append",
       [](SpecData& s) {
         s.fields.reserve(8);
         // push_back does not look for an equal name as set_field_by_name does, so a=1 appears
         // twice.
         s.fields.push_back(s.fields[0]);
       },
       before + "a=1 "},
      {"assigned", [](SpecData& s) { s.fields = FieldList(); }, ""},
  };
  for (const Edit& edit : edits) {
    for (size_t edited = 0; edited < 3; ++edited) {
      SCOPED_TRACE(std::string(edit.what) + " of holder " + std::to_string(edited));
      // The holders live behind a pointer so that all three can be destroyed at once further down,
      // while one copy outside survives them.
      auto holders = std::make_unique<std::vector<SpecData>>();
      holders->emplace_back(SpecType::Prim);
      for (const char* n : {"a", "b", "c"})
        holders->back().set_field_by_name(n, vt::Value::make<VT::Int>(n[0] - 'a' + 1));
      // Comes before the copies are made, which then point at this same block, as the checks below
      // confirm.
      holders->back().fields.share();
      holders->push_back(holders->front());
      holders->emplace_back(SpecType::Attribute);
      // Takes over the fields alone, so this holder shares the block while its own type remains
      // Attribute.
      holders->back().fields = holders->front().fields;
      std::vector<SpecData>& h = *holders;
      EXPECT_TRUE(h[0].fields.shares_block_with(h[1].fields));
      EXPECT_TRUE(h[0].fields.shares_block_with(h[2].fields));
      EXPECT_EQ(h[2].spec_type(), SpecType::Attribute);
      edit.apply(h[edited]);
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(texts(h[i].fields), i == edited ? edit.after : before);
      // The indices wrap round: for edited 2 they are 0 and 1. The edited holder must have left
      // the block, and the two untouched ones must still share it instead of each having received
      // a copy.
      EXPECT_FALSE(h[edited].fields.shares_block_with(h[(edited + 1) % 3].fields));
      EXPECT_TRUE(h[(edited + 1) % 3].fields.shares_block_with(h[(edited + 2) % 3].fields));
      EXPECT_EQ(h[0].spec_type(), SpecType::Prim);
      EXPECT_EQ(h[2].spec_type(), SpecType::Attribute);
      // The last holder of a shared block changes it in place.
      SpecData last = h[(edited + 1) % 3];
      // Leaves last as the only holder of the block. h refers to a destroyed vector from here on
      // and must not be used.
      holders.reset();
      // Read through const, because asking for a writable position may itself replace a shared
      // block and would blur the comparison of addresses.
      const Field* at = std::as_const(last.fields).begin();
      last.set_field_by_name("a", vt::Value::make<VT::Int>(5));
      EXPECT_EQ(std::as_const(last.fields).begin(), at);
      EXPECT_EQ(texts(last.fields), "a=5 b=2 c=3 ");
    }
  }
}

// A spec's keys tested in one pass answer as the names looked up one by one.
TEST(SpecData, KeysAnswerAsTheirNames) {
  Data data;
  SpecData& spec = data.create_spec_mut(P("/k"), SpecType::Prim);
  spec.set_field(FieldKey::Payload, vt::Value::make<VT::Int>(1));
  spec.set_field_by_name("clips", vt::Value::make<VT::Int>(2));
  spec.set_field_by_name("references2", vt::Value::make<VT::Int>(3));  // not a key
  spec.set_field(FieldKey::Specifier, vt::Value::make<VT::Specifier>(vt::Specifier::Def));
  const std::vector<FieldKey> keys = {FieldKey::References, FieldKey::Payload, FieldKey::InheritPaths,
                                      FieldKey::Clips, FieldKey::Specifier, FieldKey::ClipSets};
  std::vector<std::string_view> names;
  for (FieldKey k : keys) names.push_back(as_str(k));
  // Bit i answers for keys[i]: Payload at 1, Clips at 3 and Specifier at 4 give 0b11010.
  // references2 must not set bit 0, which belongs to References.
  EXPECT_EQ(data.spec(P("/k"))->has_keys(keys), 0b11010u);
  EXPECT_EQ(data.spec(P("/k"))->has_keys(keys), data.has_fields(P("/k"), names));
  EXPECT_EQ(data.spec(P("/k"))->has_keys({}), 0u);
}

TEST(Data, SpecPathsAndFieldMasks) {
  Data data;
  for (const char* p : {"/b", "/a/c", "/a"}) data.create_spec(P(p), SpecType::Prim);
  std::vector<std::string_view> texts;
  // The listing is sorted by path, whatever the order in which the specs were added.
  for (const auto& p : data.spec_paths()) texts.push_back(p.str());
  EXPECT_EQ(texts, (std::vector<std::string_view>{"/a", "/a/c", "/b"}));
  std::vector<std::string> names;
  for (int i = 0; i < 33; ++i) names.push_back("f" + std::to_string(i));
  SpecData& spec = data.create_spec_mut(P("/m"), SpecType::Prim);
  for (const auto& n : names) spec.set_field_by_name(n, vt::Value::make<VT::Int>(1));
  std::vector<std::string_view> views(names.begin(), names.end());
  // The mask has 32 bits, one for each position asked about. All 33 names exist, but the last one,
  // f32, has no bit and must not disturb the others.
  EXPECT_EQ(data.has_fields(P("/m"), views), 0xFFFFFFFFu);
  std::vector<std::string_view> some{"f1", "zz", "f0"};
  // Bits follow the order of the question, not that of the fields: f1 sets bit 0, zz leaves bit 1
  // clear and f0 sets bit 2.
  EXPECT_EQ(data.has_fields(P("/m"), some), 0b101u);
  EXPECT_EQ(data.has_fields(P("/none"), some), 0u);
  EXPECT_EQ(data.has_fields(P("/m"), {}), 0u);
  SpecData replacement{SpecType::Variant, {}};
  // Inserting replaces the whole spec and hands back the former one, here with its 33 fields. For
  // a path not stored before it hands back nothing.
  auto old = data.insert(P("/m"), replacement);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->fields.size(), 33u);
  EXPECT_FALSE(data.insert(P("/new"), replacement));
  data.erase_spec(P("/m"));
  EXPECT_FALSE(data.has_spec(P("/m")));
}

// Many specs through several growths, erased in an order that leaves holes
// inside probe runs and moves the last entry: every survivor keeps its own
// spec, erased ones stay gone, and a path stored again starts afresh.
TEST(Data, EraseKeepsEverySurvivorReachable) {
  Data data;
  constexpr int kCount = 3000;
  auto path = [](int i) { return numbered("/p", i); };
  add_numbered(data, "/p", kCount);
  ASSERT_EQ(data.size(), size_t(kCount));
  // Keeps 1, 4, 7 and so on up to 2998, which makes 1000 specs. Erasing number 1 as well leaves
  // the 999 counted below, and erasing a path that was never stored must change nothing.
  for (int i = 0; i < kCount; ++i)
    if (i % 3 != 1) data.erase_spec(path(i));
  data.erase_spec(path(1));
  data.erase_spec(P("/never"));
  for (int i = 0; i < kCount; ++i) {
    const SpecData* s = data.spec(path(i));
    if (i % 3 != 1 || i == 1) {
      EXPECT_EQ(s, nullptr) << i;
      continue;
    }
    ASSERT_NE(s, nullptr) << i;
    const vt::Value* n = s->find("n");
    ASSERT_NE(n, nullptr) << i;
    EXPECT_EQ(*n->get<VT::Int>(), i);
  }
  EXPECT_EQ(data.size(), size_t(kCount / 3 - 1));
  EXPECT_EQ(data.spec_paths().size(), data.size());
  // The first spec at this path had the field "n", which must not come back with the new one.
  EXPECT_TRUE(data.create_spec_mut(path(0), SpecType::Variant).fields.empty());
  EXPECT_EQ(data.spec_type(path(0)), SpecType::Variant);
}

// Look-ups near the last spec found, far from it, in a copy, in a moved-to
// store and after erasing (which moves the last spec into the hole) each
// find their own spec or none.
TEST(Data, LookUpsInAnyOrderFindTheirOwnSpec) {
  Data data;
  constexpr int kCount = 500;
  auto path = [](int i) { return numbered("/w/p", i); };
  add_numbered(data, "/w/p", kCount);
  // Relies on each spec in this test having "n": find gives null for a missing field, and the
  // result is followed without a check.
  auto number = [&](const Data& d, int i) -> std::optional<int> {
    const SpecData* s = d.spec(path(i));
    if (s == nullptr) return std::nullopt;
    return *s->find("n")->get<VT::Int>();
  };
  const Data copy = data;
  for (int step : {1, -1, 7, 97, 499}) {
    // No step shares a factor with 500, so each walk visits all the specs once, in a different
    // order. Adding kCount before the second remainder keeps the index from going negative: from 0
    // with step -1, the remainder -1 becomes 499.
    for (int k = 0, i = step > 0 ? 0 : kCount - 1; k < kCount;
         ++k, i = ((i + step) % kCount + kCount) % kCount) {
      EXPECT_EQ(number(data, i), i) << step << " " << i;
      EXPECT_EQ(number(copy, i), i) << step << " " << i;
    }
  }
  for (int i = 0; i < kCount; i += 2) data.erase_spec(path(i));
  for (int i = kCount - 1; i >= 0; --i)
    EXPECT_EQ(number(data, i), i % 2 == 1 ? std::optional<int>(i) : std::nullopt) << i;
  Data moved = std::move(data);
  EXPECT_EQ(moved.size(), size_t(kCount / 2));
  EXPECT_EQ(number(moved, kCount - 1), kCount - 1);
  EXPECT_EQ(data.spec(path(kCount - 1)), nullptr);  // NOLINT(bugprone-use-after-move): left empty
  // The copy was made before the erasures, so it must still find number 0.
  EXPECT_EQ(number(copy, 0), 0);
}

// A spec already stored stays, and the offered one is left untouched.
TEST(Data, TryEmplaceKeepsTheHeldSpec) {
  Data data;
  SpecData first{SpecType::Prim, {}};
  first.set_field_by_name("a", vt::Value::make<VT::Int>(1));
  EXPECT_TRUE(data.try_emplace(P("/x"), std::move(first)).second);
  SpecData second{SpecType::Attribute, {}};
  second.set_field_by_name("b", vt::Value::make<VT::Int>(2));
  auto [held, inserted] = data.try_emplace(P("/x"), std::move(second));
  EXPECT_FALSE(inserted);
  EXPECT_EQ(held.spec_type(), SpecType::Prim);
  // std::move only offers the spec. The path was already taken, so nothing was moved out and
  // second may still be read.
  ASSERT_EQ(second.fields.size(), 1u);
  EXPECT_EQ(second.fields[0].name(), "b");
}

// Property specs added by prim and name, beside specs added by path: each is
// found by its path text and by prim and name alike, never twice, texts
// that differ only around the name find nothing, listings give the whole
// paths, and erasing (which moves the last entry, of either kind, into the
// hole) leaves every survivor reachable.
// The type lives beside the fields' address: it holds without fields, as
// the block grows, empties and is freed, and travels with copies and moves.
TEST(SpecData, TypeHoldsWithAndWithoutFields) {
  for (SpecType type : {SpecType::Unknown, SpecType::Attribute, SpecType::Prim, SpecType::PseudoRoot,
                        SpecType::VariantSet}) {
    SCOPED_TRACE(name(type));
    SpecData spec(type);
    EXPECT_EQ(spec.spec_type(), type);
    for (int i = 0; i < 5; ++i) spec.set_field_by_name("f" + std::to_string(i), vt::Value::make<VT::Int>(i));
    EXPECT_EQ(spec.spec_type(), type);
    ASSERT_EQ(spec.fields.size(), 5u);
    EXPECT_EQ(*spec.fields[4].value().get<VT::Int>(), 4);

    // Copying or moving a whole spec brings its type along, whatever the destination had:
    // Relationship and Mapper are both overwritten. copy and assigned are not read after being
    // moved from.
    SpecData copy = spec;
    SpecData assigned(SpecType::Relationship);
    assigned = copy;
    SpecData moved = std::move(copy);
    SpecData move_assigned(SpecType::Mapper);
    move_assigned = std::move(assigned);
    for (const SpecData* s : {&moved, &move_assigned}) {
      EXPECT_EQ(s->spec_type(), type);
      EXPECT_EQ(s->fields.size(), 5u);
    }
    // Fields assigned into a spec leave its type alone.
    SpecData other(SpecType::Relationship);
    other.fields = spec.fields;
    EXPECT_EQ(other.spec_type(), SpecType::Relationship);
    other.fields = FieldList();
    EXPECT_EQ(other.spec_type(), SpecType::Relationship);

    erase_if(spec.fields, [](const Field&) { return true; });
    EXPECT_TRUE(spec.fields.empty());
    EXPECT_EQ(spec.spec_type(), type);
    // Changes this spec alone; moved, which stems from a copy of it, keeps the earlier type.
    spec.set_spec_type(SpecType::Variant);
    EXPECT_EQ(spec.spec_type(), SpecType::Variant);
    EXPECT_EQ(moved.spec_type(), type);
  }
  Data data;
  data.create_spec(P("/empty"), SpecType::Prim);
  data.create_spec(P("/empty.a"), SpecType::Attribute);
  EXPECT_EQ(data.spec_type(P("/empty")), SpecType::Prim);
  EXPECT_EQ(data.spec_type(P("/empty.a")), SpecType::Attribute);
  // The same within a store: a field comes and goes, and the spec left without fields still exists
  // with its type.
  data.set_field(P("/empty.a"), "default", vt::Value::make<VT::Int>(1));
  data.erase_field(P("/empty.a"), "default");
  EXPECT_EQ(data.spec_type(P("/empty.a")), SpecType::Attribute);
}

// A child's path comes back as the record the store holds for its spec, as
// append_path would spell it; a property, another spelling or no spec gives none.
TEST(Data, StoredChildPathsShareTheSpecsRecord) {
  Data data;
  for (std::string_view text : {"/A", "/A/B", "/A{v=x}C", "/A.b", "/A/B.c"})
    data.create_spec(P(text),
                     text.find('.') == std::string_view::npos ? SpecType::Prim : SpecType::Attribute);
  // Added by prim and name instead of a whole path, this property must be just as invisible to the
  // child look-up as /A.b.
  data.try_emplace_property(P("/A/B"), tf::Token::from_static("d"), SpecData{SpecType::Attribute, {}});
  // The misses are near ones: C exists only inside the variant, B is not at the root, and b, c and
  // d are properties. A slash at the end of the name or the parent is another spelling, even
  // though the prim itself is stored.
  struct Case {
    std::string_view parent, name;
    bool found;
  } cases[] = {{"/", "A", true},    {"/A", "B", true},   {"/A{v=x}", "C", true}, {"/A", "C", false},
               {"/", "B", false},   {"/A", "b", false},  {"/A/B", "c", false},   {"/A/B", "d", false},
               {"/A", "B/", false}, {"/A/", "B", false}, {"/A{v=x}", "B", false}};
  const std::vector<Path> paths = data.spec_paths();
  for (const Case& c : cases) {
    const Path parent = c.parent == "/" ? Path::absolute_root() : P(c.parent);
    const Path* stored = data.stored_child_path(parent, c.name);
    ASSERT_EQ(stored != nullptr, c.found) << c.parent << " " << c.name;
    if (stored == nullptr) continue;
    EXPECT_EQ(*stored, *parent.append_path(c.name));
    // same_record asks for identity, not equal text, so a path built afresh would fail. The
    // listing was taken from the same store before anything was erased, so it carries the records
    // to compare with.
    EXPECT_TRUE(
        std::any_of(paths.begin(), paths.end(), [&](const Path& p) { return p.same_record(*stored); }));
  }
  data.erase_spec(P("/A/B"));
  EXPECT_EQ(data.stored_child_path(P("/A"), "B"), nullptr);
  EXPECT_EQ(Data().stored_child_path(Path::absolute_root(), "A"), nullptr);
}

TEST(Data, PropertySpecsAddedByPrimAndNameAreFoundByTheirPaths) {
  Data data;
  constexpr int kCount = 300;
  auto prim = [](int i) { return numbered("/w/p", i); };
  auto property = [&](int i, std::string_view name) {
    return P(std::string(prim(i).str()) + "." + std::string(name));
  };
  auto numbered_spec = [](int n) {
    SpecData spec{SpecType::Attribute, {}};
    spec.set_field_by_name("n", vt::Value::make<VT::Int>(n));
    return spec;
  };
  add_numbered(data, "/w/p", kCount);
  // a goes in by prim and name; b:c goes in by its whole path for even numbers and by prim and
  // name for odd ones. The number is i for the prim and for a, but -i for b:c, so a mix-up between
  // the properties shows from i = 1 on. Together with the prims that makes 900 specs.
  for (int i = 0; i < kCount; ++i) {
    EXPECT_TRUE(data.try_emplace_property(prim(i), tf::Token::from_static("a"), numbered_spec(i)).second);
    if (i % 2 == 0) {
      EXPECT_TRUE(data.try_emplace(property(i, "b:c"), numbered_spec(-i)).second);
    } else {
      EXPECT_TRUE(data.try_emplace_property(prim(i), tf::Token::from_str("b:c"), numbered_spec(-i)).second);
    }
  }
  ASSERT_EQ(data.size(), size_t(3 * kCount));
  auto number = [&](const Path& path) -> std::optional<int> {
    const SpecData* s = data.spec(path);
    if (s == nullptr) return std::nullopt;
    return *s->find("n")->get<VT::Int>();
  };
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(number(prim(i)), i);
    EXPECT_EQ(number(property(i, "a")), i);
    EXPECT_EQ(number(property(i, "b:c")), -i);
    // Compares addresses: both ways of asking must reach the one stored spec, not an equal copy.
    EXPECT_EQ(data.property_spec_mut(prim(i), "a"), data.spec(property(i, "a")));
    EXPECT_EQ(data.property_spec_mut(prim(i), "b:c"), data.spec(property(i, "b:c")));
    // Each miss shortens, extends or recombines the stored names a and b:c.
    for (std::string_view miss : {"b", "ab", "a:b", "b:c:d"})
      EXPECT_EQ(number(property(i, miss)), std::nullopt);
    // Prim and name are right here and only the separator is not: a colon instead of a dot, and
    // below no separator at all. A look-up that matched the two parts without testing the byte
    // between them would be fooled.
    EXPECT_EQ(number(P(std::string(prim(i).str()) + ":a")), std::nullopt);
    EXPECT_EQ(number(P(std::string(prim(i).str()) + "a")), std::nullopt);
    EXPECT_EQ(data.property_spec_mut(prim(i), "b"), nullptr);
    // The offer now comes by the other route: a was stored by prim and name and is offered by
    // path, while b:c is offered by prim and name even where it was stored by path. Both must be
    // refused, so the size stays at 900.
    EXPECT_FALSE(data.try_emplace(property(i, "a"), numbered_spec(0)).second);
    EXPECT_FALSE(data.try_emplace_property(prim(i), tf::Token::from_static("b:c"), numbered_spec(0)).second);
  }
  EXPECT_EQ(data.size(), size_t(3 * kCount));
  const std::vector<Path> paths = data.spec_paths();
  ASSERT_EQ(paths.size(), data.size());
  // In text order a dot comes before a digit, so p1 and its two properties directly follow those
  // of p0, ahead of p10. That puts /w/p1.b:c at index 5.
  EXPECT_EQ(paths[0].str(), "/w/p0");
  EXPECT_EQ(paths[1].str(), "/w/p0.a");
  EXPECT_EQ(paths[2].str(), "/w/p0.b:c");
  EXPECT_EQ(paths[5].str(), "/w/p1.b:c");

  // The three rules overlap. Number 15 loses both properties but keeps its prim, number 10 loses
  // its prim and b:c but keeps a, and number 2 loses nothing. A property outlives its prim, since
  // erasing one spec does not touch the others.
  for (int i = 0; i < kCount; ++i) {
    if (i % 3 == 0) data.erase_spec(property(i, "a"));
    if (i % 3 == 1) data.erase_spec(prim(i));
    if (i % 5 == 0) data.erase_spec(property(i, "b:c"));
  }
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(number(property(i, "a")), i % 3 == 0 ? std::nullopt : std::optional<int>(i)) << i;
    EXPECT_EQ(number(prim(i)), i % 3 == 1 ? std::nullopt : std::optional<int>(i)) << i;
    EXPECT_EQ(number(property(i, "b:c")), i % 5 == 0 ? std::nullopt : std::optional<int>(-i)) << i;
  }
  EXPECT_EQ(data.spec_paths().size(), data.size());
}

// A spec stored by a path with several dots is found by prim and name
// split at any of them, in the store and in a copy; names never stored
// find nothing.
TEST(Data, PropertyLookUpsSplitAPathAtAnyDot) {
  Data data;
  // Short and long texts, dots early, late and in the middle.
  const std::vector<std::string_view> texts = {
      "/.a",
      "/A.b",
      "/Ab.cd",
      "/A.rel[/T].c",
      "/A{v=x}B.d:e",
      "/A.rel[/T.x].y",
      "/Group/Subgroup/Prim.attribute",
      "/Group/Subgroup/Some/Deep/Prim/Path.a",
      "/Aaaaaaaaaaaaaaa/Bbbbbbbbbbbbbbbb.rel[/Cccccccccccccccc/D].z"};
  for (std::string_view text : texts) data.create_spec_mut(P(text), SpecType::Attribute);
  const Data copy = data;
  for (const Data* d : {&std::as_const(data), &copy}) {
    for (std::string_view text : texts) {
      const SpecData* stored = d->spec(P(text));
      ASSERT_NE(stored, nullptr) << text;
      // Each dot serves once as the split. /A.rel[/T.x].y is asked for as /A with rel[/T.x].y,
      // then as /A.rel[/T with x].y, then as /A.rel[/T.x] with y. The first part need not be a
      // sensible path; only the joined text decides, and each split must give the same spec.
      for (size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1)) {
        const SpecLookup found = d->lookup_property(P(text.substr(0, dot)), text.substr(dot + 1));
        EXPECT_TRUE(found.exists) << text << " at " << dot;
        EXPECT_EQ(found.fields, stored) << text << " at " << dot;
      }
    }
    // rel begins two of the stored paths under /A, while a and z end others. Matching a part of a
    // stored text must not count as finding it.
    for (std::string_view miss : {"a", "c:d", "z", "rel"})
      EXPECT_FALSE(d->lookup_property(P("/A"), miss).exists);
  }
}

}  // namespace
}  // namespace rovuvirod::usd::sdf
