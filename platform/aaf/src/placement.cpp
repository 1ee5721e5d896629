#include "placement.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "rovuvirod/common/utf8.h"
#include "rovuvirod/platform/aaf/model.h"
#include "rovuvirod/platform/file_syscalls.h"

namespace rovuvirod::platform::aaf {
namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the interrupt handler reads: plain bytes, no allocation. Paths that
// do not fit are not published (the system refuses such paths anyway).
constexpr std::size_t kMaxPath = 4096;
struct Record {
  char target[kMaxPath];
  char temp[kMaxPath];
  char aside[kMaxPath];  // "" when nothing is set aside
  FileId fresh;
  FileId older;
};
Record g_record;
std::atomic<bool> g_armed{false};
const Placement* g_owner = nullptr;  // the placement the record is of

// The termination signals wait while the disk and the record change.
class TerminationBlocked {
 public:
  TerminationBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTerminationSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~TerminationBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  TerminationBlocked(const TerminationBlocked&) = delete;
  TerminationBlocked& operator=(const TerminationBlocked&) = delete;

 private:
  sigset_t old_;
};

bool copy_path(char (&out)[kMaxPath], const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= kMaxPath) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// Raw system calls, safe in a signal handler; each step checks the name
// still holds the file it means, so nothing another program put there goes.
bool names(const char* path, const FileId& id) noexcept {
  struct stat st;
  return ::lstat(path, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == id.volume &&
         static_cast<std::uint64_t>(st.st_ino) == id.index;
}

void undo_record(const Record& r) noexcept {
  bool older_back = false;
  if (r.aside[0] != '\0' && names(r.aside, r.older)) {
    if (names(r.target, r.older)) {
      ::unlink(r.aside);  // set aside by a second link, never replaced: the link goes
      older_back = true;
    } else {
      older_back = ::rename(r.aside, r.target) == 0;  // over the new file
    }
  }
  if (!older_back && names(r.target, r.fresh)) ::unlink(r.target);
  if (names(r.temp, r.fresh)) ::unlink(r.temp);
}

void undo_and_end(int sig) {
  undo_unfinished_file();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered, with the default action, when the handler returns
}

FileId id_of(const file::FileInfo& info) {
  return {info.volume, info.index};
}

// 16 hexadecimal digits, as the temporaries' names end.
std::string random_digits() {
  std::random_device random;
  const std::uint64_t bits = (std::uint64_t{random()} << 32) | random();
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(bits));
  return digits;
}

}  // namespace

void undo_unfinished_file() noexcept {
  if (g_armed.load(std::memory_order_acquire)) undo_record(g_record);
}

void undo_unfinished_files_on_termination() {
  struct sigaction action {};
  action.sa_handler = undo_and_end;
  sigemptyset(&action.sa_mask);
  for (int sig : kTerminationSignals) ::sigaction(sig, &action, nullptr);
}

HrResult<std::unique_ptr<Placement>> Placement::begin(const std::filesystem::path& target, file::File& out) {
  std::unique_ptr<Placement> p(new Placement());
  p->target_ = target;
  // The temporaries' names stay within a folder entry's 255 bytes however
  // long the file's own name is.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  constexpr std::size_t kTempSuffixBytes = 21;  // ".tmp-" and 16 digits
  p->prefix_ = std::string(common::utf8_prefix(target.filename().string(), 255 - kTempSuffixBytes));
  // What an earlier writer killed mid-file left goes first. The temporary
  // is made now, so a path that cannot be written fails here, at creation.
  if (auto swept = file::remove_stale_temps(dir, p->prefix_); !swept)
    return std::unexpected(hr_from_errno(swept.error().code, kWriteFault));
  auto temp = file::create_locked_temp(dir, p->prefix_, file::FileAccess::process_default);
  if (!temp) return std::unexpected(hr_from_errno(temp.error().code, kWriteFault));
  p->temp_ = std::move(temp->path);
  auto info = temp->file.info();
  if (!info) {
    (void)file::remove_file(p->temp_);
    return std::unexpected(hr_from_errno(info.error().code, kWriteFault));
  }
  p->fresh_ = id_of(*info);
  out = std::move(temp->file);
  p->publish();
  // A file that replaces another keeps the older one's permissions.
  auto existing = file::path_info(target, false);
  std::optional<file::OsError> failure;
  if (!existing && existing.error().code != ENOENT) failure = existing.error();
  if (existing && existing->kind == file::FileKind::regular) {
    if (auto kept = file::set_mode(p->temp_, existing->mode & 0777); !kept) failure = kept.error();
  }
  if (failure) return std::unexpected(hr_from_errno(failure->code, kWriteFault));  // p undoes itself
  return p;
}

Placement::~Placement() {
  if (!finished_) undo();
}

void Placement::publish() {
  if (g_owner != nullptr && g_owner != this) return;
  g_armed.store(false, std::memory_order_release);
  g_owner = nullptr;
  if (!copy_path(g_record.target, target_) || !copy_path(g_record.temp, temp_) ||
      !copy_path(g_record.aside, aside_))
    return;
  g_record.fresh = fresh_;
  g_record.older = older_;
  g_owner = this;
  g_armed.store(true, std::memory_order_release);
}

void Placement::withdraw() {
  if (g_owner != this) return;
  g_armed.store(false, std::memory_order_release);
  g_owner = nullptr;
}

Hr Placement::put_in_place() {
  TerminationBlocked blocked;
  // Renamed while the writer's descriptor still holds the lock that tells a
  // sweep of stale temporaries to leave it.
  if (auto renamed = file::rename_file(temp_, target_); !renamed)
    return hr_from_errno(renamed.error().code, kWriteFault);
  withdraw();
  finished_ = true;
  return kOk;
}

Hr Placement::put_in_place_keeping_older() {
  TerminationBlocked blocked;
  const std::filesystem::path dir = target_.has_parent_path() ? target_.parent_path() : ".";
  // The older file, locked so that a sweep by another writer of this path
  // leaves it alone while it is aside; one this account may replace but not
  // read goes aside unlocked.
  std::optional<file::FileInfo> info;
  auto older = file::File::open(target_, file::Open::read | file::Open::no_follow | file::Open::nonblocking);
  if (older) {
    auto described = older->info();
    if (!described) return hr_from_errno(described.error().code, kWriteFault);
    info = *described;
    if (auto locked = older->try_lock(file::LockKind::exclusive); !locked)
      return locked.error().code == EWOULDBLOCK ? kShareViolation
                                                : hr_from_errno(locked.error().code, kWriteFault);
  } else if (older.error().code == EACCES) {
    auto described = file::path_info(target_, false);
    if (!described && described.error().code != ENOENT)
      return hr_from_errno(described.error().code, kWriteFault);
    if (described) info = *described;
  } else if (older.error().code != ENOENT) {
    return hr_from_errno(older.error().code, kWriteFault);
  }
  if (info) {
    if (info->kind != file::FileKind::regular) return kAccessDenied;
    // Aside under a name of the temporaries' kind, so that a sweep after a
    // crash takes it back. A second link keeps the path whole until the new
    // file replaces it; another owner's file is renamed aside instead (a
    // link to it could be refused, or be one this account cannot remove
    // again from a sticky folder), and so is one where links are refused.
    const bool own = info->owner == ::geteuid();
    older_ = id_of(*info);
    for (int attempt = 1;; ++attempt) {
      aside_ = dir / (prefix_ + ".tmp-" + random_digits());
      publish();
      file::OsResult<void> moved = std::unexpected(file::OsError{EPERM});
      if (own) moved = file::syscalls().link(target_.c_str(), aside_.c_str());
      if (!moved && moved.error().code != EEXIST) moved = file::rename_no_replace(target_, aside_);
      if (moved) break;
      aside_.clear();
      publish();
      if (moved.error().code != EEXIST || attempt == 8) return hr_from_errno(moved.error().code, kWriteFault);
    }
    if (older) older_file_ = std::move(*older);
  }
  if (auto renamed = file::rename_file(temp_, target_); !renamed) {
    const int err = renamed.error().code;
    undo();
    // A rename into a folder that is gone reads as the folder missing.
    if (err == ENOENT && !file::path_info(dir)) return kPathNotFound;
    return hr_from_errno(err, kWriteFault);
  }
  return kOk;
}

void Placement::keep() {
  TerminationBlocked blocked;
  withdraw();
  finished_ = true;
  if (!aside_.empty()) {
    // Left behind if this fails: the next writer's sweep takes it.
    auto info = file::path_info(aside_, false);
    if (info && info->volume == older_.volume && info->index == older_.index) (void)file::remove_file(aside_);
  }
  older_file_.reset();
}

void Placement::undo() {
  TerminationBlocked blocked;
  Record r{};
  if (copy_path(r.target, target_) && copy_path(r.temp, temp_) && copy_path(r.aside, aside_)) {
    r.fresh = fresh_;
    r.older = older_;
    undo_record(r);
  } else {
    (void)file::remove_file(temp_);
  }
  withdraw();
  finished_ = true;
  older_file_.reset();
}

}  // namespace rovuvirod::platform::aaf
