// The controller's profiles and the library adoption at start, the
// environment it inherits, and the ready-state reader.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "controller_manager/environment.h"
#include "controller_manager/presence.h"
#include "controller_manager/profiles.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop::controller_manager {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so comparing it
// with the expected text fails.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// file is written and closed before the next statement runs.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Profiles, NameFromTheSession) {
  using Kind = SessionStatus::Kind;
  struct Case {
    const char* what;
    SessionStatus status;
    SessionProfiles profiles;
    std::optional<std::string> want;  // none: a derived 16-character key
  };
  // An active key counts only while the session is not known, and only if it is valid; upper-case
  // letters or 33 characters rule it out. Signed out wins over both an account and an active key,
  // and an account of blanks is treated as signed out.
  const Case cases[] = {
      {"signed out", {Kind::signed_out, "acct", {}, {}, false}, {"abc", {}}, "signedout"},
      {"not known, valid active", {Kind::unknown, {}, {}, {}, false}, {"abc123", {}}, "abc123"},
      {"not known, upper-case active", {Kind::unknown, {}, {}, {}, false}, {"ABC", {}}, "signedout"},
      {"not known, 33 characters",
       {Kind::unknown, {}, {}, {}, false},
       {std::string(33, 'a'), {}},
       "signedout"},
      {"not known, none", {Kind::unknown, {}, {}, {}, false}, {}, "signedout"},
      {"signed in, blank account", {Kind::signed_in, "  ", {}, {}, false}, {}, "signedout"},
      {"signed in", {Kind::signed_in, " user-1 ", {}, {}, false}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string key = profile_name(c.status, c.profiles);
    if (c.want) {
      EXPECT_EQ(key, *c.want) << c.what;
    } else {
      // The account is not used as the name itself: a key derived from it must have a fixed
      // length, pass the validity check, be the same for the same account and differ for another.
      EXPECT_EQ(key.size(), 16u) << c.what;
      EXPECT_TRUE(valid_profile_key(key)) << c.what << ": " << key;
      // Surrounding white space does not change the account.
      EXPECT_EQ(key, profile_name({Kind::signed_in, "user-1", {}, {}, false}, {})) << c.what;
      EXPECT_NE(key, profile_name({Kind::signed_in, "user-2", {}, {}, false}, {})) << c.what;
    }
  }
}

TEST(Profiles, AdoptionOfThePreProfilesLibrary) {
  struct Case {
    const char* what;
    std::optional<std::string> legacy_owner;
    bool profile_has_database;
    bool moved;
    const char* log;
  };
  // Adoption at start needs a known owner, an owner equal to the current key "me", and a profile
  // without a database. Each of the first three rows breaks one of these; the last meets them all.
  const Case cases[] = {
      {"owner unknown", {}, false, false, "no session identifies its owner"},
      {"another owner", "someoneelse", false, false, "it belongs to another account"},
      {"profile has its own", "me", true, false, "this profile already has a database"},
      {"owner is the current key", "me", false, true, "adopted the pre-profiles library"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    test_support::LogCapture log("info");
    const fs::path root = dir.path();
    put(root / "rovuvirod-daemon.sqlite3", "db");
    put(root / "rovuvirod-daemon.sqlite3-wal", "wal");
    put(root / "renditions" / "r1.jpg", "r1");
    // Only the database decides here: the row gives the profile a database of its own and no
    // renditions.
    if (c.profile_has_database) put(root / "profiles" / "me" / "rovuvirod-daemon.sqlite3", "own");
    auto folder = adopt_at_start(root, "me", {"me", c.legacy_owner});
    // A library left where it is does not count as an error; the start still gets the folder of
    // the current profile.
    ASSERT_TRUE(folder) << c.what << ": " << folder.error().message;
    EXPECT_EQ(*folder, root / "profiles" / "me") << c.what;
    EXPECT_TRUE(log.contains(c.log)) << c.what;
    EXPECT_EQ(fs::exists(root / "rovuvirod-daemon.sqlite3"), !c.moved) << c.what;
    if (c.moved) {
      EXPECT_EQ(slurp(*folder / "rovuvirod-daemon.sqlite3"), "db");
      // SQLite's write-ahead log can hold committed changes that are not yet in the main file, so
      // it has to move along with the database.
      EXPECT_EQ(slurp(*folder / "rovuvirod-daemon.sqlite3-wal"), "wal");
      EXPECT_EQ(slurp(*folder / "renditions" / "r1.jpg"), "r1");
      // A marker that stayed behind would make the next start take the move for unfinished.
      EXPECT_FALSE(fs::exists(root / "profile-adoption"));
    }
  }
}

TEST(Profiles, AMarkerLeftByACrashFinishesTheMoveIntoItsProfile) {
  TempDir dir;
  const fs::path root = dir.path();
  put(root / "rovuvirod-daemon.sqlite3", "db");
  // The marker names the profile the move was meant for. White space around the name is dropped,
  // so this means "other".
  put(root / "profile-adoption", " other \n");
  // The current key is "me", yet the library must go to "other", or one account would receive
  // another's data. The returned folder is still that of "me".
  auto folder = adopt_at_start(root, "me", {});
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, root / "profiles" / "me");
  EXPECT_EQ(slurp(root / "profiles" / "other" / "rovuvirod-daemon.sqlite3"), "db");
  EXPECT_FALSE(fs::exists(root / "profile-adoption"));

  // A marker naming no profile: logged, nothing moved, the start goes on.
  test_support::LogCapture log("info");
  put(root / "rovuvirod-daemon.sqlite3", "db2");
  // Used as a path, this name would lead out of the profiles folder, so it must fail the key check
  // before any file is moved.
  put(root / "profile-adoption", "../escape");
  ASSERT_TRUE(adopt_at_start(root, "me", {}));
  EXPECT_TRUE(log.contains("[controller] adoption marker names no profile; library parked"));
  EXPECT_EQ(slurp(root / "rovuvirod-daemon.sqlite3"), "db2");
  // The marker stays as well, so the parked library is not taken for one that nobody has begun to
  // move.
  EXPECT_TRUE(fs::exists(root / "profile-adoption"));
}

TEST(Profiles, MovesNeverOverwrite) {
  TempDir dir;
  put(dir / "a", "a");
  put(dir / "b", "b");
  // An existing target makes the move fail with the target's path in the message, and both files
  // keep their contents.
  auto moved = move_if_present(dir / "a", dir / "b");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, (dir / "b").string() + " already exists");
  EXPECT_EQ(slurp(dir / "a"), "a");
  EXPECT_EQ(slurp(dir / "b"), "b");
  // A missing source is a success and creates no target, so callers need not check first for files
  // that may be absent.
  EXPECT_TRUE(move_if_present(dir / "missing", dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "c"));
  auto bad = ensure_profile_dir(dir.path(), "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid profile key ../x");
}

TEST(Profiles, DeclinedListAndAdoptionOffers) {
  TempDir dir;
  const fs::path root = dir.path();
  // No file yet reads as an empty list, not as an error.
  EXPECT_TRUE(read_declined_adoptions(root).empty());
  ASSERT_TRUE(write_declined_adoptions(root, {"aaa", "bbb"}));
  // One key per line, with no line break after the last.
  EXPECT_EQ(slurp(root / "profile-adoption-declined"), "aaa\nbbb");
  EXPECT_EQ(read_declined_adoptions(root), (std::vector<std::string>{"aaa", "bbb"}));

  put(root / "rovuvirod-daemon.sqlite3", std::string(100, 'd'));
  put(root / "renditions" / "x" / "y.jpg", std::string(20, 'r'));
  fs::create_symlink("/etc/passwd", root / "renditions" / "link");
  // 100 bytes of database plus 20 in a nested rendition. The link adds nothing, neither its own
  // size nor that of the file it points to.
  EXPECT_EQ(parked_library_size(root), 120u);

  put(root / "profiles" / "me" / "rovuvirod-daemon.sqlite3", "own");
  // Here the profile already has a database, which stops the adoption at start. This call goes
  // ahead and first sets the old database aside in a folder named after the number passed in.
  ASSERT_TRUE(adopt_parked_library(root, "me", 1700000000123));
  EXPECT_EQ(slurp(root / "profiles" / "me" / "replaced-database-1700000000123" / "rovuvirod-daemon.sqlite3"),
            "own");
  EXPECT_EQ(slurp(root / "profiles" / "me" / "rovuvirod-daemon.sqlite3"), std::string(100, 'd'));
  EXPECT_FALSE(fs::exists(root / "rovuvirod-daemon.sqlite3"));
}

TEST(Profiles, OfferOfTheParkedLibrary) {
  struct Case {
    const char* what;
    std::string key;
    std::optional<std::string> owner;
    std::function<void(const fs::path&)> arrange;
    bool offered;
  };
  // Unlike the adoption at start, an unknown owner does not prevent an offer; a different owner
  // does. The key must be valid and not "signedout", a parked database must exist, and no marker
  // may be present. A declined key is found on any line of the list, here the second. An empty
  // renditions folder does no harm, but one file in it means the profile is in use.
  const Case cases[] = {
      {"offered", "me", {}, [](const fs::path&) {}, true},
      {"owner is the key", "me", "me", [](const fs::path&) {}, true},
      {"signed out", "signedout", {}, [](const fs::path&) {}, false},
      {"another owner", "me", "you", [](const fs::path&) {}, false},
      {"no parked database",
       "me",
       {},
       [](const fs::path& r) { fs::remove(r / "rovuvirod-daemon.sqlite3"); },
       false},
      {"adoption under way", "me", {}, [](const fs::path& r) { put(r / "profile-adoption", "me"); }, false},
      {"declined", "me", {}, [](const fs::path& r) { put(r / "profile-adoption-declined", "x\nme"); }, false},
      {"invalid key", "../me", {}, [](const fs::path&) {}, false},
      {"empty renditions",
       "me",
       {},
       [](const fs::path& r) { fs::create_directories(r / "profiles/me/renditions"); },
       true},
      {"renditions in use",
       "me",
       {},
       [](const fs::path& r) { put(r / "profiles/me/renditions/a.jpg", "a"); },
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    put(dir / "rovuvirod-daemon.sqlite3", "db");
    // Runs after the parked database is in place, so a row can also remove it.
    c.arrange(dir.path());
    EXPECT_EQ(can_offer_adoption(dir.path(), c.key, c.owner), c.offered) << c.what;
  }
}

TEST(Environment, InheritsAllButTheRuntimesOwnVariables) {
  // The prefix BUN_ is matched in any case, and the underscore matters: BUNNY is kept. One entry
  // has no equals sign to split at, and the null pointer ends the list.
  const char* const inherited[] = {"HOME=/home/u", "BUN_INSTALL=/x", "bun_config=1", "Bun_Y=2",
                                   "BUNNY=ok",     "PORT=9",         "NOEQUALS",     nullptr};
  const EnvList ours = {{"PORT", "3001"}, {"APP_VERSION", "26.12.5"}};
  const EnvList env = child_environment(inherited, ours);
  // Returns the last match, so a name listed twice would go unnoticed here; that is why PORT is
  // counted separately below.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> found;
    for (const auto& [k, v] : env)
      if (k == name) found = v;
    return found;
  };
  EXPECT_EQ(value("HOME"), "/home/u");
  EXPECT_EQ(value("BUNNY"), "ok");
  EXPECT_FALSE(value("BUN_INSTALL"));
  EXPECT_FALSE(value("bun_config"));
  EXPECT_FALSE(value("Bun_Y"));
  // The inherited 9 gives way to our 3001.
  EXPECT_EQ(value("PORT"), "3001");
  EXPECT_EQ(value("APP_VERSION"), "26.12.5");
  std::size_t ports = 0;
  for (const auto& [k, v] : env) ports += k == "PORT";
  // The inherited entry must be replaced, not followed by a second one, since which of two equal
  // names a program sees depends on how it looks them up.
  EXPECT_EQ(ports, 1u);
}

TEST(ReadyState, ReadsTheFieldsItKnows) {
  const auto full = read_ready_state(nlohmann::json::parse(R"({
    "version": "26.12.5-abc", "bootBeat": 7, "phase": "parked", "parkReason": "library-unsupported",
    "encryptionPending": {"reason": "disk-full", "requiredFreeBytes": 1024}, "bootId": "b1"})"));
  ASSERT_EQ(full.kind, ReadyProbe::Kind::answered);
  EXPECT_EQ(full.state.version, "26.12.5-abc");
  EXPECT_EQ(full.state.boot_beat, 7u);
  EXPECT_EQ(full.state.phase, ControllerPhase::parked);
  EXPECT_EQ(full.state.park_reason, "library-unsupported");
  EXPECT_EQ(full.state.encryption_pending, (EncryptionPending{"disk-full", 1024}));
  EXPECT_EQ(full.state.boot_id, "b1");

  // Unusable optional fields are dropped one by one while the answer still counts: a negative
  // beat, an unknown phase, and a pending encryption without a reason.
  const auto odd = read_ready_state(nlohmann::json::parse(
      R"({"version": "1", "bootBeat": -1, "phase": "dancing", "encryptionPending": {"requiredFreeBytes": 1}})"));
  ASSERT_EQ(odd.kind, ReadyProbe::Kind::answered);
  EXPECT_FALSE(odd.state.boot_beat);
  EXPECT_FALSE(odd.state.phase);
  EXPECT_FALSE(odd.state.encryption_pending);

  // The version is the one field an answer cannot do without. Empty, not a string, absent, or in a
  // document that is no object all give no_version, without throwing.
  for (const char* text : {R"({"version": ""})", R"({"version": 5})", R"({})", R"([])", "null"})
    EXPECT_EQ(read_ready_state(nlohmann::json::parse(text)).kind, ReadyProbe::Kind::no_version) << text;
}

}  // namespace
}  // namespace rovuvirod::desktop::controller_manager
