/*
 * Checks the folder rules with plain strings, then the functions that read the real environment.
 * Those tests change process-wide variables, so they save the old values first and put them back
 * before any assertion can leave the test.
 */
#include "rovuvirod/platform/folders.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace rovuvirod::platform::folders {
namespace {

TEST(Folders, LocalAppDataRule) {
  struct Case {
    const char *xdg, *home, *passwd, *want;
  };
  // Each row drops one more choice. Relative and empty values must act like unset ones:
  // "relative/data" falls through to /home/u and gives /home/u/.local/share.
  const Case cases[] = {
      {"/x/data", "/home/u", "/p", "/x/data"},
      {nullptr, "/home/u", "/p", "/home/u/.local/share"},
      {"relative/data", "/home/u", "/p", "/home/u/.local/share"},
      {"", "/home/u", "/p", "/home/u/.local/share"},
      {nullptr, nullptr, "/p", "/p/.local/share"},
      {nullptr, "relative", "/p", "/p/.local/share"},
  };
  for (const Case& c : cases) {
    auto got = local_app_data_from(c.xdg, c.home, c.passwd);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(got->string(), c.want);
  }
  auto none = local_app_data_from(nullptr, nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, common::ErrorKind::not_found);
}

TEST(Folders, RoamingAppDataRule) {
  EXPECT_EQ(roaming_app_data_from("/x/config", "/home/u", "/p")->string(), "/x/config");
  EXPECT_EQ(roaming_app_data_from("rel", "/home/u", "/p")->string(), "/home/u/.config");
  EXPECT_EQ(roaming_app_data_from(nullptr, nullptr, "/p")->string(), "/p/.config");
  // An empty home with no database entry leaves nothing to choose.
  EXPECT_FALSE(roaming_app_data_from(nullptr, "", nullptr));
}

TEST(Folders, ARuntimeFolderOthersCanEnterIsNotUsed) {
  // The process id keeps runs at the same time apart.
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("folders-rt-" + std::to_string(::getpid()));
  const std::filesystem::path open_dir = base / "open", tmp = base / "tmp";
  std::filesystem::create_directories(open_dir);
  std::filesystem::create_directories(tmp);
  // Mode 0777 has group and other bits set, so runtime_dir() must pass this folder over and turn
  // to TMPDIR.
  std::filesystem::permissions(open_dir, std::filesystem::perms::all);
  const char* saved_rt = std::getenv("XDG_RUNTIME_DIR");
  const char* saved_tmp = std::getenv("TMPDIR");
  // Copied because setenv may invalidate what getenv returned. The old pointers serve afterwards
  // just to tell unset from empty.
  const std::string restore_rt = saved_rt ? saved_rt : "", restore_tmp = saved_tmp ? saved_tmp : "";
  ::setenv("XDG_RUNTIME_DIR", open_dir.c_str(), 1);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto got = runtime_dir();
  // Restored before the ASSERT below, which returns from the test when it fails.
  saved_rt ? (void)::setenv("XDG_RUNTIME_DIR", restore_rt.c_str(), 1) : (void)::unsetenv("XDG_RUNTIME_DIR");
  saved_tmp ? (void)::setenv("TMPDIR", restore_tmp.c_str(), 1) : (void)::unsetenv("TMPDIR");
  ASSERT_TRUE(got) << got.error().message;
  // The parent shows that the fallback under TMPDIR was taken, not the open folder.
  EXPECT_EQ(got->parent_path(), tmp);
  // Exactly 0700: the user has full access, group and others none.
  EXPECT_EQ(std::filesystem::status(*got).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::remove_all(base);
}

TEST(Folders, LocalAppDataFollowsTheEnvironment) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string restore = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/somewhere/data", 1);
  auto got = local_app_data();
  if (saved)
    ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(got);
  // The value comes back as it is, although no such folder has to exist.
  EXPECT_EQ(got->string(), "/somewhere/data");
}

}  // namespace
}  // namespace rovuvirod::platform::folders
