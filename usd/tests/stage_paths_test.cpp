// Root-prim alternatives and token list items as strings.
#include "rovuvirod/usd/stage/paths.h"

#include <gtest/gtest.h>

namespace rovuvirod::usd::usd {
namespace {

using sdf::Path;

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

std::vector<std::string> texts(const std::vector<Path>& paths) {
  std::vector<std::string> out;
  for (const Path& p : paths) out.emplace_back(p.str());
  return out;
}

TEST(RootAlternatives, ExpandThroughTheRootPrimsEntry) {
  RootAlternatives table;
  table[P("/World")] = {P("/P1"), P("/P2")};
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

TEST(TokenItems, DuplicatesFollowTheListsRule) {
  auto items = [] {
    return std::vector<tf::Token>{tf::Token::from_str("a"), tf::Token::from_str("b"),
                                  tf::Token::from_str("a"), tf::Token::from_str("c"),
                                  tf::Token::from_str("b")};
  };
  struct Case {
    uint8_t kind;
    std::vector<std::string> out;
  } cases[] = {
      {0, {"a", "b", "c"}}, {1, {"a", "b", "a", "c", "b"}}, {2, {"a", "b", "c"}},
      {3, {"a", "c", "b"}}, {4, {"a", "b", "c"}},           {5, {"a", "b", "a", "c", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(token_items_to_strings(c.kind, items()), c.out) << int(c.kind);
  EXPECT_TRUE(token_items_to_strings(3, {}).empty());
}

}  // namespace
}  // namespace rovuvirod::usd::usd
