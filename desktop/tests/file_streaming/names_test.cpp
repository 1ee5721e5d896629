// Names on disk and the sync roots' bookkeeping rules: pure text work.
#include <gtest/gtest.h>

#include <fstream>

#include "file_streaming/live/live.h"
#include "file_streaming/records/bookkeeping.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop::file_streaming {
namespace {

using namespace live;

// The rows run in groups: trailing dots and spaces, forbidden characters, reserved device names,
// then near misses that must pass unchanged. A whole run of trailing dots and spaces becomes a
// single "_", while forbidden characters are replaced one for one: the seven between q and x give
// seven underscores. Device names match without regard to case on the part before the first dot,
// so "Nul.tar.gz" gets the prefix and "null.txt" does not.
TEST(NamesOnDisk, WindowsRules) {
  struct Case {
    std::string wire;
    std::string disk;
  };
  std::vector<Case> cases{
      {"", "_"},
      {"...", "_"},
      {" . ", "_"},
      {"notes. .", "notes_"},
      {"a:b?.txt", "a_b_.txt"},
      {"tab\there", "tab_here"},
      {"q\"*<>|\\/x", "q_______x"},
      {"\x7f ok \xc3\xa9", "\x7f ok \xc3\xa9"},
      {"nul", "_nul"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"con.txt", "_con.txt"},
      {"Lpt1", "_Lpt1"},
      {"COM0", "_COM0"},
      {"COM\xc2\xb9", "_COM\xc2\xb9"},
      {"conout$.log", "_conout$.log"},
      {"nul_", "nul_"},
      {"null.txt", "null.txt"},
      {"COM", "COM"},
      {"COMX", "COMX"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {".bashrc", ".bashrc"},
  };
  for (auto& c : cases) EXPECT_EQ(name_on_disk(c.wire), c.disk) << c.wire;
}

TEST(NamesOnDisk, LengthIsCutInUtf16UnitsAtCharacterBoundaries) {
  // The 304 units come down to 255 by shortening the base to 251, so that the extension survives
  // whole.
  auto long_mov = name_on_disk(std::string(300, 'a') + ".mov");
  EXPECT_EQ(utf16_units(long_mov), 255u);
  EXPECT_TRUE(long_mov.ends_with(".mov"));
  // An extension longer than 254 units is cut as one piece.
  auto long_ext = name_on_disk("x." + std::string(300, 'e'));
  EXPECT_EQ(utf16_units(long_ext), 255u);
  EXPECT_TRUE(long_ext.starts_with("x.eee"));
  // A cut that leaves a dot or space at the end ends with "_" instead.
  EXPECT_EQ(compose_name(std::string(254, 'a') + " b", "", ""), std::string(254, 'a') + "_");
  // ".mov" leaves 251 units for the base, which takes the 250 letters and one space. That space
  // may stay because the extension follows it and the name does not end there.
  EXPECT_EQ(compose_name(std::string(250, 'a') + "    bbb", "", ".mov"), std::string(250, 'a') + " .mov");
  // A character above U+FFFF at the cut is dropped whole.
  std::string emoji = "\xf0\x9f\x8e\xac";  // two units
  // ".txt" leaves 251 units, and after 250 letters only one is free. Half a surrogate pair is not
  // valid text, so the name stops at 254.
  auto cut = compose_name(std::string(250, 'a') + emoji + emoji, "", ".txt");
  EXPECT_EQ(utf16_units(cut), 254u);
  EXPECT_EQ(cut, std::string(250, 'a') + ".txt");
  // A leading dot starts no extension; in other names the last dot is the split.
  EXPECT_EQ(split_extension(".bashrc"), (std::pair<std::string, std::string>{".bashrc", ""}));
  EXPECT_EQ(split_extension("a.tar.gz"), (std::pair<std::string, std::string>{"a.tar", ".gz"}));
  // The count is in UTF-16 units, not bytes: the accented letter is two bytes but one unit, so two
  // units cover three bytes. The literal is split so that "b" is not read as one more digit of the
  // hex escape.
  EXPECT_EQ(utf16_prefix("a\xc3\xa9"
                         "b",
                         2),
            "a\xc3\xa9");
}

TEST(NamesOnDisk, CollisionNamesCarryTheIdsTail) {
  // The tail is the last six characters of the id; a shorter id, as in the next case, is used
  // whole.
  EXPECT_EQ(collision_name("Report.pdf", "f3a9c2e07b11"), "Report (e07b11).pdf");
  EXPECT_EQ(collision_name("Report.pdf", "abc"), "Report (abc).pdf");
  // The id is cut at its dot before the tail is taken; its last six characters would otherwise be
  // "bc.def".
  EXPECT_EQ(collision_name("Report.pdf", "abc.def"), "Report (abc).pdf");
  EXPECT_EQ(collision_name("Report.pdf", "12:4/6"), "Report (12_4_6).pdf");
  // A tail already in the name is not recognised, so a second one is appended.
  EXPECT_EQ(collision_name("Report (e07b11).pdf", "f3a9c2e07b11"), "Report (e07b11) (e07b11).pdf");
  // The bracketed tail counts towards the 255 units too.
  EXPECT_EQ(utf16_units(collision_name(std::string(300, 'a') + ".mov", "123456")), 255u);
}

TEST(NamesOnDisk, CaseMappingsAreFullUnicode) {
  EXPECT_EQ(lower_full("\xce\x9f\xce\x94\xce\x9f\xce\xa3"),
            "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");  // final sigma
  EXPECT_EQ(upper_full("stra\xc3\x9f"
                       "e"),
            "STRASSE");
  EXPECT_EQ(lower_full("\xc4\xb0"), "i\xcc\x87");
}

TEST(NamePlanning, ABatchInOneFolder) {
  Index index;
  // A name taken before the batch starts; "t" below must avoid it although the case differs.
  index.put_entry("old", Entry{"root", "Taken.txt", "Taken.txt", "1", FolderShape{}});
  auto item = [](std::string id, std::string name, std::string kind = "flat") {
    wire::WireItem w;
    w.id = std::move(id);
    w.parent_id = "root";
    w.kind = std::move(kind);
    w.name = std::move(name);
    w.content_version = "1";
    if (w.kind == "flat") w.flat = wire::FlatFacts{"v", 1};
    return w;
  };
  // Items are planned in order, each against the index and the names given before it. "b000001"
  // clashes with "Clip.MOV" and gets its tail; "c000001" has the same tail, so its second choice
  // clashes as well and it is left out. "old" is in the index already, and a symlink cannot be
  // placed.
  auto records = plan_names(
      index, "root",
      {item("a000001", "Clip.MOV"), item("b000001", "clip.mov"), item("c000001", "CLIP.mov"),
       item("old", "again"), item("s", "link", "symlink"), item("t", "taken.TXT"), item("u", "nul")});
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& r : records) got.emplace_back(r.item.id, r.name);
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, std::string>>{
          {"a000001", "Clip.MOV"}, {"b000001", "clip (000001).mov"}, {"t", "taken (t).TXT"}, {"u", "_nul"}}));
}

TEST(Bookkeeping, KeysOfSyncRootIds) {
  const std::string p = "Rovuvirod!S-1-22-1-0!abcd";
  struct Case {
    std::string id;
    std::optional<std::string> key;
  };
  // The bare prefix is the root with the empty key. Any other key must follow a dot, so that an id
  // which merely begins with the same letters is not taken for ours.
  std::vector<Case> cases{{p, ""},
                          {p + ".abc", "abc"},
                          {p + ".", ""},
                          {p + "abc", std::nullopt},
                          {"Other!S-1!abcd.abc", std::nullopt},
                          {"", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(root_key_of(c.id, p), c.key) << c.id;

  auto found = find_root_with_prefix({{"Other!x", {}}, {p + ".abc", "/home/u/x"}, {p + "abc", {}}}, p);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, ".abc");
  // This search is looser than root_key_of: the rest after the prefix need not begin with a dot.
  found = find_root_with_prefix({{p + "abc", {}}}, p);
  EXPECT_EQ(found->first, "abc");
  EXPECT_FALSE(find_root_with_prefix({{"Other", {}}}, p));

  EXPECT_EQ(mounted_entry({p + ".k", std::nullopt}, p), R"({"key":"k","mountPath":null})");
  EXPECT_EQ(mounted_entry({p, "/home/u/Rovuvirod"}, p), R"({"key":"","mountPath":"/home/u/Rovuvirod"})");
  EXPECT_EQ(mounted_entry({"Other!S!x", "/x"}, p), std::nullopt);
}

TEST(Bookkeeping, DecisionsAndOrders) {
  std::map<std::string, int> live{{"a", 1}, {"b", 2}, {"c", 3}};
  std::vector<std::string> kept{"b"};
  EXPECT_EQ(stale_root_keys(live, kept), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(stale_root_keys(live, {}), (std::vector<std::string>{"a", "b", "c"}));

  RegistrationDecision serve = ServeDecision{"pk", {{"", "t", "Mine"}, {"k2", "t2", "Two"}}};
  RegistrationDecision hold = HoldDecision{"pk"};
  RegistrationDecision hold_all = HoldDecision{};
  RegistrationDecision remove = RemoveDecision{};
  struct Case {
    std::string name;
    bool serve, hold, hold_all, remove;
  };
  // "pkx" shares its first letters with the profile but has no dot after them, so it is out of
  // scope. Only the hold that names no profile keeps it.
  for (auto c : {Case{"pk", true, true, true, false}, Case{"pk.k2", true, true, true, false},
                 Case{"pk.k3", false, true, true, false}, Case{"pkx", false, false, true, false},
                 Case{"other.k2", false, false, true, false}}) {
    EXPECT_EQ(keeps(serve, c.name), c.serve) << c.name;
    EXPECT_EQ(keeps(hold, c.name), c.hold) << c.name;
    EXPECT_EQ(keeps(hold_all, c.name), c.hold_all) << c.name;
    EXPECT_EQ(keeps(remove, c.name), c.remove) << c.name;
  }
  std::map<std::string, int> roots{{"pk", 1}, {"pk.k2", 2}, {"pk.k3", 3}};
  EXPECT_EQ(dropped_root_keys(roots, serve), (std::vector<std::string>{"pk.k3"}));
  EXPECT_EQ(name_in_scope("pk", "pk"), "");
  EXPECT_EQ(name_in_scope("pk", "pk.k"), "k");
  EXPECT_EQ(name_in_scope("pk", "pkk"), std::nullopt);

  std::vector<std::string> rows{"b", "a.x", "a"};
  // Names without a dot come first, then the others, which puts "a.x" after "b".
  std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return mounted_row_before(x, y); });
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "b", "a.x"}));
  // Keys compare by byte, so the empty key leads and "B" precedes "a". The two "b" entries keep
  // their input order, 1 before 4.
  std::vector<Location> locations{
      {"b", "1", ""}, {"B", "2", ""}, {"a", "3", ""}, {"b", "4", ""}, {"", "5", ""}};
  sort_locations(locations);
  std::string order;
  for (auto& l : locations) order += l.team_id;
  EXPECT_EQ(order, "52314");
}

TEST(Bookkeeping, RemovedRootFoldersGoWhenEmpty) {
  test_support::TempDir tmp;
  auto orgs = tmp / std::string(kOrganizationsFolder);
  std::filesystem::create_directories(orgs / "One");
  std::filesystem::create_directories(orgs / "Two");
  remove_root_folder(orgs / "One");
  EXPECT_FALSE(std::filesystem::exists(orgs / "One"));
  EXPECT_TRUE(std::filesystem::exists(orgs));  // Two is still there
  // With its last folder gone, the organizations folder is removed as well.
  remove_root_folder(orgs / "Two");
  EXPECT_FALSE(std::filesystem::exists(orgs));

  std::filesystem::create_directories(tmp / "Other" / "Three");
  std::filesystem::create_directories(tmp / "Other" / "Four");
  std::ofstream(tmp / "Other" / "Four" / "keep.txt") << "x";
  remove_root_folder(tmp / "Other" / "Three");
  // Four holds a file, so it stays, and its parent with it.
  remove_root_folder(tmp / "Other" / "Four");
  EXPECT_TRUE(std::filesystem::exists(tmp / "Other"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "Other" / "Four" / "keep.txt"));
}

TEST(Bookkeeping, ThePreferenceFileLivesInTheRoamingFolder) {
  // Copied into a string, since the pointer from getenv may not outlive the setenv calls below.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", "/tmp/roam", 1);
  EXPECT_EQ(file_streaming_pref_path(),
            std::filesystem::path("/tmp/roam/com.rovuvirod.RovuvirodDesktop/file-streaming"));
  // A relative value is ignored, and the path falls back to .config under HOME.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(file_streaming_pref_path(),
            std::filesystem::path("/home/someone/.config/com.rovuvirod.RovuvirodDesktop/file-streaming"));
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming
