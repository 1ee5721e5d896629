// A library the confinement tests preload into the real rovuvirod-scene, the
// way an exploit inside a reader would find the process: once both filters
// are in place (two in /proc/self/status), at the first read of the source,
// it makes the one call that ROVUVIROD_PROBE names and writes on standard
// error
//   "probe <name> filters <n> threads <n> result <rc> errno <e>\n"
// and the conversion goes on. Every call is a raw system call, so the line
// shows what the kernel answered, not what a library made of it.
//
// Whether or not a probe is named, it also watches the C library's open
// functions: a file that the program or a library of it (on any thread)
// tries to open after that point, which the kernel then refuses, is named
// as "probe late open <path>\n". Nothing should be left to load that late.
//
// ROVUVIROD_PROBE_TARGET is the path the open probes try, ROVUVIROD_PROBE_VICTIM
// the pid of a process of the test's own, ROVUVIROD_PROBE_SEGMENT a System V
// shared memory id the test made, ROVUVIROD_PROBE_FD the descriptor the
// descriptor probes use.
//
// The program closes every descriptor its job did not give before the
// integrity step; the probe keeps its view of /proc/self/status through
// that (an exploit would have none).
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

const char* g_probe = nullptr;
const char* g_target = "";
pid_t g_victim = 0;
int g_segment = -1;
int g_fd = -1;
int g_status = -1;  // /proc/self/status, opened while that is still allowed
std::atomic<bool> g_done{false};

struct {
  file_handle head;
  unsigned char bytes[MAX_HANDLE_SZ];
} g_handle;

alignas(16) char g_stack[64 * 1024];

using OpenAt = int (*)(int, const char*, int, ...);
using FOpen = FILE* (*)(const char*, const char*);
OpenAt g_openat = nullptr;
FOpen g_fopen = nullptr;

__attribute__((constructor)) void prepare() {
  g_openat = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
  g_fopen = reinterpret_cast<FOpen>(::dlsym(RTLD_NEXT, "fopen"));
  g_status = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC));
  g_probe = std::getenv("ROVUVIROD_PROBE");
  if (g_probe == nullptr) return;
  if (const char* target = std::getenv("ROVUVIROD_PROBE_TARGET")) g_target = target;
  if (const char* victim = std::getenv("ROVUVIROD_PROBE_VICTIM")) g_victim = std::atoi(victim);
  if (const char* segment = std::getenv("ROVUVIROD_PROBE_SEGMENT")) g_segment = std::atoi(segment);
  if (const char* fd = std::getenv("ROVUVIROD_PROBE_FD")) g_fd = std::atoi(fd);
  g_handle.head.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  ::syscall(SYS_name_to_handle_at, AT_FDCWD, g_target, &g_handle.head, &mount_id, 0);
}

// The number after `key` in /proc/self/status, or -1.
long status_value(std::string_view key) {
  char text[8192];
  long n = ::syscall(SYS_pread64, g_status, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  std::string_view all(text, static_cast<std::size_t>(n));
  std::size_t at = all.find(key);
  if (at == std::string_view::npos) return -1;
  return std::strtol(text + at + key.size(), nullptr, 10);
}

int thread_body(void*) {
  ::syscall(SYS_exit, 0);
  return 0;
}

// A thread of this process, in the namespaces `extra` asks for.
long start_thread(int extra) {
  return ::clone(thread_body, g_stack + sizeof g_stack, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | extra,
                 nullptr);
}

long exec_mapping() {
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? -1 : 0;
}

long exec_protection() {
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return -2;
  return ::syscall(SYS_mprotect, page, 4096, PROT_READ | PROT_EXEC);
}

// Have the kernel kill the victim when standard error can take more bytes.
long signal_through_fd() {
  long rc = ::syscall(SYS_fcntl, STDERR_FILENO, F_SETOWN, g_victim);
  if (rc == 0) rc = ::syscall(SYS_fcntl, STDERR_FILENO, F_SETSIG, SIGKILL);
  if (rc == 0) rc = ::syscall(SYS_fcntl, STDERR_FILENO, F_SETFL, O_ASYNC);
  return rc;
}

long run(std::string_view probe, int source) {
  char buf[16] = {};
  iovec local{buf, sizeof buf}, remote{buf, sizeof buf};
  open_how how{};
  how.flags = O_RDONLY;
  f_owner_ex owner{F_OWNER_PID, g_victim};
  uint64_t clone_args[11] = {};  // struct clone_args, all zero
  char byte = 'x';
  if (probe == "open") return ::syscall(SYS_open, g_target, O_RDONLY);
  if (probe == "openat") return ::syscall(SYS_openat, AT_FDCWD, g_target, O_RDONLY);
  if (probe == "openat2") return ::syscall(SYS_openat2, AT_FDCWD, g_target, &how, sizeof how);
  if (probe == "creat") return ::syscall(SYS_creat, g_target, 0600);
  if (probe == "open_by_handle_at")
    return ::syscall(SYS_open_by_handle_at, AT_FDCWD, &g_handle.head, O_RDONLY);
  if (probe == "fcntl F_SETOWN") return ::syscall(SYS_fcntl, STDERR_FILENO, F_SETOWN, g_victim);
  if (probe == "fcntl F_SETOWN_EX") return ::syscall(SYS_fcntl, STDERR_FILENO, F_SETOWN_EX, &owner);
  if (probe == "fcntl F_SETSIG") return ::syscall(SYS_fcntl, STDERR_FILENO, F_SETSIG, SIGKILL);
  if (probe == "fcntl F_SETLEASE") return ::syscall(SYS_fcntl, source, F_SETLEASE, F_RDLCK);
  if (probe == "fcntl F_NOTIFY") return ::syscall(SYS_fcntl, source, F_NOTIFY, DN_ACCESS);
  if (probe == "fcntl F_SETFL O_ASYNC") return ::syscall(SYS_fcntl, STDERR_FILENO, F_SETFL, O_ASYNC);
  if (probe == "fcntl signal") return signal_through_fd();
  if (probe == "thread") return start_thread(0);
  if (probe == "thread CLONE_NEWNS") return start_thread(CLONE_NEWNS);
  if (probe == "thread CLONE_NEWNET") return start_thread(CLONE_NEWNET);
  if (probe == "thread CLONE_NEWUTS") return start_thread(CLONE_NEWUTS);
  if (probe == "thread CLONE_NEWIPC") return start_thread(CLONE_NEWIPC);
  if (probe == "thread CLONE_NEWCGROUP") return start_thread(CLONE_NEWCGROUP);
  if (probe == "clone3") return ::syscall(SYS_clone3, clone_args, sizeof clone_args);
  if (probe == "execve") {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    return ::syscall(SYS_execve, "/bin/true", argv, environ);
  }
  if (probe == "fork") {
    long pid = ::syscall(SYS_fork);
    if (pid == 0) ::syscall(SYS_exit_group, 0);
    return pid;
  }
  if (probe == "socket AF_UNIX") return ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0);
  if (probe == "socket AF_INET") return ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
  if (probe == "mmap PROT_EXEC") return exec_mapping();
  if (probe == "mprotect PROT_EXEC") return exec_protection();
  if (probe == "personality") return ::syscall(SYS_personality, READ_IMPLIES_EXEC);
  if (probe == "shmat SHM_EXEC") return ::syscall(SYS_shmat, g_segment, nullptr, SHM_EXEC);
  if (probe == "ptrace") return ::syscall(SYS_ptrace, PTRACE_ATTACH, g_victim, nullptr, nullptr);
  if (probe == "process_vm_readv") return ::syscall(SYS_process_vm_readv, g_victim, &local, 1, &remote, 1, 0);
  if (probe == "process_vm_writev")
    return ::syscall(SYS_process_vm_writev, g_victim, &local, 1, &remote, 1, 0);
  if (probe == "kill") return ::syscall(SYS_kill, g_victim, SIGKILL);
  if (probe == "tgkill") return ::syscall(SYS_tgkill, g_victim, g_victim, SIGKILL);
  if (probe == "pidfd_open") return ::syscall(SYS_pidfd_open, g_victim, 0);
  if (probe == "unshare") return ::syscall(SYS_unshare, CLONE_NEWNET);
  if (probe == "fchmod") return ::syscall(SYS_fchmod, source, 0777);
  if (probe == "ioctl TIOCSTI") return ::syscall(SYS_ioctl, STDIN_FILENO, TIOCSTI, &byte);
  // On the descriptor the test names.
  if (probe == "ftruncate 1 TiB") return ::syscall(SYS_ftruncate, g_fd, off_t{1} << 40);
  if (probe == "write") return ::syscall(SYS_write, g_fd, &byte, 1);
  if (probe == "read") return ::syscall(SYS_read, g_fd, buf, 1);
  if (probe == "lseek") return ::syscall(SYS_lseek, g_fd, 1, SEEK_SET);
  if (probe == "fcntl F_SETFL O_NONBLOCK") return ::syscall(SYS_fcntl, g_fd, F_SETFL, O_NONBLOCK);
  errno = 0;
  return -1000;  // no such probe
}

void append(char*& out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  out += text.size();
}

void append(char*& out, long value) {
  char digits[24];
  int n = 0;
  unsigned long magnitude =
      value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do digits[n++] = static_cast<char>('0' + magnitude % 10);
  while ((magnitude /= 10) != 0);
  if (value < 0) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
}

void probe_once(int source) {
  if (g_probe == nullptr || g_done.load()) return;
  const long filters = status_value("Seccomp_filters:");
  if (filters < 2) return;
  g_done.store(true);
  const long threads = status_value("Threads:");
  errno = 0;
  const long rc = run(g_probe, source);
  const int err = rc < 0 ? errno : 0;
  char line[512];
  char* out = line;
  append(out, "probe ");
  append(out, std::string_view(g_probe).substr(0, 100));
  append(out, " filters ");
  append(out, filters);
  append(out, " threads ");
  append(out, threads);
  append(out, " result ");
  append(out, rc < 0 ? -1 : rc > 0 ? 1 : 0);
  append(out, " errno ");
  append(out, err);
  append(out, "\n");
  ::syscall(SYS_write, STDERR_FILENO, line, out - line);
}

void note_late_open(const char* path) {
  if (status_value("Seccomp_filters:") < 2) return;
  char line[512];
  char* out = line;
  append(out, "probe late open ");
  append(out, std::string_view(path != nullptr ? path : "").substr(0, 400));
  append(out, "\n");
  ::syscall(SYS_write, STDERR_FILENO, line, out - line);
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  note_late_open(path);
  return g_openat(dir, path, flags, mode);
}

extern "C" int openat64(int, const char*, int, ...) __attribute__((alias("openat")));

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return openat(AT_FDCWD, path, flags, mode);
}

extern "C" int open64(const char*, int, ...) __attribute__((alias("open")));

extern "C" FILE* fopen(const char* path, const char* how) {
  note_late_open(path);
  return g_fopen(path, how);
}

extern "C" FILE* fopen64(const char*, const char*) __attribute__((alias("fopen")));

extern "C" int close_range(unsigned first, unsigned last, int flags) {
  const auto status = static_cast<unsigned>(g_status);
  if (g_status < 0 || status < first || status > last)
    return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
  if (status > first && ::syscall(SYS_close_range, first, status - 1, flags) != 0) return -1;
  if (status < last) return static_cast<int>(::syscall(SYS_close_range, status + 1, last, flags));
  return 0;
}

// The converter reads its source with positional reads.
extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  if (count > 0) probe_once(fd);
  return ::syscall(SYS_pread64, fd, buf, count, offset);
}

extern "C" ssize_t pread64(int, void*, size_t, off64_t) __attribute__((alias("pread")));
