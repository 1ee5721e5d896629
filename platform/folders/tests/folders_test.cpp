#include "rovuvirod/platform/folders.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace rovuvirod::platform::folders {
namespace {

TEST(Folders, LocalAppDataRule) {
  struct Case {
    const char *xdg, *home, *passwd, *want;
  };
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
  EXPECT_EQ(got->string(), "/somewhere/data");
}

}  // namespace
}  // namespace rovuvirod::platform::folders
