// Parking a coroutine until a condition guarded by a mutex holds.
#pragma once

#include <memory>
#include <mutex>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "rovuvirod/common/async/wait_queue.h"

namespace rovuvirod::platform::transport {

using WaitQueue = ::rovuvirod::common::async::detail::WaitQueue;

// Waits until `ready()` (checked under `mu`) holds, parked in `queue`; a
// cancelled wait throws operation_aborted. `owner` keeps the mutex and the
// queue alive. Pass `owner` moved from a named variable and a `ready` with
// trivially destructible captures (GCC 12 destroys temporaries of a co_await
// expression twice).
template <class Owner, class Ready>
asio::awaitable<void> wait_until(std::shared_ptr<Owner> owner, std::mutex& mu, WaitQueue& queue,
                                 Ready ready) {
  std::error_code ec;
  co_await ::rovuvirod::common::async::detail::async_wait_until(
      std::move(owner), mu, queue, std::move(ready), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw std::system_error(ec);
}

}  // namespace rovuvirod::platform::transport
