// The blob service as a program, run as an ordinary account, against the
// faults of the disk under its store: damaged database pages and values,
// a file rewritten while it is imported, a volume that fills up and
// empties again, a store folder moved away, and paths a NUL would cut.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "ordinary_account.h"
#include "rovuvirod/testing/controller.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::blobs {
namespace {

namespace fs = std::filesystem;
using test_controller::Controller;
using test_controller::Json;
using namespace std::chrono_literals;

const std::string kProgram = ROVUVIROD_BINARY_ROOT "/blobs/rovuvirod-blobs";

std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites `n` bytes of a file at `at` with `byte`, in place.
void overwrite(const fs::path& p, uint64_t at, size_t n, char byte) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  const std::string bytes(n, byte);
  f.write(bytes.data(), static_cast<std::streamsize>(n));
}

std::string b3sum(const fs::path& p) {
  auto tool = test_support::find_oracle("b3sum");
  EXPECT_FALSE(tool.empty()) << "b3sum is missing";
  if (tool.empty()) return {};
  auto r = test_support::run_process({tool, "--no-names", p.string()});
  EXPECT_TRUE(r && r->ok());
  return r ? r->out.substr(0, 64) : std::string();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class StoreFaultsTest : public ::testing::Test {
 protected:
  StoreFaultsTest() : prefix_(as_ordinary_account(dir_.path())) {}

  fs::path store() const { return dir_ / "store"; }
  void start(Controller& c) {
    ASSERT_TRUE(c.spawn(kProgram,
                        {"ROVUVIROD_BLOBS_STORE_DIR=" + store().string(), "ROVUVIROD_BLOBS_MDNS=0",
                         "ROVUVIROD_BLOBS_PORTMAPPER=0"},
                        prefix_));
    auto r = c.accept();
    ASSERT_TRUE(r) << r.error().message << "\n" << c.stderr_text();
  }
  Json call(Controller& c, const std::string& method, Json params) {
    auto r = c.call(method, std::move(params), 60s);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message) << "\n" << c.stderr_text();
    return r ? *r : Json();
  }
  // Serves a file of these bytes as the original of `id`; its hash.
  std::string serve(Controller& c, const std::string& id, const std::string& bytes) {
    const fs::path file = dir_ / (id + ".bin");
    write_file(file, bytes);
    Json added = call(c, "serve.add", {{"fileId", id}, {"path", file.string()}});
    EXPECT_TRUE(added.contains("result")) << added;
    return added["result"].value("hash", "");
  }
  // A clean end: the controller goes, the service exits with 0.
  void finish(Controller& c) {
    c.close();
    auto exit = c.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << c.stderr_text();
  }
  // The blob exports whole, to the bytes it was made of.
  void exports_whole(Controller& c, const std::string& hash, const std::string& bytes) {
    const fs::path out = store() / "whole.out";
    Json exported = call(c, "blob.export", {{"hash", hash}, {"target", out.string()}});
    EXPECT_TRUE(exported.contains("result")) << exported;
    EXPECT_TRUE(read_file(out) == bytes);
    fs::remove(out);
  }

  test_support::TempDir dir_;
  std::vector<std::string> prefix_;
};

// A blob kept inside blobs.db, damaged at rest. Bytes that no longer hash
// to the blob are never handed out: the export fails, the blob leaves the
// store (to be fetched again) and it is logged once. A page the database
// itself finds broken fails what reads it (and every look-up in that table
// that passes it). Either way the service serves on what does not need
// that part of the file (a blob served from its own file, a new one), and
// says nothing of a stopped store.
TEST_F(StoreFaultsTest, ADamagedValueInTheDatabaseIsNeverExportedAndTheServiceGoesOn) {
  struct Case {
    const char* name;
    size_t size;
    size_t at;        // where in the blob the damage is
    bool whole_page;  // the database page there zeroed, else 32 bytes
    bool readable;    // the database still reads the damaged value
  } cases[] = {
      {"32 bytes of a value zeroed", 10000, 5000, false, true},
      {"the last overflow page of a value zeroed", 16384, 16384 - 32, true, true},
      {"an overflow page inside a value zeroed", 16384, 2000, true, false},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    const std::string small = random_bytes(c.size, seed++), other = random_bytes(20000, seed++);
    std::string hash, other_hash;
    {
      Controller ctl;
      start(ctl);
      hash = serve(ctl, "small", small);
      other_hash = serve(ctl, "other", other);
      ASSERT_EQ(hash.size(), 64u);
      ASSERT_EQ(other_hash.size(), 64u);
      finish(ctl);
    }
    // Closed, the database holds everything in its main file.
    ASSERT_FALSE(fs::exists(store() / "blobs.db-wal") && fs::file_size(store() / "blobs.db-wal") > 0);
    std::string db = read_file(store() / "blobs.db");
    const size_t found = db.find(small.substr(c.at, 32));
    ASSERT_NE(found, std::string::npos);
    if (c.whole_page) {
      overwrite(store() / "blobs.db", found / 4096 * 4096, 4096, '\0');
    } else {
      overwrite(store() / "blobs.db", found, 32, '\0');
    }

    Controller ctl;
    start(ctl);
    const fs::path out = dir_ / "out.bin";
    if (c.readable) {
      // Its entry still says complete; its bytes say otherwise.
      EXPECT_EQ(call(ctl, "blob.observe", {{"hash", hash}})["result"]["status"], "complete");
      EXPECT_EQ(
          call(ctl, "blob.export", {{"hash", hash}, {"target", out.string()}})["error"],
          (Json{{"class", "source-changed"},
                {"detail", "export error: the store's copy of blob " + hash + " does not match its hash"}}));
      EXPECT_EQ(call(ctl, "blob.observe", {{"hash", hash}})["result"],
                (Json{{"size", nullptr}, {"status", "missing"}, {"verifiedBytes", 0}}));
      EXPECT_EQ(call(ctl, "blob.export", {{"hash", hash}, {"target", out.string()}})["error"]["detail"],
                "export error: no entry found");
      EXPECT_EQ(count_of(ctl.stderr_text(), "blob " + hash + " is damaged in the store"), 1u)
          << ctl.stderr_text();
    } else {
      Json observed = call(ctl, "blob.observe", {{"hash", hash}})["error"];
      EXPECT_EQ(observed["class"], "unavailable") << observed;
      EXPECT_NE(observed.value("detail", "").find("malformed"), std::string::npos) << observed;
      Json exported = call(ctl, "blob.export", {{"hash", hash}, {"target", out.string()}})["error"];
      EXPECT_EQ(exported["class"], "protocol") << exported;
      EXPECT_EQ(exported.value("detail", ""), "export error: storage error: database disk image is malformed")
          << exported;
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(call(ctl, "blob.observe", {{"hash", other_hash}})["result"]["status"], "complete");
    exports_whole(ctl, other_hash, other);
    const std::string later = random_bytes(30000, seed++);
    EXPECT_EQ(serve(ctl, "later", later).size(), 64u);
    EXPECT_FALSE(call(ctl, "status", nullptr)["result"].contains("storeError"));
    finish(ctl);
    EXPECT_EQ(ctl.stderr_text().find("stopped"), std::string::npos) << ctl.stderr_text();
  }
}

// A file rewritten while serve.add hashes it would give a hash of bytes it
// never held at one moment: the read is done again, and a file that keeps
// changing is refused, with nothing tagged.
TEST_F(StoreFaultsTest, AFileRewrittenWhileItIsImportedIsNeverTaggedWithAHashItNeverHad) {
  const fs::path file = dir_ / "live.bin";
  const size_t size = 256u << 20;
  std::string bytes = random_bytes(size, 40);
  struct Case {
    const char* name;
    bool keeps_changing;
  } cases[] = {{"rewritten again and again", true}, {"rewritten once", false}};
  Controller ctl;
  start(ctl);
  char mark = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, bytes);
    const std::string before = b3sum(file);
    const std::string id = ctl.send_request("serve.add", {{"fileId", "live"}, {"path", file.string()}});
    // Once the hashing runs, 4 KiB at the head and at the tail are rewritten.
    ASSERT_TRUE(ctl.wait_event([&](const Json& e) { return e["event"] == "hashing" && e["id"] == id; }, 60s));
    std::atomic<bool> answered{false};
    std::thread writer([&] {
      do {
        ++mark;
        overwrite(file, 0, 4096, mark);
        overwrite(file, size - 4096, 4096, mark);
        std::this_thread::sleep_for(1ms);
      } while (c.keeps_changing && !answered);
    });
    auto answer = ctl.wait_answer(id, 120s);
    answered = true;
    writer.join();
    ASSERT_TRUE(answer) << ctl.stderr_text();
    const std::string after = b3sum(file);
    if (c.keeps_changing) {
      EXPECT_EQ((*answer)["error"], (Json{{"class", "unavailable"},
                                          {"detail", "import error for live: " + file.string() +
                                                         " changed while it was being imported"}}))
          << *answer;
    } else {
      // The hash of what the file held before or after, and the tag holds it.
      const std::string got = (*answer)["result"].value("hash", "");
      EXPECT_TRUE(got == before || got == after) << *answer;
      EXPECT_EQ(call(ctl, "blob.observe", {{"hash", got}})["result"]["status"], "complete");
    }
    // Left alone, the file imports as what it holds.
    EXPECT_EQ(call(ctl, "serve.add", {{"fileId", "live"}, {"path", file.string()}})["result"]["hash"], after);
    bytes = read_file(file);
  }
  finish(ctl);
}

// A store on a small volume that fills up: what cannot be written fails,
// with the volume's reason, and nothing committed is lost; once the volume
// has room again the same service imports and serves as before.
TEST_F(StoreFaultsTest, AFullVolumeFailsWritesAndTheServiceServesOnceItEmpties) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  fs::create_directories(store());
  const std::string owner = prefix_.empty() ? "0" : std::to_string(kOrdinaryUid);
  auto mounted = test_support::run_process(
      {"mount", "-t", "tmpfs", "-o", "size=1m,mode=0700,uid=" + owner + ",gid=" + owner, "tmpfs",
       store().string()},
      "");
  ASSERT_TRUE(mounted && mounted->ok()) << (mounted ? mounted->err : "");
  struct Unmount {
    fs::path p;
    ~Unmount() { (void)test_support::run_process({"umount", "-l", p.string()}, ""); }
  } unmount{store()};
  const fs::path small = dir_ / "small.bin", big = dir_ / "big.bin", tiny = dir_ / "tiny.bin";
  write_file(small, random_bytes(40000, 3));
  write_file(big, random_bytes(8u << 20, 4));
  write_file(tiny, "tiny");
  Controller ctl;
  start(ctl);
  const std::string small_hash =
      call(ctl, "serve.add", {{"fileId", "small"}, {"path", small.string()}})["result"].value("hash", "");
  ASSERT_EQ(small_hash.size(), 64u);
  // Fill the volume: the big file's outboard has no room, nor has an export.
  { std::ofstream(store() / "filler", std::ios::binary) << std::string(2u << 20, 'f'); }
  Json added = call(ctl, "serve.add", {{"fileId", "big"}, {"path", big.string()}});
  EXPECT_EQ(added["error"]["class"], "unavailable") << added;
  EXPECT_TRUE(added["error"].value("detail", "").starts_with("import error for big: ")) << added;
  // The failed import gave its space back.
  EXPECT_TRUE(fs::is_empty(store() / "temp"));
  Json exported =
      call(ctl, "blob.export", {{"hash", small_hash}, {"target", (store() / "out.bin").string()}});
  EXPECT_EQ(exported["error"]["class"], "protocol") << exported;
  // A tiny file lives inside the database, whose commit now fails.
  { std::ofstream(store() / "filler2", std::ios::binary) << std::string(1u << 20, 'f'); }
  Json refused = call(ctl, "serve.add", {{"fileId", "tiny"}, {"path", tiny.string()}});
  EXPECT_EQ(refused["error"]["class"], "unavailable") << refused;
  EXPECT_NE(refused["error"].value("detail", "").find("full"), std::string::npos) << refused;
  // The database goes on serving what it holds.
  EXPECT_EQ(call(ctl, "blob.observe", {{"hash", small_hash}})["result"]["status"], "complete");
  EXPECT_FALSE(call(ctl, "status", nullptr)["result"].contains("storeError"));

  fs::remove(store() / "filler");
  fs::remove(store() / "filler2");
  fs::remove(store() / "out.bin");
  Json tiny_added = call(ctl, "serve.add", {{"fileId", "tiny"}, {"path", tiny.string()}});
  ASSERT_TRUE(tiny_added.contains("result")) << tiny_added;
  Json big_added = call(ctl, "serve.add", {{"fileId", "big"}, {"path", big.string()}});
  ASSERT_TRUE(big_added.contains("result")) << big_added;
  EXPECT_EQ(big_added["result"]["hash"], b3sum(big));
  for (const Json& h : {Json(small_hash), tiny_added["result"]["hash"], big_added["result"]["hash"]})
    EXPECT_EQ(call(ctl, "blob.observe", {{"hash", h}})["result"]["status"], "complete") << h;
  exports_whole(ctl, tiny_added["result"]["hash"], "tiny");
  finish(ctl);
  EXPECT_EQ(ctl.stderr_text().find("stopped"), std::string::npos) << ctl.stderr_text();
}

// The store folder moved away under the running service: its database is
// no longer where the service was told to keep it, so the service does
// not go on refusing, it ends with status 1 and says why; its supervisor
// then starts it again. Nothing of the moved store is lost.
TEST_F(StoreFaultsTest, AStoreFolderMovedAwayEndsTheServiceWithItsReason) {
  const std::string bytes = random_bytes(3000, 50);
  std::string hash;
  Controller ctl;
  start(ctl);
  hash = serve(ctl, "kept", bytes);
  ASSERT_EQ(hash.size(), 64u);
  fs::rename(store(), dir_ / "moved");
  // The next write finds it out.
  Json after = call(ctl, "serve.add", {{"fileId", "late"}, {"path", (dir_ / "kept.bin").string()}});
  EXPECT_EQ(after["error"]["class"], "unavailable") << after;
  auto exit = ctl.wait_exit(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1) << ctl.stderr_text();
  const std::string err = ctl.stderr_text();
  EXPECT_NE(err.find("Error: metadata store stopped: database error: " + (store() / "blobs.db").string() +
                     " is gone or was replaced"),
            std::string::npos)
      << err;

  // Started again, it opens a store where it was told to; the moved one,
  // given to a service, holds what it held.
  Controller again;
  start(again);
  EXPECT_EQ(call(again, "blob.observe", {{"hash", hash}})["result"]["status"], "missing");
  finish(again);
  fs::remove_all(store());
  fs::rename(dir_ / "moved", store());
  Controller moved;
  start(moved);
  EXPECT_EQ(call(moved, "blob.observe", {{"hash", hash}})["result"]["status"], "complete");
  exports_whole(moved, hash, bytes);
  finish(moved);
}

// The system reads a path only up to a NUL: a path holding one would name
// another file. Both path arguments refuse it, and nothing is done.
TEST_F(StoreFaultsTest, APathWithANulIsRefused) {
  Controller ctl;
  start(ctl);
  const std::string bytes = random_bytes(20000, 60);
  const std::string hash = serve(ctl, "real", bytes);
  ASSERT_EQ(hash.size(), 64u);
  const std::string cut = (dir_ / "a").string();
  struct Case {
    const char* method;
    Json params;
    Json error;
  } cases[] = {
      {"blob.export",
       {{"hash", hash}, {"target", cut + std::string("\0b", 2)}},
       {{"class", "protocol"}, {"detail", "target contains a NUL character"}}},
      {"serve.add",
       {{"fileId", "cut"}, {"path", (dir_ / "real.bin").string() + std::string("\0.ignored", 9)}},
       {{"class", "protocol"}, {"detail", "path contains a NUL character"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(call(ctl, c.method, c.params)["error"], c.error) << c.method;
  EXPECT_FALSE(fs::exists(cut));
  finish(ctl);
  // No stored entry took the path with its NUL.
  EXPECT_EQ(read_file(store() / "blobs.db").find(".ignored"), std::string::npos);
}

}  // namespace
}  // namespace rovuvirod::blobs
