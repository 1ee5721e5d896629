// rovuvirod-desktop as a user meets it, the real program from outside: under
// Xvfb with its GTK window, the identity double (a program of its own) on
// port 443 of the build's identity and product API hosts, the controller
// double in the controller's place, and a browser that follows the
// authorize page and starts the program a second time with the callback
// link, as the system does. The login window's button is pressed through
// its page and the page's commands are called by the page itself (through
// the program's test hook); the share is read with cat, pinned with an
// extended attribute, and freed by the page's eviction command.
//
// Each test runs itself again as root in a network and mount namespace of
// its own (loopback only; /etc/hosts names the two hosts 127.0.0.1, the
// double's certificate is the system's bundle), under xvfb-run.
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

extern char** environ;

namespace rovuvirod::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kInside[] = "ROVUVIROD_USER_TEST_INSIDE";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Runs the current test again inside its namespaces under xvfb-run; false
// when this is that run (the test goes on), true when the outer run is done.
bool ran_inside_namespaces() {
  if (std::getenv(kInside)) return false;
  auto missing = [](const std::string& what) {
    if (test_support::running_under_ci())
      ADD_FAILURE() << what;
    else
      GTEST_SKIP() << what;
  };
  if (::geteuid() != 0) {
    missing("needs root for a network and mount namespace of its own");
    return true;
  }
  if (const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
    missing("/dev/fuse is not usable here");
    return true;
  } else {
    ::close(fd);
  }
  for (const char* tool : {"unshare", "xvfb-run", "curl"})
    if (test_support::locate_program(tool).empty()) {
      missing(std::string(tool) + " is not installed");
      return true;
    }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  test_support::ProcessOptions options;
  options.env = {std::string(kInside) + "=1"};
  auto r = test_support::run_process(
      {"unshare", "--net", "--mount", "--propagation", "private", "--", "xvfb-run", "-a", "-s",
       "-screen 0 1280x1024x24", fs::read_symlink("/proc/self/exe").string(),
       std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
      options);
  if (!r) {
    ADD_FAILURE() << r.error().message;
  } else if (r->exit_code != 0) {
    ADD_FAILURE() << "inside the namespaces (exit " << r->exit_code << "):\n" << r->out << r->err;
  }
  return true;
}

#define RUN_INSIDE_NAMESPACES() \
  if (ran_inside_namespaces()) return

// A program running in the background, its output in files; killed at the end.
class Background {
 public:
  Background(std::vector<std::string> argv, const std::vector<std::string>& env, fs::path out)
      : out_(std::move(out)) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> copy = env;
    for (auto& e : copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const { return read_file(out_); }
  bool wait_output(std::string_view text, std::chrono::milliseconds timeout = 60s) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
  }
  std::optional<int> stop(std::chrono::milliseconds timeout = 60s) {
    ::kill(pid_, SIGTERM);
    std::optional<int> code;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
          return true;
        },
        timeout);
    code_ = code;
    return code;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// Everything outside the program: the namespace's loopback, names and trust,
// the identity double, the program's folder with the controller beside it,
// a home and the browser.
class World {
 public:
  World() {
    bring_loopback_up();
    identity_ = std::make_unique<Background>(
        std::vector<std::string>{ROVUVIROD_IDENTITY_DOUBLE, "--port", "443", "--host",
                                 ROVUVIROD_IDENTITY_HOST, "--host", ROVUVIROD_PRODUCT_API_HOST, "--cert-out",
                                 (dir_ / "identity.pem").string(), "--user", "user_1", "one@example.com",
                                 "--org", "org_a"},
        std::vector<std::string>{}, dir_ / "identity.out");
    EXPECT_TRUE(identity_->wait_output("serving on 127.0.0.1:443\n", 20s)) << identity_->output();
    std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost " << ROVUVIROD_IDENTITY_HOST << " "
                                  << ROVUVIROD_PRODUCT_API_HOST << "\n::1 localhost\n";
    bind_over(dir_ / "hosts", "/etc/hosts");
    bind_over(dir_ / "identity.pem", "/etc/ssl/certs/ca-certificates.crt");

    // The program's folder: the program, and the controller double as the controller.
    fs::create_directories(dir_ / "app");
    const fs::path program = dir_ / "app" / "rovuvirod-desktop";
    std::error_code ec;
    fs::create_hard_link(ROVUVIROD_DESKTOP_PROGRAM, program, ec);
    if (ec) fs::copy_file(ROVUVIROD_DESKTOP_PROGRAM, program);
    fs::create_symlink(ROVUVIROD_CONTROLLER_DOUBLE, dir_ / "app" / "rovuvirod-controller");

    fs::create_directories(home());
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);

    // The browser: it follows the authorize page to its redirect, and the
    // system starts the program with the link it leads to.
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "xdg-open")
        << "#!/bin/sh\n"
        << "printf '%s\\n' \"$1\" >> '" << browsed().string() << "'\n"
        << "link=$(curl -s -D - -o /dev/null \"$1\" | sed -n 's/^[Ll]ocation: *//p' | tr -d '\\r')\n"
        << "[ -n \"$link\" ] || exit 1\n"
        << "exec '" << program.string() << "' \"$link\"\n";
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path dir() const { return dir_.path(); }
  fs::path program() const { return dir_ / "app" / "rovuvirod-desktop"; }
  fs::path browsed() const { return dir_ / "browsed.txt"; }
  fs::path hook() const { return dir_ / "run" / "hook"; }
  fs::path data() const { return home() / ".local/share/com.rovuvirod.RovuvirodDesktop"; }
  std::string identity_events() const { return identity_->output(); }

  // The program's environment: this home, the browser first on PATH, the
  // test hook and the controller double's script.
  std::vector<std::string> program_env(const fs::path& script) const {
    std::vector<std::string> env = {"HOME=" + home().string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                    "PATH=" + (dir_ / "bin").string() + ":" + std::getenv("PATH"),
                                    "ROVUVIROD_TEST_HOOK=" + hook().string(),
                                    "ROVUVIROD_CONTROLLER_DOUBLE_SCRIPT=" + script.string()};
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (key == "HOME" || key == "XDG_RUNTIME_DIR" || key == "PATH" || key == "XDG_DATA_HOME" ||
          key == "XDG_CONFIG_HOME" || key == "DBUS_SESSION_BUS_ADDRESS" || key == "WAYLAND_DISPLAY" ||
          key == kInside)
        continue;
      env.push_back(entry);
    }
    return env;
  }

 private:
  static void bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
    request.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0);
    ::close(fd);
  }
  static void bind_over(const fs::path& file, const fs::path& target) {
    ASSERT_EQ(::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << target << ": " << std::strerror(errno);
  }

  test_support::TempDir dir_;
  std::unique_ptr<Background> identity_;
};

// The program, and what a user does with it.
class Desktop {
 public:
  Desktop(World& world, const fs::path& script)
      : world_(world),
        program_({world.program().string()}, world.program_env(script), world.dir() / "desktop.out") {}

  // One request to the test hook: "windows" or "eval <label> <script>".
  std::string hook(const std::string& request) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, world_.hook().c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const std::string line = request + "\n";
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    return answer;
  }
  std::string windows() const { return hook("windows"); }
  // Runs a line of script in a window's page, as the page's own code.
  bool page(const std::string& label, const std::string& script) const {
    return hook("eval " + label + " " + script) == "ok\n";
  }
  // Calls a command as the page does, once its page has loaded, and waits
  // for what it should lead to.
  bool page_invokes(const std::string& label, const std::string& command, const Json& args,
                    const std::function<bool()>& until) {
    const std::string flag = "window.__called" + std::to_string(++calls_);
    const std::string script =
        "(() => { if (document.readyState === 'complete' && window.__SHELL_BRIDGE__ && !" + flag + ") { " +
        flag + " = true; window.__SHELL_BRIDGE__.invoke(" + Json(command).dump() + ", " + args.dump() +
        "); } })()";
    return eventually([&] {
      page(label, script);
      return until();
    });
  }

  // Signs in as the user does: the login window's button, the browser, the
  // link back through a second start of the program; ends on the main window.
  void sign_in() {
    ASSERT_TRUE(eventually([&] { return windows() == "login\n"; })) << windows() << program_.output();
    // The page may still be loading: pressed once it has loaded (its handlers
    // are set up by then), until the browser opens.
    std::string answer;
    ASSERT_TRUE(eventually([&] {
      answer = hook(
          "eval login (() => { const b = document.getElementById('sign-in');"
          " if (document.readyState === 'complete' && b && !window.__pressed) {"
          " window.__pressed = true; b.click(); } })()");
      return fs::exists(world_.browsed());
    })) << answer
        << program_.output();
    ASSERT_TRUE(eventually([&] { return windows() == "main\n"; }))
        << windows() << program_.output() << world_.identity_events();
  }

  std::string log() const { return read_file(world_.data() / "logs" / "desktop.log"); }
  std::string output() const { return program_.output(); }
  std::optional<int> quit() { return program_.stop(); }

 private:
  World& world_;
  Background program_;
  int calls_ = 0;
};

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string_view q = std::string_view(url).substr(url.find('?') + 1);
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// The stored sessions: the keychain's items but the profiles index.
std::vector<fs::path> credential_items(const World& world) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(world.data() / "keychain", ec))
    if (e.is_regular_file() && !e.path().filename().string().ends_with("%23profiles"))
      out.push_back(e.path());
  return out;
}

TEST(User, SignsInThroughTheBrowserUsesTheProductAndSignsOut) {
  RUN_INSIDE_NAMESPACES();
  World world;
  std::ofstream(world.dir() / "controller.json") << R"({"runs": [{}]})";
  Desktop desktop(world, world.dir() / "controller.json");
  desktop.sign_in();
  if (::testing::Test::HasFatalFailure()) return;

  // The authorize page the browser was sent to: PKCE with S256, a state, the
  // callback link, on the product's API host.
  const std::string browsed = read_file(world.browsed());
  EXPECT_TRUE(browsed.starts_with(std::string("https://") + ROVUVIROD_PRODUCT_API_HOST +
                                  "/user_management/authorize?"))
      << browsed;
  auto q = query_of(browsed.substr(0, browsed.find('\n')));
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  EXPECT_EQ(q["state"].size(), 43u);
  EXPECT_EQ(q["redirect_uri"], "rovuvirod%3A%2F%2Fauth%2Fcallback");
  // The code was exchanged with the verifier (the double checks it) and the
  // session stored for the owner only.
  EXPECT_NE(world.identity_events().find("authorize 302\nauthenticate authorization_code 200\n"),
            std::string::npos)
      << world.identity_events();
  const auto items = credential_items(world);
  ASSERT_FALSE(items.empty());
  for (const auto& item : items)
    EXPECT_EQ(fs::status(item).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << item;
  EXPECT_EQ(desktop.log().find("deep link rejected"), std::string::npos) << desktop.log();

  // The page signs out: the main window goes, the login window comes back,
  // the credentials and the identity service's session end.
  ASSERT_TRUE(desktop.page_invokes("main", "session_sign_out", Json::object(), [&] {
    return desktop.windows() == "login\n";
  })) << desktop.windows();
  EXPECT_TRUE(eventually([&] { return credential_items(world).empty(); }))
      << ::testing::PrintToString(credential_items(world));
  EXPECT_TRUE(eventually([&] {
    const std::string events = world.identity_events();
    return events.find("logout session_") != std::string::npos && events.ends_with(" 200\n");
  })) << world.identity_events();
  EXPECT_EQ(desktop.quit(), 0) << desktop.output();
}

// `size` bytes that differ from place to place.
std::string pattern(uint64_t size, unsigned seed) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * seed + i / 4099) & 0xFF);
  return s;
}

uint64_t bytes_on_disk(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

TEST(User, TheSharesFilesHydrateStayPinnedAndOutliveTheShare) {
  RUN_INSIDE_NAMESPACES();
  ROVU_REQUIRE_ORACLE(cat, "cat");
  ROVU_REQUIRE_ORACLE(ls, "ls");
  World world;
  constexpr uint64_t kClip = 9 * (1u << 20) + 5, kKeep = 3 * (1u << 20) + 7;
  std::ofstream(world.dir() / "clip.bin", std::ios::binary) << pattern(kClip, 7);
  std::ofstream(world.dir() / "keep.bin", std::ios::binary) << pattern(kKeep, 13);
  auto item = [](const std::string& id, uint64_t size) {
    return Json{{"id", id},
                {"parentId", "root"},
                {"kind", "flat"},
                {"name", id + ".mov"},
                {"contentVersion", "1"},
                {"metadataVersion", "m"},
                {"flat", {{"version", "1"}, {"sizeBytes", size}}}};
  };
  const Json locations = {
      {"result", {{"data", {{"locations", {{{"key", ""}, {"teamId", "team"}, {"segment", ""}}}}}}}}};
  const Json script = {
      {"runs",
       {{{"procedures", {{"fileStreaming.locations", {{"status", 200}, {"body", locations.dump()}}}}},
         {"stream",
          {{"json",
            {{"/stream/changes?head=1",
              {{"anchor", "h0"},
               {"updated", Json::array()},
               {"deletedIds", Json::array()},
               {"moreComing", false},
               {"anchorExpired", false}}},
             {"/stream/children/root?cursor=&limit=1000",
              {{"items", {item("clip", kClip), item("keep", kKeep)}}, {"nextCursor", nullptr}}}}},
           {"files",
            {{"/stream/flat/clip/1", (world.dir() / "clip.bin").string()},
             {"/stream/flat/keep/1", (world.dir() / "keep.bin").string()}}}}}}}}};
  std::ofstream(world.dir() / "controller.json") << script.dump();
  Desktop desktop(world, world.dir() / "controller.json");
  desktop.sign_in();
  if (::testing::Test::HasFatalFailure()) return;

  // The page moves the account into its organisation, whose share this
  // computer serves.
  const fs::path share = world.home() / "Rovuvirod";
  ASSERT_TRUE(desktop.page_invokes("main", "session_set_organization", {{"organizationId", "org_a"}},
                                   [&] {
                                     auto listing = test_support::run_process({ls, share.string()});
                                     return listing && listing->out == "clip.mov\nkeep.mov\n";
                                   }))
      << world.identity_events() << desktop.log();
  EXPECT_NE(world.identity_events().find("authenticate refresh_token 200"), std::string::npos);
  EXPECT_EQ(bytes_on_disk(share / "clip.mov"), 0u);

  // cat hydrates the placeholder, byte for byte.
  auto clip = test_support::run_process({cat, (share / "clip.mov").string()});
  ASSERT_TRUE(clip && clip->ok()) << (clip ? clip->err : clip.error().message);
  EXPECT_TRUE(clip->out == pattern(kClip, 7));
  EXPECT_GE(bytes_on_disk(share / "clip.mov"), kClip);

  // A pin keeps a file whole on this computer.
  ASSERT_EQ(::setxattr((share / "keep.mov").c_str(), "user.rovuvirod.pin", "pinned", 6, 0), 0)
      << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return bytes_on_disk(share / "keep.mov") >= kKeep; })) << desktop.log();

  // The user's own file in the share.
  std::ofstream(share / "notes.txt") << "my notes\n";
  EXPECT_EQ(read_file(share / "notes.txt"), "my notes\n");

  // The page frees the downloads: the pinned file and the user's stay.
  ASSERT_TRUE(desktop.page_invokes("main", "file_streaming_evict_downloads", Json::object(), [&] {
    return bytes_on_disk(share / "clip.mov") == 0;
  })) << desktop.log();
  EXPECT_GE(bytes_on_disk(share / "keep.mov"), kKeep);
  EXPECT_EQ(read_file(share / "notes.txt"), "my notes\n");
  EXPECT_TRUE(read_file(share / "keep.mov") == pattern(kKeep, 13));

  // Signing out takes the share away; the user's file stays in the folder.
  ASSERT_TRUE(desktop.page_invokes("main", "session_sign_out", Json::object(),
                                   [&] { return desktop.windows() == "login\n"; }));
  EXPECT_TRUE(eventually([&] {
    auto listing = test_support::run_process({ls, share.string()});
    return listing && listing->out.find("clip.mov") == std::string::npos;
  })) << desktop.log();
  EXPECT_EQ(read_file(share / "notes.txt"), "my notes\n");
  EXPECT_EQ(desktop.quit(), 0) << desktop.output();
  EXPECT_EQ(read_file(share / "notes.txt"), "my notes\n");
}

}  // namespace
}  // namespace rovuvirod::desktop
