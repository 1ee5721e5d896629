/*
 * Tests the path from a target to a started program. Most cases pass in a runner of their own,
 * which records the call or returns an error, so no browser opens. The last one calls the real
 * runner directly with a harmless program and with a path that does not exist.
 */
#include "rovuvirod/platform/browser.h"

#include <gtest/gtest.h>

#include <vector>

namespace rovuvirod::platform::browser {
namespace {

TEST(Browser, TargetGoesToTheHandlerAsOneArgument) {
  std::vector<std::vector<std::string>> calls;
  const Runner record = [&](std::span<const std::string> argv) -> common::Status {
    calls.emplace_back(argv.begin(), argv.end());
    return {};
  };
  // The URL is full of characters a shell would act on; it must arrive unchanged as a single
  // argument.
  const std::string url = "https://id.example/authorize?a=1&b=$(touch x);`id` 'q'";
  ASSERT_TRUE(open_with_system_handler(url, record));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"xdg-open", url}));
}

TEST(Browser, RefusesTargetsTheHandlerCouldMisread) {
  for (std::string_view bad : {std::string_view(""), std::string_view("--help"), std::string_view("-x"),
                               std::string_view("https://a.example/\nb"), std::string_view("x\x7f")}) {
    bool ran = false;
    const auto opened = open_with_system_handler(bad, [&](std::span<const std::string>) -> common::Status {
      ran = true;
      return {};
    });
    EXPECT_FALSE(opened) << bad;
    // An error alone is not enough: the target must be refused before the runner is reached.
    EXPECT_FALSE(ran) << bad;
  }
}

TEST(Browser, RunnerErrorsReachTheCaller) {
  const auto opened = open_with_system_handler("https://a.example/", [](std::span<const std::string>) {
    return common::Status(common::fail(common::ErrorKind::not_found, "no handler"));
  });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "no handler");
}

TEST(Browser, SpawnsRealProgramsWithoutAShell) {
  const std::vector<std::string> ok = {"true"};
  EXPECT_TRUE(spawn_detached(ok));
  const std::vector<std::string> missing = {"/nonexistent/rovuvirod-no-such-handler"};
  EXPECT_FALSE(spawn_detached(missing));
}

}  // namespace
}  // namespace rovuvirod::platform::browser
