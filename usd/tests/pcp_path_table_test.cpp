// Path tables remember the entry found last: no erasing change and no copy
// may hand back an entry the table no longer holds.
#include "pcp/path_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rovuvirod::usd::pcp {
namespace {

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

TEST(PathTable, ALookUpRememberedBeforeAnErasingChangeIsNotServedAfterIt) {
  struct Case {
    const char* name;
    std::function<void(PathTable<int>&)> erase;
  };
  const Case cases[] = {{"remove_value", [](PathTable<int>& t) { t.remove_value(P("/A/B")); }},
                        {"drain_subtree", [](PathTable<int>& t) { t.drain_subtree(P("/A")); }},
                        {"clear", [](PathTable<int>& t) { t.clear(); }},
                        {"assigned an empty table", [](PathTable<int>& t) { t = PathTable<int>(); }},
                        {"assigned a copy", [](PathTable<int>& t) {
                           PathTable<int> other;
                           other.insert(P("/Z"), 9);
                           t = other;
                         }}};
  for (const Case& c : cases) {
    PathTable<int> table;
    table.insert(P("/A/B"), 1);
    // The same text in another record, and the key's own record.
    ASSERT_NE(table.find(P("/A/B")), nullptr) << c.name;
    const Path key = P("/A/B");
    ASSERT_EQ(*table.find(key), 1) << c.name;
    c.erase(table);
    EXPECT_EQ(table.find(key), nullptr) << c.name;
    EXPECT_EQ(table.get(key), nullptr) << c.name;
    table.insert(P("/A/B"), 2);
    ASSERT_NE(table.find(key), nullptr) << c.name;
    EXPECT_EQ(*table.find(key), 2) << c.name;
  }
}

TEST(PathTable, AlternatingLookUpsEachFindTheirOwnEntry) {
  PathTable<int> table;
  table.insert(P("/A"), 1);
  table.insert(P("/A/B"), 2);
  const Path a = P("/A"), b = P("/A/B"), missing = P("/A/C");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(*table.find(a), 1);
    EXPECT_EQ(*table.find(b), 2);
    EXPECT_EQ(table.find(missing), nullptr);
    EXPECT_EQ(*table.find(b), 2);
  }
  // A copy answers from its own entries.
  PathTable<int> copy = table;
  *copy.find(b) = 5;
  EXPECT_EQ(*table.find(b), 2);
  EXPECT_EQ(*copy.find(b), 5);
  // A placeholder entry (an ancestor without a value) is no value.
  EXPECT_EQ(table.find(P("/")), nullptr);
  ASSERT_NE(table.get(P("/")), nullptr);
  table.insert(P("/"), 7);
  EXPECT_EQ(*table.find(P("/")), 7);
}

std::vector<std::string> subtree(const PathTable<int>& table, const char* top) {
  std::vector<std::string> out;
  for (const auto& [path, value] : table.collect_subtree(P(top)))
    out.push_back(std::string(path.str()) + "=" + std::to_string(*value));
  return out;
}

// Walks go by children in path text order; an entry left with neither value
// nor children goes, and a copy's children are its own.
TEST(PathTable, SubtreesFollowChildrenThroughRemovalAndCopy) {
  PathTable<int> table;
  for (auto [path, v] : {std::pair{"/B/C", 1}, {"/A", 2}, {"/B", 3}, {"/A/X/Y", 4}, {"/A/D", 5}})
    table.insert(P(path), v);
  EXPECT_EQ(subtree(table, "/"), (std::vector<std::string>{"/A=2", "/A/D=5", "/A/X/Y=4", "/B=3", "/B/C=1"}));
  PathTable<int> copy = table;
  EXPECT_EQ(table.remove_value(P("/A/X/Y")), 4);
  EXPECT_EQ(table.get(P("/A/X")), nullptr);
  ASSERT_NE(table.get(P("/A")), nullptr);
  EXPECT_EQ(table.get(P("/A"))->children.size(), 1u);
  EXPECT_EQ(table.remove_value(P("/A/D")), 5);
  EXPECT_TRUE(table.get(P("/A"))->children.empty());
  EXPECT_EQ(subtree(table, "/"), (std::vector<std::string>{"/A=2", "/B=3", "/B/C=1"}));
  EXPECT_EQ(subtree(copy, "/A"), (std::vector<std::string>{"/A=2", "/A/D=5", "/A/X/Y=4"}));
  EXPECT_EQ(table.drain_subtree(P("/B")).size(), 2u);
  EXPECT_EQ(table.entry_count(), 2u);  // "/" and /A
}

// Many paths filed, taken out and filed again (slots reused, the index's
// runs closed up after each removal) answer like a plain ordered map, and a
// found value stays where it is while others come and go.
TEST(PathTable, ManyInsertionsAndRemovalsAnswerLikeAnOrderedMap) {
  PathTable<int> table;
  std::map<std::string, int> model;
  uint64_t seed = 7;
  auto next = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  // Names only of characters after '/', so that a walk in child order is
  // the text order of the paths.
  auto random_path = [&] {
    std::string p;
    for (uint64_t depth = 1 + next(3); depth-- > 0;) p += "/" + std::string(1, char('A' + next(6)));
    return p;
  };
  table.insert(P("/Keep"), -1);
  int* kept = table.find(P("/Keep"));
  for (int step = 0; step < 4000; ++step) {
    const std::string p = random_path();
    switch (next(4)) {
      case 0:
      case 1:
        table.insert(P(p), step);
        model[p] = step;
        break;
      case 2:
        EXPECT_EQ(table.remove_value(P(p)), model.contains(p) ? std::optional<int>(model[p]) : std::nullopt);
        model.erase(p);
        break;
      default:
        if (next(8) != 0) break;
        table.drain_subtree(P(p));
        std::erase_if(model, [&](const auto& kv) { return kv.first == p || kv.first.starts_with(p + "/"); });
    }
  }
  ASSERT_EQ(table.find(P("/Keep")), kept);
  EXPECT_EQ(*kept, -1);
  model["/Keep"] = -1;
  std::vector<std::string> expected;
  for (const auto& [p, v] : model) expected.push_back(p + "=" + std::to_string(v));
  EXPECT_EQ(subtree(table, "/"), expected);
  EXPECT_EQ(table.valued_count(), model.size());
  size_t visited = 0;
  table.for_each([&](const Path& p, int v) {
    ++visited;
    EXPECT_EQ(model.at(std::string(p.str())), v);
  });
  EXPECT_EQ(visited, model.size());
  // Every entry but the root is a valued path or an ancestor of one.
  std::set<std::string> entries{"/"};
  for (const auto& [p, v] : model)
    for (size_t i = p.find('/', 1); i != std::string::npos; i = p.find('/', i + 1))
      entries.insert(p.substr(0, i));
  for (const auto& [p, v] : model) entries.insert(p);
  EXPECT_EQ(table.entry_count(), entries.size());
  for (const std::string& e : entries) EXPECT_NE(table.get(P(e)), nullptr) << e;
}

// A table of thousands of entries spans chunks of the largest size: every
// value stays where it was found, a copy holds the same, and slots freed
// in any chunk are filled again.
TEST(PathTable, ALargeTableKeepsEachEntryAcrossItsChunks) {
  constexpr int kCount = 5000;
  auto path = [](int i) { return P("/R" + std::to_string(i / 100) + "/C" + std::to_string(i)); };
  PathTable<int> table;
  std::vector<int*> found;
  for (int i = 0; i < kCount; ++i) {
    table.insert(path(i), i);
    found.push_back(table.find(path(i)));
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(table.find(path(i)), found[i]) << i;
    EXPECT_EQ(*found[i], i);
  }
  const PathTable<int> copy = table;
  for (int i = 0; i < kCount; i += 7) EXPECT_EQ(*copy.find(path(i)), i) << i;
  for (int i = 0; i < kCount; i += 2) EXPECT_EQ(table.remove_value(path(i)), i);
  for (int i = 0; i < kCount; i += 2) table.insert(path(i), -i);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(*table.find(path(i)), i % 2 == 0 ? -i : i) << i;
  EXPECT_EQ(table.valued_count(), static_cast<uint64_t>(kCount));
  EXPECT_EQ(table.entry_count(), static_cast<size_t>(kCount + kCount / 100 + 1));
  EXPECT_EQ(table.collect_subtree(P("/R49")).size(), 100u);
  size_t visited = 0;
  table.for_each([&](const Path&, int) { ++visited; });
  EXPECT_EQ(visited, static_cast<size_t>(kCount));
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
