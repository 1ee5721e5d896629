// The controller's hydrate requests: queued by item and location, run on two
// workers, the placeholder placed when it is missing and hydrated whole, and
// every outcome reported.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "file_streaming/live/live.h"

namespace rovuvirod::desktop::file_streaming {

struct HydrateRequest {
  std::string attempt;
  std::optional<std::string> content_version;
  std::string item_id;
  std::string key;
  std::optional<std::string> path;
};
// The data of a "hydrate" event; an error names what makes it unusable.
common::Result<HydrateRequest> read_hydrate(const nlohmann::json& data);

struct HydrateOutcome {
  enum class Result : uint8_t { Absent, Failed, Hydrated, Local } result = Result::Absent;
  std::string message;
};
std::string_view result_name(HydrateOutcome::Result result);  // "Absent", ...

// Finds, places when needed, and hydrates the placeholder a request names.
HydrateOutcome handle_hydrate(live::LiveRoots& roots, const HydrateRequest& request,
                              const std::function<void()>& wake_all);
// The fileStreaming.hydrated body of an outcome.
std::string hydration_body(const HydrateRequest& request, const HydrateOutcome& outcome);

// Pending requests (one per item and location, the latest values winning)
// and the two workers "file-streaming-hydrate-0" and "-1", started by the
// first request.
class HydrateQueue {
 public:
  using Handler = std::function<HydrateOutcome(const HydrateRequest&)>;
  using Reporter = std::function<void(const HydrateRequest&, const HydrateOutcome&)>;
  HydrateQueue(Handler handler, Reporter reporter);
  ~HydrateQueue();  // the workers end after the request they run
  HydrateQueue(const HydrateQueue&) = delete;
  HydrateQueue& operator=(const HydrateQueue&) = delete;

  void queue(HydrateRequest request);

 private:
  void work();
  Handler handler_;
  Reporter reporter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<HydrateRequest> pending_;
  std::set<std::pair<std::string, std::string>> in_flight_;
  bool closed_ = false;
  bool started_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace rovuvirod::desktop::file_streaming
