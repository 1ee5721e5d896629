// A connected root as a FUSE file system at its folder (Linux).
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "rovuvirod/platform/cloudfiles.h"

namespace rovuvirod::platform::cloudfiles {

class Engine;
struct Root;

class Mount {
 public:
  // Mounts over the root's folder, whose files the engine serves through the
  // folder's descriptor, and starts serving.
  static Expected<std::unique_ptr<Mount>> start(std::shared_ptr<Engine> engine, std::shared_ptr<Root> root);
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Stops serving and unmounts (lazily: programs that hold files open get
  // errors from then on). Idempotent.
  void stop();

  struct State;

 private:
  explicit Mount(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The mount points of FUSE file systems at or below `prefix`, deepest first.
std::vector<std::filesystem::path> fuse_mounts_under(const std::filesystem::path& prefix);

// Lazily unmounts a FUSE file system at `path` (umount2 with MNT_DETACH, or
// fusermount3 -u -z without privileges). True when one was there and went.
bool detach_fuse_mount(const std::filesystem::path& path);

}  // namespace rovuvirod::platform::cloudfiles
