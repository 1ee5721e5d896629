// The edit overlay over an in-memory base.
#include "rovuvirod/usd/sdf/overlay_data.h"

#include <gtest/gtest.h>

namespace rovuvirod::usd::sdf {
namespace {

using VT = vt::ValueType;

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

vt::Value token(std::string_view t) {
  return vt::Value::make<VT::Token>(tf::Token::from_str(t));
}

// Base: /A (Prim: kind, active), /B (Prim).
std::unique_ptr<Data> base() {
  auto d = std::make_unique<Data>();
  d->create_spec(P("/A"), SpecType::Prim);
  // The order of these calls matters: field lists are expected in the order "kind,active".
  d->set_field(P("/A"), "kind", token("group"));
  d->set_field(P("/A"), "active", vt::Value::make<VT::Bool>(true));
  d->create_spec(P("/B"), SpecType::Prim);
  return d;
}

// "none" means there is no spec, while an empty string means a spec without fields; the tests rely
// on the difference.
std::string names(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "none";
  std::string out;
  for (const auto& n : *list) out += (out.empty() ? "" : ",") + n;
  return out;
}

std::string paths(const std::vector<Path>& list) {
  std::string out;
  for (const auto& p : list) out += (out.empty() ? "" : ",") + std::string(p.str());
  return out;
}

TEST(OverlayData, EditsSitOverTheBaseUntilCommitted) {
  // The overlay takes over the base, which can afterwards be read only through base().
  OverlayData o(base());
  o.set_field(P("/A"), "kind", token("model"));
  // The outer star opens the optional, the inner one reaches the value.
  EXPECT_EQ(**o.get_field(P("/A"), "kind").value(), token("model"));
  EXPECT_EQ(**o.base().get_field(P("/A"), "kind").value(), token("group"));
  // An overridden field is listed once, at its place in the base.
  EXPECT_EQ(names(o.list_fields(P("/A"))), "kind,active");

  o.erase_field(P("/A"), "kind");
  EXPECT_EQ(names(o.list_fields(P("/A"))), "active");
  EXPECT_FALSE(o.has_field(P("/A"), "kind"));
  // Here a missing field is an error naming the field and path, where get_field gives an empty
  // optional.
  auto missing = o.require_field(P("/A"), "kind");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "no field kind at /A");
  o.set_field(P("/A"), "kind", token("assembly"));  // the base's order: no longer erased
  EXPECT_EQ(names(o.list_fields(P("/A"))), "kind,active");
  o.set_field(P("/A"), "new", token("n"));
  EXPECT_EQ(names(o.list_fields(P("/A"))), "kind,active,new");

  const std::string_view many[40] = {"active", "kind", "x"};
  // Bit i answers for many[i]: active is bit 0 and kind bit 1, while x is absent, so the result is
  // 0b11. A mask for 40 names needs more than 32 bits.
  EXPECT_EQ(o.has_fields(P("/A"), many), 0b11u);
  o.erase_field(P("/A"), "active");
  EXPECT_EQ(o.has_fields(P("/A"), many), 0b10u);

  o.commit();
  EXPECT_TRUE(o.empty());
  // Committing writes the edits into the base and empties the overlay. The erased active is now
  // really gone, and kind keeps its place before new.
  EXPECT_EQ(names(o.base().list_fields(P("/A"))), "kind,new");
  EXPECT_EQ(**o.get_field(P("/A"), "kind").value(), token("assembly"));
  EXPECT_EQ(o.has_fields(P("/A"), many), 0b10u);  // unedited: the base answers
}

TEST(OverlayData, SpecsCreatedAndDeleted) {
  OverlayData o(base());
  o.erase_field(P("/B"), "never");  // a field nobody has leaves no entry
  EXPECT_EQ(o.entry(P("/B")), nullptr);
  o.set_field(P("/Nowhere"), "kind", token("x"));  // no spec: nothing stored
  EXPECT_FALSE(o.has_spec(P("/Nowhere")));

  o.create_spec(P("/A"), SpecType::Attribute);  // hides the base spec's fields
  EXPECT_EQ(o.spec_type(P("/A")), SpecType::Attribute);
  // The result is empty and not "none": the new spec exists, but kind and active of the base must
  // not show through it.
  EXPECT_EQ(names(o.list_fields(P("/A"))), "");
  EXPECT_EQ(o.get_field(P("/A"), "kind").value(), std::nullopt);

  o.create_spec(P("/C"), SpecType::Prim);
  o.erase_spec(P("/C"));  // existed only in the overlay: gone without a mark
  EXPECT_FALSE(o.has_spec(P("/C")));
  EXPECT_EQ(o.entry(P("/C")), nullptr);

  o.erase_spec(P("/B"));
  // The base still has /B at this point, so the overlay has to remember the deletion, unlike for
  // /C above.
  EXPECT_EQ(names(o.list_fields(P("/B"))), "none");
  EXPECT_FALSE(o.spec_type(P("/B")));
  o.create_spec(P("/A/x"), SpecType::Attribute);
  o.create_spec(P("/C"), SpecType::Prim);
  EXPECT_EQ(paths(o.spec_paths()), "/A,/A/x,/C");
  // Erasing a spec does not take its children along: /A/x is still listed afterwards, and the
  // recreated /A is listed first again.
  o.erase_spec(P("/A"));
  o.create_spec(P("/A"), SpecType::Prim);
  EXPECT_EQ(paths(o.spec_paths()), "/A,/A/x,/C");

  o.commit();
  // The commit must carry over the deletion of /B and leave the path order as the overlay showed
  // it.
  EXPECT_EQ(paths(o.base().spec_paths()), "/A,/A/x,/C");
  EXPECT_EQ(paths(o.spec_paths()), "/A,/A/x,/C");
}

// A child's stored path comes from the base only while no edit waits, since
// an edit may delete or create its spec.
TEST(OverlayData, StoredChildPathsWhileNoEditWaits) {
  OverlayData o(base());
  const Path* stored = o.stored_child_path(Path::absolute_root(), "B");
  ASSERT_NE(stored, nullptr);
  // The addresses are compared, not the text: the overlay hands out the base's own stored path
  // without a copy.
  EXPECT_EQ(stored, o.base().stored_child_path(Path::absolute_root(), "B"));
  EXPECT_EQ(o.stored_child_path(Path::absolute_root(), "C"), nullptr);
  o.erase_spec(P("/B"));
  EXPECT_EQ(o.stored_child_path(Path::absolute_root(), "B"), nullptr);
  // /A was not edited, yet the waiting edit of /B turns the shortcut off for it too. While edits
  // wait, null therefore does not mean that the child is missing, and a caller must look it up
  // another way.
  EXPECT_EQ(o.stored_child_path(Path::absolute_root(), "A"), nullptr);
  o.commit();
  EXPECT_EQ(o.stored_child_path(Path::absolute_root(), "B"), nullptr);
  EXPECT_NE(o.stored_child_path(Path::absolute_root(), "A"), nullptr);
}

// The one-look-up read hands out a spec's fields only where they are the
// whole answer; an edited spec must be read field by field.
TEST(OverlayData, SpecLookupNeverHidesAnEdit) {
  OverlayData o(base());
  const SpecLookup plain = o.lookup_spec(P("/A"));
  ASSERT_TRUE(plain.exists);
  ASSERT_NE(plain.fields, nullptr);
  EXPECT_EQ(*plain.fields->find("kind"), token("group"));
  EXPECT_FALSE(o.lookup_spec(P("/Nowhere")).exists);

  o.set_field(P("/A"), "kind", token("model"));
  const SpecLookup edited = o.lookup_spec(P("/A"));
  EXPECT_TRUE(edited.exists);
  // The spec exists but its fields are split between base and overlay. Handing out the base's
  // fields would show "group" instead of "model", so null tells the caller to use get_field.
  EXPECT_EQ(edited.fields, nullptr);

  o.create_spec(P("/C"), SpecType::Prim);
  o.set_field(P("/C"), "kind", token("c"));
  const SpecLookup created = o.lookup_spec(P("/C"));
  ASSERT_TRUE(created.exists);
  // The base has no /C, so the overlay's fields are complete and can be handed out directly.
  ASSERT_NE(created.fields, nullptr);
  EXPECT_EQ(*created.fields->find("kind"), token("c"));

  o.erase_spec(P("/B"));
  const SpecLookup deleted = o.lookup_spec(P("/B"));
  EXPECT_FALSE(deleted.exists);
  EXPECT_EQ(deleted.fields, nullptr);
}

// A spec at the root path is not enough; it must also have the PseudoRoot type, so both the empty
// data and the Prim give no view.
TEST(OverlayData, PseudoRootView) {
  Data d;
  EXPECT_FALSE(pseudo_root_view(d));
  d.create_spec(Path::absolute_root(), SpecType::Prim);
  EXPECT_FALSE(pseudo_root_view(d));
  // Creating a spec where one exists replaces its type.
  d.create_spec(Path::absolute_root(), SpecType::PseudoRoot);
  auto view = pseudo_root_view(d);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->path.str(), "/");
  // The view points at the data instead of copying it, so the data must outlive the view.
  EXPECT_EQ(view->data, &d);
}

}  // namespace
}  // namespace rovuvirod::usd::sdf
