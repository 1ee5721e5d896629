// The three layer file formats behind one interface.
#include <gtest/gtest.h>

#include "rovuvirod/usd/usd/file_formats.h"

namespace rovuvirod::usd::usd {
namespace {

// Copies the characters as they are, with no terminator added, so the byte counts in the cases
// below are exact.
std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(FileFormats, ChosenByExtensionOrContent) {
  const sdf::FileFormats& f = file_formats();
  EXPECT_EQ(f.for_extension("usda"), f.text);
  // Extension matching ignores case, and plain usd goes to the binary format just as usdc does.
  EXPECT_EQ(f.for_extension("USD"), f.binary);
  EXPECT_EQ(f.for_extension("usdc"), f.binary);
  EXPECT_EQ(f.for_extension("UsdZ"), f.package);
  EXPECT_EQ(f.for_extension("usdx"), nullptr);
  EXPECT_EQ(f.for_extension(""), nullptr);
  // Space, tab, CR and LF may precede the text marker. The vertical tab in the next case is not
  // skipped, so no format claims that content.
  EXPECT_EQ(f.for_content(bytes_of(" \t\r\n#usda 1.0\n")), f.text);
  EXPECT_EQ(f.for_content(bytes_of("\v#usda 1.0\n")), nullptr);
  // The marker alone is not enough: with nothing but a line end after it, the content is left
  // unclaimed.
  EXPECT_EQ(f.for_content(bytes_of("#usda")), nullptr);
  EXPECT_EQ(f.for_content(bytes_of("#usda\n")), nullptr);
  EXPECT_EQ(f.for_content(bytes_of("PXR-USDC and more")), f.binary);
  // One character short of the marker accepted above, so a partial match must yield null.
  EXPECT_EQ(f.for_content(bytes_of("PXR-USD")), nullptr);

  struct Row {
    const sdf::FileFormat* format;
    std::string_view id;
    // A bit mask compared whole: the package's 3 lacks the bit of value 4 that the other two
    // formats have in their 7.
    uint8_t capabilities;
    bool package, binary;
  } rows[] = {{f.text, "usda", 7, false, false},
              {f.binary, "usdc", 7, false, true},
              {f.package, "usdz", 3, true, true}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.format->format_id(), r.id);
    EXPECT_EQ(r.format->capabilities(), r.capabilities);
    EXPECT_EQ(r.format->is_package(), r.package);
    EXPECT_EQ(r.format->is_binary(), r.binary);
  }
  EXPECT_EQ(f.package->package_root_entry({"a.usdc", "b.png"}), "a.usdc");
  EXPECT_EQ(f.package->package_root_entry({}), std::nullopt);
  // The same kind of entry list that gives the package a root gives the text format nothing,
  // because it is not a package.
  EXPECT_EQ(f.text->package_root_entry({"a.usdc"}), std::nullopt);
}

TEST(FileFormats, EveryFormatReadsWhatItWrites) {
  const sdf::FileFormats& f = file_formats();
  sdf::Data data;
  data.create_spec(sdf::Path::absolute_root(), sdf::SpecType::PseudoRoot);
  data.create_spec(sdf::Path::from_text_unchecked("/World"), sdf::SpecType::Prim);
  // The data is assembled by hand, so the root's child list is a field of its own beside the
  // /World spec and has to name it.
  data.set_field(sdf::Path::absolute_root(), "primChildren",
                 vt::Value::make<vt::ValueType::TokenVec>(std::vector<tf::Token>{tf::Token::from_str("World")}));
  data.set_field(sdf::Path::from_text_unchecked("/World"), "specifier",
                 vt::Value::make<vt::ValueType::Specifier>(vt::Specifier::Def));
  for (const sdf::FileFormat* format : {f.text, f.binary, f.package}) {
    auto bytes = format->write_to_bytes(data);
    // This must be an ASSERT, since the bytes are dereferenced and moved out right after it.
    ASSERT_TRUE(bytes) << format->format_id();
    auto read = format->read_bytes(std::move(*bytes), "layer");
    ASSERT_TRUE(read) << format->format_id() << ": " << read.error().display();
    EXPECT_TRUE((*read)->has_spec(sdf::Path::from_text_unchecked("/World"))) << format->format_id();
  }
}

TEST(FileFormats, TextReadErrorsNameTheLayer) {
  const sdf::FileFormat& text = *file_formats().text;
  auto not_utf8 = text.read_bytes(ar::AssetBytes(bytes_of("#usda 1.0\n\xFF")), "a.usda");
  ASSERT_FALSE(not_utf8);
  // The marker line "#usda 1.0" plus its newline is 10 valid bytes, so the bad byte at offset 10
  // is reported as coming after byte 10.
  EXPECT_EQ(not_utf8.error().display(), "invalid UTF-8 after byte 10");
  auto bad = text.read_bytes(ar::AssetBytes(bytes_of("#usda 1.0\ndef")), "shot.usda");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("shot.usda:2:"), std::string::npos) << bad.error().display();
}

}  // namespace
}  // namespace rovuvirod::usd::usd
