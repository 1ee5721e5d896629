// The page's subscriptions to the controller's event streams: one request
// per subscription, never retried, its events forwarded to the page as they
// are decoded until the stream ends, fails or is closed. Every failure is
// the subscription's last message, {"event":"__error","data":…,"id":null}.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http_client.h"
#include "ipc/relay.h"

namespace rovuvirod::desktop::ipc {

// Sends one message to the page; false once the page is gone.
using ChannelSend = std::function<bool(const std::string& message)>;

// "404 Not Found"; "<unknown status code>" after the number for others.
std::string status_line(int status);

// Runs one subscription to its end on the calling thread.
void run_subscription(http::AsyncClient& client, http::Request request, const ChannelSend& send,
                      FetchAbort& abort);

// The open subscriptions. Ids count from 0 and are never reused in a run;
// an entry stays until it is closed, also after its stream ended.
class TrpcSubscriptions {
 public:
  uint64_t next_id() { return next_id_.fetch_add(1); }
  void add(uint64_t id, std::shared_ptr<FetchAbort> abort);
  // Ends the subscription without a further message; unknown ids are fine.
  void close(uint64_t id);
  void abort_all();
  std::size_t size() const;

 private:
  std::atomic<uint64_t> next_id_{0};
  mutable std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<FetchAbort>> streams_;
};

}  // namespace rovuvirod::desktop::ipc
