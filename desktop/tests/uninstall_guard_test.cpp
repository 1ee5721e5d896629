// The deletion guard: which targets lie strictly inside an allowed folder,
// the planner's refusals in their order, and links on the way.
#include "lifecycle/uninstall_guard.h"

#include <gtest/gtest.h>

#include <fstream>

#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop::uninstall {
namespace {

constexpr std::string_view kId = "com.rovuvirod.RovuvirodDesktop";

// A target is inside when the root's components are a true prefix of its own. "user2" shares the
// text of "user" but is another component, and a target equal to the root is not strictly inside,
// with or without a trailing separator.
TEST(StrictlyInside, WindowsComponentsAreComparedNotText) {
  const std::string root = R"(C:\Users\user)";
  struct Case {
    const char* target;
    bool inside;
  };
  const Case cases[] = {
      {R"(C:\Users\user\AppData\Local\com.rovuvirod.RovuvirodDesktop)", true},
      {R"(C:\Users\user)", false},
      {R"(C:\Users\user\)", false},
      {"C:/Users/user", false},
      {R"(C:\Users\user2\x)", false},
      {R"(c:\Users\user\x)", true},
      {R"(C:\users\user\x)", false},
      {R"(\\?\C:\Users\user\x)", false},
      {R"(C:\Users\user\..\other)", true},  // ".." is not resolved here
      {"C:/Users//user/./x/", true},
      {R"(\\.\C:\Users\user\x)", false},
      {R"(Users\user\x)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_strictly_inside(c.target, root, PathStyle::windows), c.inside) << c.target;
}

TEST(StrictlyInside, ShallowOrRelativeRootsContainNothing) {
  // A root needs an absolute start and at least two components below it. In \\server\share\one the
  // server and share are the prefix, which leaves one component, too few; adding "two" makes the
  // root valid in the next check.
  for (const char* root :
       {R"(C:\)", R"(C:\Users)", R"(\\server\share\one)", R"(Users\user)", R"(C:Users\user)"})
    EXPECT_FALSE(is_strictly_inside(R"(C:\Users\user\x\y)", root, PathStyle::windows)) << root;
  EXPECT_TRUE(
      is_strictly_inside(R"(\\server\share\one\two\x)", R"(//server/share/one/two)", PathStyle::windows));
  EXPECT_TRUE(
      is_strictly_inside(R"(\\?\UNC\server\share\a\b\c)", R"(\\?\UNC\server\share\a\b)", PathStyle::windows));
  EXPECT_FALSE(is_strictly_inside(R"(\\?\C:\a\b/c)", R"(\\?\C:\a\b\c)", PathStyle::windows));
  // An empty list of roots allows nothing.
  EXPECT_FALSE(inside_allowed_roots("/home/u/x", {}, PathStyle::posix));
  EXPECT_TRUE(is_strictly_inside("/home/u/.local/x", "/home/u", PathStyle::posix));
  EXPECT_FALSE(is_strictly_inside("/home/u", "/home/u/", PathStyle::posix));
  EXPECT_FALSE(is_strictly_inside("/home/x", "/home", PathStyle::posix));
}

TEST(RemovalRefusal, TestsRunInOrderAndTheFirstFailureSpeaks) {
  // The second root lies inside the first; a target needs to be inside just one of them.
  const std::vector<std::string> roots = {R"(C:\Users\u)", R"(C:\Users\u\AppData\Local)"};
  const std::string inside = R"(C:\Users\u\AppData\Local\)";
  struct Case {
    std::string_view id;
    std::string target;
    std::string_view reason;  // empty: allowed
  };
  // An id needs three or more non-empty parts without an underscore. The folder must carry the id
  // exactly, or the id, a dot and more text: ".x" passes, a bare "." does not. "C:\" also lies
  // outside the roots, yet the missing name is what gets reported.
  const Case cases[] = {
      {kId, inside + std::string(kId), ""},
      {kId, inside + std::string(kId) + ".x", ""},
      {kId, inside + std::string(kId) + ".", kNotOurName},
      {kId, inside + "com.rovuvirod.rovuvirodDesktop", kNotOurName},
      {"com.rovuvirod", inside + "com.rovuvirod", kBadBundleId},
      {"com..rovuvirod.x", inside + "com..rovuvirod.x", kBadBundleId},
      {".com.rovuvirod", inside + ".com.rovuvirod", kBadBundleId},
      {"com.rov_uvirod.x", inside + "com.rov_uvirod.x", kBadBundleId},
      {kId, R"(C:\Users\u\AppData\..\)" + std::string(kId), kNotNormalized},
      {kId, R"(AppData\)" + std::string(kId), kNotNormalized},
      {kId, R"(C:\)", kNoName},
      {kId, R"(D:\)" + std::string(kId), kOutsideRoots},
  };
  for (const auto& c : cases) {
    const auto refusal = removal_refusal(c.id, c.target, roots, PathStyle::windows, false);
    if (c.reason.empty()) {
      EXPECT_FALSE(refusal) << c.target << ": " << *refusal;
    } else {
      ASSERT_TRUE(refusal) << c.target;
      // Comparing the whole message shows which test refused, not merely that one did.
      EXPECT_EQ(*refusal, refusal_message(c.target, c.reason));
    }
  }
  // A byte that is not valid UTF-8 appears in the message as U+FFFD, encoded EF BF BD.
  EXPECT_EQ(refusal_message("/a/\xFF", "no name"), "refusing to delete /a/\xEF\xBF\xBD: no name");
}

TEST(RemovalRefusal, ALinkBelowTheRootIsRefusedAndNeverFollowed) {
  test_support::TempDir dir;
  const auto home = dir.path() / "home" / "u";
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(home / "real" / std::string(kId));
  std::filesystem::create_directories(elsewhere / std::string(kId));
  std::ofstream(elsewhere / std::string(kId) / "precious") << "keep";
  std::filesystem::create_directory_symlink(elsewhere, home / "linked");
  // The name is the id plus ".l", which the name rule accepts, so the link is the one thing left
  // to refuse. Here the target itself is the link; in the other case its parent is.
  std::filesystem::create_directory_symlink(elsewhere / std::string(kId),
                                            home / "real" / (std::string(kId) + ".l"));
  const std::vector<std::string> roots = {home.string()};

  EXPECT_FALSE(removal_refusal(kId, (home / "real" / std::string(kId)).string(), roots));
  // A path that does not exist holds no link and is not refused.
  EXPECT_FALSE(removal_refusal(kId, (home / "absent" / std::string(kId)).string(), roots));
  for (const auto& linked : {home / "linked" / std::string(kId), home / "real" / (std::string(kId) + ".l")}) {
    const auto refusal = removal_refusal(kId, linked.string(), roots);
    ASSERT_TRUE(refusal) << linked;
    EXPECT_EQ(*refusal, refusal_message(linked.string(), kLinkOnTheWay));
  }
  EXPECT_TRUE(std::filesystem::exists(elsewhere / std::string(kId) / "precious"));
}

}  // namespace
}  // namespace rovuvirod::desktop::uninstall
