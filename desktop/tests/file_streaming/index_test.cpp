#include "file_streaming/records/index.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rovuvirod/common/json_value.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/testing/temp_dir.h"
#include "write_sweep.h"

namespace rovuvirod::desktop::file_streaming {
namespace {

std::string golden() {
  std::ifstream in(ROVUVIROD_TEST_DATA "/file_streaming/index.json", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

Entry folder(std::string parent, std::string name, bool populated = false) {
  return Entry{std::move(parent), name, name, "1", FolderShape{populated}};
}

Entry file(std::string parent, std::string name) {
  return Entry{std::move(parent), name, name, "1", FileShape{5, wire::FlatSource{name, "v"}}};
}

TEST(IndexFile, ANewIndexIsWrittenAsFixedAndReadsBackEqual) {
  Index empty;
  EXPECT_EQ(serialize_index(empty), R"({"anchor":null,"rootPopulated":false,"entries":{},"pending":[]})");
  auto back = parse_index(serialize_index(empty));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, empty);
}

TEST(IndexFile, TheGoldenFileReadsAndWritesBackByteForByte) {
  auto text = golden();
  auto index = parse_index(text);
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(index->anchor, "a-17");
  EXPECT_EQ(index->entries.size(), 5u);
  EXPECT_EQ(std::get<FileShape>(index->entries.at("a\"b").shape).size, UINT64_MAX);
  EXPECT_EQ(index->entries.at("a\"b").wire_name, "say \"hi\"\x01");
  EXPECT_EQ(serialize_index(*index), text);
  EXPECT_EQ(index->children.at("D1"), (std::set<std::string>{"a\"b", "doc"}));
  EXPECT_TRUE(index->stale.empty());
}

TEST(IndexFile, EntriesAndPendingComeOutInByteOrder) {
  Index index;
  for (std::string id : {"b", "Z", "a", "B"}) index.put_entry(id, file("root", id));
  for (std::string id : {"b", "Z", "b", "A"}) index.pending.insert(id);
  auto text = serialize_index(index);
  auto order = [&](std::vector<std::string> keys) {
    size_t last = 0;
    for (auto& k : keys) {
      size_t at = text.find("\"" + k + "\":{\"parent\"");
      if (at == std::string::npos || at < last) return false;
      last = at;
    }
    return true;
  };
  EXPECT_TRUE(order({"B", "Z", "a", "b"})) << text;
  EXPECT_NE(text.find(R"("pending":["A","Z","b"])"), std::string::npos) << text;
}

TEST(IndexFile, ReadingRules) {
  struct Case {
    std::string what;
    std::string text;
    bool readable;
  };
  auto with_shape = [](const std::string& shape) {
    return R"({"rootPopulated":true,"entries":{"x":{"parent":"root","wireName":"w","name":"n","contentVersion":"c",)"
           R"("shape":)" +
           shape + R"(,"more":[]}},"pending":[]})";
  };
  std::vector<Case> cases{
      {"no anchor key", R"({"rootPopulated":false,"entries":{},"pending":[]})", true},
      {"extra keys everywhere",
       with_shape(R"({"populated":true,"zz":[1,{"a":null}],"shape":"folder"})")
           .insert(1, R"("extra":{"k":1},)"),
       true},
      {"as an array", R"([null,false,{},[]])", true},
      {"entry as an array",
       R"({"rootPopulated":true,"entries":{"x":["root","w","n","c",["folder",true]]},"pending":[]})", true},
      {"largest size",
       with_shape(R"({"shape":"file","size":18446744073709551615,"source":["flat","i","v"]})"), true},
      {"no pending", R"({"anchor":null,"rootPopulated":false,"entries":{}})", false},
      {"no entries", R"({"anchor":null,"rootPopulated":false,"pending":[]})", false},
      {"no rootPopulated", R"({"anchor":null,"entries":{},"pending":[]})", false},
      {"array of three", R"([null,false,{}])", false},
      {"cut off", R"({"anchor":null,"rootPopulated":false,"entr)", false},
      {"trailing bytes", R"({"anchor":null,"rootPopulated":false,"entries":{},"pending":[]}x)", false},
      {"trailing whitespace", "{\"rootPopulated\":false,\"entries\":{},\"pending\":[]}\r\n\t ", true},
      {"negative size", with_shape(R"({"shape":"file","size":-1,"source":["flat","i","v"]})"), false},
      {"fractional size", with_shape(R"({"shape":"file","size":1.5,"source":["flat","i","v"]})"), false},
      {"size as text", with_shape(R"({"shape":"file","size":"5","source":["flat","i","v"]})"), false},
      {"file without size", with_shape(R"({"shape":"file","source":["flat","i","v"]})"), false},
      {"file without source", with_shape(R"({"shape":"file","size":5})"), false},
      {"flat without version",
       with_shape(R"({"shape":"file","size":5,"source":{"route":"flat","itemId":"i"}})"), false},
      {"negative revision",
       with_shape(
           R"({"shape":"file","size":5,"source":{"route":"document","documentId":"d","revision":-1}})"),
       false},
      {"unknown shape", with_shape(R"({"shape":"link"})"), false},
      {"folder without populated", with_shape(R"({"shape":"folder"})"), false},
      {"populated as 1", with_shape(R"({"shape":"folder","populated":1})"), false},
      {"a field twice", R"({"rootPopulated":false,"rootPopulated":true,"entries":{},"pending":[]})", false},
      {"an entry's field twice",
       R"({"rootPopulated":true,"entries":{"x":{"parent":"root","parent":"root","wireName":"w","name":"n",)"
       R"("contentVersion":"c","shape":["folder",true]}},"pending":[]})",
       false},
      {"a shape's tag twice", with_shape(R"({"shape":"folder","populated":true,"shape":"folder"})"), false},
      {"a source's field twice",
       with_shape(
           R"({"shape":"file","size":5,"source":{"route":"flat","itemId":"i","itemId":"j","version":"v"}})"),
       false},
      {"an unknown key twice",
       with_shape(R"({"shape":"folder","zz":1,"populated":true,"zz":2})")
           .insert(1, R"("extra":1,"extra":{"k":1},)"),
       true},
  };
  for (auto& c : cases) {
    auto r = parse_index(c.text);
    EXPECT_EQ(r.has_value(), c.readable) << c.what << ": " << (r ? "" : r.error().message);
  }
  // An entry given twice: the later one stands.
  auto twice =
      parse_index(R"({"rootPopulated":true,"entries":{"x":["root","w","first","c",["folder",false]],)"
                  R"("x":["root","w","second","c",["folder",true]]},"pending":["p","p"]})");
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(twice->entries.at("x").name, "second");
  EXPECT_EQ(twice->entries.at("x").shape, Shape(FolderShape{true}));
  EXPECT_EQ(twice->pending, (std::set<std::string>{"p"}));
  auto folder_last = parse_index(with_shape(R"({"populated":true,"shape":"folder"})"));
  ASSERT_TRUE(folder_last);
  EXPECT_EQ(folder_last->entries.at("x").shape, Shape(FolderShape{true}));
  EXPECT_EQ(parse_index(R"({"anchor":null,"rootPopulated":false,"entries":{},"pending":[]})")->anchor,
            std::nullopt);
}

TEST(IndexOperations, PathsSubtreesAndStaleMarks) {
  Index index;
  index.root_populated = true;
  index.put_entry("d", folder("root", "Docs", true));
  index.put_entry("e", folder("d", "Inner"));
  index.put_entry("f", file("e", "f.txt"));
  index.put_entry("g", file("root", "g.txt"));
  EXPECT_EQ(index.relative_path("f"), std::filesystem::path("Docs/Inner/f.txt"));
  EXPECT_EQ(index.relative_path("root"), std::filesystem::path());
  EXPECT_EQ(index.relative_path("nope"), std::nullopt);
  EXPECT_TRUE(index.folder_populated("root"));
  EXPECT_TRUE(index.folder_populated("d"));
  EXPECT_FALSE(index.folder_populated("e"));
  EXPECT_FALSE(index.folder_populated("f"));

  EXPECT_TRUE(index.mark_stale("f"));
  EXPECT_FALSE(index.mark_stale("d"));
  EXPECT_FALSE(index.mark_stale("nope"));
  EXPECT_EQ(index.pending, (std::set<std::string>{"f"}));

  index.put_entry("g", file("e", "g.txt"));  // a move between folders
  EXPECT_EQ(index.children.at("e"), (std::set<std::string>{"f", "g"}));
  EXPECT_EQ(index.children.count("root"), 1u);
  auto removed = index.remove_subtree("d");
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"d", "e", "f", "g"}));
  EXPECT_TRUE(index.entries.empty());
  EXPECT_TRUE(index.pending.empty());
  EXPECT_TRUE(index.stale.empty());

  // 64 levels have a placement, 65 do not.
  Index deep;
  std::string parent = "root";
  for (int i = 0; i < 65; ++i) {
    deep.put_entry("n" + std::to_string(i), folder(parent, "f"));
    parent = "n" + std::to_string(i);
  }
  EXPECT_TRUE(deep.relative_path("n63"));
  EXPECT_FALSE(deep.relative_path("n64"));

  // After a restart the children sets are those before it.
  auto back = parse_index(serialize_index(index.entries.empty() ? deep : index));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->children, deep.children);
}

// Each file call of the store fails in turn, once or from then on: the index
// on disk is the old one or the new one, whole, and only a success reports it.
TEST(IndexFile, AStoreThatFailsAnywhereLeavesTheOldIndexOrTheNewOne) {
  Index old_index;
  old_index.anchor = "a-1";
  old_index.put_entry("f1", file("root", "f1"));
  Index new_index = old_index;
  new_index.anchor = "a-2";
  for (int i = 0; i < 20; ++i)
    new_index.put_entry(fmt::format("n{}", i), file("root", fmt::format("n{}", i)));
  for (bool fresh : {false, true}) {
    for (int err : {ENOSPC, EIO}) {
      for (bool persistent : {false, true}) {
        testing::expect_sweep_through_flush_and_rename(
            {.error = err, .persistent = persistent, .max_transfer = 1000},
            [&](const platform::file::ScopedFaults::Plan& plan) {
              test_support::TempDir dir;
              const auto path = dir / "index.json";
              if (!fresh) {
                EXPECT_TRUE(store_index(path, old_index));
              }
              auto [stored, failed] =
                  testing::under_faults(plan, [&] { return store_index(path, new_index); });
              const std::string at = fmt::format("call {} ({})", plan.fail_at, failed);
              auto bytes = platform::file::read_file(path, 1 << 20);
              if (stored) {
                EXPECT_EQ(bytes.value_or(""), serialize_index(new_index)) << at;
              } else if (!bytes) {
                EXPECT_TRUE(fresh) << at;
              } else {
                auto back = parse_index(*bytes);
                EXPECT_TRUE(back && (*back == old_index || *back == new_index)) << at;
              }
              if (failed.empty()) {
                EXPECT_TRUE(stored) << at;
              }
              return failed;
            });
      }
    }
  }
}

TEST(Locations, ReadAsObjectsOrTriples) {
  auto good = read_locations(*common::parse_json_value(
      R"([{"key":"","teamId":"t1","segment":"Mine","other":1},["k2","t2","Team Two"]])"));
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(*good, (std::vector<Location>{{"", "t1", "Mine"}, {"k2", "t2", "Team Two"}}));
  EXPECT_FALSE(read_locations(*common::parse_json_value(R"([["k","t"]])")));
  EXPECT_FALSE(read_locations(*common::parse_json_value(R"([{"key":"k","teamId":"t"}])")));
  EXPECT_FALSE(read_locations(*common::parse_json_value(R"([{"key":1,"teamId":"t","segment":"s"}])")));
  EXPECT_FALSE(read_locations(*common::parse_json_value(R"({"key":"k"})")));
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming
