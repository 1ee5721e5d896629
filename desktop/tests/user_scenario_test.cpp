// What a user does with the share, from outside the program (see
// user_world.h), as scenarios: each file tests/data/user/*.scenario is a
// script of one user's time with the program, one step a line, and this
// runner plays it. A new step is a new line.
//
// Steps (a line starting with "#" is a comment; PATH is a path in ~/Rovuvirod,
// spaces allowed; "\n" in TEXT is a line break):
//   item NAME SIZE          the team's share holds NAME of SIZE bytes (before start)
//   start                   the program starts (a stored session signs it in)
//   sign-in                 the login window, the browser, then the organisation
//   sign-out                the page signs out
//   read PATH [= NAME]      PATH reads back as NAME's bytes at the source (NAME: PATH)
//   pin PATH, unpin PATH    the pin attribute set; the file is then whole, or freed
//   evict                   the page frees the downloads; pinned files stay whole
//   edit PATH += TEXT       made writable and TEXT appended as a line: the user's now
//   write PATH = TEXT       the user's own file, TEXT as its one line
//   chmod MODE PATH         chmod with an octal MODE
//   run PATH => TEXT        run as a program, it prints TEXT
//   rsync FOLDER            a folder of two files from the home copied in with rsync -aX
//   streaming off|on        the page turns File Streaming off or on
//   kill controller         SIGKILL to the controller (the program restarts it)
//   kill desktop            SIGKILL to the program
//   remove-share            rovuvirod-desktop --remove-file-streaming, while it is not running:
//                           nothing stays mounted, the user's files stay in their folder
//   about                   the page opens the About window
//   quit                    the program is asked to end, and ends with 0
//
// After every step, while the program runs: the share is mounted within
// seconds exactly when the user is signed in with File Streaming on, and
// lists the team's files; every file the user wrote is at its path with
// its bytes, mode and time; and the log names no Windows things. While the
// program is down after a kill, nothing can serve the share: the checks
// wait for the next start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "rovuvirod/testing/oracle.h"
#include "user_world.h"

namespace rovuvirod::desktop {
namespace {

using namespace user_world;

constexpr auto kServedWithin = 15s;
constexpr int64_t kCopiedTime = 1600000000;  // the mtime of the files rsync copies in

struct Step {
  int line = 0;
  std::string text;
  std::string verb;
  std::string rest;
};

std::vector<Step> read_scenario(const fs::path& file) {
  std::vector<Step> out;
  std::istringstream in(read_file(file));
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    std::string body = text;
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
    const auto first = body.find_first_not_of(' ');
    if (first == std::string::npos || body[first] == '#') continue;
    body = body.substr(first);
    Step step{line, body, body, ""};
    // Two-word verbs first.
    const bool two_words = std::ranges::any_of(
        std::initializer_list<std::string_view>{"kill controller", "kill desktop", "streaming off",
                                                "streaming on", "remove-share"},
        [&](std::string_view two) { return body == two; });
    if (!two_words && body.find(' ') != std::string::npos) {
      step.verb = body.substr(0, body.find(' '));
      step.rest = body.substr(body.find(' ') + 1);
    }
    out.push_back(std::move(step));
  }
  return out;
}

// "A OP B" split at the first " OP "; "\n" in B is a line break.
std::pair<std::string, std::string> split_at(const std::string& text, const std::string& op) {
  const auto at = text.find(" " + op + " ");
  if (at == std::string::npos) return {text, ""};
  std::string b = text.substr(at + op.size() + 2);
  for (size_t i = 0; (i = b.find("\\n", i)) != std::string::npos;) b.replace(i, 2, "\n");
  return {text.substr(0, at), b};
}

// `size` bytes that differ from place to place.
std::string pattern(uint64_t size, unsigned seed) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * seed + i / 4099) & 0xFF);
  return s;
}

bool mounted_at(const fs::path& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + point.string() + " ") != std::string::npos &&
        line.find(" - fuse") != std::string::npos)
      return true;
  return false;
}

// Words a Linux user should not meet in the program's messages.
const std::regex kWindowsWords(
    R"(\bWindows\b|\bPC\b|NTFS|File Explorer|HRESULT|0x8007[0-9A-Fa-f]{4}|\bEFS\b)");

class Day {
 public:
  explicit Day(World& world) : world_(world) {}

  void play(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      SCOPED_TRACE("line " + std::to_string(step.line) + ": " + step.text);
      act(step);
      if (::testing::Test::HasFatalFailure()) return;
      check();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  std::string last_log() const { return desktop_ ? desktop_->log() : std::string(); }

 private:
  struct Item {
    uint64_t size = 0;
    unsigned seed = 0;
    std::string bytes() const { return pattern(size, seed); }
  };
  struct UserFile {
    std::string bytes;
    std::optional<unsigned> mode;
    std::optional<int64_t> mtime;
  };

  fs::path share() const { return world_.home() / "Rovuvirod"; }
  bool served_expected() const { return running_ && signed_in_ && streaming_; }

  test_support::ProcessResult user(const std::vector<std::string>& argv, std::string stdin_bytes = {}) const {
    auto r = world_.as_user(argv, std::move(stdin_bytes));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : test_support::ProcessResult{};
  }
  // A shell line as the user, with the arguments as $1, $2, ...
  test_support::ProcessResult user_sh(const std::string& line, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/bin/sh", "-c", "umask 022; " + line, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return user(argv);
  }
  uint64_t bytes_on_disk(const fs::path& path) const {
    auto r = user({"stat", "-c", "%b", path.string()});
    return r.ok() ? std::stoull(r.out) * 512 : 0;
  }
  std::string content_of(const std::string& path) const {
    if (auto f = files_.find(path); f != files_.end()) return f->second.bytes;
    return items_.at(path).bytes();
  }

  void write_script() {
    Json listing = Json::array();
    Json files = Json::object();
    for (const auto& [name, item] : items_) {
      const std::string id = name.substr(0, name.find('.'));
      listing.push_back({{"id", id},
                         {"parentId", "root"},
                         {"kind", "flat"},
                         {"name", name},
                         {"contentVersion", "1"},
                         {"metadataVersion", "m"},
                         {"flat", {{"version", "1"}, {"sizeBytes", item.size}}}});
      const fs::path source = world_.dir() / "files" / (name + ".source");
      std::ofstream(source, std::ios::binary) << item.bytes();
      files["/stream/flat/" + id + "/1"] = source.string();
    }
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
               {"/stream/children/root?cursor=&limit=1000", {{"items", listing}, {"nextCursor", nullptr}}}}},
             {"files", files}}}}}}};
    std::ofstream(script_) << script.dump();
  }

  size_t refreshes() const {
    const std::string events = world_.identity_events();
    size_t n = 0;
    for (size_t at = 0; (at = events.find("authenticate refresh_token 200", at)) != std::string::npos; ++at)
      ++n;
    return n;
  }

  void act(const Step& step) {
    const std::string& v = step.verb;
    const std::string& rest = step.rest;
    if (v == "item") {
      std::istringstream in(rest);
      std::string name;
      uint64_t size = 0;
      in >> name >> size;
      items_[name] = Item{size, static_cast<unsigned>(7 + 6 * items_.size())};
    } else if (v == "start") {
      ASSERT_FALSE(running_) << "the program runs already";
      if (!fs::exists(script_)) write_script();
      desktop_ = std::make_unique<Desktop>(world_, script_);
      running_ = true;
      log_seen_ = 0;
      if (!signed_in_) {
        ASSERT_TRUE(eventually([&] { return desktop_->shows("login"); }))
            << desktop_->windows() << desktop_->output();
      }
    } else if (v == "sign-in") {
      const size_t before = refreshes();
      desktop_->sign_in();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      // Into the organisation, whose share this computer serves.
      ASSERT_TRUE(desktop_->page_invokes("main", "session_set_organization", {{"organizationId", "org_a"}},
                                         [&] { return refreshes() > before; }))
          << world_.identity_events();
      signed_in_ = true;
    } else if (v == "sign-out") {
      ASSERT_TRUE(desktop_->page_invokes("main", "session_sign_out", Json::object(), [&] {
        return desktop_->shows("login") && !desktop_->shows("main");
      })) << desktop_->windows();
      // The share goes after the window does: once it is unmounted, what the
      // user wrote moves back into the folder.
      EXPECT_TRUE(eventually([&] {
        if (mounted_at(share())) return false;
        for (const auto& [path, file] : files_)
          if (!fs::exists(share() / path)) return false;
        return true;
      })) << last_log();
      signed_in_ = false;
      pinned_.clear();
    } else if (v == "read") {
      auto [path, name] = split_at(rest, "=");
      if (name.empty()) name = path;
      auto r = user({"cat", (share() / path).string()});
      ASSERT_TRUE(r.ok()) << r.err << last_log();
      EXPECT_TRUE(r.out == content_of(name)) << path << ": " << r.out.size() << " bytes read";
    } else if (v == "pin" || v == "unpin") {
      const fs::path path = share() / rest;
      auto r = user(
          {"setfattr", "-n", "user.rovuvirod.pin", "-v", v == "pin" ? "pinned" : "unpinned", path.string()});
      ASSERT_TRUE(r.ok()) << r.err;
      if (v == "pin") {
        pinned_.insert(rest);
        EXPECT_TRUE(eventually([&] { return bytes_on_disk(path) >= items_.at(rest).size; })) << last_log();
      } else {
        pinned_.erase(rest);
        EXPECT_TRUE(eventually([&] { return bytes_on_disk(path) == 0; })) << last_log();
      }
    } else if (v == "evict") {
      ASSERT_TRUE(desktop_->page_invokes("main", "file_streaming_evict_downloads", Json::object(), [&] {
        for (const auto& [name, item] : items_)
          if (!pinned_.count(name) && !files_.count(name) && bytes_on_disk(share() / name) != 0) return false;
        return true;
      })) << last_log();
      for (const auto& name : pinned_) {
        EXPECT_GE(bytes_on_disk(share() / name), items_.at(name).size) << name;
      }
    } else if (v == "edit") {
      auto [path, text] = split_at(rest, "+=");
      const std::string before = content_of(path);
      auto r =
          user_sh("chmod u+w \"$1\" && printf '%s\\n' \"$2\" >> \"$1\"", {(share() / path).string(), text});
      ASSERT_TRUE(r.ok()) << r.err;
      files_[path] = UserFile{before + text + "\n", std::nullopt, std::nullopt};
    } else if (v == "write") {
      auto [path, text] = split_at(rest, "=");
      auto r = user_sh("mkdir -p \"$(dirname \"$1\")\" && printf '%s\\n' \"$2\" > \"$1\"",
                       {(share() / path).string(), text});
      ASSERT_TRUE(r.ok()) << r.err;
      files_[path] = UserFile{text + "\n", 0644, std::nullopt};
    } else if (v == "chmod") {
      const auto space = rest.find(' ');
      const std::string mode = rest.substr(0, space), path = rest.substr(space + 1);
      auto r = user({"chmod", mode, (share() / path).string()});
      ASSERT_TRUE(r.ok()) << r.err;
      files_.at(path).mode = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
    } else if (v == "run") {
      auto [path, text] = split_at(rest, "=>");
      auto r = user({(share() / path).string()});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, text + "\n");
    } else if (v == "rsync") {
      const fs::path from = world_.home() / rest;
      auto made = user_sh(
          "mkdir -p \"$1\" && printf 'one\\n' > \"$1/one.txt\" && printf 'two\\n' > \"$1/two.txt\" && "
          "touch -d @$2 \"$1/one.txt\" \"$1/two.txt\"",
          {from.string(), std::to_string(kCopiedTime)});
      ASSERT_TRUE(made.ok()) << made.err;
      auto r = user({"rsync", "-aX", from.string(), share().string() + "/"});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      files_[rest + "/one.txt"] = UserFile{"one\n", 0644, kCopiedTime};
      files_[rest + "/two.txt"] = UserFile{"two\n", 0644, kCopiedTime};
    } else if (v == "streaming off" || v == "streaming on") {
      streaming_ = v == "streaming on";
      ASSERT_TRUE(desktop_->page_invokes("main", "file_streaming_set_enabled", {{"enabled", streaming_}},
                                         [&] { return mounted_at(share()) == served_expected(); }))
          << last_log();
    } else if (v == "kill controller") {
      const auto pids = world_.user_processes(world_.controller());
      ASSERT_FALSE(pids.empty());
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
    } else if (v == "kill desktop") {
      desktop_->kill();
      running_ = false;
    } else if (v == "remove-share") {
      ASSERT_FALSE(running_) << "the program runs";
      auto r = user({world_.program().string(), "--remove-file-streaming"});
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_FALSE(mounted_at(share()));
      check_files();
    } else if (v == "about") {
      ASSERT_TRUE(desktop_->page_invokes("main", "app_about_show", Json::object(), [&] {
        return desktop_->shows("about");
      })) << desktop_->windows();
    } else if (v == "quit") {
      EXPECT_EQ(desktop_->quit(), 0) << desktop_->output();
      running_ = false;
    } else {
      FAIL() << "no such step";
    }
  }

  void check() {
    if (!running_) return;  // nothing serves the share until the next start
    const fs::path root = share();
    if (served_expected()) {
      std::string listing;
      const bool served = eventually(
          [&] {
            if (!mounted_at(root)) return false;
            auto r = user({"ls", "-A", root.string()});
            listing = r.out;
            if (!r.ok()) return false;
            for (const auto& [name, item] : items_)
              if (!files_.count(name) && listing.find(name + "\n") == std::string::npos) return false;
            return true;
          },
          kServedWithin);
      EXPECT_TRUE(served) << "the share is not served: " << listing << last_log();
    } else {
      EXPECT_TRUE(eventually([&] { return !mounted_at(root); }, kServedWithin))
          << "the share is still served";
    }
    check_files();
    const std::string log = desktop_->log();
    std::istringstream lines(log.substr(std::min(log_seen_, log.size())));
    log_seen_ = log.size();
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(std::regex_search(line, kWindowsWords)) << line;
    }
  }

  // Every file the user wrote is at its path, with its bytes, mode and time.
  void check_files() const {
    const fs::path root = share();
    for (const auto& [path, file] : files_) {
      SCOPED_TRACE(path);
      auto r = user({"cat", (root / path).string()});
      EXPECT_TRUE(r.ok() && r.out == file.bytes) << r.err << r.out.size() << " bytes";
      if (!file.mode && !file.mtime) continue;
      auto st = user({"stat", "-c", "%a %Y", (root / path).string()});
      unsigned mode = 0;
      int64_t mtime = 0;
      std::istringstream(st.out) >> std::oct >> mode >> std::dec >> mtime;
      if (file.mode) {
        EXPECT_EQ(mode, *file.mode) << std::oct << mode;
      }
      if (file.mtime) {
        EXPECT_EQ(mtime, *file.mtime);
      }
    }
  }

  World& world_;
  const fs::path script_ = world_.dir() / "files" / "controller.json";
  std::unique_ptr<Desktop> desktop_;
  std::map<std::string, Item> items_;
  std::map<std::string, UserFile> files_;
  std::set<std::string> pinned_;
  bool running_ = false;
  bool signed_in_ = false;
  bool streaming_ = true;
  size_t log_seen_ = 0;
};

std::vector<std::string> scenarios() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(ROVUVIROD_TEST_DATA) / "user"))
    if (e.path().extension() == ".scenario") out.push_back(e.path().stem().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Scenario : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenario, Plays) {
  // Checked before going inside, where a skip would pass unseen.
  for (const char* tool : {"cat", "ls", "stat", "setfattr", "rsync", "chmod"})
    if (test_support::find_oracle(tool).empty()) return;
  RUN_INSIDE_NAMESPACES();
  World world;
  Day day(world);
  day.play(read_scenario(fs::path(ROVUVIROD_TEST_DATA) / "user" / (GetParam() + ".scenario")));
}

INSTANTIATE_TEST_SUITE_P(User, Scenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace rovuvirod::desktop
