#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

#include "file_io.h"
#include "gc.h"
#include "group_reader.h"
#include "meta/kv.h"
#include "pair_writer.h"
#include "prefetch.h"
#include "rovuvirod/blobstore/api.h"
#include "rovuvirod/blobstore/entry_state.h"
#include "rovuvirod/blobstore/outboard.h"
#include "rovuvirod/blobstore/remote.h"
#include "rovuvirod/blobstore/transfer_error.h"
#include "rovuvirod/crypto/blake3.h"
#include "rovuvirod/platform/file_faults.h"
#include "rovuvirod/platform/file_syscalls.h"
#include "rovuvirod/testing/coro_steps.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"
#include "tree_hash.h"

namespace rovuvirod::blobstore {
namespace {

namespace fs = std::filesystem;
namespace pf = platform::file;

std::vector<uint8_t> data_of(uint64_t size, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}
Hash hash_of(const std::vector<uint8_t>& d) {
  return Hash{crypto::blake3::hash(d)};
}
ChunkRanges R(std::vector<uint64_t> b) {
  return *ChunkRanges::from_boundaries(std::move(b));
}

using test_support::run_to_end;

void write_file(const fs::path& p, const std::vector<uint8_t>& d) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The real system calls with the entries `edit` replaces, in force for one scope.
class ScopedOps {
 public:
  explicit ScopedOps(void (*edit)(pf::Syscalls&)) : table_(edited(edit)), installed_(table_) {}

 private:
  static pf::Syscalls edited(void (*edit)(pf::Syscalls&)) {
    pf::Syscalls table = pf::real_syscalls();
    edit(table);
    return table;
  }
  pf::Syscalls table_;
  pf::ScopedSyscalls installed_;
};

std::unexpected<pf::OsError> os_failure(int code) {
  return std::unexpected(pf::OsError{code});
}

struct Progress {
  std::vector<std::string> items;
  std::shared_ptr<TempTag> tag;
  std::optional<Error> error;
};

asio::awaitable<Progress> drain(common::async::Receiver<ImportProgress> rx) {
  Progress p;
  while (auto item = co_await rx.recv()) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ImportProgress::Copying>)
            p.items.push_back("Copying " + std::to_string(v.offset));
          if constexpr (std::is_same_v<T, ImportProgress::SizeKnown>)
            p.items.push_back("SizeKnown " + std::to_string(v.size));
          if constexpr (std::is_same_v<T, ImportProgress::CopyComplete>) p.items.push_back("CopyComplete");
          if constexpr (std::is_same_v<T, ImportProgress::Hashing>)
            p.items.push_back("Hashing " + std::to_string(v.offset));
          if constexpr (std::is_same_v<T, ImportProgress::Finished>)
            p.tag = v.tag, p.items.push_back("Finished");
          if constexpr (std::is_same_v<T, ImportProgress::Failed>)
            p.error = v.error, p.items.push_back("Failed");
        },
        item->v);
  }
  co_return p;
}

class StoreTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  std::unique_ptr<Store> store;

  StoreOptions options() {
    StoreOptions o = store_options(dir / "store");
    o.gc.reset();
    o.threads = 3;
    return o;
  }
  void open(StoreOptions o) {
    store.reset();
    auto s = Store::open(dir / "store" / "blobs.db", std::move(o));
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);
  }
  void open() { open(options()); }
  const StoreClient& client() { return store->client(); }
  fs::path data_dir() { return dir / "store" / "data"; }

  Progress add_bytes(const std::vector<uint8_t>& d) {
    return run_to_end([&]() -> asio::awaitable<Progress> {
      ImportBytes req{Bytes(d)};
      auto rx = co_await blobs::add_bytes(client(), std::move(req));
      co_return co_await drain(std::move(rx));
    });
  }
  Progress add_file(const fs::path& p, PathImportMode mode) {
    return run_to_end([&]() -> asio::awaitable<Progress> {
      ImportPathRequest req{p, mode};
      auto rx = co_await blobs::add_file(client(), std::move(req));
      co_return co_await drain(std::move(rx));
    });
  }
  Result<Bytes> get(const Hash& h) {
    return run_to_end(
        [&]() -> asio::awaitable<Result<Bytes>> { co_return co_await blobs::get_bytes(client(), h); });
  }
  BlobStatus status(const Hash& h) {
    return *run_to_end(
        [&]() -> asio::awaitable<CallResult<BlobStatus>> { co_return co_await blobs::status(client(), h); });
  }
  Bitfield observe(const Hash& h) {
    return *run_to_end([&]() -> asio::awaitable<CallResult<Bitfield>> {
      co_return co_await blobs::observe_first(client(), h);
    });
  }
  // The error of an export to `target`, none when it ended with Done.
  std::optional<Error> export_to(const Hash& h, const fs::path& target, PathExportMode mode) {
    return run_to_end([&]() -> asio::awaitable<std::optional<Error>> {
      ExportPathRequest req{h, mode, target};
      auto rx = co_await blobs::export_to_path(client(), std::move(req));
      std::optional<Error> err;
      bool done = false;
      while (auto item = co_await rx.recv()) {
        if (auto* f = std::get_if<ExportPathProgress::Failed>(&item->v)) err = f->error;
        if (std::holds_alternative<ExportPathProgress::Done>(item->v)) done = true;
      }
      if (!err && !done) err = Error{ErrorKind::internal, "no Done"};
      co_return err;
    });
  }
  void wait_idle() {
    ASSERT_TRUE(run_to_end(
        [&]() -> asio::awaitable<CallResult<void>> { co_return co_await blobs::wait_idle(client()); }));
  }
  // Imports the chunks `sel` of `data` as a peer's verified stream would bring them.
  Status import_ranges(const std::vector<uint8_t>& data, const ChunkRanges& sel) {
    auto ob = outboard::create_in_memory(data);
    MemReader obr(ob.outboard), dr(data);
    stream::Exporter ex(data.size(), ob.root, obr, dr, sel);
    std::vector<BaoChunkItem> items;
    while (auto item = ex.next()) {
      if (auto* p = std::get_if<EncodedItem::Parent>(&item->v)) items.push_back({*p});
      if (auto* l = std::get_if<EncodedItem::Leaf>(&item->v)) items.push_back({*l});
    }
    return run_to_end([&]() -> asio::awaitable<Status> {
      auto imp = co_await blobs::import_bao(client(), ob.root, data.size(), 8);
      for (auto& i : items) co_await imp.items.send(std::move(i));
      imp.items.reset();
      auto r = co_await imp.result.recv();
      if (!r) co_return std::unexpected(Error{ErrorKind::internal, "no result"});
      co_return *r;
    });
  }
};

TEST_F(StoreTest, OpenCreatesOwnerOnlyFoldersAndTheDatabase) {
  open();
  for (auto p : {dir / "store", dir / "store" / "data", dir / "store" / "temp"}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  struct stat st;
  ASSERT_EQ(::stat((dir / "store" / "blobs.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, ImportBytesKeepsSmallBlobsInlineAndLargeOnesInFiles) {
  open();
  struct Case {
    uint64_t size;
    bool data_file, outboard_file;
  } cases[] = {{0, false, false},    {1000, false, false},  {16384, false, false},
               {16385, true, false}, {100000, true, false}, {4210688 + 16384 * 2, true, true}};
  for (const auto& c : cases) {
    auto d = data_of(c.size, static_cast<uint32_t>(c.size));
    auto p = add_bytes(d);
    ASSERT_TRUE(p.tag) << c.size << " " << (p.error ? p.error->message : "");
    EXPECT_EQ(p.tag->hash(), hash_of(d));
    auto back = get(hash_of(d));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(std::equal(d.begin(), d.end(), back->data())) << c.size;
    if (c.size == 0) continue;  // the empty blob is never recorded
    EXPECT_EQ(status(hash_of(d)), (BlobStatus{BlobStatus::Kind::complete, c.size}));
    EXPECT_EQ(fs::exists(paths::data_path(data_dir(), hash_of(d))), c.data_file) << c.size;
    EXPECT_EQ(fs::exists(paths::outboard_path(data_dir(), hash_of(d))), c.outboard_file) << c.size;
  }
  // Everything survives a restart.
  open();
  auto d = data_of(100000, 100000);
  EXPECT_TRUE(get(hash_of(d)));
  EXPECT_EQ(observe(hash_of(d)), Bitfield::complete(100000));
}

// Pairs gathered into a few small blocks, with blocks evicted while their
// ancestors' slots are still to come, land exactly where a direct write
// puts them.
TEST(PairWriter, GatheredWritesMatchTheDirectOutboard) {
  test_support::TempDir dir;
  struct Geometry {
    size_t slots, blocks;
  } geometries[] = {{1, 1}, {4, 2}, {3, 1}, {1024, 8}};
  for (uint64_t size : {uint64_t{16385}, uint64_t{49152}, uint64_t{16384} * 37 + 5, uint64_t{16384} * 300}) {
    const auto data = data_of(size, static_cast<uint32_t>(size));
    const auto expected = outboard::create_in_memory(data);
    for (const auto& g : geometries) {
      const auto path = dir.path() / "ob";
      auto file =
          StoreFile::open(path, StoreFile::read | StoreFile::write | StoreFile::create | StoreFile::truncate);
      ASSERT_TRUE(file);
      PairWriter pairs(*file, g.slots, g.blocks);
      outboard::BuildIo io;
      io.view = [&](uint64_t offset, size_t len) -> Result<std::span<const uint8_t>> {
        return std::span<const uint8_t>(data).subspan(offset, len);
      };
      io.write_pair = [&](uint64_t pos, std::span<const uint8_t, 64> pair) { return pairs.write(pos, pair); };
      auto root = outboard::build(size, io);
      ASSERT_TRUE(root);
      ASSERT_TRUE(pairs.flush());
      EXPECT_EQ(*root, expected.root);
      std::ifstream in(path, std::ios::binary);
      std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(written, expected.outboard) << size << " " << g.slots << "x" << g.blocks;
    }
  }
}

TEST_F(StoreTest, ImportProgressItems) {
  open();
  EXPECT_EQ(add_bytes(data_of(16385)).items,
            (std::vector<std::string>{"SizeKnown 16385", "CopyComplete", "Hashing 0", "Hashing 16384",
                                      "Finished"}));
  auto p = run_to_end([&]() -> asio::awaitable<Progress> {
    auto tx_rx = co_await blobs::add_stream(client(), {});
    auto tx = std::move(tx_rx.first);
    auto rx = std::move(tx_rx.second);
    auto d = data_of(20000);
    ImportStreamUpdate first{Bytes::copy_from(std::span(d).first(10000))};
    ImportStreamUpdate second{Bytes::copy_from(std::span(d).subspan(10000))};
    ImportStreamUpdate end{std::nullopt};
    co_await tx.send(std::move(first));
    co_await tx.send(std::move(second));
    co_await tx.send(std::move(end));
    co_return co_await drain(std::move(rx));
  });
  EXPECT_EQ(p.items, (std::vector<std::string>{"Copying 10000", "SizeKnown 20000", "CopyComplete",
                                               "Hashing 0", "Hashing 16384", "Finished"}));
  auto cut = run_to_end([&]() -> asio::awaitable<Progress> {
    auto tx_rx = co_await blobs::add_stream(client(), {});
    auto tx = std::move(tx_rx.first);
    auto rx = std::move(tx_rx.second);
    ImportStreamUpdate abc{Bytes::copy_from(std::string_view("abc"))};
    co_await tx.send(std::move(abc));
    tx.reset();  // no End
    co_return co_await drain(std::move(rx));
  });
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->kind, ErrorKind::out_of_range);
}

TEST_F(StoreTest, ImportPathModesAndRefusals) {
  open();
  auto big = data_of(3 << 20);
  write_file(dir / "big.bin", big);
  fs::create_directories(dir / "folder");
  struct Case {
    fs::path path;
    std::string error;
  } refusals[] = {{"relative.bin", "path must be absolute"},
                  {dir / "folder", "path is not a file or symlink"}};
  for (const auto& c : refusals) {
    auto p = add_file(c.path, PathImportMode::copy);
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->message, c.error);
    EXPECT_EQ(p.items, std::vector<std::string>{"Failed"});  // no Finished, no hash
  }
  EXPECT_TRUE(fs::is_empty(data_dir()));
  {
    ScopedOps ops([](pf::Syscalls& t) {
      t.ficlone = [](pf::NativeFile, pf::NativeFile) -> pf::OsResult<void> { return os_failure(EOPNOTSUPP); };
    });
    auto p = add_file(dir / "big.bin", PathImportMode::copy);
    ASSERT_TRUE(p.tag);
    std::vector<std::string> head(p.items.begin(), p.items.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{"SizeKnown 3145728", "Copying 0", "Copying 1048576",
                                              "Copying 2097152", "CopyComplete"}));
    wait_idle();  // the store's threads are done with the table before it goes
  }
  {
    // Where the file system clones, nothing is copied by hand.
    static std::atomic<int> clones;
    clones = 0;
    ScopedOps ops([](pf::Syscalls& t) {
      t.ficlone = [](pf::NativeFile dst, pf::NativeFile src) -> pf::OsResult<void> {
        ++clones;
        std::vector<uint8_t> buf(1 << 16);
        for (uint64_t off = 0;;) {
          size_t n = ROVU_TRY(pf::real_syscalls().pread(src, buf, off));
          if (n == 0) return {};
          if (pf::real_syscalls().pwrite(dst, std::span(buf).first(n), off) != n) return os_failure(EIO);
          off += n;
        }
      };
    });
    auto other = data_of(1 << 20, 9);
    write_file(dir / "other.bin", other);
    auto p = add_file(dir / "other.bin", PathImportMode::copy);
    ASSERT_TRUE(p.tag);
    EXPECT_EQ(clones.load(), 1);
    EXPECT_EQ(std::count_if(p.items.begin(), p.items.end(), [](auto& s) { return s.starts_with("Copying"); }),
              0);
    EXPECT_TRUE(get(hash_of(other)));
    wait_idle();
  }
  auto ref = data_of(40000, 3);
  write_file(dir / "ref.bin", ref);
  auto p = add_file(dir / "ref.bin", PathImportMode::try_reference);
  ASSERT_TRUE(p.tag);
  EXPECT_FALSE(fs::exists(paths::data_path(data_dir(), hash_of(ref))));
  EXPECT_TRUE(get(hash_of(ref)));
}

TEST_F(StoreTest, ExportOfAFileReadsAheadAndFailsOnlyWhereTheFileEnds) {
  open();
  auto d = data_of(200000, 21);  // 13 chunk groups
  write_file(dir / "ext.bin", d);
  ASSERT_TRUE(add_file(dir / "ext.bin", PathImportMode::try_reference).tag);
  auto export_all = [&] {
    return run_to_end([&]() -> asio::awaitable<std::pair<uint64_t, std::string>> {
      auto rx = co_await blobs::export_bao(client(), hash_of(d), ChunkRanges::all());
      std::pair<uint64_t, std::string> got;
      while (auto item = co_await rx.recv()) {
        if (auto* l = std::get_if<EncodedItem::Leaf>(&item->v)) got.first += l->data.size();
        if (auto* e = std::get_if<EncodeError>(&item->v)) got.second = e->message();
      }
      co_return got;
    });
  };
  static std::atomic<int> reads;
  reads = 0;
  ScopedOps ops([](pf::Syscalls& t) {
    t.pread = [](pf::NativeFile f, std::span<uint8_t> out, uint64_t off) {
      ++reads;
      return pf::real_syscalls().pread(f, out, off);
    };
  });
  EXPECT_EQ(export_all(), (std::pair<uint64_t, std::string>(200000, "")));
  EXPECT_LE(reads.load(), 4) << "reads of 16, 32, 64 and the last 83 KiB";
  // Cut inside group 6: the groups before it still go out.
  fs::resize_file(dir / "ext.bin", 100000);
  EXPECT_EQ(export_all(), (std::pair<uint64_t, std::string>(6 * 16384, "Io(failed to fill whole buffer)")));
}

// Every group's value is its subtree's chaining value and its bytes are the
// file's, through a file of several rings of runs (2 MiB each where bytes
// are kept, the last group short), also when the asker goes back to a run it
// left or skips ahead, within what the helper has read and beyond it; a
// file shorter than said fails from its first group that is not whole.
TEST(GroupReader, ValuesAndBytesOfEveryGroupAcrossWindows) {
  test_support::TempDir tmp;
  auto d = data_of((5 << 20) + 700, 24);
  write_file(tmp.path() / "f", d);
  auto file = std::make_shared<const StoreFile>(*StoreFile::open(tmp.path() / "f", StoreFile::read));
  const uint64_t groups = d.size() / 16384 + 1;
  auto expected = [&](uint64_t g) {
    const size_t at = static_cast<size_t>(g * 16384), n = std::min<size_t>(16384, d.size() - at);
    return std::make_pair(Hash{crypto::blake3::hash_subtree(g * 16, std::span(d).subspan(at, n), false)},
                          std::vector<uint8_t>(d.begin() + static_cast<std::ptrdiff_t>(at),
                                               d.begin() + static_cast<std::ptrdiff_t>(at + n)));
  };
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "bytes kept" : "values only");
    GroupReader reader(file, d.size(), keep);
    std::vector<uint64_t> order;
    for (uint64_t g = 0; g < groups; ++g) order.push_back(g);
    order.insert(order.end(), {3, 200, 130, groups - 1});  // back, ahead, back, ahead
    order.insert(order.end(), {0, 20, 10, 60, 61, 59});    // ahead within reach, back, ...
    for (uint64_t g : order) {
      const auto [value, bytes] = expected(g);
      if (keep) {
        auto got = reader.group(g);
        ASSERT_TRUE(got) << g;
        EXPECT_EQ(got->value, value) << g;
        EXPECT_TRUE(
            std::equal(bytes.begin(), bytes.end(), got->bytes.data(), got->bytes.data() + got->bytes.size()))
            << g;
        EXPECT_EQ(got->bytes.size(), bytes.size()) << g;
      } else {
        auto got = reader.value(g);
        ASSERT_TRUE(got) << g;
        EXPECT_EQ(*got, value) << g;
      }
    }
  }
  GroupReader beyond(file, d.size() + 40000, true);  // said to be longer than it is
  for (uint64_t g = 0; g < groups + 2; ++g) {
    auto got = beyond.group(g);
    if (g + 1 < groups) {
      EXPECT_TRUE(got) << g;
    } else {
      ASSERT_FALSE(got) << g;
      EXPECT_EQ(got.error().message, "failed to fill whole buffer");
    }
  }
}

// Blocks come in file order, the last one short, then none; a reader that
// leaves early stops the thread even while it waits for room.
TEST(Prefetch, BlocksInOrderAndAnEarlyStop) {
  test_support::TempDir tmp;
  auto d = data_of(5 * 4096 + 100, 23);
  write_file(tmp.path() / "f", d);
  auto file = std::make_shared<const StoreFile>(*StoreFile::open(tmp.path() / "f", StoreFile::read));
  {
    Prefetch ahead(file, 4096, d.size() + 4096, 4096, 2);  // asks past the end
    std::vector<uint8_t> got;
    while (auto block = ahead.next()) {
      if (!*block) break;
      EXPECT_EQ((*block)->offset, 4096 + got.size());
      got.insert(got.end(), (*block)->bytes.data(), (*block)->bytes.data() + (*block)->bytes.size());
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), d.begin() + 4096, d.end()));
    EXPECT_EQ(got.size(), d.size() - 4096);
  }
  {
    Prefetch ahead(file, 0, d.size(), 4096, 1);
    ASSERT_TRUE(ahead.next());
  }
}

// A large file is read and hashed on two threads, by the import and by an
// export of all of it: the hash and the outboard are those of one plain
// pass, every byte goes out, a file cut short fails only where its bytes
// end (also inside or at the edge of what was read ahead), and a changed
// byte fails the export at its chunk group, with every group before it out.
TEST_F(StoreTest, LargeFilesAreHashedOnTwoThreads) {
  open();
  const uint64_t size = (9 << 20) + 5000;
  auto d = data_of(size, 22);
  write_file(dir / "large.bin", d);
  auto p = add_file(dir / "large.bin", PathImportMode::try_reference);
  ASSERT_TRUE(p.tag);
  EXPECT_EQ(p.tag->hash(), hash_of(d));
  auto ob = outboard::create_in_memory(d);
  EXPECT_TRUE(read_file(paths::outboard_path(data_dir(), hash_of(d))) == ob.outboard);
  auto export_all = [&] {
    return run_to_end([&]() -> asio::awaitable<std::pair<std::vector<uint8_t>, std::string>> {
      auto rx = co_await blobs::export_bao(client(), hash_of(d), ChunkRanges::all());
      std::pair<std::vector<uint8_t>, std::string> got;
      while (auto item = co_await rx.recv()) {
        if (auto* l = std::get_if<EncodedItem::Leaf>(&item->v)) {
          EXPECT_EQ(l->offset, got.first.size());
          got.first.insert(got.first.end(), l->data.data(), l->data.data() + l->data.size());
        }
        if (auto* e = std::get_if<EncodeError>(&item->v)) got.second = e->message();
      }
      co_return got;
    });
  };
  auto whole = export_all();
  EXPECT_EQ(whole.second, "");
  EXPECT_TRUE(whole.first == d);
  const uint64_t changed = (5 << 20) + 20000;  // in group 321
  {
    auto bad = d;
    bad[changed] ^= 1;
    write_file(dir / "large.bin", bad);
    auto got = export_all();
    EXPECT_EQ(got.first.size(), changed / 16384 * 16384);
    EXPECT_TRUE(std::equal(got.first.begin(), got.first.end(), d.begin()));
    EXPECT_EQ(got.second, "LeafHashMismatch(" + std::to_string(changed / 16384 * 16) + ")");
    // The file no longer holds the blob, which was only there: the store no
    // longer offers it.
    EXPECT_EQ(status(hash_of(d)).kind, BlobStatus::Kind::not_found);
  }
  for (uint64_t cut : {uint64_t{7 << 20}, uint64_t{6 << 20} + 100}) {
    write_file(dir / "large.bin", d);
    ASSERT_TRUE(add_file(dir / "large.bin", PathImportMode::try_reference).tag);
    fs::resize_file(dir / "large.bin", cut);
    auto got = export_all();
    EXPECT_EQ(got.first.size(), cut / 16384 * 16384) << cut;
    EXPECT_TRUE(std::equal(got.first.begin(), got.first.end(), d.begin())) << cut;
    EXPECT_EQ(got.second, "Io(failed to fill whole buffer)") << cut;
    EXPECT_EQ(status(hash_of(d)).kind, BlobStatus::Kind::not_found) << cut;
  }
}

// Items that arrive together are written together: the leaves, size slots
// and parents of all their batches lie end to end in their files, so the
// import costs a call per file, not three per batch; the blob reads back whole.
TEST_F(StoreTest, ImportWritesARunOfBatchesInOneCallPerFile) {
  open();
  auto d = data_of(30 * 16384, 30);  // 30 groups: 59 items, 15 batches
  auto ob = outboard::create_in_memory(d);
  MemReader obr(ob.outboard), dr(d);
  stream::Exporter ex(d.size(), ob.root, obr, dr, ChunkRanges::all());
  std::vector<BaoChunkItem> items;
  while (auto item = ex.next()) {
    if (auto* p = std::get_if<EncodedItem::Parent>(&item->v)) items.push_back({*p});
    if (auto* l = std::get_if<EncodedItem::Leaf>(&item->v)) items.push_back({*l});
  }
  ASSERT_EQ(items.size(), 59u);
  static std::atomic<int> writes;
  writes = 0;
  ScopedOps ops([](pf::Syscalls& t) {
    t.pwrite = [](pf::NativeFile f, std::span<const uint8_t> in, uint64_t off) {
      ++writes;
      return pf::real_syscalls().pwrite(f, in, off);
    };
    t.pwritev = [](pf::NativeFile f, std::span<const std::span<const uint8_t>> pieces, uint64_t off) {
      ++writes;
      return pf::real_syscalls().pwritev(f, pieces, off);
    };
  });
  auto r = run_to_end([&]() -> asio::awaitable<Status> {
    auto imp = co_await blobs::import_bao(client(), ob.root, d.size(), 64);
    co_await imp.items.send_many(items);  // one run: every item under one wake-up
    imp.items.reset();
    auto result = co_await imp.result.recv();
    if (!result) co_return std::unexpected(Error{ErrorKind::internal, "no result"});
    co_return *result;
  });
  ASSERT_TRUE(r) << r.error().message;
  // Data, sizes and outboard once for the run and once for the last batch,
  // which ends with the stream; the size slot of the move from memory to
  // files. Batch by batch it took 45 calls.
  EXPECT_LE(writes.load(), 7);
  auto back = get(ob.root);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(std::ranges::equal(back->span(), d));
}

TEST(FileWrites, PiecesSurviveShortAndInterruptedWrites) {
  test_support::TempDir dir;
  // At most three bytes a call, and every other call interrupted.
  static int calls;
  calls = 0;
  ScopedOps ops([](pf::Syscalls& t) {
    t.pwritev = [](pf::NativeFile f, std::span<const std::span<const uint8_t>> pieces,
                   uint64_t off) -> pf::OsResult<size_t> {
      if (++calls % 2 == 0) return os_failure(EINTR);
      std::vector<uint8_t> head;
      for (size_t i = 0; i < pieces.size() && head.size() < 3; ++i)
        head.insert(head.end(), pieces[i].begin(),
                    pieces[i].begin() + std::min<size_t>(pieces[i].size(), 3 - head.size()));
      return pf::real_syscalls().pwrite(f, head, off);
    };
  });
  auto f = StoreFile::open(dir / "f", StoreFile::read | StoreFile::write | StoreFile::create);
  ASSERT_TRUE(f);
  const std::string parts[] = {"ab", "", "cdefg", "h", "", "ijklmnop"};
  std::vector<std::span<const uint8_t>> pieces;
  for (auto& p : parts) pieces.push_back({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
  ASSERT_TRUE(f->write_all_at(5, pieces));
  std::vector<uint8_t> back(21);
  ASSERT_TRUE(f->read_exact_at(0, back));
  EXPECT_EQ(std::string(back.begin() + 5, back.end()), "abcdefghijklmnop");
  EXPECT_EQ(f->len().value_or(0), 21u);
}

TEST_F(StoreTest, ExportPathCopyReferenceAndRefusals) {
  open();
  auto d = data_of(50000, 5);
  ASSERT_TRUE(add_bytes(d).tag);
  auto export_to = [&](const fs::path& target, PathExportMode mode) {
    return StoreTest::export_to(hash_of(d), target, mode);
  };
  EXPECT_FALSE(export_to(dir / "out" / "copy.bin", PathExportMode::copy));
  EXPECT_EQ(read_file(dir / "out" / "copy.bin"), d);
  EXPECT_EQ(export_to("rel.bin", PathExportMode::copy)->message, "path is not absolute");
  // Handing the owned file over moves it; the entry then points at the target.
  EXPECT_FALSE(export_to(dir / "moved.bin", PathExportMode::try_reference));
  EXPECT_FALSE(fs::exists(paths::data_path(data_dir(), hash_of(d))));
  EXPECT_EQ(read_file(dir / "moved.bin"), d);
  // Exporting onto the blob's own file would empty it: refused, file intact.
  auto same = export_to(dir / "moved.bin", PathExportMode::copy);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->message, "export target is the blob's own file");
  EXPECT_EQ(read_file(dir / "moved.bin"), d);
  open();
  EXPECT_TRUE(get(hash_of(d)));
}

// An export copies a referenced file only as far as it is still the blob:
// what streams out is hashed, a changed file fails the export with nothing
// at the target, and the blob, whose only copy it was, leaves the store.
TEST_F(StoreTest, AnExportOfAChangedReferencedFileFailsWholeAndDropsTheBlob) {
  open();
  const auto d = data_of((3 << 20) + 7, 9);
  write_file(dir / "ref.bin", d);
  ASSERT_TRUE(add_file(dir / "ref.bin", PathImportMode::try_reference).tag);
  ASSERT_FALSE(fs::exists(paths::data_path(data_dir(), hash_of(d))));
  EXPECT_FALSE(export_to(hash_of(d), dir / "before.bin", PathExportMode::copy));
  EXPECT_EQ(read_file(dir / "before.bin"), d);

  auto changed = d;
  changed[(2 << 20) + 5] ^= 0x40;
  write_file(dir / "ref.bin", changed);
  auto refused = export_to(hash_of(d), dir / "after.bin", PathExportMode::copy);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, (dir / "ref.bin").string() + " no longer holds the blob's bytes");
  EXPECT_EQ(refused->kind, ErrorKind::corrupt);
  EXPECT_FALSE(fs::exists(dir / "after.bin"));
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".export")) << e.path();
  EXPECT_EQ(status(hash_of(d)).kind, BlobStatus::Kind::not_found);
  // An earlier export is left as it was.
  EXPECT_TRUE(export_to(hash_of(d), dir / "before.bin", PathExportMode::copy));
  EXPECT_EQ(read_file(dir / "before.bin"), d);

  // A file that went is dropped alike.
  const auto g = data_of((1 << 20) + 9, 12);
  write_file(dir / "gone.bin", g);
  ASSERT_TRUE(add_file(dir / "gone.bin", PathImportMode::try_reference).tag);
  fs::remove(dir / "gone.bin");
  auto gone = export_to(hash_of(g), dir / "gone.out", PathExportMode::copy);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->message, (dir / "gone.bin").string() + " no longer holds the blob's bytes");
  EXPECT_EQ(gone->kind, ErrorKind::corrupt);
  EXPECT_FALSE(fs::exists(dir / "gone.out"));
  EXPECT_EQ(status(hash_of(g)).kind, BlobStatus::Kind::not_found);

  // A file that grew still holds the blob in its first bytes.
  write_file(dir / "ref.bin", d);
  ASSERT_TRUE(add_file(dir / "ref.bin", PathImportMode::try_reference).tag);
  auto longer = d;
  longer.push_back(1);
  write_file(dir / "ref.bin", longer);
  EXPECT_FALSE(export_to(hash_of(d), dir / "grown.bin", PathExportMode::copy));
  EXPECT_EQ(read_file(dir / "grown.bin"), d);

  // A blob referenced from two files loses only the changed one; the next
  // export comes from the other.
  const auto e = data_of((1 << 20) + 3, 10);
  write_file(dir / "a.bin", e);
  write_file(dir / "b.bin", e);
  ASSERT_TRUE(add_file(dir / "a.bin", PathImportMode::try_reference).tag);
  ASSERT_TRUE(add_file(dir / "b.bin", PathImportMode::try_reference).tag);
  write_file(dir / "a.bin", data_of((1 << 20) + 3, 11));
  EXPECT_TRUE(export_to(hash_of(e), dir / "e1.bin", PathExportMode::copy));
  EXPECT_EQ(status(hash_of(e)).kind, BlobStatus::Kind::complete);
  EXPECT_FALSE(export_to(hash_of(e), dir / "e2.bin", PathExportMode::copy));
  EXPECT_EQ(read_file(dir / "e2.bin"), e);
}

// A changed file the store cannot take out of the blob's entry is not said
// to be dropped: the log says the store still names it.
TEST_F(StoreTest, AChangedFileTheStoreCannotDropIsNotSaidToBeDropped) {
  open();
  const auto d = data_of((3 << 20) + 7, 4);
  write_file(dir / "ref.bin", d);
  ASSERT_TRUE(add_file(dir / "ref.bin", PathImportMode::try_reference).tag);
  wait_idle();
  auto changed = d;
  changed[1 << 20] ^= 0x01;
  write_file(dir / "ref.bin", changed);
  kv::fault_hook() = [](const kv::FaultPoint& p) -> std::optional<std::string> {
    if (p.op == "remove" && p.table == "blobs-0") return "the disk refused";
    return std::nullopt;
  };
  test_support::LogCapture log("warn");
  auto refused = export_to(hash_of(d), dir / "after.bin", PathExportMode::copy);
  kv::fault_hook() = nullptr;
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, ErrorKind::corrupt);
  const std::string said = (dir / "ref.bin").string() + " no longer holds blob " + hash_of(d).to_hex();
  EXPECT_TRUE(log.contains(said + "; the store still names it: "))
      << ::testing::PrintToString(log.messages());
  EXPECT_FALSE(log.contains(said + "; dropped from the store"));
}

// The store's own copy of a blob, damaged on the disk, is found out by
// every read that hands its bytes on: the reader fails, the blob keeps the
// chunks that still verify, as a partial blob (across a restart too), and
// a fetch of the rest makes it whole again.
TEST_F(StoreTest, ADamagedStoredCopyIsNeverHandedOnAndKeepsWhatVerifies) {
  open();
  const fs::path out = dir / "out.bin";
  // Each reads the whole blob and returns the failure it reported.
  struct Case {
    const char* reader;
    std::function<std::optional<std::string>(const Hash&)> read;
    bool says_which;  // with the store's own text, else the stream's
  } cases[] = {
      {"export to a file",
       [&](const Hash& h) -> std::optional<std::string> {
         auto e = export_to(h, out, PathExportMode::copy);
         return e ? std::optional(e->message) : std::nullopt;
       },
       true},
      {"export of ranges",
       [&](const Hash& h) {
         return run_to_end([&]() -> asio::awaitable<std::optional<std::string>> {
           auto rx = co_await blobs::export_ranges(client(), h, ByteRanges::all());
           std::optional<std::string> failed;
           while (auto item = co_await rx.recv())
             if (auto* e = std::get_if<Error>(&item->v)) failed = e->message;
           co_return failed;
         });
       },
       true},
      {"verified stream",
       [&](const Hash& h) {
         return run_to_end([&]() -> asio::awaitable<std::optional<std::string>> {
           auto rx = co_await blobs::export_bao(client(), h, ChunkRanges::all());
           std::optional<std::string> failed;
           while (auto item = co_await rx.recv())
             if (auto* e = std::get_if<EncodeError>(&item->v)) failed = e->message();
           co_return failed;
         });
       },
       false},
  };
  uint32_t seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    const auto d = data_of(200000, seed++);
    const Hash h = hash_of(d);
    ASSERT_TRUE(add_bytes(d).tag);
    {
      std::fstream f(paths::data_path(data_dir(), h), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(40000);  // in group 2, chunks 32 to 47
      f.write(std::string(100, '\0').data(), 100);
    }
    EXPECT_EQ(c.read(h), c.says_which ? "the store's copy of blob " + h.to_hex() + " does not match its hash"
                                      : "LeafHashMismatch(32)");
    EXPECT_FALSE(fs::exists(out));
    const Bitfield kept =
        Bitfield::from_ranges(ranges::difference(ChunkRanges::all(), ChunkRanges::range(32, 48)), d.size());
    EXPECT_EQ(status(h).kind, BlobStatus::Kind::partial);
    EXPECT_EQ(observe(h), kept);
    open();
    EXPECT_EQ(status(h), (BlobStatus{BlobStatus::Kind::partial, d.size()}));
    EXPECT_EQ(observe(h), kept);
    ASSERT_TRUE(import_ranges(d, ChunkRanges::range(32, 48)));
    EXPECT_EQ(status(h).kind, BlobStatus::Kind::complete);
    auto back = get(h);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::ranges::equal(back->span(), d));
  }
}

// A stored copy of which nothing verifies, whose removal the store cannot
// save, is said to be damaged and not recorded, and stays named.
TEST_F(StoreTest, AWhollyDamagedStoredCopyTheStoreCannotRemoveIsSaidSo) {
  open();
  const auto d = data_of(200000, 90);
  const Hash h = hash_of(d);
  ASSERT_TRUE(add_bytes(d).tag);
  {
    std::fstream f(paths::data_path(data_dir(), h), std::ios::in | std::ios::out | std::ios::binary);
    f.write(std::string(d.size(), '\0').data(), static_cast<std::streamsize>(d.size()));
  }
  kv::fault_hook() = [](const kv::FaultPoint& p) -> std::optional<std::string> {
    if (p.op == "remove" && p.table == "blobs-0") return "the disk refused";
    return std::nullopt;
  };
  test_support::LogCapture log("warn");
  auto refused = export_to(h, dir / "out.bin", PathExportMode::copy);
  kv::fault_hook() = nullptr;
  ASSERT_TRUE(refused);
  EXPECT_TRUE(log.contains("blob " + h.to_hex() + " is damaged in the store, which could not record it: "))
      << ::testing::PrintToString(log.messages());
  EXPECT_FALSE(fs::exists(dir / "out.bin"));
  EXPECT_EQ(status(h).kind, BlobStatus::Kind::complete);
}

TEST(StreamHash, MatchesTheHashOfTheWholeAtEverySize) {
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{1024}, uint64_t{1} << 20, (uint64_t{1} << 20) + 1,
                        uint64_t{2} << 20, (uint64_t{3} << 20) + 5, uint64_t{4} << 20,
                        (uint64_t{5} << 20) + 1023, (uint64_t{8} << 20) - 1}) {
    const auto d = data_of(size, static_cast<uint32_t>(size));
    tree_hash::StreamHash h(size);
    for (uint64_t at = 0; at < size; at += tree_hash::StreamHash::kPiece)
      h.add(std::span(d).subspan(at, std::min<uint64_t>(tree_hash::StreamHash::kPiece, size - at)));
    EXPECT_EQ(h.root(), hash_of(d)) << size;
  }
  tree_hash::StreamHash unfinished(3 << 20);
  unfinished.add(data_of(1 << 20));
  EXPECT_EQ(unfinished.root(), std::nullopt);
}

TEST_F(StoreTest, ExportRangesPieces) {
  open();
  auto d = data_of(3000, 4);
  ASSERT_TRUE(add_bytes(d).tag);
  auto pieces_of = [&](const std::vector<uint8_t>& data, std::vector<uint64_t> b) {
    auto wanted = *ByteRanges::from_boundaries(std::move(b));
    return run_to_end([&]() -> asio::awaitable<std::vector<std::pair<uint64_t, size_t>>> {
      auto rx = co_await blobs::export_ranges(client(), hash_of(data), wanted);
      std::vector<std::pair<uint64_t, size_t>> out;
      while (auto item = co_await rx.recv()) {
        auto* p = std::get_if<RangeDataItem::Piece>(&item->v);
        EXPECT_TRUE(p) << "an error item";
        if (!p) continue;
        EXPECT_LE(p->offset + p->data.size(), data.size());
        EXPECT_TRUE(std::equal(p->data.data(), p->data.data() + p->data.size(), data.begin() + p->offset))
            << p->offset;
        out.emplace_back(p->offset, p->data.size());
      }
      co_return out;
    });
  };
  EXPECT_EQ(pieces_of(d, {5, 5000}),
            (std::vector<std::pair<uint64_t, size_t>>{{5, 1024}, {1029, 1024}, {2053, 947}}));
  // In a file, over whole groups and parts of them, to the end.
  auto e = data_of(100000, 5);
  ASSERT_TRUE(add_bytes(e).tag);
  auto pieces = pieces_of(e, {5, 1030, 16380, 33000, 99990});
  std::vector<std::pair<uint64_t, size_t>> expected;
  for (auto [start, end] : {std::pair<uint64_t, uint64_t>{5, 1030}, {16380, 33000}, {99990, 100000}})
    for (uint64_t at = start; at < end; at += 1024)
      expected.emplace_back(at, std::min<uint64_t>(1024, end - at));
  EXPECT_EQ(pieces, expected);
}

TEST_F(StoreTest, TagsAndTempTags) {
  open();
  Hash h = hash_of(data_of(10));
  HashAndFormat raw{h, BlobFormat::raw}, seq{h, BlobFormat::hash_seq};
  auto names = [&]() {
    return run_to_end([&]() -> asio::awaitable<std::vector<std::string>> {
      ListTagsRequest all;
      auto l = co_await tags::list(client(), std::move(all));
      std::vector<std::string> out;
      for (auto& e : *l) out.push_back(e->name.name);
      co_return out;
    });
  };
  run_to_end([&]() -> asio::awaitable<void> {
    // Arguments are named: GCC 12 destroys temporaries of a co_await expression twice.
    for (auto n : {"b", "a", "a1", "aa"}) {
      Tag name{n};
      auto set = co_await tags::set(client(), std::move(name), raw);
      EXPECT_TRUE(set);
    }
    Tag aa{"aa"}, c{"c"}, zz{"zz"}, y{"y"};
    auto renamed = co_await tags::rename(client(), std::move(aa), std::move(c));
    EXPECT_TRUE(renamed);
    auto missing = co_await tags::rename(client(), std::move(zz), std::move(y));
    EXPECT_EQ(missing.error().message(), "inner error: Error::Io");
    EXPECT_EQ(full_text(missing.error()), "inner error: Error::Io: Error::Io: tag not found");
    // Auto names are UTC whatever the local zone: here 14 hours ahead of it.
    std::string old_tz = std::getenv("TZ") ? std::getenv("TZ") : "";
    setenv("TZ", "UTC-14", 1);
    tzset();
    auto utc_seconds = [] {
      auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      return fmt::format("auto-{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(t));
    };
    auto before = utc_seconds();
    auto t1 = co_await tags::create(client(), seq);
    auto t2 = co_await tags::create(client(), seq);
    auto after = utc_seconds();
    old_tz.empty() ? unsetenv("TZ") : setenv("TZ", old_tz.c_str(), 1);
    tzset();
    const std::string& name = t1->name;
    EXPECT_EQ(name.size(), std::string("auto-YYYY-MM-DDTHH:MM:SS.mmmZ").size()) << name;
    EXPECT_TRUE(name.starts_with(before) || name.starts_with(after))
        << name << " not within " << before << " .. " << after;
    EXPECT_TRUE(name.ends_with("Z") && name.find('.') == before.size()) << name;
    EXPECT_NE(t1->name, t2->name);
  });
  auto all = names();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], "a");
  EXPECT_EQ(all[1], "a1");
  EXPECT_TRUE(all[2].starts_with("auto-") && all[3].starts_with("auto-"));
  auto deleted = run_to_end([&]() -> asio::awaitable<uint64_t> {
    std::optional<Tag> from = Tag{"a"}, to = Tag{"b"};
    auto n = co_await tags::delete_range(client(), std::move(from), std::move(to));
    co_return *n;
  });
  EXPECT_EQ(deleted, 4u);  // a, a1 and the two auto- tags
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c"}));

  auto temp = run_to_end([&]() -> asio::awaitable<std::vector<HashAndFormat>> {
    auto a = co_await tags::create_temp_tag(client(), kGlobalScope, raw);
    auto b = co_await tags::create_temp_tag(client(), kGlobalScope, seq);
    auto listed = *co_await tags::list_temp_tags(client());
    EXPECT_EQ(listed, (std::vector<HashAndFormat>{raw, seq}));
    a->reset();
    co_return *co_await tags::list_temp_tags(client());
  });
  EXPECT_EQ(temp, (std::vector<HashAndFormat>{seq}));
}

TEST_F(StoreTest, PartialBlobStaysPartialAcrossRestartsAndCompletes) {
  open();
  auto d = data_of(100000, 11);
  Hash h = hash_of(d);
  ASSERT_TRUE(import_ranges(d, R({0, 16})));
  wait_idle();
  EXPECT_EQ(status(h).kind, BlobStatus::Kind::partial);
  open();  // the entity persisted its bitfield when it retired
  EXPECT_EQ(observe(h), (Bitfield{100000, R({0, 16})}));
  open();  // that load marked the bitfield file dirty; this one rebuilds it
  EXPECT_EQ(observe(h), (Bitfield{100000, R({0, 16})}));
  ASSERT_TRUE(import_ranges(d, R({16})));
  EXPECT_EQ(observe(h), Bitfield::complete(100000));
  EXPECT_EQ(status(h), (BlobStatus{BlobStatus::Kind::complete, 100000}));
  wait_idle();
  EXPECT_FALSE(fs::exists(paths::sizes_path(data_dir(), h)));
  EXPECT_FALSE(fs::exists(paths::bitfield_path(data_dir(), h)));
  open();
  auto back = get(h);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), back->data()));
}

TEST_F(StoreTest, DamagedBitfieldFileIsRebuilt) {
  open();
  auto d = data_of(100000, 12);
  Hash h = hash_of(d);
  ASSERT_TRUE(import_ranges(d, R({16, 48})));
  open();
  auto bf = paths::bitfield_path(data_dir(), h);
  auto bytes = read_file(bf);
  ASSERT_GT(bytes.size(), 32u);
  bytes[33] ^= 1;
  write_file(bf, bytes);
  EXPECT_EQ(observe(h), (Bitfield{100000, R({16, 48})}));
}

TEST_F(StoreTest, ImportBaoRefusesALastLeafOfTheWrongSize) {
  open();
  auto d = data_of(3000, 13);
  auto s = run_to_end([&]() -> asio::awaitable<Status> {
    auto imp = co_await blobs::import_bao(client(), hash_of(d), 3000, 4);
    BaoChunkItem leaf{EncodedItem::Leaf{2048, Bytes::copy_from(std::span(d).subspan(2048, 900))}};
    co_await imp.items.send(std::move(leaf));
    imp.items.reset();
    auto r = co_await imp.result.recv();
    co_return *r;
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "invalid size");
}

// A kill at the Nth write of a partial import loses nothing committed: the
// store reopens, and what it reports present verifies.
TEST_F(StoreTest, KillAtAnyWriteDuringAPartialImport) {
  // Forked at the statement: the store has no threads left by then.
  auto d = data_of(200000, 14);
  Hash h = hash_of(d);
  for (int n : {1, 2, 3, 5, 8, 13}) {
    store.reset();
    fs::remove_all(dir / "store");
    EXPECT_EXIT(
        {
          static std::atomic<int> writes{0};
          static int limit = 0;
          limit = n;
          open();
          // Whole chunk groups: a rebuilt bitfield only holds groups that verify.
          ASSERT_TRUE(import_ranges(d, R({0, 48})));
          // The entry update of a batch is queued, not awaited: commit it.
          ASSERT_TRUE(run_to_end(
              [&]() -> asio::awaitable<CallResult<void>> { co_return co_await blobs::sync_db(client()); }));
          ScopedOps ops([](pf::Syscalls& t) {
            t.pwrite = [](pf::NativeFile f, std::span<const uint8_t> in, uint64_t off) {
              if (++writes == limit) ::_exit(3);
              return pf::real_syscalls().pwrite(f, in, off);
            };
            t.pwritev = [](pf::NativeFile f, std::span<const std::span<const uint8_t>> pieces, uint64_t off) {
              if (++writes == limit) ::_exit(3);
              return pf::real_syscalls().pwritev(f, pieces, off);
            };
          });
          (void)import_ranges(d, R({48, 120}));
          (void)import_ranges(d, R({120}));
          ::_exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    open();
    auto bf = observe(h);
    EXPECT_TRUE(ranges::is_subset(R({0, 48}), bf.ranges) || status(h).kind == BlobStatus::Kind::complete)
        << n << " " << bf.debug();
    // Every chunk reported present is exported and verifies.
    auto present = run_to_end([&]() -> asio::awaitable<std::optional<std::string>> {
      auto rx = co_await blobs::export_bao(client(), h, bf.ranges);
      while (auto item = co_await rx.recv()) {
        if (auto* e = std::get_if<EncodeError>(&item->v)) co_return e->message();
      }
      co_return std::nullopt;
    });
    EXPECT_EQ(present, std::nullopt) << n;
    ASSERT_TRUE(import_ranges(d, ChunkRanges::all()));
    auto back = get(h);
    ASSERT_TRUE(back) << n;
    EXPECT_TRUE(std::equal(d.begin(), d.end(), back->data()));
  }
}

TEST_F(StoreTest, FaultSeams) {
  open();
  struct Case {
    std::string name;
    void (*arm)(pf::Syscalls&);
  } cases[] = {
      {"rename",
       [](pf::Syscalls& t) {
         t.rename = [](const char*, const char*) -> pf::OsResult<void> { return os_failure(EIO); };
       }},
      {"write",
       [](pf::Syscalls& t) {
         t.pwrite = [](pf::NativeFile, std::span<const uint8_t>, uint64_t) -> pf::OsResult<size_t> {
           return os_failure(ENOSPC);
         };
         t.pwritev = [](pf::NativeFile, std::span<const std::span<const uint8_t>>,
                        uint64_t) -> pf::OsResult<size_t> { return os_failure(ENOSPC); };
       }},
      {"open",
       [](pf::Syscalls& t) {
         t.openat = [](pf::NativeFile, const char*, pf::Open, uint32_t) -> pf::OsResult<pf::NativeFile> {
           return os_failure(EACCES);
         };
       }},
  };
  uint32_t seed = 100;
  for (const auto& c : cases) {
    auto d = data_of(70000, ++seed);
    {
      ScopedOps ops(c.arm);
      auto p = add_bytes(d);
      EXPECT_TRUE(p.error) << c.name;
      EXPECT_FALSE(p.tag) << c.name;
      wait_idle();  // the store's threads are done with the faulty table
    }
    EXPECT_EQ(status(hash_of(d)).kind, BlobStatus::Kind::not_found) << c.name;
    // The same import succeeds once the fault is gone.
    EXPECT_TRUE(add_bytes(d).tag) << c.name;
  }
  // A failed rename over an existing owned file does not record the import.
  auto d = data_of(70000, 200);
  ASSERT_TRUE(import_ranges(d, R({0, 16})));
  wait_idle();
  ASSERT_TRUE(fs::exists(paths::data_path(data_dir(), hash_of(d))));
  {
    ScopedOps ops([](pf::Syscalls& t) {
      t.rename = [](const char*, const char*) -> pf::OsResult<void> { return os_failure(EIO); };
    });
    EXPECT_TRUE(add_bytes(d).error);
    wait_idle();
  }
  EXPECT_EQ(status(hash_of(d)).kind, BlobStatus::Kind::partial);
}

// The names in a folder.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each system call of an import by path fails in turn, once or from then on:
// the import succeeds or fails as a whole, what the store then holds reads
// back whole, and the same import succeeds once the fault is gone. A failed
// import removes its temp files; where the removal fails too (a fault from
// then on), the next open sweeps them.
TEST_F(StoreTest, ImportByPathUnderEveryFault) {
  open();
  const fs::path temp = dir / "store" / "temp";
  for (bool persistent : {false, true}) {
    const int err = persistent ? ENOSPC : EIO;
    int runs =
        pf::sweep_faults({.error = err, .persistent = persistent}, [&](const pf::ScopedFaults::Plan& plan) {
          const auto d = data_of(200000, static_cast<uint32_t>(1000 + 2 * plan.fail_at + persistent));
          const Hash h = hash_of(d);
          write_file(dir / "source.bin", d);
          Progress p;
          std::string failed;
          {
            pf::ScopedFaults faults(plan);
            p = add_file(dir / "source.bin", PathImportMode::copy);
            wait_idle();  // the store's threads are done with the faulty table
            failed = faults.failed_call();
          }
          const std::string at = "errno " + std::to_string(err) + " at call " + std::to_string(plan.fail_at) +
                                 " (" + failed + ")";
          if (!persistent) {
            EXPECT_EQ(names_in(temp), std::vector<std::string>{}) << at;
          }
          EXPECT_NE(p.tag != nullptr, p.error.has_value()) << at;
          if (failed.empty()) {
            EXPECT_TRUE(p.tag) << at;
          }
          if (status(h).kind == BlobStatus::Kind::complete) {
            auto back = get(h);
            EXPECT_TRUE(back && std::equal(d.begin(), d.end(), back->data())) << at;
          } else {
            EXPECT_FALSE(p.tag) << at << ": a finished import is complete";
          }
          EXPECT_TRUE(add_file(dir / "source.bin", PathImportMode::copy).tag) << at;
          EXPECT_EQ(status(h).kind, BlobStatus::Kind::complete) << at;
          return failed.empty();
        });
    EXPECT_GT(runs, 5);
  }
  open();
  EXPECT_EQ(names_in(temp), std::vector<std::string>{});
}

// Opening sweeps the temp files of imports that a kill cut short, and
// nothing else.
TEST_F(StoreTest, OpenSweepsStaleTempFiles) {
  const fs::path temp = dir / "store" / "temp";
  fs::create_directories(temp);
  const std::string stale = "0123456789abcdef0123456789abcdef.temp";
  write_file(temp / stale, data_of(1 << 20));
  write_file(temp / ("fedcba9876543210fedcba9876543210.temp"), {});
  const std::vector<std::string> kept = {"0123456789ABCDEF0123456789ABCDEF.temp", "abc.temp", "notes.txt",
                                         "ffffffffffffffffffffffffffffffff.temp"};
  for (const auto& name : kept) {
    if (name.starts_with("ffff")) {
      fs::create_directory(temp / name);  // a folder is not one of ours
    } else {
      write_file(temp / name, {1, 2, 3});
    }
  }
  open();
  auto sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names_in(temp), sorted);
}

TEST_F(StoreTest, LocalAvailability) {
  open();
  auto raw = data_of(5000, 21);
  auto info = [&](HashAndFormat content) {
    return *run_to_end([&]() -> asio::awaitable<Result<remote::LocalInfo>> {
      co_return co_await remote::get_local_info(client(), content);
    });
  };
  auto absent = info({hash_of(raw), BlobFormat::raw});
  EXPECT_EQ(remote::local_bytes(absent), 0u);
  EXPECT_FALSE(remote::local_is_complete(absent));
  EXPECT_EQ(remote::missing_request(absent).ranges, ChunkRangesSeq::root_only(ChunkRanges::all()));
  ASSERT_TRUE(add_bytes(raw).tag);
  auto present = info({hash_of(raw), BlobFormat::raw});
  EXPECT_EQ(remote::local_bytes(present), 5000u);
  EXPECT_TRUE(remote::local_is_complete(present));
  EXPECT_TRUE(remote::missing_request(present).ranges.entries().empty());

  // A sequence of three children, the middle one absent.
  std::vector<std::vector<uint8_t>> kids{data_of(100, 22), data_of(200, 23), data_of(300, 24)};
  std::vector<uint8_t> seq;
  for (const auto& k : kids) {
    auto h = hash_of(k);
    seq.insert(seq.end(), h.bytes.begin(), h.bytes.end());
  }
  auto kept0 = add_bytes(kids[0]), kept2 = add_bytes(kids[2]), kept_seq = add_bytes(seq);
  auto partial = info({hash_of(seq), BlobFormat::hash_seq});
  ASSERT_TRUE(partial.children);
  EXPECT_EQ(partial.children->hash_seq.size(), 3u);
  EXPECT_FALSE(remote::local_is_complete(partial));
  EXPECT_EQ(remote::local_bytes(partial), 96u + 100u + 300u);
  EXPECT_EQ(remote::missing_request(partial).ranges,
            ChunkRangesSeq({{2, ChunkRanges::all()}, {3, ChunkRanges()}}));
  auto kept1 = add_bytes(kids[1]);
  EXPECT_TRUE(remote::local_is_complete(info({hash_of(seq), BlobFormat::hash_seq})));
}

class GcTest : public StoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(GcTest, DeletesEveryUnreferencedBlobInBatches) {
  open();
  const int unreferenced = GetParam();
  for (int i = 0; i < unreferenced; ++i) ASSERT_TRUE(add_bytes(data_of(100, 1000 + i)).tag);
  auto tagged = data_of(100, 5);
  auto kept = add_bytes(data_of(100, 6));  // held temp tag
  ASSERT_TRUE(add_bytes(tagged).tag);
  // A hash sequence naming a child keeps the child.
  auto child = data_of(20000, 7);
  ASSERT_TRUE(add_bytes(child).tag);
  Hash ch = hash_of(child);
  std::vector<uint8_t> seq(ch.bytes.begin(), ch.bytes.end());
  ASSERT_TRUE(add_bytes(seq).tag);
  std::vector<std::string> events;
  auto r = run_to_end([&]() -> asio::awaitable<Status> {
    Tag keep{"keep"}, seq_tag{"seq"};
    auto a = co_await tags::set(client(), std::move(keep), {hash_of(tagged), BlobFormat::raw});
    auto b = co_await tags::set(client(), std::move(seq_tag), {hash_of(seq), BlobFormat::hash_seq});
    EXPECT_TRUE(a && b);
    std::vector<Hash> live;
    std::function<void(const gc::Event&)> sink = [&](const gc::Event& e) { events.push_back(e.text); };
    co_return co_await gc::collect(client(), live, sink);
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(events.back(), "gc: done");
  EXPECT_NE(std::find(events.begin(), events.end(), "deleted " + std::to_string(unreferenced) + " blobs"),
            events.end());
  auto left = run_to_end([&]() -> asio::awaitable<std::vector<Hash>> {
    auto rx = co_await blobs::list(client());
    std::vector<Hash> out;
    while (auto h = co_await rx.recv()) out.push_back(**h);
    co_return out;
  });
  std::vector<Hash> expect{hash_of(tagged), kept.tag->hash(), ch, hash_of(seq)};
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(left, expect);
}

INSTANTIATE_TEST_SUITE_P(Batches, GcTest, ::testing::Values(100, 101));

// A collection marks the tags it lists at its start: a blob tagged after
// that (a fetch that tags what it imported) is kept by its sweep.
TEST_F(StoreTest, ABlobTaggedWhileACollectionRunsIsNotSwept) {
  open();
  auto tagged = data_of(20000, 8), untagged = data_of(20000, 9);
  ASSERT_TRUE(add_bytes(tagged).tag);
  ASSERT_TRUE(add_bytes(untagged).tag);
  auto left = run_to_end([&]() -> asio::awaitable<std::vector<Hash>> {
    EXPECT_TRUE(co_await blobs::clear_protected(client()));  // the collection starts
    Tag name{"late"};
    EXPECT_TRUE(co_await tags::set(client(), std::move(name), {hash_of(tagged), BlobFormat::raw}));
    std::vector<Hash> both(1, hash_of(tagged));
    both.push_back(hash_of(untagged));
    EXPECT_TRUE(co_await blobs::delete_blobs(client(), std::move(both), false));
    auto rx = co_await blobs::list(client());
    std::vector<Hash> out;
    while (auto h = co_await rx.recv()) out.push_back(**h);
    co_return out;
  });
  EXPECT_EQ(left, std::vector<Hash>(1, hash_of(tagged)));
}

}  // namespace
}  // namespace rovuvirod::blobstore
