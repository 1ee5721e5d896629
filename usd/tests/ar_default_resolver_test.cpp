// The default resolver over a fixture tree made in a temporary folder, the
// resolver handle, and the text classes of asset paths.
#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>

#include "package_fixture.h"
#include "rovuvirod/testing/temp_dir.h"
#include "rovuvirod/usd/ar/cache_scope.h"
#include "rovuvirod/usd/ar/default_resolver.h"
#include "rovuvirod/usd/ar/package.h"

namespace rovuvirod::usd::ar {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, because ofstream does not. The temporary stream closes at the
// end of its statement, so the text is on disk when the function returns.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The explicit size keeps zero bytes, which zip data contains, from ending the text early.
void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  write_file(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// scenes/shot.usda, scenes/tex/a.png, scenes/pack.usdz (sub/a.usda, b.usda,
// inner.usdz holding c.usda), lib1/x.usda, lib2/x.usda, lib2/y.usda.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "scenes/shot.usda", "#usda 1.0\n");
    write_file(dir / "scenes/tex/a.png", "png");
    // Built first because its bytes become an entry of the outer package, which gives the tests a
    // nested archive.
    const auto inner = make_zip({{"c.usda", "C"}});
    write_file(dir / "scenes/pack.usdz", make_zip({{"sub/a.usda", "A"},
                                                   {"b.usda", "B"},
                                                   {"inner.usdz", std::string(inner.begin(), inner.end())}}));
    write_file(dir / "lib1/x.usda", "1");
    write_file(dir / "lib2/x.usda", "2");
    write_file(dir / "lib2/y.usda", "y");
    // The temporary folder may lie behind a symbolic link, so expected paths are built from its
    // canonical form. The folder must exist by now, or canonical throws.
    root = fs::canonical(dir.path()).string();
  }

  // Folds both failure points, opening and reading, into one "error: " string, so a test can
  // compare contents and failures alike. The double dereference unwraps the expected, then the
  // stream pointer.
  std::string read(Resolver& r, std::string_view resolved) {
    auto stream = r.open_asset(resolved);
    if (!stream) return "error: " + stream.error().error.message;
    auto bytes = std::move(**stream).into_bytes();
    return bytes ? text_of(*bytes) : "error: " + bytes.error().message;
  }

  test_support::TempDir dir;
  std::string root;
  DefaultResolver r;
};

TEST_F(Tree, IdentifiersAnchorAtTheLayersDirectory) {
  const std::string anchor = root + "/scenes/shot.usda";
  EXPECT_EQ(r.make_identifier("", anchor), "");
  EXPECT_EQ(r.make_identifier("./tex/missing.png", anchor), root + "/scenes/tex/missing.png");
  EXPECT_EQ(r.make_identifier("tex/missing.png", anchor), "tex/missing.png");  // left to the search
  // Same form as the path above, but this file exists beside the layer, so it is anchored there.
  EXPECT_EQ(r.make_identifier("tex/a.png", anchor), root + "/scenes/tex/a.png");
  // Backslashes count as separators and "." segments vanish before the file is looked up.
  EXPECT_EQ(r.make_identifier("tex\\.\\a.png", anchor), root + "/scenes/tex/a.png");
  EXPECT_EQ(r.make_identifier("../lib1/x.usda", anchor), root + "/lib1/x.usda");
  // Unlike the existing file above, a missing target keeps its ".." segment; only the "." goes.
  EXPECT_EQ(r.make_identifier("../nowhere/./y.usda", anchor), root + "/scenes/../nowhere/y.usda");
  EXPECT_EQ(r.make_identifier("/abs/./x.usda", anchor), "/abs/x.usda");
  // A package-relative anchor anchors file-system lookups at the package's folder.
  EXPECT_EQ(r.make_identifier("./tex/a.png", root + "/scenes/pack.usdz[sub/a.usda]"),
            root + "/scenes/tex/a.png");
  // A bare file name has the empty folder as its parent.
  EXPECT_EQ(r.make_identifier("./other.usda", std::string_view("shot.usda")), "other.usda");
}

TEST_F(Tree, SearchPathsComeBeforeTheCurrentDirectory) {
  // Both folders hold x.usda and only lib2 holds y.usda, so the results show that order decides
  // and that a miss moves on to the next folder.
  r.search_paths = {dir / "lib1", dir / "lib2"};
  EXPECT_EQ(r.resolve("x.usda"), root + "/lib1/x.usda");
  EXPECT_EQ(r.resolve("y.usda"), root + "/lib2/y.usda");
  EXPECT_EQ(r.resolve("missing.usda"), std::nullopt);
  EXPECT_EQ(r.resolve(""), std::nullopt);
  EXPECT_EQ(r.resolve(root + "/scenes/./shot.usda"), root + "/scenes/shot.usda");
  // Each search path stands in its own quotes with nothing between them, spelled as given rather
  // than in canonical form.
  EXPECT_EQ(r.description(), "\"" + (dir / "lib1").string() + "\"\"" + (dir / "lib2").string() + "\"");

  // The working directory belongs to the whole process, so it is put back at the end. The checks
  // in between are EXPECT, which carry on after a failure and still reach that line.
  const fs::path before = fs::current_path();
  fs::current_path(dir / "scenes");
  // Neither library has tex/a.png, so the working directory answers.
  EXPECT_EQ(r.resolve("tex/a.png"), root + "/scenes/tex/a.png");
  // A new asset need not exist, nor its folder; it lands under the working directory although
  // search paths are set.
  EXPECT_EQ(r.locate_new_asset("new/z.usda"), root + "/scenes/new/z.usda");
  fs::current_path(before);
}

TEST_F(Tree, PackageEntriesResolveAndOpen) {
  const std::string pack = root + "/scenes/pack.usdz";
  // Inside a package ".." is collapsed, so "./sub/../b.usda" becomes "b.usda" before the lookup.
  EXPECT_EQ(r.resolve(pack + "[./sub/../b.usda]"), pack + "[b.usda]");
  EXPECT_EQ(r.resolve(pack + "[inner.usdz[c.usda]]"), pack + "[inner.usdz[c.usda]]");
  EXPECT_EQ(r.resolve(pack + "[missing.usda]"), std::nullopt);
  // The lookup descends into the nested archive: inner.usdz is there, but the entry inside it is
  // not.
  EXPECT_EQ(r.resolve(pack + "[inner.usdz[missing.usda]]"), std::nullopt);
  // A package that cannot be opened does not make resolving fail: opening does.
  write_file(dir / "scenes/broken.usdz", "not a zip archive, but long enough for the check");
  const std::string broken = root + "/scenes/broken.usdz";
  EXPECT_EQ(r.resolve(broken + "[a.usda]"), broken + "[a.usda]");

  EXPECT_EQ(read(r, pack + "[sub/a.usda]"), "A");
  EXPECT_EQ(read(r, pack + "[inner.usdz[c.usda]]"), "C");
  EXPECT_EQ(read(r, root + "/lib2/y.usda"), "y");
  auto missing_entry = r.open_asset(pack + "[nope.usda]");
  ASSERT_FALSE(missing_entry);
  // The error carries a package when the failure happened inside one; the missing plain file below
  // has none.
  ASSERT_NE(missing_entry.error().package, nullptr);
  EXPECT_EQ(missing_entry.error().error.message, "failed to access USDZ entry nope.usda");
  auto not_zip = r.open_asset(broken + "[a.usda]");
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().error.kind, common::ErrorKind::corrupt);
  auto missing_file = r.open_asset(root + "/nope.usda");
  ASSERT_FALSE(missing_file);
  EXPECT_EQ(missing_file.error().error.kind, common::ErrorKind::not_found);
  EXPECT_EQ(missing_file.error().package, nullptr);

  // The package need not exist: its file name is placed under the working directory and its entry
  // path is normalized on its own.
  EXPECT_EQ(r.locate_new_asset("new.usdz[./a/../x.usda]"), fs::current_path().string() + "/new.usdz[x.usda]");
}

TEST_F(Tree, PackagesOpenOncePerScope) {
  // Counts the opens of the package file by watching it disappear: inside a
  // scope the second read needs no file.
  const std::string pack = root + "/scenes/pack.usdz";
  CacheScope scope = current_scoped_cache();
  EXPECT_EQ(read(r, pack + "[b.usda]"), "B");
  fs::remove(pack);
  // A different entry than before, so it is the opened archive that was kept, not just the first
  // entry's bytes.
  EXPECT_EQ(read(r, pack + "[sub/a.usda]"), "A");
  scope.close();
  // Closing the scope dropped the archive, so this read goes back to the deleted file. Only the
  // prefix is compared, which leaves the wording of the message free.
  EXPECT_EQ(read(r, pack + "[b.usda]").substr(0, 6), "error:");
}

TEST_F(Tree, TimesIdentitiesAndNormalForms) {
  EXPECT_TRUE(r.modification_time("shot.usda", root + "/scenes/shot.usda"));
  EXPECT_FALSE(r.modification_time("x", root + "/missing"));
  DefaultResolver other;
  // Both optionals must hold a value before the next line dereferences them.
  ASSERT_TRUE(r.cache_identity() && other.cache_identity());
  EXPECT_NE(*r.cache_identity(), *other.cache_identity());
  EXPECT_EQ(r.normalize_identifier("dir\\.\\x.usda"), "dir/x.usda");
  // A path with a drive letter is kept as it is, backslashes included, whereas the relative one
  // above is rewritten.
  EXPECT_EQ(r.normalize_identifier("C:\\dir\\.\\x.usda"), "C:\\dir\\.\\x.usda");
  EXPECT_EQ(r.normalize_identifier("p.usdz[./a//b.usda]"), "p.usdz[a/b.usda]");
  EXPECT_EQ(r.description(), "");
  EXPECT_TRUE(r.uri_schemes().empty());
  // The extension is that of the innermost entry, with its case preserved.
  EXPECT_EQ(r.extension("a.usdz[b/c.USDA]"), "USDA");
}

TEST(ResolverHandle, AnonymousIdentifiersNeverReachTheResolver) {
  auto shared = std::make_shared<DefaultResolver>();
  ResolverHandle handle(shared);
  ResolverHandle copy = handle;
  EXPECT_EQ(copy.resolver(), shared);
  // The anchor is ignored and the identifier comes back unchanged, as it does from
  // normalize_identifier below, where backslashes survive that an ordinary identifier would lose.
  EXPECT_EQ(handle.make_identifier("anon:layer", std::string_view("/x/y.usda")), "anon:layer");
  EXPECT_FALSE(handle.is_search_dependent("anon:layer"));
  EXPECT_TRUE(handle.is_search_dependent("layer.usda"));
  EXPECT_EQ(handle.normalize_identifier("anon:a\\.\\b"), "anon:a\\.\\b");
  EXPECT_EQ(handle.normalize_identifier("a\\.\\b"), "a/b");
  EXPECT_EQ(handle.cache_identity(), shared->cache_identity());
}

// The two classes exclude each other in this table, and dot-relative paths such as "./a" are in
// neither. A leading dot counts only as a whole segment, so "..x" and ".hidden/a" are search
// paths. A drive prefix needs a letter: "C:a" looks absolute, "1:a" does not.
TEST(AssetPathText, Classes) {
  struct Case {
    std::string_view text;
    bool search, absolute_looking;
  } cases[] = {
      {"", true, false},    {"tex/a.png", true, false}, {"a", true, false},     {".hidden/a", true, false},
      {"..x", true, false}, {"./a", false, false},      {"../a", false, false}, {".", false, false},
      {"..", false, false}, {"/a", false, true},        {"\\a", false, true},   {"C:a", false, true},
      {"c:", false, true},  {"1:a", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_search_path(c.text), c.search) << c.text;
    EXPECT_EQ(is_absolute_looking(c.text), c.absolute_looking) << c.text;
  }
  EXPECT_EQ(clean_relative_path("a\\b"), "a/b");
  EXPECT_EQ(clean_relative_path("./a//b/"), "a/b");
  // Cleaning keeps ".." and drops only "." and empty segments.
  EXPECT_EQ(clean_relative_path("a/../b"), "a/../b");
  EXPECT_EQ(clean_relative_path("."), "");
  EXPECT_EQ(clean_relative_path(""), "");
  // An absolute path passes through untouched, even its "." segment.
  EXPECT_EQ(normalize_plain_path("/a/./b"), "/a/./b");
}

}  // namespace
}  // namespace rovuvirod::usd::ar
