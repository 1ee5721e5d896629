#include "rovuvirod/platform/process.h"

namespace rovuvirod::platform::process {
namespace {
// The last component, by either system's separators.
std::string base_name(const std::filesystem::path& program) {
  const std::string text = program.string();
  const auto at = text.find_last_of("/\\");
  return at == std::string::npos ? text : text.substr(at + 1);
}
}  // namespace

void RecordingRunner::answer(std::string program_name, common::Result<int> result) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::move(program_name), std::move(result));
}

std::vector<RecordingRunner::Call> RecordingRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

common::Result<int> RecordingRunner::run(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  calls_.push_back({program, args, false});
  for (auto it = answers_.rbegin(); it != answers_.rend(); ++it)
    if (it->first == base_name(program)) return it->second;
  return 0;
}

common::Status RecordingRunner::start_detached(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  calls_.push_back({program, args, true});
  for (auto it = answers_.rbegin(); it != answers_.rend(); ++it)
    if (it->first == base_name(program) && !it->second) return std::unexpected(it->second.error());
  return {};
}

}  // namespace rovuvirod::platform::process
