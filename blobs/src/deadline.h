// Racing a task against a time limit, and starting tasks of their own.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace rovuvirod::blobs {

// The task's result, or none when `limit` passed first (the task is then
// cancelled at its current wait).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> task) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto waiting = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(task) || std::move(waiting));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// The same for a task without a result: true when it finished in time.
inline asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, asio::awaitable<void> task) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto waiting = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(task) || std::move(waiting));
  co_return first.index() == 0;
}

// Starts a task on a strand of its own over `ex`.
template <class Executor>
void spawn_task(const Executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), asio::detached);
}

}  // namespace rovuvirod::blobs
