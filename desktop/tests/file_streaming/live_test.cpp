// A served share over the in-process cloud-file layer with the live callback
// table: data reads in windows and pieces, bad answers, cancels and owed
// ranges, refusals, foreign deletes, the engine's feed rounds and pins.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "engine_fixture.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/testing/log_capture.h"

namespace rovuvirod::desktop::file_streaming::live {
namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint32_t kOtherProcess = 4242;

std::string pattern(uint64_t size) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

// The table port, with bytes served by range for data reads.
class BytesPort : public TablePort {
 public:
  common::Expected<void, ReadFailure> read(const std::string& path, ReadKind kind,
                                           const ChunkSink& sink) override {
    auto q = path.find("?start=");
    auto amp = path.find("&end=");
    std::string source = path.substr(0, q);
    uint64_t start = 0, end = 0;
    std::from_chars(path.data() + q + 7, path.data() + amp, start);
    std::from_chars(path.data() + amp + 5, path.data() + path.size(), end);
    std::string bytes;
    std::function<void()> between;
    {
      std::lock_guard lock(mu);
      reads.emplace_back(path, kind);
      if (auto f = failures.find(source); f != failures.end()) return std::unexpected(f->second);
      auto it = files.find(source);
      if (it == files.end())
        return std::unexpected(ReadFailure{StreamFailure::Missing, ReadOutcome::not_found});
      bytes = it->second.substr(start, end - start);
      if (extra > 0) bytes.append(static_cast<size_t>(extra), 'x');
      if (extra < 0) bytes.resize(bytes.size() - static_cast<size_t>(-extra));
      between = std::exchange(between_chunks, {});
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto piece = rest.substr(0, kBodyChunk);
      rest.remove_prefix(piece.size());
      if (!sink(piece)) return {};
      if (between) std::exchange(between, {})();
    }
    return {};
  }
  std::vector<std::string> take_reads() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [p, k] : reads) out.push_back(p);
    reads.clear();
    return out;
  }

  std::map<std::string, std::string> files;
  std::map<std::string, ReadFailure> failures;
  std::vector<std::pair<std::string, ReadKind>> reads;
  int extra = 0;
  std::function<void()> between_chunks;  // once, after the first chunk of the next read
};

class LiveTest : public LiveRootTest<BytesPort> {
 protected:
  void SetUp() override {
    LiveRootTest::SetUp();
    if (HasFatalFailure()) return;
    set_pin_retry_pause(std::chrono::milliseconds(10));
    std::lock_guard lock(read_stats().mu);
    read_stats().aggregates.clear();
    read_stats().samples.clear();
    read_stats().pending_latches.clear();
    read_stats().latch_samples.clear();
  }

  // Files in the share's top folder, listed by the controller.
  void files(const std::vector<std::pair<std::string, uint64_t>>& list) {
    std::string body = R"({"items":[)";
    for (size_t i = 0; i < list.size(); ++i) {
      auto& [id, size] = list[i];
      body += (i ? "," : "") + item_json(id, "root", "flat", id + ".bin", "1", size);
      port_->files["/stream/flat/" + id + "/1"] = pattern(size);
    }
    body += R"(],"nextCursor":null})";
    port_->answers["/stream/children/root?cursor=&limit=1000"] = body;
  }
  fs::path path_of(const std::string& id) { return root_ / (id + ".bin"); }
  // Until no transfer runs (read-ahead may outlast the read that began it).
  void settle() {
    for (int quiet = 0, i = 0; quiet < 5 && i < 1000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(engine_->activity_mu);
      const bool busy = !engine_->activity.active_reads.empty() ||
                        std::ranges::any_of(engine_->activity.open_files,
                                            [](const auto& f) { return f.second.state.use_count() > 1; });
      quiet = busy ? 0 : quiet + 1;
    }
  }
  int64_t on_disk(const std::string& id) {
    auto info = platform_->placeholder_info(path_of(id));
    return info ? info->on_disk_data_size : -1;
  }
  std::string range(const std::string& id, uint64_t a, uint64_t b) {
    return fmt::format("/stream/flat/{}/1?start={}&end={}", id, a, b);
  }
  std::vector<ReadOutcome> outcomes() {
    std::lock_guard lock(read_stats().mu);
    std::vector<ReadOutcome> out;
    for (auto& a : read_stats().aggregates) out.push_back(a.outcome);
    return out;
  }
};

// --- Reads ---------------------------------------------------------------------------------

struct WindowCase {
  const char* name;
  uint64_t size;
  std::vector<std::pair<uint64_t, uint64_t>> reads;     // offset, length
  std::vector<std::pair<uint64_t, uint64_t>> requests;  // the ranges the port is asked for
};

TEST_F(LiveTest, ReadsGrowTheirWindowsAndTakeTheTailWhole) {
  const WindowCase cases[] = {
      {"reads going on double the window",
       10 * kMiB,
       {{0, 4096}, {4096, 4096}, {12288, 4096}, {40960, 4096}},
       {{0, 4096}, {4096, 12288}, {12288, 28672}, {40960, 45056}}},
      {"a read takes what it needs", 10 * kMiB, {{0, kMiB}, {kMiB, 4096}}, {{0, kMiB}, {kMiB, 3 * kMiB}}},
      {"scattered reads take what they ask for, in the tail too",
       10 * kMiB,
       {{3 * kMiB, 4096}, {kMiB, 65536}, {8 * kMiB, 4096}},
       {{3 * kMiB, 3 * kMiB + 4096}, {kMiB, kMiB + 65536}, {8 * kMiB, 8 * kMiB + 4096}}},
      {"a window that reaches the tail takes it whole",
       10 * kMiB,
       {{5 * kMiB, 2 * kMiB}},
       {{5 * kMiB, 6 * kMiB}, {6 * kMiB, 10 * kMiB}}},
      {"an unaligned start reads from the boundary below", 10 * kMiB, {{5000, 10}}, {{4096, 8192}}},
  };
  std::vector<std::pair<std::string, uint64_t>> listed;
  for (size_t n = 0; n < std::size(cases); ++n) listed.emplace_back(fmt::format("f{}", n), cases[n].size);
  files(listed);
  cf::UserSession user(platform_, kOtherProcess);
  ASSERT_TRUE(user.list(root_));
  port_->take_reads();
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string id = listed[n].first;
    const std::string content = pattern(c.size);
    auto open = user.open(path_of(id));  // one program reading with the file open
    ASSERT_TRUE(open);
    for (auto [offset, length] : c.reads) {
      auto got = open->read(offset, length);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, content.substr(offset, length));
    }
    // Read-ahead may still run when the next read starts: the ranges count,
    // not their order.
    std::vector<std::string> expected;
    for (auto [a, b] : c.requests) expected.push_back(range(id, a, b));
    settle();
    auto asked = port_->take_reads();
    std::ranges::sort(expected);
    std::ranges::sort(asked);
    EXPECT_EQ(asked, expected);
  }
}

TEST_F(LiveTest, AnAnswerOfTheWrongLengthLandsNothing) {
  files({{"short", 2 * kMiB}, {"long", 2 * kMiB}});
  cf::UserSession user(platform_, kOtherProcess);
  ASSERT_TRUE(user.list(root_));
  for (int extra : {-1, 1}) {
    SCOPED_TRACE(extra);
    const std::string id = extra < 0 ? "short" : "long";
    port_->extra = extra;
    auto got = user.read(path_of(id), 0, 4096);
    EXPECT_FALSE(got);
    EXPECT_EQ(on_disk(id), 0);
    port_->extra = 0;
    got = user.read(path_of(id), 0, 4096);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, pattern(4096));
  }
  auto seen = outcomes();
  EXPECT_NE(std::ranges::find(seen, ReadOutcome::malformed), seen.end());
}

TEST_F(LiveTest, FailedSourcesAnswerByTheirClass) {
  files({{"gone", kMiB}, {"pending", kMiB}, {"locked", kMiB}});
  cf::UserSession user(platform_, kOtherProcess);
  ASSERT_TRUE(user.list(root_));
  port_->files.erase("/stream/flat/gone/1");
  port_->failures["/stream/flat/pending/1"] = {StreamFailure::Unavailable, ReadOutcome::object_pending};
  port_->failures["/stream/flat/locked/1"] = {StreamFailure::Forbidden, ReadOutcome::forbidden};
  EXPECT_FALSE(user.read(path_of("gone"), 0, 10));
  EXPECT_FALSE(user.read(path_of("pending"), 0, 10));
  auto locked = user.read(path_of("locked"), 0, 10);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), EACCES);
  {
    std::lock_guard lock(engine_->index_mu);
    EXPECT_TRUE(engine_->index.pending.count("gone"));  // a 404 asks for a re-check
    EXPECT_FALSE(engine_->index.pending.count("pending"));
  }
  // The 403 put the engine in the refused state: reads refuse without asking.
  EXPECT_TRUE(engine_->reads_refused);
  port_->take_reads();
  EXPECT_FALSE(user.read(path_of("pending"), 0, 10));
  EXPECT_TRUE(port_->take_reads().empty());
  auto seen = outcomes();
  for (auto o :
       {ReadOutcome::not_found, ReadOutcome::object_pending, ReadOutcome::forbidden, ReadOutcome::refused})
    EXPECT_NE(std::ranges::find(seen, o), seen.end()) << to_text(o);
}

TEST_F(LiveTest, ARefusalLatchesOnceAndEndsWithTheNextItemRead) {
  test_support::LogCapture logs("info");
  port_->answers["/stream/item/x"] = std::unexpected(StreamFailure::Forbidden);
  EXPECT_FALSE(fetch_item(*engine_, "x"));
  EXPECT_FALSE(fetch_item(*engine_, "x"));
  {
    std::lock_guard lock(read_stats().mu);
    EXPECT_EQ(read_stats().pending_latches.size(), 1u);
  }
  port_->answers["/stream/item/x"] = item_json("x", "root", "flat", "x.bin");
  ASSERT_TRUE(fetch_item(*engine_, "x"));
  EXPECT_FALSE(engine_->reads_refused);
  std::lock_guard lock(read_stats().mu);
  EXPECT_TRUE(read_stats().pending_latches.empty());
  ASSERT_EQ(read_stats().latch_samples.size(), 1u);
  EXPECT_EQ(read_stats().latch_samples[0].resolution, 0);
}

TEST_F(LiveTest, ACancelledPieceIsOwedAndPaidByTheNextFetch) {
  EXPECT_EQ(platform_->disconnect_sync_root(key_), cf::kOk);
  platform_.reset();
  engine_.reset();
  cf::PlatformOptions options;
  options.state_dir = tmp_ / "cf";
  options.frontend = cf::Frontend::in_process;
  // Short enough to give up on the stalled piece soon, long enough that a
  // loaded machine's list and reads that must succeed fit in it.
  options.request_timeout = std::chrono::milliseconds(2000);
  platform_ = *cf::Platform::open(options);
  engine_ = std::make_shared<LiveEngine>(
      EngineOptions{root_, tmp_ / "state" / "s1" / "index.json", "", platform_, port_}, Index{});
  holder_ = std::make_shared<std::shared_ptr<LiveEngine>>(engine_);
  key_ = *platform_->connect_sync_root(root_, live_callbacks(holder_), 14);

  files({{"f", 8 * kMiB}});
  cf::UserSession user(platform_, kOtherProcess);
  ASSERT_TRUE(user.list(root_));
  // The first piece stalls after its first chunk until the layer gives up on it.
  port_->between_chunks = [this] {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(engine_->activity_mu);
        bool cancelled = std::ranges::any_of(engine_->activity.active_reads,
                                             [](const auto& r) { return r.second.cancelled; });
        if (cancelled) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  EXPECT_FALSE(user.read(path_of("f"), 0, 4096));
  auto owed_now = [&] {
    std::lock_guard lock(engine_->activity_mu);
    return engine_->activity.owed;
  };
  for (int i = 0; i < 3000 && owed_now().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto owed = owed_now();
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(owed.begin()->second, (std::vector<Range>{{0, 4096}}));
  EXPECT_EQ(on_disk("f"), 0);
  port_->take_reads();
  // The next fetch serves its own range first, then hands over what is owed.
  auto got = user.read(path_of("f"), 2 * kMiB, 4096);
  ASSERT_TRUE(got) << got.error();
  for (int i = 0; i < 3000 && !owed_now().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(owed_now().empty());
  EXPECT_EQ(port_->take_reads(),
            (std::vector<std::string>{range("f", 2 * kMiB, 2 * kMiB + 4096), range("f", 0, 4096)}));
  got = user.read(path_of("f"), 0, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pattern(4096));
  EXPECT_TRUE(port_->take_reads().empty());
}

TEST_F(LiveTest, OwedRangesFollowTheirRules) {
  std::vector<Range> list{{0, 10}, {20, 30}};
  subtract_range(list, {5, 25});
  EXPECT_EQ(list, (std::vector<Range>{{0, 5}, {25, 30}}));
  owe_range(*engine_, 7, {4096, 8192});
  owe_range(*engine_, 7, {0, 4096});
  owe_range(*engine_, 7, {0, 8192});
  EXPECT_EQ(engine_->activity.owed[7], (std::vector<Range>{{0, 8192}}));
  pay_range(*engine_, 7, {0, 8192});
  EXPECT_FALSE(engine_->activity.owed.count(7));
}

TEST_F(LiveTest, OtherProgramsMayNotDeleteOrRename) {
  files({{"f", 4096}});
  cf::UserSession user(platform_, kOtherProcess);
  ASSERT_TRUE(user.list(root_));
  EXPECT_FALSE(user.remove(path_of("f")));
  EXPECT_FALSE(user.rename(path_of("f"), root_ / "g.bin"));
  EXPECT_TRUE(platform_->find_first_file(path_of("f")));
}

// --- Pins ---------------------------------------------------------------------------------------

TEST_F(LiveTest, PinnedFilesAreKeptWholeAndUnpinnedOnesFreedAndReported) {
  std::vector<std::pair<std::vector<std::string>, bool>> evicted;
  std::mutex evicted_mu;
  set_eviction_sink([&](std::vector<std::string> ids, bool user) {
    std::lock_guard lock(evicted_mu);
    evicted.emplace_back(std::move(ids), user);
  });
  files({{"p", 3 * kMiB}});
  cf::UserSession user(platform_, kOtherProcess);
  ASSERT_TRUE(user.list(root_));
  auto drain = [&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(engine_->pins_mu);
        if (!engine_->pins_worker_running && engine_->pins.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the pins worker did not finish";
  };
  ASSERT_TRUE(user.setxattr(path_of("p"), "user.rovuvirod.pin", "pinned"));
  queue_pins(*engine_, {path_of("p")}, PinKind::changed);
  drain();
  EXPECT_EQ(on_disk("p"), static_cast<int64_t>(3 * kMiB));
  auto reads = port_->reads;
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().second, ReadKind::hydrate);

  ASSERT_TRUE(user.setxattr(path_of("p"), "user.rovuvirod.pin", "unpinned"));
  queue_pins(*engine_, {path_of("p")}, PinKind::changed);
  drain();
  EXPECT_EQ(on_disk("p"), 0);
  set_eviction_sink({});
  std::lock_guard lock(evicted_mu);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].first, std::vector<std::string>{"p"});
  EXPECT_TRUE(evicted[0].second);
}

TEST_F(LiveTest, AQueuedPathKeepsTheStrongerKind) {
  engine_->pins_worker_running = true;  // no worker: the queue is only looked at
  queue_pins(*engine_, {"/a"}, PinKind::changed);
  queue_pins(*engine_, {"/a"}, PinKind::user);
  queue_pins(*engine_, {"/b"}, PinKind::user);
  queue_pins(*engine_, {"/b"}, PinKind::changed);
  EXPECT_EQ(engine_->pins.at("/a"), static_cast<uint8_t>(PinKind::user));
  EXPECT_EQ(engine_->pins.at("/b"), static_cast<uint8_t>(PinKind::user));
  engine_->pins_worker_running = false;
  engine_->pins.clear();
}

// --- The engine's rounds -----------------------------------------------------------------------

std::string page(const std::string& anchor, const std::vector<std::string>& updated, bool more,
                 bool expired = false, const std::vector<std::string>& deleted = {}) {
  std::string items;
  for (size_t i = 0; i < updated.size(); ++i) items += (i ? "," : "") + updated[i];
  std::string ids;
  for (size_t i = 0; i < deleted.size(); ++i) ids += (i ? "," : "") + ("\"" + deleted[i] + "\"");
  return fmt::format(
      R"({{"anchor":"{}","updated":[{}],"deletedIds":[{}],"moreComing":{},"anchorExpired":{}}})", anchor,
      items, ids, more, expired);
}

class RoundTest : public EngineTest {
 protected:
  size_t feed_requests() {
    size_t n = 0;
    for (auto& r : port_->take_requests()) n += r.starts_with("/stream/changes?anchor=");
    return n;
  }
  void anchor(const std::string& a) {
    std::lock_guard lock(engine_->index_mu);
    engine_->index.anchor = a;
  }
  std::string current_anchor() {
    std::lock_guard lock(engine_->index_mu);
    return engine_->index.anchor.value_or("");
  }
};

TEST_F(RoundTest, AFirstRoundFetchesTheHeadAndReadsNoPage) {
  head("h0");
  engine_round(*engine_);
  EXPECT_EQ(current_anchor(), "h0");
  EXPECT_EQ(feed_requests(), 0u);
}

TEST_F(RoundTest, FiftyPagesARoundThenTheNextRoundAtOnce) {
  placed("root", {});
  anchor("a0");
  for (int i = 0; i < 60; ++i)
    port_->answers[fmt::format("/stream/changes?anchor=a{}&limit=200", i)] =
        page(fmt::format("a{}", i + 1), {}, i + 1 < 60);
  engine_->woken = false;
  engine_round(*engine_);
  EXPECT_EQ(feed_requests(), 50u);
  EXPECT_EQ(current_anchor(), "a50");
  EXPECT_TRUE(engine_->woken);
  engine_round(*engine_);
  EXPECT_EQ(feed_requests(), 10u);
  EXPECT_EQ(current_anchor(), "a60");
}

TEST_F(RoundTest, APageNamingAnItemTwiceTakesItsLastWord) {
  placed("root", {});
  anchor("a0");
  port_->answers["/stream/changes?anchor=a0&limit=200"] = page(
      "a1",
      {item_json("x", "root", "flat", "first.bin", "1"), item_json("x", "root", "flat", "second.bin", "2")},
      false);
  engine_round(*engine_);
  EXPECT_TRUE(platform_->find_first_file(root_ / "second.bin"));
  EXPECT_FALSE(platform_->find_first_file(root_ / "first.bin"));
  std::lock_guard lock(engine_->index_mu);
  EXPECT_EQ(engine_->index.entries.at("x").content_version, "2");
}

TEST_F(RoundTest, AFolderNeverMovesUnderItself) {
  placed("root", {item("d", "root", "folder", "d")});
  placed("d", {item("e", "d", "folder", "e")});
  placed("e", {});
  anchor("a0");
  port_->answers["/stream/changes?anchor=a0&limit=200"] =
      page("a1", {item_json("d", "e", "folder", "d")}, false);
  port_->answers["/stream/item/d"] = item_json("d", "e", "folder", "d");
  engine_round(*engine_);
  EXPECT_TRUE(platform_->find_first_file(root_ / "d" / "e"));
  std::lock_guard lock(engine_->index_mu);
  EXPECT_EQ(engine_->index.entries.at("d").parent, "root");
  EXPECT_TRUE(engine_->index.pending.count("d"));
  EXPECT_EQ(engine_->index.anchor, "a1");
}

TEST_F(RoundTest, AnExpiredAnchorRelistsTheShareAndTakesTheHead) {
  placed("root", {item("x", "root", "flat", "x.bin"), item("y", "root", "flat", "y.bin")});
  anchor("old");
  port_->answers["/stream/changes?anchor=old&limit=200"] = page("unused", {}, false, true);
  head("h1");
  // A folder that cannot be listed leaves the expired anchor for the next round.
  port_->answers["/stream/children/root?cursor=&limit=1000"] = std::unexpected(StreamFailure::Unavailable);
  engine_round(*engine_);
  EXPECT_EQ(current_anchor(), "old");
  EXPECT_TRUE(platform_->find_first_file(root_ / "y.bin"));
  children("root", {item_json("x", "root", "flat", "x.bin")});
  engine_round(*engine_);
  EXPECT_EQ(current_anchor(), "h1");
  EXPECT_TRUE(platform_->find_first_file(root_ / "x.bin"));
  EXPECT_FALSE(platform_->find_first_file(root_ / "y.bin"));
}

TEST_F(RoundTest, PendingItemsAreReadAgain) {
  placed("root", {item("gone", "root", "flat", "gone.bin"), item("busy", "root", "flat", "busy.bin")});
  anchor("a0");
  port_->answers["/stream/changes?anchor=a0&limit=200"] = page("a0", {}, false);
  port_->answers["/stream/item/busy"] = std::unexpected(StreamFailure::Unavailable);
  {
    std::lock_guard lock(engine_->index_mu);
    engine_->index.pending = {"busy", "gone"};
  }
  engine_round(*engine_);
  EXPECT_FALSE(platform_->find_first_file(root_ / "gone.bin"));
  EXPECT_TRUE(platform_->find_first_file(root_ / "busy.bin"));
  std::lock_guard lock(engine_->index_mu);
  EXPECT_EQ(engine_->index.pending, std::set<std::string>{"busy"});
  EXPECT_FALSE(engine_->index.entries.count("gone"));
}

TEST_F(RoundTest, TheStartUpCheckFindsPlaceholdersBehindTheIndex) {
  test_support::LogCapture logs("info");
  placed("root", {item("x", "root", "flat", "x.bin", "1")});
  {
    std::lock_guard lock(engine_->index_mu);
    Entry e = engine_->index.entries.at("x");
    e.content_version = "2";
    engine_->index.put_entry("x", e);
  }
  startup_check(*engine_);
  EXPECT_TRUE(logs.contains("start-up check read 1 placeholders, 1 stale"));
  std::lock_guard lock(engine_->index_mu);
  EXPECT_TRUE(engine_->index.stale.count("x"));
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming::live
