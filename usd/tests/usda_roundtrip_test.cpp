// Hand-written fixtures: canonical layers read and write back byte for byte;
// loosely written layers come out in their expected canonical form.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "rovuvirod/usd/usda/text_format.h"

namespace rovuvirod::usd::usda {
namespace {

namespace fs = std::filesystem;

const fs::path kData = fs::path(ROVUVIROD_TEST_DATA) / "usda";

// Binary mode keeps line ends as stored, which a byte-for-byte comparison depends on. A file that
// can't be opened comes back as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failure on either side comes back as text, so an EXPECT_EQ against the wanted layer prints the
// reason in place of the missing output.
std::string rewrite(std::string_view text) {
  auto data = parse_layer(text);
  if (!data) return "parse failed: " + data.error().display();
  auto bytes = write_to_bytes(*data);
  if (!bytes) return "write failed: " + bytes.error().display();
  return std::string(bytes->begin(), bytes->end());
}

std::vector<fs::path> fixtures(const char* folder, bool inputs_only) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kData / folder)) {
    std::string name = e.path().filename().string();
    // Expected outputs sit in the same folder as their inputs and must not be taken for inputs.
    if (inputs_only && name.ends_with(".expected.usda")) continue;
    out.push_back(e.path());
  }
  // Directory iteration has no defined order; sorting keeps the order of failures stable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RoundTrip, CanonicalFixturesWriteBackByteForByte) {
  auto files = fixtures("canonical", false);
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    std::string text = read_file(f);
    EXPECT_EQ(rewrite(text), text) << f;
  }
}

TEST(RoundTrip, LooseFixturesComeOutCanonical) {
  auto files = fixtures("noncanonical", true);
  ASSERT_GE(files.size(), 4u);
  for (const auto& f : files) {
    fs::path expected_path = f;
    // replace_extension swaps the last extension alone: a.usda becomes a.expected.usda.
    expected_path.replace_extension(".expected.usda");
    std::string expected = read_file(expected_path);
    ASSERT_FALSE(expected.empty()) << expected_path;
    EXPECT_EQ(rewrite(read_file(f)), expected) << f;
    // The canonical form must also be a fixed point: writing it again changes nothing.
    EXPECT_EQ(rewrite(expected), expected) << expected_path;
  }
}

// The layer (or the failure) read from a heap copy of `text`, after the copy
// is overwritten and freed: whatever still read it would see '#' bytes, or
// trip the sanitizer build.
std::string rewrite_after_freeing(std::string_view text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  auto data = parse_layer(std::string_view(copy.get(), text.size()));
  // From here on no view into the text may be used; the error display and the writer both run
  // after the free.
  std::memset(copy.get(), '#', text.size());
  copy.reset();
  if (!data) return "parse failed: " + data.error().display();
  auto bytes = write_to_bytes(*data);
  if (!bytes) return "write failed: " + bytes.error().display();
  return std::string(bytes->begin(), bytes->end());
}

TEST(RoundTrip, LayersOwnWhatTheyKeepOfTheirText) {
  auto files = fixtures("canonical", false);
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    std::string text = read_file(f);
    EXPECT_EQ(rewrite_after_freeing(text), text) << f;
  }
  // The error path is held to the same rule: the message rendered after the free must equal the
  // one rendered while the text was alive.
  const std::string broken = "#usda 1.0\ndef Xform \"World\" { token name = \"kept\"\n def \"A\" { bogus } }\n";
  EXPECT_EQ(rewrite_after_freeing(broken), rewrite(broken));
  EXPECT_TRUE(rewrite(broken).starts_with("parse failed: ")) << rewrite(broken);
}

}  // namespace
}  // namespace rovuvirod::usd::usda
