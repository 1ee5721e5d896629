// The parts of the file layer that do not touch the operating system.
#include "fdio/fdio.h"

#include <memory>

#include "rovuvirod/common/error.h"

namespace rovuvirod::scene::fdio {

// Chooses between slot and path, converts planned numbers and serves dependency bytes by
// reference. DependencyIndex fills its table once; open_all moves opening ahead of reading, and
// take_dependency consumes those early results or opens on demand. load_dependency builds on
// take_dependency and adds the cache, so repeated loads share one buffer.
FileSpec file_spec(const std::optional<uint64_t>& slot, const std::optional<std::string>& path,
                   const std::optional<job::PlannedIdentity>& expect) {
  if (slot) return SlotSpec{*slot};
  return PathSpec{path.value_or(std::string()), expect};
}

// Trailing slashes go first, so root "/" becomes empty and still accepts "/x". The separator test
// refuses "/ab/c" under "/a", and the + 2 demands at least one character below the root.
bool inside_root(std::string_view path, std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return path.size() >= root.size() + 2 && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

std::optional<__int128> parse_planned(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  constexpr __int128 kMin = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // The division truncates towards zero, giving the lowest value that can still take this digit.
    // Scaled down to a minimum of -128, digit 8 gives -12 and allows -128, while digit 9 gives -11
    // and refuses -129.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so negating it would overflow.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::string to_decimal(__int128 value) {
  bool negative = value < 0;
  // Negating as unsigned also works for the minimum value, whose magnitude does not fit the signed
  // type.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
  std::string digits;
  // Runs at least once, so zero gives "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.insert(digits.begin(), '-');
  return digits;
}

DependencyIndex::DependencyIndex(const std::vector<job::Dependency>& dependencies,
                                 std::optional<std::string> root)
    : root_(std::move(root)) {
  // When a reference occurs twice, the first dependency is kept.
  for (const auto& dependency : dependencies) table_.try_emplace(dependency.reference, dependency);
}

job::JobResult<OpenedFile> DependencyIndex::open(const job::Dependency& dependency) const {
  return open_input(file_spec(dependency.slot, dependency.path, dependency.expect), root_, "dependency");
}

void DependencyIndex::open_all() {
  // Must come before the opens, which could otherwise hit the soft descriptor limit.
  make_room_for_descriptors(table_.size());
  for (const auto& [reference, dependency] : table_) opened_.insert_or_assign(reference, open(dependency));
}

// The descriptors are borrowed: the index still owns and closes them.
std::vector<platform::file::NativeFile> DependencyIndex::open_files() const {
  std::vector<platform::file::NativeFile> out;
  for (const auto& [reference, opened] : opened_)
    if (opened) out.push_back(opened->handle.file().native());
  return out;
}

job::JobResult<std::optional<SharedBytes>> DependencyIndex::load_dependency(std::string_view reference) {
  if (auto cached = cache_.find(reference); cached != cache_.end()) return cached->second;
  std::optional<SharedBytes> bytes = ROVU_TRY(take_dependency(reference));
  if (bytes) cache_.emplace(std::string(reference), *bytes);
  return bytes;
}

job::JobResult<std::optional<SharedBytes>> DependencyIndex::take_dependency(std::string_view reference) {
  if (auto cached = cache_.find(reference); cached != cache_.end()) {
    SharedBytes bytes = std::move(cached->second);
    cache_.erase(cached);
    return bytes;
  }
  auto entry = table_.find(reference);
  if (entry == table_.end()) return std::nullopt;
  auto early = opened_.find(reference);
  job::JobResult<OpenedFile> opened = early != opened_.end() ? std::move(early->second) : open(entry->second);
  // The early result is removed even when it holds a failure, so that failure is reported once and
  // a later request opens the file anew.
  if (early != opened_.end()) opened_.erase(early);
  OpenedFile file = ROVU_TRY(std::move(opened));
  ReservedBytes bytes = ROVU_TRY(read_all(file.handle.file(), file.size, "dependency"));
  file.handle.reset();
  return std::make_shared<const ReservedBytes>(std::move(bytes));
}

void DependencyIndex::keep_source(OpenedFile source) {
  source_ = std::move(source);
}

job::JobResult<SharedBytes> DependencyIndex::reread_source() const {
  if (!source_) return job::fail(job::JobFailure::usage("source: not kept open for another read"));
  // Reads from offset 0 into a new buffer and leaves the source open, so this can be repeated.
  ReservedBytes bytes = ROVU_TRY(read_all(source_->handle.file(), source_->size, "source"));
  return std::make_shared<const ReservedBytes>(std::move(bytes));
}

}  // namespace rovuvirod::scene::fdio
