#include "controller_manager/controller_log.h"

#include <fmt/format.h>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::controller_manager {
namespace {

namespace file = platform::file;
constexpr std::string_view kTarget = "rovuvirod_desktop_lib::controller_manager";

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  std::filesystem::path p = path;
  return p.replace_extension(fmt::format("log.{}", n));
}

}  // namespace

common::Result<AppendFile> open_for_append(const std::filesystem::path& path) {
  auto opened = file::File::open(path, file::Open::write | file::Open::create, file::FileAccess::owner_only);
  if (!opened)
    return common::fail(opened.error().kind(),
                        fmt::format("open {}: {}", path.string(), opened.error().text()));
  AppendFile out{std::move(*opened), std::nullopt};
  if (auto info = out.file.info()) out.length = info->size;
  return out;
}

common::Result<ControllerLog> ControllerLog::open(const std::filesystem::path& folder) {
  if (auto made = file::create_dirs(folder); !made)
    return common::fail(made.error().kind,
                        fmt::format("create {}: {}", folder.string(), made.error().message));
  ControllerLog log;
  log.path_ = folder / kControllerLogName;
  AppendFile opened = ROVU_TRY(open_for_append(log.path_));
  log.file_ = std::move(opened.file);
  log.count_ = opened.length.value_or(0);
  if (opened.length) {
    log.offset_ = *opened.length;
  } else if (auto end = log.file_.seek(file::Whence::end, 0)) {
    log.offset_ = *end;
  }
  return log;
}

void ControllerLog::write_line(std::string_view line) {
  while (!line.empty() && std::string_view(" \t\n\f\r").find(line.back()) != std::string_view::npos)
    line.remove_suffix(1);
  if (count_ != 0 && count_ + line.size() >= kControllerLogLimit) rotate();
  const std::span<const uint8_t> pieces[2] = {common::byte_view(line), common::byte_view("\n")};
  if (auto written = file_.write_full_at(offset_, pieces); written) offset_ += *written;
  count_ += line.size() + 1;
}

void ControllerLog::rotate() {
  for (int n = kRotatedLogs - 1; n >= 1; --n)
    (void)file::rename_file(numbered(path_, n), numbered(path_, n + 1));
  if (auto moved = file::rename_file(path_, numbered(path_, 1)); !moved)
    ROVU_LOG_WARN(kTarget, fmt::format("[controller] rotate {}: {}", path_.string(), moved.error().text()));
  auto reopened = open_for_append(path_);
  if (!reopened) {
    ROVU_LOG_WARN(kTarget, fmt::format("[controller] reopen after rotate: {}", reopened.error().message));
  } else {
    file_ = std::move(reopened->file);
    offset_ = reopened->length.value_or(0);
  }
  count_ = 0;
}

}  // namespace rovuvirod::desktop::controller_manager
