// The contract of the layer, passed by the engine in process and by the mount.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <sqlite3.h>

#include "cloudfiles_fixture.h"
#include "range_set.h"
#include "rovuvirod/platform/file_faults.h"
#include "rovuvirod/platform/placeholder.h"
#include "rovuvirod/platform/sqlite.h"
#include "rovuvirod/testing/log_capture.h"
#include "store.h"

namespace rovuvirod::platform::cloudfiles {
namespace {

// Typed as 64 bits, so that products such as 96 * MiB and sums with it are computed in 64 bits.
constexpr uint64_t MiB = 1u << 20;

// Identities and contexts are byte vectors in the API. This turns a literal into one for
// comparing, without its terminating zero.
std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Tests that act through the engine's own calls (fsync, faults of this
// process's system calls): without a mount.
class InProcessTest : public CloudFilesTest {};

// The results the placeholder API's callers see, one per errno.
TEST(CloudFilesErrors, EachErrnoHasItsResult) {
  // Several errnos may share one result: EACCES, EPERM, EROFS and EISDIR all become Win32 error 5.
  // The errnos of the last rows have no closer match here and become 1117, like EIO. Zero has to
  // give plain success.
  const std::pair<int, HResult> cases[] = {
      {0, kOk},
      {ENOENT, hresult_from_win32(2)},
      {ENOTDIR, hresult_from_win32(3)},
      {EACCES, hresult_from_win32(5)},
      {EPERM, hresult_from_win32(5)},
      {EROFS, hresult_from_win32(5)},
      {EISDIR, hresult_from_win32(5)},
      {ENOMEM, hresult_from_win32(8)},
      {EBUSY, hresult_from_win32(32)},
      {ETXTBSY, hresult_from_win32(32)},
      {EINVAL, hresult_from_win32(87)},
      {ENOSPC, hresult_from_win32(112)},
      {EDQUOT, hresult_from_win32(112)},
      {ENOTEMPTY, hresult_from_win32(145)},
      {EEXIST, hresult_from_win32(183)},
      {ENAMETOOLONG, hresult_from_win32(206)},
      {EIO, hresult_from_win32(1117)},
      {EMFILE, hresult_from_win32(1117)},
      {ENFILE, hresult_from_win32(1117)},
      {ELOOP, hresult_from_win32(1117)},
      {EPROTO, hresult_from_win32(1117)},
  };
  // The errno is streamed so that a failure names its row.
  for (auto [err, hr] : cases) EXPECT_EQ(hresult_from_errno(err), hr) << err;
}

// The first gap of a range, found without walking the rest, is the first of
// all that is missing there.
TEST(RangeSetGaps, TheFirstGapIsTheFirstOfWhatIsMissing) {
  // Three pieces of data with gaps before, between and after them, so that a query can start or
  // end in either.
  RangeSet set;
  set.add(10, 20);
  set.add(30, 40);
  set.add(50, 60);
  // {12, 35} starts inside data, so its first gap is the one from 20 to 30. {10, 20} is wholly
  // present and has none, and {40, 50} is one whole gap. {5, 5} is empty and {38, 31} runs
  // backwards: neither may report a gap.
  const std::pair<uint64_t, uint64_t> queries[] = {{0, 100},  {0, 5},   {10, 20}, {12, 35},
                                                   {15, 100}, {20, 30}, {35, 45}, {40, 50},
                                                   {55, 60},  {60, 70}, {5, 5},   {38, 31}};
  for (auto [start, end] : queries) {
    SCOPED_TRACE(::testing::Message() << start << ".." << end);
    const auto all = set.missing(start, end);
    const auto first = set.first_gap(start, end);
    // The slow answer of missing() is the reference. The extra `start < end` demands no gap for
    // empty and reversed queries, whatever missing() returns for them.
    ASSERT_EQ(first.has_value(), !all.empty() && start < end);
    if (first) {
      EXPECT_EQ(*first, all.front());
    }
  }
}

// A file's ranges are saved as the rows that changed since the last commit:
// whatever the change, the store then holds the new ranges exactly.
TEST(EntryStoreRanges, ChangedRowsLeaveTheStoreHoldingTheNewRanges) {
  using Ranges = std::vector<ByteRange>;
  // The ranges a file had at the last commit and those it has now.
  struct Case {
    const char* what;
    Ranges before, after;
  };
  // The rows are keyed by their start. "shortened" keeps the key 0 with a new end, while "moved
  // elsewhere" has to delete the keys 0 and 8192 and add 4096. The touching ranges of "one grown,
  // one added" must come back as two rows, since the store does not merge them.
  const Case cases[] = {
      {"first ranges", {}, {{0, 4096}, {8192, 12288}}},
      {"a gap filled", {{0, 4096}, {8192, 12288}}, {{0, 12288}}},
      {"one grown, one added", {{0, 4096}, {8192, 12288}}, {{0, 8192}, {8192, 12288}, {20480, 24576}}},
      {"moved elsewhere", {{0, 4096}, {8192, 12288}}, {{4096, 8192}}},
      {"shortened", {{0, 12288}}, {{0, 4096}}},
      {"dropped", {{0, 4096}, {8192, 12288}}, {}},
  };
  test_support::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a store of its own, so that rows left by one case cannot help or harm the
    // next.
    const fs::path dir = tmp / std::to_string(n++);
    fs::create_directories(dir);
    auto store = EntryStore::open(dir);
    ASSERT_TRUE(store) << store.error().message;
    // Commits twice: first from nothing to `before`, then only the difference from `before` to
    // `after`. A row that rows_between() forgot to delete or to rewrite would still be in the
    // store when it is loaded.
    for (const auto* step : {&c.before, &c.after}) {
      EntryStore::Batch batch;
      batch.ranges.push_back(EntryStore::rows_between(7, step == &c.after ? c.before : Ranges{}, *step));
      ASSERT_TRUE((*store)->commit(batch));
    }
    auto loaded = (*store)->load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    // Stays empty when the store returns no ranges for entry 7, which is what the "dropped" case
    // expects.
    Ranges held;
    for (auto& [entry, list] : loaded->ranges)
      if (entry == 7) held = list;
    EXPECT_EQ(held, c.after);
  }
  // Nothing changed: nothing to write.
  auto same = EntryStore::rows_between(7, {{0, 4096}}, {{0, 4096}});
  // Saving an unchanged file must not cost a write, so neither deleted nor added rows may come
  // out.
  EXPECT_TRUE(same.gone.empty() && same.put.empty());
}

TEST_P(CloudFilesTest, RegistrationsAreKeptReplacedAndRemoved) {
  auto info = testing::test_root_info("Test!S-1!a", root_);
  ASSERT_EQ(platform_->register_sync_root(info), kOk);
  auto back = platform_->sync_root_info("Test!S-1!a");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, root_);
  EXPECT_EQ(back->hydration_policy, HydrationPolicy::progressive);

  info.hydration_policy = HydrationPolicy::partial;
  info.context = bytes("state-dir-name");
  // Registering the same id again replaces the policy and the context. It neither fails as a
  // duplicate nor, as the count below shows, adds a second root.
  ASSERT_EQ(platform_->register_sync_root(info), kOk);
  back = platform_->sync_root_info("Test!S-1!a");
  EXPECT_EQ(back->hydration_policy, HydrationPolicy::partial);
  EXPECT_EQ(back->context, bytes("state-dir-name"));
  ASSERT_EQ(platform_->current_sync_roots()->size(), 1u);

  struct Case {
    std::string what;
    SyncRootInfo info;
    HResult expected;
  };
  // Starts from a registration that would be accepted, for a folder beside the first root, and
  // spoils one thing in it. The refusal can then come only from that change.
  auto with = [&](auto change) {
    auto i = testing::test_root_info("Test!S-1!b", tmp_ / "home" / "Other");
    fs::create_directories(i.path);
    change(i);
    return i;
  };
  // Roots may not overlap in either direction. The root "a" is still registered at `root_` here,
  // so both a folder inside it and the folder around it are refused. The list is built in full
  // before the first registration, so the folders exist by then.
  std::vector<Case> cases{
      {"no display name", with([](auto& i) { i.display_name.clear(); }), kErrorInvalidParameter},
      {"no icon", with([](auto& i) { i.icon.clear(); }), kErrorInvalidParameter},
      {"no version", with([](auto& i) { i.version.clear(); }), kErrorInvalidParameter},
      {"no path", with([](auto& i) { i.path.clear(); }), kErrorInvalidParameter},
      {"missing folder", with([&](auto& i) { i.path = tmp_ / "nowhere"; }), kErrorFileNotFound},
      {"inside a root", with([&](auto& i) {
         i.path = root_ / "inner";
         fs::create_directories(root_ / "inner");
       }),
       kErrorCloudFileInvalidRequest},
      {"around a root", with([&](auto& i) { i.path = tmp_ / "home"; }), kErrorCloudFileInvalidRequest},
  };
  for (auto& c : cases) EXPECT_EQ(platform_->register_sync_root(c.info), c.expected) << c.what;
  fs::remove(root_ / "inner");

  // An unknown id is an error, not a silent success. After the real one is removed, looking it up
  // gives the same error.
  EXPECT_EQ(platform_->unregister_sync_root("Test!S-1!nope"), kErrorNotFound);
  EXPECT_EQ(platform_->unregister_sync_root("Test!S-1!a"), kOk);
  EXPECT_EQ(platform_->sync_root_info("Test!S-1!a").error(), kErrorNotFound);
}

TEST_P(CloudFilesTest, PlaceholdersCarryTheirIdentityMetadataAndMark) {
  start_with_files({});
  std::vector<PlaceholderCreateInfo> infos{TestProvider::file("Report.pdf", "item-1", 12345),
                                           TestProvider::folder("Photos", "item-2")};
  infos[0].fs_metadata.basic_info.file_attributes = kAttributeNormal | kAttributeReadonly;
  // File times count in units of 100 ns, so 17'000'000'000'000'000 units are 1'700'000'000 seconds
  // after the Unix epoch.
  infos[0].fs_metadata.basic_info.last_write_time = kUnixEpochFileTime + 17'000'000'000'000'000;
  ASSERT_EQ(platform_->create_placeholders(root_, infos), kOk);
  EXPECT_EQ(infos[0].result, kOk);

  auto file = platform_->find_first_file(root_ / "Report.pdf");
  ASSERT_TRUE(file);
  EXPECT_TRUE(is_cloud_reparse_tag(file->reparse_tag));
  // The engine adds the placeholder's own attributes to the read-only one that was asked for.
  // "Normal" is gone, as it means that no other attribute is set. "Offline" and "recall on data
  // access" say that the bytes are still in the cloud.
  EXPECT_EQ(file->attributes, kAttributeReadonly | kAttributeReparsePoint | kAttributeSparseFile |
                                  kAttributeOffline | kAttributeRecallOnDataAccess);
  EXPECT_EQ(file->file_size, 12345u);
  auto dir = platform_->find_first_file(root_ / "Photos");
  // For a folder, it is opening and not reading data that calls the provider, because what is
  // missing is its list of children.
  EXPECT_EQ(dir->attributes, kAttributeDirectory | kAttributeReparsePoint | kAttributeRecallOnOpen);

  auto info = info_of(root_ / "report.PDF");  // names are case-insensitive within a root
  EXPECT_EQ(info.file_identity, bytes("item-1"));
  EXPECT_EQ(info.on_disk_data_size, 0);
  EXPECT_EQ(info.in_sync_state, InSyncState::in_sync);
  EXPECT_EQ(info.sync_root_file_id, info_of(root_).file_id);

  // What programs see of it, the placeholder mark included.
  auto st = programs_->stat(root_ / "Report.pdf");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 12345u);
  // The read-only attribute shows to programs as a mode without write bits.
  EXPECT_EQ(st->mode, 0444u);
  auto mark = programs_->getxattr(root_ / "Report.pdf", placeholder::kPlaceholderAttribute);
  ASSERT_TRUE(mark) << mark.error();
  // The value is a raw 32-bit number, not text. It is copied with memcpy because the bytes of a
  // string need not be aligned for a uint32_t.
  ASSERT_EQ(mark->size(), 4u);
  uint32_t bits = 0;
  std::memcpy(&bits, mark->data(), 4);
  EXPECT_TRUE(placeholder::is_dataless(bits));

  // Each entry of a batch is judged by itself. The first clashes with "Report.pdf" apart from
  // case, the second has an identity one byte over the limit of 4096, and the third has a slash in
  // its name. The fourth, exactly at the limit, is still created although the call as a whole
  // returns an error.
  std::vector<PlaceholderCreateInfo> again{
      TestProvider::file("REPORT.pdf", "item-9", 1), TestProvider::file("big", std::string(4097, 'x'), 1),
      TestProvider::file("a/b", "item-10", 1), TestProvider::file("fine", std::string(4096, 'x'), 1)};
  EXPECT_EQ(platform_->create_placeholders(root_, again), kErrorAlreadyExists);
  EXPECT_EQ(again[0].result, kErrorAlreadyExists);
  EXPECT_EQ(again[1].result, kErrorCloudFileMetadataTooLarge);
  EXPECT_EQ(again[2].result, kErrorInvalidName);
  EXPECT_EQ(again[3].result, kOk);
  EXPECT_EQ(platform_->placeholder_info(tmp_ / "plain").error(), kErrorFileNotFound);
}

TEST_P(CloudFilesTest, ListingAFolderPopulatesItOnce) {
  // Passing false leaves the root unpopulated, so the first program to look inside makes the
  // engine ask the provider.
  start_with_files({}, false);
  // Listings are keyed by the path relative to the root, so the empty string stands for the root
  // itself.
  provider_->set_listing("", {TestProvider::file("a.txt", "a", 10), TestProvider::folder("Sub", "sub")});
  provider_->set_listing("Sub", {TestProvider::file("inner.bin", "inner", 5)});

  // The provider's own listing never populates.
  EXPECT_TRUE(platform_->list_directory(root_)->empty());
  EXPECT_EQ(provider_->count(CallbackType::fetch_placeholders), 0u);

  auto names = programs_->list(root_);
  ASSERT_TRUE(names) << names.error();
  std::sort(names->begin(), names->end());
  // The names were sorted by byte value, which puts the capital S before the small a.
  EXPECT_EQ(*names, (std::vector<std::string>{"Sub", "a.txt"}));
  auto seen = provider_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, CallbackType::fetch_placeholders);
  EXPECT_EQ(seen[0].path, root_.string());
  // The callback has to name the program that caused it, not the process of the provider, which is
  // this one.
  EXPECT_NE(seen[0].process_id, static_cast<uint32_t>(::getpid()));

  // Opening a path inside an unpopulated folder populates it on the way.
  auto st = programs_->stat(root_ / "Sub" / "inner.bin");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->size, 5u);
  // One call for the root and one for "Sub". Going through the root a second time asked nothing,
  // and listing it again below does not raise the count either.
  EXPECT_EQ(provider_->count(CallbackType::fetch_placeholders), 2u);
  EXPECT_TRUE(programs_->list(root_));
  EXPECT_EQ(provider_->count(CallbackType::fetch_placeholders), 2u);
  EXPECT_EQ(attributes_of(root_ / "Sub") & kAttributeRecallOnOpen, 0u);
}

TEST_P(CloudFilesTest, ReadingHydratesTheAlignedRangeAskedFor) {
  start_with_files({{"movie.mov", 3 * MiB + 100}});
  // The provider now sends only the required range and ignores the optional one, so what lands on
  // the disk shows what was required.
  provider_->read_ahead = false;
  auto file = root_ / "movie.mov";

  auto got = programs_->read(file, 5000, 10);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, testing::content("movie.mov", 5000, 10));
  auto seen = provider_->seen();
  auto fetch =
      std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.type == CallbackType::fetch_data; });
  ASSERT_NE(fetch, seen.end());
  // Bytes 5000 to 5009 lie in the block from 4096 to 8192, so a fetch of just that block would
  // pass. The checks allow a larger range, as long as it is aligned to 4096 at both ends and
  // covers the bytes read.
  EXPECT_EQ(fetch->params.fetch_data.required_file_offset % 4096, 0);
  EXPECT_LE(fetch->params.fetch_data.required_file_offset, 5000);
  EXPECT_GE(fetch->params.fetch_data.required_file_offset + fetch->params.fetch_data.required_length, 5010);
  EXPECT_EQ(fetch->params.fetch_data.required_length % 4096, 0);
  EXPECT_GT(fetch->params.fetch_data.optional_length, 0);
  EXPECT_EQ(fetch->identity, bytes("movie.mov"));
  auto info = info_of(file);
  EXPECT_GE(info.on_disk_data_size, 4096);
  // Far less than the file is on the disk: the optional range was offered but not taken up, so the
  // file still counts as one to recall.
  EXPECT_LT(info.on_disk_data_size, static_cast<int64_t>(MiB));
  EXPECT_NE(attributes_of(file) & kAttributeRecallOnDataAccess, 0u);

  // The tail ends unaligned at the end of the file; reading it all completes the file.
  got = programs_->read(file, 0, 4 * MiB);
  ASSERT_TRUE(got) << got.error();
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of content on a failure.
  EXPECT_TRUE(*got == testing::content("movie.mov", 0, 3 * MiB + 100));
  EXPECT_EQ(info_of(file).on_disk_data_size, static_cast<int64_t>(3 * MiB + 100));
  EXPECT_EQ(attributes_of(file) & (kAttributeRecallOnDataAccess | kAttributeOffline), 0u);
  // Forgets the fetches so far, so that the count below covers only the read of bytes that are
  // already present.
  provider_->clear_seen();
  EXPECT_TRUE(programs_->read(file, 0, 10));
  EXPECT_EQ(provider_->count(CallbackType::fetch_data), 0u);
}

// The read-ahead a fetch offers reaches up to the next data on the disk, not
// over it: a provider honouring it would send that data twice.
TEST_P(CloudFilesTest, OfferedReadAheadStopsAtDataAlreadyPresent) {
  start_with_files({{"movie.mov", 4 * MiB}});
  provider_->read_ahead = false;
  auto file = root_ / "movie.mov";
  // Puts some data at 2 MiB, with nothing before it. The next read, at 0, then has a gap with a
  // definite end.
  ASSERT_TRUE(programs_->read(file, 2 * MiB, 10));
  provider_->clear_seen();
  auto got = programs_->read(file, 0, 10);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, testing::content("movie.mov", 0, 10));
  size_t before_present = 0;
  for (auto& s : provider_->seen()) {
    const auto& f = s.params.fetch_data;
    // Looks only at fetches that end before the data at 2 MiB. For a required range from 0 to
    // 4096, the optional one has to start at 4096 and be 2'093'056 bytes long, which ends exactly
    // at 2'097'152.
    if (s.type != CallbackType::fetch_data || f.required_file_offset + f.required_length >= int64_t{2 * MiB})
      continue;
    ++before_present;
    EXPECT_EQ(f.optional_file_offset, f.required_file_offset + f.required_length);
    EXPECT_EQ(f.optional_file_offset + f.optional_length, static_cast<int64_t>(2 * MiB));
  }
  // Without this the test would pass if the loop had found no fetch to check.
  EXPECT_GE(before_present, 1u);
}

// A program reading on through a file finds the next span asked for before
// it gets there, and its reads that overtake a fetch wait for that fetch
// instead of asking again.
TEST_P(CloudFilesTest, AReaderGoingThroughAFileHasTheNextSpanFetchedAhead) {
  const uint64_t size = 96 * MiB;  // past what the first fetch offers
  start_with_files({{"long.mov", size}});
  source_.set_rate(256 * MiB);  // slower than the reader, which overtakes the fetch
  auto file = root_ / "long.mov";
  // Reads 40 of the 96 MiB in one call. The engine has to notice the steady reading and fetch the
  // rest without being asked for it.
  auto got = programs_->read(file, 0, 40 * MiB);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == testing::content("long.mov", 0, 40 * MiB));
  // Nothing reads past 40 MiB, yet the rest of the file arrives.
  for (int i = 0; i < 2000 && info_of(file).on_disk_data_size < static_cast<int64_t>(size); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(info_of(file).on_disk_data_size, static_cast<int64_t>(size));
  // The whole file came in with three fetches at most. If reads that overtook a running fetch had
  // started their own, there would be more.
  EXPECT_LE(provider_->count(CallbackType::fetch_data), 3u);
  source_.set_rate(0);
  // These bytes lie past all that was read before and came only through fetching ahead, so their
  // content is checked as well.
  got = programs_->read(file, 90 * MiB, 6 * MiB);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == testing::content("long.mov", 90 * MiB, 6 * MiB));
}

TEST_P(CloudFilesTest, TheProvidersOwnProcessNeverHydratesImplicitly) {
  start_with_files({{"a.bin", 100000}});
  auto file = root_ / "a.bin";
  // On the mount, this process reads the file directly, and the kernel passes its id on. Without a
  // mount, a session under the same id takes that part. Both reads have to fail, since a provider
  // that waited for its own fetch could wait forever.
  if (GetParam() == Frontend::mount) {
    std::ifstream in(file, std::ios::binary);
    char c;
    EXPECT_FALSE(in.read(&c, 1));
  } else {
    UserSession own(platform_, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(own.read(file, 0, 1).error(), EIO);
  }
  EXPECT_EQ(provider_->count(CallbackType::fetch_data), 0u);

  // An explicit hydration by the provider itself is allowed.
  auto handle = platform_->open_file_with_oplock(file, kOpenFlagNone);
  ASSERT_TRUE(handle);
  // A length of -1 means up to the end of the file, as the full 100000 bytes on the disk confirm
  // below.
  EXPECT_EQ(platform_->hydrate_placeholder(*handle, 0, -1), kOk);
  auto seen = provider_->seen();
  auto fetch =
      std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.type == CallbackType::fetch_data; });
  ASSERT_NE(fetch, seen.end());
  // The flag lets the provider tell this request from a read by a program, and the process id is
  // its own this time.
  EXPECT_EQ(fetch->params.fetch_data.flags & kFetchDataFlagExplicitHydration,
            kFetchDataFlagExplicitHydration);
  EXPECT_EQ(fetch->process_id, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(info_of(file).on_disk_data_size, 100000);
}

TEST_P(CloudFilesTest, TransfersKeepTheirAlignmentAndTheirKey) {
  // Three whole blocks and a tail of 10 bytes, 12298 in all, so that both the aligned and the
  // unaligned case occur in one file.
  const uint64_t size = 3 * 4096 + 10;
  start_with_files({{"f.bin", size}});
  // The provider records the fetch but sends nothing. The test answers it itself, with the key
  // from the callback.
  provider_->answer_fetches = false;
  auto file = root_ / "f.bin";
  SysResult<std::string> got;
  // The read blocks until its bytes have been transferred, so it needs a thread of its own. `got`
  // may be looked at only after the join.
  std::thread reader([&] { got = programs_->read(file, 0, size); });
  ASSERT_TRUE(wait_seen(CallbackType::fetch_data, 1));
  // Other callbacks (opening, closing) may have come after the fetch.
  auto seen = provider_->seen();
  auto fetch =
      std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.type == CallbackType::fetch_data; });
  ASSERT_NE(fetch, seen.end());
  TransferKey key = fetch->transfer_key;
  auto data = testing::content("f.bin", 0, size);
  // Points into `data` without copying, so `data` has to stay alive and unchanged for each
  // transfer.
  auto span = [&](uint64_t at, uint64_t n) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()) + at, n);
  };
  struct Case {
    std::string what;
    TransferKey key;
    TransferDataParams params;
    HResult expected;
  };
  // The refused transfers come first and must leave the fetch open, because the last two complete
  // it. An unaligned length is accepted only where it ends the file: 12288 + 10 is 12298. The tail
  // is sent before the rest, so the order of the pieces is free.
  std::vector<Case> cases{
      {"unaligned offset", key, {0, 0, span(100, 4096), 100, 4096}, kErrorCloudFileInvalidRequest},
      {"unaligned length inside", key, {0, 0, span(0, 100), 0, 100}, kErrorCloudFileInvalidRequest},
      {"past the end",
       key,
       {0, 0, span(0, size), 4096, static_cast<int64_t>(size)},
       kErrorCloudFileInvalidRequest},
      {"buffer of another length", key, {0, 0, span(0, 10), 0, 4096}, kErrorCloudFileInvalidRequest},
      {"unknown key", 987654321, {0, 0, span(0, 4096), 0, 4096}, kErrorCloudFileInvalidRequest},
      {"the unaligned tail", key, {0, 0, span(3 * 4096, 10), 3 * 4096, 10}, kOk},
      {"the rest", key, {0, 0, span(0, 3 * 4096), 0, 3 * 4096}, kOk},
  };
  for (auto& c : cases) {
    OperationInfo op{OperationType::transfer_data, provider_->key(), c.key};
    OperationParameters p = c.params;
    EXPECT_EQ(platform_->execute(op, p), c.expected) << c.what;
  }
  // Returns only if the two accepted transfers together satisfied the read, in spite of the
  // refused ones before them.
  reader.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == data);
  // Done and returned: the key is spent once the provider's callback has
  // returned as well (read-ahead may land with it until then).
  OperationInfo op{OperationType::transfer_data, provider_->key(), key};
  HResult spent = kOk;
  // Sends the first block again every 5 ms until the key is refused as cancelled, for up to ten
  // seconds. Until then the transfer may still be accepted, which is no error.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    OperationParameters p = TransferDataParams{0, 0, span(0, 4096), 0, 4096};
    if ((spent = platform_->execute(op, p)) == kErrorCloudFileRequestCanceled) break;
  }
  EXPECT_EQ(spent, kErrorCloudFileRequestCanceled);
}

TEST_P(CloudFilesTest, AFailedOrStalledFetchFailsTheRead) {
  // Shorter than the fixture's default, so that the unanswered fetch further down fails after 1.5
  // seconds instead of ten.
  use_request_timeout(std::chrono::milliseconds(1500));
  start_with_files({{"f.bin", 5 * 4096}});
  struct Case {
    NtStatus status;
    int expected;
  };
  // The status with which the provider ends a fetch decides the error that the program sees. A
  // failed fetch leaves nothing behind, so the second round asks the provider again instead of
  // repeating the first error.
  for (auto c : {Case{kStatusCloudFileAccessDenied, EACCES}, Case{kStatusCloudFileNetworkUnavailable, EIO}}) {
    provider_->fetch_status = c.status;
    EXPECT_EQ(programs_->read(root_ / "f.bin", 0, 10).error(), c.expected);
  }
  provider_->fetch_status = kStatusSuccess;
  provider_->answer_fetches = false;
  // The provider says nothing at all now, so it is the engine's own time-out that ends the read.
  // The provider then hears that its fetch was cancelled, and why.
  EXPECT_EQ(programs_->read(root_ / "f.bin", 0, 10).error(), ETIMEDOUT);
  ASSERT_TRUE(wait_seen(CallbackType::cancel_fetch_data, 1));
  auto seen = provider_->seen();
  auto cancel = std::find_if(seen.begin(), seen.end(),
                             [](auto& s) { return s.type == CallbackType::cancel_fetch_data; });
  EXPECT_EQ(cancel->params.cancel.flags, kCancelFlagIoTimeout);
  EXPECT_EQ(cancel->params.cancel.file_offset, 0);
  // Neither the refused fetches nor the cancelled one may count any byte as present.
  EXPECT_EQ(info_of(root_ / "f.bin").on_disk_data_size, 0);
}

// The fetch's callback is still waiting for its source when the read's time
// runs out: the read fails then, and the fetch is cancelled, whichever
// thread runs the callback.
TEST_P(CloudFilesTest, AReadWhoseSourceStallsFailsAtItsTimeOutWhileTheCallbackWaits) {
  use_request_timeout(std::chrono::milliseconds(1000));
  start_with_files({{"f.bin", 5 * 4096}});
  // Six seconds of stall against a time-out of one. The read has to end in under three, which
  // leaves room for a slow machine and still tells a time-out from an answer of the source.
  const auto stall = std::chrono::milliseconds(6000);
  source_.set_delay(stall);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(programs_->read(root_ / "f.bin", 0, 10).error(), ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, stall / 2) << "it waited for the source";
  ASSERT_TRUE(wait_seen(CallbackType::cancel_fetch_data, 1));
  auto seen = provider_->seen();
  auto cancel = std::find_if(seen.begin(), seen.end(),
                             [](auto& s) { return s.type == CallbackType::cancel_fetch_data; });
  EXPECT_EQ(cancel->params.cancel.flags, kCancelFlagIoTimeout);
  source_.set_delay(std::chrono::milliseconds(0));
  // The stalled answer lands nothing: the fetch was cancelled.
  std::this_thread::sleep_for(stall);
  EXPECT_EQ(info_of(root_ / "f.bin").on_disk_data_size, 0);
}

TEST_P(CloudFilesTest, PinsAndInSyncStateGuardTheContent) {
  start_with_files({{"clip.mov", 2 * MiB}});
  auto file = root_ / "clip.mov";
  // The watch reports from another thread than the test's, so the list of changed paths is touched
  // only under this lock.
  std::mutex mu;
  std::vector<fs::path> changed;
  auto watch = platform_->watch_attributes(root_, [&](std::vector<fs::path> paths) {
    std::lock_guard lock(mu);
    changed.insert(changed.end(), paths.begin(), paths.end());
  });
  ASSERT_TRUE(watch);

  auto handle = platform_->open_file_with_oplock(file, kOpenFlagExclusive | kOpenFlagWriteAccess);
  ASSERT_TRUE(handle);
  ASSERT_EQ(platform_->set_pin_state(*handle, PinState::pinned), kOk);
  EXPECT_NE(attributes_of(file) & kAttributePinned, 0u);
  // Pinning by itself is only a mark here. The bytes are brought in by this explicit call, from 0
  // to the end of the file.
  ASSERT_EQ(platform_->hydrate_placeholder(*handle, 0, -1), kOk);
  EXPECT_EQ(info_of(file).on_disk_data_size, static_cast<int64_t>(2 * MiB));
  // Every byte is present and unchanged, so only the pin can be the reason for the refusal.
  EXPECT_EQ(platform_->update_placeholder(*handle, nullptr, std::nullopt, {}, kUpdateFlagDehydrate),
            kErrorCloudFilePinned);

  // A program unpins it, as freeing up space does; the watch hears of it.
  ASSERT_TRUE(programs_->setxattr(file, "user.rovuvirod.pin", "unpinned"));
  EXPECT_EQ(info_of(file).pin_state, PinState::unpinned);
  EXPECT_NE(attributes_of(file) & kAttributeUnpinned, 0u);
  // Waits for the report for about a second at most. The lock is held only for the look into the
  // list and not while sleeping, or the watch could not add to it.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (std::find(changed.begin(), changed.end(), file) != changed.end()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(changed.begin(), changed.end(), file), changed.end());
  }

  // Unpinned and in sync, the file may now give up its bytes.
  ASSERT_EQ(platform_->update_placeholder(*handle, nullptr, std::nullopt, {},
                                          kUpdateFlagMarkInSync | kUpdateFlagDehydrate),
            kOk);
  EXPECT_EQ(info_of(file).on_disk_data_size, 0);
  // Closed before the program opens the file to write, which would break an exclusive handle. A
  // new one is taken after the edit.
  handle->close();

  // A program edits the file: it is no longer in sync, and no update that
  // dehydrates drops the edit, even one that also marks it in sync.
  ASSERT_TRUE(programs_->setxattr(file, "user.rovuvirod.pin", "unspecified"));
  // Clears a read-only attribute, which would show as a mode without write bits and have the write
  // denied.
  ASSERT_EQ(platform_->set_file_attributes(file, kAttributeNormal), kOk);
  auto wrote = programs_->write(file, 10, "edited");
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(info_of(file).in_sync_state, InSyncState::not_in_sync);
  handle = platform_->open_file_with_oplock(file, kOpenFlagExclusive | kOpenFlagWriteAccess);
  ASSERT_TRUE(handle);
  // The refusal goes by the state before the call. If the flag to mark the file in sync took
  // effect first, the same call would free the edit before the provider has it.
  EXPECT_EQ(platform_->update_placeholder(*handle, nullptr, std::nullopt, {},
                                          kUpdateFlagMarkInSync | kUpdateFlagDehydrate),
            kErrorCloudFileNotInSync);
  auto edited = programs_->read(file, 0, 20);
  ASSERT_TRUE(edited);
  // The write covered only bytes 10 to 15, so those before it still have to be the source's,
  // although the file held no bytes when the write began.
  EXPECT_EQ(edited->substr(10, 6), "edited");
  EXPECT_EQ(edited->substr(0, 10), testing::content("clip.mov", 0, 10));
  // Once the provider has taken the edit in, it may free the file.
  ASSERT_EQ(platform_->set_in_sync_state(*handle, InSyncState::in_sync), kOk);
  EXPECT_EQ(platform_->update_placeholder(*handle, nullptr, std::nullopt, {}, kUpdateFlagDehydrate), kOk);
  EXPECT_EQ(info_of(file).on_disk_data_size, 0);
}

TEST_P(CloudFilesTest, DeletesAndRenamesOfPlaceholdersAskTheProvider) {
  start_with_files({{"a.txt", 10}, {"b.txt", 10}});
  // The provider refuses both requests, and the programs see its refusal as EACCES, with the file
  // still in place.
  provider_->delete_status = kStatusCloudFileAccessDenied;
  provider_->rename_status = kStatusCloudFileAccessDenied;
  EXPECT_EQ(programs_->remove(root_ / "a.txt").error(), EACCES);
  EXPECT_EQ(programs_->rename(root_ / "a.txt", root_ / "c.txt").error(), EACCES);
  EXPECT_TRUE(programs_->stat(root_ / "a.txt"));
  auto seen = provider_->seen();
  ASSERT_GE(seen.size(), 2u);
  // The requests arrive in the order of the program's calls, the delete first and the rename
  // second, and carry full paths, not ones relative to the root.
  EXPECT_EQ(seen[0].type, CallbackType::notify_delete);
  EXPECT_EQ(seen[0].path, (root_ / "a.txt").string());
  EXPECT_NE(seen[0].process_id, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(seen[1].params.rename.target_path, (root_ / "c.txt").string());

  provider_->delete_status = kStatusSuccess;
  provider_->rename_status = kStatusSuccess;
  EXPECT_TRUE(programs_->remove(root_ / "a.txt"));
  EXPECT_EQ(programs_->stat(root_ / "a.txt").error(), ENOENT);
  // The completion is reported after the delete has happened, possibly after the program's call
  // has returned, so it is waited for.
  EXPECT_TRUE(wait_seen(CallbackType::notify_delete_completion, 1));

  // The provider's own calls: a change of case, a folder, a move into it.
  EXPECT_EQ(platform_->move_file(root_ / "b.txt", root_ / "B.TXT"), kOk);
  EXPECT_EQ(platform_->find_first_file(root_ / "b.txt")->name, "B.TXT");
  EXPECT_EQ(platform_->create_directory(root_ / "dir"), kOk);
  EXPECT_EQ(platform_->move_file(root_ / "B.TXT", root_ / "dir" / "b.txt"), kOk);
  EXPECT_EQ(platform_->create_directory(root_ / "DIR"), kErrorAlreadyExists);
  // A folder is removed only when empty, so the file in it goes first.
  EXPECT_EQ(platform_->remove_directory(root_ / "dir"), kErrorDirNotEmpty);
  EXPECT_EQ(platform_->delete_file(root_ / "dir" / "b.txt"), kOk);
  EXPECT_EQ(platform_->remove_directory(root_ / "dir"), kOk);

  // A program's own files are no placeholders: nobody is asked.
  provider_->clear_seen();
  ASSERT_TRUE(programs_->create(root_ / "mine.txt", "hello"));
  EXPECT_EQ(platform_->placeholder_info(root_ / "mine.txt").error(), kErrorNotACloudFile);
  // The clash is found without regard to case, also for files that programs create themselves.
  EXPECT_EQ(programs_->create(root_ / "MINE.txt", "again").error(), EEXIST);
  EXPECT_TRUE(programs_->remove(root_ / "mine.txt"));
  EXPECT_EQ(provider_->count(CallbackType::notify_delete), 0u);
}

TEST_P(CloudFilesTest, OpensAndClosesAreReportedAndBreakExclusiveHandles) {
  start_with_files({{"f.bin", 8192}});
  auto file = root_ / "f.bin";
  ASSERT_EQ(platform_->set_in_sync_state(*platform_->open_file_with_oplock(file, 0), InSyncState::in_sync),
            kOk);
  // Taken while no program has the file open. The program's open below then has to end it.
  auto handle = platform_->open_file_with_oplock(file, kOpenFlagExclusive | kOpenFlagWriteAccess);
  ASSERT_TRUE(handle);
  {
    auto held = programs_->hold(file);
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(wait_seen(CallbackType::notify_file_open_completion, 1));
    // The exclusive handle was broken by the open, so updates through it are refused. While the
    // program holds the file, a new exclusive handle is refused too. A plain handle can still be
    // had, but it may not free the bytes that the program is using.
    EXPECT_EQ(platform_->update_placeholder(*handle, nullptr, std::nullopt, {}, kUpdateFlagMarkInSync),
              kErrorOplockHandleClosed);
    EXPECT_EQ(platform_->open_file_with_oplock(file, kOpenFlagExclusive).error(), kErrorSharingViolation);
    auto plain = platform_->open_file_with_oplock(file, kOpenFlagNone);
    ASSERT_TRUE(plain);
    EXPECT_EQ(platform_->update_placeholder(*plain, nullptr, std::nullopt, {}, kUpdateFlagDehydrate),
              kErrorCloudFileInUse);
  }
  // The program's file was closed at the end of the block above, and only now can the close be
  // reported.
  ASSERT_TRUE(wait_seen(CallbackType::notify_file_close_completion, 1));
  auto seen = provider_->seen();
  auto open = std::find_if(seen.begin(), seen.end(),
                           [](auto& s) { return s.type == CallbackType::notify_file_open_completion; });
  EXPECT_NE(open->process_id, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(open->path, file.string());
}

// A provider that counts opens to read ahead must hear of an open before
// the program's first read and its close, however slowly it takes it in.
TEST_P(CloudFilesTest, TheProviderHearsOfAnOpenBeforeTheProgramReadsOrCloses) {
  start_with_files({{"f.bin", 8192}});
  // The provider takes 200 ms over the notice. An engine that did not wait for it would let the
  // program go on in that time.
  provider_->open_notice_pause = std::chrono::milliseconds(200);
  auto file = root_ / "f.bin";
  {
    auto held = programs_->hold(file);
    ASSERT_TRUE(held) << held.error();
    // Checked at once, without wait_seen(), because the open itself must not return before the
    // provider has been told.
    EXPECT_EQ(provider_->count(CallbackType::notify_file_open_completion), 1u);
    auto got = (*held)->read(0, 4096);
    ASSERT_TRUE(got) << got.error();
  }
  ASSERT_TRUE(wait_seen(CallbackType::notify_file_close_completion, 1));
  std::vector<CallbackType> order;
  // Leaves out requests to populate folders, which may come before the open and say nothing about
  // this file.
  for (auto& s : provider_->seen())
    if (s.type != CallbackType::fetch_placeholders) order.push_back(s.type);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), CallbackType::notify_file_open_completion);
  EXPECT_EQ(order.back(), CallbackType::notify_file_close_completion);
  // With the open first and the close last, the fetch for the program's read must lie between
  // them.
  EXPECT_NE(std::ranges::find(order, CallbackType::fetch_data), order.end());
}

TEST_P(CloudFilesTest, StateSurvivesARestart) {
  start_with_files({{"keep.bin", 3 * MiB}});
  // Keeps the file partly present, so that the restart has a range to remember and not just "all"
  // or "nothing".
  provider_->read_ahead = false;
  auto file = root_ / "keep.bin";
  ASSERT_TRUE(programs_->read(file, 0, 4096));
  {
    auto handle = platform_->open_file_with_oplock(file, 0);
    ASSERT_EQ(platform_->set_pin_state(*handle, PinState::pinned), kOk);
  }
  ASSERT_EQ(platform_->create_directory(root_ / "Folder"), kOk);
  int64_t on_disk = info_of(file).on_disk_data_size;
  ASSERT_GT(on_disk, 0);

  provider_.reset();
  platform_.reset();
  detach_all_under(tmp_.path());
  open_platform();
  // The new provider starts with empty records and default settings, so switches such as
  // `read_ahead` are back at their defaults.
  provider_ = std::make_unique<TestProvider>(platform_, root_, source_.port());
  // In-process programs still speak to the old platform object and are replaced. Mounted ones go
  // by path and can stay.
  if (GetParam() == Frontend::in_process) programs_ = std::make_unique<InProcessPrograms>(platform_);
  ASSERT_EQ(provider_->start(), kOk);

  auto info = info_of(file);
  EXPECT_EQ(info.on_disk_data_size, on_disk);
  EXPECT_EQ(info.pin_state, PinState::pinned);
  EXPECT_EQ(info.file_identity, bytes("keep.bin"));
  EXPECT_TRUE(platform_->find_first_file(root_ / "Folder"));
  // The number of bytes the source has sent for this file so far. If it is the same after the
  // read, the bytes came from the disk.
  uint64_t served = source_.served("keep.bin");
  auto got = programs_->read(file, 0, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, testing::content("keep.bin", 0, 4096));
  EXPECT_EQ(source_.served("keep.bin"), served);  // the kept range was not fetched again
}

TEST_P(CloudFilesTest, UnregisteringKeepsWhatIsOnTheDisk) {
  // One file that will be read whole, one that is never touched, and one that a program changes.
  start_with_files({{"whole.bin", 10000}, {"cloud-only.bin", 10000}, {"changed.bin", 10000}});
  provider_->set_listing("", {});
  ASSERT_TRUE(programs_->read(root_ / "whole.bin", 0, 10000));
  ASSERT_TRUE(programs_->create(root_ / "mine.txt", "my own words"));
  ASSERT_TRUE(programs_->chmod(root_ / "mine.txt", 0750));
  ASSERT_TRUE(programs_->chmod(root_ / "changed.bin", 0644));
  // Appends at the old end. The provider is stopped before the root is unregistered, so the 10000
  // bytes before the new ones must be on the disk by then, as the comparison below requires.
  ASSERT_TRUE(programs_->write(root_ / "changed.bin", 10000, "and mine"));
  const auto mine_before = programs_->stat(root_ / "mine.txt");
  const auto whole_before = programs_->stat(root_ / "whole.bin");
  ASSERT_TRUE(mine_before && whole_before);
  // The provider registered the root itself, so its id is taken from the list. It is the only root
  // at this point.
  auto id = platform_->current_sync_roots()->front().id;
  provider_->stop();
  ASSERT_EQ(platform_->unregister_sync_root(id), kOk);

  EXPECT_TRUE(fuse_mounts_under(tmp_.path()).empty());
  // Plain reads by this process. They work only because nothing is mounted any more: on the mount,
  // this process counts as the provider.
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(read(root_ / "mine.txt"), "my own words");
  EXPECT_TRUE(read(root_ / "whole.bin") == testing::content("whole.bin", 0, 10000));
  EXPECT_TRUE(read(root_ / "changed.bin") == testing::content("changed.bin", 0, 10000) + "and mine");
  // A placeholder with no bytes on the disk would be an empty promise once nobody can fetch it, so
  // unregistering removes it.
  EXPECT_FALSE(fs::exists(root_ / "cloud-only.bin"));
  // The files keep their modes and times.
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "mine.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, mine_before->mtime);
  ASSERT_EQ(::stat((root_ / "changed.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((root_ / "whole.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, whole_before->mode);
}

// The folder holds the share's files itself: while nothing serves it, the
// user's own files and every whole placeholder are ordinary files there,
// with their modes and times, and a placeholder whose bytes are not all
// there has no permissions, so nothing reads other bytes in place of its own.
TEST_P(CloudFilesTest, TheFolderHoldsTheFilesWhileNothingServesIt) {
  start_with_files({{"whole.bin", 10000}, {"part.bin", 3 * MiB}, {"cloud.bin", 5000}});
  provider_->read_ahead = false;
  ASSERT_TRUE(programs_->read(root_ / "whole.bin", 0, 10000));
  ASSERT_TRUE(programs_->read(root_ / "part.bin", 0, 4096));
  ASSERT_TRUE(programs_->create(root_ / "ro.txt", "read only"));
  ASSERT_TRUE(programs_->chmod(root_ / "ro.txt", 0444));
  // A team file made the user's own, with the mode and time the user gave it.
  ASSERT_TRUE(programs_->chmod(root_ / "whole.bin", 0644));
  // The order matters: the write bits have to be there before the write, and the time is set last
  // because writing changes it.
  ASSERT_TRUE(programs_->write(root_ / "whole.bin", 10000, "mine"));
  ASSERT_TRUE(programs_->chmod(root_ / "whole.bin", 0755));
  ASSERT_TRUE(programs_->set_mtime(root_ / "whole.bin", 1483228800));
  const std::string edited = testing::content("whole.bin", 0, 10000) + "mine";

  // Looks at the bare folder: permission bits, time, content and size. The size comes from stat,
  // so it is known even for a file whose content cannot be read.
  auto on_disk = [&](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    std::ifstream in(path, std::ios::binary);
    return std::tuple{st.st_mode & 07777u, static_cast<int64_t>(st.st_mtim.tv_sec),
                      std::string((std::istreambuf_iterator<char>(in)), {}),
                      static_cast<uint64_t>(st.st_size)};
  };
  auto check = [&](std::string_view when) {
    SCOPED_TRACE(when);
    // The time of this file is compared with itself, since the test did not set it. The line
    // checks mode, content and the size of 9.
    EXPECT_EQ(on_disk(root_ / "ro.txt"), std::tuple(0444u, std::get<1>(on_disk(root_ / "ro.txt")),
                                                    std::string("read only"), uint64_t{9}));
    EXPECT_EQ(on_disk(root_ / "whole.bin"), std::tuple(0755u, int64_t{1483228800}, edited, edited.size()));
    // Only one read of 4096 bytes was made from this file, yet it has its full size of 3 MiB on
    // the disk. The missing permissions are what marks it as incomplete.
    EXPECT_EQ(std::get<0>(on_disk(root_ / "part.bin")), 0u);
    EXPECT_EQ(std::get<3>(on_disk(root_ / "part.bin")), 3 * MiB);
  };
  provider_->stop();  // nothing serves the folder now: the disk as it is
  EXPECT_TRUE(fuse_mounts_under(tmp_.path()).empty());
  check("while not served");
  EXPECT_EQ(std::get<0>(on_disk(root_ / "cloud.bin")), 0u);

  provider_.reset();
  platform_.reset();
  open_platform();
  provider_ = std::make_unique<TestProvider>(platform_, root_, source_.port());
  provider_->read_ahead = false;
  if (GetParam() == Frontend::in_process) programs_ = std::make_unique<InProcessPrograms>(platform_);
  ASSERT_EQ(provider_->start(), kOk);
  // Throughout these tests "?" stands in for a failed read. No expected content equals it, so a
  // failure cannot pass for an empty file.
  EXPECT_EQ(programs_->read(root_ / "ro.txt", 0, 100).value_or("?"), "read only");
  EXPECT_EQ(programs_->stat(root_ / "ro.txt")->mode, 0444u);
  auto whole = programs_->stat(root_ / "whole.bin");
  ASSERT_TRUE(whole);
  // The mode without permissions exists only on the bare disk. Served again, the files show the
  // modes and times that the programs gave them.
  EXPECT_EQ(std::tuple(whole->mode, whole->mtime), std::tuple(0755u, int64_t{1483228800}));
  EXPECT_TRUE(programs_->read(root_ / "whole.bin", 0, 20000).value_or("") == edited);
  EXPECT_EQ(info_of(root_ / "whole.bin").in_sync_state, InSyncState::not_in_sync);
  const uint64_t served = source_.served("part.bin");
  EXPECT_TRUE(programs_->read(root_ / "part.bin", 0, 4096).value_or("") ==
              testing::content("part.bin", 0, 4096));
  EXPECT_EQ(source_.served("part.bin"), served);  // kept, not fetched again
  EXPECT_TRUE(programs_->read(root_ / "cloud.bin", 0, 5000).value_or("") ==
              testing::content("cloud.bin", 0, 5000));
  // The read above brought in all 5000 bytes, so this file is whole from here on.
  const uint32_t cloud_mode = programs_->stat(root_ / "cloud.bin")->mode;
  EXPECT_NE(cloud_mode, 0u);
  provider_->stop();
  EXPECT_EQ(std::get<0>(on_disk(root_ / "cloud.bin")), cloud_mode);  // whole now: readable on the disk
  std::ofstream(root_ / "cloud.bin", std::ios::app);                 // opened, not changed
  ASSERT_EQ(provider_->start(), kOk);
  // An open for appending that writes nothing must not count as an edit, or the file would lose
  // its in-sync state for no reason.
  EXPECT_EQ(info_of(root_ / "cloud.bin").in_sync_state, InSyncState::in_sync);
}

// What changed in the folder while nothing served it is the share's as it
// is: new files and folders are the user's own, a placeholder written to
// keeps what was written, one moved keeps what it is, one removed is gone.
TEST_P(CloudFilesTest, WhatChangesInTheFolderMeanwhileIsTheShares) {
  start_with_files({{"clip.mov", 8192}, {"keep.bin", 8192}, {"gone.bin", 8192}});
  // Only this file has its bytes on the disk when the serving stops. The other two are still
  // without content.
  ASSERT_TRUE(programs_->read(root_ / "keep.bin", 0, 8192));
  provider_->stop();
  {
    std::ofstream(root_ / "notes.txt") << "mine";
    std::ofstream(root_ / "clip.mov", std::ios::binary) << "my clip";
    fs::create_directories(root_ / "photos");
    std::ofstream(root_ / "photos" / "a.jpg") << "a";
    std::ofstream(root_ / "a.txt") << "lower";
    // On the disk these are two files, but the share ignores case, so one of them needs another
    // name.
    std::ofstream(root_ / "A.TXT") << "upper";  // one name to the share
  }
  fs::rename(root_ / "keep.bin", root_ / "moved.bin");
  fs::remove(root_ / "gone.bin");
  ASSERT_EQ(::chmod((root_ / "notes.txt").c_str(), 0750), 0);
  const timespec when[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "notes.txt").c_str(), when, 0), 0);

  ASSERT_EQ(provider_->start(), kOk);
  auto names = programs_->list(root_);
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  // "A.TXT" keeps its name and the other becomes "a (2).txt", with the number before the
  // extension. Neither content is lost, as the reads below show.
  EXPECT_EQ(*names,
            (std::vector<std::string>{"A.TXT", "a (2).txt", "clip.mov", "moved.bin", "notes.txt", "photos"}));
  EXPECT_EQ(programs_->read(root_ / "a (2).txt", 0, 100).value_or("?"), "lower");
  EXPECT_EQ(programs_->read(root_ / "photos" / "a.jpg", 0, 100).value_or("?"), "a");
  auto notes = programs_->stat(root_ / "notes.txt");
  ASSERT_TRUE(notes);
  // The mode and the time set on the bare folder are taken over, not replaced by those of the
  // moment it was found.
  EXPECT_EQ(std::tuple(notes->mode, notes->mtime), std::tuple(0750u, int64_t{1600000000}));
  EXPECT_EQ(platform_->placeholder_info(root_ / "notes.txt").error(), kErrorNotACloudFile);
  // The clip keeps what was written into it, and nothing drops it.
  EXPECT_EQ(programs_->read(root_ / "clip.mov", 0, 100).value_or("?"), "my clip");
  EXPECT_EQ(info_of(root_ / "clip.mov").in_sync_state, InSyncState::not_in_sync);
  // The bytes written meanwhile exist nowhere else, so freeing them is refused just as for an edit
  // made through the share.
  EXPECT_EQ(dehydrate(root_ / "clip.mov"), kErrorCloudFileNotInSync);
  {
    // Reverted, it is a plain file with what it holds.
    auto handle =
        platform_->open_file_with_oplock(root_ / "clip.mov", kOpenFlagExclusive | kOpenFlagWriteAccess);
    ASSERT_TRUE(handle);
    // Reverting takes away the placeholder state and leaves the bytes. The file is then an
    // ordinary one, as the two checks below show.
    EXPECT_EQ(platform_->revert_placeholder(*handle), kOk);
  }
  EXPECT_EQ(platform_->placeholder_info(root_ / "clip.mov").error(), kErrorNotACloudFile);
  EXPECT_EQ(programs_->read(root_ / "clip.mov", 0, 100).value_or("?"), "my clip");
  // Moved, it is still the placeholder it was, with its bytes.
  EXPECT_EQ(info_of(root_ / "moved.bin").file_identity, bytes("keep.bin"));
  const uint64_t served = source_.served("keep.bin");
  EXPECT_TRUE(programs_->read(root_ / "moved.bin", 0, 8192).value_or("") ==
              testing::content("keep.bin", 0, 8192));
  EXPECT_EQ(source_.served("keep.bin"), served);
  EXPECT_EQ(platform_->placeholder_info(root_ / "gone.bin").error(), kErrorFileNotFound);

  // They stay the root's across a restart of the layer.
  provider_.reset();
  platform_.reset();
  // What was taken in at the first start has to be in the stored state by now, not just in the
  // memory of the platform that found it.
  open_platform();
  provider_ = std::make_unique<TestProvider>(platform_, root_, source_.port());
  if (GetParam() == Frontend::in_process) programs_ = std::make_unique<InProcessPrograms>(platform_);
  ASSERT_EQ(provider_->start(), kOk);
  EXPECT_EQ(programs_->read(root_ / "photos" / "a.jpg", 0, 100).value_or("?"), "a");
  EXPECT_EQ(info_of(root_ / "moved.bin").file_identity, bytes("keep.bin"));
}

// A file whose name goes keeps its bytes for whoever holds it open, as every
// Linux file system does: a temporary file unlinked at once, a file renamed
// over, a placeholder the provider deletes while a program reads it.
TEST_P(CloudFilesTest, AnOpenFileKeepsItsBytesWhenItsNameGoes) {
  start_with_files({{"team.bin", 10000}});
  ASSERT_EQ(platform_->create_directory(root_ / "dir"), kOk);
  std::vector<PlaceholderCreateInfo> inner{TestProvider::file("inner.bin", "inner.bin", 6000)};
  source_.add("inner.bin", 6000);
  ASSERT_EQ(platform_->create_placeholders(root_ / "dir", inner), kOk);

  ASSERT_TRUE(programs_->create(root_ / "scratch", "scratch"));
  auto scratch = programs_->hold(root_ / "scratch", true);
  ASSERT_TRUE(scratch);
  ASSERT_TRUE(programs_->remove(root_ / "scratch"));
  // "scratch" has 7 bytes, so the write at 7 appends to a file that no longer has a name.
  ASSERT_TRUE((*scratch)->write(7, " more"));
  EXPECT_EQ((*scratch)->read(0, 100).value_or("?"), "scratch more");

  ASSERT_TRUE(programs_->create(root_ / "a.txt", "old"));
  ASSERT_TRUE(programs_->create(root_ / "b.txt", "new"));
  auto old = programs_->hold(root_ / "a.txt");
  ASSERT_TRUE(old);
  // The name now leads to the new file, while the one opened before still reads the old bytes.
  ASSERT_TRUE(programs_->rename(root_ / "b.txt", root_ / "a.txt"));
  EXPECT_EQ((*old)->read(0, 100).value_or("?"), "old");
  EXPECT_EQ(programs_->read(root_ / "a.txt", 0, 100).value_or("?"), "new");

  auto team = programs_->hold(root_ / "team.bin");
  auto nested = programs_->hold(root_ / "dir" / "inner.bin");
  ASSERT_TRUE(team && nested);
  // Both files are read to the end before their names go, so their bytes are on the disk and the
  // reads after the delete need no fetch.
  ASSERT_TRUE((*team)->read(0, 10000).value_or("") == testing::content("team.bin", 0, 10000));
  ASSERT_TRUE((*nested)->read(0, 6000).value_or("") == testing::content("inner.bin", 0, 6000));
  // An open file does not stop the provider from deleting it, unlike dehydration, which is refused
  // while a program holds the file.
  ASSERT_EQ(platform_->delete_file(root_ / "team.bin"), kOk);
  ASSERT_EQ(platform_->delete_file(root_ / "dir" / "inner.bin"), kOk);
  // The folder counts as empty although a program still has a file open that was in it.
  ASSERT_EQ(platform_->remove_directory(root_ / "dir"), kOk);
  EXPECT_TRUE((*team)->read(0, 10000).value_or("") == testing::content("team.bin", 0, 10000));
  EXPECT_TRUE((*nested)->read(0, 6000).value_or("") == testing::content("inner.bin", 0, 6000));
  EXPECT_FALSE(fs::exists(root_ / "team.bin"));
}

// A store of the first layout kept the files in its own "data" folder and
// the root's folder empty under the mount. The first load moves them into
// the folder, with their bytes, modes and times, beside what the user put
// there meanwhile; it happens once.
TEST_P(CloudFilesTest, AStoreOfTheFirstLayoutMovesIntoTheFolderOnce) {
  // Nothing may have the databases open while the test writes an old state into them. The registry
  // and its table exist already, because SetUp opened a platform on this state folder.
  provider_.reset();
  platform_.reset();
  // Has to be the id under which the provider starts, so that it meets the old entries instead of
  // registering a new root.
  const std::string id = fmt::format("Test!{}!{}", current_user_sid(), root_.filename().string());
  // The last value of the registry row below is this folder's name, which ties the root to its
  // store.
  const fs::path store = tmp_ / "state" / "roots" / "00112233aabbccdd";
  fs::create_directories(store / "data");
  auto sql = [](const fs::path& db, const std::string& text) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    // Freeing a null message is allowed by SQLite, so this needs no check.
    sqlite3_free(err);
    sqlite3_close(h);
  };
  sql(tmp_ / "state" / "registry.db",
      fmt::format("INSERT INTO roots VALUES('{}', 'Share', 'icon,0', '0.1.0', 1, 1, 1, NULL, '{}', "
                  "'00112233aabbccdd')",
                  id, root_.string()));
  const std::string whole = testing::content("whole.mov", 0, 9000);
  source_.add("whole.mov", 9000);
  source_.add("cloud.mov", 5000);
  // File times count in units of 100 ns, so the Unix seconds are multiplied by ten million.
  constexpr int64_t kTime = kUnixEpochFileTime + 1600000000LL * 10'000'000;
  // Writes one entry as the old layout kept it: in sync, not pinned, populated, and with no
  // attributes. `identity` is put in as SQL text, so a caller passes either NULL or a value with
  // its own quotes.
  auto row = [&](int id, int parent, const char* name, int dir, int placeholder, const char* identity,
                 uint64_t size, int mode) {
    return fmt::format(
        "INSERT INTO entries VALUES({}, {}, '{}', {}, {}, {}, 1, 0, 1, {}, 0, {}, {}, {}, {}, {});", id,
        parent, name, dir, placeholder, identity, size, kTime, kTime, kTime, kTime, mode);
  };
  // Entry 1 is the root, with 2 to 5 in it and 6 inside "photos", which is 5. The next free id is
  // therefore 7. "whole.mov" has a range over all its 9000 bytes, while "cloud.mov" has none and
  // so counts as not fetched.
  sql(store / "state.db",
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
      "CREATE TABLE entries(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL, is_dir "
      "INTEGER "
      "NOT NULL, placeholder INTEGER NOT NULL, identity BLOB, in_sync INTEGER NOT NULL, pin INTEGER NOT "
      "NULL, "
      "populated INTEGER NOT NULL, size INTEGER NOT NULL, attributes INTEGER NOT NULL, creation INTEGER NOT "
      "NULL, access INTEGER NOT NULL, write INTEGER NOT NULL, change INTEGER NOT NULL, mode INTEGER NOT NULL "
      "DEFAULT -1);"
      "CREATE TABLE ranges(entry INTEGER NOT NULL, start INTEGER NOT NULL, end INTEGER NOT NULL, "
      "PRIMARY KEY(entry, start)) WITHOUT ROWID;"
      "INSERT INTO meta VALUES('next_id', 7);" +
          row(1, 0, "", 1, 1, "NULL", 0, 0755) + row(2, 1, "mine.txt", 0, 0, "NULL", 10, 0640) +
          row(3, 1, "whole.mov", 0, 1, "'whole.mov'", 9000, 0444) +
          row(4, 1, "cloud.mov", 0, 1, "'cloud.mov'", 5000, 0444) +
          row(5, 1, "photos", 1, 0, "NULL", 0, 0700) + row(6, 5, "a.jpg", 0, 0, "NULL", 1, 0600) +
          "INSERT INTO ranges VALUES(3, 0, 9000);");
  // In the old layout a file is named after its entry's id, padded to 16 digits. Entry 4 gets no
  // file, since none of its bytes are there.
  std::ofstream(store / "data" / "0000000000000002") << "mine bytes";
  std::ofstream(store / "data" / "0000000000000003", std::ios::binary) << whole;
  std::ofstream(store / "data" / "0000000000000006") << "a";
  // Takes the name that entry 2 has in the store, so that the move meets a file it may not
  // overwrite.
  std::ofstream(root_ / "mine.txt") << "put here since";  // while the old program was away

  // The second pass expects exactly the same as the first. A move that ran again would show as
  // another numbered copy or as changed content.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "moved" : "opened again");
    open_platform();
    provider_ = std::make_unique<TestProvider>(platform_, root_, source_.port());
    if (GetParam() == Frontend::in_process) programs_ = std::make_unique<InProcessPrograms>(platform_);
    ASSERT_EQ(provider_->start(), kOk);
    EXPECT_FALSE(fs::exists(store / "data"));
    auto names = programs_->list(root_);
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names,
              (std::vector<std::string>{"cloud.mov", "mine (2).txt", "mine.txt", "photos", "whole.mov"}));
    // The file that was already in the folder keeps its name, and the one from the store gets the
    // number, with its own mode and time.
    EXPECT_EQ(programs_->read(root_ / "mine (2).txt", 0, 100).value_or("?"), "mine bytes");
    EXPECT_EQ(programs_->read(root_ / "mine.txt", 0, 100).value_or("?"), "put here since");
    EXPECT_EQ(programs_->read(root_ / "photos" / "a.jpg", 0, 100).value_or("?"), "a");
    auto mine = programs_->stat(root_ / "mine (2).txt");
    ASSERT_TRUE(mine);
    EXPECT_EQ(std::tuple(mine->mode, mine->mtime), std::tuple(0640u, int64_t{1600000000}));
    EXPECT_EQ(programs_->stat(root_ / "photos")->mode, 0700u);
    EXPECT_TRUE(programs_->read(root_ / "whole.mov", 0, 9000).value_or("") == whole);
    EXPECT_EQ(source_.served("whole.mov"), 0u);  // its bytes came along, not fetched again
    EXPECT_EQ(info_of(root_ / "whole.mov").file_identity, bytes("whole.mov"));
    EXPECT_EQ(programs_->stat(root_ / "whole.mov")->mtime, 1600000000);
    EXPECT_EQ(info_of(root_ / "cloud.mov").on_disk_data_size, 0);
    provider_->stop();
    struct stat st {};
    // With the provider stopped, the bare folder follows the same rule as for new stores: a
    // placeholder without its bytes has its full size and no permissions, and a whole one has its
    // own mode.
    ASSERT_EQ(::stat((root_ / "cloud.mov").c_str(), &st), 0);
    EXPECT_EQ(std::tuple(st.st_mode & 07777u, st.st_size), std::tuple(0u, off_t{5000}));
    ASSERT_EQ(::stat((root_ / "whole.mov").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777u, 0444u);
    provider_.reset();
    // The in-process programs hold the platform, so they go first and the next pass opens the
    // state folder alone.
    if (GetParam() == Frontend::in_process) programs_.reset();
    platform_.reset();
    detach_all_under(tmp_.path());
  }
}

// A read whose bytes the disk cannot take fails at once with ENOSPC, said
// once in the log; small files go on, freeing a file's bytes gives the space
// back, and the share reads again once there is room.
TEST_P(CloudFilesTest, AReadWhoseBytesCannotBeStoredFailsAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root";
  // A time-out far off keeps failing at once apart from waiting for it, however
  // slowly a loaded machine fills the disk.
  use_request_timeout(std::chrono::seconds(60));
  const fs::path small = tmp_ / "small";
  fs::create_directories(small);
  // Of the three files below, the one of 64 MiB cannot fit into these 24 MiB, while the one of 8
  // MiB can once the space is free again.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=24m"), 0) << std::strerror(errno);
  testing::MountReaper::watch(small);
  // Unmounts however the test ends. It is declared before the provider and therefore destroyed
  // after it. MNT_DETACH works even while something in there is still in use.
  struct Unmount {
    fs::path point;
    ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
  } unmount{small};
  const fs::path root = small / "Share";
  fs::create_directories(root);
  testing::MountReaper::watch(root);
  // A second provider on the same platform, for a root on the small file system. The state folder
  // stays on the ordinary disk, so only the file's own bytes run out of room.
  auto provider = std::make_unique<TestProvider>(platform_, root, source_.port());
  ASSERT_EQ(provider->start(), kOk);
  std::vector<PlaceholderCreateInfo> files;
  for (auto [name, size] :
       {std::pair{"big.mov", 64 * MiB}, {"mid.mov", 8 * MiB}, {"note.txt", uint64_t{52}}}) {
    source_.add(name, size);
    files.push_back(TestProvider::file(name, name, size));
  }
  ASSERT_EQ(platform_->create_placeholders(root, files), kOk);
  auto free_bytes = [&] {
    struct statvfs st {};
    ::statvfs(small.c_str(), &st);
    // f_bavail counts in units of f_frsize, so the product is in bytes.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  };

  test_support::LogCapture log("warn");
  const auto started = std::chrono::steady_clock::now();
  auto big = programs_->read(root / "big.mov", 0, 64 * MiB);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), ENOSPC);
  // Half of the time-out is 30 seconds. A read that had waited for a fetch to time out would take
  // at least twice as long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, request_timeout_ / 2) << "it waited for its time-out";
  // The second read fails in the same way and must not add a second message, which the count below
  // checks.
  EXPECT_EQ(programs_->read(root / "big.mov", 60 * MiB, 4096).error(), ENOSPC);
  const auto messages = log.messages();
  const auto told = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.find("big.mov") != std::string::npos && m.find("cannot be stored") != std::string::npos;
  });
  EXPECT_EQ(told, 1) << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(programs_->read(root / "note.txt", 0, 100).value_or("") == testing::content("note.txt", 0, 52));

  const uint64_t before = free_bytes();
  EXPECT_EQ(dehydrate(root / "big.mov"), kOk);
  // More than 8 MiB have come back, so that "mid.mov" is sure to fit in the read that follows.
  EXPECT_GT(free_bytes(), before + 8 * MiB);
  EXPECT_TRUE(programs_->read(root / "mid.mov", 0, 8 * MiB).value_or("") ==
              testing::content("mid.mov", 0, 8 * MiB));
  provider.reset();
}

// fsync says that a file is saved only when the share's own record of it is
// saved too.
TEST_P(InProcessTest, AnFsyncSaysWhetherTheSharesStateWasSaved) {
  start_with_files({});
  UserSession session(platform_, 4242);
  ASSERT_TRUE(session.create(root_ / "saved.txt", "bytes"));
  auto f = session.open(root_ / "saved.txt", true);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write(5, " more"));
  // Each transaction now fails to begin, as if the disk were full, while other statements go on.
  // The bytes of the file can be written, but the share's record of it cannot be committed.
  sqlite::set_fault_hook([](std::string_view sql) -> std::optional<int> {
    if (sql.starts_with("BEGIN")) return SQLITE_FULL;
    return std::nullopt;
  });
  auto full = f->sync();
  // Removed before the first check that could end the test, since the hook would otherwise stay in
  // force for later tests.
  sqlite::set_fault_hook(nullptr);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ENOSPC);
  // The failed attempt must not have dropped what was still to be saved: a second sync, with the
  // fault gone, has to succeed.
  EXPECT_TRUE(f->sync());
}

// Under a failure of any one system call of the share (and under a disk
// that stays full from some call on), no byte a program was told was saved
// is lost, and no read answers with other bytes than the source's.
TEST_P(InProcessTest, NoSavedByteIsLostUnderEveryFault) {
  constexpr uint64_t kTeam = 300000;
  start_with_files({{"team.bin", kTeam}});
  const std::string team = testing::content("team.bin", 0, kTeam);
  std::map<std::string, std::string> saved;
  // Two sweeps: one in which a single call fails with EIO, and one in which the disk is full from
  // some call on.
  for (bool persistent : {false, true}) {
    const int err = persistent ? ENOSPC : EIO;
    const int runs = file::sweep_faults(
        {.error = err, .persistent = persistent}, [&](const file::ScopedFaults::Plan& plan) {
          const std::string at = fmt::format("errno {} at call {}", err, plan.fail_at);
          // Done before the faults are switched on, so that each run starts with the file empty
          // and its read has to fetch and store all the bytes under the fault.
          EXPECT_EQ(dehydrate(root_ / "team.bin"), kOk) << at;  // each run fetches it anew
          // The name is different in each run, such as "ftrue-3.txt", and the content begins with
          // it. Files mixed up with each other would therefore show when they are read back.
          const std::string name = fmt::format("f{}-{}.txt", persistent, plan.fail_at);
          const std::string data = name + std::string(5000, 'x');
          bool told = false;
          std::string failed;
          {
            // Declared before the session, so the faults are still in force while the open file
            // and the session are closed.
            file::ScopedFaults faults(plan);
            UserSession session(platform_, 4242);
            if (session.create(root_ / name, data)) {
              auto f = session.open(root_ / name, true);
              // Only a successful sync is a promise. A file that was created without one may be
              // lost and is not recorded.
              told = f && f->sync();
            }
            auto read = session.read(root_ / "team.bin", 0, kTeam);
            // A failed read is allowed under a fault. One that succeeds has to return the right
            // bytes.
            if (read) {
              EXPECT_TRUE(*read == team) << at << ": other bytes than the source's";
            }
            failed = faults.failed_call();
          }
          if (told) saved[name] = data;
          // True when no call was made to fail, which means that the plan's call number lies past
          // the last call of this run.
          return failed.empty();
        });
    EXPECT_GT(runs, 5);
  }
  // Everything is opened anew, so that the saved files are read from what reached the disk and not
  // from the memory of the platform that wrote them.
  provider_.reset();
  platform_.reset();
  open_platform();
  provider_ = std::make_unique<TestProvider>(platform_, root_, source_.port());
  programs_ = std::make_unique<InProcessPrograms>(platform_);
  ASSERT_EQ(provider_->start(), kOk);
  for (const auto& [name, data] : saved)
    EXPECT_EQ(programs_->read(root_ / name, 0, 10000).value_or("?"), data) << name;
  // Makes sure that the loop above had files to check, as a sweep in which no sync ever succeeded
  // would prove nothing.
  EXPECT_GT(saved.size(), 5u);
  EXPECT_TRUE(programs_->read(root_ / "team.bin", 0, kTeam).value_or("") == team);
}

TEST_P(CloudFilesTest, AFolderHoldingWhatCannotJoinIsNotConnected) {
  ASSERT_EQ(provider_->start(), kOk);
  provider_->stop();
  std::ofstream(root_ / "mine.txt") << "mine";
  // A symbolic link that leads out of the root is something the share cannot take in. The provider
  // is refused with nothing mounted, and both the link and the user's file stay as they were.
  fs::create_directory_symlink("/etc", root_ / "elsewhere");
  EXPECT_EQ(provider_->start(), kErrorDirNotEmpty);
  EXPECT_TRUE(fuse_mounts_under(tmp_.path()).empty());
  EXPECT_TRUE(fs::is_symlink(root_ / "elsewhere"));
  std::ifstream in(root_ / "mine.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "mine");
}

// Modes as programs set them; the pin attribute set on a read-only file,
// listed only while it says something, and removed by rsync -X's way.
TEST_P(CloudFilesTest, ModesAndThePinAttributeAreThePrograms) {
  start_with_files({{"clip.mov", 8192}});
  ASSERT_TRUE(programs_->create(root_ / "run.sh", "#!/bin/sh\n"));
  ASSERT_TRUE(programs_->chmod(root_ / "run.sh", 0755));
  EXPECT_EQ(programs_->stat(root_ / "run.sh")->mode, 0755u);
  ASSERT_TRUE(programs_->chmod(root_ / "run.sh", 0500));
  // Mode 0500 has no write bit, and the layer checks that itself, so the write fails on both
  // frontends.
  EXPECT_EQ(programs_->write(root_ / "run.sh", 0, "x").error(), EACCES);
  // The read-only attribute and the write bits follow each other.
  ASSERT_EQ(platform_->set_file_attributes(root_ / "clip.mov", kAttributeReadonly), kOk);
  EXPECT_EQ(programs_->stat(root_ / "clip.mov")->mode, 0444u);

  // Reading the attribute always gives a text for a placeholder, "unspecified" when no pin is set,
  // even while the list of attributes leaves it out.
  auto pin = [&] { return programs_->getxattr(root_ / "clip.mov", "user.rovuvirod.pin").value_or("?"); };
  auto listed = [&] {
    auto names = programs_->listxattr(root_ / "clip.mov").value_or(std::vector<std::string>{});
    return std::find(names.begin(), names.end(), "user.rovuvirod.pin") != names.end();
  };
  EXPECT_FALSE(listed());
  // The file is read-only since the change of attributes above, and the pin can be set all the
  // same, as it is not part of the content.
  ASSERT_TRUE(programs_->setxattr(root_ / "clip.mov", "user.rovuvirod.pin", "pinned"));
  EXPECT_EQ(pin(), "pinned");
  EXPECT_TRUE(listed());
  EXPECT_TRUE(programs_->removexattr(root_ / "clip.mov", "user.rovuvirod.pin"));
  EXPECT_EQ(pin(), "unspecified");
  EXPECT_FALSE(listed());
  // Removing a pin that is not set gives ENODATA, the usual answer for a missing attribute. The
  // placeholder mark belongs to the layer, so no program may remove it.
  EXPECT_EQ(programs_->removexattr(root_ / "clip.mov", "user.rovuvirod.pin").error(), ENODATA);
  EXPECT_EQ(programs_->removexattr(root_ / "clip.mov", "user.rovuvirod.placeholder").error(), EPERM);
}

// Only one value, so these tests do not run on the mount, where their hooks on this process's
// calls would not stand for what a program does.
INSTANTIATE_TEST_SUITE_P(Frontends, InProcessTest, ::testing::Values(Frontend::in_process),
                         [](const auto&) { return "InProcess"; });

// The last argument turns the parameter into the end of the test's name. GoogleTest requires these
// names to be unique and to have only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Frontends, CloudFilesTest, ::testing::Values(Frontend::in_process, Frontend::mount),
                         [](const auto& info) {
                           return info.param == Frontend::mount ? "Mount" : "InProcess";
                         });

}  // namespace
}  // namespace rovuvirod::platform::cloudfiles
