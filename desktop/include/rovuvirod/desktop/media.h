// The media scheme's and the system's parts in the page's file commands: the
// loads the page can cancel by id, the renditions of library files as local
// paths (the scheme: src/protocol.h), and the system's default handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop {

// A whole-file read registered under a load id: the flag it watches is set
// when the id is cancelled; `unregister` ends the registration.
struct LoadRegistration {
  std::shared_ptr<const std::atomic<bool>> aborted;
  std::function<void()> unregister;
};

// The loads the page can cancel by id (the media scheme's load registry).
class MediaLoads {
 public:
  virtual ~MediaLoads() = default;
  virtual void cancel(std::string_view load_id) = 0;
  // None when the id was cancelled already.
  virtual std::optional<LoadRegistration> register_load(std::string_view load_id) = 0;
};

// A rendition that could not be resolved, as the page receives it.
struct ResolveFailure {
  std::string message;
  std::optional<std::string> reason_code;
  uint16_t status = 503;
};

// A library file's rendition as the local path of a regular file.
class RenditionResolver {
 public:
  virtual ~RenditionResolver() = default;
  virtual common::Expected<std::string, ResolveFailure> resolve(std::string_view file_id,
                                                                std::string_view name) = 0;
};

// The system's default handler for URLs and paths, and the folder of the
// program's own resources ("Acknowledgements.txt").
class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  virtual common::Status open(std::string_view target) = 0;
  virtual common::Result<std::filesystem::path> resource_dir() = 0;
};

// The system's: its default handler, and the running program's folder.
std::unique_ptr<SystemOpener> system_opener();

}  // namespace rovuvirod::desktop
