// A program reads a file in the moment between a listing handing its
// placeholder over and the listing recording it in the index: the read
// waits for the listing and is served, instead of failing as an orphan.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "engine_fixture.h"

namespace rovuvirod::desktop::file_streaming::live {
namespace {

constexpr uint32_t kOtherProcess = 4242;
constexpr auto kGiveUp = std::chrono::seconds(10);

// Whether a thread of this process sleeps in the kernel waiting for `word`
// (a futex, as a contended mutex is): its current system call, which Linux
// shows in /proc, is futex with that address as its first argument.
bool thread_waits_on(const void* word) {
  const auto want = reinterpret_cast<uintptr_t>(word);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first) || number != SYS_futex) continue;
    if (std::strtoull(first.c_str(), nullptr, 16) == want) return true;
  }
  return false;
}

class ListingRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "home" / "Rovuvirod";
    fs::create_directories(root_);
    fs::create_directories(tmp_ / "state" / "s1");
    cf::PlatformOptions options;
    options.state_dir = tmp_ / "cf";
    options.frontend = cf::Frontend::in_process;
    options.request_timeout = std::chrono::milliseconds(3000);
    platform_ = *cf::Platform::open(options);
    ASSERT_EQ(platform_->register_sync_root(cf::testing::test_root_info("Rovuvirod!S!pk", root_)), cf::kOk);
    port_ = std::make_shared<TablePort>();
    engine_ = std::make_shared<LiveEngine>(
        EngineOptions{root_, tmp_ / "state" / "s1" / "index.json", "", platform_, port_}, Index{});
    holder_ = std::make_shared<std::shared_ptr<LiveEngine>>(engine_);
    key_ = *platform_->connect_sync_root(root_, live_callbacks(holder_), 14);
    port_->answers["/stream/changes?head=1"] =
        R"({"anchor":"a0","updated":[],"deletedIds":[],"moreComing":false,"anchorExpired":false})";
    // The top folder is listed once, empty.
    port_->answers["/stream/children/root?cursor=&limit=1000"] = R"({"items":[],"nextCursor":null})";
    ASSERT_TRUE(cf::UserSession(platform_, kOtherProcess).list(root_));
  }
  void TearDown() override {
    engine_->stopping = true;
    platform_->disconnect_sync_root(key_);
    holder_.reset();
    engine_.reset();
    platform_.reset();
  }

  test_support::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<cf::Platform> platform_;
  std::shared_ptr<TablePort> port_;
  std::shared_ptr<LiveEngine> engine_;
  std::shared_ptr<std::shared_ptr<LiveEngine>> holder_;
  cf::ConnectionKey key_;
};

TEST_F(ListingRaceTest, AReadOfAFileJustHandedOverWaitsForTheListingToRecordIt) {
  const std::string bytes(100, 'a');
  port_->answers["/stream/flat/a/1?start=0&end=100"] = bytes;
  // The listing's part: the placeholder goes on the disk under the
  // population lock, and is recorded only after the read has begun.
  std::unique_lock population(engine_->population_lock);
  std::vector<PlacementRecord> records;
  {
    std::lock_guard lock(engine_->index_mu);
    records = plan_names(engine_->index, kRootItem, {item("a", "root", "flat", "a.bin", "1", 100)});
  }
  auto [kept, infos] = build_create_infos(records);
  ASSERT_EQ(create_placeholders(*platform_, root_, infos), cf::kOk);

  std::atomic<bool> done{false};
  cf::SysResult<std::string> got = std::unexpected(0);
  std::thread reader([&] {
    got = cf::UserSession(platform_, kOtherProcess).read(root_ / "a.bin", 0, 100);
    done = true;
  });
  // Until the read has come to the listing's lock, or has been answered
  // without it (as an orphan).
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  bool waited = false;
  while (!done && !(waited = thread_waits_on(engine_->population_lock.native_handle())) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  std::vector<bool> created;
  for (const auto& i : infos) created.push_back(i.result == cf::kOk);
  record_population(*engine_, kRootItem, kept, created);
  population.unlock();
  reader.join();

  EXPECT_TRUE(waited) << "the read did not wait for the listing";
  ASSERT_TRUE(got) << "errno " << got.error();
  EXPECT_EQ(*got, bytes);
  std::lock_guard lock(engine_->found_mu);
  EXPECT_TRUE(engine_->found_copies.empty());
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming::live
