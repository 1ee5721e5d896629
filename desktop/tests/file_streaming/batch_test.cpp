// A read window fetched as a batch of requests at once, when one request of
// the batch fails or is cancelled and the others are cut short: what the
// program's read is answered, what lands, what is owed, and how the file
// reads on afterwards.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <thread>

#include "engine_fixture.h"
#include "rovuvirod/common/expected.h"

namespace rovuvirod::desktop::file_streaming::live {
namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kSize = 40 * kMiB;
constexpr uint32_t kOtherProcess = 4242;
constexpr auto kGiveUp = std::chrono::seconds(10);

// The file's bytes.
const std::string& content() {
  static const std::string bytes = [] {
    std::string s(kSize, '\0');
    for (uint64_t i = 0; i < kSize; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    return s;
  }();
  return bytes;
}

// Set once by one request of a batch, awaited by another.
class Signal {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGiveUp, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The first `n` bytes, in body-sized chunks; false once the sink says stop.
bool send(const ChunkSink& sink, std::string_view bytes, uint64_t n) {
  for (std::string_view rest = bytes.substr(0, n); !rest.empty();) {
    auto chunk = rest.substr(0, kBodyChunk);
    rest.remove_prefix(chunk.size());
    if (!sink(chunk)) return false;
  }
  return true;
}

// Keeps the answer open, sending nothing, until the engine stops the read.
void until_stopped(const ChunkSink& sink) {
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (sink({}) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
}

// The file's bytes by range; a read that starts where a script is set runs
// the script instead, with the bytes it was asked for.
class ScriptedPort : public TablePort {
 public:
  using Script = std::function<common::Expected<void, ReadFailure>(const ChunkSink&, std::string_view)>;

  common::Expected<void, ReadFailure> read(const std::string& path, ReadKind,
                                           const ChunkSink& sink) override {
    const auto q = path.find("?start=");
    const auto amp = path.find("&end=");
    uint64_t start = 0, end = 0;
    std::from_chars(path.data() + q + 7, path.data() + amp, start);
    std::from_chars(path.data() + amp + 5, path.data() + path.size(), end);
    Script script;
    {
      std::lock_guard lock(mu);
      starts.push_back(start);
      if (auto it = scripts.find(start); it != scripts.end()) script = it->second;
    }
    const std::string_view bytes = std::string_view(content()).substr(start, end - start);
    if (script) return script(sink, bytes);
    send(sink, bytes, bytes.size());
    return {};
  }
  // Where the reads since the last call started, in ascending order (the
  // requests of a batch start in any order).
  std::vector<uint64_t> take_starts() {
    std::lock_guard lock(mu);
    std::ranges::sort(starts);
    return std::exchange(starts, {});
  }
  void script(uint64_t start, Script s) {
    std::lock_guard lock(mu);
    scripts[start] = std::move(s);
  }
  void clear_scripts() {
    std::lock_guard lock(mu);
    scripts.clear();
  }

  std::map<uint64_t, Script> scripts;
  std::vector<uint64_t> starts;
};

class BatchTest : public LiveRootTest<ScriptedPort> {
 protected:
  void SetUp() override {
    content();  // made before any read waits on it
    LiveRootTest::SetUp();
    if (HasFatalFailure()) return;
    port_->answers["/stream/children/root?cursor=&limit=1000"] =
        R"({"items":[)" + item_json("f", "root", "flat", "f.bin", "1", kSize) + R"(],"nextCursor":null})";
    user_.emplace(platform_, kOtherProcess);
    ASSERT_TRUE(user_->list(root_));
    // One program holds the file open and reads it, so that its read
    // history lasts from one read to the next.
    auto open = user_->open(file());
    ASSERT_TRUE(open);
    open_.emplace(std::move(*open));
    // A read of 1 MiB at the start, then reads of 64 KiB where the last
    // window ended, grow the window to 16 MiB: the read at 15 MiB is then
    // fetched as [15, 23) and [23, 31) at once.
    auto first = open_->read(0, kMiB);
    ASSERT_TRUE(first && *first == content().substr(0, kMiB));
    settle();
    for (uint64_t offset : {1 * kMiB, 3 * kMiB, 7 * kMiB}) {
      ASSERT_EQ(read(offset), "the file's bytes");
      settle();
    }
    ASSERT_EQ(on_disk(), 15 * static_cast<int64_t>(kMiB));
    port_->take_starts();
  }
  void TearDown() override {
    engine_->stopping = true;
    open_.reset();
    user_.reset();
    LiveRootTest::TearDown();
  }

  fs::path file() const { return root_ / "f.bin"; }
  // 64 KiB at `offset`: "the file's bytes", "other bytes" or "errno N".
  std::string read(uint64_t offset) {
    auto got = open_->read(offset, 65536);
    if (!got) return fmt::format("errno {}", got.error());
    return *got == content().substr(offset, 65536) ? "the file's bytes" : "other bytes";
  }
  int64_t on_disk() {
    auto info = platform_->placeholder_info(file());
    return info ? info->on_disk_data_size : -1;
  }
  std::map<FileId, std::vector<Range>> owed() {
    std::lock_guard lock(engine_->activity_mu);
    return engine_->activity.owed;
  }
  // Until no transfer runs: a read is answered once its own bytes are in,
  // and the rest of its window may still be on the way.
  void settle() {
    const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
    for (int quiet = 0; quiet < 5 && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(engine_->activity_mu);
      const bool busy = !engine_->activity.active_reads.empty() ||
                        std::ranges::any_of(engine_->activity.open_files,
                                            [](const auto& f) { return f.second.state.use_count() > 1; });
      quiet = busy ? 0 : quiet + 1;
    }
  }

  std::optional<cf::UserSession> user_;
  std::optional<cf::UserSession::OpenFile> open_;
};

TEST_F(BatchTest, AFailedReadAheadThatCutsTheProgramsRequestShortFailsTheReadAtOnce) {
  // The read-ahead request fails at once; the one that holds the program's
  // bytes has sent nothing by then, and is stopped.
  Signal failed;
  port_->script(15 * kMiB,
                [&](const ChunkSink& sink, std::string_view) -> common::Expected<void, ReadFailure> {
                  EXPECT_TRUE(failed.wait());
                  until_stopped(sink);
                  return {};
                });
  port_->script(23 * kMiB, [&](const ChunkSink&, std::string_view) -> common::Expected<void, ReadFailure> {
    failed.set();
    return std::unexpected(ReadFailure{StreamFailure::Unavailable, ReadOutcome::unavailable});
  });
  // The failure (a 503), not the layer's timeout for a fetch left unanswered.
  EXPECT_EQ(read(15 * kMiB), fmt::format("errno {}", EIO));
  settle();
  EXPECT_EQ(port_->take_starts(), (std::vector<uint64_t>{15 * kMiB, 23 * kMiB}));
  EXPECT_EQ(on_disk(), 15 * static_cast<int64_t>(kMiB));
  EXPECT_TRUE(owed().empty());
  // Nothing landed, so the file reads on from where it stood.
  port_->clear_scripts();
  EXPECT_EQ(read(15 * kMiB), "the file's bytes");
  settle();
  for (uint64_t start : port_->take_starts()) EXPECT_GE(start, 15 * kMiB);
}

TEST_F(BatchTest, WhatLandedBeforeAReadAheadFailedStaysAndTheFileReadsOn) {
  // The program's request lands two pieces and is then cut short; the
  // read-ahead lands one piece and part of the next before it fails.
  Signal two_pieces, failed;
  port_->script(15 * kMiB,
                [&](const ChunkSink& sink, std::string_view bytes) -> common::Expected<void, ReadFailure> {
                  EXPECT_TRUE(send(sink, bytes, 2 * kMiB));
                  two_pieces.set();
                  EXPECT_TRUE(failed.wait());
                  until_stopped(sink);
                  return {};
                });
  port_->script(23 * kMiB,
                [&](const ChunkSink& sink, std::string_view bytes) -> common::Expected<void, ReadFailure> {
                  EXPECT_TRUE(two_pieces.wait());
                  EXPECT_TRUE(send(sink, bytes, kMiB + 100 * 1024));
                  failed.set();
                  return std::unexpected(ReadFailure{StreamFailure::Unavailable, ReadOutcome::unavailable});
                });
  EXPECT_EQ(read(15 * kMiB), "the file's bytes");
  settle();
  // Whole pieces landed; the part of a piece did not, and nothing is owed.
  EXPECT_EQ(on_disk(), 18 * static_cast<int64_t>(kMiB));
  EXPECT_TRUE(owed().empty());
  port_->clear_scripts();
  port_->take_starts();
  // What landed reads from the disk; what did not is fetched.
  EXPECT_EQ(read(16 * kMiB), "the file's bytes");
  EXPECT_EQ(read(23 * kMiB), "the file's bytes");
  EXPECT_TRUE(port_->take_starts().empty());
  EXPECT_EQ(read(24 * kMiB), "the file's bytes");
  settle();
  auto from24 = port_->take_starts();
  ASSERT_FALSE(from24.empty());
  EXPECT_EQ(from24.front(), 24 * kMiB);
  EXPECT_EQ(read(17 * kMiB), "the file's bytes");
  settle();
  auto from17 = port_->take_starts();
  ASSERT_FALSE(from17.empty());
  EXPECT_EQ(from17.front(), 17 * kMiB);
}

class BatchCancelTest : public BatchTest {
 protected:
  // Short, so that the layer soon gives up on a request that stalls.
  std::chrono::milliseconds request_timeout() const override { return std::chrono::milliseconds(1000); }
};

TEST_F(BatchCancelTest, OnlyTheCancelledRequestOwesItsPieceNotTheReadAheadItCutShort) {
  // The program's request stalls inside its first piece until the layer
  // gives up on it; the read-ahead lands a piece and is then stopped.
  port_->script(15 * kMiB,
                [&](const ChunkSink& sink, std::string_view bytes) -> common::Expected<void, ReadFailure> {
                  EXPECT_TRUE(send(sink, bytes, kMiB / 2));
                  until_stopped(sink);
                  return {};
                });
  port_->script(23 * kMiB,
                [&](const ChunkSink& sink, std::string_view bytes) -> common::Expected<void, ReadFailure> {
                  EXPECT_TRUE(send(sink, bytes, kMiB));
                  until_stopped(sink);
                  return {};
                });
  EXPECT_EQ(read(15 * kMiB), fmt::format("errno {}", ETIMEDOUT));
  settle();
  EXPECT_EQ(on_disk(), 16 * static_cast<int64_t>(kMiB));
  const auto list = owed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.begin()->second, (std::vector<Range>{{15 * kMiB, 16 * kMiB}}));
  // The next fetch pays it.
  port_->clear_scripts();
  EXPECT_EQ(read(15 * kMiB), "the file's bytes");
  settle();
  EXPECT_TRUE(owed().empty());
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming::live
