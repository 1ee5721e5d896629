// The share against the controller double: the stream port over HTTPS with
// its classification and headers, programs reading placeholders through the
// FUSE mount, and the reports' batches.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/xattr.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "controller_manager/transport.h"
#include "file_streaming/event_pump.h"
#include "file_streaming/hydrate.h"
#include "file_streaming/live/live.h"
#include "file_streaming/program.h"
#include "file_streaming/reports.h"
#include "file_streaming/served_share.h"
#include "file_streaming/service.h"
#include "file_streaming/stream_client.h"
#include "ipc.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/cloudfiles.h"
#include "rovuvirod/platform/cloudfiles_user.h"
#include "rovuvirod/testing/controller_https.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "served_controller.h"

namespace rovuvirod::desktop::file_streaming {
namespace {

namespace cm = controller_manager;
namespace tc = test_controller;
namespace fs = std::filesystem;
namespace cf = platform::cloudfiles;
using live::ReadFailure;
using live::ReadOutcome;
using live::StreamFailure;

// Typed as uint64_t so that products such as 9 * kMiB + 5 are worked out in 64 bits and can be
// compared with file sizes and offsets without a cast.
constexpr uint64_t kMiB = 1u << 20;

// Byte i is (i * 7 + i / 1000) mod 256. The first term alone repeats after 256 bytes, so all 4 KiB
// pages would look alike and an answer from the wrong offset would pass. The second term tells
// them apart: byte 0 is 0, byte 4096 is 28672 + 4, which leaves 4. The whole pattern repeats after
// 256000 bytes.
std::string pattern(uint64_t size) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
  return s;
}

using Served = testing::ServedController;

Served serve() {
  auto served = testing::serve_controller();
  EXPECT_TRUE(served) << served.error().message;
  return std::move(*served);
}

// Finds the first header whose name matches without regard to case, since HTTP names have none,
// and returns a copy of its value. A missing header gives nullopt, which callers tell apart from
// one that is there with an empty value.
std::optional<std::string> header(const tc::Recorded& r, std::string_view name) {
  for (auto& [k, v] : r.headers)
    if (std::ranges::equal(k, name, [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  return std::nullopt;
}

// Gathers a streamed read into one string. The callback appends to a local body and returns true
// for each chunk; if the read then fails, the bytes gathered so far are dropped and the caller
// gets just the ReadFailure.
common::Expected<std::string, ReadFailure> read_all(live::StreamPort& port, const std::string& path,
                                                    live::ReadKind kind) {
  std::string body;
  auto r = port.read(path, kind, [&](std::string_view chunk) {
    // This does not stop the read: an oversized chunk marks the test as failed and is still
    // appended, so the comparison of the body afterwards keeps its meaning.
    EXPECT_LE(chunk.size(), live::kBodyChunk);
    body.append(chunk);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return body;
}

// --- The stream port over HTTPS ---------------------------------------------------------------

TEST(HttpsStreamPort, ClassifiesEveryAnswer) {
  // The capture has to exist before the requests are made, because the cases check the line logged
  // for an answer as well as the error returned.
  test_support::LogCapture logs("info");
  Served s = serve();
  auto port = make_stream_port(s.cell, "");
  ASSERT_TRUE(port) << port.error().message;
  // One answer of the controller and what must come of it: the full ReadFailure for read(), whose
  // failure half alone is what fetch() returns, and a piece of the log line.
  struct Case {
    tc::Reply reply;
    ReadFailure expected;
    const char* logged;
  };
  // The body counts as a reason just when it is a plain short token. "object_pending" with status
  // 503 gives its own outcome, while the same word in capitals, or with a newline after it, falls
  // back to unavailable with reason=none. Sixty-five letters are too long to be logged as a
  // reason, though the 404 still decides the failure.
  const Case cases[] = {
      {tc::Reply::text(503, "object_pending"),
       {StreamFailure::Unavailable, ReadOutcome::object_pending},
       "→ 503 reason=object_pending retry-after=none"},
      {tc::Reply::text(503, "OBJECT_PENDING"),
       {StreamFailure::Unavailable, ReadOutcome::unavailable},
       "→ 503 reason=none"},
      {tc::Reply::text(503, "object_pending\n"),
       {StreamFailure::Unavailable, ReadOutcome::unavailable},
       "→ 503 reason=none"},
      {tc::Reply::text(404, std::string(65, 'a')),
       {StreamFailure::Missing, ReadOutcome::not_found},
       "→ 404 reason=none"},
      {tc::Reply::text(410, "gone"), {StreamFailure::Gone, ReadOutcome::gone}, "→ 410 reason=gone"},
      {tc::Reply::text(403, "refused"), {StreamFailure::Forbidden, ReadOutcome::forbidden}, "→ 403"},
      {tc::Reply::text(418, "teapot"), {StreamFailure::Unexpected, ReadOutcome::unexpected_status}, "→ 418"},
  };
  int n = 0;
  for (auto c : cases) {
    // A path of its own for each case, c0 to c6, keeps the fault set for one case from answering
    // another.
    const std::string path = fmt::format("/stream/flat/c{}/1", n++);
    SCOPED_TRACE(path);
    // The loop variable is a copy, so the const table stays as it is. The added Retry-After is
    // present but empty.
    c.reply.headers.emplace_back("Retry-After", "");
    // n has already been raised for this case, so 1 means the first one. It goes out without
    // headers, which is what its expected retry-after=none stands on.
    if (n == 1) c.reply.headers.clear();
    s.controller->set_stream_fault(path, c.reply);
    auto fetched = (*port)->fetch(path);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), c.expected.failure);
    // The fault was set for the path without a query, and the read with a range must still meet
    // it. Both calls therefore see the same answer and must class it alike.
    auto read = read_all(**port, path + "?start=0&end=10", live::ReadKind::partial);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.expected);
    EXPECT_TRUE(logs.contains(c.logged));
  }
}

// Makes three requests in a fixed order, a hydrating read, a demand read and a plain fetch, and
// then checks the recorded headers by position. A request added between them would shift the
// indexes below.
TEST(HttpsStreamPort, SendsTheSecretTheLocationAndTheReadKind) {
  Served s = serve();
  s.controller->set_stream_bytes("/stream/flat/f/1", pattern(200000));
  auto port = make_stream_port(s.cell, "abcdefghij");
  ASSERT_TRUE(port);
  auto body = read_all(**port, "/stream/flat/f/1?start=100&end=150000", live::ReadKind::hydrate);
  ASSERT_TRUE(body);
  // The end of a range is exclusive: start=100 and end=150000 give 150000 - 100 = 149900 bytes.
  EXPECT_EQ(*body, pattern(200000).substr(100, 149900));
  ASSERT_TRUE(read_all(**port, "/stream/flat/f/1?start=0&end=10", live::ReadKind::demand));
  ASSERT_TRUE((*port)->fetch("/stream/flat/f/1"));
  auto requests = s.controller->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The read kind becomes a header value: hydrate goes out as "hydrate" and demand as "partial". A
  // fetch of a document carries no read kind at all, hence nullopt and not an empty string.
  EXPECT_EQ(header(requests[0], "X-Rovuvirod-Read"), "hydrate");
  EXPECT_EQ(header(requests[1], "X-Rovuvirod-Read"), "partial");
  EXPECT_EQ(header(requests[2], "X-Rovuvirod-Read"), std::nullopt);
  for (auto& r : requests) {
    // The expected secret is taken from the transport cell and not from a literal, so the check
    // holds for whatever secret the controller double was started with.
    EXPECT_EQ(header(r, ipc::kSecretHeader), s.cell->get()->secret);
    EXPECT_EQ(header(r, "X-Rovuvirod-Location"), "abcdefghij");
  }
}

TEST(HttpsStreamPort, ABodyCutShortIsATransportFailure) {
  Served s = serve();
  tc::Reply cut{200, pattern(100000), "application/octet-stream"};
  // The answer starts as a good 200 with a body of 100000 bytes, but the connection ends after
  // 5000. The status alone would look like success; the missing bytes have to turn it into a
  // Transport failure.
  cut.cut_after = 5000;
  s.controller->set_stream_fault("/stream/flat/cut/1", cut);
  auto port = make_stream_port(s.cell, "");
  ASSERT_TRUE(port);
  // The counter is shared by the whole process and other tests in this binary raise it too, so the
  // test compares with the value before the read and not with a fixed number.
  const uint64_t before = live::transport_failure_count().load();
  auto read = read_all(**port, "/stream/flat/cut/1?start=0&end=100000", live::ReadKind::partial);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().failure, StreamFailure::Transport);
  EXPECT_GT(live::transport_failure_count().load(), before);
}

// --- Programs reading through the mount ------------------------------------------------------------

#define REQUIRE_FUSE_HERE()                                                           \
  do {                                                                                \
    if (!platform::cloudfiles::fuse_available()) {                                    \
      if (test_support::running_under_ci()) FAIL() << "/dev/fuse is not usable here"; \
      GTEST_SKIP() << "/dev/fuse is not usable here";                                 \
    }                                                                                 \
  } while (0)

// Serves three files from the controller double through a real FUSE mount, so that ordinary
// programs can read them. The tests run cat, dd, ls and the like on share_, then compare the
// output with pattern() and look at which ranges the controller was asked for.
class MountedShare : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where FUSE is missing the macro returns from SetUp at this point, with platform_ and roots_
    // still null. TearDown runs all the same, which is why it tests roots_ first.
    REQUIRE_FUSE_HERE();
    served_ = serve();
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    cf::PlatformOptions options;
    options.state_dir = tmp_ / "cf";
    options.frontend = cf::Frontend::mount;
    // A reader gives up after 10 s (a controller that stops answering): a
    // loaded machine's ls or cat outlasted 2 s.
    options.request_timeout = std::chrono::milliseconds(10000);
    platform_ = *cf::Platform::open(options);
    roots_ = std::make_unique<live::LiveRoots>(
        testing::share_setting(platform_, served_.cell, tmp_ / "appdata", home_));
    // The feed head, the listing and the bytes are put in place before serve_share, so whatever
    // serving the share asks for first already has its answer.
    testing::list_root_files(*served_.controller, files_);
    for (auto& [id, size] : files_)
      served_.controller->set_stream_bytes("/stream/flat/" + id + "/1", pattern(size));
    ASSERT_TRUE(live::serve_share(*roots_, "pk", {Location{"", "team", ""}}));
    share_ = home_ / "Rovuvirod";
  }
  // The order matters: the roots are stopped while the platform they work on is still held, then
  // the roots go, and the fixture's own hold on the platform is given up last.
  void TearDown() override {
    if (roots_) live::stop_all(*roots_);
    roots_.reset();
    platform_.reset();
  }

  // The targets of requests for file bytes, query included, in the order they were recorded.
  // Requests for the feed, the listing and items are left out, so the tests can count data
  // requests alone.
  std::vector<std::string> data_requests() {
    std::vector<std::string> out;
    for (auto& r : served_.controller->requests())
      if (r.target.starts_with("/stream/flat/")) out.push_back(r.target);
    return out;
  }

  test_support::TempDir tmp_;
  Served served_;
  fs::path home_;
  fs::path share_;
  std::shared_ptr<cf::Platform> platform_;
  std::unique_ptr<live::LiveRoots> roots_;
  // clip is 9437189 bytes: more than the 8 MiB allowed for one aligned request, and not a multiple
  // of 4096, so its last page holds 5 bytes. cut and long are whole numbers of pages.
  std::vector<std::pair<std::string, uint64_t>> files_{
      {"clip", 9 * kMiB + 5}, {"cut", 2 * kMiB}, {"long", 6 * kMiB}};
};

TEST_F(MountedShare, ProgramsReadPlaceholdersFromTheStreamPort) {
  ROVU_REQUIRE_ORACLE(cat, "cat");
  ROVU_REQUIRE_ORACLE(dd, "dd");
  ROVU_REQUIRE_ORACLE(ls, "ls");
  auto listing = test_support::run_process({ls, share_.string()});
  ASSERT_TRUE(listing && listing->ok()) << (listing ? listing->err : listing.error().message);
  EXPECT_EQ(listing->out, "clip.mov\ncut.mov\nlong.mov\n");
  // dd at an offset inside the tail, then cat of the whole file.
  auto tail = test_support::run_process(
      {dd, "if=" + (share_ / "clip.mov").string(), "bs=4096", "skip=2000", "count=3", "status=none"});
  ASSERT_TRUE(tail && tail->ok()) << (tail ? tail->err : tail.error().message);
  // skip counts blocks, so the read starts at 2000 * 4096 = 8192000 and takes 3 * 4096 = 12288
  // bytes.
  EXPECT_EQ(tail->out, pattern(9 * kMiB + 5).substr(2000 * 4096, 3 * 4096));
  auto whole = test_support::run_process({cat, (share_ / "clip.mov").string()});
  ASSERT_TRUE(whole && whole->ok()) << (whole ? whole->err : whole.error().message);
  // EXPECT_TRUE on the comparison, unlike EXPECT_EQ, does not print both 9 MiB strings when they
  // differ.
  EXPECT_TRUE(whole->out == pattern(9 * kMiB + 5));
  // Every data request asked for an aligned range of at most 8 MiB, or the tail.
  const uint64_t tail_start = (9 * kMiB + 5 - 4 * kMiB) & ~uint64_t{4095};
  auto requests = served_.controller->requests();
  size_t data = 0;
  for (auto& r : requests) {
    if (!r.target.starts_with("/stream/flat/clip/1?")) continue;
    ++data;
    uint64_t start = 0, end = 0;
    // Both numbers must be found. A data request without a range ends the test here, before the
    // checks below can run on zeros.
    ASSERT_EQ(std::sscanf(r.target.c_str(), "/stream/flat/clip/1?start=%lu&end=%lu", &start, &end), 2);
    EXPECT_EQ(start % 4096, 0u) << r.target;
    EXPECT_TRUE(end - start <= 8 * kMiB || (start == tail_start && end == 9 * kMiB + 5)) << r.target;
    EXPECT_EQ(header(r, "X-Rovuvirod-Read"), "partial");
  }
  // Without this the loop above would pass if no request for clip had been made at all.
  EXPECT_GT(data, 0u);
}

// The ranges the stream port was asked for of `id`'s bytes, by start.
std::vector<std::pair<uint64_t, uint64_t>> asked_of(const std::vector<std::string>& targets,
                                                    const std::string& id) {
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  const std::string format = "/stream/flat/" + id + "/1?start=%lu&end=%lu";
  for (const auto& target : targets) {
    uint64_t start = 0, end = 0;
    // sscanf doubles as the filter: a target for another id stops matching at the literal text and
    // converts nothing, so it is left out without an error.
    if (std::sscanf(target.c_str(), format.c_str(), &start, &end) == 2) asked.emplace_back(start, end);
  }
  // Pairs sort by start and then by end, so callers can compare neighbours. The order in which the
  // requests came is lost.
  std::ranges::sort(asked);
  return asked;
}

// A program that reads a few bytes here and there (a header, a seek while
// scrubbing) has little more than those fetched; one that reads on through
// the file has its read-ahead grow with each fetch.
TEST_F(MountedShare, ScatteredReadsFetchLittleAndReadingOnGrowsTheReadAhead) {
  ROVU_REQUIRE_ORACLE(dd, "dd");
  ROVU_REQUIRE_ORACLE(ls, "ls");
  ASSERT_TRUE(test_support::run_process({ls, share_.string()}));
  const uint64_t clip_size = 9 * kMiB + 5;
  // The pages lie far apart and are not read in rising order, so no read continues the one before
  // it. Their offsets are 3153920, 409600 and 9011200, and the last is past the tail's start at
  // 5242880.
  for (uint64_t page : {uint64_t{770}, uint64_t{100}, uint64_t{2200}}) {  // the last lies in the tail
    SCOPED_TRACE(page);
    auto r = test_support::run_process({dd, "if=" + (share_ / "clip.mov").string(), "bs=4096", "count=1",
                                        fmt::format("skip={}", page), "status=none"});
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message);
    EXPECT_EQ(r->out, pattern(clip_size).substr(page * 4096, 4096));
  }
  const auto scattered = asked_of(data_requests(), "clip");
  // Three reads of one page must give three requests of just that page. The tail is no exception:
  // a small read inside it must not bring in the whole 4 MiB.
  ASSERT_EQ(scattered.size(), 3u);
  for (auto [start, end] : scattered) EXPECT_EQ(end - start, 4096u) << start;

  // 1 MiB in reads of 4 KiB from the start.
  auto r = test_support::run_process(
      {dd, "if=" + (share_ / "long.mov").string(), "bs=4096", "count=256", "status=none"});
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message);
  EXPECT_TRUE(r->out == pattern(6 * kMiB).substr(0, kMiB));
  const auto sequential = asked_of(data_requests(), "long");
  // At least three ranges, so that the loop below checks two doublings or more and cannot pass on
  // a single request.
  ASSERT_GE(sequential.size(), 3u);
  std::string asked;
  for (auto [start, end] : sequential) asked += fmt::format(" {}-{}", start, end);
  SCOPED_TRACE("asked for:" + asked);
  EXPECT_EQ(sequential.front(), (std::pair<uint64_t, uint64_t>{0, 4096}));
  // Each range must begin where the last one ended and be twice as long: 0-4096, 4096-12288,
  // 12288-28672 and so on. Together the two checks rule out gaps, overlaps and a read-ahead that
  // stops growing.
  for (size_t i = 1; i < sequential.size(); ++i) {
    EXPECT_EQ(sequential[i].first, sequential[i - 1].second);
    EXPECT_EQ(sequential[i].second - sequential[i].first,
              2 * (sequential[i - 1].second - sequential[i - 1].first));
  }
  // After n doubling requests (2^n - 1) pages have been asked for. The 256 pages read need nine
  // requests, as eight reach just 255; nine end at 511 * 4096 = 2093056, a page short of 2 MiB. A
  // tenth request would go well beyond the limit.
  EXPECT_LT(sequential.back().second, 2 * kMiB);  // the read-ahead grows with what was read, no faster
}

// A port on loopback that nothing listens on.
uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 from the zero initialization, which makes bind pick a free one. getsockname
  // then reads back which one it was, and closing the socket leaves it without a listener, so a
  // connection to it is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A controller that is away (restarting: its stream port refuses) is waited
// for within the read's time-out, as a network file system waits.
TEST_F(MountedShare, AReadWaitsForAControllerThatIsAway) {
  ROVU_REQUIRE_ORACLE(cat, "cat");
  ROVU_REQUIRE_ORACLE(ls, "ls");
  // The folder is listed while the stream port still answers, so the refusal is met by the read of
  // the file's bytes and not by the listing.
  auto listing = test_support::run_process({ls, share_.string()});
  ASSERT_TRUE(listing && listing->ok()) << (listing ? listing->err : listing.error().message);
  test_support::LogCapture logs("info");
  auto& transport = *served_.cell->get();
  const uint16_t port = transport.stream_port.load();
  transport.stream_port = closed_port();
  // Written by the reader thread and looked at after join, so it needs no lock. It stays empty if
  // cat could not be run at all, which is a different failure from cat ending with an error.
  std::optional<test_support::ProcessResult> read;
  std::thread reader([&] {
    if (auto r = test_support::run_process({cat, (share_ / "cut.mov").string()})) read = std::move(*r);
  });
  // The port comes back once the read has met the refusal and waits, however
  // late a loaded machine starts the reader.
  const char* waits = "the controller does not answer; the read waits for it";
  // Waits at most 3000 * 10 ms = 30 s for the log line. Putting the port back earlier could let
  // the read succeed without ever meeting the refusal, and the test would then prove nothing.
  for (int i = 0; i < 3000 && !logs.contains(waits); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  transport.stream_port = port;  // back, as a restarted controller is
  reader.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->exit_code, 0) << read->err;
  EXPECT_TRUE(read->out == pattern(2 * kMiB));
  EXPECT_TRUE(logs.contains(waits));
}

TEST_F(MountedShare, BadAnswersLeaveNoHydratedRange) {
  ROVU_REQUIRE_ORACLE(cat, "cat");
  // The controller dies mid-answer; another answers with more than was asked.
  tc::Reply cut{200, pattern(2 * kMiB), "application/octet-stream"};
  // The connection ends after 100000 of the 2097152 bytes, so some whole pages do arrive before
  // the answer breaks off.
  cut.cut_after = 100000;
  served_.controller->set_stream_fault("/stream/flat/cut/1", cut);
  served_.controller->set_stream_fault("/stream/flat/long/1",
                                       tc::Reply{200, pattern(6 * kMiB), "application/octet-stream"});
  for (const char* name : {"cut.mov", "long.mov"}) {
    SCOPED_TRACE(name);
    auto r = test_support::run_process({cat, (share_ / name).string()});
    // The program must have run and must have failed: r says that cat was started, and ok() that
    // it ended well, which it must not.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok());
    auto info = platform_->placeholder_info(share_ / name);
    ASSERT_TRUE(info);
    // Nothing of a bad answer may count as local, not even the pages that came before the cut. A
    // range recorded here would later be served from disk and not asked for again.
    EXPECT_EQ(info->on_disk_data_size, 0);
  }
}

// Pinning a file that a program has read a part of fetches only the rest:
// no byte is asked of the stream port twice.
TEST_F(MountedShare, APinFetchesOnlyWhatAReadLeftOut) {
  ROVU_REQUIRE_ORACLE(dd, "dd");
  // The captured messages are joined into the failure text below, since a pin that does not finish
  // leaves little else to go by.
  test_support::LogCapture logs("debug");
  const auto clip = share_ / "clip.mov";
  const uint64_t size = 9 * kMiB + 5;
  auto part =
      test_support::run_process({dd, "if=" + clip.string(), "bs=1M", "skip=2", "count=1", "status=none"});
  ASSERT_TRUE(part && part->ok()) << (part ? part->err : part.error().message);
  // With bs=1M, skip=2 and count=1, dd reads the bytes from 2097152 up to 3145728, which leaves a
  // hole-shaped remainder: something before the part read and something after it.
  EXPECT_TRUE(part->out == pattern(size).substr(2 * kMiB, kMiB));
  // The size 6 is the length of "pinned" without its terminating null, because an extended
  // attribute's value is counted bytes and not a C string.
  ASSERT_EQ(::setxattr(clip.c_str(), "user.rovuvirod.pin", "pinned", 6, 0), 0) << std::strerror(errno);
  // True once the placeholder holds as many bytes on disk as the file is long. Placeholder
  // information that cannot be read counts as not yet.
  auto whole = [&] {
    auto info = platform_->placeholder_info(clip);
    return info && info->on_disk_data_size == static_cast<int64_t>(size);
  };
  // The setxattr call does not wait for the bytes, so the test polls for at most 1000 * 10 ms = 10
  // s.
  for (int i = 0; i < 1000 && !whole(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string all;
  for (auto& m : logs.messages()) all += m + "\n";
  ASSERT_TRUE(whole()) << all;
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  for (const auto& target : data_requests()) {
    uint64_t start = 0, end = 0;
    if (std::sscanf(target.c_str(), "/stream/flat/clip/1?start=%lu&end=%lu", &start, &end) == 2)
      asked.emplace_back(start, end);
  }
  std::ranges::sort(asked);
  // Sweeps the sorted ranges. covered is the furthest end so far, and a range that starts before
  // it would ask for bytes a second time. A gap would not show in this loop; that no byte is
  // missing is what the check on the on-disk size above establishes.
  uint64_t covered = 0;
  for (auto [start, end] : asked) {
    EXPECT_GE(start, covered) << "asked again from " << start;
    covered = std::max(covered, end);
  }
  EXPECT_EQ(covered, size);
}

TEST_F(MountedShare, OtherProgramsCannotDeleteOrRenamePlaceholders) {
  ROVU_REQUIRE_ORACLE(rm, "rm");
  ROVU_REQUIRE_ORACLE(mv, "mv");
  ROVU_REQUIRE_ORACLE(ls, "ls");
  ASSERT_TRUE(test_support::run_process({ls, share_.string()}));
  auto removed = test_support::run_process({rm, "-f", (share_ / "clip.mov").string()});
  ASSERT_TRUE(removed);
  // rm -f hides a missing file but not a refusal, so a failing exit status here means that the
  // mount turned the deletion down.
  EXPECT_FALSE(removed->ok());
  auto moved = test_support::run_process({mv, (share_ / "clip.mov").string(), (share_ / "x.mov").string()});
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->ok());
  EXPECT_TRUE(fs::exists(share_ / "clip.mov"));
}

// --- Reports ---------------------------------------------------------------------------------------

class RecordingClient : public ControllerClient {
 public:
  // Records the post before choosing an answer, so attempts that fail are in posts as well and the
  // tests can count retries. Answers are taken from the front of statuses; when none are left the
  // reply is 200 with an empty result.
  common::Result<ControllerResponse> send(const ControllerRequest& request) override {
    std::lock_guard lock(mu);
    posts.emplace_back(request.procedure, request.body);
    if (!statuses.empty()) {
      int status = statuses.front();
      statuses.erase(statuses.begin());
      if (status == 0)
        return std::unexpected(common::Error{common::ErrorKind::unavailable, "connection refused"});
      return ControllerResponse{status, "{}"};
    }
    return ControllerResponse{200, R"({"result":{"data":{}}})"};
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> posts;
  std::vector<int> statuses;  // answers in turn (0: no connection); then 200
};

// Checks how queued reports are folded into posts. Evictions merge just with neighbours that have
// the same reason, so the order of events is kept: a change of reason or a hydration in between
// starts a new post. The first field chooses the reason, true for "user" and false for "platform".
TEST(Reports, WaitingReportsGoOutInBatches) {
  using P = std::vector<std::pair<std::string, std::string>>;
  const std::string evicted(kEvictedProcedure), hydrated(kHydratedProcedure);
  struct Case {
    const char* name;
    std::vector<Report> reports;
    P posts;
  };
  // A missing list and an empty list are different things. nullopt goes out as null and swallows
  // the ids it is merged with, as in "no list wins"; an empty vector names nothing and leads to no
  // post.
  const Case cases[] = {
      {"one reason merges",
       {EvictionReport{true, std::vector<std::string>{"a"}},
        EvictionReport{true, std::vector<std::string>{"b"}}},
       {{evicted, R"({"itemIds":["a","b"],"reason":"user"})"}}},
      {"no list wins",
       {EvictionReport{true, std::vector<std::string>{"a"}}, EvictionReport{true, std::nullopt}},
       {{evicted, R"({"itemIds":null,"reason":"user"})"}}},
      {"two reasons, in order",
       {EvictionReport{true, std::vector<std::string>{"a"}},
        EvictionReport{false, std::vector<std::string>{"b"}}},
       {{evicted, R"({"itemIds":["a"],"reason":"user"})"},
        {evicted, R"({"itemIds":["b"],"reason":"platform"})"}}},
      {"a hydration splits the evictions",
       {EvictionReport{true, std::vector<std::string>{"a"}}, HydrationReport{R"({"itemId":"h"})"},
        EvictionReport{true, std::vector<std::string>{"b"}}},
       {{evicted, R"({"itemIds":["a"],"reason":"user"})"},
        {hydrated, R"({"itemId":"h"})"},
        {evicted, R"({"itemIds":["b"],"reason":"user"})"}}},
      {"an empty list is never sent", {EvictionReport{true, std::vector<std::string>{}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client and a new Reporter for each case, so neither recorded posts nor waiting reports
    // carry over to the next.
    auto client = std::make_shared<RecordingClient>();
    Reporter reporter([client]() -> common::Result<std::shared_ptr<ControllerClient>> { return client; });
    for (const auto& r : c.reports) reporter.enqueue(r);
    reporter.drain_once();
    EXPECT_EQ(client->posts, c.posts);
  }
}

TEST(Reports, AnUndeliveredReportIsPostedAgainOnceWithAFreshClient) {
  test_support::LogCapture logs("debug");
  auto client = std::make_shared<RecordingClient>();
  // The first report takes the 200. The second meets a refused connection, is tried again and is
  // refused again, after which it is given up: three posts in all.
  client->statuses = {200, 0, 0};
  int built = 0;
  Reporter reporter([&]() -> common::Result<std::shared_ptr<ControllerClient>> {
    ++built;
    return client;
  });
  reporter.enqueue(HydrationReport{R"({"n":1})"});
  reporter.enqueue(HydrationReport{R"({"n":2})"});
  reporter.drain_once();
  EXPECT_EQ(client->posts.size(), 3u);  // the first, then the second twice
  // The client built for the first report is kept until a post fails; the second attempt asks the
  // factory again, which makes two.
  EXPECT_EQ(built, 2);
  EXPECT_TRUE(logs.contains("fileStreaming.hydrated not delivered: connection refused"));
}

TEST(Reports, ReadReportsWaitForDeliveryAndCountWhatIsRejected) {
  {
    // The read statistics belong to the process, so fetches recorded by earlier tests would
    // otherwise turn up in this report. The inner block lets the lock go before the reporter and
    // record_fetch work on the same statistics.
    auto& stats = live::read_stats();
    std::lock_guard lock(stats.mu);
    stats.aggregates.clear();
    stats.samples.clear();
    stats.latch_samples.clear();
    stats.pending_latches.clear();
    stats.overflow = 0;
    stats.fetches_seen = 0;
  }
  live::transport_failure_count() = 0;
  auto client = std::make_shared<RecordingClient>();
  ReadReporterImpl reporter(
      [client]() -> common::Result<std::shared_ptr<ControllerClient>> { return client; });
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(reporter.next_batch(now));  // nothing happened: no report, seq kept
  EXPECT_EQ(reporter.seq(), 0u);

  // Two equal fetches and one that differs: the equal ones fold into one aggregate with count 2,
  // so there are two aggregates but three samples.
  live::record_fetch(false, ReadOutcome::ok, std::nullopt, 4096, 3 * kMiB, now);
  live::record_fetch(false, ReadOutcome::ok, std::nullopt, 4096, 3 * kMiB, now);
  live::record_fetch(true, ReadOutcome::object_pending, cf::kStatusCloudFileNetworkUnavailable, 0, 10 * kMiB,
                     now);
  // The first post is answered with 503 and the second with 400; the third finds the list empty
  // and gets 200.
  client->statuses = {503, 400};
  reporter.cycle(now);
  ASSERT_EQ(client->posts.size(), 1u);
  // Parsed as ordered_json because the order of the keys is checked below. The default json type
  // sorts its keys and would lose it.
  auto first = nlohmann::ordered_json::parse(client->posts[0].second);
  EXPECT_EQ(first["seq"], 0);
  EXPECT_EQ(first["boot"], reporter.boot());
  ASSERT_EQ(first["fetches"].size(), 2u);
  EXPECT_EQ(first["fetches"][0]["count"], 2);
  EXPECT_EQ(first["fetches"][0]["read_kind"], "partial");
  EXPECT_EQ(first["fetches"][0]["scope"], "range_fetch");
  EXPECT_EQ(first["fetches"][1]["mapped_to"], "network_unavailable");
  EXPECT_EQ(first["fetches"][1]["read_kind"], "hydrate");
  EXPECT_EQ(first["samples"].size(), 3u);
  // The third sample was recorded with 10 MiB, which falls between 8 and 64 MiB.
  EXPECT_EQ(first["samples"][2]["size_bucket"], "8m_64m");
  std::vector<std::string> keys;
  for (auto& [k, v] : first["fetches"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"read_kind", "outcome", "mapped_to", "scope", "count", "bytes",
                                            "latency_ms_sum", "latency_ms_max", "bins"}));
  // 503: the same report again a minute later; 400: dropped and counted.
  reporter.cycle(now);
  ASSERT_EQ(client->posts.size(), 2u);
  EXPECT_EQ(client->posts[1].second, client->posts[0].second);
  // The rejected report spoke for three fetches, 2 in the first aggregate and 1 in the second, and
  // dropped counts fetches and not reports.
  EXPECT_EQ(reporter.dropped(), 3u);
  live::record_fetch(false, ReadOutcome::ok, std::nullopt, 1, 1, now);
  reporter.cycle(now);
  ASSERT_EQ(client->posts.size(), 3u);
  auto third = tc::Json::parse(client->posts[2].second);
  // The sequence number stayed 0 while the same report was sent twice, and moves on once that
  // report is settled, here by its rejection. The next report also carries the 3 that were lost.
  EXPECT_EQ(third["seq"], 1);
  EXPECT_EQ(third["dropped"], 3);
}

TEST(Reports, PendingLatchesBeyondEightCountAsDropped) {
  auto& stats = live::read_stats();
  {
    std::lock_guard lock(stats.mu);
    // Clears what earlier tests left in the shared statistics; a leftover aggregate or overflow
    // would change the dropped count checked below.
    stats.aggregates.clear();
    stats.samples.clear();
    stats.latch_samples.clear();
    stats.pending_latches.clear();
    stats.overflow = 0;
  }
  live::transport_failure_count() = 0;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(stats.mu);
    for (uint64_t k = 0; k < 10; ++k)
      stats.pending_latches.push_back({now, 1000 + k, ReadOutcome::forbidden});
  }
  // No client factory is needed: the test calls next_batch alone, which builds the body without
  // sending it.
  ReadReporterImpl reporter({});
  auto batch = reporter.next_batch(now);
  ASSERT_TRUE(batch);
  auto report = tc::Json::parse(batch->body);
  // Ten latches are waiting and a report has room for eight, so 10 - 8 = 2 are counted as dropped.
  EXPECT_EQ(report["latches"].size(), 8u);
  EXPECT_EQ(report["dropped"], 2);
  EXPECT_EQ(report["latches"][0]["resolution"], "unresolved");
  std::lock_guard lock(stats.mu);
  EXPECT_EQ(stats.pending_latches.size(), 10u);  // they stay pending
  // The latches would otherwise stay in the shared statistics and appear in the reports of later
  // tests.
  stats.pending_latches.clear();
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming

// --- The service's passes -----------------------------------------------------------------------

namespace rovuvirod::desktop::file_streaming {
namespace {

// Runs the service's passes one at a time on the test's own thread, with the in-process front end
// in place of a mount and a clock that moves by hand. A test sets session_, the controller's
// answer or the preference file, calls run_pass and looks at the status, the roots and the log.
class ServicePass : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = serve();
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    fs::create_directories(tmp_ / "appdata");
    fs::create_directories(tmp_ / "config");
    cf::PlatformOptions options;
    options.state_dir = tmp_ / "cf";
    options.frontend = cf::Frontend::in_process;
    platform_ = *cf::Platform::open(options);
    live::LiveSetting setting;
    setting.platform = platform_;
    setting.hooks = live_hooks(served_.cell);
    setting.hooks.engine_loop = {};  // the rounds are not under test here
    setting.app_data_dir = [this]() -> common::Result<fs::path> { return tmp_ / "appdata"; };
    setting.user_folder = [this]() -> common::Result<fs::path> { return home_; };
    setting.icon = "/opt/rovuvirod/rovuvirod-desktop,0";
    setting.version = "1.0.0-test";
    roots_ = std::make_shared<live::LiveRoots>(std::move(setting));
    ServiceOptions o;
    o.roots = roots_;
    o.controller = [this] { return ipc::controller_http_client(served_.cell); };
    // The session is read through this function and not handed over as a value, so a test can
    // change session_ between passes. For the same reason it may be filled in after the service is
    // built.
    o.session = [this] { return session_; };
    o.config = tmp_ / "config";
    o.clock = &clock_;
    o.wake = [this] { ++wakes_; };
    service_ = std::make_unique<Service>(std::move(o));
    session_.kind = SessionStatus::Kind::signed_in;
    session_.account_id = "user_1";
    session_.organization_id = "org_1";
    session_.flag = true;
  }
  void TearDown() override {
    // The service goes first because its hooks refer to the fixture's session_, clock_, wakes_ and
    // roots_. Then the roots are stopped while the platform is still there.
    service_.reset();
    if (roots_) live::stop_all(*roots_);
    roots_.reset();
    platform_.reset();
  }
  // Sets the reply for the location requests that follow. Calling it again changes the answer
  // between passes; the reply is copied into the handler, so the caller's value need not live on.
  void answer_locations(tc::Reply reply) {
    served_.controller->on(std::string(kLocationsProcedure),
                           [reply](const tc::ProcedureCall&) { return reply; });
  }

  test_support::TempDir tmp_;
  Served served_;
  fs::path home_;
  std::shared_ptr<cf::Platform> platform_;
  std::shared_ptr<live::LiveRoots> roots_;
  common::ManualClock clock_;
  SessionStatus session_;
  int wakes_ = 0;
  std::unique_ptr<Service> service_;
};

TEST_F(ServicePass, ServesTheAcceptableLocationsAndReportsWhatIsMounted) {
  test_support::LogCapture logs("info");
  // Of the five, two survive. " Film Team " is trimmed, the t3 entry repeats the key of t2 and is
  // left out, t4 fails on its capital letters and t5 on the colon in its segment.
  answer_locations(tc::Reply::data({{"locations",
                                     {{{"key", "abcdefghij"}, {"teamId", "t2"}, {"segment", " Film Team "}},
                                      {{"key", ""}, {"teamId", "t1"}, {"segment", ""}},
                                      {{"key", "abcdefghij"}, {"teamId", "t3"}, {"segment", "Second"}},
                                      {{"key", "ABCDEFGHIJ"}, {"teamId", "t4"}, {"segment", "Upper"}},
                                      {{"key", "bbbbbbbbbb"}, {"teamId", "t5"}, {"segment", "a:b"}}}}}));
  auto status = service_->run_pass();
  EXPECT_TRUE(status.enabled);
  EXPECT_TRUE(status.domain_present);
  ASSERT_EQ(status.locations.size(), 2u);
  // The result has an order of its own: t1 was second in the answer and comes first here.
  EXPECT_EQ(status.locations[0].team_id, "t1");
  EXPECT_EQ(status.locations[1].segment, "Film Team");
  EXPECT_EQ(status.locations[1].mount_path, (home_ / kOrganizationsFolder / "Film Team").string());
  EXPECT_TRUE(logs.contains("skipping a location the share cannot be named for (team t4)"));
  EXPECT_TRUE(logs.contains("skipping a location the share cannot be named for (team t5)"));
  EXPECT_TRUE(logs.contains("decision: pref=on desired=serve code=none next=apply"));
  EXPECT_TRUE(service_->events_wanted());
  EXPECT_EQ(wakes_, 1);  // the mounted set changed: the controller hears it at once
  service_->run_pass();
  auto calls = served_.controller->calls(kLocationsProcedure);
  ASSERT_EQ(calls.size(), 2u);
  // A request reports what was mounted before that pass, so the first names nothing and the second
  // names the two roots the first pass made.
  EXPECT_EQ(calls[0].input, tc::Json::parse(R"({"mounted":[]})"));
  ASSERT_EQ(calls[1].input["mounted"].size(), 2u);
  EXPECT_EQ(calls[1].input["mounted"][1]["key"], "abcdefghij");
  EXPECT_EQ(roots_->roots.size(), 2u);
}

TEST_F(ServicePass, HoldsWhileTheLocationsCannotBeReadAndRemovesWhenTurnedOff) {
  test_support::LogCapture logs("debug");
  answer_locations(tc::Reply::data({{"locations", {{{"key", ""}, {"teamId", "t1"}, {"segment", ""}}}}}));
  service_->run_pass();
  ASSERT_EQ(roots_->roots.size(), 1u);
  // From here on the locations cannot be read. An unreadable answer must not be taken for an empty
  // list, which would take the mounted root away.
  answer_locations(tc::Reply::text(503, "down"));
  service_->run_pass();
  EXPECT_TRUE(logs.contains("holding: the locations are unread (fileStreaming.locations: HTTP 503)"));
  EXPECT_EQ(roots_->roots.size(), 1u);
  // Not known yet: hold, whoever it was.
  session_ = SessionStatus{};
  service_->run_pass();
  EXPECT_TRUE(logs.contains("desired=hold-identity"));
  EXPECT_EQ(roots_->roots.size(), 1u);
  // Turned off: nothing stays registered.
  std::ofstream(tmp_ / "config" / "file-streaming") << " 0\n";
  // Just the kind is set again; the account and the organization stay as the fresh SessionStatus
  // left them. The preference file, whose text is trimmed to "0", is what turns the share off.
  session_.kind = SessionStatus::Kind::signed_in;
  auto status = service_->run_pass();
  EXPECT_FALSE(status.enabled);
  EXPECT_TRUE(roots_->roots.empty());
  EXPECT_TRUE(platform_->current_sync_roots()->empty());
  EXPECT_FALSE(service_->events_wanted());
}

TEST_F(ServicePass, TheUninstallRemovesEveryRootAndNoPassBringsThemBack) {
  answer_locations(tc::Reply::data({{"locations", {{{"key", ""}, {"teamId", "t1"}, {"segment", ""}}}}}));
  service_->run_pass();
  ASSERT_EQ(roots_->roots.size(), 1u);
  ASSERT_EQ(platform_->current_sync_roots()->size(), 1u);
  // Declared before the service that keeps a pointer to it, so it outlives that service.
  std::atomic<bool> uninstalling{true};
  ServiceOptions o;
  o.roots = roots_;
  o.controller = [this] { return ipc::controller_http_client(served_.cell); };
  o.session = [this] { return session_; };
  o.config = tmp_ / "config";
  o.clock = &clock_;
  o.uninstalling = &uninstalling;
  // A second service over the same roots and platform stands for the uninstall. It must remove a
  // root that the fixture's own service registered.
  Service uninstall(std::move(o));
  EXPECT_EQ(uninstall.remove_everything(), std::nullopt);
  EXPECT_TRUE(roots_->roots.empty());
  EXPECT_TRUE(platform_->current_sync_roots()->empty());
  // The session is still signed in and the controller still names a location, so this pass would
  // bring the root back if the uninstalling flag did not hold it off.
  auto status = uninstall.run_pass();
  EXPECT_FALSE(status.enabled);
  EXPECT_FALSE(status.finder_enabled);
  EXPECT_TRUE(platform_->current_sync_roots()->empty());
}

TEST(ServiceRules, PreferenceAndMessages) {
  test_support::TempDir tmp;
  // A missing file is unread, which is kept apart from off: nothing was chosen yet.
  EXPECT_EQ(read_preference(tmp.path()), Preference::unread);
  for (auto [text, expected] :
       std::initializer_list<std::pair<const char*, Preference>>{{"1", Preference::on},
                                                                 {" 1\n", Preference::on},
                                                                 {"true", Preference::off},
                                                                 {"0", Preference::off}}) {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before it is read. Just "1", with or without white space around it, means on; even "true"
    // means off.
    std::ofstream(tmp.path() / "file-streaming") << text;
    EXPECT_EQ(read_preference(tmp.path()), expected) << text;
    fs::remove(tmp.path() / "file-streaming");
  }
  // A code the program does not know gets the same text as no code at all.
  EXPECT_EQ(user_message("other"), user_message(std::nullopt));
}

// What a Linux user reads names Linux things: FUSE and /dev/fuse, the home
// folder, the computer.
TEST(ServiceRules, MessagesSpeakOfLinux) {
  EXPECT_NE(user_message("unsupported").find("FUSE"), std::string::npos);
  EXPECT_NE(user_message("unsupported").find("/dev/fuse"), std::string::npos);
  const std::regex windows_words(R"(\bWindows\b|\bPC\b|NTFS|File Explorer|user folder)");
  for (const char* code : {"unsupported", "root_occupied", "other"})
    EXPECT_FALSE(std::regex_search(user_message(std::string(code)), windows_words)) << code;
  EXPECT_FALSE(std::regex_search(std::string(live::kUnsupportedMessage), windows_words));
  EXPECT_FALSE(std::regex_search(cf::hresult_text(cf::kErrorDirNotEmpty), std::regex("0x|HRESULT")));
  // The text is the system's own for ENOTEMPTY, so the user sees the usual Linux wording and no
  // numeric code.
  EXPECT_EQ(cf::hresult_text(cf::kErrorDirNotEmpty), std::strerror(ENOTEMPTY));
}

// The preference lives in the settings folder, the state folders in the
// data folder: an earlier version's preference, left where a state root
// goes, moves out of the way with its value.
TEST(ServiceRules, AnEarlierPreferenceMovesToTheSettingsFolder) {
  test_support::TempDir tmp;
  // The settings folder is not created here, while the data folder is. The move has to make it
  // before it can store the value.
  const fs::path data = tmp / "data", config = tmp / "config";
  fs::create_directories(data);
  std::ofstream(data / "file-streaming") << "0";
  move_old_preference(data, config);
  EXPECT_FALSE(fs::exists(data / "file-streaming"));
  EXPECT_EQ(read_preference(config), Preference::off);
  // One there already wins; a folder of the share's state is left alone.
  std::ofstream(data / "file-streaming") << "0";
  // With on stored in the settings folder and an older 0 in the data folder, the settings folder
  // wins, yet the old file still has to go.
  ASSERT_TRUE(store_preference(config, true));
  move_old_preference(data, config);
  EXPECT_EQ(read_preference(config), Preference::on);
  EXPECT_FALSE(fs::exists(data / "file-streaming"));
  // A folder of the same name is the share's state and not a preference, so the move must tell a
  // file from a folder before it touches anything.
  fs::create_directories(data / "file-streaming" / "state");
  move_old_preference(data, config);
  EXPECT_TRUE(fs::is_directory(data / "file-streaming" / "state"));
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming

// --- Hydrate requests ------------------------------------------------------------------------------

namespace rovuvirod::desktop::file_streaming {
namespace {

// Adds one served file of 3 MiB to the service fixture, in the listing and as an item, and serves
// the share directly without a service pass. handle_hydrate can then be called with paths below
// share_.
class Hydrating : public ServicePass {
 protected:
  void SetUp() override {
    ServicePass::SetUp();
    auto& c = *served_.controller;
    c.set_stream_json("/stream/changes?head=1", {{"anchor", "h0"},
                                                 {"updated", tc::Json::array()},
                                                 {"deletedIds", tc::Json::array()},
                                                 {"moreComing", false},
                                                 {"anchorExpired", false}});
    // The same document answers for the item and for its entry in the listing, so the two cannot
    // disagree on version or size.
    tc::Json clip = {{"id", "clip"},
                     {"parentId", "root"},
                     {"kind", "flat"},
                     {"name", "clip.mov"},
                     {"contentVersion", "1"},
                     {"metadataVersion", "m"},
                     {"flat", {{"version", "1"}, {"sizeBytes", 3 * kMiB}}}};
    c.set_stream_json("/stream/item/clip", clip);
    c.set_stream_json("/stream/children/root?cursor=&limit=1000",
                      {{"items", tc::Json::array({clip})}, {"nextCursor", nullptr}});
    c.set_stream_bytes("/stream/flat/clip/1", pattern(3 * kMiB));
    ASSERT_TRUE(live::serve_share(*roots_, "pk", {Location{"", "team", ""}}));
    share_ = home_ / "Rovuvirod";
  }
  // A request for clip that names no content version, so whatever version the controller has will
  // do. Tests that need a certain version set it on the result.
  HydrateRequest request(std::optional<std::string> path) {
    return HydrateRequest{"a1", std::nullopt, "clip", "", std::move(path)};
  }
  fs::path share_;
};

TEST_F(Hydrating, PlacesAndHydratesWhatIsMissingAndLeavesWholeFilesAlone) {
  int woken = 0;
  auto wake = [&] { ++woken; };
  for (std::string bad :
       {share_.string(), (share_ / ".." / "Rovuvirod" / "clip.mov").string(), std::string("clip.mov")}) {
    auto o = handle_hydrate(*roots_, request(bad), wake);
    EXPECT_EQ(o.result, HydrateOutcome::Result::Absent) << bad;
    EXPECT_EQ(o.message, "no path under a served root");
  }
  EXPECT_EQ(handle_hydrate(*roots_, request(std::nullopt), wake).result, HydrateOutcome::Result::Absent);
  auto o = handle_hydrate(*roots_, request((share_ / "clip.mov").string()), wake);
  EXPECT_EQ(o.result, HydrateOutcome::Result::Hydrated) << o.message;
  auto info = platform_->placeholder_info(share_ / "clip.mov");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->on_disk_data_size, static_cast<int64_t>(3 * kMiB));
  // Taken so that the second request can be shown to cost nothing: a file that holds every byte is
  // answered as Local without a single request to the controller.
  const size_t asked = served_.controller->requests().size();
  o = handle_hydrate(*roots_, request((share_ / "clip.mov").string()), wake);
  EXPECT_EQ(o.result, HydrateOutcome::Result::Local);
  EXPECT_EQ(o.message, (share_ / "clip.mov").string() + " holds every byte");
  EXPECT_EQ(served_.controller->requests().size(), asked);
  // A newer version than the placeholder's: the engines are woken, and the
  // item, placed again at its old version, is not there yet.
  auto newer = request((share_ / "clip.mov").string());
  newer.content_version = "2";
  o = handle_hydrate(*roots_, newer, wake);
  EXPECT_EQ(o.result, HydrateOutcome::Result::Absent);
  EXPECT_NE(o.message.find("is not yet at the firing's version"), std::string::npos);
  // The earlier requests share this wake function, so 1 also shows that neither the refusals, the
  // hydration nor the Local answer woke the engines.
  EXPECT_EQ(woken, 1);
}

TEST(HydrateRequests, ReadAndReported) {
  // Just itemId is needed. A missing attempt or key is read as empty and a missing path stays
  // absent, while a request without itemId, or with a number in its place, is turned down.
  auto r = read_hydrate(tc::Json::parse(R"({"kind":"hydrate","itemId":"i"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->attempt, "");
  EXPECT_EQ(r->key, "");
  EXPECT_FALSE(r->path);
  EXPECT_FALSE(read_hydrate(tc::Json::parse(R"({"kind":"hydrate","attempt":"a"})")));
  EXPECT_FALSE(read_hydrate(tc::Json::parse(R"({"itemId":7})")));
  HydrateOutcome long_message{HydrateOutcome::Result::Failed, std::string(1500, 'x')};
  auto body = tc::Json::parse(
      hydration_body(HydrateRequest{"a", std::nullopt, "i", "k", std::nullopt}, long_message));
  // The detail is cut to 1000 characters, here from 1500.
  EXPECT_EQ(body["detail"].get<std::string>().size(), 1000u);
  EXPECT_EQ(body["outcome"], "failed");
}

TEST(HydrateRequests, OneItemRunsOnceAtATimeWithTheLatestValues) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool running = false;
  std::vector<std::string> reported;
  {
    // The mutex, the condition variable and the flags are declared outside this block because the
    // queue's callbacks use them. The block destroys the queue before reported is read without the
    // lock at the end.
    HydrateQueue queue(
        [&](const HydrateRequest& r) {
          std::unique_lock lock(mu);
          running = true;
          cv.notify_all();
          // Holds the first request in its run until the test allows it to go on; wait lets the
          // mutex go meanwhile, so the test can look at running.
          cv.wait(lock, [&] { return release; });
          return HydrateOutcome{HydrateOutcome::Result::Local, r.attempt};
        },
        [&](const HydrateRequest& r, const HydrateOutcome&) {
          std::lock_guard lock(mu);
          reported.push_back(r.attempt);
          cv.notify_all();
        });
    queue.queue(HydrateRequest{"first", std::nullopt, "i", "k", std::nullopt});
    {
      // Queued before a worker takes it, the first would be replaced by the later ones.
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return running; })) {
        // Without this a worker that starts late would wait for a release that nobody gives after
        // the test has returned.
        release = true;
        FAIL() << "the first request never ran";
      }
    }
    // All three are for the item that is running, so they wait, and each takes the place of the
    // one before it: "second" and "third" are never run.
    for (auto attempt : {"second", "third", "fourth"})
      queue.queue(HydrateRequest{attempt, std::nullopt, "i", "k", std::nullopt});
    {
      std::unique_lock lock(mu);
      release = true;
      cv.notify_all();
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reported.size() == 2; }));
    }
    // Leaves time for a third report that should not come; without the pause the check below could
    // be over before it arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"first", "fourth"}));
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming

// --- The event pump ---------------------------------------------------------------------------------

namespace rovuvirod::desktop::file_streaming {
namespace {

// Feeds one attempt of the pump with a whole event stream and counts what its hooks are called
// for, then does the same with a failing status and with bytes that are not text.
TEST(EventPump, EventsWakeTheServiceQueueHydratesAndWakeTheEngines) {
  Served s = serve();
  struct Case {
    const char* name;
    tc::Reply reply;
    std::string ended;
    int service_wakes, hydrates, engine_wakes;
  };
  // The stream mixes good events with ones to pass over: a comment line, a hydrate event without
  // itemId, data that is not JSON, and an event with a name of its own. Just the complete hydrate
  // event reaches the queue, and the repeated locations events make one wake of the service and
  // not two.
  const std::string body =
      "data: {\"kind\":\"locations\"}\n\n"
      ": a comment\n"
      "data: {\"kind\":\"locations\"}\n\n"
      "data: {\"kind\":\"hydrate\",\"itemId\":\"i\",\"key\":\"k\",\"path\":\"/x\"}\n\n"
      "data: {\"kind\":\"hydrate\",\"key\":\"no item\"}\n\n"
      "data: not json\n\n"
      "event: ping\ndata: {\"kind\":\"locations\"}\n\n";
  const Case cases[] = {
      {"a stream of events", tc::Reply{200, body, "text/event-stream"}, "stream closed", 1, 1, 1},
      {"the controller fails", tc::Reply::text(500, "boom"), "HTTP 500", 0, 0, 0},
      {"not UTF-8", tc::Reply{200, "data: \xff\xfe\n\n", "text/event-stream"}, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.controller->on(std::string(kEventsProcedure), [r = c.reply](const tc::ProcedureCall&) { return r; });
    int service_wakes = 0, engine_wakes = 0;
    std::vector<HydrateRequest> hydrates;
    common::ManualClock clock;
    // Nobody moves the manual clock during the attempt, so it moves itself when something waits on
    // it.
    clock.set_auto_advance(true);
    PumpHooks hooks{s.cell,
                    [] { return true; },
                    [&] { ++service_wakes; },
                    [&] { ++engine_wakes; },
                    [&](HydrateRequest r) { hydrates.push_back(std::move(r)); },
                    &clock};
    SteadyTime last_batch = clock.steady_now();
    auto ended = pump_attempt(hooks, last_batch);
    // An empty expected text stands for any ending other than a normal close. The bytes 0xff and
    // 0xfe cannot occur in UTF-8, so that stream must end as an error whose wording is not fixed
    // here.
    if (!c.ended.empty()) {
      EXPECT_EQ(ended, c.ended);
    } else {
      EXPECT_NE(ended, "stream closed");
    }
    EXPECT_EQ(service_wakes, c.service_wakes);
    EXPECT_EQ(engine_wakes, c.engine_wakes);
    ASSERT_EQ(static_cast<int>(hydrates.size()), c.hydrates);
    if (!hydrates.empty()) {
      EXPECT_EQ(hydrates[0].path, "/x");
    }
  }
  // Holds the calls of all the cases; the first is enough to show the method and the accept
  // header.
  auto calls = s.controller->calls(kEventsProcedure);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].header("accept"), "text/event-stream");
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming

// --- The registration loop ----------------------------------------------------------------------------

namespace rovuvirod::desktop::file_streaming {
namespace {

TEST(RegistrationLoop, WakesDuringAPassMakeOneMorePassAndTheIntervalBoundsTheWait) {
  common::ManualClock clock;
  Parker wake;
  // Atomic because the loop's thread counts and the test's thread reads.
  std::atomic<int> passes{0};
  std::stop_source stop;
  std::thread loop([&] {
    registration_loop(
        [&] {
          // The three wakes come while the first pass is still running. They must not be lost, but
          // they add up to a single further pass.
          if (++passes == 1)
            for (int i = 0; i < 3; ++i) wake.unpark();
        },
        [](SteadyTime now) { return now + std::chrono::seconds(30); }, wake, clock, stop.get_token());
  });
  // Waits up to 500 * 10 ms = 5 s for the expected pass and then until the loop sleeps on the
  // clock. The count is read after that, so a pass too many shows as well as one too few.
  auto settle = [&](int expected) {
    for (int i = 0; i < 500 && passes < expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock.wait_for_sleepers(1);
    return passes.load();
  };
  EXPECT_EQ(settle(2), 2);  // the first pass, then one for the three wakes
  // 29 s is one short of the 30 s interval, so no pass is due; the further second below reaches
  // it.
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(settle(2), 2);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(settle(3), 3);
  // The clock does not move any more, so join returns just because the stop itself ends the loop's
  // wait.
  stop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming

// --- The page's tasks: reveal, open, evict ------------------------------------------------------------

namespace rovuvirod::desktop::file_streaming {
namespace {

// Records what the share asked to be shown; `works` says whether it starts.
struct RecordingOpener {
  std::vector<std::string> calls;
  bool works = true;
  // The functions keep a pointer to this recorder, so it must stay in place while the opener is in
  // use. works is read at each call, which lets a test change it after the opener was handed out,
  // and a call is recorded even when it then fails.
  live::Opener opener() {
    auto shown = [this](std::string what) -> common::Result<void> {
      calls.push_back(std::move(what));
      if (!works) return common::fail(common::ErrorKind::unavailable, "no file manager");
      return {};
    };
    return live::Opener{[shown](const fs::path& p) { return shown("reveal " + p.string()); },
                        [shown](const fs::path& p) { return shown("folder " + p.string()); },
                        [shown](const fs::path& p) {
                          return shown("open " + p.string()) ? live::OpenOutcome::opened
                                                             : live::OpenOutcome::failed;
                        }};
  }
};

class ShareTasks : public Hydrating {
 protected:
  // Brings the clip onto the disk whole. An ASSERT returns from this helper alone, so the test
  // that called it goes on, marked as failed.
  void place_and_hydrate() {
    auto o = handle_hydrate(*roots_, request((share_ / "clip.mov").string()), [] {});
    ASSERT_EQ(o.result, HydrateOutcome::Result::Hydrated) << o.message;
  }
  RecordingOpener recorder_;
};

TEST_F(ShareTasks, RevealAndOpenRootShowTheShareThroughTheOpener) {
  test_support::LogCapture logs("warn");
  auto opener = recorder_.opener();
  // The controller lists the clip, but no placeholder has been put on the disk yet, and that is
  // what reveal goes by. An empty string, as below, means that it worked.
  EXPECT_EQ(live::reveal_item(*roots_, "clip", opener), "That item isn't in the share");
  place_and_hydrate();
  const auto clip = share_ / "clip.mov";
  EXPECT_EQ(live::reveal_item(*roots_, "clip", opener), "");
  recorder_.works = false;
  EXPECT_EQ(live::reveal_item(*roots_, "clip", opener), "The file manager couldn't show the item");
  EXPECT_TRUE(logs.contains(fmt::format("[open] file manager {}: no file manager", clip.string())));
  // Here the opener's own message comes back, while reveal answers with a fixed text and leaves
  // the message to the log.
  EXPECT_EQ(live::open_root_folder(*roots_, root_name_of("pk", ""), opener), "no file manager");
  recorder_.works = true;
  EXPECT_EQ(live::open_root_folder(*roots_, root_name_of("pk", ""), opener), "");
  EXPECT_EQ(live::open_root_folder(*roots_, root_name_of("pk", "abcdefghij"), opener),
            "The share isn't running");
  // Four calls: the two that failed are among them, and the requests for an item not yet placed
  // and for a share that is not served never got as far as the opener.
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{"reveal " + clip.string(), "reveal " + clip.string(),
                                      "folder " + share_.string(), "folder " + share_.string()}));
  live::stop_all(*roots_);
  EXPECT_EQ(live::reveal_item(*roots_, "clip", opener), "The share isn't running");
}

TEST_F(ShareTasks, OpeningAnItemRefreshesItPlacesItAndHandsItToItsProgram) {
  auto opener = recorder_.opener();
  auto [outcome, path] = live::open_item(*roots_, "nothing", false, opener);
  EXPECT_EQ(outcome, live::OpenOutcome::not_listed);
  EXPECT_EQ(path, std::nullopt);
  // Not on disk yet: placed first.
  const auto clip = share_ / "clip.mov";
  std::tie(outcome, path) = live::open_item(*roots_, "clip", false, opener);
  EXPECT_EQ(outcome, live::OpenOutcome::opened);
  EXPECT_EQ(path, clip);
  // The third argument asks for the item to be shown in its folder in place of being opened.
  std::tie(outcome, path) = live::open_item(*roots_, "clip", true, opener);
  EXPECT_EQ(outcome, live::OpenOutcome::revealed);
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"open " + clip.string(), "reveal " + clip.string()}));
  // The controller has a newer version: the closed placeholder moves to it first.
  tc::Json newer = {{"id", "clip"},
                    {"parentId", "root"},
                    {"kind", "flat"},
                    {"name", "clip.mov"},
                    {"contentVersion", "2"},
                    {"metadataVersion", "m2"},
                    {"flat", {{"version", "2"}, {"sizeBytes", kMiB}}}};
  served_.controller->set_stream_json("/stream/item/clip", newer);
  std::tie(outcome, path) = live::open_item(*roots_, "clip", false, opener);
  EXPECT_EQ(outcome, live::OpenOutcome::opened);
  auto reading = live::read_identity_at(*platform_, clip);
  ASSERT_TRUE(reading);
  // Opening moved the placeholder from version 1 to version 2 by itself; no engine round ran in
  // between.
  EXPECT_EQ(reading->identity.content_version, "2");
  // No extension: no program is asked.
  EXPECT_EQ(live::open_or_reveal(share_ / "README", false, opener),
            live::OpenOutcome::application_not_installed);
  // Open, reveal and open again. The file without an extension was answered without a call.
  EXPECT_EQ(recorder_.calls.size(), 3u);
}

TEST_F(ShareTasks, EvictionFreesEveryHydratedFileAndReportsIt) {
  test_support::LogCapture logs("debug");
  std::vector<std::vector<std::string>> reported;
  // The sink is set for the whole program and holds a reference to reported, so it has to be taken
  // away again before this test returns.
  live::set_eviction_sink([&](std::vector<std::string> ids, bool user) {
    EXPECT_TRUE(user);
    reported.push_back(std::move(ids));
  });
  // Nothing local: cleared, and nobody hears of it.
  EXPECT_EQ(live::evict_downloads(*roots_), live::EvictOutcome::cleared);
  EXPECT_TRUE(reported.empty());
  place_and_hydrate();
  const auto clip = share_ / "clip.mov";
  {
    // Another program holds the file: it stays.
    cf::UserSession program(platform_, 4242);
    // The handle lives to the end of this block. While it is open the eviction fails and reports
    // nothing; once it is closed the same call succeeds.
    auto held = program.open(clip);
    ASSERT_TRUE(held);
    EXPECT_EQ(live::evict_downloads(*roots_), live::EvictOutcome::failed);
    EXPECT_TRUE(logs.contains("[file-streaming] evict " + clip.string() + ": "));
    EXPECT_TRUE(reported.empty());
  }
  EXPECT_EQ(live::evict_downloads(*roots_), live::EvictOutcome::cleared);
  EXPECT_EQ(reported, (std::vector<std::vector<std::string>>{{"clip"}}));
  EXPECT_EQ(platform_->placeholder_info(clip)->on_disk_data_size, 0);
  // The second eviction finds nothing left to free: it still counts as cleared, but adds no
  // report.
  EXPECT_EQ(live::evict_downloads(*roots_), live::EvictOutcome::cleared);
  EXPECT_EQ(reported.size(), 1u);
  live::stop_all(*roots_);
  EXPECT_EQ(live::evict_downloads(*roots_), live::EvictOutcome::failed);
  live::set_eviction_sink({});
}

// The desktop's opener: programs get their arguments as they are.
TEST(SystemOpener, HandsPathsOverAsSingleArguments) {
  test_support::TempDir tmp;
  const auto log = tmp / "argv.log";
  // Writes a shell script that takes the place of a real program. It adds its arguments to the
  // log, each followed by "|", ends the line and exits with the given status, so the log shows
  // where one argument stops and the next begins.
  auto tool = [&](const char* name, int status) {
    std::ofstream(tmp / name) << fmt::format(
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '{}'; done\necho >> '{}'\nexit {}\n",
        log.string(), log.string(), status);
    fs::permissions(tmp / name, fs::perms::owner_all);
  };
  auto lines = [&] {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    // Removing the log makes each check see just the calls since the last one.
    fs::remove(log);
    return out;
  };
  // A name with a space, a comma and quotes. In the URI the comma must become %2C, since dbus-send
  // separates the elements of an array with commas and would take the name for two files.
  const fs::path item = "/srv/My Share/clip, \"final\".mov";
  tool("dbus-send", 0);
  tool("xdg-open", 3);
  // The opener looks for its programs in this folder, so the scripts written above are run and not
  // the desktop's own.
  auto opener = live::system_opener(tmp.path());
  EXPECT_TRUE(opener.reveal(item));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "--session|--print-reply|--reply-timeout=5000|--dest=org.freedesktop.FileManager1|"
                "--type=method_call|/org/freedesktop/FileManager1|org.freedesktop.FileManager1.ShowItems|"
                "array:string:file:///srv/My%20Share/clip%2C%20%22final%22.mov|string:|"}));
  // xdg-open's "no program for it".
  EXPECT_EQ(opener.open_file(item), live::OpenOutcome::application_not_installed);
  // xdg-open gets the plain path as one argument, not the percent-encoded URI that the file
  // manager gets.
  EXPECT_EQ(lines(), (std::vector<std::string>{item.string() + "|"}));
  // No file manager on the bus: its folder instead.
  tool("dbus-send", 1);
  tool("xdg-open", 0);
  EXPECT_TRUE(opener.reveal(item));
  // The log also holds the dbus-send attempt that failed; the last line is the fallback, which
  // opens the folder that contains the item.
  EXPECT_EQ(lines().back(), "/srv/My Share|");
  EXPECT_TRUE(opener.open_folder("/srv/My Share"));
  EXPECT_EQ(opener.open_file(item), live::OpenOutcome::opened);
  // With the program gone altogether, as opposed to one that exits with an error, opening a folder
  // must report a failure too.
  fs::remove(tmp / "xdg-open");
  EXPECT_FALSE(opener.open_folder("/srv/My Share"));
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming
