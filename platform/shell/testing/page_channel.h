// A test page: stands in for a window's web view page and speaks the page
// bridge protocol with a headless shell in process. Only test builds link it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/shell_headless.h"

namespace rovuvirod::platform::shell::testing {

// An answer as the page receives it: the result's JSON text, or the error text.
using PageAnswer = common::Expected<std::string, std::string>;

class PageChannel final : public PageEndpoint {
 public:
  // Attaches a new page to the window `label`; `page_url` none is a page the
  // shell serves itself.
  static common::Result<std::shared_ptr<PageChannel>> attach(
      HeadlessShell& shell, std::string label, std::optional<common::Url> page_url = std::nullopt);

  // Invokes a command and waits for its answer.
  PageAnswer invoke(std::string_view cmd, std::string_view payload_json = "{}",
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Listens to an event through the shell's event command.
  PageAnswer listen(std::string_view event);
  // Waits for the next event of that name; its payload as JSON text.
  std::optional<std::string> next_event(std::string_view event,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

  void deliver(std::string message) override;

  PageChannel(HeadlessShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}

 private:
  HeadlessShell& shell_;
  std::string label_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, PageAnswer> answers_;
  std::deque<std::pair<std::string, std::string>> events_;
};

}  // namespace rovuvirod::platform::shell::testing
