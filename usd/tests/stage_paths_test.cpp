// Root-prim alternatives and token list items as strings.
#include "rovuvirod/usd/stage/paths.h"

#include <gtest/gtest.h>

namespace rovuvirod::usd::usd {
namespace {

using sdf::Path;

// Takes any text, so the tables can also hold a relative path such as A/B or the bare root.
Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

// Keeps order and duplicates, so comparing the result also checks the sequence in which the paths
// were produced.
std::vector<std::string> texts(const std::vector<Path>& paths) {
  std::vector<std::string> out;
  for (const Path& p : paths) out.emplace_back(p.str());
  return out;
}

// The first component picks the table entry, and each alternative replaces just that component, in
// listed order: /World/A.x with /P1 and /P2 gives /P1/A.x, then /P2/A.x.
TEST(RootAlternatives, ExpandThroughTheRootPrimsEntry) {
  RootAlternatives table;
  table[P("/World")] = {P("/P1"), P("/P2")};
  // An entry with an empty list differs from no entry: /Empty/A expands to nothing, while /Other/A
  // comes back unchanged.
  table[P("/Empty")] = {};
  struct Case {
    const char* path;
    std::vector<std::string> expanded;
  } cases[] = {
      {"/World/A", {"/P1/A", "/P2/A"}},
      {"/World/A.x", {"/P1/A.x", "/P2/A.x"}},
      {"/World", {"/P1", "/P2"}},
      {"/Other/A", {"/Other/A"}},
      {"/Empty/A", {}},
      {"A/B", {"A/B"}},  // relative: no root prim
      {"/", {"/"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(texts(expand_root_alternatives(P(c.path), table)), c.expanded) << c.path;
  EXPECT_EQ(texts(expand_root_alternatives(P("/World/A"), {})), std::vector<std::string>{"/World/A"});
}

// The kind selects which duplicates survive. For a b a c b, kinds 0, 2 and 4 keep first
// occurrences (a b c), kind 3 keeps last ones (a c b), and kinds 1 and 5 keep the whole list.
TEST(TokenItems, DuplicatesFollowTheListsRule) {
  auto tokens = [](std::vector<std::string_view> texts) {
    std::vector<tf::Token> out;
    for (std::string_view t : texts) out.push_back(tf::Token::from_str(t));
    return out;
  };
  // Runs of the same text, and texts longer than a string keeps inline.
  const std::string long_a(40, 'a'), long_b(40, 'b');
  // The views in the input column point into long_a and long_b, which therefore have to outlive
  // the table.
  struct Case {
    uint8_t kind;
    std::vector<std::string_view> in;
    std::vector<std::string> out;
  } cases[] = {
      {0, {"a", "b", "a", "c", "b"}, {"a", "b", "c"}},
      {1, {"a", "b", "a", "c", "b"}, {"a", "b", "a", "c", "b"}},
      {2, {"a", "b", "a", "c", "b"}, {"a", "b", "c"}},
      {3, {"a", "b", "a", "c", "b"}, {"a", "c", "b"}},
      {4, {"a", "b", "a", "c", "b"}, {"a", "b", "c"}},
      {5, {"a", "b", "a", "c", "b"}, {"a", "b", "a", "c", "b"}},
      {0, {"a", "a", "b", "b"}, {"a", "b"}},
      {2, {"a", "a", "b", "b"}, {"a", "b"}},
      {3, {"a", "a", "b", "b"}, {"a", "b"}},
      {4, {"a", "a", "b", "b", "a"}, {"a", "b"}},
      {3, {"b", "a", "a", "b", "c", "c"}, {"a", "b", "c"}},
      {0, {long_a, long_a, long_b, long_b, long_a}, {long_a, long_b}},
      {3, {long_a, long_b, long_b, long_a}, {long_b, long_a}},
      {3, {}, {}},
  };
  // The failure text casts the kind to int because a uint8_t would stream as a character.
  for (const Case& c : cases)
    EXPECT_EQ(token_items_to_strings(c.kind, tokens(c.in)), c.out)
        << int(c.kind) << " of " << c.in.size() << " items";
}

}  // namespace
}  // namespace rovuvirod::usd::usd
