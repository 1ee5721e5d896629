/*
 * Takes a request for one item's bytes from event data to a reported outcome. read_hydrate builds
 * the request, HydrateQueue merges duplicates and hands requests to its worker threads, and each
 * worker calls the handler and then the reporter without holding the queue's lock. handle_hydrate
 * looks for the placeholder at the requested path, has the item placed at most once when it is
 * missing or wrong, and then asks the platform to fill it.
 */
#include "file_streaming/hydrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "rovuvirod/common/log.h"
#include "rovuvirod/common/thread.h"

namespace rovuvirod::desktop::file_streaming {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Result = HydrateOutcome::Result;
constexpr std::string_view kTarget = "rovuvirod_desktop_lib::file_streaming";

// A missing field and a null one both succeed with an empty optional; a value of another type is
// an error.
common::Result<std::optional<std::string>> optional_text(const Json& data, const char* name) {
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return common::fail(common::ErrorKind::invalid_argument, fmt::format("invalid type for `{}`", name));
  return std::optional<std::string>(it->get<std::string>());
}

// Strictly below `root`, compared component by component.
bool strictly_below(const fs::path& path, const fs::path& root) {
  // With root /share, the path /share/a is below it, /share itself is not, and /shared/a is not,
  // because whole components are compared rather than text prefixes.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end() && !p->empty();
}

HydrateOutcome decide(live::LiveRoots& roots, const HydrateRequest& request,
                      const std::function<void()>& wake_all) {
  auto engines = live::served_engines(roots);
  if (!request.path) return {Result::Absent, "no path under a served root"};
  const fs::path requested(*request.path);
  // The comparison with the roots does not resolve "..", so /share/../x would count as below
  // /share; such paths are turned away first.
  const bool dotdot = std::ranges::any_of(requested, [](const fs::path& c) { return c == ".."; });
  if (!requested.is_absolute() || dotdot) return {Result::Absent, "no path under a served root"};
  auto engine =
      std::ranges::find_if(engines, [&](const auto& e) { return strictly_below(requested, e->root_path); });
  if (engine == engines.end()) return {Result::Absent, "no path under a served root"};
  auto& e = **engine;
  auto& platform = *e.platform;
  // Set once place_item has given a path. From then on a mismatch returns Absent instead of asking
  // for another placement, so the loop below runs at most twice.
  bool listed = false;
  fs::path p = requested;
  for (;;) {
    bool place = false;
    auto attributes = platform.file_attributes(p);
    if (!attributes) {
      if (listed) return {Result::Absent, fmt::format("no placeholder at {} after listing", p.string())};
      place = true;
    } else if (!live::is_cloud_placeholder(platform, p)) {
      if (listed) return {Result::Absent, fmt::format("{} is not a placeholder", p.string())};
      place = true;
    } else if (auto reading = live::read_identity_at(platform, p)) {
      if (reading->identity.item_id != request.item_id) {
        if (listed) return {Result::Absent, fmt::format("{} is not a placeholder", p.string())};
        place = true;
      } else if (request.content_version && *request.content_version != reading->identity.content_version) {
        if (listed)
          return {Result::Absent,
                  fmt::format("the placeholder at {} is not yet at the firing's version", p.string())};
        // The placeholder carries another version than the request names. The engines are woken
        // and the item is placed again; the second pass reports Absent if the version still
        // differs.
        if (wake_all) wake_all();
        place = true;
      }
    }
    if (place) {
      auto placed = live::place_item(e, request.item_id);
      if (!placed)
        return {Result::Failed, fmt::format("listing its folders: {}", live::to_text(placed.error()))};
      if (!*placed) return {Result::Absent, "the share vends no such item on Windows"};
      listed = true;
      // The second pass looks at the path place_item returned, which need not be the one in the
      // request.
      p = **placed;
      continue;
    }
    if (!(*attributes & platform::cloudfiles::kAttributeRecallOnDataAccess))
      return {Result::Local, fmt::format("{} holds every byte", p.string())};
    // A failed open and a failed hydration end in the same hr, so one check covers both. Offset 0
    // with length -1 asks for the whole file.
    auto handle = live::open_with_oplock(platform, p, platform::cloudfiles::kOpenFlagNone);
    auto hr = handle ? platform.hydrate_placeholder(*handle, 0, -1) : handle.error();
    if (platform::cloudfiles::failed(hr)) return {Result::Failed, platform::cloudfiles::hresult_text(hr)};
    return {Result::Hydrated, fmt::format("{} hydrated whole", p.string())};
  }
}

}  // namespace

std::string_view result_name(Result result) {
  switch (result) {
    case Result::Absent:
      return "Absent";
    case Result::Failed:
      return "Failed";
    case Result::Hydrated:
      return "Hydrated";
    case Result::Local:
      return "Local";
  }
  return "Failed";
}

common::Result<HydrateRequest> read_hydrate(const Json& data) {
  if (!data.is_object())
    return common::fail(common::ErrorKind::invalid_argument, "invalid type, expected struct Hydrate");
  HydrateRequest r;
  auto item = data.find("itemId");
  if (item == data.end()) return common::fail(common::ErrorKind::invalid_argument, "missing field `itemId`");
  if (!item->is_string())
    return common::fail(common::ErrorKind::invalid_argument, "invalid type for `itemId`");
  r.item_id = item->get<std::string>();
  // These two may be missing, which leaves an empty string, but an explicit null is an error. For
  // contentVersion and path below, null counts as missing.
  for (auto [name, field] : {std::pair{"attempt", &r.attempt}, std::pair{"key", &r.key}}) {
    auto v = optional_text(data, name);
    if (!v) return std::unexpected(v.error());
    if (data.contains(name) && data[name].is_null())
      return common::fail(common::ErrorKind::invalid_argument, fmt::format("invalid type for `{}`", name));
    *field = v->value_or("");
  }
  auto version = optional_text(data, "contentVersion");
  if (!version) return std::unexpected(version.error());
  r.content_version = *version;
  auto path = optional_text(data, "path");
  if (!path) return std::unexpected(path.error());
  r.path = *path;
  return r;
}

HydrateOutcome handle_hydrate(live::LiveRoots& roots, const HydrateRequest& request,
                              const std::function<void()>& wake_all) {
  auto outcome = decide(roots, request, wake_all);
  ROVU_LOG_INFO(kTarget,
                fmt::format("[file-streaming] hydrate {} at {}: {} {}", request.item_id,
                            request.path.value_or("-"), result_name(outcome.result), outcome.message));
  return outcome;
}

std::string hydration_body(const HydrateRequest& request, const HydrateOutcome& outcome) {
  nlohmann::ordered_json body;
  body["attempt"] = request.attempt;
  // The text is cut with a limit of 1000, so a long error message cannot make the body grow
  // without bound.
  body["detail"] = std::string(live::utf16_prefix(outcome.message, 1000));
  body["itemId"] = request.item_id;
  body["key"] = request.key;
  std::string word(result_name(outcome.result));
  std::ranges::transform(word, word.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  body["outcome"] = word;
  return body.dump();
}

HydrateQueue::HydrateQueue(Handler handler, Reporter reporter)
    : handler_(std::move(handler)), reporter_(std::move(reporter)) {}

HydrateQueue::~HydrateQueue() {
  {
    // closed_ changes under mu_ so that a worker about to wait cannot miss it. Workers test it
    // before taking a request, so whatever is still pending is dropped, while the joins wait for
    // handlers already running.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();
}

void HydrateQueue::queue(HydrateRequest request) {
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      for (int n = 0; n < 2; ++n) {
        try {
          workers_.push_back(
              common::start_named_thread(fmt::format("file-streaming-hydrate-{}", n), [this] { work(); }));
        } catch (const std::system_error& e) {
          ROVU_LOG_ERROR(kTarget,
                         fmt::format("[file-streaming] failed to spawn hydrate worker {}: {}", n, e.what()));
        }
      }
    }
    // A newer request takes over the place in line of a pending one for the same item and key. One
    // already being handled has left pending_, so the newer request is added and runs after it.
    auto same = std::ranges::find_if(pending_, [&](const HydrateRequest& r) {
      return r.item_id == request.item_id && r.key == request.key;
    });
    if (same != pending_.end())
      *same = std::move(request);
    else
      pending_.push_back(std::move(request));
  }
  cv_.notify_all();
}

void HydrateQueue::work() {
  for (;;) {
    HydrateRequest request;
    {
      std::unique_lock lock(mu_);
      std::deque<HydrateRequest>::iterator next;
      // Picks the oldest request whose item and key no worker is handling, so one pair never runs
      // twice at once and a later request may overtake a blocked one. On closing, next is left
      // unset, which is why closed_ is tested again before it is used. The iterator stays valid
      // because mu_ is held until the erase.
      cv_.wait(lock, [&] {
        if (closed_) return true;
        next = std::ranges::find_if(pending_, [&](const HydrateRequest& r) {
          return !in_flight_.count({r.item_id, r.key});
        });
        return next != pending_.end();
      });
      if (closed_) return;
      request = std::move(*next);
      pending_.erase(next);
      in_flight_.insert({request.item_id, request.key});
    }
    auto outcome = handler_(request);
    if (reporter_) reporter_(request, outcome);
    {
      std::lock_guard lock(mu_);
      in_flight_.erase({request.item_id, request.key});
    }
    // A pending request for the pair just released can now be taken, so a waiting worker has to
    // look again.
    cv_.notify_all();
  }
}

}  // namespace rovuvirod::desktop::file_streaming
