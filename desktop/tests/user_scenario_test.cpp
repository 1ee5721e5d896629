// What a user does with the share, from outside the program (see
// user_world.h), as scenarios: each file tests/data/user/*.scenario is a
// script of one user's time with the program, one step a line, and this
// runner plays it. A new step is a new line.
//
// Steps (a line starting with "#" is a comment; PATH is a path in ~/Rovuvirod,
// spaces allowed; "\n" in TEXT is a line break):
//   item PATH SIZE          the team's share holds PATH of SIZE bytes (before start)
//   folder PATH             the team's share holds the folder PATH (before start)
//   disk MIB                the user's home is a disk of MIB MiB of its own (before start)
//   start                   the program starts (a stored session signs it in)
//   sign-in                 the login window, the browser, then the organisation
//   sign-out                the page signs out
//   read PATH [= NAME]      PATH reads back as NAME's bytes at the source (NAME: PATH)
//   read-fails PATH         reading PATH fails at once: "No space left on device"
//   pin PATH, unpin PATH    the pin attribute set; the file is then whole, or freed
//   evict                   the page frees the downloads; pinned files stay whole
//   edit PATH += TEXT       made writable and TEXT appended as a line: the user's now
//   write PATH = TEXT       the user's own file, TEXT as its one line
//   chmod MODE PATH         chmod with an octal MODE
//   touch PATH @SECONDS     its last write at SECONDS since 1970
//   run PATH => TEXT        run as a program, it prints TEXT
//   rsync FOLDER            a folder of two files from the home copied in with rsync -aX
//   temp PATH               a file of the user's opened r+b and unlinked at once, then
//                           written and read back through its descriptor
//   replace-open PATH       PATH held open while another file is renamed over it: the old
//                           descriptor reads the old bytes, the name the new ones
//   hold PATH               a program of the user opens PATH and keeps it open
//   read-held PATH          that program reads it whole through its descriptor
//   remote add PATH SIZE    another device adds the file PATH to the library
//   remote folder PATH      another device adds the folder PATH
//   remote remove PATH      another device removes PATH (a folder with all it holds)
//   remote rename PATH => NAME   another device renames PATH to NAME, in its folder
//   remote replace PATH     another device saves a new version of PATH
//   notice TEXT             the page's file-streaming state tells TEXT, and only once
//   log-once TEXT           the program's log holds TEXT on exactly one line
//   log-none TEXT           the program's log holds no line with TEXT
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
// wait for the next start. Once it has ended by itself (quit), the folder
// holds the user's files with their bytes, modes and times and every team
// file read whole with its bytes, and a team file never read cannot be read
// at all. Bytes are compared by their SHA-256.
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
      if (step.verb == "remote") {
        const auto space = step.rest.find(' ');
        step.verb += " " + step.rest.substr(0, space);
        step.rest = space == std::string::npos ? "" : step.rest.substr(space + 1);
      }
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

// "PATH WORD": the path, and the last word.
std::pair<std::string, std::string> path_and_last(const std::string& text) {
  const auto space = text.rfind(' ');
  return {text.substr(0, space), text.substr(space + 1)};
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

// A program of the user's in Python, on the test's own terms.
constexpr const char* kPython = "/usr/bin/python3";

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
  // A file or folder of the team's library.
  struct Item {
    std::string id{};
    std::string parent = "root";  // the folder's id
    std::string name{};           // its own name, in its folder
    bool folder = false;
    uint64_t size = 0;
    unsigned seed = 0;
    int version = 1;
    std::string bytes() const { return pattern(size, seed); }
  };
  struct UserFile {
    std::string sha;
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
  // A Python program as the user, with the path as `p` and `h` for SHA-256.
  test_support::ProcessResult python(const std::string& body, const fs::path& path) const {
    return user(
        {kPython, "-c",
         "import hashlib, os, sys\np = sys.argv[1]\nh = lambda b: hashlib.sha256(b).hexdigest()\n" + body,
         path.string()});
  }
  uint64_t bytes_on_disk(const fs::path& path) const {
    auto r = user({"stat", "-c", "%b", path.string()});
    return r.ok() ? std::stoull(r.out) * 512 : 0;
  }
  // The SHA-256 of what the user reads at `path` ("" when it cannot be read).
  std::string user_sha(const fs::path& path) const {
    auto r = user({"sha256sum", path.string()});
    return r.ok() ? r.out.substr(0, 64) : std::string();
  }
  static std::string sha_of_bytes(const World& world, const std::string& bytes) {
    auto r = test_support::run_process({"sha256sum"}, bytes);
    (void)world;
    return r && r->ok() ? r->out.substr(0, 64) : std::string();
  }
  std::string sha(const std::string& bytes) const { return sha_of_bytes(world_, bytes); }
  std::string expected_sha(const std::string& path) const {
    if (auto f = files_.find(path); f != files_.end()) return f->second.sha;
    return sha(items_.at(path).bytes());
  }

  // --- The library, as the controller double serves it ---------------------------------

  static std::string id_of(const std::string& path) {
    std::string id = "i";
    for (char c : path) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return id;
  }
  Json wire(const Item& item) const {
    Json j = {{"id", item.id},
              {"parentId", item.parent},
              {"kind", item.folder ? "folder" : "flat"},
              {"name", item.name},
              {"contentVersion", std::to_string(item.version)},
              {"metadataVersion", "m" + std::to_string(item.version)}};
    if (!item.folder) j["flat"] = {{"version", std::to_string(item.version)}, {"sizeBytes", item.size}};
    return j;
  }
  fs::path source_of(const Item& item) const {
    return world_.dir() / "files" / (item.id + "." + std::to_string(item.version) + ".source");
  }
  void add_item(const std::string& path, Item item) {
    item.id = id_of(path);
    const auto slash = path.rfind('/');
    item.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash != std::string::npos) item.parent = items_.at(path.substr(0, slash)).id;
    item.seed = static_cast<unsigned>(7 + 6 * next_seed_++);
    if (!item.folder) std::ofstream(source_of(item), std::ios::binary) << item.bytes();
    items_[path] = item;
  }
  // What a second device changed, as one page of the change feed.
  void publish(std::vector<Json> updated, std::vector<std::string> deleted) {
    pages_.push_back({{"updated", std::move(updated)}, {"deletedIds", std::move(deleted)}});
    write_library();
  }
  void write_library() {
    auto page = [](size_t anchor, Json updated, Json deleted) {
      return Json{{"anchor", "h" + std::to_string(anchor)},
                  {"updated", std::move(updated)},
                  {"deletedIds", std::move(deleted)},
                  {"moreComing", false},
                  {"anchorExpired", false}};
    };
    Json json = Json::object();
    const size_t head = pages_.size();
    json["/stream/changes?head=1"] = page(head, Json::array(), Json::array());
    for (size_t k = 0; k < head; ++k)
      json["/stream/changes?anchor=h" + std::to_string(k) + "&limit=200"] =
          page(k + 1, pages_[k]["updated"], pages_[k]["deletedIds"]);
    json["/stream/changes?anchor=h" + std::to_string(head) + "&limit=200"] =
        page(head, Json::array(), Json::array());
    std::map<std::string, Json> children{{"root", Json::array()}};
    Json files = Json::object();
    for (const auto& [path, item] : items_) {
      children[item.parent].push_back(wire(item));
      json["/stream/item/" + item.id] = wire(item);
      if (item.folder) children.try_emplace(item.id, Json::array());
      for (int v = 1; !item.folder && v <= item.version; ++v) {
        Item at = item;
        at.version = v;
        files["/stream/flat/" + item.id + "/" + std::to_string(v)] = source_of(at).string();
      }
    }
    for (auto& [id, list] : children)
      json["/stream/children/" + id + "?cursor=&limit=1000"] = {{"items", list}, {"nextCursor", nullptr}};
    const Json live = {{"stream", {{"json", json}, {"files", files}, {"gone", gone_}}},
                       {"events", static_cast<int64_t>(head)}};
    const fs::path temp = library_.string() + ".tmp";
    std::ofstream(temp) << live.dump();
    world_.give_to_user(temp);
    fs::rename(temp, library_);
  }
  void write_script() {
    const Json locations = {
        {"result", {{"data", {{"locations", {{{"key", ""}, {"teamId", "team"}, {"segment", ""}}}}}}}}};
    const Json script = {
        {"runs",
         {{{"procedures", {{"fileStreaming.locations", {{"status", 200}, {"body", locations.dump()}}}}},
           {"live", library_.string()}}}}};
    std::ofstream(script_) << script.dump();
    write_library();
  }

  size_t refreshes() const {
    const std::string events = world_.identity_events();
    size_t n = 0;
    for (size_t at = 0; (at = events.find("authenticate refresh_token 200", at)) != std::string::npos; ++at)
      ++n;
    return n;
  }

  // A program of the user's that holds `path` open (python3, its output in
  // a file), and reads it whole through that descriptor when asked.
  struct Holder {
    std::unique_ptr<Background> program;
    fs::path go;
    std::string sha;  // the bytes it opened
  };

  void act(const Step& step) {
    const std::string& v = step.verb;
    const std::string& rest = step.rest;
    if (v == "item") {
      auto [path, size] = path_and_last(rest);
      Item item;
      item.size = std::stoull(size);
      add_item(path, item);
    } else if (v == "folder") {
      Item item;
      item.folder = true;
      add_item(rest, item);
    } else if (v == "disk") {
      ASSERT_FALSE(fs::exists(script_)) << "a disk is chosen before the program first starts";
      world_.small_home(std::stoull(rest));
    } else if (v == "start") {
      ASSERT_FALSE(running_) << "the program runs already";
      if (!fs::exists(script_)) write_script();
      desktop_ = std::make_unique<Desktop>(world_, script_);
      running_ = true;
      ended_ = false;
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
      // The share goes after the window does: once it is unmounted, the
      // folder holds what the user wrote.
      EXPECT_TRUE(eventually([&] {
        if (mounted_at(share())) return false;
        for (const auto& [path, file] : files_)
          if (!fs::exists(share() / path)) return false;
        return true;
      })) << last_log();
      signed_in_ = false;
      pinned_.clear();
      whole_.clear();  // the share's placeholders went with it
    } else if (v == "read") {
      auto [path, name] = split_at(rest, "=");
      if (name.empty()) name = path;
      const std::string got = user_sha(share() / path);
      ASSERT_FALSE(got.empty()) << user({"cat", (share() / path).string()}).err << last_log();
      EXPECT_EQ(got, expected_sha(name)) << path;
      if (items_.count(name) && !files_.count(name)) whole_.insert(name);
    } else if (v == "read-fails") {
      const auto started = std::chrono::steady_clock::now();
      auto r = user({"cat", (share() / rest).string()});
      EXPECT_FALSE(r.ok());
      EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
      EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "it waited instead of failing";
    } else if (v == "pin" || v == "unpin") {
      const fs::path path = share() / rest;
      auto r = user(
          {"setfattr", "-n", "user.rovuvirod.pin", "-v", v == "pin" ? "pinned" : "unpinned", path.string()});
      ASSERT_TRUE(r.ok()) << r.err;
      if (v == "pin") {
        pinned_.insert(rest);
        whole_.insert(rest);
        EXPECT_TRUE(eventually([&] { return bytes_on_disk(path) >= items_.at(rest).size; })) << last_log();
      } else {
        pinned_.erase(rest);
        whole_.erase(rest);
        EXPECT_TRUE(eventually([&] { return bytes_on_disk(path) == 0; })) << last_log();
      }
    } else if (v == "evict") {
      ASSERT_TRUE(desktop_->page_invokes("main", "file_streaming_evict_downloads", Json::object(), [&] {
        for (const auto& [name, item] : items_)
          if (!item.folder && !pinned_.count(name) && !files_.count(name) &&
              bytes_on_disk(share() / name) != 0)
            return false;
        return true;
      })) << last_log();
      for (const auto& name : pinned_) {
        EXPECT_GE(bytes_on_disk(share() / name), items_.at(name).size) << name;
      }
      std::erase_if(whole_, [&](const std::string& name) { return !pinned_.count(name); });
    } else if (v == "edit") {
      auto [path, text] = split_at(rest, "+=");
      const std::string before = items_.count(path) ? items_.at(path).bytes() : std::string();
      auto r =
          user_sh("chmod u+w \"$1\" && printf '%s\\n' \"$2\" >> \"$1\"", {(share() / path).string(), text});
      ASSERT_TRUE(r.ok()) << r.err;
      files_[path] = UserFile{sha(before + text + "\n"), std::nullopt, std::nullopt};
      whole_.erase(path);
    } else if (v == "write") {
      auto [path, text] = split_at(rest, "=");
      auto r = user_sh("mkdir -p \"$(dirname \"$1\")\" && printf '%s\\n' \"$2\" > \"$1\"",
                       {(share() / path).string(), text});
      ASSERT_TRUE(r.ok()) << r.err;
      files_[path] = UserFile{sha(text + "\n"), 0644, std::nullopt};
    } else if (v == "chmod") {
      const auto space = rest.find(' ');
      const std::string mode = rest.substr(0, space), path = rest.substr(space + 1);
      auto r = user({"chmod", mode, (share() / path).string()});
      ASSERT_TRUE(r.ok()) << r.err;
      files_.at(path).mode = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
    } else if (v == "touch") {
      auto [path, when] = path_and_last(rest);
      auto r = user({"touch", "-d", when, (share() / path).string()});
      ASSERT_TRUE(r.ok()) << r.err;
      files_.at(path).mtime = std::stoll(when.substr(1));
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
      files_[rest + "/one.txt"] = UserFile{sha("one\n"), 0644, kCopiedTime};
      files_[rest + "/two.txt"] = UserFile{sha("two\n"), 0644, kCopiedTime};
    } else if (v == "temp") {
      // The temporary-file idiom: open, unlink at once, write, read back.
      auto r = python(
          "open(p, 'wb').write(b'first')\n"
          "f = open(p, 'r+b')\n"
          "os.unlink(p)\n"
          "f.seek(0, 2); f.write(b' and more'); f.flush(); f.seek(0)\n"
          "print(h(f.read()), os.path.exists(p))\n",
          share() / rest);
      EXPECT_EQ(r.out, sha("first and more") + " False\n") << r.err;
    } else if (v == "replace-open") {
      auto r = python(
          "open(p, 'wb').write(b'old bytes')\n"
          "f = open(p, 'rb')\n"
          "open(p + '.new', 'wb').write(b'new bytes')\n"
          "os.replace(p + '.new', p)\n"
          "print(h(f.read()), h(open(p, 'rb').read()))\n",
          share() / rest);
      EXPECT_EQ(r.out, sha("old bytes") + " " + sha("new bytes") + "\n") << r.err;
      files_[rest] = UserFile{sha("new bytes"), 0644, std::nullopt};
    } else if (v == "hold") {
      Holder h;
      h.go = world_.dir() / "files" / (id_of(rest) + ".go");
      h.sha = expected_sha(rest);
      h.program = std::make_unique<Background>(
          std::vector<std::string>{kPython, "-c",
                                   "import hashlib, os, sys, time\n"
                                   "f = open(sys.argv[1], 'rb')\n"
                                   "print('open', flush=True)\n"
                                   "while not os.path.exists(sys.argv[2]): time.sleep(0.05)\n"
                                   "f.seek(0)\n"
                                   "print('read', hashlib.sha256(f.read()).hexdigest(), flush=True)\n",
                                   (share() / rest).string(), h.go.string()},
          std::vector<std::string>{"HOME=" + world_.home().string()}, world_.dir() / (id_of(rest) + ".held"),
          kUserId);
      ASSERT_TRUE(h.program->wait_output("open\n")) << h.program->output() << last_log();
      held_[rest] = std::move(h);
    } else if (v == "read-held") {
      Holder& h = held_.at(rest);
      std::ofstream(h.go) << "go";
      EXPECT_TRUE(h.program->wait_output("read " + h.sha + "\n")) << h.program->output() << last_log();
      held_.erase(rest);
    } else if (v == "remote add" || v == "remote folder") {
      std::string path = rest;
      Item item;
      if (v == "remote add") {
        auto [p, size] = path_and_last(rest);
        path = p;
        item.size = std::stoull(size);
      } else {
        item.folder = true;
      }
      add_item(path, item);
      publish({wire(items_.at(path))}, {});
      // The share shows it once its folder is shown.
      EXPECT_TRUE(eventually(
          [&] {
            return user({"ls", "-d", (share() / path).string()}).ok();
          },
          kServedWithin))
          << last_log();
    } else if (v == "remote remove") {
      const std::string id = items_.at(rest).id;
      std::erase_if(items_,
                    [&](const auto& e) { return e.first == rest || e.first.starts_with(rest + "/"); });
      std::erase_if(whole_, [&](const std::string& p) { return p == rest || p.starts_with(rest + "/"); });
      gone_.push_back("/stream/item/" + id);
      publish({}, {id});
      EXPECT_TRUE(eventually(
          [&] {
            return !user({"ls", "-d", (share() / rest).string()}).ok();
          },
          kServedWithin))
          << last_log();
    } else if (v == "remote rename") {
      auto [path, name] = split_at(rest, "=>");
      Item item = items_.at(path);
      items_.erase(path);
      item.name = name;
      const auto slash = path.rfind('/');
      const std::string moved = slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
      items_[moved] = item;
      if (whole_.erase(path)) whole_.insert(moved);
      publish({wire(item)}, {});
      EXPECT_TRUE(eventually([&] { return user_sha(share() / moved) == sha(item.bytes()); }, kServedWithin))
          << last_log();
    } else if (v == "remote replace") {
      Item& item = items_.at(rest);
      ++item.version;
      item.seed += 3;
      item.size += 4096;
      std::ofstream(source_of(item), std::ios::binary) << item.bytes();
      whole_.erase(rest);
      publish({wire(item)}, {});
      if (files_.count(rest)) {
        // The user's edit stays where it is; the new version goes beside it.
        const auto dot = rest.rfind('.');
        const std::string beside = rest.substr(0, dot) + " (the share's version)" + rest.substr(dot);
        EXPECT_TRUE(
            eventually([&] { return user_sha(share() / beside) == sha(item.bytes()); }, kServedWithin))
            << last_log();
        items_[beside] = item;
        items_.erase(rest);
      } else {
        EXPECT_TRUE(eventually([&] { return user_sha(share() / rest) == sha(item.bytes()); }, kServedWithin))
            << last_log();
      }
    } else if (v == "notice") {
      // The page asks twice: the first answer tells it, the second no more.
      // Seen, the page opens the About window, which the test can see.
      const std::string script =
          "(() => { const b = window.__SHELL_BRIDGE__; if (!b || window.__noticed) return;"
          " window.__noticed = true; const t = " +
          Json(rest).dump() +
          ";"
          " b.invoke('file_streaming_status', {}).then(a => b.invoke('file_streaming_status', {}).then(c => {"
          " if (JSON.stringify(a).includes(t) && !JSON.stringify(c).includes(t)) b.invoke('app_about_show', "
          "{});"
          " else window.__noticed = false; })); })()";
      EXPECT_TRUE(eventually([&] {
        desktop_->page("main", script);
        return desktop_->shows("about");
      })) << last_log();
    } else if (v == "log-once" || v == "log-none") {
      const std::string log = last_log();
      size_t lines = 0;
      std::istringstream in(log);
      for (std::string line; std::getline(in, line);) lines += line.find(rest) != std::string::npos;
      EXPECT_EQ(lines, v == "log-once" ? 1u : 0u) << log;
    } else if (v == "streaming off" || v == "streaming on") {
      streaming_ = v == "streaming on";
      ASSERT_TRUE(desktop_->page_invokes("main", "file_streaming_set_enabled", {{"enabled", streaming_}},
                                         [&] { return mounted_at(share()) == served_expected(); }))
          << last_log();
      // Off: the share's placeholders went; on: they come back without their bytes.
      whole_.clear();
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
      whole_.clear();
    } else if (v == "about") {
      ASSERT_TRUE(desktop_->page_invokes("main", "app_about_show", Json::object(), [&] {
        return desktop_->shows("about");
      })) << desktop_->windows();
    } else if (v == "quit") {
      EXPECT_EQ(desktop_->quit(), 0) << desktop_->output();
      running_ = false;
      ended_ = true;
    } else {
      FAIL() << "no such step";
    }
  }

  void check() {
    if (!running_) {
      // Ended by itself, the program left the folder as a plain folder with
      // the share's files in it; after a kill its dead mount covers it
      // until the next start.
      if (ended_) check_offline();
      return;
    }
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
              if (name.find('/') == std::string::npos && !files_.count(name) &&
                  listing.find(name + "\n") == std::string::npos)
                return false;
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
      EXPECT_EQ(user_sha(root / path), file.sha) << user({"cat", (root / path).string()}).err;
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

  // While nothing serves the folder: the user's files as above, every team
  // file read whole with its bytes, and one whose bytes are not all there
  // not readable at all (not as other bytes).
  void check_offline() const {
    EXPECT_FALSE(mounted_at(share()));
    check_files();
    if (!signed_in_ || !streaming_) return;  // the share was taken down before it ended
    for (const auto& [path, item] : items_) {
      if (item.folder || files_.count(path)) continue;
      SCOPED_TRACE(path);
      if (whole_.count(path)) {
        EXPECT_EQ(user_sha(share() / path), sha(item.bytes()));
      } else if (user({"ls", "-d", (share() / path).string()}).ok()) {
        auto r = user({"cat", (share() / path).string()});
        EXPECT_FALSE(r.ok()) << path << " reads while its bytes are not all there";
      }
    }
  }

  World& world_;
  const fs::path script_ = world_.dir() / "files" / "controller.json";
  const fs::path library_ = world_.dir() / "files" / "library.json";
  std::unique_ptr<Desktop> desktop_;
  std::map<std::string, Item> items_;  // by path in the share
  std::vector<Json> pages_;            // what other devices changed, one page each
  std::vector<std::string> gone_;      // stream paths of items that went
  std::map<std::string, UserFile> files_;
  std::set<std::string> pinned_;
  std::set<std::string> whole_;  // team files read whole since the share last came
  std::map<std::string, Holder> held_;
  int next_seed_ = 0;
  bool running_ = false;
  bool ended_ = false;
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
  for (const char* tool : {"cat", "ls", "stat", "setfattr", "rsync", "chmod", "sha256sum", "touch"})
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
