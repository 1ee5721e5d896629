/*
 * Checks how list ops drop duplicates, reorder items, compose on their own, apply to a list and
 * fold through a stack of ops. Most tests write a list as a short word with one item per letter,
 * so expected results can be read at a glance. Tables of such words run through one loop, and the
 * input is streamed into many checks to name the failing case. Other item types appear where their
 * equality matters.
 */
#include "rovuvirod/usd/sdf/list_op.h"

#include <gtest/gtest.h>

#include <cmath>

namespace rovuvirod::usd::sdf {
namespace {

using S = std::vector<std::string>;

// Spaces are skipped and an empty word gives an empty list.
S split(std::string_view letters) {
  S out;
  for (char c : letters)
    if (c != ' ') out.emplace_back(1, c);
  return out;
}

// The lists are stored as given, without dropping duplicates, so input such as "aba" reaches the
// function under test unchanged.
ListOp<std::string> op(std::string_view prepended, std::string_view added, std::string_view appended,
                       std::string_view deleted = "", std::string_view ordered = "") {
  ListOp<std::string> o;
  o.prepended_items = split(prepended);
  o.added_items = split(added);
  o.appended_items = split(appended);
  o.deleted_items = split(deleted);
  o.ordered_items = split(ordered);
  return o;
}

// An empty word still gives an explicit op, which stands for "exactly no items" rather than for no
// opinion.
ListOp<std::string> explicit_op(std::string_view items, std::string_view ordered = "") {
  ListOp<std::string> o;
  o.is_explicit = true;
  o.explicit_items = split(items);
  o.ordered_items = split(ordered);
  return o;
}

TEST(ListOp, MakeUniqueKeepsFirstOrLast) {
  struct Case {
    std::string_view in;
    UniqueMode mode;
    std::string_view out;
  } cases[] = {
      {"abacb", UniqueMode::KeepFirst, "abc"},
      {"abacb", UniqueMode::KeepLast, "acb"},
      {"abacb", UniqueMode::KeepAll, "abacb"},
      {"xyzuvwabacbq", UniqueMode::KeepFirst, "xyzuvwabcq"},  // more than 10 items: the hashed path
      {"xyzuvwabacbq", UniqueMode::KeepLast, "xyzuvwacbq"},
      {"", UniqueMode::KeepFirst, ""},
  };
  for (const auto& c : cases) {
    S items = split(c.in);
    make_unique_items(items, c.mode);
    EXPECT_EQ(items, split(c.out)) << c.in;
  }
  // Both paths agree on integer, path and reference items too.
  std::vector<int32_t> ints{5, 1, 5, 2, 3, 4, 6, 7, 8, 9, 1, 0};
  make_unique_items(ints, UniqueMode::KeepLast);
  EXPECT_EQ(ints, (std::vector<int32_t>{5, 2, 3, 4, 6, 7, 8, 9, 1, 0}));
  std::vector<Path> paths{Path::from_text_unchecked("/a"), Path::from_text_unchecked("/a")};
  make_unique_items(paths, UniqueMode::KeepFirst);
  EXPECT_EQ(paths.size(), 1u);  // distinct records, same text
  Reference r1{"a.usd", Path::from_text_unchecked("/A"), {}, {}}, r2 = r1;
  r2.custom_data.insert("k", vt::Value::make<vt::ValueType::Int>(1));
  std::vector<Reference> refs{r1, r2};
  make_unique_items(refs, UniqueMode::KeepFirst);
  // The two references differ only in custom_data, so equality must take it into account.
  EXPECT_EQ(refs.size(), 2u);
  Payload nan_offset{"p", Path(), {NAN, 1}};
  std::vector<Payload> payloads{nan_offset, nan_offset};
  make_unique_items(payloads, UniqueMode::KeepFirst);
  // NaN is not equal to itself, so a payload with such an offset does not even match its own copy
  // and both stay.
  EXPECT_EQ(payloads.size(), 2u);
}

TEST(ListOp, SetItemsAppliesEachListsMode) {
  ListOp<std::string> o;
  set_string_items(o, ListOpKind::Appended, split("aba"));
  set_string_items(o, ListOpKind::Added, split("aa"));
  set_string_items(o, ListOpKind::Prepended, split("aba"));
  set_string_items(o, ListOpKind::Ordered, split("aa"));
  // Appended items keep the last of equal ones ("aba" gives "ba") and prepended items the first
  // ("ab"), while added and ordered lists are stored with their duplicates.
  EXPECT_EQ(o.appended_items, split("ba"));
  EXPECT_EQ(o.added_items, split("aa"));
  EXPECT_EQ(o.prepended_items, split("ab"));
  EXPECT_EQ(o.ordered_items, split("aa"));
  EXPECT_FALSE(o.is_explicit);
  set_string_items(o, ListOpKind::Explicit, split("x"));
  EXPECT_TRUE(o.is_explicit);
  ListOp<Payload> p;
  set_payload_items(p, ListOpKind::Explicit, {Payload{"a", Path(), {}}, Payload{"a", Path(), {}}});
  EXPECT_FALSE(p.is_explicit);
  EXPECT_EQ(p.explicit_items.size(), 1u);
}

// Each ordered item carries along the unordered items that follow it, and items before the first
// ordered one stay in front. "xaybz" by "ba" splits into x, ay, bz and becomes "xbzay". Names in
// the order that the list lacks are ignored.
TEST(ListOp, Reorder) {
  struct Case {
    std::string_view items, order, out;
  } cases[] = {
      {"xaybz", "ba", "xbzay"}, {"ab", "b", "ab"}, {"abc", "xy", "abc"},     {"abc", "", "abc"},
      {"axay", "a", "axay"},    {"", "a", ""},     {"xbyaz", "ab", "xazby"},
  };
  for (const auto& c : cases) {
    S items = split(c.items);
    reorder(items, split(c.order));
    EXPECT_EQ(items, split(c.out)) << c.items << " by " << c.order;
  }
}

TEST(ListOp, ComposedItems) {
  // The prepended a stays in front, c and d are added once each, and b moves to the end with e
  // because appending comes last.
  EXPECT_EQ(compose(op("ab", "cadc", "be")), split("acdbe"));
  EXPECT_EQ(compose(explicit_op("")), S{});
  EXPECT_EQ(compose(explicit_op("cab", "bc")), split("bca"));
  EXPECT_EQ(compose(op("", "a", "", "a")), split("a"));  // added and deleted: still there
}

TEST(ListOp, ApplyAndFold) {
  struct Apply {
    ListOp<std::string> o;
    std::string_view list, out;
  } applies[] = {
      {op("aba", "", ""), "x", "abx"},          {op("", "", "aba"), "x", "xba"},
      {op("", "ac", ""), "ab", "abc"},          {op("", "aa", ""), "x", "xa"},
      {op("", "", "", "a"), "aba", "b"},        {op("", "", "", "z"), "ab", "ab"},
      {explicit_op("cab", "bc"), "xyz", "bca"},
  };
  // Added items already present stay in place, so "ac" on "ab" only adds c. Deleting a from "aba"
  // removes both copies.
  for (const auto& a : applies) EXPECT_EQ(apply_list_op(a.o, split(a.list)), split(a.out)) << a.list;
  struct Fold {
    std::vector<ListOp<std::string>> stack;  // strongest first
    std::string_view out;
  } folds[] = {
      {{}, ""},
      {{explicit_op("ab"), op("c", "", "")}, "ab"},
      {{op("", "", "a", "b"), explicit_op("abc")}, "ca"},
      {{op("b", "", ""), op("", "ab", "")}, "ba"},
  };
  // Ops apply from the weakest, at the back, to the strongest. In the third case "abc" loses b,
  // then appending a moves it behind c: "ca".
  for (const auto& f : folds) EXPECT_EQ(apply_list_ops(f.stack), split(f.out));
  ListOp<tf::Token> t = explicit_tokens(
      {tf::Token::from_static("a"), tf::Token::from_static("b"), tf::Token::from_static("a")});
  EXPECT_TRUE(t.is_explicit);
  // The first a is kept; keeping the last would give b, a.
  EXPECT_EQ(t.explicit_items,
            (std::vector<tf::Token>{tf::Token::from_static("a"), tf::Token::from_static("b")}));
}

}  // namespace
}  // namespace rovuvirod::usd::sdf
