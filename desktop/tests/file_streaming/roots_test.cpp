// The share's sync roots over the in-process cloud-file layer: registered,
// reused, retired, stopped and removed, with their state folders.
#include <gtest/gtest.h>

#include <fstream>

#include "file_streaming/live/live.h"
#include "file_streaming/records/bookkeeping.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/cloudfiles_testing.h"
#include "rovuvirod/platform/cloudfiles_user.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop::file_streaming::live {
namespace {

// The personal root is registered under this name as it stands; a team's root adds a dot and the
// location's key.
constexpr std::string_view kProfile = "p1p2p3p4p5p6p7p8";

// Fails every request at once, so roots can start without a transport and a test that needed
// remote data would show it.
class SilentPort : public StreamPort {
 public:
  common::Expected<std::string, StreamFailure> fetch(const std::string&) override {
    return std::unexpected(StreamFailure::Missing);
  }
  common::Result<RawAnswer> get(const std::string&) override {
    return common::fail(common::ErrorKind::unavailable, "no port");
  }
};

// Reads the real disk, past the cloud-file layer. A missing folder gives the same empty set as an
// empty one, because the error code is dropped; check existence separately where the difference
// matters.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

class RootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    cf::PlatformOptions options;
    options.state_dir = tmp_ / "cf";
    options.frontend = cf::Frontend::in_process;
    // The removal filter test measures against this limit: its refusal has to come well before
    // 2000 ms.
    options.request_timeout = std::chrono::milliseconds(2000);
    platform_ = *cf::Platform::open(options);
    roots_ = make_roots();
  }
  void TearDown() override {
    // The roots go before the platform they work on, and while the fixture their hooks point to
    // still exists.
    roots_.reset();
    platform_.reset();
  }

  std::unique_ptr<LiveRoots> make_roots() {
    LiveSetting s;
    s.platform = platform_;
    // Notes the key of each location for which a port is requested, which is how the tests tell a
    // newly started root from one left running.
    s.hooks.stream_port = [this](const Location& l) -> common::Result<std::shared_ptr<StreamPort>> {
      ports_asked_.push_back(l.key);
      return std::make_shared<SilentPort>();
    };
    s.app_data_dir = [this]() -> common::Result<fs::path> { return tmp_ / "appdata"; };
    s.user_folder = [this]() -> common::Result<fs::path> { return home_; };
    s.icon = "/opt/rovuvirod/rovuvirod-desktop,0";
    s.version = "1.0.0-0a1b2c3-x86-64-unknown-linux-gnu";
    return std::make_unique<LiveRoots>(std::move(s));
  }

  // Each registered root has one folder in here, named by the token in its registration.
  fs::path state_root() const { return tmp_ / "appdata" / "file-streaming"; }
  std::string id_of(std::string_view root_name) const { return *sync_root_id(root_name); }
  // The registration's context holds the name of the state folder. An empty string means that the
  // root is not registered.
  std::string state_name_of(std::string_view root_name) const {
    auto info = platform_->sync_root_info(id_of(root_name));
    return info ? std::string(info->context.begin(), info->context.end()) : std::string();
  }
  // The names in a folder as the layer lists it (the roots have no mount here).
  std::set<std::string> listed(const fs::path& dir) const {
    std::set<std::string> out;
    for (auto& f : platform_->list_directory(dir).value_or(std::vector<cf::FindData>{})) out.insert(f.name);
    return out;
  }
  // A new process: the roots of the old one stopped as at exit.
  void restart() {
    // Stopping leaves the registrations and state folders in place. The platform object is kept as
    // well, so the new roots find what the old ones registered.
    stop_all(*roots_);
    roots_ = make_roots();
  }

  test_support::TempDir tmp_;
  fs::path home_;
  std::shared_ptr<cf::Platform> platform_;
  std::unique_ptr<LiveRoots> roots_;
  std::vector<std::string> ports_asked_;
};

// The empty key marks the personal location. Its root goes by the profile name alone and its
// folder is "Rovuvirod"; the label "Mine" appears in neither.
const Location kMine{"", "t0", "Mine"};
const Location kTeam{"k7", "t7", "Team Seven"};

TEST_F(RootsTest, ServingRegistersEachLocationAtItsFolderWithAStateFolderOfItsOwn) {
  // One call registers both locations, creates their folders and state folders and starts their
  // engines. The checks below follow that chain from the map of roots through the registration to
  // the index on disk.
  auto served = serve_share(*roots_, std::string(kProfile), {kMine, kTeam});
  ASSERT_TRUE(served) << served.error().message;
  std::string mine(kProfile), team = std::string(kProfile) + ".k7";
  EXPECT_EQ(roots_->roots.size(), 2u);
  EXPECT_EQ(roots_->roots.count(mine), 1u);
  EXPECT_EQ(roots_->roots.count(team), 1u);
  EXPECT_EQ(ports_asked_, (std::vector<std::string>{"", "k7"}));

  auto info = platform_->sync_root_info(id_of(team));
  ASSERT_TRUE(info);
  // The id has three parts: provider, user and root name. The retiring code relies on the first
  // two to tell its own registrations from others.
  EXPECT_EQ(info->id, "Rovuvirod!" + cf::current_user_sid() + "!" + team);
  EXPECT_EQ(info->path, home_ / "Rovuvirod Organizations" / "Team Seven");
  EXPECT_EQ(info->display_name, "Team Seven");
  EXPECT_EQ(info->icon, "/opt/rovuvirod/rovuvirod-desktop,0");
  EXPECT_EQ(info->version, "1.0.0-0a1b2c3-x86-64-unknown-linux-gnu");
  EXPECT_EQ(info->hydration_policy, cf::HydrationPolicy::progressive);
  EXPECT_EQ(info->population_policy, cf::PopulationPolicy::full);
  EXPECT_TRUE(info->allow_pinning);
  EXPECT_EQ(platform_->sync_root_info(id_of(mine))->path, home_ / "Rovuvirod");
  EXPECT_EQ(platform_->sync_root_info(id_of(mine))->display_name, "Rovuvirod");

  // Each state folder is a fresh 43-character token holding a new index.
  auto state = state_name_of(team);
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(state_dir_name_of(info->context), state);
  EXPECT_NE(state, state_name_of(mine));
  // Exactly two folders, so no half-made state folder is left over.
  EXPECT_EQ(names_in(state_root()), (std::set<std::string>{state, state_name_of(mine)}));
  // The index is on disk before anything has been placed, so a restart at this point finds a
  // readable one.
  EXPECT_EQ(platform::file::read_file(state_root() / state / "index.json", 1 << 16).value_or(""),
            R"({"anchor":null,"rootPopulated":false,"entries":{},"pending":[]})");
  EXPECT_EQ(roots_->roots.at(team)->engine->location_key, "k7");
  EXPECT_EQ(roots_->roots.at(team)->engine->index_path, state_root() / state / "index.json");

  // All live already: nothing new is registered or started.
  ports_asked_.clear();
  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {kMine, kTeam}));
  EXPECT_TRUE(ports_asked_.empty());
  EXPECT_EQ(state_name_of(team), state);
}

TEST_F(RootsTest, ARestartReusesTheRegistrationAndItsIndex) {
  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {kTeam}));
  std::string team = std::string(kProfile) + ".k7";
  auto state = state_name_of(team);
  {
    // The inner block ends the lock and the reference before restart() replaces the roots that own
    // the engine.
    auto& engine = *roots_->roots.at(team)->engine;
    // The index is changed and saved under its mutex because the engine is live at this point.
    std::lock_guard lock(engine.index_mu);
    engine.index.anchor = "a-9";
    save_index(engine, engine.index);
  }
  // A partial hydration policy is put back to progressive on reuse.
  auto info = *platform_->sync_root_info(id_of(team));
  info.hydration_policy = cf::HydrationPolicy::partial;
  // Registering an id that exists already updates it in place, so the state folder name in the
  // copied info is kept.
  ASSERT_EQ(platform_->register_sync_root(info), cf::kOk);

  restart();
  // Stopping and rebuilding the roots does not touch the policy; the repair belongs to the serve
  // that follows.
  EXPECT_EQ(platform_->sync_root_info(id_of(team))->hydration_policy, cf::HydrationPolicy::partial);
  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {kTeam}));
  EXPECT_EQ(state_name_of(team), state);
  EXPECT_EQ(names_in(state_root()), std::set<std::string>{state});
  // The anchor can only have come from the saved file, so this shows that the index was loaded and
  // not created anew.
  EXPECT_EQ(roots_->roots.at(team)->engine->index.anchor, "a-9");
  EXPECT_EQ(platform_->sync_root_info(id_of(team))->hydration_policy, cf::HydrationPolicy::progressive);
}

TEST_F(RootsTest, AnUnreadableIndexRetiresTheRootAndRegistersItAnew) {
  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {kMine}));
  std::string mine(kProfile);
  // Taken now, since the serve below replaces the context that holds it.
  auto old_state = state_name_of(mine);
  // A placeholder the old registration placed goes with it.
  {
    auto& engine = *roots_->roots.at(mine)->engine;
    std::vector<cf::PlaceholderCreateInfo> infos(1);
    infos[0].relative_file_name = "old.txt";
    infos[0].fs_metadata.file_size = 10;
    infos[0].file_identity = *identity_blob("old", "1");
    ASSERT_EQ(create_placeholders(*platform_, engine.root_path, infos), cf::kOk);
  }
  ASSERT_EQ(listed(home_ / "Rovuvirod"), std::set<std::string>{"old.txt"});
  // The index is damaged only after the old engine has stopped, so that engine cannot write over
  // the damage.
  restart();
  {
    // The text breaks off inside a value, as a write cut short would leave it, and does not parse
    // as JSON.
    std::ofstream cut(state_root() / old_state / "index.json", std::ios::trunc);
    cut << R"({"anchor":null,"rootPopulated":fa)";
  }
  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {kMine}));
  auto new_state = state_name_of(mine);
  // A new token proves a new registration. The old state folder is gone, and so is the old
  // placeholder, since an empty index would no longer know of it.
  EXPECT_NE(new_state, old_state);
  EXPECT_EQ(names_in(state_root()), std::set<std::string>{new_state});
  EXPECT_TRUE(listed(home_ / "Rovuvirod").empty());
  EXPECT_TRUE(roots_->roots.at(mine)->engine->index.entries.empty());
}

// A folder that holds files already is served over them: they join the
// share as the user's own.
TEST_F(RootsTest, AFolderHoldingFilesIsServedWithThemInIt) {
  fs::create_directories(home_ / "Rovuvirod");
  // Written before the folder is a sync root, so the layer has no identity for it.
  std::ofstream(home_ / "Rovuvirod" / "notes.txt") << "mine";
  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {kMine}));
  EXPECT_TRUE(platform_->sync_root_info(id_of(kProfile)));
  EXPECT_EQ(listed(home_ / "Rovuvirod"), std::set<std::string>{"notes.txt"});
  cf::UserSession user(platform_, 4321);
  // Read through the layer, which hands out the user's bytes without asking the provider.
  EXPECT_EQ(user.read(home_ / "Rovuvirod" / "notes.txt", 0, 64).value_or("?"), "mine");
}

TEST_F(RootsTest, AFolderTheShareCannotTakeIsLeftAlone) {
  fs::create_directories(home_ / "Rovuvirod");
  std::ofstream(home_ / "Rovuvirod" / "notes.txt") << "mine";
  // The link is what makes the folder unacceptable; the test above shows that a plain file alone
  // is taken in.
  fs::create_directory_symlink(tmp_.path(), home_ / "Rovuvirod" / "elsewhere");
  // An organisation's folder that is a file.
  fs::create_directories(home_ / "Rovuvirod Organizations");
  std::ofstream(home_ / "Rovuvirod Organizations" / "Team Seven") << "a file";
  test_support::LogCapture log("warn");
  auto r = serve_share(*roots_, std::string(kProfile), {kMine, kTeam});
  ASSERT_FALSE(r);
  // Both locations fail, but only the personal one's error is returned. The team's failure appears
  // in the log, which is why a capture is set up before the call.
  EXPECT_EQ(r.error(), (ShareError{"root_occupied", (home_ / "Rovuvirod").string() + " is not empty"}));
  EXPECT_TRUE(roots_->roots.empty());
  EXPECT_EQ(platform::file::read_file(home_ / "Rovuvirod" / "notes.txt", 64).value_or(""), "mine");
  EXPECT_TRUE(fs::is_symlink(home_ / "Rovuvirod" / "elsewhere"));
  // A location that could not be served must leave no registration behind.
  EXPECT_EQ(platform_->sync_root_info(id_of(std::string(kProfile) + ".k7")).error(), cf::kErrorNotFound);
  EXPECT_TRUE(log.contains("[file-streaming] " + std::string(kProfile) + ".k7 not served: " +
                           (home_ / "Rovuvirod Organizations" / "Team Seven").string() + " is not a folder"));
}

// Signing out takes the share away but not what the user wrote in it, a
// team file the user changed included; signing in again brings the share
// back over it.
TEST_F(RootsTest, WhatTheUserWroteOutlivesTheShareAndComesBackWithIt) {
  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {kMine}));
  const fs::path folder = home_ / "Rovuvirod";
  {
    std::vector<cf::PlaceholderCreateInfo> infos(1);
    infos[0].relative_file_name = "clip.mov";
    infos[0].file_identity = *identity_blob("clip", "1");
    infos[0].flags = cf::kCreateFlagMarkInSync;
    ASSERT_EQ(create_placeholders(*platform_, folder, infos), cf::kOk);
  }
  cf::UserSession user(platform_, 4321);
  ASSERT_TRUE(user.write(folder / "clip.mov", 0, "my cut"));
  ASSERT_TRUE(user.create(folder / "draft.txt", "mine"));
  ASSERT_TRUE(user.chmod(folder / "draft.txt", 0755));

  // Serving an empty list is how signing out looks from here: no root is wanted, so each one is
  // removed.
  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {}));
  EXPECT_EQ(platform_->sync_root_info(id_of(kProfile)).error(), cf::kErrorNotFound);
  // Read from disk directly, because no sync root covers the folder any more. The bytes and the
  // mode below must have been carried over to ordinary files.
  EXPECT_EQ(platform::file::read_file(folder / "clip.mov", 64).value_or(""), "my cut");
  EXPECT_EQ(platform::file::read_file(folder / "draft.txt", 64).value_or(""), "mine");
  EXPECT_EQ(fs::status(folder / "draft.txt").permissions(), static_cast<fs::perms>(0755));

  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {kMine}));
  EXPECT_EQ(listed(folder), (std::set<std::string>{"clip.mov", "draft.txt"}));
  EXPECT_EQ(user.read(folder / "clip.mov", 0, 64).value_or("?"), "my cut");
  EXPECT_EQ(user.stat(folder / "draft.txt")->mode, 0755u);
  // The file comes back as the user's own and no longer as a placeholder, so later removals and
  // updates do not treat it as the share's.
  EXPECT_FALSE(is_cloud_placeholder(*platform_, folder / "clip.mov"));
}

TEST_F(RootsTest, WithoutATransportTheRegistrationStaysForTheNextServe) {
  // Registration comes before the port is needed, so this serve fails halfway: the root is
  // registered but not running.
  roots_->setting.hooks.stream_port = nullptr;
  auto r = serve_share(*roots_, std::string(kProfile), {kMine});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), other_error("the controller transport is not written yet"));
  auto state = state_name_of(kProfile);
  EXPECT_FALSE(state.empty());
  EXPECT_TRUE(roots_->roots.empty());
  // A failed serve sweeps no state folder.
  fs::create_directories(state_root() / "leftover");
  EXPECT_FALSE(serve_share(*roots_, std::string(kProfile), {kMine}));
  EXPECT_TRUE(fs::exists(state_root() / "leftover"));

  roots_ = make_roots();
  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {kMine}));
  // The registration from the failed attempt is reused with its state folder, not replaced.
  EXPECT_EQ(state_name_of(kProfile), state);
  EXPECT_EQ(names_in(state_root()), std::set<std::string>{state});
}

TEST_F(RootsTest, DroppedLocationsAreRemovedKeepingTheUsersFiles) {
  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {kMine, kTeam}));
  std::string team = std::string(kProfile) + ".k7";
  auto team_state = state_name_of(team);
  // Held for comparison, to show that the location which stays keeps the very same engine and is
  // not restarted.
  auto mine_engine = roots_->roots.at(std::string(kProfile))->engine;
  fs::path team_folder = home_ / "Rovuvirod Organizations" / "Team Seven";
  {
    std::vector<cf::PlaceholderCreateInfo> infos(1);
    infos[0].relative_file_name = "clip.mov";
    infos[0].fs_metadata.file_size = 10;
    infos[0].file_identity = *identity_blob("clip", "1");
    ASSERT_EQ(create_placeholders(*platform_, team_folder, infos), cf::kOk);
  }

  // The team goes: placeholders, registration, folders and state folder with it.
  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {kMine}));
  EXPECT_EQ(platform_->sync_root_info(id_of(team)).error(), cf::kErrorNotFound);
  // Team Seven was the only folder in it, so the parent goes too.
  EXPECT_FALSE(fs::exists(home_ / "Rovuvirod Organizations"));
  EXPECT_FALSE(fs::exists(state_root() / team_state));
  EXPECT_EQ(roots_->roots.at(std::string(kProfile))->engine, mine_engine);

  // The personal share goes too, but a file of the user's own stays with its folder.
  cf::UserSession user(platform_, 4321);
  // Created through the layer, so it is a file inside the live share that no placeholder record
  // covers.
  ASSERT_TRUE(user.create(home_ / "Rovuvirod" / "draft.txt", "mine"));
  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {}));
  EXPECT_TRUE(roots_->roots.empty());
  EXPECT_EQ(platform_->sync_root_info(id_of(kProfile)).error(), cf::kErrorNotFound);
  // Only the user's file keeps the folder on disk. The state folders are swept in full, since no
  // registration refers to one any longer.
  EXPECT_EQ(names_in(home_ / "Rovuvirod"), std::set<std::string>{"draft.txt"});
  EXPECT_TRUE(names_in(state_root()).empty());
}

TEST_F(RootsTest, OnlyThisUsersRegistrationsOfThisProviderAreRetired) {
  fs::create_directories(tmp_ / "elsewhere" / "a");
  fs::create_directories(tmp_ / "elsewhere" / "b");
  // Matches our root in user and name but not in provider, while the next one matches in provider
  // and name but not in user. Each differs in one part only, so a check that skipped that part
  // would retire it.
  auto foreign = cf::testing::test_root_info("Other!" + cf::current_user_sid() + "!" + std::string(kProfile),
                                             tmp_ / "elsewhere" / "a");
  auto other_user = cf::testing::test_root_info("Rovuvirod!S-1-22-1-99999!" + std::string(kProfile),
                                                tmp_ / "elsewhere" / "b");
  ASSERT_EQ(platform_->register_sync_root(foreign), cf::kOk);
  ASSERT_EQ(platform_->register_sync_root(other_user), cf::kOk);
  // A leftover of this user that no decision wants.
  fs::create_directories(home_ / "Old");
  // Ours by provider and user, but under a name that the serve below does not want, so it must be
  // retired along with its empty folder.
  auto stale = cf::testing::test_root_info(id_of("gone"), home_ / "Old");
  ASSERT_EQ(platform_->register_sync_root(stale), cf::kOk);

  ASSERT_TRUE(serve_share(*roots_, std::string(kProfile), {kMine}));
  auto own = own_sync_roots(*roots_);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ(own->front().first, std::string(kProfile));
  EXPECT_FALSE(fs::exists(home_ / "Old"));
  EXPECT_TRUE(platform_->sync_root_info(foreign.id));
  EXPECT_TRUE(platform_->sync_root_info(other_user.id));
}

TEST_F(RootsTest, TheRemovalFilterLetsDeletesThroughAndNothingElse) {
  fs::path folder = home_ / "Going";
  fs::create_directories(folder);
  ASSERT_EQ(platform_->register_sync_root(cf::testing::test_root_info(id_of("going"), folder)), cf::kOk);
  auto holder = std::make_shared<int>(0);
  // Connects the root with the callbacks used while a share is being taken away, in place of a
  // running engine.
  auto key = platform_->connect_sync_root(folder, removal_callbacks(*platform_, holder), 14);
  ASSERT_TRUE(key);
  // The two files are created with a size but no contents, so reading one has to go through the
  // callbacks.
  std::vector<cf::PlaceholderCreateInfo> infos{cf::testing::TestProvider::file("a.mov", "a", 8192),
                                               cf::testing::TestProvider::file("b.mov", "b", 8192),
                                               cf::testing::TestProvider::folder("Sub", "s", false)};
  ASSERT_EQ(platform_->create_placeholders(folder, infos), cf::kOk);

  cf::UserSession user(platform_, 4321);
  const auto started = std::chrono::steady_clock::now();
  // The read is refused with a network status, so the user's program gets an error at once and
  // does not wait for data that will not come.
  EXPECT_EQ(user.read(folder / "a.mov", 0, 10).error(),
            cf::errno_from_status(cf::kStatusCloudFileNetworkUnavailable));
  // The limit is below the fixture's 2000 ms request time-out, so a callback that never answered
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));  // not the time-out
  EXPECT_FALSE(user.rename(folder / "b.mov", folder / "c.mov"));
  // The listing is answered as empty rather than refused. The "?" fallback keeps a failed listing
  // from passing as an empty one.
  EXPECT_TRUE(user.list(folder / "Sub").value_or(std::vector<std::string>{"?"}).empty());
  EXPECT_TRUE(user.remove(folder / "a.mov"));
  // "a.mov" was deleted, and the refused rename left "b.mov" under its old name.
  EXPECT_EQ(listed(folder), (std::set<std::string>{"Sub", "b.mov"}));
  EXPECT_EQ(platform_->disconnect_sync_root(*key), cf::kOk);
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming::live
