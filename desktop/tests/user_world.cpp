/*
 * Turns one test into a run on a machine of its own: ran_inside_namespaces starts the test binary
 * again in new network, mount and pid namespaces, and in that second run World and Desktop do the
 * work. World needs those namespaces and root, because it mounts over system files such as
 * /etc/hosts and /etc/passwd and serves on port 443. Desktop then runs the program as the account
 * kUserId and talks to it through the hook socket. Little here signals completion, so progress is
 * found by polling with eventually, and a World has to outlive the Desktop that refers to it.
 */
#include "user_world.h"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "rovuvirod/testing/oracle.h"

extern char** environ;

namespace rovuvirod::desktop::user_world {

namespace {

// Set by the outer run for the inner one, which is how ran_inside_namespaces tells them apart.
// program_env takes it out again before the program starts.
constexpr char kInside[] = "ROVUVIROD_USER_TEST_INSIDE";
// A full path, because Background uses posix_spawn, which does not search PATH.
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// The closing "--" ends setpriv's own options, so {"ls", "-l"} runs as ls with -l and setpriv does
// not take -l for itself.
std::vector<std::string> as_user_argv(std::vector<std::string> argv) {
  std::vector<std::string> out{kSetpriv, "--reuid=" + std::to_string(kUserId),
                               "--regid=" + std::to_string(kUserId), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
  request.ifr_flags |= IFF_UP;
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0);
  ::close(fd);
}

// Both paths must exist already. The mount stays within the test's mount namespace, whose
// propagation is private, so the system's own file is untouched outside it.
void bind_over(const fs::path& file, const fs::path& target) {
  ASSERT_EQ(::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
      << target << ": " << std::strerror(errno);
}

// /dev/fuse as a stock system has it (0666), on a tmpfs of the namespace's
// own, so that a folder mounted without device files cannot get in its way.
void fuse_for_everyone(const fs::path& dir) {
  fs::create_directories(dir);
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID, "mode=0755"), 0) << std::strerror(errno);
  const fs::path node = dir / "fuse";
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(10, 229)), 0) << std::strerror(errno);
  // mknod's mode passes through the umask: with 022 the node would come out as 0644 and the
  // account could not open it for writing.
  ASSERT_EQ(::chmod(node.c_str(), 0666), 0);
  bind_over(node, "/dev/fuse");
}

// Every FUSE file system mounted at or below `dir`, deepest first.
std::vector<fs::path> fuse_mounts_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word;
    fields >> id >> parent >> device >> root >> point;
    // A mountinfo line has a varying number of optional fields after the mount options, ended by a
    // lone "-". The type is the word after it, so it cannot be read at a fixed position.
    while (fields >> word && word != "-") {
    }
    std::string type;
    fields >> type;
    if (type != "fuse" && !type.starts_with("fuse.")) continue;
    std::string unescaped;
    for (size_t i = 0; i < point.size(); ++i) {
      // The kernel writes spaces and some other characters in a mount point as a backslash and
      // three octal digits: "\040" gives 32, a space. The loop's own step passes the backslash and
      // i += 3 the digits.
      if (point[i] == '\\' && i + 3 < point.size()) {
        unescaped += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        unescaped += point[i];
      }
    }
    if (unescaped.starts_with(dir.string())) out.emplace_back(unescaped);
  }
  // A mount inside another has the longer path, so sorting by length puts it before the one that
  // holds it, and unmounting in this order meets the inner one first.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.string().size() > b.string().size(); });
  return out;
}

}  // namespace

// A file that cannot be opened reads as an empty string, the same as an empty file. Polling
// callers rely on this while a file is still to come.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The predicate runs before the clock is looked at, so it is tried at least once, and a condition
// that came true during the last sleep still counts. A slow predicate can carry the call past the
// timeout.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// False means the caller is already inside and goes on with the test. True means the caller has
// nothing left to do: the test was skipped, failed, or ran in the inner process with its failure
// reported here.
bool ran_inside_namespaces() {
  if (std::getenv(kInside)) return false;
  // A missing requirement fails the test under CI and skips it elsewhere. Both macros act within
  // the lambda, so the return true after each call is what ends the outer run.
  auto missing = [](const std::string& what) {
    if (test_support::running_under_ci())
      ADD_FAILURE() << what;
    else
      GTEST_SKIP() << what;
  };
  if (::geteuid() != 0) {
    missing("needs root for namespaces of its own and an ordinary account to run the program as");
    return true;
  }
  for (const char* tool : {"unshare", "xvfb-run", "curl", "setpriv", "fusermount3"})
    if (test_support::locate_program(tool).empty()) {
      missing(std::string(tool) + " is not installed");
      return true;
    }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  test_support::ProcessOptions options;
  options.env = {std::string(kInside) + "=1"};
  // A pid namespace: whatever the test leaves running ends with it. Its
  // first process is a shell, not xvfb-run: the first process of a pid
  // namespace gets no signal it has not asked for, and xvfb-run waits for
  // one from the X server. The X server lets in the user's programs without
  // the root's authority file. xvfb-run signals the server without waiting
  // for it, and the namespace's end would kill it before it removes its lock
  // and socket from /tmp: the shell waits for it, five seconds at most.
  constexpr const char* kUnderX =
      "xvfb-run \"$@\"; r=$?; i=0;"
      "while [ $i -lt 100 ] && pgrep -x Xvfb >/dev/null; do sleep 0.05; i=$((i + 1)); done; exit $r";
  // The "sh" after the script becomes its $0, and what follows becomes "$@", the arguments of
  // xvfb-run. The link /proc/self/exe is resolved here because inside the shell it would name
  // another program. The filter limits the inner run to the current test.
  auto r = test_support::run_process(
      {"unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc", "--propagation", "private", "--",
       "/bin/sh", "-c", kUnderX, "sh", "-a", "-s", "-ac -screen 0 1280x1024x24",
       fs::read_symlink("/proc/self/exe").string(),
       std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
      options);
  if (!r) {
    ADD_FAILURE() << r.error().message;
  } else if (r->exit_code != 0) {
    ADD_FAILURE() << "inside the namespaces (exit " << r->exit_code << "):\n" << r->out << r->err;
  }
  return true;
}

// --- Background ------------------------------------------------------------------------

Background::Background(std::vector<std::string> argv, const std::vector<std::string>& env, fs::path out,
                       std::optional<uid_t> user)
    : out_(std::move(out)) {
  // From here argv[0] is setpriv, and the program is one of its arguments. setpriv replaces itself
  // with the program, so pid_ is the program's own pid and signals reach it directly.
  if (user) argv = as_user_argv(std::move(argv));
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawn wants pointers to writable characters, so the const entries are copied. The
  // pointers refer into argv and copy, which must stay unchanged until the spawn. The child gets
  // just these entries and inherits nothing from environ.
  std::vector<std::string> copy = env;
  for (auto& e : copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens the file before it becomes setpriv, so still with the test's rights: the
  // account need not be able to write there. Standard error then shares the same open file, which
  // keeps both streams in the order written.
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()), 0) << argv[0];
  posix_spawn_file_actions_destroy(&actions);
}

Background::~Background() {
  kill();
}

bool Background::wait_output(std::string_view text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
}

// Gives nullopt if there is nothing to stop or the process outlasts the timeout. In the second
// case it stays unreaped, and kill() can still end it.
std::optional<int> Background::stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  ::kill(pid_, SIGTERM);
  std::optional<int> code;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // A normal exit gives its code, such as 0 or 3, and death by a signal the negated number:
        // SIGTERM, 15, gives -15.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return true;
      },
      timeout);
  // Once a process is reaped its pid may be given to another, so reaped_ guards each later signal
  // and wait.
  reaped_ = code.has_value();
  return code;
}

void Background::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

// Noticing the end also reaps the process and drops its status, so a stop() after this has
// returned false gives nullopt and no exit code.
bool Background::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

// --- World -------------------------------------------------------------------------------

World::World() {
  // Comes first because the identity double started below serves on loopback.
  bring_loopback_up();
  fuse_for_everyone(dir_ / "dev");
  ::chmod(dir_.path().c_str(), 0755);
  identity_ = std::make_unique<Background>(
      std::vector<std::string>{ROVUVIROD_IDENTITY_DOUBLE, "--port", "443", "--host", ROVUVIROD_IDENTITY_HOST,
                               "--host", ROVUVIROD_PRODUCT_API_HOST, "--cert-out",
                               (dir_ / "identity.pem").string(), "--user", "user_1", "one@example.com",
                               "--org", "org_a"},
      std::vector<std::string>{}, dir_ / "identity.out");
  // The double is told to write identity.pem, and the bind mount below needs that file in place,
  // so the constructor waits for the double to report that it is serving.
  EXPECT_TRUE(identity_->wait_output("serving on 127.0.0.1:443\n", 20s)) << identity_->output();
  std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost " << ROVUVIROD_IDENTITY_HOST << " "
                                << ROVUVIROD_PRODUCT_API_HOST << "\n::1 localhost\n";
  bind_over(dir_ / "hosts", "/etc/hosts");
  // Clients that read this bundle now accept the double's certificate for the two host names that
  // the hosts file sends to 127.0.0.1.
  bind_over(dir_ / "identity.pem", "/etc/ssl/certs/ca-certificates.crt");
  // The account has a name, as every account of a system has (fusermount3
  // asks for it).
  std::ofstream(dir_ / "passwd") << read_file("/etc/passwd") << "day:x:" << kUserId << ":" << kUserId
                                 << "::" << home().string() << ":/bin/sh\n";
  // Like passwd, the copy begins with the system's own entries, so existing names still resolve,
  // and it is written before the mount covers the original.
  std::ofstream(dir_ / "group") << read_file("/etc/group") << "day:x:" << kUserId << ":\n";
  bind_over(dir_ / "passwd", "/etc/passwd");
  bind_over(dir_ / "group", "/etc/group");

  // The program's folder: the program, and the controller double as the
  // controller. Both are placed here whole (not linked to), as an install
  // would: the account may not reach into the build's folder.
  fs::create_directories(dir_ / "app");
  for (const auto& [from, to] : {std::pair<fs::path, fs::path>{ROVUVIROD_DESKTOP_PROGRAM, program()},
                                 {ROVUVIROD_CONTROLLER_DOUBLE, controller()}}) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    // A hard link cannot cross file systems, for instance when the build and the temporary folder
    // are on different ones. Then the file is copied.
    if (ec) fs::copy_file(from, to);
  }

  // The user's: the home, the runtime folder, the folder of the test's files
  // (the controller double keeps its count of starts beside its script).
  fs::create_directories(home());
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "files");
  ::chmod((dir_ / "run").c_str(), 0700);
  // Changes the owner of the three folders themselves. Anything root puts into them later has to
  // be handed over separately.
  for (const char* mine : {"home", "run", "files"}) give_to_user(dir_ / mine);

  // The browser: it follows the authorize page to its redirect, and the
  // system starts the program with the link it leads to.
  fs::create_directories(dir_ / "bin");
  // Each opened address adds one line to browsed(). curl is run without following redirects, so
  // the script gets the Location header itself and passes it to the program as its argument. An
  // answer without a redirect ends with exit code 1.
  std::ofstream(dir_ / "bin" / "xdg-open")
      << "#!/bin/sh\n"
      << "printf '%s\\n' \"$1\" >> '" << browsed().string() << "'\n"
      << "link=$(curl -s -D - -o /dev/null \"$1\" | sed -n 's/^[Ll]ocation: *//p' | tr -d '\\r')\n"
      << "[ -n \"$link\" ] || exit 1\n"
      << "exec '" << program().string() << "' \"$link\"\n";
  // The stream creates the file without execute permission, and the account is not its owner, so
  // the right to run it must come from the bits for others.
  fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
  // Starts out empty and belongs to the account, because the script that appends to it runs as the
  // account.
  std::ofstream(browsed()).close();
  give_to_user(browsed());
}

World::~World() {
  // The user's programs first: then nothing serves the mounts, which go too.
  for (int round = 0; round < 3; ++round)
    for (const auto& e : fs::directory_iterator("/proc")) {
      struct stat st {};
      const std::string name = e.path().filename().string();
      // Only names made wholly of digits are processes. One may end between the listing and the
      // stat, which then fails and the entry is passed over.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == kUserId) ::kill(std::stoi(name), SIGKILL);
    }
  // The servers of these mounts have just been killed, so a plain unmount could find them busy.
  // MNT_DETACH takes the mount out of the tree at once.
  for (const auto& point : fuse_mounts_under(dir_.path())) ::umount2(point.c_str(), MNT_DETACH);
  ::umount2(home().c_str(), MNT_DETACH);  // a small home of its own, if it has one
  // The device's tmpfs would keep the folder from going.
  ::umount2("/dev/fuse", MNT_DETACH);
  ::umount2((dir_ / "dev").c_str(), MNT_DETACH);
}

// The new tmpfs hides whatever the home already holds, so this belongs before the program's start.
// A value of 64 gives size=64m, and the mount's root belongs to the account so that it can write
// there.
void World::small_home(uint64_t mib) {
  const std::string options = "size=" + std::to_string(mib) + "m,mode=0755,uid=" + std::to_string(kUserId) +
                              ",gid=" + std::to_string(kUserId);
  ASSERT_EQ(::mount("tmpfs", home().c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
}

std::string World::identity_events() const {
  return identity_->output();
}

std::vector<std::string> World::program_env(const fs::path& script) const {
  std::vector<std::string> env = {"HOME=" + home().string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                  "PATH=" + (dir_ / "bin").string() + ":" + std::getenv("PATH"),
                                  "ROVUVIROD_TEST_HOOK=" + hook().string(),
                                  "ROVUVIROD_CONTROLLER_DOUBLE_SCRIPT=" + script.string()};
  // The rest of the environment is passed on, DISPLAY among it, which leads the program to the X
  // server of this run. Left out are the names set above, which would otherwise appear twice, and
  // those that point to the outer session or to root's own files.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (key == "HOME" || key == "XDG_RUNTIME_DIR" || key == "PATH" || key == "XDG_DATA_HOME" ||
        key == "XDG_CONFIG_HOME" || key == "DBUS_SESSION_BUS_ADDRESS" || key == "WAYLAND_DISPLAY" ||
        key == "XAUTHORITY" || key == "USER" || key == "LOGNAME" || key == "TMPDIR" || key == kInside)
      continue;
    env.push_back(entry);
  }
  return env;
}

common::Result<test_support::ProcessResult> World::as_user(const std::vector<std::string>& argv,
                                                           std::string stdin_bytes) const {
  test_support::ProcessOptions options;
  options.stdin_bytes = std::move(stdin_bytes);
  options.env = {"HOME=" + home().string()};
  options.cwd = home().string();
  options.timeout = 120s;
  return test_support::run_process(as_user_argv(argv), options);
}

// Acts on this one path, not on a folder's contents, and on a symbolic link itself, not on its
// target.
void World::give_to_user(const fs::path& path) const {
  ASSERT_EQ(::lchown(path.c_str(), kUserId, kUserId), 0) << path << ": " << std::strerror(errno);
}

std::vector<pid_t> World::user_processes(const fs::path& exe) const {
  std::vector<pid_t> out;
  std::error_code ec;
  // The link /proc/<pid>/exe holds a resolved path, so the wanted one is resolved too. Otherwise a
  // symbolic link on the way to it would prevent a match.
  const fs::path wanted = fs::canonical(exe, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != kUserId) continue;
    std::error_code link_ec;
    if (fs::read_symlink(e.path() / "exe", link_ec) == wanted) out.push_back(std::stoi(name));
  }
  return out;
}

// --- Desktop -----------------------------------------------------------------------------

Desktop::Desktop(World& world, const fs::path& script)
    : world_(world),
      program_({world.program().string()}, world.program_env(script), world.dir() / "desktop.out", kUserId) {}

// Sends one request line and returns the whole answer. A failed pipe, fork or connect gives an
// empty string, which polling callers treat as not ready yet. A child does the talking because the
// test process must remain root.
std::string Desktop::hook(const std::string& request) const {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  // Both strings are built before the fork: another thread could hold the allocator's lock at that
  // moment, and an allocation in the child would then hang.
  const std::string line = request + "\n";
  const std::string socket_path = world_.hook().string();
  const pid_t child = ::fork();
  if (child == 0) {
    // As the user, with system calls only.
    ::close(pipe_fds[0]);
    // The groups go first and the user id last, since after giving up root the process may no
    // longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUserId, kUserId, kUserId) != 0 ||
        ::setresuid(kUserId, kUserId, kUserId) != 0)
      ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most all but the last byte of sun_path is filled, so the
    // path stays terminated.
    std::memcpy(address.sun_path, socket_path.c_str(),
                std::min(socket_path.size(), sizeof address.sun_path - 1));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        if (::write(pipe_fds[1], buffer, static_cast<size_t>(n)) != n) break;
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now. If it were open, the read loop would never see the
  // end of the answer, even after the child had gone.
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return answer;
}

bool Desktop::page(const std::string& label, const std::string& script) const {
  return hook("eval " + label + " " + script) == "ok\n";
}

bool Desktop::page_invokes(const std::string& label, const std::string& command, const Json& args,
                           const std::function<bool()>& until, std::chrono::milliseconds timeout) {
  // Each call has a flag of its own, such as window.__called1 and then window.__called2. The
  // script is sent at every poll, but the flag lets it invoke the command once per loaded page,
  // and a later call is not blocked by an earlier one.
  const std::string flag = "window.__called" + std::to_string(++calls_);
  const std::string script =
      "(() => { if (document.readyState === 'complete' && window.__SHELL_BRIDGE__ && !" + flag + ") { " +
      flag + " = true; window.__SHELL_BRIDGE__.invoke(" + Json(command).dump() + ", " + args.dump() +
      "); } })()";
  return eventually(
      [&] {
        // The result is ignored on purpose: the command may close the very window it is sent to,
        // as signing out does, and until() alone decides.
        page(label, script);
        return until();
      },
      timeout);
}

// The newline ends the label, so "main" is found in "login\nmain\n" but not in a longer label that
// merely begins with it.
bool Desktop::shows(std::string_view label) const {
  return windows().find(std::string(label) + "\n") != std::string::npos;
}

// A failed assertion returns from this method alone, so the caller has to check HasFatalFailure
// before going on.
void Desktop::sign_in() {
  ASSERT_TRUE(eventually([&] { return shows("login"); })) << windows() << program_.output();
  // The page may still be loading: pressed once it has loaded (its handlers
  // are set up by then), until the browser opens.
  const size_t browsed = read_file(world_.browsed()).size();
  const std::string flag = "window.__pressed" + std::to_string(++calls_);
  std::string answer;
  ASSERT_TRUE(eventually([&] {
    answer = hook(
        "eval login (() => { const b = document.getElementById('sign-in');"
        " if (document.readyState === 'complete' && b && !" +
        flag + ") { " + flag + " = true; b.click(); } })()");
    // Growth of the file is what counts, not its content, so an address left by an earlier sign-in
    // does not pass for this one.
    return read_file(world_.browsed()).size() > browsed;
  })) << answer
      << program_.output();
  // Both conditions are needed, as the main window may appear while the login window is still
  // open.
  ASSERT_TRUE(eventually([&] { return shows("main") && !shows("login"); }))
      << windows() << program_.output() << world_.identity_events();
}

}  // namespace rovuvirod::desktop::user_world
