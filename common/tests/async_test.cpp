/*
 * Exercises the coroutine channel, oneshot, request and watch primitives through their visible
 * results: order, capacity, closing and cancellation. Many tests run on one io_context, where
 * timers and posts decide which coroutine gets its turn next; two use a thread pool to check
 * ordering under real concurrency. Receive loops end only when the last sender is gone, so tests
 * move or reset their own sender handles before expecting an end.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <numeric>
#include <string>
#include <thread>

#include "rovuvirod/common/async/channel.h"
#include "rovuvirod/common/async/request.h"
#include "rovuvirod/common/async/watch.h"

namespace rovuvirod::common::async {
namespace {

using namespace asio::experimental::awaitable_operators;

// Drives f and the coroutines it spawns on io from the calling thread, then hands back f's result
// or rethrows its exception. restart() clears the stopped state so that the context could be run
// again.
template <class F>
auto run(asio::io_context& io, F f) {
  auto fut = asio::co_spawn(io, std::move(f), asio::use_future);
  io.run();
  io.restart();
  return fut.get();
}

TEST(Channel, EndsWhenTheLastSenderGoesAndKeepsOrder) {
  asio::io_context io;
  auto got = run(io, []() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = channel<int>(2);
    auto tx2 = tx;
    // The lambda has no captures and takes its state as parameters, which live in the coroutine
    // frame. Captures would live in the temporary closure, gone before the coroutine finishes.
    // Moving both senders leaves none here to keep the channel open.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Sender<int> a, Sender<int> b) -> asio::awaitable<void> {
          for (int i = 0; i < 5; ++i) co_await a.send(i);  // waits for room after 2
          // Dropping one of two senders must not end the stream: 100 still has to arrive through
          // b.
          a.reset();
          co_await b.send(100);
        }(std::move(tx), std::move(tx2)),
        asio::detached);
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 100}));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  asio::io_context io;
  bool sent = run(io, []() -> asio::awaitable<bool> {
    auto [tx, rx] = channel<int>(1);
    // Fills the single place, so the send of 2 below has to wait.
    co_await tx.send(1);
    bool ok = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Sender<int> t, bool& result) -> asio::awaitable<void> { result = co_await t.send(2); }(tx, ok),
        asio::detached);
    // Gives the spawned sender time to run and park before the receiver goes away.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    rx.reset();  // the waiting sender is woken and fails
    // The timer has already expired, so this wait completes without a new delay, yet still passes
    // through the executor and lets the woken sender run.
    co_await t.async_wait(asio::use_awaitable);
    int item = 3;
    EXPECT_EQ(tx.try_send(item), TrySend::closed);
    co_return ok;
  });
  EXPECT_FALSE(sent);
}

// The final {7} covers both errors: a lost item would give an empty list, and one delivered twice
// would give {7, 7}.
TEST(Channel, CancelledReceiveLosesNoItem) {
  asio::io_context io;
  auto got = run(io, []() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(4);
    asio::steady_timer timer(ex, std::chrono::milliseconds(2));
    // The timer wins; the parked receive is cancelled.
    auto first = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    int v = 7;
    EXPECT_EQ(tx.try_send(v), TrySend::sent);
    // Both ready: whichever wins, the item is received exactly once.
    asio::steady_timer now(ex, std::chrono::milliseconds(0));
    co_await now.async_wait(asio::use_awaitable);
    std::vector<int> out;
    auto second = co_await (rx.recv() || now.async_wait(asio::use_awaitable));
    // If the timer won instead, 7 must still be in the channel for the loop below to find.
    if (second.index() == 0) out.push_back(*std::get<0>(second));
    // Without this the draining loop would wait forever once the channel is empty.
    tx.reset();
    while (auto x = co_await rx.recv()) out.push_back(*x);
    co_return out;
  });
  EXPECT_EQ(got, std::vector<int>{7});
}

// Eight producers contend for three places. Items from different producers may interleave freely,
// so order is checked per producer only.
TEST(Channel, ManyProducersOnAPoolKeepPerProducerOrder) {
  asio::thread_pool pool(4);
  auto [tx, rx] = channel<std::pair<int, int>>(3);
  constexpr int kProducers = 8, kItems = 500;
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        asio::make_strand(pool),
        [](Sender<std::pair<int, int>> s, int p) -> asio::awaitable<void> {
          for (int i = 0; i < kItems; ++i) co_await s.send({p, i});
        }(tx, p),
        asio::detached);
  }
  // Each producer holds its own copy; dropping this one lets the receiver see the end once they
  // finish.
  tx.reset();
  auto fut = asio::co_spawn(
      asio::make_strand(pool),
      [](Receiver<std::pair<int, int>> r) -> asio::awaitable<bool> {
        std::vector<int> next(kProducers, 0);
        int total = 0;
        while (auto v = co_await r.recv()) {
          // next[p] is the number expected from producer p, so a gap, repeat or swap shows at
          // once. Items missing from a producer's tail show only in the total of 4000.
          if (v->second != next[v->first]++) co_return false;
          ++total;
        }
        co_return total == kProducers* kItems;
      }(std::move(rx)),
      asio::use_future);
  EXPECT_TRUE(fut.get());
  pool.join();
}

TEST(Channel, RunsMoveInOrderWithinTheCapacity) {
  asio::io_context io;
  auto got = run(io, []() -> asio::awaitable<std::pair<std::vector<std::vector<int>>, bool>> {
    auto [tx, rx] = channel<int>(3);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Sender<int> s) -> asio::awaitable<void> {
          // Ten items exceed the capacity of three, so the run cannot go in at once. send_many
          // takes the vector by reference and leaves it empty when everything was sent.
          std::vector<int> items{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
          (void)co_await s.send_many(items);  // three at a time, as room frees up
          EXPECT_TRUE(items.empty());
        }(std::move(tx)),
        asio::detached);
    std::vector<std::vector<int>> runs;
    for (;;) {
      std::vector<int> r;
      // At most two items per call; false means that the channel has ended, not that it is
      // momentarily empty.
      bool more = co_await rx.recv_many(r, 2);
      if (!more) break;
      runs.push_back(std::move(r));
    }
    // Once the receiver is gone, a run is refused.
    auto [tx2, rx2] = channel<int>(3);
    rx2.reset();
    std::vector<int> late{1, 2};
    bool sent = co_await tx2.send_many(late);
    co_return std::make_pair(std::move(runs), sent);
  });
  std::vector<int> flat;
  for (auto& r : got.first) {
    EXPECT_FALSE(r.empty());
    EXPECT_LE(r.size(), 2u);
    flat.insert(flat.end(), r.begin(), r.end());
  }
  EXPECT_EQ(flat, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Ten runs would mean one item per call, so fewer proves that at least one call returned two.
  EXPECT_LT(got.first.size(), 10u) << "items waiting together are taken together";
  EXPECT_FALSE(got.second);
}

TEST(Channel, TrySendManyMovesWhatFitsAndKeepsTheRest) {
  auto [tx, rx] = channel<int>(3);
  int one = 0;
  EXPECT_EQ(tx.try_send(one), TrySend::sent);
  std::vector<int> items{1, 2, 3, 4};
  // A value no call here should produce, so the check below shows that the count was really
  // written.
  std::size_t sent = 9;
  // full can still mean partial progress: one of three places is taken, so 1 and 2 go in while 3
  // and 4 stay with the caller.
  EXPECT_EQ(tx.try_send_many(items, sent), TrySend::full);
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(items, (std::vector<int>{3, 4}));  // what did not fit stays, in order
  for (int want = 0; want < 3; ++want) EXPECT_EQ(rx.try_recv(), want);
  EXPECT_EQ(tx.try_send_many(items, sent), TrySend::sent);
  EXPECT_EQ(sent, 2u);
  EXPECT_TRUE(items.empty());
  rx.reset();
  std::vector<int> late{5};
  // A closed channel reports zero sent and leaves the items with the caller, unlike the partial
  // send above.
  EXPECT_EQ(tx.try_send_many(late, sent), TrySend::closed);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(late, (std::vector<int>{5}));
}

// The queue keeps its order when it grows while its items wrap around the
// end of its room, and when it empties and fills again.
TEST(Channel, OrderHoldsAsTheQueueGrowsAndWraps) {
  auto [tx, rx] = channel<std::string>(40);
  int next_in = 0, next_out = 0;
  auto put = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::string v = std::to_string(next_in++);
      // Inside a lambda, ASSERT_EQ leaves only that lambda; the test itself carries on.
      ASSERT_EQ(tx.try_send(v), TrySend::sent);
    }
  };
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(rx.try_recv(), std::to_string(next_out++));
  };
  // The number waiting goes 6, 1, 9, 6, 36, 0, 40, 0, so it reaches the capacity of 40 but never
  // exceeds it, and each put must succeed. Consecutive numbers make any misplaced item visible.
  put(6), take(5), put(8), take(3), put(30), take(36), put(40), take(40);
  // The sender is still alive, so nullopt here means empty rather than ended.
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  std::string late = "late";
  EXPECT_EQ(tx.try_send(late), TrySend::sent);
  rx.reset();  // drops what waits
  EXPECT_EQ(tx.try_send(late), TrySend::closed);
}

// A run that waits for room goes on once the rest of it, or half the
// channel, fits: a receiver that takes one item from the full channel does
// not wake it, one that takes the rest does.
TEST(Channel, AWaitingRunGoesOnOnceHalfTheChannelIsFree) {
  asio::io_context io;
  // The run fills four places and waits. After recv takes 0, one place is free, below half of
  // four, so the sender stays parked and three items remain. Draining those lets it continue with
  // the next four, giving three rounds of 1 + 3 for the twelve items.
  auto got = run(io, []() -> asio::awaitable<std::pair<std::vector<int>, std::vector<size_t>>> {
    auto [tx, rx] = channel<int>(4);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](Sender<int> s) -> asio::awaitable<void> {
          std::vector<int> items(12);
          std::iota(items.begin(), items.end(), 0);
          (void)co_await s.send_many(items);
        }(std::move(tx)),
        asio::detached);
    std::vector<int> items;
    std::vector<size_t> left;  // waiting after one was taken and the sender had its turn
    while (auto v = co_await rx.recv()) {
      items.push_back(*v);
      // Each post sends this coroutine to the back of the executor's queue, so a sender that had
      // been woken would refill the channel before the count. That would show as more than three
      // left.
      for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
      size_t n = 0;
      while (auto w = rx.try_recv()) items.push_back(*w), ++n;
      left.push_back(n);
    }
    co_return std::make_pair(std::move(items), std::move(left));
  });
  std::vector<int> all(12);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(got.first, all);
  EXPECT_EQ(got.second, (std::vector<size_t>{3, 3, 3}));
}

// A single send parked beside a waiting run goes as soon as one place is
// free, not when the run's room is.
TEST(Channel, ASingleSendIsNotHeldBackByAWaitingRun) {
  asio::io_context io;
  auto got = run(io, []() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = channel<int>(4);
    auto ex = co_await asio::this_coro::executor;
    // Spawned before the single sender so that its first four items fill the channel and 100 has
    // to park. It gets a copy of tx; the second spawn takes the original, leaving no sender in the
    // receiving coroutine.
    asio::co_spawn(
        ex,
        [](Sender<int> s) -> asio::awaitable<void> {
          std::vector<int> items(10);
          std::iota(items.begin(), items.end(), 0);
          (void)co_await s.send_many(items);
        }(tx),
        asio::detached);
    asio::co_spawn(
        ex, [](Sender<int> s) -> asio::awaitable<void> { (void)co_await s.send(100); }(std::move(tx)),
        asio::detached);
    std::vector<int> items;
    while (auto v = co_await rx.recv()) {
      items.push_back(*v);
      // Lets a woken sender use the freed place before the next item is taken; otherwise the order
      // would not show who was woken first.
      for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    }
    co_return items;
  });
  // Taking 0 frees one place, which 100 takes behind 1, 2 and 3. The run needs two free places, so
  // 4 comes after it.
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 100, 4, 5, 6, 7, 8, 9}));
}

// Combines batch sends and batch receives across threads. Batches of seven exceed the capacity of
// five, so a batch may be split and mixed with others, but each producer's numbers must still rise
// by one.
TEST(Channel, ManySendersInRunsKeepPerSenderOrderAcrossThreads) {
  asio::thread_pool pool(4);
  auto [tx, rx] = channel<std::pair<int, int>>(5);
  constexpr int kProducers = 4, kItems = 600;
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        asio::make_strand(pool),
        [](Sender<std::pair<int, int>> s, int p) -> asio::awaitable<void> {
          std::vector<std::pair<int, int>> run;
          for (int i = 0; i < kItems; ++i) {
            run.emplace_back(p, i);
            // The second condition flushes the tail: 600 is 85 batches of 7 plus 5. Reusing run
            // relies on send_many emptying it; leftovers would be sent again.
            if (run.size() == 7 || i + 1 == kItems) co_await s.send_many(run);
          }
        }(tx, p),
        asio::detached);
  }
  tx.reset();
  auto fut = asio::co_spawn(
      asio::make_strand(pool),
      [](Receiver<std::pair<int, int>> r) -> asio::awaitable<int> {
        std::vector<int> next(kProducers, 0);
        int total = 0;
        std::vector<std::pair<int, int>> got;
        for (;;) {
          // Keeps items checked in an earlier round from being counted again.
          got.clear();
          bool more = co_await r.recv_many(got, 16);
          if (!more) break;
          for (auto& [p, i] : got) {
            // -1 can never equal the expected 2400, so an order error fails the same check as a
            // lost item.
            if (i != next[p]++) co_return -1;
            ++total;
          }
        }
        co_return total;
      }(std::move(rx)),
      asio::use_future);
  EXPECT_EQ(fut.get(), kProducers * kItems);
  pool.join();
}

TEST(Oneshot, DroppedSenderGivesNone) {
  asio::io_context io;
  auto got = run(io, []() -> asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
    auto [s1, r1] = oneshot<int>();
    auto [s2, r2] = oneshot<int>();
    // Sent before anyone receives, so the value has to be kept until r1.recv() below.
    EXPECT_TRUE(s1.send(5));
    { auto gone = std::move(s2); }
    co_return std::make_pair(co_await r1.recv(), co_await r2.recv());
  });
  EXPECT_EQ(got.first, 5);
  EXPECT_EQ(got.second, std::nullopt);
}

// An actor that answers "ping" with its length, drops the reply of "drop"
// unanswered and ends at "stop".
asio::awaitable<void> answerer(Receiver<std::pair<std::string, OneshotSender<size_t>>> rx) {
  while (auto request = co_await rx.recv()) {
    if (request->first == "stop") co_return;
    if (request->first != "drop") request->second.send(request->first.size());
  }
}

TEST(Request, RepliesAndTheTwoWaysOfFailing) {
  asio::io_context io;
  using Command = std::pair<std::string, OneshotSender<size_t>>;
  auto got = run(io, []() -> asio::awaitable<std::vector<Reply<size_t>>> {
    auto ends = channel<Command>(4);
    Sender<Command> tx = std::move(ends.first);
    asio::co_spawn(co_await asio::this_coro::executor, answerer(std::move(ends.second)), asio::detached);
    std::vector<Reply<size_t>> out;
    for (const char* text : {"ping", "drop", "stop", "ping"}) {
      std::string word = text;
      // The callback receives the reply end and wraps it in a Command, so the actor alone decides
      // whether it is used or dropped. Each request is awaited before the next, which fixes the
      // order of results.
      out.push_back(co_await request<size_t>(tx, [&](OneshotSender<size_t> reply) {
        return Command{word, std::move(reply)};
      }));
    }
    co_return out;
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], Reply<size_t>(4));
  EXPECT_EQ(got[1], Reply<size_t>(std::unexpected(RequestFailure::no_reply)));
  // "stop" is taken and never answered; afterwards nothing takes requests.
  EXPECT_EQ(got[2], Reply<size_t>(std::unexpected(RequestFailure::no_reply)));
  EXPECT_EQ(got[3], Reply<size_t>(std::unexpected(RequestFailure::not_sent)));
}

// The cell keeps only the latest value, so an observer may skip intermediate ones: 1 is
// overwritten before the observer gets a turn, and it sees 2 and then 3.
TEST(WatchCell, ObserverSeesLatestAndClose) {
  asio::io_context io;
  auto got = run(io, []() -> asio::awaitable<std::vector<int>> {
    auto cell = std::make_shared<WatchCell<int>>(0);
    // Taken before the writer starts, so its first changes count as new.
    uint64_t version = cell->version();
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<WatchCell<int>> c) -> asio::awaitable<void> {
          c->modify([](int& v) { v = 1; });
          c->modify([](int& v) { v = 2; });
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
          c->modify([](int& v) { v = 3; });
          // Lets the observer read 3 before the close; the timer has expired, so this only yields
          // a turn.
          co_await t.async_wait(asio::use_awaitable);
          c->close();
        }(cell),
        asio::detached);
    std::vector<int> seen;
    while (co_await cell->changed(version)) {
      // Taking the version before the value means that a change between the two would be reported
      // again rather than missed.
      version = cell->version();
      seen.push_back(cell->read([](const int& v) { return v; }));
    }
    co_return seen;
  });
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace rovuvirod::common::async
