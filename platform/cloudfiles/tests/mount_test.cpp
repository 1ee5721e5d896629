// The mount as other programs meet it: cat and dd, the connector's mark, a
// provider killed in the middle of a transfer, and no mount left behind.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "cloudfiles_fixture.h"
#include "rovuvirod/platform/placeholder.h"

namespace rovuvirod::platform::cloudfiles {
namespace {

constexpr uint64_t MiB = 1u << 20;

// The bytes a provider process has recorded as on its disk, read from its store.
uint64_t durable_bytes(const fs::path& state_dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto& store : fs::directory_iterator(state_dir / "roots", ec)) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((store.path() / "state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT COALESCE(SUM(end - start), 0) FROM ranges", -1, &st, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        total += static_cast<uint64_t>(sqlite3_column_int64(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  return total;
}

// The pipes this process has open.
size_t open_pipes() {
  size_t pipes = 0;
  for (auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string().starts_with("pipe:")) ++pipes;
  }
  return pipes;
}

bool mounted(const fs::path& point) {
  auto points = fuse_mounts_under(point);
  return std::find(points.begin(), points.end(), point) != points.end();
}

class MountTest : public CloudFilesTest {
 protected:
  void SetUp() override {
    ROVU_REQUIRE_FUSE();
    CloudFilesTest::SetUp();
  }

  // A provider in a process of its own; "ready ..." read from it.
  std::unique_ptr<testing::Child> spawn_provider(const std::vector<std::string>& files, std::string* ready) {
    std::vector<std::string> argv{ROVUVIROD_CLOUDFILES_PROVIDER, (tmp_ / "child-state").string(),
                                  root_.string(), std::to_string(source_.port())};
    argv.insert(argv.end(), files.begin(), files.end());
    auto child = testing::Child::spawn(argv);
    EXPECT_TRUE(child);
    if (!child) return nullptr;
    *ready = (*child)->read_line(std::chrono::seconds(20));
    return std::move(*child);
  }
};

INSTANTIATE_TEST_SUITE_P(Fuse, MountTest, ::testing::Values(Frontend::mount),
                         [](const auto&) { return "Mount"; });

TEST_P(MountTest, CatAndDdReadPlaceholdersAtAnyOffset) {
  ROVU_REQUIRE_ORACLE(dd, "dd");
  ROVU_REQUIRE_ORACLE(cat, "cat");
  const uint64_t size = 5 * MiB + 123;
  start_with_files({{"clip.mov", size}, {"other.mov", size}, {"third.mov", size}});
  provider_->read_ahead = false;

  struct Case {
    std::string file;
    std::vector<std::string> args;
    uint64_t offset, length;
  };
  std::vector<Case> cases{
      {"other.mov", {dd, "bs=4096", "skip=100", "count=3", "status=none"}, 100 * 4096, 3 * 4096},
      {"other.mov", {dd, "bs=1", "skip=1234567", "count=100", "status=none"}, 1234567, 100},
      {"third.mov", {dd, "bs=1M", "skip=5", "status=none"}, 5 * MiB, 123},
      {"clip.mov", {cat}, 0, size},
  };
  for (auto& c : cases) {
    auto args = c.args;
    args.push_back(c.args[0] == cat ? (root_ / c.file).string() : "if=" + (root_ / c.file).string());
    auto r = test_support::run_process(args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_TRUE(r->out == testing::content(c.file, c.offset, c.length)) << c.file << " at " << c.offset;
  }
  for (auto& s : provider_->seen()) {
    if (s.type != CallbackType::fetch_data) continue;
    EXPECT_EQ(s.params.fetch_data.required_file_offset % 4096, 0);
    EXPECT_TRUE(s.params.fetch_data.required_length % 4096 == 0 ||
                s.params.fetch_data.required_file_offset + s.params.fetch_data.required_length ==
                    static_cast<int64_t>(size));
  }
  // dd at an offset fetched only around it.
  EXPECT_LT(info_of(root_ / "other.mov").on_disk_data_size, static_cast<int64_t>(2 * MiB));
}

// Reads of a file still being fetched bypass the mount's page cache; a
// program may map such a file all the same, shared and read-only as
// ACCESS_READ maps it, while a plain read runs beside it.
TEST_P(MountTest, AFileBeingFetchedCanBeMappedShared) {
  const uint64_t size = 3 * MiB + 100;
  start_with_files({{"mapped.mov", size}});
  provider_->read_ahead = false;
  const auto path = (root_ / "mapped.mov").string();
  const std::string script =
      "import mmap, sys\n"
      "with open(sys.argv[1], 'rb') as f, open(sys.argv[1], 'rb') as g:\n"
      "  m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
      "  g.seek(3 * 1024 * 1024)\n"
      "  sys.stdout.buffer.write(m[2 * 1024 * 1024 + 5000:2 * 1024 * 1024 + 5100] + g.read())\n";
  auto r = test_support::run_process({"/usr/bin/python3", "-c", script, path});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(r->out == testing::content("mapped.mov", 2 * MiB + 5000, 100) +
                            testing::content("mapped.mov", 3 * MiB, 100));
}

// A whole file's pages stay in the kernel's cache from one open to the next,
// so a hydrated file reads as fast as any other; once its content is
// replaced, the next open drops them and reads the new bytes.
TEST_P(MountTest, AWholeFileKeepsItsPagesUntilItsContentChanges) {
  ROVU_REQUIRE_ORACLE(cat, "cat");
  ROVU_REQUIRE_ORACLE(fincore, "fincore");
  const uint64_t size = 3 * MiB;
  start_with_files({{"kept.mov", size}});
  source_.add("next.mov", size);
  const std::string path = (root_ / "kept.mov").string();
  auto resident = [&]() -> uint64_t {
    auto r = test_support::run_process({fincore, "--bytes", "--noheadings", "--output", "RES", path});
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message);
    return r ? std::strtoull(r->out.c_str(), nullptr, 10) : 0;
  };
  // The first read fetches (past the cache); the second fills the cache.
  for (int i = 0; i < 2; ++i) {
    auto r = test_support::run_process({cat, path});
    ASSERT_TRUE(r && r->ok());
    EXPECT_TRUE(r->out == testing::content("kept.mov", 0, size));
  }
  EXPECT_EQ(resident(), size);
  // The provider moves the file to other content.
  {
    auto handle = platform_->open_file_with_oplock(root_ / "kept.mov", kOpenFlagNone);
    ASSERT_TRUE(handle);
    const auto identity = TestProvider::file("kept.mov", "next.mov", size).file_identity;
    ASSERT_EQ(platform_->update_placeholder(*handle, nullptr, std::span<const uint8_t>(identity), {},
                                            kUpdateFlagDehydrate | kUpdateFlagMarkInSync),
              kOk);
  }
  EXPECT_EQ(resident(), 0u);
  auto r = test_support::run_process({cat, path});
  ASSERT_TRUE(r && r->ok());
  EXPECT_TRUE(r->out == testing::content("next.mov", 0, size));
}

// A program reading front to back gets the file in pieces of about 1 MiB,
// not the 128 KiB a FUSE mount's read-ahead starts with, and every byte right.
TEST_P(MountTest, AFrontToBackReadAsksInLargePieces) {
  ROVU_REQUIRE_ORACLE(dd, "dd");
  if (::geteuid() != 0) GTEST_SKIP() << "only root widens a mount's read-ahead";
  const uint64_t size = 16 * MiB + 4096;
  start_with_files({{"clip.mov", size}});
  provider_->read_ahead = false;  // one fetch per read the kernel sends
  auto r = test_support::run_process({dd, "if=" + (root_ / "clip.mov").string(), "bs=4M", "status=none"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(r->out == testing::content("clip.mov", 0, size));
  size_t fetches = 0;
  int64_t largest = 0;
  for (auto& s : provider_->seen()) {
    if (s.type != CallbackType::fetch_data) continue;
    ++fetches;
    largest = std::max(largest, s.params.fetch_data.required_length);
  }
  EXPECT_GE(largest, static_cast<int64_t>(MiB / 2));
  EXPECT_LE(fetches, 48u) << "128 KiB reads would take 129";
}

// Reads that overtake a fetch are answered by the thread that lands their
// bytes, which may outlive the mount: it leaves no pipe of the mount behind.
TEST_P(MountTest, ReadsAnsweredByOtherThreadsLeaveNoPipesBehind) {
  const size_t before = open_pipes();
  const uint64_t size = 160 * MiB;  // past what the first fetch offers: the rest is fetched ahead
  start_with_files({{"long.mov", size}});
  source_.set_rate(256 * MiB);  // slower than the reader, which overtakes the fetch
  auto got = programs_->read(root_ / "long.mov", 0, size);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == testing::content("long.mov", 0, size));
  provider_.reset();
  platform_.reset();
  EXPECT_EQ(open_pipes(), before);
}

// A program that still holds a file when its provider goes never sends the
// release: the stopped mount lets go of the file itself, so a new platform
// can take the root over.
TEST_P(MountTest, AFileHeldOpenAcrossAStopDoesNotKeepTheRoot) {
  start_with_files({{"held.mov", 8192}});
  auto holder = testing::Child::spawn(
      {"sh", "-c", "exec 3<\"$0\" && echo open && read line", (root_ / "held.mov").string()});
  ASSERT_TRUE(holder);
  ASSERT_EQ((*holder)->read_line(std::chrono::seconds(20)), "open");
  provider_.reset();
  platform_.reset();
  detach_all_under(tmp_.path());
  open_platform();
  provider_ = std::make_unique<testing::TestProvider>(platform_, root_, source_.port());
  EXPECT_EQ(provider_->start(), kOk);
  (*holder)->close_stdin();
  (*holder)->wait();
}

TEST_P(MountTest, TheConnectorReadsTheMarkWithoutFetching) {
  start_with_files({{"a.raw", 100000}});
  auto file = root_ / "a.raw";
  auto bits = placeholder::read_mark(file);
  ASSERT_TRUE(bits) << bits.error().message;
  EXPECT_TRUE(placeholder::is_dataless(*bits));
  EXPECT_EQ(provider_->count(CallbackType::fetch_data), 0u);
  ASSERT_TRUE(programs_->read(file, 0, 100000));
  bits = placeholder::read_mark(file);
  ASSERT_TRUE(bits);
  EXPECT_FALSE(placeholder::is_dataless(*bits));
  EXPECT_NE(*bits & kAttributeReparsePoint, 0u);
}

TEST_P(MountTest, NothingStaysMountedOnAnyWayOut) {
  // Disconnected.
  ASSERT_EQ(provider_->start(), kOk);
  EXPECT_TRUE(mounted(root_));
  provider_->stop();
  EXPECT_FALSE(mounted(root_));
  // The platform goes while connected.
  ASSERT_EQ(provider_->start(), kOk);
  EXPECT_TRUE(mounted(root_));
  provider_.reset();
  platform_.reset();
  EXPECT_FALSE(mounted(root_));
  // A provider process that ends normally.
  std::string ready;
  auto child = spawn_provider({"x.bin:10"}, &ready);
  ASSERT_EQ(ready, "ready x.bin=0");
  EXPECT_TRUE(mounted(root_));
  child->close_stdin();
  EXPECT_EQ(child->wait(), 0);
  EXPECT_FALSE(mounted(root_));
}

// The kernel releases a file after its program has exited: the provider's
// next call must still find the file closed.
TEST_P(MountTest, AProgramThatHasExitedHoldsNothingOpen) {
  start_with_files({{"clip.mov", 64 * 1024}});
  auto file = root_ / "clip.mov";
  ASSERT_EQ(platform_->set_in_sync_state(*platform_->open_file_with_oplock(file, 0), InSyncState::in_sync),
            kOk);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto read = programs_->read(file, 0, 4096);
    ASSERT_TRUE(read) << read.error();
    auto handle = platform_->open_file_with_oplock(file, kOpenFlagExclusive | kOpenFlagWriteAccess);
    ASSERT_TRUE(handle) << hresult_text(handle.error());
    ASSERT_EQ(platform_->update_placeholder(*handle, nullptr, std::nullopt, {}, kUpdateFlagDehydrate), kOk);
    EXPECT_EQ(info_of(file).on_disk_data_size, 0);
  }
}

// A provider killed leaves its file system behind, answering nothing; the
// next process to open the layer takes it away before anything looks at the
// root's folder.
TEST_P(MountTest, ADeadProvidersMountGoesWhenTheLayerOpens) {
  source_.add("x.bin", 10);
  std::string ready;
  auto provider = spawn_provider({"x.bin:10"}, &ready);
  ASSERT_EQ(ready, "ready x.bin=0");
  provider->kill(SIGKILL);
  EXPECT_EQ(provider->wait(), -SIGKILL);
  struct stat st {};
  ASSERT_NE(::stat(root_.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN);

  PlatformOptions options;
  options.state_dir = tmp_ / "child-state";
  auto reopened = Platform::open(options);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_FALSE(mounted(root_));
  ASSERT_EQ(::stat(root_.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_P(MountTest, AProviderKilledMidTransferLosesNothing) {
  ROVU_REQUIRE_ORACLE(dd, "dd");
  ROVU_REQUIRE_ORACLE(cat, "cat");
  const uint64_t size = 48 * MiB;
  source_.add("big.bin", size);
  // Slow enough that a loaded machine still records 8 MiB on the disk well
  // before the whole file has flowed.
  source_.set_rate(12 * MiB);
  std::string ready;
  auto provider = spawn_provider({"big.bin:" + std::to_string(size)}, &ready);
  ASSERT_EQ(ready, "ready big.bin=0");

  auto reader = testing::Child::spawn(
      {dd, "if=" + (root_ / "big.bin").string(), "of=/dev/null", "bs=1M", "status=none"});
  ASSERT_TRUE(reader);
  // Killed once some of the file is recorded as on the disk, while more flows.
  uint64_t durable = 0;
  for (int i = 0; i < 1000 && (durable = durable_bytes(tmp_ / "child-state")) < 8 * MiB; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(durable, 8 * MiB);
  ASSERT_LT(source_.served("big.bin"), size);
  provider->kill(SIGKILL);
  EXPECT_EQ(provider->wait(), -SIGKILL);
  EXPECT_NE((*reader)->wait(), 0);  // the reader sees the provider go
  // The dead provider's file system is still there, answering nothing.
  struct stat st {};
  EXPECT_NE(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);

  // The next start takes the dead mount away, mounts again, and keeps what
  // had landed before the kill.
  source_.set_rate(0);
  uint64_t served_before = source_.served("big.bin");
  provider = spawn_provider({"big.bin:" + std::to_string(size)}, &ready);
  ASSERT_TRUE(ready.starts_with("ready big.bin=")) << ready;
  uint64_t kept = std::stoull(ready.substr(std::string("ready big.bin=").size()));
  EXPECT_GE(kept, durable);
  EXPECT_LE(kept, served_before);
  const uint64_t kept_served_before = source_.served_within("big.bin", 0, kept);

  auto whole = test_support::run_process({cat, (root_ / "big.bin").string()});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->exit_code, 0) << whole->err;
  EXPECT_TRUE(whole->out == testing::content("big.bin", 0, size));
  // What was kept was not fetched again (the rest may be fetched more than
  // once when a slow read is retried on a loaded machine).
  EXPECT_LE(source_.served_within("big.bin", 0, kept) - kept_served_before, 2 * MiB);
  EXPECT_GE(source_.served("big.bin") - served_before, size - kept);
  provider->close_stdin();
  EXPECT_EQ(provider->wait(), 0);
  EXPECT_FALSE(mounted(root_));
}

}  // namespace
}  // namespace rovuvirod::platform::cloudfiles
