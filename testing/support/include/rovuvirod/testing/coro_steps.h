// Running coroutines step by step on one io_context, for tests that check
// what has and has not happened yet without waiting for real time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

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
// gives its result (rethrowing what it threw). The result comes back through
// the io_context itself, never through another thread: a std::future
// completion may be handed to asio's process-wide thread pool, which a forked
// child (a death test) does not have, and the child then waits forever.
template <class F>
auto run_to_end(F make) {
  using T = typename decltype(make())::value_type;
  asio::io_context io;
  std::exception_ptr error;
  bool finished = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, make(), [&](std::exception_ptr e) {
      error = e;
      finished = true;
    });
    io.run();
    if (error) std::rethrow_exception(error);
    if (!finished) throw std::logic_error("run_to_end: the coroutine never finished");
  } else {
    std::optional<T> value;
    asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value.emplace(std::move(v));
      finished = true;
    });
    io.run();
    if (error) std::rethrow_exception(error);
    if (!finished) throw std::logic_error("run_to_end: the coroutine never finished");
    return std::move(*value);
  }
}

}  // namespace rovuvirod::test_support
