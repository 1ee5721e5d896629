// The page's controller calls relayed by the desktop (trpc_fetch, trpc_abort):
// the page hands over a request as data; the desktop checks that it is meant
// for the controller, moves it onto the controller's origin, sends it with the
// transport secret and answers the status and the body text.
//
// A relayed request with an id can be aborted from any thread, also before
// it was made (the id is then remembered, see TrpcRequests).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::ipc {

// The waits before the first, second and third attempt of one request.
inline constexpr std::array<int, 3> kTrpcRetryDelaysMs = {0, 100, 250};
inline constexpr std::string_view kAborted = "aborted";
// Early aborts remembered below the newest one.
inline constexpr uint64_t kAbortedEarlyWindow = 1024;

struct TrpcFetchArgs {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<uint64_t> request_id;
};

// Reads the argument `args` of `command` from the call's JSON arguments.
common::Result<TrpcFetchArgs> parse_trpc_fetch_args(std::string_view command, std::string_view payload);

// The page's URL moved onto "https://127.0.0.1:{port}" (path and query kept);
// only "localhost" and "127.0.0.1" are taken as the controller's hosts.
common::Result<std::string> rewrite_controller_url(std::string_view url, uint16_t port);
// Names lower-cased, a repeated name's last value kept, in first-seen order.
common::Result<std::vector<http::Header>> header_map_from_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs);
// An HTTP method token (case-sensitive): "invalid HTTP method: {}".
common::Status check_method(std::string_view method);

struct TrpcFetchReply {
  uint16_t status = 0;
  std::string body;
};
// {"status":…,"body":…}
std::string reply_json(const TrpcFetchReply& reply);

// The body as text by the charset of its Content-Type: a byte-order mark
// wins and is removed; UTF-8 and UTF-16 are read, every other label as
// UTF-8; ill-formed parts become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// How one running request is aborted: the retry waits end, the transfer under
// way is cancelled, and the request's outcome is "aborted".
class FetchAbort {
 public:
  void abort();
  bool aborted() const { return stop_.stop_requested(); }
  std::stop_token token() const { return stop_.get_token(); }
  // The transfer under way; an abort cancels it (at once when it came first).
  void started(http::AsyncClient* client, uint64_t id);
  void ended();

 private:
  std::stop_source stop_;
  std::mutex mutex_;
  http::AsyncClient* client_ = nullptr;
  uint64_t id_ = 0;
};

// Up to three attempts while the connection cannot be made (refused,
// unreachable, TLS handshake), after the waits of kTrpcRetryDelaysMs on
// `clock`; any other failure at once. "aborted" once `abort` is.
common::Result<TrpcFetchReply> fetch_with_retry(http::AsyncClient& client, common::Clock& clock,
                                                const http::Request& request, FetchAbort& abort);

// The relayed requests that carry an id, and the ids aborted before their
// request came. One mutex, held only for the map and set steps.
class TrpcRequests {
 public:
  struct Registration {
    std::shared_ptr<FetchAbort> abort;
    uint64_t generation = 0;
  };
  // Registers the request `id`; "aborted" when its abort came first. An
  // older request under the same id is aborted.
  common::Result<Registration> enter(uint64_t id);
  // The request's own clean-up: a newer request under the id stays.
  void leave(uint64_t id, uint64_t generation);
  // trpc_abort.
  void abort(uint64_t id);
  // Every running request aborted, the early aborts forgotten.
  void abort_all();

  std::size_t running() const;
  std::vector<uint64_t> aborted_early() const;

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, Registration> running_;
  uint64_t generation_ = 0;
  std::set<uint64_t> aborted_early_;
};

// The whole relay of one trpc_fetch call.
struct RelayContext {
  std::shared_ptr<http::AsyncClient> client;
  uint16_t port = 0;
  common::Clock* clock = nullptr;
  TrpcRequests* requests = nullptr;
};
common::Result<TrpcFetchReply> trpc_fetch(const RelayContext& context, const TrpcFetchArgs& args);

}  // namespace rovuvirod::desktop::ipc
