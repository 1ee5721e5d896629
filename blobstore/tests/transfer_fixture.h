// Helpers of the blob transfer tests: running coroutines step by step on one
// io_context, and bytes from hex.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace rovuvirod::blobstore::testing {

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

inline std::vector<uint8_t> hex_bytes(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  return out;
}

}  // namespace rovuvirod::blobstore::testing
