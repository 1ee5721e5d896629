// The world of a whole-program test of rovuvirod-desktop, as a user meets
// the program from outside: the program runs as an ordinary account (uid
// kUserId, a home of its own), under Xvfb with its GTK window, with the
// identity double (a program of its own) on port 443 of the build's identity
// and product API hosts, the controller double in the controller's place,
// and a browser that follows the authorize page and starts the program a
// second time with the callback link, as the system does.
//
// Each test runs itself again as root in network, mount and pid namespaces
// of its own (loopback only; /etc/hosts names the two hosts 127.0.0.1, the
// double's certificate is the system's bundle; /dev/fuse usable by everyone,
// as a stock system has it), under xvfb-run. The test's own process stays
// root; what the user does runs as the user (`World::as_user`), since a
// user's FUSE mount answers nobody else, root included. When the test ends,
// however it ends, the user's processes are killed and nothing stays
// mounted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop::user_world {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr uid_t kUserId = 4242;

std::string read_file(const fs::path& path);
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s);

// Runs the current test again inside its namespaces under xvfb-run; false
// when this is that run (the test goes on), true when the outer run is done.
bool ran_inside_namespaces();

#define RUN_INSIDE_NAMESPACES() \
  if (::rovuvirod::desktop::user_world::ran_inside_namespaces()) return

// A program running in the background, its output in a file; killed at the
// end. With `user` it runs as that account.
class Background {
 public:
  Background(std::vector<std::string> argv, const std::vector<std::string>& env, fs::path out,
             std::optional<uid_t> user = std::nullopt);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(out_); }
  bool wait_output(std::string_view text, std::chrono::milliseconds timeout = 60s) const;
  // SIGTERM, then the exit code (or minus the signal), when it ended in time.
  std::optional<int> stop(std::chrono::milliseconds timeout = 60s);
  // SIGKILL, waited for.
  void kill();
  bool running();

 private:
  fs::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Everything outside the program: the namespace's loopback, names, trust and
// /dev/fuse, the identity double, the program's folder with the controller
// beside it, the user's home and the browser.
class World {
 public:
  World();
  ~World();  // the user's processes killed, every mount under the folder detached
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  fs::path home() const { return dir_ / "home"; }
  fs::path dir() const { return dir_.path(); }
  fs::path program() const { return dir_ / "app" / "rovuvirod-desktop"; }
  fs::path controller() const { return dir_ / "app" / "rovuvirod-controller"; }
  fs::path browsed() const { return dir_ / "browsed.txt"; }
  fs::path hook() const { return dir_ / "run" / "hook"; }
  fs::path data() const { return home() / ".local/share/com.rovuvirod.RovuvirodDesktop"; }
  std::string identity_events() const;

  // The program's environment: this home, the browser first on PATH, the
  // test hook and the controller double's script.
  std::vector<std::string> program_env(const fs::path& script) const;

  // A program run as the user, in the user's home.
  common::Result<test_support::ProcessResult> as_user(const std::vector<std::string>& argv,
                                                      std::string stdin_bytes = {}) const;
  // A file or folder of the test's made the user's.
  void give_to_user(const fs::path& path) const;
  // The home becomes a file system of its own of `mib` MiB (before anything
  // is in it), as a small disk of the user's.
  void small_home(uint64_t mib);

  // The processes of the user whose program is `exe`.
  std::vector<pid_t> user_processes(const fs::path& exe) const;

 private:
  test_support::TempDir dir_;
  std::unique_ptr<Background> identity_;
};

// The program, and what a user does with it.
class Desktop {
 public:
  Desktop(World& world, const fs::path& script);

  // One request to the test hook ("windows" or "eval <label> <script>"),
  // made as the user (the hook answers only its own user).
  std::string hook(const std::string& request) const;
  std::string windows() const { return hook("windows"); }
  // Whether the window of that label is open (the About window may be
  // open beside the others).
  bool shows(std::string_view label) const;
  // Runs a line of script in a window's page, as the page's own code.
  bool page(const std::string& label, const std::string& script) const;
  // Calls a command as the page does, once its page has loaded, and waits
  // for what it should lead to.
  bool page_invokes(const std::string& label, const std::string& command, const Json& args,
                    const std::function<bool()>& until, std::chrono::milliseconds timeout = 60s);

  // Signs in as the user does: the login window's button, the browser, the
  // link back through a second start of the program; ends on the main window.
  void sign_in();

  std::string log() const { return read_file(world_.data() / "logs" / "desktop.log"); }
  std::string output() const { return program_.output(); }
  pid_t pid() const { return program_.pid(); }
  std::optional<int> quit() { return program_.stop(); }
  void kill() { program_.kill(); }

 private:
  World& world_;
  Background program_;
  int calls_ = 0;
};

}  // namespace rovuvirod::desktop::user_world
