#include "keychain.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "rovuvirod/platform/file_faults.h"
#include "rovuvirod_connector.h"

namespace rovuvirod::connector {
namespace {

namespace fs = std::filesystem;

std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  std::string s = text ? text : "";
  free_string(text);
  return s;
}

constexpr const char* kOk = R"({"status":"ok"})";
constexpr const char* kNotFound = R"({"status":"not_found"})";
constexpr const char* kDuplicate = R"({"status":"duplicate"})";

std::string value_answer(const std::string& escaped) {
  return R"({"status":"ok","value":")" + escaped + "\"}";
}

// The codes the controller is answered with, one per errno.
TEST(KeychainErrors, EachErrnoHasItsWindowsCode) {
  const std::pair<int, int32_t> cases[] = {
      {ENOENT, 2},   {ENOTDIR, 3},    {EACCES, 5},    {EPERM, 5},          {EISDIR, 5},
      {EMFILE, 4},   {ENFILE, 4},     {ENOMEM, 8},    {EROFS, 19},         {ENOSPC, 112},
      {EDQUOT, 112}, {EBUSY, 170},    {EEXIST, 183},  {ENAMETOOLONG, 206}, {EIO, 1117},
      {ELOOP, 1921}, {ETXTBSY, 1359}, {EINVAL, 1359}, {ENOTEMPTY, 1359},   {EPROTO, 1359},
  };
  for (auto [err, code] : cases) EXPECT_EQ(windows_error_from_errno(err), code) << err;
}

TEST(KeychainNames, Escaping) {
  struct Case {
    const char *name, *escaped;
  };
  const Case cases[] = {
      {"My App", "%4Dy%20%41pp"},
      {"a.b", "a.b"},
      {"con", "%63on"},
      {"com1.txt", "%63om1.txt"},
      {"com", "com"},
      {"lpt9", "%6Cpt9"},
      {"nul.tar.gz", "%6Eul.tar.gz"},
      {"conin$", "%63onin%24"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"a.", "a%2E"},
      {".rc", "%2Erc"},
      {"a/b\\c:d%", "a%2Fb%5Cc%3Ad%25"},
      {"x_y@z+w-v", "x_y@z+w-v"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(keychain_escape_name(c.name), c.escaped) << c.name;
}

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("keychain_test_" + std::to_string(::getpid()));
    fs::remove_all(data_);
    const char* saved = std::getenv("XDG_DATA_HOME");
    saved_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    root_ = data_ / "com.rovuvirod.RovuvirodDesktop" / "keychain";
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(data_);
  }

  // Every file left under the keychain root that is not an item: a
  // temporary sibling ("<item>.tmp-<16 hex digits>").
  size_t temporaries() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_, ec))
      n += e.path().filename().string().find(".tmp") != std::string::npos;
    return n;
  }

  fs::path data_, root_;
  std::optional<std::string> saved_;
};

TEST_F(KeychainTest, ItemLifecycle) {
  EXPECT_EQ(take(keychain_copy_item("My App", "a.b")), kNotFound);
  EXPECT_EQ(take(keychain_replace_item("My App", "a.b", "v")), kNotFound);
  EXPECT_FALSE(fs::exists(root_ / "%4Dy%20%41pp" / "a.b"));  // replace creates nothing
  EXPECT_EQ(take(keychain_delete_item("My App", "a.b")), kNotFound);

  EXPECT_EQ(take(keychain_store_item("My App", "a.b", "first")), kOk);
  EXPECT_EQ(take(keychain_store_item("My App", "a.b", "second")), kDuplicate);
  EXPECT_EQ(take(keychain_copy_item("My App", "a.b")), value_answer("first"));
  EXPECT_EQ(take(keychain_replace_item("My App", "a.b", "third")), kOk);
  EXPECT_EQ(take(keychain_copy_item("My App", "a.b")), value_answer("third"));

  // Layout: one protected file per item, owner-only, no plain text on disk.
  fs::path item = root_ / "%4Dy%20%41pp" / "a.b";
  struct stat st;
  ASSERT_EQ(::stat(item.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 1 + 24 + 5 + 16);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(item, std::ios::binary);
  std::string stored{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(stored.find("third"), std::string::npos);

  EXPECT_EQ(take(keychain_delete_item("My App", "a.b")), kOk);
  EXPECT_EQ(take(keychain_copy_item("My App", "a.b")), kNotFound);
  EXPECT_TRUE(fs::is_directory(root_ / "%4Dy%20%41pp"));  // the service folder stays
  EXPECT_EQ(temporaries(), 0u);
}

TEST_F(KeychainTest, ValuesComeBackEscaped) {
  struct Case {
    const char *value, *escaped;
  };
  for (Case c : {Case{"", ""}, {"say \"hi\"\x01", "say \\\"hi\\\"\\u0001"}, {"caf\xC3\xA9", "caf\xC3\xA9"}}) {
    EXPECT_EQ(take(keychain_store_item("svc", "acct", c.value)), kOk);
    EXPECT_EQ(take(keychain_copy_item("svc", "acct")), value_answer(c.escaped));
    EXPECT_EQ(take(keychain_delete_item("svc", "acct")), kOk);
  }
  EXPECT_EQ(take(keychain_store_item("svc", "acct", "\xFF\xFE")), kOk);
  EXPECT_EQ(take(keychain_copy_item("svc", "acct")),
            R"({"status":"error","osStatus":1113,"message":"stored value is not UTF-8"})");
}

TEST_F(KeychainTest, BadNames) {
  EXPECT_EQ(take(keychain_store_item("", "a", "v")),
            R"({"status":"error","osStatus":123,"message":"keychain item not stored"})");
  EXPECT_EQ(take(keychain_copy_item("s", "")),
            R"({"status":"error","osStatus":123,"message":"keychain path unavailable"})");
  EXPECT_EQ(take(keychain_delete_item(nullptr, "a")),
            R"({"status":"error","osStatus":123,"message":"keychain path unavailable"})");
  EXPECT_EQ(take(keychain_replace_item("s", "a", nullptr)),
            R"({"status":"error","osStatus":87,"message":"keychain item not replaced"})");
  Keychain nowhere(std::nullopt, platform::protect::current_scope());
  EXPECT_EQ(take(nowhere.copy("s", "a")),
            R"({"status":"error","osStatus":3,"message":"keychain path unavailable"})");
}

TEST_F(KeychainTest, ForeignTamperedAndOversizedItemsAreRefused) {
  EXPECT_EQ(take(keychain_store_item("svc", "acct", "secret")), kOk);
  auto scope = platform::protect::current_scope().value();
  const std::string refused =
      R"({"status":"error","osStatus":13,"message":"protected data does not open: damaged, or made for another user or machine"})";
  for (auto change : {+[](platform::protect::Scope& s) { s.user += "1"; },
                      +[](platform::protect::Scope& s) { s.machine = "another machine"; }}) {
    platform::protect::Scope foreign = scope;
    change(foreign);
    Keychain other(root_.parent_path(), foreign);
    EXPECT_EQ(take(other.copy("svc", "acct")), refused);
  }

  fs::path item = root_ / "svc" / "acct";
  std::string blob;
  {
    std::ifstream in(item, std::ios::binary);
    blob.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(blob.size(), 1 + 24 + 6 + 16u);
  blob[30] ^= 0x01;
  std::ofstream(item, std::ios::binary | std::ios::trunc) << blob;
  EXPECT_EQ(take(keychain_copy_item("svc", "acct")), refused);

  std::ofstream(item, std::ios::binary | std::ios::trunc) << std::string(16 * 1024 * 1024 + 1, 'x');
  EXPECT_EQ(take(keychain_copy_item("svc", "acct")),
            R"({"status":"error","osStatus":223,"message":"keychain item unreadable"})");
}

// Every file call of a store and of a replace failing in turn: the answer is
// "ok" or an error, an error leaves the item as it was (or absent), "ok"
// leaves the new value, and no temporary file stays behind.
TEST_F(KeychainTest, EveryFailingFileCallLeavesTheItemWhole) {
  namespace file = platform::file;
  std::set<std::string> failed_calls;
  auto sweep = [&](const char* account, const char* before, auto write) {
    const int runs = file::sweep_faults({}, [&](const file::ScopedFaults::Plan& plan) {
      if (before) {
        EXPECT_EQ(take(keychain_store_item("svc", account, before)), kOk);
      }
      std::string answer, failed;
      {
        file::ScopedFaults faults(plan);
        answer = write(account);
        failed = std::string(faults.failed_call());
      }
      failed_calls.insert(failed);
      const std::string now = take(keychain_copy_item("svc", account));
      if (answer == kOk) {
        EXPECT_EQ(now, value_answer("after")) << "failed " << failed;
      } else {
        EXPECT_TRUE(answer.starts_with(R"({"status":"error","osStatus":)")) << answer << " failed " << failed;
        EXPECT_EQ(now, before ? value_answer(before) : kNotFound) << "failed " << failed;
      }
      EXPECT_EQ(temporaries(), 0u) << "failed " << failed;
      EXPECT_EQ(take(keychain_delete_item("svc", account)), now == kNotFound ? kNotFound : kOk);
      return failed.empty();
    });
    EXPECT_GT(runs, 5);
  };
  sweep("stored", nullptr,
        [](const char* account) { return take(keychain_store_item("svc", account, "after")); });
  sweep("replaced", "before",
        [](const char* account) { return take(keychain_replace_item("svc", account, "after")); });
  for (const char* call : {"pwrite", "fsync", "rename", "rename_noreplace", "flock"})
    EXPECT_TRUE(failed_calls.contains(call)) << call;
}

// Several processes at once: every answer is one of the expected ones, the
// item always opens, and no temporary file is left behind.
TEST_F(KeychainTest, ConcurrentProcesses) {
  constexpr int kProcesses = 4, kRounds = 12;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      std::string mine = "value-" + std::to_string(p);
      for (int r = 0; r < kRounds; ++r) {
        std::string store = take(keychain_store_item("shared", "item", mine.c_str()));
        bad += store != kOk && store != kDuplicate;
        std::string replace = take(keychain_replace_item("shared", "item", mine.c_str()));
        bad += replace != kOk && replace != kNotFound;
        std::string copy = take(keychain_copy_item("shared", "item"));
        bad += copy != kNotFound && copy.find(R"({"status":"ok","value":"value-)") != 0;
        if (r % 3 == 0) {
          std::string del = take(keychain_delete_item("shared", "item"));
          bad += del != kOk && del != kNotFound;
        }
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(temporaries(), 0u);
}

}  // namespace
}  // namespace rovuvirod::connector
