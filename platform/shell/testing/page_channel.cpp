/*
 * Plays the page's side of the bridge: invoke sends a numbered command to the shell and sleeps
 * until deliver has filed the answer with that number. deliver also queues events, which
 * next_event takes out by name. Both stores share one mutex and one condition variable, so calls
 * may come from different threads.
 */
#include "page_channel.h"

#include <nlohmann/json.hpp>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/platform/shell_bridge.h"

namespace rovuvirod::platform::shell::testing {

using Json = nlohmann::ordered_json;

// A raw answer's bytes as text; the page's ArrayBuffer.
static PageAnswer raw_text(const std::string& base64) {
  auto bytes = common::base64_decode(base64);
  if (!bytes) return std::unexpected("raw answer not base64: " + bytes.error().message);
  return std::string(bytes->begin(), bytes->end());
}

common::Result<std::shared_ptr<PageChannel>> PageChannel::attach(HeadlessShell& shell, std::string label,
                                                                 std::optional<common::Url> page_url) {
  // The page keeps a plain reference to the shell, which must outlive it.
  auto page = std::make_shared<PageChannel>(shell, label);
  ROVU_TRY(shell.attach_page(label, page, std::move(page_url)));
  return page;
}

void PageChannel::deliver(std::string message) {
  Json m = Json::parse(message, nullptr, false);
  if (m.is_discarded()) return;
  std::lock_guard lock(mutex_);
  if (m["kind"] == "response") {
    // A failed response yields its error text, a raw one its decoded bytes, any other its payload
    // as JSON: {"a":1} comes back as that text.
    PageAnswer answer = !m["ok"].get<bool>() ? PageAnswer(std::unexpected(m["error"].get<std::string>()))
                        : m.contains("raw")  ? raw_text(m["raw"].get<std::string>())
                                             : PageAnswer(m["payload"].dump());
    answers_.emplace(m["id"].get<uint64_t>(), std::move(answer));
  } else if (m["kind"] == "event") {
    events_.emplace_back(m["event"].get<std::string>(), m["payload"].dump());
  }
  // Waiters look for different ids and event names, so all of them must wake and check.
  changed_.notify_all();
}

PageAnswer PageChannel::invoke(std::string_view cmd, std::string_view payload_json,
                               std::chrono::milliseconds timeout) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  // Sent without the lock: deliver takes the same mutex, and an answer delivered from within this
  // call would deadlock. One that arrives before the wait starts is found by its first check.
  shell_.page_message(label_, bridge::invoke_message({id, std::string(cmd), std::string(payload_json)}));
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return answers_.count(id) == 1; }))
    return std::unexpected("no answer to " + std::string(cmd));
  PageAnswer answer = std::move(answers_.at(id));
  answers_.erase(id);
  return answer;
}

PageAnswer PageChannel::listen(std::string_view event) {
  return invoke("plugin:event|listen", Json{{"event", event}}.dump());
}

std::optional<std::string> PageChannel::next_event(std::string_view event,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> payload;
  // The predicate itself removes the oldest match and leaves the rest in order: from a, b, a,
  // asking for "a" leaves b, a. On timeout the payload stays empty.
  changed_.wait_for(lock, timeout, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if (it->first == event) {
        payload = std::move(it->second);
        events_.erase(it);
        return true;
      }
    return false;
  });
  return payload;
}

}  // namespace rovuvirod::platform::shell::testing
