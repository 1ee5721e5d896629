// The live engine over the in-process cloud-file layer: listings, population,
// placement on demand, changes, copies and orphans, footprint.
#include "engine_fixture.h"
#include "rovuvirod/testing/log_capture.h"

namespace rovuvirod::desktop::file_streaming::live {
namespace {

using test_support::LogCapture;

// Looks for a part of a message, so a test needn't repeat the whole line.
bool has(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
}

// The first listing takes two pages and joins them. The next cursor "c=2" must be encoded in the
// second request, as c%3D2, or its equals sign would run into the query.
TEST_F(EngineTest, ListingsFollowTheirCursorsAndRefuseOneThatStands) {
  children("a b/c", {item_json("1", "a b/c", "flat", "one")}, "", "c=2");
  children("a b/c", {item_json("2", "a b/c", "flat", "two")}, "c=2");
  auto items = list_children(*engine_, "a b/c");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(port_->take_requests(),
            (std::vector<std::string>{"/stream/children/a%20b%2Fc?cursor=&limit=1000",
                                      "/stream/children/a%20b%2Fc?cursor=c%3D2&limit=1000"}));
  LogCapture log("warn");
  children("f", {item_json("1", "f", "flat", "one")}, "", "c");
  // The page asked for with "c" names "c" again. Following it would ask for the same page without
  // end, so the listing fails and the log says where.
  children("f", {item_json("2", "f", "flat", "two")}, "c", "c");
  EXPECT_EQ(list_children(*engine_, "f").error(), StreamFailure::Transport);
  EXPECT_TRUE(has(log.messages(),
                  "[file-streaming] /stream/children/f?cursor=c&limit=1000: the cursor did not move"));
  // An empty next cursor equals the one the first page was asked with, so it stands still as well.
  // It must not be taken for the end of the listing, which is null.
  children("g", {}, "", "");
  EXPECT_EQ(list_children(*engine_, "g").error(), StreamFailure::Transport);
  // One item that can't be read fails the whole listing, and not just that item; a partial list
  // would look like a folder that has lost files.
  port_->answers["/stream/children/h?cursor=&limit=1000"] = R"({"items":[{"name":"x"}]})";
  EXPECT_EQ(list_children(*engine_, "h").error(), StreamFailure::Transport);
  // A failure from the port comes through unchanged and is not turned into Transport.
  port_->answers["/stream/children/i?cursor=&limit=1000"] = std::unexpected(StreamFailure::Forbidden);
  EXPECT_EQ(list_children(*engine_, "i").error(), StreamFailure::Forbidden);
}

TEST_F(EngineTest, TheHeadAnchorIsStoredOnceAndSaved) {
  head("a1");
  ASSERT_TRUE(ensure_anchor(*engine_));
  EXPECT_NE(stored_index().find(R"("anchor":"a1")"), std::string::npos);
  // The feed has moved on to a2, but an anchor is already stored: the second call asks nothing and
  // keeps a1. Taking a2 would skip the changes between the two.
  head("a2");
  port_->take_requests();
  ASSERT_TRUE(ensure_anchor(*engine_));
  EXPECT_TRUE(port_->take_requests().empty());
  EXPECT_EQ(engine_->index.anchor, "a1");
  // A head answer with an item that has nothing but an id is refused as a whole, although its
  // anchor can be read.
  port_->answers["/stream/changes?head=1"] =
      R"({"anchor":"a3","updated":[{"id":"x"}],"deletedIds":[],"moreComing":false,"anchorExpired":false})";
  EXPECT_EQ(fetch_head_anchor(*engine_).error(), StreamFailure::Transport);
}

TEST_F(EngineTest, AnItemReadEndsARefusal) {
  {
    // Prepares the state a refusal leaves: a pending latch under this engine's key, and
    // reads_refused set below. The block ends before fetch_item, which has to change the same
    // stats and so must not find their lock held.
    auto& stats = read_stats();
    std::lock_guard lock(stats.mu);
    stats.pending_latches.push_back(
        {std::chrono::steady_clock::now(), engine_->latch_key, ReadOutcome::forbidden});
  }
  engine_->reads_refused = true;
  item_answer("x", item_json("x", "root", "flat", "x.txt"));
  LogCapture log("info");
  auto got = fetch_item(*engine_, "x");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "x.txt");
  // One successful read must do three things: clear the flag, log that reads resume, and turn the
  // pending latch into a sample.
  EXPECT_FALSE(engine_->reads_refused);
  EXPECT_TRUE(has(log.messages(), "[file-streaming] the controller answers again; reads resume"));
  {
    auto& stats = read_stats();
    std::lock_guard lock(stats.mu);
    EXPECT_TRUE(std::none_of(stats.pending_latches.begin(), stats.pending_latches.end(),
                             [&](auto& l) { return l.key == engine_->latch_key; }));
    ASSERT_FALSE(stats.latch_samples.empty());
    EXPECT_EQ(stats.latch_samples.back().resolution, 0);
  }
  // A shortcut is read successfully but gives no item, so the result holds nullopt and not a
  // failure.
  item_answer("k", R"({"id":"k","kind":"shortcut"})");
  EXPECT_EQ(*fetch_item(*engine_, "k"), std::nullopt);
}

// The five listed items take different ways: a.txt and Docs are placed, the symlink is skipped,
// taken.txt gives way to the user's file, and again.txt meets a placeholder that is already its
// own.
TEST_F(EngineTest, PopulatingAFolderPlacesAdoptsAndLeavesTakenNames) {
  cf::UserSession user(platform_, 4321);
  ASSERT_TRUE(user.create(root_ / "taken.txt", "mine"));
  std::vector<cf::PlaceholderCreateInfo> older(1);
  older[0].relative_file_name = "again.txt";
  older[0].fs_metadata.file_size = 100;
  // The identity names the listed item at version 0 while the listing says 1. The placeholder is
  // therefore adopted rather than treated as a stranger's file, but its content is out of date.
  older[0].file_identity = *identity_blob("again", "0");
  older[0].flags = cf::kCreateFlagMarkInSync;
  ASSERT_EQ(platform_->create_placeholders(root_, older), cf::kOk);

  head("a1");
  children("root",
           {item_json("a", "root", "flat", "a.txt"), item_json("d", "root", "folder", "Docs"),
            item_json("l", "root", "symlink", "link"), item_json("taken", "root", "flat", "taken.txt"),
            item_json("again", "root", "flat", "again.txt", "1")});
  LogCapture log("info");
  {
    // populate_folder is called with population_lock held, as are apply_item and apply_change in
    // the tests below.
    std::lock_guard population(engine_->population_lock);
    ASSERT_TRUE(populate_folder(*engine_, "root"));
  }
  EXPECT_TRUE(platform_->find_first_file(root_ / "a.txt"));
  EXPECT_TRUE(platform_->find_first_file(root_ / "Docs"));
  EXPECT_FALSE(platform_->find_first_file(root_ / "link"));
  EXPECT_EQ(*user.read(root_ / "taken.txt", 0, 10), "mine");
  // Once its entries are on disk, the root must not carry the recall-on-open attribute.
  EXPECT_EQ(platform_->find_first_file(root_)->attributes & cf::kAttributeRecallOnOpen, 0u);
  auto messages = log.messages();
  EXPECT_TRUE(has(messages, "[file-streaming] taken not placed: its name is taken on disk"));
  EXPECT_TRUE(has(messages, "[file-streaming] an adopted copy found again at 0 on disk; refreshing it"));
  {
    std::lock_guard lock(engine_->index_mu);
    EXPECT_TRUE(engine_->index.root_populated);
    // An item that got no place must not get an entry either, or the index would claim the user's
    // file as the share's.
    EXPECT_EQ(engine_->index.entries.count("taken"), 0u);
    // Adopted at the old version, the item is marked stale and pending so that a refresh follows.
    EXPECT_TRUE(engine_->index.stale.count("again"));
    EXPECT_TRUE(engine_->index.pending.count("again"));
  }
  auto stored = parse_index(stored_index());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->root_populated);
  EXPECT_EQ(stored->anchor, "a1");
  // The entries for a, d and again; the symlink and taken.txt have none.
  EXPECT_EQ(stored->entries.size(), 3u);

  port_->take_requests();
  std::lock_guard population(engine_->population_lock);
  // The root is recorded as populated, so a second call succeeds without a single request.
  ASSERT_TRUE(populate_folder(*engine_, "root"));
  EXPECT_TRUE(port_->take_requests().empty());
}

// Just A is in the index at first. The engine climbs from x by reading C and B until it meets a
// folder it knows, then lists downwards from A, B and C, so that each folder is on disk before
// something is put into it.
TEST_F(EngineTest, AnItemIsPlacedWithTheFoldersAboveIt) {
  head("a1");
  placed("root", {item("A", "root", "folder", "A")});
  item_answer("x", item_json("x", "C", "flat", "x.txt"));
  item_answer("C", item_json("C", "B", "folder", "C"));
  item_answer("B", item_json("B", "A", "folder", "B"));
  children("A", {item_json("B", "A", "folder", "B")});
  children("B", {item_json("C", "B", "folder", "C")});
  children("C", {item_json("x", "C", "flat", "x.txt")});
  port_->take_requests();
  auto path = place_item(*engine_, "x");
  ASSERT_TRUE(path && *path);
  EXPECT_EQ(**path, root_ / "A" / "B" / "C" / "x.txt");
  // The anchor is read before the first listing, so a change made while the listings run comes
  // after the anchor and is still reported by the feed.
  EXPECT_EQ(port_->take_requests(),
            (std::vector<std::string>{"/stream/item/x", "/stream/item/C", "/stream/item/B",
                                      "/stream/changes?head=1", "/stream/children/A?cursor=&limit=1000",
                                      "/stream/children/B?cursor=&limit=1000",
                                      "/stream/children/C?cursor=&limit=1000"}));
  // Now that x is in the index, its path is given without asking the port.
  EXPECT_EQ(*place_item(*engine_, "x"), root_ / "A" / "B" / "C" / "x.txt");
  EXPECT_TRUE(port_->take_requests().empty());

  item_answer("s", item_json("s", "root", "symlink", "s"));
  // An item that exists but can't be placed is a success without a path; an item the port doesn't
  // know is a failure.
  EXPECT_EQ(*place_item(*engine_, "s"), std::nullopt);
  EXPECT_EQ(place_item(*engine_, "unknown").error(), StreamFailure::Missing);
  // A chain that needs a 65th unread ancestor.
  item_answer("deep", item_json("deep", "p0", "flat", "deep"));
  // Each folder names the next as its parent, from p0 to p69, and none is in the index. The last
  // parent, p70, has no answer, so a climb to the end would give Missing; Unexpected shows that
  // the limit ended it earlier.
  for (int i = 0; i < 70; ++i)
    item_answer("p" + std::to_string(i),
                item_json("p" + std::to_string(i), "p" + std::to_string(i + 1), "folder", "p"));
  EXPECT_EQ(place_item(*engine_, "deep").error(), StreamFailure::Unexpected);
}

// Changes are judged against the index as it stands, without touching the disk. Removals come
// first, then moves, places and refreshes, so a name is given up before another item needs it. One
// item may appear more than once: g turns from a file into a folder, so it is removed and placed
// again.
TEST_F(EngineTest, PlansOrderAndKindsOfChanges) {
  Index index;
  index.root_populated = true;
  index.put_entry("pop", Entry{"root", "Pop", "Pop", "1", FolderShape{true}});
  // This folder has not been populated. An item new to it is left out of the plan (new1), and one
  // that moves into it is removed from where it was (f).
  index.put_entry("unpop", Entry{"root", "Unpop", "Unpop", "1", FolderShape{false}});
  index.put_entry("f", Entry{"root", "f.txt", "f.txt", "1", FileShape{100, wire::FlatSource{"f", "1"}}});
  index.put_entry("g", Entry{"root", "g.txt", "g.txt", "1", FileShape{100, wire::FlatSource{"g", "1"}}});
  index.put_entry("h", Entry{"root", "h.txt", "h.txt", "1", FileShape{100, wire::FlatSource{"h", "1"}}});
  index.put_entry("k", Entry{"root", "k.txt", "k.txt", "1", FileShape{100, wire::FlatSource{"k", "1"}}});
  // k is listed with the same parent, name and version, so the stale mark alone brings it into the
  // plan, as F:k.
  index.stale.insert("k");
  auto plan = plan_changes(index,
                           {item("new1", "unpop", "flat", "n"), item("new2", "pop", "flat", "n"),
                            item("f", "unpop", "flat", "renamed"), item("g", "root", "folder", "g.txt"),
                            item("h", "pop", "flat", "h2.txt", "2"), item("k", "root", "flat", "k.txt"),
                            item("root", "", "folder", "root"), item("pop", "root", "symlink", "Pop")},
                           {"gone", "h"});
  std::vector<std::string> got;
  // The kind's number picks the letter, so the expected strings depend on the order of the enum's
  // values.
  for (auto& c : plan) got.push_back(std::string("RMPF").substr(c.kind, 1) + ":" + c.id);
  EXPECT_EQ(got,
            (std::vector<std::string>{"R:h", "R:f", "R:g", "R:pop", "M:h", "P:new2", "P:g", "F:h", "F:k"}));
}

TEST_F(EngineTest, PlacesTakeTheCollisionNameAndDeferOnce) {
  head("a1");
  placed("root", {});
  cf::UserSession user(platform_, 4321);
  ASSERT_TRUE(user.create(root_ / "report.pdf", "mine"));
  LogCapture log("info");
  std::lock_guard population(engine_->population_lock);
  // The user's file holds the plain name, so the item gets the last six characters of its id
  // before the extension: f3a9c2e07b11 gives "report (e07b11).pdf". An id shorter than that is
  // used whole, as with "abc" below.
  apply_item(*engine_, item("f3a9c2e07b11", "root", "flat", "report.pdf"));
  EXPECT_TRUE(platform_->find_first_file(root_ / "report (e07b11).pdf"));
  EXPECT_EQ(engine_->index.entries.at("f3a9c2e07b11").name, "report (e07b11).pdf");

  // Both names held by the user: deferred, said once for the same reason.
  ASSERT_TRUE(user.create(root_ / "both.txt", "1"));
  ASSERT_TRUE(user.create(root_ / "both (abc).txt", "2"));
  apply_item(*engine_, item("abc", "root", "flat", "both.txt"));
  // Applied a second time to show that an unchanged reason isn't logged again.
  apply_item(*engine_, item("abc", "root", "flat", "both.txt"));
  auto lines = log.messages();
  // The line gives the lengths of the names and not the names: "both.txt" has 8 units, "both
  // (abc).txt" has 14.
  auto deferred = std::count_if(lines.begin(), lines.end(), [](auto& m) {
    return m.find(
               "[file-streaming] abc deferred: both names it could take are held on disk (8 units by not a "
               "placeholder; 14 units by not a placeholder)") != std::string::npos;
  });
  EXPECT_EQ(deferred, 1);
  // A deferred item stays pending for a later attempt, and its reason is kept under its id.
  EXPECT_TRUE(engine_->index.pending.count("abc"));
  EXPECT_EQ(engine_->deferred.at("abc").substr(0, 20), "both names it could ");
}

TEST_F(EngineTest, MovesRenameOnDiskAndRetireTheOldPlacement) {
  head("a1");
  placed("root", {item("d", "root", "folder", "Docs"), item("f", "root", "flat", "file.txt")});
  placed("d", {});
  std::lock_guard population(engine_->population_lock);
  apply_item(*engine_, item("f", "root", "flat", "FILE.txt"));  // a change of case
  // Names are found without regard to case, so finding the file proves nothing here; the name
  // returned shows that the rename reached the disk.
  EXPECT_EQ(platform_->find_first_file(root_ / "file.txt")->name, "FILE.txt");
  apply_item(*engine_, item("f", "d", "flat", "moved.txt"));
  EXPECT_TRUE(platform_->find_first_file(root_ / "Docs" / "moved.txt"));
  EXPECT_FALSE(platform_->find_first_file(root_ / "FILE.txt"));
  EXPECT_EQ(engine_->index.relative_path("f"), std::filesystem::path("Docs/moved.txt"));

  // The destination already holds the item's own placeholder: nothing moves,
  // the old placement is a copy and goes.
  std::vector<cf::PlaceholderCreateInfo> own(1);
  own[0].relative_file_name = "back.txt";
  own[0].fs_metadata.file_size = 100;
  // The same id and version as the placed item, which is what makes this placeholder the item's
  // own and not a file in the way.
  own[0].file_identity = *identity_blob("f", "1");
  own[0].flags = cf::kCreateFlagMarkInSync;
  ASSERT_EQ(platform_->create_placeholders(root_, own), cf::kOk);
  apply_item(*engine_, item("f", "root", "flat", "back.txt"));
  EXPECT_TRUE(platform_->find_first_file(root_ / "back.txt"));
  EXPECT_FALSE(platform_->find_first_file(root_ / "Docs" / "moved.txt"));
  EXPECT_EQ(engine_->index.relative_path("f"), std::filesystem::path("back.txt"));
}

TEST_F(EngineTest, RemovingAFolderKeepsTheUsersFiles) {
  head("a1");
  placed("root", {item("d", "root", "folder", "Docs")});
  placed("d", {item("x", "d", "flat", "x.txt")});
  cf::UserSession user(platform_, 4321);
  ASSERT_TRUE(user.create(root_ / "Docs" / "mine.txt", "mine"));
  std::lock_guard population(engine_->population_lock);
  // A removal needs just the id; where the folder is comes from the index.
  ASSERT_TRUE(apply_change(*engine_, Change{Change::remove, "d", {}, {}, {}}));
  // The user's file stays, and so does the Docs folder that holds it on disk. The share's own
  // x.txt goes, and the index forgets both items, so what is left belongs to the user alone.
  EXPECT_TRUE(platform_->find_first_file(root_ / "Docs" / "mine.txt"));
  EXPECT_FALSE(platform_->find_first_file(root_ / "Docs" / "x.txt"));
  EXPECT_EQ(engine_->index.entries.count("d") + engine_->index.entries.count("x"), 0u);
}

TEST_F(EngineTest, RefreshesNeverDropAUsersWork) {
  head("a1");
  placed("root", {item("a", "root", "flat", "a.txt"), item("b", "root", "flat", "b.txt"),
                  item("c", "root", "flat", "c.txt")});
  cf::UserSession user(platform_, 4321);
  // Brings some data of a.txt onto the disk, so that the zero on_disk_data_size after the refresh
  // shows the old version's data was dropped.
  ASSERT_EQ(*user.read(root_ / "a.txt", 0, 4), std::string(4, '\0'));
  std::lock_guard population(engine_->population_lock);

  // A plain refresh: new identity, the data goes, read-only stays.
  apply_item(*engine_, item("a", "root", "flat", "a.txt", "2", 50));
  auto a = platform_->placeholder_info(root_ / "a.txt");
  EXPECT_EQ(*read_identity(a->file_identity), (Identity{"a", "2"}));
  EXPECT_EQ(a->on_disk_data_size, 0);
  EXPECT_EQ(platform_->find_first_file(root_ / "a.txt")->file_size, 50u);
  EXPECT_NE(platform_->find_first_file(root_ / "a.txt")->attributes & cf::kAttributeReadonly, 0u);
  EXPECT_EQ(engine_->index.entries.at("a").content_version, "2");

  // The user put a file of their own in its place: the new version goes beside it.
  ASSERT_TRUE(user.chmod(root_ / "b.txt", 0644));
  ASSERT_TRUE(platform_->delete_file(root_ / "b.txt") == cf::kOk);
  ASSERT_TRUE(user.create(root_ / "b.txt", "my b"));
  apply_item(*engine_, item("b", "root", "flat", "b.txt", "2"));
  EXPECT_EQ(*user.read(root_ / "b.txt", 0, 10), "my b");
  // The ordinary collision name with the id "b". The index can't be trusted to mean that the file
  // at b.txt is still the share's; what is on disk decides.
  EXPECT_EQ(read_placeholder(*platform_, root_ / "b (b).txt")->identity, (Identity{"b", "2"}));

  // The user edited the placeholder itself: both stay, the edit as the
  // user's own file where it was, the new version beside it under a name
  // that says what it is, and the user hears of it once.
  ASSERT_TRUE(user.chmod(root_ / "c.txt", 0755));
  ASSERT_TRUE(user.write(root_ / "c.txt", 0, "edited"));
  LogCapture log("info");
  apply_item(*engine_, item("c", "root", "flat", "c.txt", "2", 70));
  EXPECT_EQ(*user.read(root_ / "c.txt", 0, 6), "edited");
  EXPECT_EQ(user.stat(root_ / "c.txt")->mode, 0755u);
  // The edited file has stopped being a placeholder, so nothing connects it with the item any
  // longer and a later refresh has no claim on it.
  EXPECT_FALSE(is_cloud_placeholder(*platform_, root_ / "c.txt"));
  const fs::path theirs = root_ / "c (the share's version).txt";
  EXPECT_EQ(read_placeholder(*platform_, theirs)->identity, (Identity{"c", "2"}));
  EXPECT_EQ(platform_->find_first_file(theirs)->file_size, 70u);
  // The entry moves to the new name. If it still said c.txt, the next round would look for the
  // share's file where the user's is.
  EXPECT_EQ(engine_->index.entries.at("c").name, "c (the share's version).txt");
  EXPECT_FALSE(engine_->index.pending.count("c"));
  EXPECT_TRUE(has(log.messages(), "both are kept"));
  EXPECT_EQ(
      engine_->notices,
      std::vector<std::string>{"Both versions of c.txt are kept: yours stays c.txt, the share's version is "
                               "c (the share's version).txt"});
  // Listed again, nothing changes: the next round keeps both as they are.
  apply_item(*engine_, item("c", "root", "flat", "c.txt", "2", 70));
  EXPECT_EQ(*user.read(root_ / "c.txt", 0, 6), "edited");
  EXPECT_EQ(engine_->notices.size(), 1u);
}

TEST_F(EngineTest, CopiesGoOnlyWhenCleanAndClosed) {
  head("a1");
  placed("root", {item("x", "root", "flat", "x.txt"), item("d", "root", "folder", "Docs")});
  placed("d", {});
  // Makes another placeholder in Docs with x's id and version, while the index keeps x at x.txt.
  // That is what counts as a copy.
  auto copy = [&](const std::string& name) {
    std::vector<cf::PlaceholderCreateInfo> c(1);
    c[0].relative_file_name = name;
    c[0].fs_metadata.file_size = 100;
    c[0].file_identity = *identity_blob("x", "1");
    c[0].flags = cf::kCreateFlagMarkInSync;
    ASSERT_EQ(platform_->create_placeholders(root_ / "Docs", c), cf::kOk);
  };
  copy("clean.txt");
  copy("held.txt");
  copy("edited.txt");
  cf::UserSession user(platform_, 4321);
  ASSERT_TRUE(user.chmod(root_ / "Docs" / "edited.txt", 0644));
  ASSERT_TRUE(user.write(root_ / "Docs" / "edited.txt", 0, "mine"));
  {
    std::lock_guard lock(engine_->activity_mu);
    // Marks the file as open without opening it: the count is kept by file id, not by path. The
    // lock is given up before retire_copies runs, since the outcome depends on the same table.
    engine_->activity.open_files[platform_->placeholder_info(root_ / "Docs" / "held.txt")->file_id].opens = 1;
  }
  LogCapture log("info");
  retire_copies(*engine_, "x");
  EXPECT_FALSE(platform_->find_first_file(root_ / "Docs" / "clean.txt"));
  EXPECT_TRUE(platform_->find_first_file(root_ / "Docs" / "held.txt"));
  EXPECT_TRUE(platform_->find_first_file(root_ / "Docs" / "edited.txt"));
  // The placement the index names is not a copy and must survive the retirement of the others.
  EXPECT_TRUE(platform_->find_first_file(root_ / "x.txt"));
  auto m = log.messages();
  EXPECT_TRUE(has(m, "retired a copy of x at " + (root_ / "Docs" / "clean.txt").string()));
  EXPECT_TRUE(has(m, "kept a copy of x at " + (root_ / "Docs" / "held.txt").string() + ": open elsewhere"));
  EXPECT_TRUE(has(m, "kept a copy of x at " + (root_ / "Docs" / "edited.txt").string() +
                         ": written to since it was placed"));

  // When the item's own placement does not read as its own, nothing goes.
  copy("another.txt");
  // The index still says x.txt but nothing is there. A copy could then be the last one on disk, so
  // not even a clean one may go.
  ASSERT_EQ(platform_->delete_file(root_ / "x.txt"), cf::kOk);
  {
    std::lock_guard lock(engine_->activity_mu);
    // With no file counted as open, held.txt has to be kept because of the missing placement and
    // not because someone has it open.
    engine_->activity.open_files.clear();
  }
  retire_copies(*engine_, "x");
  EXPECT_TRUE(platform_->find_first_file(root_ / "Docs" / "another.txt"));
  EXPECT_TRUE(platform_->find_first_file(root_ / "Docs" / "held.txt"));
}

TEST_F(EngineTest, OrphansGoOnlyWhenTheControllerSaysTheItemIsNoMore) {
  head("a1");
  placed("root", {item("x", "root", "flat", "x.txt"), item("d", "root", "folder", "Docs")});
  placed("d", {});
  auto stray = [&](const std::string& id, const std::string& name) -> std::filesystem::path {
    std::vector<cf::PlaceholderCreateInfo> c(1);
    c[0].relative_file_name = name;
    c[0].fs_metadata.file_size = 10;
    c[0].file_identity = *identity_blob(id, "1");
    c[0].flags = cf::kCreateFlagMarkInSync;
    // A lambda that returns a value can't use a fatal assertion, hence EXPECT_EQ where the test
    // above has ASSERT_EQ.
    EXPECT_EQ(platform_->create_placeholders(root_ / "Docs", c), cf::kOk);
    return root_ / "Docs" / name;
  };
  auto file_id = [&](const std::filesystem::path& p) { return platform_->placeholder_info(p)->file_id; };
  auto x = root_ / "x.txt";
  // The path alone is enough here, compared without regard to case; the file id is 0 and can't
  // match.
  EXPECT_EQ(classify_placement(*engine_, root_ / "X.TXT", "x", 0), PlacementClass::in_place);
  // The other way round: the path differs, but the file id is that of the placed file, so it is
  // the same file under another path. Taking it for a copy would delete the item's only placement.
  EXPECT_EQ(classify_placement(*engine_, root_ / "elsewhere", "x", file_id(x)), PlacementClass::in_place);
  auto copy = stray("x", "copy.txt");
  EXPECT_EQ(classify_placement(*engine_, copy, "x", file_id(copy)), PlacementClass::copy);
  auto gone = stray("gone", "gone.txt");
  auto kept = stray("kept", "kept.txt");
  // Orphan just means that the index has no such item. It isn't yet a reason to delete, as the two
  // settlements below show.
  EXPECT_EQ(classify_placement(*engine_, gone, "gone", file_id(gone)), PlacementClass::orphan);

  // Both answers are a 404, and the code beside it decides: no_such_item lets the placeholder go,
  // while another code leaves it. Settling returns 1 where the file went and 2 where it was kept.
  port_->raw["/stream/item/gone"] = RawAnswer{404, "no_such_item"};
  port_->raw["/stream/item/kept"] = RawAnswer{404, "not_here"};
  EXPECT_EQ(settle_copy(*engine_, gone, PlacementClass::orphan, "gone"), 1);
  EXPECT_EQ(settle_copy(*engine_, kept, PlacementClass::orphan, "kept"), 2);
  EXPECT_EQ(settle_copy(*engine_, copy, PlacementClass::copy, "x"), 1);
  EXPECT_FALSE(platform_->find_first_file(gone));
  EXPECT_TRUE(platform_->find_first_file(kept));
  EXPECT_FALSE(platform_->find_first_file(copy));
  // A placement of unknown class is kept, whatever the controller would say.
  EXPECT_EQ(settle_copy(*engine_, kept, PlacementClass::unknown, "kept"), 2);

  // The index places the item where a placeholder of another item is: unknown, left alone.
  {
    std::lock_guard lock(engine_->index_mu);
    auto e = engine_->index.entries.at("x");
    e.parent = "d";
    e.name = "kept.txt";
    engine_->index.put_entry("x", e);
  }
  auto another = stray("x", "another.txt");
  EXPECT_EQ(classify_placement(*engine_, another, "x", file_id(another)), PlacementClass::unknown);
  // Although the caller says copy, the file stays: the place the index names for x holds the
  // placeholder of "kept", so x has no placement that reads as its own.
  EXPECT_EQ(settle_copy(*engine_, another, PlacementClass::copy, "x"), 2);
  EXPECT_TRUE(platform_->find_first_file(another));
}

TEST_F(EngineTest, TheFootprintIsMeasuredOnItsOwnThread) {
  head("a1");
  placed("root", {item("a", "root", "flat", "a.txt", "1", 10000), item("d", "root", "folder", "Docs"),
                  item("b", "root", "flat", "b.txt", "1", 10000)});
  cf::UserSession user(platform_, 4321);
  ASSERT_TRUE(user.read(root_ / "a.txt", 0, 10000));
  // Ten bytes are read, but 4096 are counted for b.txt below, as data arrives in blocks. a.txt was
  // read to its end and counts its real size of 10000, not a multiple of the block, so the sum is
  // 14096.
  ASSERT_TRUE(user.read(root_ / "b.txt", 0, 10));
  auto files = placed_files(*engine_);
  ASSERT_EQ(files.size(), 2u);  // folders never count
  EXPECT_EQ(files[0], (std::pair<std::string, std::filesystem::path>{"a", root_ / "a.txt"}));

  set_recount(*engine_);
  EXPECT_EQ(request_footprint(engine_), std::nullopt);  // the first one shows later
  // The measuring runs beside the test, so the test asks again every 5 ms, up to 200 times or
  // about a second, until there is a figure.
  for (int i = 0; i < 200 && !request_footprint(engine_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(request_footprint(engine_), 10000u + 4096u);
  ASSERT_EQ(platform_->delete_file(root_ / "b.txt"), cf::kOk);  // a placed file gone from disk counts nothing
  set_recount(*engine_);
  request_footprint(engine_);
  // The earlier figure may still be returned while the new count runs, so the wait is for the
  // expected value and not for the first answer.
  for (int i = 0; i < 200 && request_footprint(engine_) != 10000u; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(request_footprint(engine_), 10000u);

  // No reads under way gives nullopt, which differs from a pair of zeros.
  EXPECT_EQ(hydrating_totals(*engine_), std::nullopt);
  {
    std::lock_guard lock(engine_->activity_mu);
    // The second and third numbers are the start and end of the range, the fourth what has
    // arrived. The totals are 40 + 5 = 45 arrived, out of 100 + (8192 - 4096) = 4196.
    engine_->activity.active_reads[1] = ActiveRead{7, 0, 100, 40, false};
    engine_->activity.active_reads[2] = ActiveRead{8, 4096, 8192, 5, true};  // cancelled still counts
  }
  EXPECT_EQ(hydrating_totals(*engine_), (std::pair<uint64_t, uint64_t>{45, 4196}));
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming::live
