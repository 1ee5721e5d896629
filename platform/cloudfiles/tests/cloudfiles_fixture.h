// The fixture shared by the contract and mount tests: a platform over a fresh
// state folder, a root folder, a loopback source, a test provider, and the
// programs of the user, either simulated in process or real processes on the
// mount. Nothing stays mounted after a test, whatever happened in it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mount.h"
#include "rovuvirod/platform/cloudfiles.h"
#include "rovuvirod/platform/cloudfiles_testing.h"
#include "rovuvirod/platform/cloudfiles_user.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::platform::cloudfiles {

namespace fs = std::filesystem;
using testing::SourceClient;
using testing::TestProvider;

// What a program of the user does, one call each.
class Programs {
 public:
  // Tests hold their programs through a pointer to this base, so the destructor must be virtual
  // for the session of the in-process kind to be closed with it.
  virtual ~Programs() = default;
  // Errors are errno values in both implementations, so that a test can expect one number, such as
  // EACCES, whichever frontend it runs on.
  virtual SysResult<std::string> read(const fs::path& path, uint64_t offset, uint64_t length) = 0;
  virtual SysResult<std::vector<std::string>> list(const fs::path& dir) = 0;
  virtual SysResult<FileStat> stat(const fs::path& path) = 0;
  virtual SysResult<void> write(const fs::path& path, uint64_t offset, const std::string& data) = 0;
  virtual SysResult<void> create(const fs::path& path, const std::string& data) = 0;
  virtual SysResult<void> remove(const fs::path& path) = 0;
  virtual SysResult<void> rename(const fs::path& from, const fs::path& to) = 0;
  virtual SysResult<std::string> getxattr(const fs::path& path, const std::string& name) = 0;
  virtual SysResult<void> setxattr(const fs::path& path, const std::string& name,
                                   const std::string& value) = 0;
  virtual SysResult<void> removexattr(const fs::path& path, const std::string& name) = 0;
  virtual SysResult<std::vector<std::string>> listxattr(const fs::path& path) = 0;
  virtual SysResult<void> chmod(const fs::path& path, uint32_t mode) = 0;
  virtual SysResult<void> set_mtime(const fs::path& path, int64_t seconds) = 0;
  // Keeps `path` open until the returned object goes, and reads and writes
  // it through that open file meanwhile.
  struct Held {
    virtual ~Held() = default;
    virtual SysResult<std::string> read(uint64_t offset, uint64_t length) = 0;
    virtual SysResult<void> write(uint64_t offset, const std::string& data) = 0;
  };
  // The overrides do not repeat the default for `write`. Default arguments follow the static type
  // of the caller's pointer, so a call through Programs gets false, while one through a derived
  // type has to pass it.
  virtual SysResult<std::unique_ptr<Held>> hold(const fs::path& path, bool write = false) = 0;
};

// Runs each call in the test's own process through one UserSession, which gives the engine a
// process id to see as the caller. No kernel file system takes part, so these calls need no mount.
class InProcessPrograms : public Programs {
 public:
  // The session takes a shared pointer to the platform. These programs are therefore reset before
  // the platform wherever the fixture takes both down, or the old platform could outlive its own
  // reset.
  explicit InProcessPrograms(std::shared_ptr<Platform> platform) : session_(std::move(platform), kPid) {}
  // An id other than that of the test process, which the engine treats as the provider. With
  // getpid() here, reads would fail with EIO instead of hydrating, and the tests that compare the
  // callback's process_id with getpid() would fail.
  static constexpr uint32_t kPid = 424242;

  SysResult<std::string> read(const fs::path& p, uint64_t o, uint64_t n) override {
    return session_.read(p, o, n);
  }
  SysResult<std::vector<std::string>> list(const fs::path& p) override { return session_.list(p); }
  SysResult<FileStat> stat(const fs::path& p) override { return session_.stat(p); }
  SysResult<void> write(const fs::path& p, uint64_t o, const std::string& d) override {
    return session_.write(p, o, d);
  }
  SysResult<void> create(const fs::path& p, const std::string& d) override { return session_.create(p, d); }
  SysResult<void> remove(const fs::path& p) override { return session_.remove(p); }
  SysResult<void> rename(const fs::path& a, const fs::path& b) override { return session_.rename(a, b); }
  SysResult<std::string> getxattr(const fs::path& p, const std::string& n) override {
    return session_.getxattr(p, n);
  }
  SysResult<void> setxattr(const fs::path& p, const std::string& n, const std::string& v) override {
    return session_.setxattr(p, n, v);
  }
  SysResult<void> removexattr(const fs::path& p, const std::string& n) override {
    return session_.removexattr(p, n);
  }
  SysResult<std::vector<std::string>> listxattr(const fs::path& p) override { return session_.listxattr(p); }
  SysResult<void> chmod(const fs::path& p, uint32_t mode) override { return session_.chmod(p, mode); }
  SysResult<void> set_mtime(const fs::path& p, int64_t seconds) override {
    return session_.set_mtime(p, seconds);
  }
  SysResult<std::unique_ptr<Held>> hold(const fs::path& p, bool write) override {
    // Owns the open file, so the file lives exactly as long as the Held the caller keeps. The
    // session's errors pass through unchanged.
    struct H : Held {
      explicit H(UserSession::OpenFile f) : file(std::move(f)) {}
      SysResult<std::string> read(uint64_t offset, uint64_t length) override {
        return file.read(offset, length);
      }
      SysResult<void> write(uint64_t offset, const std::string& data) override {
        return file.write(offset, data);
      }
      UserSession::OpenFile file;
    };
    auto f = session_.open(p, write);
    if (!f) return std::unexpected(f.error());
    return std::unique_ptr<Held>(new H(std::move(*f)));
  }

 private:
  UserSession session_;
};

// Each call is a process of its own (cloudfiles_probe) on the mount.
class MountedPrograms : public Programs {
 public:
  // Offset and length travel as decimal text, and the bytes read come back as the whole standard
  // output of the probe, so they may hold newlines and zero bytes.
  SysResult<std::string> read(const fs::path& p, uint64_t o, uint64_t n) override {
    return run({"read", p.string(), std::to_string(o), std::to_string(n)});
  }
  SysResult<std::vector<std::string>> list(const fs::path& p) override {
    return lines(run({"list", p.string()}));
  }
  SysResult<FileStat> stat(const fs::path& p) override {
    auto out = run({"stat", p.string()});
    if (!out) return std::unexpected(out.error());
    char kind[8] = {};
    // The locals have the exact types that the sscanf conversions write to, which uint64_t need
    // not match. They start at zero, and so does the text of `kind`.
    unsigned long long size = 0, blocks = 0;
    unsigned mode = 0;
    long long mtime = 0;
    // The probe prints kind, size, octal mode, blocks and mtime. "file 12345 444 0 1600000000"
    // gives a size of 12345 and a mode of 0444, which is 292 in decimal. %7s leaves the eighth
    // byte of `kind` for the terminating zero.
    std::sscanf(out->c_str(), "%7s %llu %o %llu %lld", kind, &size, &mode, &blocks, &mtime);
    return FileStat{std::string(kind) == "dir", size, mode, blocks, mtime};
  }
  SysResult<void> write(const fs::path& p, uint64_t o, const std::string& d) override {
    // File data goes in through standard input and not as an argument, because an argument ends at
    // its first zero byte and has a limited length.
    return done(run({"write", p.string(), std::to_string(o)}, d));
  }
  SysResult<void> create(const fs::path& p, const std::string& d) override {
    return done(run({"create", p.string()}, d));
  }
  SysResult<void> remove(const fs::path& p) override { return done(run({"remove", p.string()})); }
  SysResult<void> rename(const fs::path& a, const fs::path& b) override {
    return done(run({"rename", a.string(), b.string()}));
  }
  SysResult<std::string> getxattr(const fs::path& p, const std::string& n) override {
    return run({"getxattr", p.string(), n});
  }
  SysResult<void> setxattr(const fs::path& p, const std::string& n, const std::string& v) override {
    return done(run({"setxattr", p.string(), n, v}));
  }
  SysResult<void> removexattr(const fs::path& p, const std::string& n) override {
    return done(run({"removexattr", p.string(), n}));
  }
  SysResult<std::vector<std::string>> listxattr(const fs::path& p) override {
    return lines(run({"listxattr", p.string()}));
  }
  SysResult<void> chmod(const fs::path& p, uint32_t mode) override {
    // The mode is passed in octal without a prefix: 0755 becomes "755".
    return done(run({"chmod", p.string(), fmt::format("{:o}", mode)}));
  }
  SysResult<void> set_mtime(const fs::path& p, int64_t seconds) override {
    return done(run({"utime", p.string(), std::to_string(seconds)}));
  }
  // Starts a process that opens the file and then serves reads and writes over its pipes, line by
  // line. The file counts as held only once the process has said "open", so a caller may rely on
  // the open having happened when this returns.
  SysResult<std::unique_ptr<Held>> hold(const fs::path& p, bool write) override {
    struct H : Held {
      std::unique_ptr<testing::Child> child;
      // End of input tells the process to finish, and waiting for it makes sure that its file is
      // closed when the Held is gone. Waiting first would leave both sides waiting for each other.
      ~H() override {
        child->close_stdin();
        child->wait();
      }
      // One request line, one answer line.
      SysResult<std::string> ask(const std::string& line) {
        if (!child->write_line(line)) return std::unexpected(EIO);
        // Twenty seconds is longer than the fixture's default request time-out of ten, so a read
        // that times out in the layer can still report its own error here.
        auto answer = child->read_line(std::chrono::seconds(20));
        // An answer such as "error 13" carries the errno after its first six characters, here
        // EACCES. Other answers go back to the caller as they are.
        if (answer.starts_with("error ")) return std::unexpected(std::stoi(answer.substr(6)));
        return answer;
      }
      SysResult<std::string> read(uint64_t offset, uint64_t length) override {
        // The bytes come as hex digits, since raw data could hold a newline and end the answer
        // line early.
        auto hex = ask(fmt::format("read {} {}", offset, length));
        if (!hex) return hex;
        std::string out;
        // Takes two digits at a time: "4142" becomes "AB". An empty answer, as at the end of the
        // file, gives an empty string.
        for (size_t i = 0; i + 1 < hex->size(); i += 2)
          out += static_cast<char>(std::stoi(hex->substr(i, 2), nullptr, 16));
        return out;
      }
      SysResult<void> write(uint64_t offset, const std::string& data) override {
        std::string hex;
        // The loop variable is unsigned so that byte 0xff is written as "ff". A signed char would
        // be formatted as a negative number and break the two digits per byte.
        for (unsigned char c : data) hex += fmt::format("{:02x}", c);
        auto r = ask(fmt::format("write {} {}", offset, hex));
        if (!r) return std::unexpected(r.error());
        return {};
      }
    };
    std::vector<std::string> argv{ROVUVIROD_CLOUDFILES_PROBE, "hold", p.string()};
    if (write) argv.push_back("rw");
    auto child = testing::Child::spawn(argv);
    if (!child) return std::unexpected(EIO);
    if ((*child)->read_line(std::chrono::seconds(20)) != "open") {
      // A process that could not open the file exits with the errno as its code. One that ended in
      // another way, with a code of zero or below, is reported as EIO.
      int code = (*child)->wait();
      return std::unexpected(code > 0 ? code : EIO);
    }
    // Built only after the process has answered, and given its child at once, because the
    // destructor uses `child` without checking it for null.
    auto h = std::make_unique<H>();
    h->child = std::move(*child);
    return std::unique_ptr<Held>(std::move(h));
  }

 private:
  // Drops the output of a command that has nothing to tell but success, and keeps its error.
  static SysResult<void> done(SysResult<std::string> r) {
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // Splits the probe's output into names, each ended by a newline: "a\nbc\n" gives "a" from
  // position 0 and "bc" from position 2. Empty output is an empty list, not an error.
  static SysResult<std::vector<std::string>> lines(SysResult<std::string> out) {
    if (!out) return std::unexpected(out.error());
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < out->size()) {
      size_t nl = out->find('\n', pos);
      names.push_back(out->substr(pos, nl - pos));
      pos = nl + 1;
    }
    return names;
  }
  // Runs the probe once and waits for it. Its exit code is the errno of the call it made, which
  // works because the errno values of Linux fit into the 8 bits of an exit status. A probe that
  // did not start, or that ended with a negative code, gives EIO.
  static SysResult<std::string> run(std::vector<std::string> args, std::string input = {}) {
    args.insert(args.begin(), ROVUVIROD_CLOUDFILES_PROBE);
    auto r = test_support::run_process(args, std::move(input));
    if (!r) return std::unexpected(EIO);
    if (r->exit_code != 0) return std::unexpected(r->exit_code > 0 ? r->exit_code : EIO);
    return r->out;
  }
};

// Mount tests need /dev/fuse: missing, they skip, except under CI where they fail.
#define ROVU_REQUIRE_FUSE()                                              \
  do {                                                                   \
    if (!::rovuvirod::platform::cloudfiles::fuse_available()) {          \
      if (::rovuvirod::test_support::running_under_ci())                 \
        FAIL() << "/dev/fuse is not usable: the mount tests cannot run"; \
      GTEST_SKIP() << "/dev/fuse is not usable here";                    \
    }                                                                    \
  } while (0)

// Detaches whatever FUSE file system is left under `dir`.
inline void detach_all_under(const fs::path& dir) {
  // The mount points are collected before the first one is detached, so the list does not change
  // under the loop.
  for (auto& point : fuse_mounts_under(dir)) detach_fuse_mount(point);
}

// Forked before GoogleTest starts any thread.
inline const bool kReaperStarted = (testing::MountReaper::start(), true);

// Each TEST_P of this fixture runs once per frontend it is instantiated with. The body talks to
// `platform_` as the provider would and to `programs_` as a user's program would, and reads from
// `provider_` which callbacks came in between.
class CloudFilesTest : public ::testing::TestWithParam<Frontend> {
 protected:
  void SetUp() override {
    // The macro returns from SetUp on a failure or a skip. GoogleTest then leaves out the test
    // body but still runs TearDown, which therefore has to cope with pointers that were never set.
    if (GetParam() == Frontend::mount) ROVU_REQUIRE_FUSE();
    root_ = tmp_ / "home" / "Share";
    fs::create_directories(root_);
    // The reaper learns of the folder before anything can be mounted on it, so a test process that
    // dies at any later point leaves no mount behind.
    testing::MountReaper::watch(root_);
    open_with_provider();
  }

  // Mounted programs need no platform, as they reach it by path through the mount. The in-process
  // ones are bound to this platform object and have to be made anew whenever it is opened again.
  void open_with_provider() {
    open_platform();
    provider_ = std::make_unique<TestProvider>(platform_, root_, source_.port());
    if (GetParam() == Frontend::mount)
      programs_ = std::make_unique<MountedPrograms>();
    else
      programs_ = std::make_unique<InProcessPrograms>(platform_);
  }

  // Opens the platform again, before anything started, with requests that
  // time out after `timeout`.
  void use_request_timeout(std::chrono::milliseconds timeout) {
    // The provider and the programs go before the platform they use, so that the old platform is
    // gone when the same state folder is opened again below.
    provider_.reset();
    programs_.reset();
    platform_.reset();
    request_timeout_ = timeout;
    open_with_provider();
  }

  // Detaching comes last, for mounts that the platform did not take down itself. It has to happen
  // here, because the temporary folder is a member and is destroyed only after TearDown.
  void TearDown() override {
    provider_.reset();
    programs_.reset();
    platform_.reset();
    detach_all_under(tmp_.path());
  }

  void open_platform() {
    PlatformOptions options;
    // The path stays the same for the whole test, so a second open_platform() finds what the first
    // one stored. The restart tests depend on this.
    options.state_dir = tmp_ / "state";
    options.frontend = GetParam();
    options.request_timeout = request_timeout_;
    options.flush_interval = std::chrono::milliseconds(20);
    auto p = Platform::open(options);
    ASSERT_TRUE(p) << p.error().message;
    platform_ = *p;
  }

  // Starts the provider and places files in the root: {name, size}; each
  // file's source item is its name. The root counts as populated unless asked.
  void start_with_files(std::vector<std::pair<std::string, uint64_t>> files, bool populated = true) {
    ASSERT_EQ(provider_->start(), kOk);
    std::vector<PlaceholderCreateInfo> infos;
    for (auto& [name, size] : files) {
      // The source knows the file before its placeholder exists, so the first read already has
      // something to fetch. The name is also the key of testing::content(), which gives the bytes
      // a test expects.
      source_.add(name, size);
      infos.push_back(TestProvider::file(name, name, size));
    }
    if (!infos.empty()) {
      ASSERT_EQ(platform_->create_placeholders(root_, infos), kOk);
    }
    if (populated) {
      auto handle = platform_->open_file_with_oplock(root_, kOpenFlagNone);
      ASSERT_TRUE(handle);
      // Changes no metadata, identity or range. The flag alone marks the root as populated, so
      // that listing it does not call the provider for placeholders.
      ASSERT_EQ(platform_->update_placeholder(*handle, nullptr, std::nullopt, {},
                                              kUpdateFlagDisableOnDemandPopulation),
                kOk);
    }
  }

  // A failure is recorded but does not stop the test, and the caller gets an empty info. The error
  // text is built only when the check fails, which matters because error() may not be called on a
  // result that holds a value.
  PlaceholderStandardInfo info_of(const fs::path& path) {
    auto info = platform_->placeholder_info(path);
    EXPECT_TRUE(info) << hresult_text(info.error());
    return info.value_or(PlaceholderStandardInfo{});
  }

  // A failed lookup gives 0, the same as a file with no attributes set.
  uint32_t attributes_of(const fs::path& path) { return platform_->file_attributes(path).value_or(0); }

  // Frees a placeholder's bytes, as an eviction does.
  HResult dehydrate(const fs::path& path) {
    // The handle is exclusive, so a program that opens the file breaks it. The result is passed
    // on, because some tests expect the refusal, such as kErrorCloudFileNotInSync for an edited
    // file.
    auto handle = platform_->open_file_with_oplock(path, kOpenFlagExclusive | kOpenFlagWriteAccess);
    if (!handle) return handle.error();
    return platform_->update_placeholder(*handle, nullptr, std::nullopt, {},
                                         kUpdateFlagDehydrate | kUpdateFlagMarkInSync);
  }

  // Waits until the provider has seen `n` callbacks of `type`.
  bool wait_seen(CallbackType type, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Callbacks arrive on other threads and some only after the program's call has returned, so
    // the count is polled every 5 ms. More than `n` is enough too, and false means that the limit
    // passed first.
    auto until = std::chrono::steady_clock::now() + limit;
    while (provider_->count(type) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Long enough for a loaded machine; the stall test shortens it.
  std::chrono::milliseconds request_timeout_{10000};
  // Members are destroyed in reverse order: programs and provider first, then the platform, then
  // the source that the provider fetches from, and the folder last. Keep this order when adding a
  // member that uses another.
  test_support::TempDir tmp_;
  testing::LoopbackSource source_;
  fs::path root_;
  std::shared_ptr<Platform> platform_;
  std::unique_ptr<TestProvider> provider_;
  std::unique_ptr<Programs> programs_;
};

}  // namespace rovuvirod::platform::cloudfiles
