#include "rovuvirod/testing/coro_steps.h"

#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace rovuvirod::test_support {
namespace {

asio::awaitable<int> seven() {
  co_return 7;
}

// A coroutine that never suspends hands its result back on the calling
// thread. A forked child has none of its parent's threads, so a result sent
// to a thread pool the parent started would never arrive there.
TEST(RunToEnd, DeliversInAChildForkedAfterAnEarlierRun) {
  ASSERT_EQ(run_to_end(seven), 7);
  EXPECT_EXIT(
      {
        ::alarm(20);  // a lost result ends the child by signal, not with 0
        ::_exit(run_to_end(seven) == 7 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RunToEnd, RunsVoidCoroutinesAndRethrowsWhatTheyThrow) {
  int steps = 0;
  run_to_end([&]() -> asio::awaitable<void> {
    ++steps;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++steps;
  });
  EXPECT_EQ(steps, 2);
  EXPECT_THROW(run_to_end([]() -> asio::awaitable<int> {
                 throw std::runtime_error("broken");
                 co_return 0;
               }),
               std::runtime_error);
}

}  // namespace
}  // namespace rovuvirod::test_support
