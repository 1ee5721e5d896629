// Zip archives, package archives, package-relative paths and asset streams.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ar/zip.h"
#include "memory_resolver.h"
#include "package_fixture.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "rovuvirod/usd/ar/cache_scope.h"
#include "rovuvirod/usd/ar/package.h"
#include "rovuvirod/usd/ar/package_path.h"

namespace rovuvirod::usd::ar {
namespace {

// Joins an error and its causes into one line, outermost first, so a test can check the whole
// chain with a single comparison.
std::string chain(const tf::DynError& e) {
  std::string out = e.display();
  for (const tf::DynError* s = e.source(); s != nullptr; s = s->source()) out += " <- " + s->display();
  return out;
}

// Reads a little-endian 16-bit field, low byte first: bytes 0x18 0x00 give 24. Both bytes must lie
// inside the buffer, as there is no bounds check.
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

TEST(ZipWriter, AlignsEntryDataAsAsked) {
  struct Case {
    size_t prefix;
    uint16_t extra_length;
    size_t data_at;
  } cases[] = {{0, 24, 64}, {24, 0, 64}, {20, 68, 128}};
  // A local header takes 30 bytes plus the 10 of "layer.usdc", so unpadded data would start at
  // prefix + 40. Prefix 0 needs 24 bytes to reach 64 and prefix 24 needs none. Prefix 20 would
  // need only 4 to go from 60 to 64, but the writer is expected to go on to the next boundary: 60
  // + 68 = 128.
  for (const auto& c : cases) {
    zip::EntryOptions aligned;
    aligned.alignment = 64;
    auto z = make_zip({{"layer.usdc", "DATA", aligned}}, c.prefix);
    // Offset 28 of a local file header holds the length of the extra field, which is where the
    // padding goes.
    EXPECT_EQ(u16_at(z, c.prefix + 28), c.extra_length) << c.prefix;
    EXPECT_EQ(std::string(z.begin() + c.data_at, z.begin() + c.data_at + 4), "DATA") << c.prefix;
    auto archive = zip::Archive::open(z);
    ASSERT_TRUE(archive) << archive.error().message;
    EXPECT_EQ(archive->data_offset(z, 0).value(), c.data_at);
  }
}

TEST(ZipWriter, ZipToolsAcceptWhatWeWrite) {
  ROVU_REQUIRE_ORACLE(unzip, "unzip");
  ROVU_REQUIRE_ORACLE(zipinfo, "zipinfo");
  test_support::TempDir dir;
  zip::EntryOptions aligned;
  aligned.alignment = 64;
  auto z = make_zip({{"layer.usdc", std::string(1000, 'c'), aligned}, {"tex/a.png", "png bytes", aligned}});
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the outside programs read it.
  std::ofstream(dir / "p.usdz", std::ios::binary).write(reinterpret_cast<const char*>(z.data()), z.size());
  // With -t, unzip extracts the entries in memory and checks their checksums without writing
  // files.
  auto test = test_support::run_process({unzip, "-t", (dir / "p.usdz").string()});
  ASSERT_TRUE(test);
  EXPECT_TRUE(test->ok()) << test->out << test->err;
  EXPECT_NE(test->out.find("No errors detected"), std::string::npos) << test->out;
  auto info = test_support::run_process({zipinfo, (dir / "p.usdz").string()});
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->ok()) << info->err;
  // Stored ("stor"), 1980-01-01, regular file 0644.
  EXPECT_NE(info->out.find("-rw-r--r--"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("stor 80-Jan-01 00:00 layer.usdc"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("stor 80-Jan-01 00:00 tex/a.png"), std::string::npos) << info->out;
}

class ZipFixtures : public ::testing::Test {
 protected:
  // A package made by the zip program from one text layer, with its options.
  std::optional<std::vector<uint8_t>> made_by_zip(std::vector<std::string> options) {
    std::string zip_program = test_support::find_oracle("zip");
    // Without a zip program the callers get nullopt and return early, so these tests then check
    // nothing.
    if (zip_program.empty()) return std::nullopt;
    // The long run of spaces makes the text shrink well, since zip stores an entry that deflating
    // would not make smaller.
    std::ofstream(dir_ / "layer.usda") << "#usda 1.0\n" << std::string(400, ' ') << "\n";
    std::vector<std::string> argv = {zip_program, "-q", "-X"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("p.usdz");
    argv.push_back("layer.usda");
    test_support::ProcessOptions po;
    // Running inside the folder lets the entry be named plain "layer.usda", without a path.
    po.cwd = dir_.path().string();
    auto r = test_support::run_process(argv, po);
    EXPECT_TRUE(r && r->ok());
    std::ifstream in(dir_ / "p.usdz", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  test_support::TempDir dir_;
};

TEST_F(ZipFixtures, StoredEntriesOfTheZipProgramRead) {
  // -0 makes zip store the entry without compression, the one method the reader accepts.
  auto z = made_by_zip({"-0"});
  if (!z) return;
  auto archive = open_package_archive(AssetBytes(std::move(*z)));
  ASSERT_TRUE(archive);
  auto entry = read_package_entry(**archive, "layer.usda");
  ASSERT_TRUE(entry) << chain(entry.error());
  EXPECT_TRUE(text_of(*entry).starts_with("#usda 1.0\n"));
  EXPECT_EQ(find_package_root_layer(**archive).value(), "layer.usda");
}

TEST_F(ZipFixtures, DeflatedAndEncryptedEntriesAreRefused) {
  // The last case is both deflated and encrypted and expects the encryption message, so encryption
  // has to be tested before the compression method.
  struct Case {
    std::vector<std::string> options;
    std::string error;
  } cases[] = {
      {{"-9"}, "USDZ entry layer.usda is Deflated compressed; only stored entries are read"},
      {{"-0", "-P", "secret"}, "USDZ entry layer.usda is encrypted; only plain entries are read"},
      {{"-9", "-P", "secret"}, "USDZ entry layer.usda is encrypted; only plain entries are read"},
  };
  for (const auto& c : cases) {
    auto z = made_by_zip(c.options);
    if (!z) return;
    auto archive = open_package_archive(AssetBytes(std::move(*z)));
    // Opening succeeds even for these archives; the refusal comes only when the entry is read.
    ASSERT_TRUE(archive);
    auto entry = read_package_entry(**archive, "layer.usda");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().display(), c.error);
  }
}

TEST(PackageArchive, EntriesInFileOrderAndTheirNames) {
  zip::EntryOptions cp437;
  // Without the UTF-8 flag, name bytes are read as code page 437, where 0x80 0x81 stand for "Çü".
  cp437.utf8_flag = false;
  auto z = make_zip({{"a.usda", "A"}, {"b.usda", "B"}, {std::string("\x80\x81.png"), "I", cp437}});
  // Swap the first two central-directory records: b.usda is listed first.
  auto archive0 = zip::Archive::open(z);
  ASSERT_TRUE(archive0);
  uint32_t cd;
  // The end record is 22 bytes when it has no comment, and the central directory's offset sits 16
  // bytes into it, hence 6 bytes before the end of the file.
  std::memcpy(&cd, &z[z.size() - 6], 4);
  // A central directory record has 46 fixed bytes plus the name. "a.usda" and "b.usda" are both 6
  // bytes long, so the two records have equal size and can be swapped without moving anything
  // else. The offsets in the end record therefore stay valid.
  size_t rec = 46 + 6;
  std::vector<uint8_t> swapped(z.begin(), z.begin() + cd);
  swapped.insert(swapped.end(), z.begin() + cd + rec, z.begin() + cd + 2 * rec);
  swapped.insert(swapped.end(), z.begin() + cd, z.begin() + cd + rec);
  swapped.insert(swapped.end(), z.begin() + cd + 2 * rec, z.end());
  auto archive = open_package_archive(AssetBytes(swapped));
  ASSERT_TRUE(archive);
  // The index follows the central directory, now b.usda first, whereas the list of names and the
  // root layer follow the position of the data in the file.
  EXPECT_EQ(package_entry_name(**archive, 0).value(), "b.usda");
  EXPECT_EQ(package_entry_names(**archive).value(), (std::vector<std::string>{"a.usda", "b.usda", "Çü.png"}));
  EXPECT_EQ(find_package_root_layer(**archive).value(), "a.usda");
  EXPECT_EQ(text_of(read_package_entry(**archive, "Çü.png").value()), "I");
  // Three entries have indexes 0 to 2, so 3 fails.
  EXPECT_FALSE(package_entry_name(**archive, 3));

  auto empty = open_package_archive(AssetBytes(make_zip({})));
  ASSERT_TRUE(empty);
  EXPECT_EQ(package_entry_names(**empty).value(), std::vector<std::string>{});
  // An archive without a root layer is no error: the call succeeds and holds an empty optional.
  EXPECT_EQ(find_package_root_layer(**empty).value(), std::nullopt);
  auto image_first = open_package_archive(AssetBytes(make_zip({{"readme.txt", "x"}, {"a.usda", "A"}})));
  // Only the first entry can be the root layer. A text file in front hides the layer behind it
  // instead of being skipped.
  EXPECT_EQ(find_package_root_layer(**image_first).value(), std::nullopt);
  auto upper = open_package_archive(AssetBytes(make_zip({{"ROOT.USDA", "x"}})));
  EXPECT_EQ(find_package_root_layer(**upper).value(), "ROOT.USDA");
}

TEST(PackageArchive, EntriesAreRangesOfTheArchiveBytes) {
  auto archive = open_package_archive(AssetBytes(make_zip({{"a.usda", "hello"}})));
  ASSERT_TRUE(archive);
  auto entry = read_package_entry(**archive, "a.usda");
  ASSERT_TRUE(entry);
  EXPECT_EQ(text_of(*entry), "hello");
  // Both refer to the same buffer, so reading an entry copies no data.
  EXPECT_EQ(entry->shared_part()->buffer, (*archive)->bytes().shared_part()->buffer);
  auto missing = read_package_entry(**archive, "b.usda");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "failed to access USDZ entry b.usda");
}

TEST(PackageArchive, DamagedArchivesAreRefused) {
  auto z = make_zip({{"a.usda", "hello"}});
  // Compressed size field of the central directory record.
  uint32_t cd;
  std::memcpy(&cd, &z[z.size() - 6], 4);
  auto disagree = z;
  // Offset 20 of the record is the compressed size and offset 24 the uncompressed one. "hello" has
  // 5 bytes, so the record now says 9 and 5, which a stored entry cannot have.
  disagree[cd + 20] = 9;
  auto archive = open_package_archive(AssetBytes(disagree));
  // Opening does not compare the sizes; the damage shows up when the entry is read.
  ASSERT_TRUE(archive);
  auto e = read_package_entry(**archive, "a.usda");
  ASSERT_FALSE(e);
  EXPECT_EQ(
      chain(e.error()),
      "failed to access USDZ entry a.usda <- stored entry sizes disagree <- stored entry sizes disagree");
  auto past = z;
  // Both sizes now agree on 200, which passes the comparison above, but the range runs past the
  // end of the archive.
  past[cd + 20] = past[cd + 24] = 200;
  archive = open_package_archive(AssetBytes(past));
  ASSERT_TRUE(archive);
  e = read_package_entry(**archive, "a.usda");
  ASSERT_FALSE(e);
  EXPECT_EQ(chain(e.error()),
            "failed to access USDZ entry a.usda <- unexpected end of file <- unexpected end of file");
  // Tries each shorter length, from the empty file to one byte missing. A cut may fail at opening
  // or at reading, but must never yield the entry.
  for (size_t n = 0; n < z.size(); ++n) {
    std::vector<uint8_t> cut(z.begin(), z.begin() + n);
    auto r = open_package_archive(AssetBytes(cut));
    if (r) {
      EXPECT_FALSE(read_package_entry(**r, "a.usda")) << n;
    }
  }
  // These 10 bytes cannot hold a 22-byte end record, so the length check answers before any search
  // for one.
  auto not_zip = open_package_archive(AssetBytes(bytes_of("#usda 1.0\n")));
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().display(), "not a zip archive: too short for an end record");
}

TEST(CacheScope, NestedScopesShareOneCacheUntilTheLastCloses) {
  ASSERT_EQ(cache_scope_depth(), 0u);
  // A weak pointer watches the cache without keeping it alive, so it can show when the last scope
  // lets go.
  std::weak_ptr<ScopedCache> weak;
  {
    CacheScope a = current_scoped_cache();
    CacheScope b = current_scoped_cache();
    EXPECT_EQ(a.shared(), b.shared());
    EXPECT_EQ(cache_scope_depth(), 2u);
    weak = a.shared();
    a.cache().get_or_insert<PackageCache>();
    // The first call made the object; later calls return that same one through either scope.
    EXPECT_EQ(a.cache().get_or_insert<PackageCache>(), b.cache().get_or_insert<PackageCache>());

    // Closing A first removes the innermost entry of the cache (B's); the cache stays.
    a.close();
    EXPECT_EQ(cache_scope_depth(), 1u);
    EXPECT_FALSE(weak.expired());
    // A cache that is not on the stack changes nothing.
    close_cache_scope(std::make_shared<ScopedCache>());
    EXPECT_EQ(cache_scope_depth(), 1u);
  }
  EXPECT_EQ(cache_scope_depth(), 0u);
  EXPECT_TRUE(weak.expired());
  CacheScope fresh = current_scoped_cache();
  // The cache of the closed scopes is gone, so the new scope starts with an empty one.
  EXPECT_EQ(fresh.cache().get_or_insert<PackageCache>()->contains(7, "p.usdz"), false);
}

TEST(PackageCache, OpensEachPackageOncePerScope) {
  MemoryResolver r;
  auto inner = make_zip({{"c.usda", "C"}});
  r.files["p.usdz"] = make_zip({{"a.usda", "A"}, {"inner.usdz", std::string(inner.begin(), inner.end())}});
  CacheScope scope = current_scoped_cache();
  // The open scope keeps the cache alive behind this reference, which is not used again after
  // scope.close().
  PackageCache& cache = *current_package_cache();
  // The second round repeats the same requests, so the counts below stay at 1 only if it is served
  // from the cache.
  for (int i = 0; i < 2; ++i) {
    auto a = open_packaged_asset(r, "p.usdz", "a.usda");
    ASSERT_TRUE(a);
    EXPECT_EQ(text_of(*a), "A");
    auto c = open_packaged_asset(r, "p.usdz", "inner.usdz[c.usda]");
    ASSERT_TRUE(c) << c.error()->display();
    EXPECT_EQ(text_of(*c), "C");
  }
  EXPECT_EQ(r.opens["p.usdz"], 1);
  // The nested package is counted under its own package-relative path and cached separately from
  // the outer one.
  EXPECT_EQ(r.opens["p.usdz[inner.usdz]"], 1);
  EXPECT_TRUE(cache.contains(7, "p.usdz[inner.usdz]"));
  EXPECT_TRUE(package_contains(r, "p.usdz", "inner.usdz[c.usda]"));
  EXPECT_FALSE(package_contains(r, "p.usdz", "inner.usdz[d.usda]"));
  EXPECT_FALSE(package_contains(r, "p.usdz", "x.usda"));
  // A package that cannot be opened counts as containing the entry, which leaves the error to the
  // actual open. The failed open is cached too, as the check for missing.usdz below shows.
  EXPECT_TRUE(package_contains(r, "missing.usdz", "x.usda"));

  // Forgetting a package also drops those nested in it, but leaves unrelated entries alone.
  forget_packages(r, "p.usdz");
  EXPECT_FALSE(cache.contains(7, "p.usdz"));
  EXPECT_FALSE(cache.contains(7, "p.usdz[inner.usdz]"));
  EXPECT_TRUE(cache.contains(7, "missing.usdz"));

  // Without a scope, or without an identity, every request opens the package.
  r.opens.clear();
  scope.close();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(open_packaged_asset(r, "p.usdz", "a.usda"));
  EXPECT_EQ(r.opens["p.usdz"], 2);
  CacheScope again = current_scoped_cache();
  // A scope is open again, but the resolver now has no identity to file packages under, so nothing
  // is reused. The counter goes on from 2 to 4.
  r.identity.reset();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(open_packaged_asset(r, "p.usdz", "a.usda"));
  EXPECT_EQ(r.opens["p.usdz"], 4);
}

TEST(PackageCache, FailuresAreCachedToo) {
  MemoryResolver r;
  // Long enough to hold an end record, so the error is that none was found rather than that the
  // file is too short.
  r.files["bad.usdz"] = bytes_of("not a zip archive at all, but long enough");
  CacheScope scope = current_scoped_cache();
  for (int i = 0; i < 2; ++i) {
    auto a = open_packaged_asset(r, "bad.usdz", "a.usda");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error()->display(), "not a zip archive: no end of central directory record");
  }
  // The second request got the same error without opening the file again.
  EXPECT_EQ(r.opens["bad.usdz"], 1);
}

TEST(PackagePaths, SplitJoinNormalizeAndExtensions) {
  // Flattens the result to "package|entry", or "none" if the text does not split, so each case is
  // one string comparison.
  auto split = [](std::string_view t) {
    auto s = split_package_relative_path(t);
    return s ? s->package + "|" + s->entry : "none";
  };
  auto inner = [](std::string_view t) {
    auto s = split_innermost_package_path(t);
    return s ? s->package + "|" + s->entry : "none";
  };
  EXPECT_EQ(split("a.usdz[b.usda]"), "a.usdz|b.usda");
  // The outer split takes the first "[" and the final "]", so the "]" in the middle stays in the
  // entry.
  EXPECT_EQ(split("a[b]c]"), "a|b]c");
  EXPECT_EQ(split("a.usdz[b"), "none");
  EXPECT_EQ(split("ab]"), "none");
  EXPECT_EQ(inner("a.usdz[b.usdz[c.usda]]"), "a.usdz[b.usdz]|c.usda");
  // The inner split takes the last "[" and the first "]" after it. Cutting "[b]" out of "a[b]c]"
  // leaves "ac]" as the package.
  EXPECT_EQ(inner("a[b]c]"), "ac]|b");
  // The new entry goes inside the innermost brackets, which makes joining the reverse of the inner
  // split.
  EXPECT_EQ(join_package_relative_path("a.usdz[b.usdz]", "c.usda"), "a.usdz[b.usdz[c.usda]]");
  EXPECT_EQ(join_package_relative_path("a.usdz", "b.usda"), "a.usdz[b.usda]");
  EXPECT_EQ(join_normalized("a/b", "../c"), "a/c");
  EXPECT_EQ(join_normalized("", "../c"), "../c");
  EXPECT_EQ(join_normalized("a", "./b\\c"), "a/b/c");
  // The first ".." removes "a"; the second finds nothing left to remove and is kept.
  EXPECT_EQ(join_normalized("a", "../../c"), "../c");
  auto norm = normalize_package_relative_path("C:\\x\\.\\p.usdz[./a/../b.usdz[c//d.usda]]");
  ASSERT_TRUE(norm);
  // The package part starts with a drive letter and keeps its backslashes and "."; only the entry
  // is normalized, at both nesting levels.
  EXPECT_EQ(norm->package, "C:\\x\\.\\p.usdz");
  EXPECT_EQ(norm->entry, "b.usdz[c/d.usda]");
  EXPECT_EQ(normalize_package_relative_path("p.usdz[../x.usda]")->entry, "../x.usda");
  // A dot that starts a file name begins no extension, so "dir/.usda" has none. The unclosed
  // "a.usdz[b" is no package path, so everything after its last dot counts.
  for (auto [text, ext] : std::vector<std::pair<std::string, std::string>>{{"a.usdz[b/c.usda]", "usda"},
                                                                           {"dir/.usda", ""},
                                                                           {"dir/", ""},
                                                                           {"x.tar.gz", "gz"},
                                                                           {"a.usdz[b.usdz]", "usdz"},
                                                                           {"a.usdz", "usdz"},
                                                                           {"name.", ""},
                                                                           {"a.usdz[b", "usdz[b"}})
    EXPECT_EQ(get_extension(text), ext) << text;
  EXPECT_EQ(sdf::file_format_for_extension("USDZ"), sdf::FileFormatKind::Package);
  EXPECT_EQ(sdf::file_format_for_extension("usd"), sdf::FileFormatKind::Binary);
  EXPECT_EQ(sdf::file_format_for_extension("usdx"), std::nullopt);
  // Lists the packages to open on the way, outermost first, without the final entry. A plain path
  // has none.
  EXPECT_EQ(split_package_path_chain("a.usdz[b.usdz[c.usda]]"),
            (std::vector<std::string>{"a.usdz", "a.usdz[b.usdz]"}));
  EXPECT_EQ(split_package_path_chain("x.usda"), std::vector<std::string>{});
}

TEST(AssetStreams, BytesAssetReadsAndSeeksLikeACursor) {
  BytesAsset a(AssetBytes(bytes_of("0123456789")));
  // From position 8 only 2 of the 10 bytes remain, so filling the 4-byte buffer must fail.
  ASSERT_TRUE(a.seek(AssetStream::Whence::Start, 8));
  uint8_t buf[4];
  auto exact = a.read_exact(buf);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().message, "failed to fill whole buffer");
  // The failed read still moves the position to the end.
  EXPECT_EQ(a.stream_position().value(), 10u);
  // 10 - 11 would be -1; the seek is refused and the position stays where it was.
  auto bad = a.seek(AssetStream::Whence::End, -11);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid seek to a negative or overflowing position");
  EXPECT_EQ(a.stream_position().value(), 10u);
  // Seeking past the end is allowed; reading there gives 0 bytes and no error.
  ASSERT_TRUE(a.seek(AssetStream::Whence::Start, 20));
  EXPECT_EQ(a.read(buf).value(), 0u);
  EXPECT_FALSE(a.shared_bytes());
  BytesAsset s(AssetBytes::shared(bytes_of("abc")));
  EXPECT_TRUE(s.shared_bytes());
}

}  // namespace
}  // namespace rovuvirod::usd::ar
