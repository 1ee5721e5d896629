// Programs of the user, simulated in process: what `cat`, `ls` or an editor
// do in a sync root, for tests of the engine without a mount. Each session
// stands for one process; its requests raise the same callbacks, wait the same
// way and fail with the same errno values as the mount's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/platform/cloudfiles.h"

namespace rovuvirod::platform::cloudfiles {

struct UserHandle;

struct FileStat {
  bool is_dir = false;
  uint64_t size = 0;
  uint32_t mode = 0;    // permission bits
  uint64_t blocks = 0;  // 512-byte units on the disk
  int64_t mtime = 0;    // seconds since 1970
};

template <class T>
using SysResult = std::expected<T, int>;  // errno on failure

class UserSession {
 public:
  // `pid` is the process the session stands for; the provider's own id makes
  // it the provider's process.
  UserSession(std::shared_ptr<Platform> platform, uint32_t pid);

  SysResult<std::vector<std::string>> list(const std::filesystem::path& dir);
  SysResult<FileStat> stat(const std::filesystem::path& path);
  // Opens, reads up to `length` bytes at `offset`, closes.
  SysResult<std::string> read(const std::filesystem::path& path, uint64_t offset, uint64_t length);
  SysResult<void> write(const std::filesystem::path& path, uint64_t offset, std::string_view data);
  SysResult<void> create(const std::filesystem::path& path, std::string_view data);
  SysResult<void> truncate(const std::filesystem::path& path, uint64_t size);
  SysResult<void> chmod(const std::filesystem::path& path, uint32_t mode);
  // The last write and access at `seconds` since 1970 (utimensat).
  SysResult<void> set_mtime(const std::filesystem::path& path, int64_t seconds);
  SysResult<void> remove(const std::filesystem::path& path);
  SysResult<void> rmdir(const std::filesystem::path& path);
  SysResult<void> mkdir(const std::filesystem::path& path);
  SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  SysResult<std::string> getxattr(const std::filesystem::path& path, std::string_view name);
  SysResult<void> setxattr(const std::filesystem::path& path, std::string_view name, std::string_view value);
  SysResult<void> removexattr(const std::filesystem::path& path, std::string_view name);
  SysResult<std::vector<std::string>> listxattr(const std::filesystem::path& path);

  // A file held open by this process.
  class OpenFile {
   public:
    OpenFile(OpenFile&&) noexcept;
    OpenFile& operator=(OpenFile&&) noexcept;
    ~OpenFile();
    SysResult<std::string> read(uint64_t offset, uint64_t length);
    SysResult<void> write(uint64_t offset, std::string_view data);
    SysResult<void> sync();  // fsync

   private:
    friend class UserSession;
    OpenFile(std::shared_ptr<Engine> engine, std::unique_ptr<UserHandle> handle);
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<UserHandle> handle_;
  };
  SysResult<OpenFile> open(const std::filesystem::path& path, bool write = false);

 private:
  struct Target;
  SysResult<Target> resolve(const std::filesystem::path& path, bool parent_only);
  std::shared_ptr<Platform> platform_;
  uint32_t pid_;
  bool provider_;
};

}  // namespace rovuvirod::platform::cloudfiles
