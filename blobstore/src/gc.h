// Garbage collection: a mark-and-sweep task that talks to the store through
// its API like any client. Roots are tags and temp tags (and the children of
// hash-sequence roots); every other blob is deleted in batches of 100.
#pragma once

#include <functional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "rovuvirod/blobstore/api.h"

namespace rovuvirod::blobstore::gc {

struct Event {
  enum class Kind : uint8_t { debug, warning, error } kind;
  std::string text;
};

// One collection; events go to `sink` as they happen.
asio::awaitable<Status> collect(const StoreClient& c, std::vector<Hash>& live,
                                const std::function<void(const Event&)>& sink);

// The collector task; dropping the handle stops it.
class Handle {
 public:
  explicit Handle(common::async::Sender<char> stop) : stop_(std::move(stop)) {}

 private:
  common::async::Sender<char> stop_;
};
Handle start(asio::any_io_executor ex, const StoreClient& c, GcOptions options);

}  // namespace rovuvirod::blobstore::gc
