// rovuvirod-desktop itself: its exit codes and lines for the switches and
// start-up options, its help and version, one instance per user, and a
// headless start and quit with the lines the set-up and the exit path write.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop {
namespace {

// Every refused origin ends with this text, and the cases compare the whole standard error, so a
// change of wording in the program has to be repeated here.
const std::string kHint =
    "--webview-origin must be an exact URL, for example https://app.rovuvirod.example/app/library or "
    "rovuvirod-app://localhost/app/library.html";

// A file that cannot be opened gives an empty string and no error, so a caller that polls simply
// reads again.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A home of the program's own: folders, runtime folder, no display.
struct Home {
  test_support::TempDir dir;
  // The runtime folder has to exist before the program starts, and only its owner may enter it, as
  // the XDG rules for XDG_RUNTIME_DIR ask.
  Home() { ::mkdir((dir.path() / "run").c_str(), 0700); }
  std::vector<std::string> env() const {
    // No system bus: no firewalld, whatever the machine runs.
    return {"HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string()};
  }
  // Without the two XDG folders the program falls back to paths below HOME, which `log()` counts
  // on; without the display variables it cannot reach the desktop of whoever runs the tests.
  std::vector<std::string> unset() const {
    return {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"};
  }
  std::filesystem::path log() const {
    return dir.path() / ".local/share/com.rovuvirod.RovuvirodDesktop/logs/desktop.log";
  }
  // Blocks until the program ends. If it could not be run at all, the test is marked as failed and
  // gets a default result, so the caller's own checks still execute.
  test_support::ProcessResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), ROVUVIROD_DESKTOP_PROGRAM);
    test_support::ProcessOptions o;
    o.env = env();
    o.unset_env = unset();
    auto r = test_support::run_process(args, o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : test_support::ProcessResult{};
  }
};

// The program running in the background of a test.
class Running {
 public:
  // posix_spawn hands over exactly the environment it is given, so the one for the child is put
  // together here: the home's entries first, then the rest of this process's own. The arguments
  // are taken by value because the program's path is put in front of them.
  Running(const Home& home, std::vector<std::string> args, const std::string& name)
      : out_(home.dir / (name + ".err")) {
    args.insert(args.begin(), ROVUVIROD_DESKTOP_PROGRAM);
    std::vector<std::string> env = home.env();
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // Only the part before the first '=' is compared: "HOME=/x" gives HOME and is dropped, while
      // a variable such as HOMEPAGE stays.
      const std::string key = entry.substr(0, entry.find('='));
      bool drop = key == "HOME" || key == "XDG_RUNTIME_DIR";
      for (const std::string& u : home.unset()) drop |= key == u;
      if (!drop) env.push_back(entry);
    }
    // These arrays only point into the strings of `args` and `env`, so neither vector may change
    // from here until the spawn has returned. Both arrays must end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error goes into a file that starts empty, so the test can read it while the program
    // runs and no pipe can fill up and block it.
    posix_spawn_file_actions_addopen(&actions, 2, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawn does not search PATH, so the first argument has to be the program's full path.
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps a program that a failed test left running. Once `code_` is set the process has
  // been reaped and its number may belong to another one, so no signal may be sent then.
  ~Running() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (real time, bounded) until the stderr output holds `text`.
  bool wait_output(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(20)) const {
    // The steady clock keeps the limit right when the system time changes. On a time-out the
    // program is left running, for the caller or the destructor to end.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (read_all(out_).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // An empty result means the program did not end in time after the signal, which is different
  // from any exit code.
  std::optional<int> stop(int signal = SIGTERM, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    ::kill(pid_, signal);
    return wait(timeout);
  }
  std::optional<int> wait(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      // With WNOHANG the call returns 0 while the program still runs. A process can be reaped
      // once, so a further `wait` after a successful one finds nothing and runs into its time
      // limit.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A death by signal is stored as a negative number: SIGKILL gives -9, so it cannot be
        // mistaken for an exit code, which lies between 0 and 255.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return code_;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string output() const { return read_all(out_); }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  // Empty until the process has been reaped; the destructor relies on this.
  std::optional<int> code_;
};

TEST(Program, SwitchesAndRefusedOriginsEndWithTheirCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole standard error
  };
  // The option takes the next argument as its value whatever it looks like, so "--background" is
  // refused as an origin and does not count as a switch. Giving the option twice is an error even
  // when both values are the same.
  const Case cases[] = {
      {{"--webview-origin"}, 2, "[startup] --webview-origin requires a value. " + kHint + "\n"},
      {{"--webview-origin="}, 2, "[startup] --webview-origin value must not be empty. " + kHint + "\n"},
      {{"--webview-origin=https://localhost:3000/", "--webview-origin", "https://localhost:3000/"},
       2,
       "[startup] --webview-origin may be given only once. " + kHint + "\n"},
      {{"--headless", "--webview-origin", "--background"},
       2,
       "[startup] --webview-origin \"--background\" is not allowed. " + kHint + "\n"},
      {{"--webview-origin=wss://localhost:3000"},
       2,
       "[startup] --webview-origin \"wss://localhost:3000\" is not allowed. " + kHint + "\n"},
      {{"--remove-file-streaming"}, 0, ""},
      // No firewall filters inbound traffic here (no firewalld, and ufw is
      // not installed on these machines): nothing to change (0); the switch
      // handlers report only through their exit code.
      {{"--firewall-allow"}, 0, ""},
      {{"--firewall-remove", "x"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Each case gets a fresh home, so a file left by one cannot hide or cause a failure in the
    // next.
    Home home;
    auto r = home.run(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, c.err);
    // Nothing was set up: no log folder, no instance socket.
    EXPECT_FALSE(std::filesystem::exists(home.dir / ".local"));
    EXPECT_TRUE(std::filesystem::is_empty(home.dir / "run"));
  }
}

TEST(Program, HelpAndVersionPrintAndEndBeforeAnythingStarts) {
  // The help text names the controller's full path, which depends on where the program was built,
  // so it is worked out from the program's own folder.
  const std::string controller =
      std::filesystem::path(ROVUVIROD_DESKTOP_PROGRAM).parent_path().string() + "/rovuvirod-controller";
  // The last list shows that help also wins when other start options stand before it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--headless", "--background", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Home home;
    auto r = home.run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("rovuvirod-desktop 26.12.5: the desktop program of Rovuvirod.\n")) << r.out;
    for (const std::string& part :
         {std::string("starts and supervises rovuvirod-controller"), "  " + controller + "\n",
          std::string("--background"), std::string("--webview-origin URL"), std::string("--firewall-allow"),
          std::string("--firewall-remove"), std::string("--remove-file-streaming"), std::string("--headless"),
          std::string("XDG_RUNTIME_DIR"), std::string("Exit status:"), std::string("101"),
          std::string("rovuvirod-controller-double"), std::string("rovuvirod-identity-double")})
      EXPECT_NE(r.out.find(part), std::string::npos) << part;
    EXPECT_FALSE(std::filesystem::exists(home.dir / ".local"));
    EXPECT_TRUE(std::filesystem::is_empty(home.dir / "run"));
  }
  Home home;
  auto version = home.run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("rovuvirod-desktop 26.12.5 (26.12.5-")) << version.out;
  EXPECT_TRUE(version.out.ends_with("-linux-gnu)\n")) << version.out;
  // The short switch has to give the same bytes, not just a similar line.
  EXPECT_EQ(home.run({"-V"}).out, version.out);
  // The value of --webview-origin is not an option.
  auto value = home.run({"--webview-origin", "--help"});
  // Code 2 with an empty standard output shows that "--help" was used up as the origin and
  // refused; read as a switch it would have printed the help and ended with 0.
  EXPECT_EQ(value.exit_code, 2);
  EXPECT_EQ(value.out, "");
}

TEST(Program, StartsHeadlessAndQuitsInOrderOnSigterm) {
  Home home;
  Running program(home, {"--headless", "--webview-origin=https://localhost:3001/app/library"}, "first");
  // The second start must not come before the first is up, or it could become the first instance
  // itself and keep running.
  ASSERT_TRUE(program.wait_output("[startup] controller not ready: "));
  // A second start hands its arguments to the first and ends at once.
  auto second = home.run({"--headless", "rovuvirod://open/library"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "");
  // 0 means the program handled SIGTERM and left through its exit path; ended by the signal itself
  // it would give -15.
  ASSERT_EQ(program.stop(), 0);
  const std::string err = program.output();
  EXPECT_TRUE(err.starts_with("[startup] --webview-origin: https://localhost:3001/app/library\n")) << err;
  const std::string log = read_all(home.log());
  // Each entry is only the fixed part of a log line; parts that differ between runs, such as the
  // port or the duration, are cut off.
  const std::string in_order[] = {
      "INFO rovuvirod_desktop_lib: webview-origin: granted main-capability to https://localhost:3001",
      "INFO rovuvirod_desktop_lib: Starting Rovuvirod Desktop v26.12.5-",
      // No controller program beside this one: the supervisor's start fails, says where it looked,
      // and is retried.
      "ERROR rovuvirod_desktop_lib::controller_manager: [controller] controller spawn failed: sidecar "
      "rovuvirod-controller: the controller program was not found at " +
          std::filesystem::path(ROVUVIROD_DESKTOP_PROGRAM).parent_path().string() +
          "/rovuvirod-controller (it comes with the product; rovuvirod-desktop --help says more)",
      "INFO rovuvirod_desktop_lib::nle_session: [nle] open sessions unknown (error sending request for url "
      "(https://127.0.0.1:",
      "INFO rovuvirod_desktop_lib::file_streaming: [file-streaming] quit flush: nothing to send in ",
      "INFO rovuvirod_desktop_lib::controller_manager: [controller] project files flush: error sending "
      "request "
      "for url (https://127.0.0.1:",
  };
  std::size_t at = 0;
  for (const std::string& line : in_order) {
    // The search begins where the previous entry was found, so a line that was written too early
    // is not found and the order is checked along with the presence.
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  // One start line: the second start never set up.
  EXPECT_EQ(log.find("Starting Rovuvirod Desktop"), log.rfind("Starting Rovuvirod Desktop"));
  // Compared as an exact set: any right for the group or for others fails, and so does a right to
  // execute.
  EXPECT_EQ(std::filesystem::status(home.log()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(std::filesystem::is_empty(home.dir / "run"));  // the instance socket went with it
}

}  // namespace
}  // namespace rovuvirod::desktop
