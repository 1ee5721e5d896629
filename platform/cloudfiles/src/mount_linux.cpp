#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "engine.h"
#include "mount.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/thread.h"

namespace rovuvirod::platform::cloudfiles {

namespace {

// libfuse splices through a pipe of the replying thread's own, freed when
// that thread ends while the session lasts. The mount's workers end before
// it; a thread that lands a fetch's bytes may outlive it, and replies by copy.
thread_local bool t_mount_worker = false;

constexpr std::string_view kLog = "platform::cloudfiles";
constexpr size_t kMaxWorkers = 128;

// "\040" and friends in /proc/self/mountinfo.
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct MountEntry {
  std::filesystem::path point;
  std::string fstype;
  std::string device;  // "major:minor"
};

std::vector<MountEntry> read_mounts() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional...] - fstype source super
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      fields.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    if (fields.size() < 7) continue;
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    out.push_back({unescape_mount_path(fields[4]), std::string(fields[dash + 1]), std::string(fields[2])});
  }
  return out;
}

bool is_fuse(const std::string& fstype) {
  return fstype == "fuse" || fstype.starts_with("fuse.");
}

void to_stat(const Attr& a, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = a.id;
  st->st_mode = (a.is_dir ? S_IFDIR : S_IFREG) | a.mode;
  st->st_nlink = a.is_dir ? 2 : 1;
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  st->st_size = static_cast<off_t>(a.size);
  st->st_blocks = static_cast<blkcnt_t>(a.blocks);
  st->st_blksize = 4096;
  int64_t s, ns;
  timespec_from_filetime(a.access, &s, &ns);
  st->st_atim = {s, ns};
  timespec_from_filetime(a.write, &s, &ns);
  st->st_mtim = {s, ns};
  timespec_from_filetime(a.change, &s, &ns);
  st->st_ctim = {s, ns};
}

fuse_entry_param entry_of(const Attr& a) {
  fuse_entry_param e{};
  e.ino = a.id;
  e.generation = 1;
  to_stat(a, &e.attr);
  // No caching of names or attributes: the provider changes them at any time.
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  return e;
}

}  // namespace

struct Mount::State {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Root> root;
  std::filesystem::path path;
  fuse_session* session = nullptr;
  int fd = -1;
  int stop_fd = -1;
  std::atomic<bool> stopping{false};
  bool stopped = false;
  std::mutex workers_mu;
  std::vector<std::thread> workers;
  std::atomic<size_t> idle{0};
  size_t max_request = 1u << 20;  // the largest read or write the kernel sends
  std::atomic<bool> init_reply_due{false};

  // Files the kernel holds open. Its releases come after the program's last
  // use (read-ahead still in flight delays them), so some may be owed when
  // the mount stops: those are released here, or they would keep the root.
  std::mutex handles_mu;
  std::unordered_set<UserHandle*> handles;

  uint64_t adopt(std::unique_ptr<UserHandle> h) {
    std::lock_guard lock(handles_mu);
    handles.insert(h.get());
    return reinterpret_cast<uint64_t>(h.release());
  }
  std::unique_ptr<UserHandle> disown(uint64_t fh) {
    auto* h = reinterpret_cast<UserHandle*>(fh);
    std::lock_guard lock(handles_mu);
    handles.erase(h);
    return std::unique_ptr<UserHandle>(h);
  }

  // Kernel caches to drop, handed to a thread of their own so that no lock
  // of the engine is held while the kernel works on them.
  std::mutex inval_mu;
  std::condition_variable inval_cv;
  std::deque<uint64_t> inval_queue;
  std::thread invalidator;

  Caller caller(fuse_req_t req) const {
    const fuse_ctx* ctx = fuse_req_ctx(req);
    Caller c;
    c.tid = static_cast<uint32_t>(ctx->pid);
    // The calling thread belongs to this process when it is one of our tasks.
    auto task = fmt::format("/proc/self/task/{}", c.tid);
    c.provider = ::access(task.c_str(), F_OK) == 0;
    if (c.provider) c.pid = engine->own_pid();
    return c;
  }

  void spawn_worker() {
    std::lock_guard lock(workers_mu);
    if (workers.size() >= kMaxWorkers || stopping) return;
    idle.fetch_add(1);
    workers.push_back(common::start_named_thread("cloudfiles-fuse", [this] { work(); }));
  }

  void work() {
    t_mount_worker = true;
    // Each worker waits on an epoll set of its own in which the device is
    // exclusive: a request wakes one idle worker, not every one of them.
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event device{};
    device.events = EPOLLIN | EPOLLEXCLUSIVE;
    device.data.fd = fd;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = stop_fd;
    if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &device) != 0 ||
        ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd, &stop) != 0) {
      ROVU_LOG_WARN(kLog, fmt::format("[cloudfiles] a worker of {} could not wait: {}", path.string(),
                                      std::strerror(errno)));
      if (ep >= 0) ::close(ep);
      idle.fetch_sub(1);
      return;
    }
    fuse_buf buf{};
    for (;;) {
      epoll_event events[2];
      int n = ::epoll_wait(ep, events, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || stopping) break;
      bool readable = false, broken = false;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == stop_fd) broken = true;
        if (events[i].data.fd == fd) {
          readable = (events[i].events & EPOLLIN) != 0;
          broken = broken || (events[i].events & (EPOLLERR | EPOLLHUP));
        }
      }
      if (broken && !readable) break;
      int res = fuse_session_receive_buf(session, &buf);
      if (res == -EAGAIN || res == -EINTR) continue;
      if (res <= 0) break;  // unmounted from outside, or the connection was aborted
      if (idle.fetch_sub(1) == 1) spawn_worker();
      fuse_session_process_buf(session, &buf);
      idle.fetch_add(1);
    }
    std::free(buf.mem);
    ::close(ep);
  }

  void invalidate_loop() {
    std::unique_lock lock(inval_mu);
    for (;;) {
      inval_cv.wait(lock, [&] { return stopping || !inval_queue.empty(); });
      if (stopping) return;
      uint64_t ino = inval_queue.front();
      inval_queue.pop_front();
      lock.unlock();
      fuse_lowlevel_notify_inval_inode(session, ino, 0, 0);
      lock.lock();
    }
  }
};

namespace {

Mount::State* state_of(fuse_req_t req) {
  return static_cast<Mount::State*>(fuse_req_userdata(req));
}

void reply_entry(fuse_req_t req, const ErrnoResult<Attr>& r) {
  if (!r)
    fuse_reply_err(req, r.error());
  else {
    auto e = entry_of(*r);
    fuse_reply_entry(req, &e);
  }
}

void reply_attr(fuse_req_t req, const ErrnoResult<Attr>& r) {
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  struct stat st;
  to_stat(*r, &st);
  fuse_reply_attr(req, &st, 0);
}

// The largest read answered by splicing from the backing file: libfuse
// splices only when header and data fit in its pipe (with three pages to
// spare) and copies through a fresh buffer otherwise, which costs more than
// the smaller request saves.
size_t spliced_read_limit() {
  size_t pipe_max = 1u << 20;
  if (std::ifstream in("/proc/sys/fs/pipe-max-size"); in) in >> pipe_max;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t limit = std::bit_floor(std::min<size_t>(pipe_max, 1u << 20));  // pipes come in powers of two
  return limit > 8 * page ? (limit - 4 * page) / page * page : 8 * page;
}

// Reads of a file still being fetched bypass the mount's page cache (see
// op_open). The kernel maps such files shared only when the handshake allows
// it, and the libfuse at hand cannot say so: the handshake's reply gets the
// flag on its way out. A kernel that does not know it ignores it.
constexpr uint64_t kDirectIoAllowMmap = 1ull << 36;

ssize_t device_writev(int fd, iovec* iov, int count, void* userdata) {
  auto* s = static_cast<Mount::State*>(userdata);
  if (s->init_reply_due.exchange(false) && count >= 2 && iov[0].iov_len == sizeof(fuse_out_header) &&
      iov[1].iov_len >= offsetof(fuse_init_out, flags2) + sizeof(uint32_t)) {
    auto* header = static_cast<fuse_out_header*>(iov[0].iov_base);
    auto* init = static_cast<fuse_init_out*>(iov[1].iov_base);
    if (header->error == 0 && (init->flags & FUSE_INIT_EXT)) init->flags2 |= kDirectIoAllowMmap >> 32;
  }
  return ::writev(fd, iov, count);
}

ssize_t device_read(int fd, void* buf, size_t len, void*) {
  return ::read(fd, buf, len);
}

ssize_t device_splice(int in, off_t* in_off, int out, off_t* out_off, size_t len, unsigned flags, void*) {
  return ::splice(in, in_off, out, out_off, len, flags);
}

void op_init(void* userdata, fuse_conn_info* conn) {
  auto* s = static_cast<Mount::State*>(userdata);
  s->init_reply_due = true;
  conn->max_write = static_cast<unsigned>(s->max_request);  // reads come in pieces of up to this much too
  conn->max_readahead = conn->max_write;
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  // Pages moved into the cache instead of copied leave holes in it under
  // load: a whole file read twice would be fetched from disk again.
  conn->want &= ~FUSE_CAP_SPLICE_MOVE;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~FUSE_CAP_SPLICE_READ;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // The engine drops a file's cached data itself whenever its content
  // changes; checking the attributes before every read would cost a round
  // trip per read call.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* s = state_of(req);
  reply_entry(req, s->engine->lookup(s->root, parent, name, s->caller(req), true));
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  auto* s = state_of(req);
  s->engine->forget(*s->root, ino, nlookup);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  auto* s = state_of(req);
  for (size_t i = 0; i < count; ++i) s->engine->forget(*s->root, forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto* s = state_of(req);
  reply_attr(req, s->engine->getattr(*s->root, ino));
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  auto* s = state_of(req);
  SetAttr set;
  if (to_set & FUSE_SET_ATTR_SIZE) set.size = static_cast<uint64_t>(attr->st_size);
  if (to_set & FUSE_SET_ATTR_MODE) set.mode = attr->st_mode & 07777;
  // Every entry is the mounting user's: a change of owner or group to
  // that user's (cp -p, rsync -a) changes nothing, any other is refused.
  if (((to_set & FUSE_SET_ATTR_UID) && attr->st_uid != ::getuid()) ||
      ((to_set & FUSE_SET_ATTR_GID) && attr->st_gid != ::getgid())) {
    fuse_reply_err(req, EPERM);
    return;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (to_set & FUSE_SET_ATTR_ATIME_NOW)
    set.access = filetime_from_timespec(now.tv_sec, now.tv_nsec);
  else if (to_set & FUSE_SET_ATTR_ATIME)
    set.access = filetime_from_timespec(attr->st_atim.tv_sec, attr->st_atim.tv_nsec);
  if (to_set & FUSE_SET_ATTR_MTIME_NOW)
    set.write = filetime_from_timespec(now.tv_sec, now.tv_nsec);
  else if (to_set & FUSE_SET_ATTR_MTIME)
    set.write = filetime_from_timespec(attr->st_mtim.tv_sec, attr->st_mtim.tv_nsec);
  reply_attr(req, s->engine->setattr(s->root, ino, set, s->caller(req),
                                     [req] { return fuse_req_interrupted(req) != 0; }));
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  auto* s = state_of(req);
  reply_entry(req, s->engine->mkdir(*s->root, parent, name, mode & 07777, s->caller(req)));
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* s = state_of(req);
  auto r = s->engine->unlink(s->root, parent, name, s->caller(req), false);
  fuse_reply_err(req, r ? 0 : r.error());
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* s = state_of(req);
  auto r = s->engine->unlink(s->root, parent, name, s->caller(req), true);
  fuse_reply_err(req, r ? 0 : r.error());
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
  auto* s = state_of(req);
  if (flags & ~RENAME_NOREPLACE) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  auto r = s->engine->rename(s->root, parent, name, newparent, newname, (flags & RENAME_NOREPLACE) != 0,
                             s->caller(req));
  fuse_reply_err(req, r ? 0 : r.error());
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* s = state_of(req);
  int acc = fi->flags & O_ACCMODE;
  auto r = s->engine->open_file(s->root, ino, acc != O_WRONLY, acc != O_RDONLY, (fi->flags & O_TRUNC) != 0,
                                s->caller(req));
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  // A file read while it is fetched goes to the program straight from the
  // backing file: through the page cache it would be copied once more, into
  // pages of its own, and kept in memory twice.
  fi->direct_io = (*r)->streamed;
  // A whole file keeps the pages read before, unless its content was
  // dropped or replaced since they were read (the engine also drops them
  // itself whenever that happens while the file is open).
  fi->keep_cache = (*r)->keep_cache;
  fi->fh = s->adopt(std::move(*r));
  if (fuse_reply_open(req, fi) == -ENOENT) s->engine->release(s->disown(fi->fh));
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  auto* s = state_of(req);
  auto r = s->engine->create(s->root, parent, name, mode & 07777, s->caller(req));
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  auto e = entry_of(r->first);
  fi->fh = s->adopt(std::move(r->second));
  if (fuse_reply_create(req, &e, fi) == -ENOENT) s->engine->release(s->disown(fi->fh));
}

void reply_read(fuse_req_t req, const ReadSpan& span) {
  if (span.length == 0) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  fuse_bufvec buf = FUSE_BUFVEC_INIT(span.length);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = span.backing->fd();
  buf.buf[0].pos = static_cast<off_t>(span.offset);
  fuse_reply_data(req, &buf, t_mount_worker ? fuse_buf_copy_flags{} : FUSE_BUF_NO_SPLICE);
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  auto* s = state_of(req);
  auto* h = reinterpret_cast<UserHandle*>(fi->fh);
  // Bytes that arrive while the read waits go to the program from the
  // thread that lands them.
  auto r = s->engine->read(
      *h, static_cast<uint64_t>(off), size, [req] { return fuse_req_interrupted(req) != 0; },
      [req](const ErrnoResult<ReadSpan>& r) {
        if (r)
          reply_read(req, *r);
        else
          fuse_reply_err(req, r.error());
      });
  if (!r)
    fuse_reply_err(req, r.error());
  else if (!r->answered)
    reply_read(req, *r);
}

void op_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi) {
  auto* s = state_of(req);
  auto* h = reinterpret_cast<UserHandle*>(fi->fh);
  auto r = s->engine->write(*h, static_cast<uint64_t>(off), {reinterpret_cast<const uint8_t*>(data), size},
                            [req] { return fuse_req_interrupted(req) != 0; });
  if (!r)
    fuse_reply_err(req, r.error());
  else
    fuse_reply_write(req, *r);
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  fuse_reply_err(req, 0);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* s = state_of(req);
  s->engine->release(s->disown(fi->fh));
  fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  auto* s = state_of(req);
  auto r = s->engine->fsync(*reinterpret_cast<UserHandle*>(fi->fh));
  fuse_reply_err(req, r ? 0 : r.error());
}

struct DirListing {
  std::vector<DirEntry> entries;
};

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* s = state_of(req);
  auto r = s->engine->readdir(s->root, ino, s->caller(req));
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  auto listing = std::make_unique<DirListing>();
  listing->entries = std::move(*r);
  fi->fh = reinterpret_cast<uint64_t>(listing.release());
  fuse_reply_open(req, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  auto* listing = reinterpret_cast<DirListing*>(fi->fh);
  std::string buf(size, '\0');
  size_t used = 0;
  size_t total = listing->entries.size() + 2;
  for (size_t i = static_cast<size_t>(off); i < total; ++i) {
    struct stat st {};
    const char* name;
    if (i == 0) {
      name = ".";
      st.st_ino = ino;
      st.st_mode = S_IFDIR;
    } else if (i == 1) {
      name = "..";
      st.st_ino = 1;
      st.st_mode = S_IFDIR;
    } else {
      const auto& e = listing->entries[i - 2];
      name = e.name.c_str();
      st.st_ino = e.attr.id;
      st.st_mode = e.attr.is_dir ? S_IFDIR : S_IFREG;
    }
    size_t need =
        fuse_add_direntry(req, buf.data() + used, size - used, name, &st, static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<DirListing*>(fi->fh);
  fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  auto* s = state_of(req);
  // The folder's own file system, which holds the share's files.
  struct statvfs st {};
  if (::fstatvfs(static_cast<int>(s->root->dir.native()), &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  st.f_namemax = 1020;  // 255 UTF-16 units at most, as UTF-8
  fuse_reply_statfs(req, &st);
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int) {
  auto* s = state_of(req);
  auto r = s->engine->setxattr(*s->root, ino, name, std::string_view(value, size));
  fuse_reply_err(req, r ? 0 : r.error());
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  auto* s = state_of(req);
  auto r = s->engine->getxattr(*s->root, ino, name);
  if (!r)
    fuse_reply_err(req, r.error());
  else if (size == 0)
    fuse_reply_xattr(req, r->size());
  else if (size < r->size())
    fuse_reply_err(req, ERANGE);
  else
    fuse_reply_buf(req, r->data(), r->size());
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  auto* s = state_of(req);
  auto r = s->engine->listxattr(*s->root, ino);
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  std::string all;
  for (auto& n : *r) {
    all += n;
    all += '\0';
  }
  if (size == 0)
    fuse_reply_xattr(req, all.size());
  else if (size < all.size())
    fuse_reply_err(req, ERANGE);
  else
    fuse_reply_buf(req, all.data(), all.size());
}

void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  auto* s = state_of(req);
  auto r = s->engine->removexattr(*s->root, ino, name);
  fuse_reply_err(req, r ? 0 : r.error());
}

void op_access(fuse_req_t req, fuse_ino_t ino, int mask) {
  auto* s = state_of(req);
  auto r = s->engine->access(*s->root, ino, mask, s->caller(req));
  fuse_reply_err(req, r ? 0 : r.error());
}

const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.statfs = op_statfs;
  ops.setxattr = op_setxattr;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.removexattr = op_removexattr;
  ops.access = op_access;
  return ops;
}();

void quiet_fuse_log(enum fuse_log_level level, const char* fmt, va_list ap) {
  if (level > FUSE_LOG_ERR) return;
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::string_view t(text);
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  ROVU_LOG_WARN(kLog, fmt::format("[cloudfiles] fuse: {}", t));
}

// The kernel starts a FUSE mount with 128 KiB of read-ahead, and its own
// handshake offers no more: a program reading a placeholder front to back
// then waits on one small request after another. Only root may widen it (the
// mount's own entry in sysfs); others keep the default. Two requests' worth
// keeps one in flight while the program copies the other.
constexpr size_t kReadAheadRequests = 2;
void widen_read_ahead(const std::filesystem::path& path, size_t max_request) {
  if (::geteuid() != 0) return;
  // The handshake sets the read-ahead too: wait until it is done (a first
  // request is answered only after it).
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return;
  for (auto& m : read_mounts()) {
    if (!is_fuse(m.fstype) || m.point != path) continue;
    std::ofstream out("/sys/class/bdi/" + m.device + "/read_ahead_kb");
    out << kReadAheadRequests * max_request / 1024;
    return;
  }
}

}  // namespace

std::vector<std::filesystem::path> fuse_mounts_under(const std::filesystem::path& prefix) {
  std::vector<std::filesystem::path> out;
  auto p = prefix.lexically_normal();
  for (auto& m : read_mounts()) {
    if (!is_fuse(m.fstype)) continue;
    auto rel = m.point.lexically_relative(p);
    if (rel.empty() || *rel.begin() == "..") continue;
    out.push_back(m.point);
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.string().size() > b.string().size(); });
  return out;
}

bool detach_fuse_mount(const std::filesystem::path& path) {
  bool found = false;
  for (auto& m : read_mounts())
    if (is_fuse(m.fstype) && m.point == path) found = true;
  if (!found) return false;
  if (::umount2(path.c_str(), MNT_DETACH) == 0) return true;
  // Without privileges, through the setuid helper.
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execlp("fusermount3", "fusermount3", "-u", "-z", "-q", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Mount::Mount(std::unique_ptr<State> state) : state_(std::move(state)) {}

Mount::~Mount() {
  stop();
}

Expected<std::unique_ptr<Mount>> Mount::start(std::shared_ptr<Engine> engine, std::shared_ptr<Root> root) {
  static std::once_flag log_once;
  std::call_once(log_once, [] { fuse_set_log_func(quiet_fuse_log); });
  const auto& path = root->path;

  auto state = std::make_unique<State>();
  state->engine = engine;
  state->root = root;
  state->path = path;
  state->max_request = spliced_read_limit();
  // A user's own mount answers only that user, and the engine checks the
  // permission bits itself: the kernel's checks would refuse a pin (an
  // extended attribute) on a read-only file. Mounted by root for everyone,
  // the kernel checks the others.
  std::string options = "fsname=rovuvirod,subtype=rovuvirod";
  if (::geteuid() == 0) options += ",allow_other,default_permissions";
  const char* argv[] = {"rovuvirod-cloudfiles", "-o", options.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  state->session = fuse_session_new(&args, &kOps, sizeof kOps, state.get());
  fuse_opt_free_args(&args);  // the parser may have copied the list
  if (!state->session) return std::unexpected(kErrorCloudFileNotSupported);
  if (fuse_session_mount(state->session, path.c_str()) != 0) {
    fuse_session_destroy(state->session);
    ROVU_LOG_WARN(kLog, fmt::format("[cloudfiles] FUSE could not mount {}: /dev/fuse or fusermount3 refused "
                                    "(fusermount3 says why on standard error)",
                                    path.string()));
    return std::unexpected(kErrorCloudFileNotSupported);
  }
  state->fd = fuse_session_fd(state->session);
  static constexpr fuse_custom_io kDeviceIo{device_writev, device_read, device_splice, device_splice};
  fuse_session_custom_io(state->session, &kDeviceIo, state->fd);
  ::fcntl(state->fd, F_SETFL, ::fcntl(state->fd, F_GETFL) | O_NONBLOCK);
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  State* raw = state.get();
  {
    std::lock_guard lock(root->mu);
    root->invalidate = [raw](uint64_t ino) {
      {
        std::lock_guard l(raw->inval_mu);
        raw->inval_queue.push_back(ino);
      }
      raw->inval_cv.notify_one();
    };
  }
  state->invalidator = common::start_named_thread("cloudfiles-inval", [raw] { raw->invalidate_loop(); });
  for (int i = 0; i < 4; ++i) state->spawn_worker();
  widen_read_ahead(path, state->max_request);
  ROVU_LOG_DEBUG(kLog, fmt::format("[cloudfiles] mounted {}", path.string()));
  return std::unique_ptr<Mount>(new Mount(std::move(state)));
}

void Mount::stop() {
  if (!state_ || state_->stopped) return;
  State& s = *state_;
  s.stopped = true;
  {
    std::lock_guard lock(s.root->mu);
    s.root->invalidate = nullptr;
  }
  s.stopping = true;
  uint64_t one = 1;
  (void)!::write(s.stop_fd, &one, sizeof one);
  { std::lock_guard lock(s.inval_mu); }
  s.inval_cv.notify_all();
  if (s.invalidator.joinable()) s.invalidator.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.workers_mu);
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
  // Closes the device first (programs still inside get errors), then detaches.
  fuse_session_unmount(s.session);
  fuse_session_destroy(s.session);
  ::close(s.stop_fd);
  std::vector<UserHandle*> owed;
  {
    std::lock_guard lock(s.handles_mu);
    owed.assign(s.handles.begin(), s.handles.end());
    s.handles.clear();
  }
  for (auto* h : owed) s.engine->release(std::unique_ptr<UserHandle>(h));
  ROVU_LOG_DEBUG(kLog, fmt::format("[cloudfiles] unmounted {}", s.path.string()));
}

}  // namespace rovuvirod::platform::cloudfiles
