// Packaged layers: the written archive byte by byte, reading root layers of
// every kind, nested packages and their limit, root-path resolution.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ar/zip.h"
#include "memory_resolver.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "rovuvirod/usd/ar/cache_scope.h"
#include "rovuvirod/usd/usdc/crate.h"
#include "rovuvirod/usd/usdz/package_format.h"

namespace rovuvirod::usd::usdz {
namespace {

using sdf::Path;
using vt::Value;
using VT = vt::ValueType;

// The overloads turn packages, crates and text into plain byte vectors, so that gtest can compare
// them with == and tests can index them by archive offset.
std::vector<uint8_t> bytes_of(const ar::AssetBytes& a) {
  auto v = a.view();
  return {v.begin(), v.end()};
}
std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}
// memcpy allows an offset of any alignment, which the fields behind the crate need because n can
// be any size. Nothing checks the range: the caller must know that at + 4 bytes exist, as the size
// assertion in the layout test ensures.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
// Puts the low byte first, as zip stores its fields. The shift binds tighter than the |, so bytes
// 14 00 give 20.
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Two specs, the pseudo-root and /World. The reader tests depend on exactly these: a layer read
// back from this data is listed as "ok / /World".
sdf::Data small_layer() {
  sdf::Data d;
  d.create_spec(Path::absolute_root(), sdf::SpecType::PseudoRoot);
  d.set_field(Path::absolute_root(), "defaultPrim", Value::make<VT::Token>(tf::Token::from_str("World")));
  d.create_spec(Path::from_text_unchecked("/World"), sdf::SpecType::Prim);
  d.set_field(Path::from_text_unchecked("/World"), "specifier",
              Value::make<VT::Specifier>(vt::Specifier::Def));
  return d;
}

// Entries are written in the order given, which matters because the reader looks for the root
// layer in the first one. The checks are EXPECT and not ASSERT because gtest's ASSERT macros
// return without a value, which a function returning a vector cannot do.
std::vector<uint8_t> zip_of(std::vector<std::pair<std::string, std::vector<uint8_t>>> entries) {
  ar::MemoryOutput out;
  ar::zip::Writer w(out);
  for (const auto& [name, data] : entries) EXPECT_TRUE(w.add(name, data));
  EXPECT_TRUE(w.finish());
  return std::move(out).take();
}

TEST(PackageWriter, WritesTheDocumentedLayout) {
  sdf::Data layer = small_layer();
  auto crate = usdc::write_to_buffer(layer);
  ASSERT_TRUE(crate);
  auto crate_bytes = bytes_of(crate->bytes);
  size_t n = crate_bytes.size();
  auto package = write_to_bytes(layer);
  ASSERT_TRUE(package);
  auto p = bytes_of(*package);
  // The sum of the parts: a 30-byte local header, the 10-byte name and 24 bytes of extra field
  // make 64, then n crate bytes, a 46-byte central header with the name again (56) and a 22-byte
  // end record. 64 + 56 + 22 = 142.
  ASSERT_EQ(p.size(), 142 + n);
  EXPECT_EQ(u32_at(p, 0), 0x04034B50u);
  EXPECT_EQ(u16_at(p, 4), 10);
  EXPECT_EQ(u16_at(p, 8), 0);
  EXPECT_EQ(u16_at(p, 10), 0x0000);
  // The DOS date for 1 January 1980: year 0, month 1 shifted left by 5, plus day 1, gives 0x21.
  // With the zero time above, the stamp is a constant.
  EXPECT_EQ(u16_at(p, 12), 0x0021);
  EXPECT_EQ(u32_at(p, 18), n);
  // The extra field pads the header so that the data starts on a 64-byte boundary: 30 + 10 leaves
  // 24 bytes, of which 4 are its id and size and 20 its payload. The payload begins with the
  // alignment, 64.
  EXPECT_EQ(u16_at(p, 28), 24);
  EXPECT_EQ(std::string(p.begin() + 30, p.begin() + 40), "layer.usdc");
  EXPECT_EQ(u16_at(p, 40), 0xA11E);
  EXPECT_EQ(u16_at(p, 42), 20);
  EXPECT_EQ(u16_at(p, 44), 64);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 64, p.begin() + 64 + n), crate_bytes);
  EXPECT_EQ(u32_at(p, 64 + n), 0x02014B50u);
  // The external attributes sit 38 bytes into the central header, so at 64 + n + 38. The upper
  // half holds the Unix mode, and 0x81A4 is octal 100644, a regular file with rw-r--r--.
  EXPECT_EQ(u32_at(p, 102 + n), 0x81A4u << 16);
  EXPECT_EQ(u32_at(p, 120 + n), 0x06054B50u);
  // The end record's last size and offset fields: the central directory takes 46 + 10 = 56 bytes
  // and starts right after the crate.
  EXPECT_EQ(u32_at(p, 132 + n), 56u);
  EXPECT_EQ(u32_at(p, 136 + n), 64 + n);
  EXPECT_EQ(bytes_of(*write_to_bytes(layer)), p);  // no clock, no map order
}

TEST(PackageWriter, ZipToolsAcceptThePackage) {
  ROVU_REQUIRE_ORACLE(unzip, "unzip");
  ROVU_REQUIRE_ORACLE(zipinfo, "zipinfo");
  test_support::TempDir dir;
  ASSERT_TRUE(write_file(small_layer(), dir / "p.usdz"));
  // unzip -t reads the entry through and checks its CRC, which the byte checks of the layout test
  // leave out.
  auto t = test_support::run_process({unzip, "-t", (dir / "p.usdz").string()});
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->ok()) << t->out << t->err;
  EXPECT_NE(t->out.find("testing: layer.usdc"), std::string::npos) << t->out;
  auto i = test_support::run_process({zipinfo, "-v", (dir / "p.usdz").string()});
  ASSERT_TRUE(i);
  EXPECT_TRUE(i->ok()) << i->err;
  // The run of spaces is part of zipinfo's column layout, so the text has to match it exactly.
  EXPECT_NE(i->out.find("compression method:                             none (stored)"), std::string::npos)
      << i->out;
  EXPECT_NE(i->out.find("offset of local header from start of archive:   0"), std::string::npos);
}

TEST(PackageWriter, RefusedLayersAndFailingOutputs) {
  sdf::Data bad = small_layer();
  bad.set_field(Path::from_text_unchecked("/World"), "f", Value());
  ar::MemoryOutput out;
  auto r = write_to_sink(bad, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cannot encode: Value::None cannot be serialized to USDC");
  // The layer is refused before the first byte goes out, so a failed encode leaves the output
  // untouched.
  EXPECT_TRUE(out.bytes().empty());

  // An output that fails once 100 bytes have been written.
  struct Failing final : ar::OutputStream {
    ar::MemoryOutput inner;
    common::Status write_all(std::span<const uint8_t> b) override {
      // The check comes before the write, so a block that would cross the limit is refused whole.
      // At position 64 a block of 36 bytes still passes and one of 37 fails.
      if (inner.pos() + b.size() > 100) return common::fail(common::ErrorKind::io, "disk full");
      return inner.write_all(b);
    }
    common::Status seek(uint64_t p) override { return inner.seek(p); }
    common::Result<uint64_t> position() override { return inner.position(); }
  } failing;
  auto f = write_to_sink(small_layer(), failing);
  ASSERT_FALSE(f);
  // Asserted first because the std::get below would throw on another alternative. The display
  // names the entry, while the io kind from the stream survives inside the wrapped error.
  ASSERT_TRUE(std::holds_alternative<tf::IoError>(f.error().v));
  EXPECT_EQ(f.error().display(), "failed to access USDZ entry layer.usdc");
  EXPECT_EQ(std::get<tf::IoError>(f.error().v).error().kind, common::ErrorKind::io);
}

// Only the first entry counts: a.usda behind readme.txt is not picked up. A backslash separates
// like a slash when names are checked, so a\..\..\x.usda goes down one level and up two, and is
// refused.
TEST(PackageReader, RootLayersOfEveryKind) {
  auto crate = bytes_of(usdc::write_to_buffer(small_layer())->bytes);
  std::string text = "#usda 1.0\n\ndef \"A\"\n{\n}\n";
  struct Case {
    const char* name;
    std::vector<uint8_t> package;
    std::string result;  // "ok <spec paths>" or the error chain
  } cases[] = {
      {"binary", zip_of({{"layer.usdc", crate}}), "ok / /World"},
      {"text", zip_of({{"a.usda", bytes_of(text)}, {"b.png", {1}}}), "ok / /A"},
      {"text by content", zip_of({{"ROOT.USDA", bytes_of(text)}}), "ok / /A"},
      {"binary by content", zip_of({{"x.usd", crate}}), "ok / /World"},
      {"no root layer", zip_of({{"readme.txt", {1}}, {"a.usda", bytes_of(text)}}),
       "the USDZ archive has no root layer: its first entry is missing or not a USD layer"},
      {"empty archive", zip_of({}),
       "the USDZ archive has no root layer: its first entry is missing or not a USD layer"},
      {"not UTF-8", zip_of({{"a.usda", {0xFF, 0xFE}}}), "file a.usda is not valid UTF-8"},
      {"bad binary", zip_of({{"a.usdc", {1, 2, 3}}}),
       "failed to access USDZ entry a.usdc <- failed to read pod lattis::usdc::layout::Bootstrap <- corrupt "
       "crate "
       "data: 32 bytes at offset 0 reach past the 3-byte stream"},
      {"nested", zip_of({{"inner.usdz", zip_of({{"layer.usdc", crate}})}}), "ok / /World"},
      {"climbing out", zip_of({{"../x.usda", bytes_of(text)}}),
       "USDZ entry name ../x.usda leaves the package through \"..\""},
      {"climbing out deeper", zip_of({{"a\\..\\..\\x.usda", bytes_of(text)}}),
       "USDZ entry name a\\..\\..\\x.usda leaves the package through \"..\""},
      {"absolute", zip_of({{"/etc/x.usda", bytes_of(text)}}),
       "USDZ entry name /etc/x.usda is an absolute path"},
      {"nested not a zip", zip_of({{"inner.usdz", {1, 2, 3}}}),
       "failed to access USDZ entry inner.usdz <- not a zip archive: too short for an end record"},
  };
  for (const auto& c : cases) {
    auto layer = read_bytes(ar::AssetBytes(c.package));
    std::string got;
    if (layer) {
      got = "ok";
      for (const auto& p : (*layer)->spec_paths()) got += " " + std::string(p.str());
    } else {
      got = layer.error().display();
      // Follows the causes from the outermost error inwards, so each expected string pins the
      // whole chain and not just the top message.
      for (const tf::DynError* s = layer.error().source(); s != nullptr; s = s->source())
        got += " <- " + s->display();
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
}

// Packages nested `depth` deep, each the first entry of the one around it; the
// innermost holds a text layer.
std::vector<uint8_t> nested_packages(int depth) {
  std::vector<uint8_t> p = zip_of({{"x.usda", bytes_of("#usda 1.0\n")}});
  // Starts at 1 because the text package already counts as one: a depth of 33 means 32 wrappings.
  for (int i = 1; i < depth; ++i) p = zip_of({{"p.usdz", p}});
  return p;
}

// The outermost package is level 0 and 32 more may sit inside it, which is why 33 pass although
// the message speaks of 32.
TEST(PackageReader, NestingStopsAt33Packages) {
  EXPECT_TRUE(read_bytes(ar::AssetBytes(nested_packages(33))));
  auto deep = read_bytes(ar::AssetBytes(nested_packages(34)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "the USDZ archive's root layer is nested in packages deeper than 32");
}

TEST(PackagePaths, RootLayerPathsAndEntryNames) {
  ar::MemoryResolver r;
  r.files["pkg.usdz"] = bytes_of(*write_to_bytes(small_layer()));
  r.files["readme.usdz"] = zip_of({{"readme.txt", {1}}});
  r.files["n33.usdz"] = nested_packages(33);
  r.files["n34.usdz"] = nested_packages(34);
  // Held until the test ends, so the calls below and the cache checks at the bottom all run within
  // one scope.
  ar::CacheScope scope = ar::current_scoped_cache();
  ar::PackageCache& cache = *ar::current_package_cache();
  // A root layer found inside the package gives the bracketed path and a 1 in the second field.
  // Otherwise the input comes back unchanged, with no error, even for a missing file or nesting
  // that is too deep.
  auto resolve = [&](const char* p) { return resolve_root_layer_path(r, ar::ResolvedPath{p, 0}); };
  EXPECT_EQ(resolve("pkg.usdz"), (ar::ResolvedPath{"pkg.usdz[layer.usdc]", 1}));
  EXPECT_EQ(resolve("readme.usdz"), (ar::ResolvedPath{"readme.usdz", 0}));
  EXPECT_EQ(resolve("missing.usdz"), (ar::ResolvedPath{"missing.usdz", 0}));
  std::string expected = "n33.usdz";
  // Adds the 32 inner packages to the outer one, then the text layer: 33 packages in all, the
  // deepest path that still resolves.
  for (int i = 1; i < 33; ++i) expected = ar::join_package_relative_path(expected, "p.usdz");
  expected = ar::join_package_relative_path(expected, "x.usda");
  EXPECT_EQ(resolve("n33.usdz"), (ar::ResolvedPath{expected, 1}));
  EXPECT_EQ(resolve("n34.usdz"), (ar::ResolvedPath{"n34.usdz", 0}));

  auto names = package_entry_names(r, ar::ResolvedPath{"pkg.usdz", 0});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"layer.usdc"});
  EXPECT_EQ(root_entry_name(*names), "layer.usdc");
  EXPECT_EQ(root_entry_name({}), std::nullopt);
  EXPECT_EQ(package_entry_names(r, ar::ResolvedPath{"missing.usdz", 0}), std::nullopt);
  EXPECT_FALSE(can_read_content(bytes_of(*write_to_bytes(small_layer()))));

  auto layer = read_from_path(r, ar::ResolvedPath{"pkg.usdz", 0});
  ASSERT_TRUE(layer);
  EXPECT_TRUE((*layer)->has_spec(Path::from_text_unchecked("/World")));
  // Reading reports a missing file as an error with its kind, where path resolution returned its
  // input and the entry listing returned nullopt.
  auto missing = read_from_path(r, ar::ResolvedPath{"missing.usdz", 0});
  ASSERT_FALSE(missing);
  ASSERT_TRUE(std::holds_alternative<tf::IoError>(missing.error().v));
  EXPECT_EQ(std::get<tf::IoError>(missing.error().v).error().kind, common::ErrorKind::not_found);

  // Forgetting a package also drops those nested in it, but not its neighbours. That pkg.usdz is
  // still found under the same 7 shows that this argument is one the cache uses.
  forget_package(r, "n33.usdz");
  EXPECT_FALSE(cache.contains(7, "n33.usdz"));
  EXPECT_FALSE(cache.contains(7, "n33.usdz[p.usdz]"));
  EXPECT_TRUE(cache.contains(7, "pkg.usdz"));
}

}  // namespace
}  // namespace rovuvirod::usd::usdz
