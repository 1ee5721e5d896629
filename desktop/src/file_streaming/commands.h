// The page's file-streaming commands: the on/off choice, the share's status,
// an item revealed, a location's folder opened, downloads freed, and the
// share item opened with its program. They keep no state of their own: the
// choice is the preference file, the rest is the running service's.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "file_streaming/live/live.h"
#include "file_streaming/service.h"
#include "rovuvirod/desktop/file_streaming.h"
#include "rovuvirod/desktop/session.h"

namespace rovuvirod::desktop::file_streaming {

// What the commands reach of the running share; empty until the service
// starts (and for good when the share cannot start).
struct ShareHandle {
  std::mutex mu;
  std::shared_ptr<Service> service;
  std::shared_ptr<live::LiveRoots> roots;
  live::Opener opener = live::system_opener();

  std::pair<std::shared_ptr<Service>, std::shared_ptr<live::LiveRoots>> get() {
    std::lock_guard lock(mu);
    return {service, roots};
  }
};

// "no served location has key "<key>"", the key's quotes, back slashes and
// control characters escaped.
std::string unserved_key_message(std::string_view key);

// The status the page sees: the service's when it runs, else the choice alone.
FileStreamingStatus share_status(ShareHandle& share, bool enabled);
// The empty text once the location's folder was opened, else the error.
std::string open_location_root(ShareHandle& share, std::string_view key);

// Registers the commands' bodies, the share-item opener and nothing else.
// The page's share commands over a share: its preference in `config`, the
// account of `session`.
class ShareCommands {
 public:
  ShareCommands(std::filesystem::path config, std::function<SessionStatus()> session,
                std::shared_ptr<ShareHandle> share)
      : config_(std::move(config)), session_(std::move(session)), share_(std::move(share)) {}

  // The answer of `call` when it is one of the share's commands; none otherwise.
  std::optional<common::Result<std::string>> run(const platform::shell::InvokeCall& call);
  common::Result<ShareOpenResult> open_item(std::string_view item, std::string_view open_with);

 private:
  bool enabled_now() const;

  const std::filesystem::path config_;
  const std::function<SessionStatus()> session_;
  const std::shared_ptr<ShareHandle> share_;
};

}  // namespace rovuvirod::desktop::file_streaming
