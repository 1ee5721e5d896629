/*
 * Checks the mark against a real file, through read_mark and write_mark as well as through raw
 * attribute calls, so that the stored bytes are tested and not just the round trip. The fixture
 * gives each test a fresh folder and skips it where attributes cannot be set.
 */
#include "rovuvirod/platform/placeholder.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace rovuvirod::platform::placeholder {
namespace {

namespace fs = std::filesystem;

class Placeholder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build folder: /tmp may be a tmpfs without user attributes.
    dir_ = fs::path(ROVUVIROD_BINARY_ROOT) / ("placeholder_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);  // a folder left by an earlier process with the same pid
    fs::create_directories(dir_);
    file_ = dir_ / "file";
    std::ofstream(file_) << "content";
    // Skipping here also skips the test body, while TearDown still removes the folder.
    if (::setxattr(file_.c_str(), "user.probe", "", 0, 0) != 0) GTEST_SKIP() << "no user attributes here";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, file_;
};

TEST_F(Placeholder, MarkRoundTripsAsLittleEndianBits) {
  EXPECT_EQ(read_mark(file_).value(), 0u);
  // 0x400080 is stored as 80 00 40 00, hence the checks on bytes 0 and 2.
  ASSERT_TRUE(write_mark(file_, kAttributeRecallOnDataAccess | 0x80));
  EXPECT_EQ(read_mark(file_).value(), kAttributeRecallOnDataAccess | 0x80);
  unsigned char raw[4];
  ASSERT_EQ(::getxattr(file_.c_str(), kPlaceholderAttribute, raw, 4), 4);
  EXPECT_EQ(raw[0], 0x80);
  EXPECT_EQ(raw[2], 0x40);
}

TEST_F(Placeholder, BadMarksAndMissingFiles) {
  // Two bytes come back as a short length, five as ERANGE; both must count as corrupt.
  ASSERT_EQ(::setxattr(file_.c_str(), kPlaceholderAttribute, "\x01\x02", 2, 0), 0);
  EXPECT_EQ(read_mark(file_).error().kind, common::ErrorKind::corrupt);
  ASSERT_EQ(::setxattr(file_.c_str(), kPlaceholderAttribute, "\x01\x02\x03\x04\x05", 5, 0), 0);
  EXPECT_EQ(read_mark(file_).error().kind, common::ErrorKind::corrupt);
  EXPECT_EQ(read_mark(dir_ / "absent").error().kind, common::ErrorKind::not_found);
}

TEST(PlaceholderBits, Dataless) {
  EXPECT_TRUE(is_dataless(kAttributeOffline));
  EXPECT_TRUE(is_dataless(kAttributeRecallOnDataAccess));
  EXPECT_FALSE(is_dataless(0));
  // A bit outside the two tested ones does not make a file dataless.
  EXPECT_FALSE(is_dataless(0x80000));
}

}  // namespace
}  // namespace rovuvirod::platform::placeholder
