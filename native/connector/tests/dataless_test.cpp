/*
 * Checks is_dataless against real files: it writes placeholder marks to a scratch file and
 * compares the answers, then uses inotify to show that asking does not open the file. Unmarked,
 * absent, empty and null paths must all answer 0.
 */
#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "rovuvirod/platform/placeholder.h"
#include "rovuvirod_connector.h"

namespace rovuvirod::connector {
namespace {

namespace fs = std::filesystem;
namespace placeholder = platform::placeholder;

TEST(Dataless, AnswersFromThePlaceholderMark) {
  fs::path dir = fs::path(ROVUVIROD_BINARY_ROOT) / ("dataless_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);  // a folder left by an earlier process with the same pid
  fs::create_directories(dir);
  fs::path file = dir / "file";
  std::ofstream(file) << "x";
  // The marks need extended attributes in the user namespace; where the file system refuses them,
  // the test is skipped rather than failed.
  if (::setxattr(file.c_str(), "user.probe", "", 0, 0) != 0) GTEST_SKIP() << "no user attributes here";
  struct Case {
    uint32_t bits;
    int32_t want;
  };
  // Either placeholder bit is enough by itself, and a further bit set beside it does not hide it.
  for (Case c : {Case{placeholder::kAttributeRecallOnDataAccess, 1}, Case{placeholder::kAttributeOffline, 1},
                 Case{placeholder::kAttributeOffline | 0x20, 1}, Case{0x20, 0}, Case{0, 0}}) {
    ASSERT_TRUE(placeholder::write_mark(file, c.bits));
    EXPECT_EQ(is_dataless(file.c_str()), c.want) << c.bits;
  }
  // The check never opens the file (an open would fetch a placeholder's content).
  ASSERT_TRUE(placeholder::write_mark(file, placeholder::kAttributeRecallOnDataAccess));
  // Non-blocking, so that reading an empty queue fails at once instead of hanging. The watch
  // starts after write_mark, whose own access to the file would otherwise be counted.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS), 0);
  EXPECT_EQ(is_dataless(file.c_str()), 1);
  char event[4096];
  EXPECT_LT(::read(watch, event, sizeof event), 0) << "the file was opened";
  { std::ifstream opened(file); }
  // The counter-check: without it, a watch that reports nothing would also pass the test above.
  EXPECT_GT(::read(watch, event, sizeof event), 0) << "the watch sees opens";
  ::close(watch);

  std::ofstream(dir / "plain") << "x";
  EXPECT_EQ(is_dataless((dir / "plain").c_str()), 0);
  EXPECT_EQ(is_dataless((dir / "absent").c_str()), 0);
  EXPECT_EQ(is_dataless(""), 0);
  EXPECT_EQ(is_dataless(nullptr), 0);
  // Called twice because a repeated call must succeed as well.
  EXPECT_EQ(set_dataless_materialization_off(), 0);
  EXPECT_EQ(set_dataless_materialization_off(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rovuvirod::connector
