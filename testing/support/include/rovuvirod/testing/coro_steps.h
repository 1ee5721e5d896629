// Running coroutines step by step on one io_context, for tests that check
// what has and has not happened yet without waiting for real time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <optional>

namespace rovuvirod::test_support {

// Runs every handler that is ready, however often the context ran dry before.
inline void drive(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Spawns a task whose result lands in the returned slot; drive() runs it.
template <class T>
std::shared_ptr<std::optional<T>> spawn(asio::io_context& io, asio::awaitable<T> task) {
  auto slot = std::make_shared<std::optional<T>>();
  asio::co_spawn(
      io,
      [](asio::awaitable<T> t, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
        out->emplace(co_await std::move(t));
      }(std::move(task), slot),
      asio::detached);
  return slot;
}

// Runs the coroutine that `make` returns to its end on a fresh io_context and
// gives its result (rethrowing what it threw).
template <class F>
auto run_to_end(F make) {
  asio::io_context io;
  auto result = asio::co_spawn(io, make(), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace rovuvirod::test_support
