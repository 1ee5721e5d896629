#include "rovuvirod/common/blocking_channel.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace rovuvirod::common {
namespace {

using namespace std::chrono_literals;
using Received = ChannelReceiver<std::string>::Received;

TEST(BlockingChannel, QueuedMessagesOutliveTheSendersAndEndInNone) {
  auto [first, receiver] = make_channel<std::string>();
  ChannelSender<std::string> second = first;
  std::thread writer([s = std::move(second)]() mutable {
    EXPECT_TRUE(s.send("b"));
    EXPECT_TRUE(s.send("c"));
  });
  EXPECT_TRUE(first.send("a"));
  first.reset();
  EXPECT_FALSE(first.send("lost"));  // an empty sender
  writer.join();
  std::string got;
  while (auto m = receiver.receive()) got += *m;
  EXPECT_TRUE(got == "abc" || got == "bca") << got;
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(BlockingChannel, ClosingTheReceiverRefusesSendsAndDropsTheQueue) {
  auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
  auto held = std::make_shared<int>(1);
  ASSERT_TRUE(sender.send(held));
  receiver.close();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(sender.send(held));
}

TEST(BlockingChannel, TimedReceiveOnAClock) {
  ManualClock clock;
  auto [sender, receiver] = make_channel<std::string>();
  std::string out;
  const auto deadline = clock.steady_now() + 5s;

  std::thread waiter(
      [&, r = &receiver] { EXPECT_EQ(r->receive(clock, deadline, out), Received::timed_out); });
  clock.wait_for_sleepers(1);
  clock.advance(5s);
  waiter.join();

  std::thread reader([&, r = &receiver] {
    EXPECT_EQ(r->receive(clock, std::nullopt, out), Received::item);
    EXPECT_EQ(out, "late");
  });
  clock.wait_for_sleepers(1);
  ASSERT_TRUE(sender.send("late"));  // wakes the waiter without moving time
  reader.join();

  std::stop_source stop;
  std::thread stopped([&, r = &receiver] {
    EXPECT_EQ(r->receive(clock, std::nullopt, out, stop.get_token()), Received::stopped);
  });
  clock.wait_for_sleepers(1);
  stop.request_stop();
  stopped.join();

  sender.reset();
  EXPECT_EQ(receiver.receive(clock, std::nullopt, out), Received::closed);
}

}  // namespace
}  // namespace rovuvirod::common
