// Anchoring asset paths, inside packages and on the file system.
#include <gtest/gtest.h>

#include <map>

#include "memory_resolver.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/anchoring.h"

namespace rovuvirod::usd::ar {
namespace {

// Packages as lists of entry names; counts the questions.
class Listing final : public PackageListing {
 public:
  std::map<std::string, std::vector<std::string>, std::less<>> packages;
  int asked = 0;
  EntryList entries(std::string_view path) override {
    ++asked;
    auto it = packages.find(path);
    if (it == packages.end()) return nullptr;
    return std::make_shared<const std::vector<std::string>>(it->second);
  }
};

// Shows which anchor the file-system step got.
class AnchorEcho final : public Resolver {
 public:
  std::vector<std::string> schemes;
  std::string make_identifier(std::string_view a, std::optional<std::string_view> anchor) override {
    return "fs(" + std::string(anchor.value_or("-")) + ", " + std::string(a) + ")";
  }
  std::optional<std::string> resolve(std::string_view) override { return std::nullopt; }
  std::optional<std::string> locate_new_asset(std::string_view) override { return std::nullopt; }
  common::Expected<std::unique_ptr<AssetStream>, OpenError> open_asset(std::string_view) override {
    return std::unexpected(OpenError{{common::ErrorKind::not_found, "none"}, nullptr});
  }
  std::string extension(std::string_view p) override { return get_extension(p); }
  std::vector<std::string> uri_schemes() override { return schemes; }
  bool is_search_dependent(std::string_view) override { return false; }
  std::string normalize_identifier(std::string_view id) override { return std::string(id); }
  ResolverContext new_context() override { return {}; }
  std::optional<int64_t> modification_time(std::string_view, std::string_view) override { return {}; }
  std::string description() override { return {}; }
  std::optional<uint64_t> cache_identity() override { return {}; }
};

TEST(Anchoring, RelativePathsNameEntriesOfTheAnchoringPackage) {
  AnchorEcho r;
  Listing l;
  l.packages["pack.usdz"] = {"scene/root.usda", "scene/tex/a.png", "sub/a.usda", "top.usda"};
  auto anchor = [&](std::string_view a, std::string_view asset) { return anchor_asset_path(r, a, asset, l); };
  EXPECT_EQ(anchor("pack.usdz", "tex/a.png"), "pack.usdz[scene/tex/a.png]");
  const int asked = l.asked;
  EXPECT_EQ(anchor("pack.usdz", "../x.usda"), "pack.usdz[x.usda]");  // a leading "." never asks for the entry
  EXPECT_EQ(l.asked, asked + 1);                                     // (only for the root entry)
  EXPECT_EQ(anchor("pack.usdz[sub/a.usda]", "./b.usda"), "pack.usdz[sub/b.usda]");
  // Not beside the anchoring entry, but beside the package's root layer.
  EXPECT_EQ(anchor("pack.usdz[sub/a.usda]", "tex/a.png"), "pack.usdz[scene/tex/a.png]");
  // Neither: the file system, anchored at the package file.
  EXPECT_EQ(anchor("pack.usdz[sub/a.usda]", "b.usda"), "fs(pack.usdz, b.usda)");
  // A package file anchor never looks beside its root again.
  EXPECT_EQ(anchor("pack.usdz", "top.usda"), "fs(pack.usdz, top.usda)");
  EXPECT_EQ(anchor("/scenes/shot.usda", "inner.usdz[./c.usda]"), "fs(/scenes/shot.usda, inner.usdz)[c.usda]");
  EXPECT_EQ(anchor("/scenes/shot.usda", "/abs.usda"), "fs(/scenes/shot.usda, /abs.usda)");
  EXPECT_EQ(anchor_asset_path(r, std::nullopt, "a.usda", l), "fs(-, a.usda)");
  EXPECT_EQ(anchor("pack.usdz", "anon:xyz"), "anon:xyz");
  EXPECT_EQ(anchor("pack.usdz", ""), "");
  // With no schemes, "web:x" is a relative path like any other; a claimed scheme skips the package.
  l.packages["pack.usdz"].push_back("scene/web:x");
  EXPECT_EQ(anchor("pack.usdz", "web:x"), "pack.usdz[scene/web:x]");
  r.schemes = {"WEB"};
  EXPECT_EQ(anchor("pack.usdz", "web:x"), "fs(pack.usdz, web:x)");
}

TEST(Anchoring, RootLayersOfNestedPackagesAreDescendedAtMost32Times) {
  Listing l;
  std::string path = "p.usdz";
  for (int i = 0; i < 40; ++i) {
    l.packages[path] = {"n.usdz", "x.usda"};
    path = join_package_relative_path(path, "n.usdz");
  }
  auto [package, root] = open_layer_asset(l, "p.usdz");
  std::string expected = "p.usdz";
  for (int i = 0; i < 32; ++i) expected = join_package_relative_path(expected, "n.usdz");
  EXPECT_EQ(package, expected);
  EXPECT_EQ(root, "n.usdz");

  l.packages["q.usdz"] = {"dir/inner.usdz"};
  l.packages["q.usdz[dir/inner.usdz]"] = {"scene.usda"};
  EXPECT_EQ(open_layer_asset(l, "q.usdz"),
            (std::pair<std::string, std::string>{"q.usdz[dir/inner.usdz]", "scene.usda"}));
  EXPECT_EQ(package_root_entry(l, "missing.usdz"), "");
  EXPECT_EQ(package_root_entry(l, "q.usdz[dir/inner.usdz]"), "scene.usda");
  EXPECT_EQ(entry_directory("a/b/c.usda"), "a/b");
  EXPECT_EQ(entry_directory("c.usda"), "");
}

}  // namespace
}  // namespace rovuvirod::usd::ar
