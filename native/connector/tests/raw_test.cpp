/*
 * Checks the connector's RAW metadata probe, its thumbnail extraction and the two bare TIFF walks
 * against files built on the spot. write_dng lays out a complete DNG with TiffBuilder, and the Raw
 * tests compare what the connector says about it with literal values and with LibRaw's own
 * command-line tools. The Walk tests build much smaller TIFFs, once in each byte order, to pin
 * down which tag values are accepted. Everything is written to a per-process directory that exists
 * only between SetUp and TearDown.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <libraw/libraw_const.h>

#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod_connector.h"
#include "tiff_builder.h"
#include "tiff_walk.h"

namespace rovuvirod::connector {
namespace {

namespace fs = std::filesystem;
using test::TiffBuilder;

// The thumbnail test spells these sizes out in its expected header and relies on that header being
// 15 bytes long, so a change here has to be made there too.
constexpr int kThumbWidth = 160, kThumbHeight = 120;

// Interleaved rows of a gradient that wraps at 256. x counts samples, not pixels: with three
// colors, the second pixel of row 0 holds 9, 12, 15. The extraction test calls this again to get
// the bytes it expects.
std::vector<uint8_t> thumb_pixels(int colors) {
  std::vector<uint8_t> v;
  for (int y = 0; y < kThumbHeight; ++y)
    for (int x = 0; x < kThumbWidth * colors; ++x) v.push_back(static_cast<uint8_t>(x * 3 + y));
  return v;
}

struct DngOptions {
  // Packed decimal digits, frames first and hours last, so these bytes read as 23:59:59:23.
  // nullopt leaves the tag out of the file.
  std::optional<std::vector<uint8_t>> timecode = std::vector<uint8_t>{0x23, 0x59, 0x59, 0x23, 0, 0, 0, 0};
  std::optional<std::pair<int64_t, int64_t>> frame_rate = std::pair<int64_t, int64_t>{24000, 1001};
  // Chooses the S and W reference letters; the stored degrees stay the same, so only the sign of
  // the result may change.
  bool southern_western = true;
};

// A DNG that LibRaw opens: IFD0 is an 8-bit thumbnail, its SubIFD a 64x64
// 16-bit CFA image; Exif and GPS IFDs hang off IFD0.
void write_dng(const fs::path& path, const DngOptions& o = {}) {
  TiffBuilder t;
  // IFD numbers follow the order of the calls, and the header points to number 0, so ifd0 has to
  // be created first.
  int ifd0 = t.ifd(), raw = t.ifd(), exif = t.ifd(), gps = t.ifd();
  t.longs(ifd0, 254, {1});
  t.longs(ifd0, 256, {kThumbWidth});
  t.longs(ifd0, 257, {kThumbHeight});
  t.shorts(ifd0, 258, {8, 8, 8});
  t.shorts(ifd0, 259, {1});
  t.shorts(ifd0, 262, {2});
  t.ascii(ifd0, 271, "Rovu");
  t.ascii(ifd0, 272, "Cam X");
  auto pixels = thumb_pixels(3);
  t.longs(ifd0, 279, {static_cast<uint32_t>(pixels.size())});
  // Stores the pixels as a blob and writes its offset as the value. One strip is enough because
  // the rows per strip equal the full height; its byte count is 160 * 120 * 3 = 57600.
  t.data(ifd0, 273, pixels);
  t.shorts(ifd0, 274, {6});
  t.shorts(ifd0, 277, {3});
  t.longs(ifd0, 278, {kThumbHeight});
  t.shorts(ifd0, 284, {1});
  t.ascii(ifd0, 305, "Fw 1.0");
  t.ascii(ifd0, 306, "2024:03:05 10:20:30");
  t.link(ifd0, 330, raw);
  t.link(ifd0, 34665, exif);
  t.link(ifd0, 34853, gps);
  // Four bytes fit inside the entry. Read with the first byte highest they give 0x01040000, the
  // 17039360 that the probe test expects.
  t.bytes(ifd0, 50706, {1, 4, 0, 0});
  t.ascii(ifd0, 50708, "Rovu Cam X");
  if (o.timecode) t.bytes(ifd0, 51043, *o.timecode);
  // The last argument selects the signed rational type, as the frame rate tag uses.
  if (o.frame_rate) t.rationals(ifd0, 51044, {*o.frame_rate}, true);

  std::vector<uint8_t> cfa;
  // Each sample takes two bytes but stays within 12 bits: sample 586 would be 4102 and wraps to 6.
  for (int i = 0; i < 64 * 64; ++i) t.put(cfa, (i * 7) & 0xFFF, 2);
  t.longs(raw, 254, {0});
  t.longs(raw, 256, {64});
  t.longs(raw, 257, {64});
  t.shorts(raw, 258, {16});
  t.shorts(raw, 259, {1});
  t.shorts(raw, 262, {32803});
  t.data(raw, 273, cfa);
  t.shorts(raw, 277, {1});
  t.longs(raw, 278, {64});
  t.longs(raw, 279, {static_cast<uint32_t>(cfa.size())});
  t.shorts(raw, 33421, {2, 2});
  // Red, green, green, blue for the 2x2 cell declared just above.
  t.bytes(raw, 33422, {0, 1, 1, 2});

  t.rationals(exif, 33434, {{1, 100}});
  t.rationals(exif, 33437, {{28, 10}});
  t.shorts(exif, 34855, {200});
  t.ascii(exif, 36867, "2024:03:05 10:20:30");
  t.ascii(exif, 36881, "+02:00");
  t.rationals(exif, 37386, {{35, 1}});

  t.ascii(gps, 1, o.southern_western ? "S" : "N");
  // Degrees, minutes and seconds as separate fractions: 2994/100 is 29.94 seconds.
  t.rationals(gps, 2, {{48, 1}, {51, 1}, {2994, 100}});
  t.ascii(gps, 3, o.southern_western ? "W" : "E");
  t.rationals(gps, 4, {{2, 1}, {21, 1}, {735, 100}});
  t.bytes(gps, 5, {0});
  t.rationals(gps, 6, {{35, 1}});
  t.write(path);
}

class Raw : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    // Tests within one process reuse the name, which works because TearDown empties it between
    // them.
    dir_ = fs::temp_directory_path() / ("connector_raw_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns a temporary, so path(...).c_str() is good only until the end of the full expression
  // that contains it.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Takes ownership of a string returned by the connector: copies it, then hands it back to
// free_string. A null result becomes "(null)", so a failed probe shows up as a readable mismatch.
std::string take(char* text) {
  std::string s = text ? text : "(null)";
  free_string(text);
  return s;
}

// Binary mode keeps the bytes unchanged. A file that can't be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// 17 significant digits identify a double exactly, so comparing the text compares the values bit
// for bit.
std::string g17(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

TEST_F(Raw, ProbeWritesTheRecordInOrder) {
  write_dng(path("a.dng"));
  // The seconds go through float before being widened, because the expected digits carry that
  // rounding; a plain double 29.94 would print differently at 17 digits. South and west make both
  // values negative.
  double latitude = -(48.0 + 51.0 / 60 + double(29.94f) / 3600);
  double longitude = -(2.0 + 21.0 / 60 + double(7.35f) / 3600);
  // The whole record is compared as one string, so member order, number formatting and the absence
  // of extra members are all part of the expectation.
  std::string want =
      R"({"width":64,"height":64,"orientation":6,"make":"Rovu","model":"Cam X","software":"Fw 1.0",)"
      R"("normalizedModel":"Cam X","dngVersion":17039360,"isoSpeed":200,"shutterSeconds":0.01,)"
      R"("aperture":2.8,"focalLengthMm":35,"capturedAt":"2024-03-05T10:20:30",)"
      R"("offsetTimeOriginal":"+02:00","gpsLatitude":)" +
      g17(latitude) + R"(,"gpsLongitude":)" + g17(longitude) +
      R"(,"gpsAltitude":35,"frameRate":23.976023976023978,"cinemaTimecode":"23:59:59:23"})";
  EXPECT_EQ(take(probe_raw_metadata(path("a.dng").c_str())), want);

  // The northern and eastern hemispheres are positive; no cinema tags, no members.
  write_dng(path("b.dng"), {std::nullopt, std::nullopt, false});
  std::string b = take(probe_raw_metadata(path("b.dng").c_str()));
  EXPECT_NE(b.find(R"("gpsLatitude":)" + g17(-latitude) + R"(,"gpsLongitude":)" + g17(-longitude)),
            std::string::npos)
      << b;
  EXPECT_EQ(b.find("frameRate"), std::string::npos);
  EXPECT_EQ(b.find("cinemaTimecode"), std::string::npos);
}

// LibRaw's own identification tool reads the same values as the probe.
TEST_F(Raw, ProbeAgreesWithRawIdentify) {
  ROVU_REQUIRE_ORACLE(tool, "raw-identify");
  write_dng(path("a.dng"));
  std::string json = take(probe_raw_metadata(path("a.dng").c_str()));
  auto identify = test_support::run_process({tool, "-v", path("a.dng")});
  ASSERT_TRUE(identify && identify->ok());
  std::istringstream lines(identify->out);
  std::map<std::string, std::string> facts;
  // Splits each line at its first colon. Indexing line[0] is valid because a line with a colon
  // isn't empty. Tab-indented lines are skipped, while a leading space stays in the key, hence "
  // DNG Version" below.
  for (std::string line; std::getline(lines, line);)
    if (auto colon = line.find(':'); colon != std::string::npos && line[0] != '\t') {
      // Skips the padding after the colon; npos means nothing follows it, which is stored as an
      // empty value.
      size_t start = line.find_first_not_of(' ', colon + 1);
      facts[line.substr(0, colon)] = start == std::string::npos ? "" : line.substr(start);
    }
  // Compares just the ten characters of make and model, whatever follows them. A missing key
  // yields an empty string here and fails the comparison without throwing.
  EXPECT_EQ(facts["Camera"].substr(0, 10), "Rovu Cam X");
  EXPECT_EQ(facts["Image size"], "64 x 64");
  EXPECT_EQ(facts["Image flip"], "6");
  EXPECT_EQ(facts["ISO speed"], "200");
  EXPECT_EQ(facts["Shutter"], "1/100.0");
  EXPECT_EQ(facts["Aperture"], "f/2.8");
  EXPECT_EQ(facts["Focal length"], "35.0 mm");
  EXPECT_EQ(facts[" DNG Version"], "1.4.0.0");
  for (const char* member :
       {R"("width":64)", R"("orientation":6)", R"("isoSpeed":200)", R"("shutterSeconds":0.01)",
        R"("aperture":2.8)", R"("focalLengthMm":35)", R"("dngVersion":17039360)"})
    EXPECT_NE(json.find(member), std::string::npos) << member << " in " << json;
}

TEST_F(Raw, BitmapThumbnailGetsAnymapHeader) {
  write_dng(path("t.dng"));
  ASSERT_EQ(extract_raw_thumbnail(path("t.dng").c_str(), path("t.out").c_str()), 0);
  auto pixels = thumb_pixels(3);
  std::string written = read_file(path("t.out"));
  EXPECT_EQ(written.substr(0, 15), "P6\n160 120\n255\n");
  // Comparing inside EXPECT_TRUE keeps a mismatch from dumping 57600 binary bytes into the log.
  EXPECT_TRUE(written.substr(15) == std::string(pixels.begin(), pixels.end()));
  // The library's own extraction tool writes the same file.
  ROVU_REQUIRE_ORACLE(tool, "simple_dcraw");
  // The tool puts its result beside the input, inside the fixture's directory, so TearDown removes
  // it as well.
  auto extract = test_support::run_process({tool, "-e", path("t.dng")});
  ASSERT_TRUE(extract && extract->ok());
  EXPECT_TRUE(read_file(path("t.dng.thumb.ppm")) == written);
}

TEST_F(Raw, StatusCodes) {
  write_dng(path("a.dng"));
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // cases read it.
  std::ofstream(path("plain.txt")) << std::string(70000, 'x');
  // The "missing" directory is never created, so the input opens but the output can't.
  std::string nowhere = path("missing/out.ppm");
  struct Case {
    // nullopt is passed on as a null pointer.
    std::optional<std::string> raw, out;
    int32_t status;
  };
  // LibRaw's codes are negative and errno values positive, so one status can carry either without
  // a clash.
  const Case cases[] = {
      {std::nullopt, path("o1"), 22},
      {path("a.dng"), std::nullopt, 22},
      {path("absent.dng"), path("o2"), LIBRAW_IO_ERROR},
      {path("plain.txt"), path("o3"), LIBRAW_FILE_UNSUPPORTED},
      {path("a.dng"), nowhere, ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_raw_thumbnail(c.raw ? c.raw->c_str() : nullptr, c.out ? c.out->c_str() : nullptr),
              c.status)
        << c.raw.value_or("null") << " -> " << c.out.value_or("null");
  }
  // An extraction that fails on its arguments or its input must not leave an output file behind.
  for (const char* name : {"o1", "o2", "o3"}) EXPECT_FALSE(fs::exists(path(name))) << name;
  EXPECT_EQ(probe_raw_metadata(nullptr), nullptr);
  EXPECT_EQ(probe_raw_metadata(path("absent.dng").c_str()), nullptr);
  EXPECT_EQ(probe_raw_metadata(path("plain.txt").c_str()), nullptr);
}

// The walks on bare TIFF files, in both byte orders.
class Walk : public Raw, public ::testing::WithParamInterface<bool> {};

TEST_P(Walk, ExifOffsetTime) {
  struct Case {
    const char* name;
    std::optional<std::string> original;  // value of OffsetTimeOriginal, with its NUL
    std::optional<std::string> fallback;  // value of OffsetTime
    std::optional<std::string> want;
  };
  using namespace std::string_literals;
  // The s suffix keeps the explicit NUL, so a well-formed value has count 7. A rejected original
  // doesn't end the search: +15:00 is out of range and the fallback -05:30 is returned.
  const Case cases[] = {
      {"plain", "+02:00\0"s, std::nullopt, "+02:00"},
      {"westward", "-09:30\0"s, std::nullopt, "-09:30"},
      {"hours above 14", "+15:00\0"s, "-05:30\0"s, "-05:30"},
      {"minutes above 59", "+01:60\0"s, std::nullopt, std::nullopt},
      {"count 6", "+02:00"s, std::nullopt, std::nullopt},
      {"no sign", "002:00\0"s, std::nullopt, std::nullopt},
      {"only the fallback", std::nullopt, "+14:00\0"s, "+14:00"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TiffBuilder t(GetParam());
    int ifd0 = t.ifd(), exif = t.ifd();
    t.link(ifd0, 34665, exif);
    // Gives the Exif IFD an entry even when a case has neither offset tag.
    t.shorts(exif, 33434, {1});
    // raw() stores exactly these bytes and this count; ascii() would add a NUL by default and hide
    // the count 6 case.
    if (c.original) t.raw(exif, 36881, 2, c.original->size(), {c.original->begin(), c.original->end()});
    if (c.fallback) t.raw(exif, 36880, 2, c.fallback->size(), {c.fallback->begin(), c.fallback->end()});
    t.write(path("w.tif"));
    EXPECT_EQ(exif_offset_time(path("w.tif").c_str()), c.want) << c.name;
  }
}

TEST_P(Walk, CinemaTimecodeAndFrameRate) {
  struct Case {
    std::vector<uint8_t> code;
    std::pair<int64_t, int64_t> rate;
    std::optional<std::string> timecode;
    double frame_rate;
  };
  // Timecode and rate are judged separately, so one may be absent while the other is read. In the
  // second row 0x63 is 0x23 with bit 6 set, which turns the last separator into a semicolon. A
  // negative rate or a zero denominator gives 0.
  const Case cases[] = {
      {{0x23, 0x59, 0x59, 0x23, 0, 0, 0, 0}, {24000, 1001}, "23:59:59:23", 24000.0 / 1001.0},
      {{0x63, 0x59, 0x59, 0x23, 0, 0, 0, 0}, {30, 1}, "23:59:59;23", 30},
      {{0x12, 0x00, 0x00, 0x01, 0, 0, 0, 0}, {-24, 1}, "01:00:00:12", 0},
      {{0x4A, 0x59, 0x59, 0x23, 0, 0, 0, 0}, {24, 0}, std::nullopt, 0},   // frame units above 9
      {{0x00, 0x60, 0x00, 0x00, 0, 0, 0, 0}, {25, 1}, std::nullopt, 25},  // 60 seconds
      {{0x00, 0x00, 0x00, 0x24, 0, 0, 0, 0}, {25, 1}, std::nullopt, 25},  // hour 24
      {{0x23, 0x59, 0x59, 0x23}, {25, 1}, std::nullopt, 25},              // count must be 8
  };
  for (const Case& c : cases) {
    TiffBuilder t(GetParam());
    int ifd0 = t.ifd();
    t.shorts(ifd0, 256, {1});
    t.bytes(ifd0, 51043, c.code);
    t.rationals(ifd0, 51044, {c.rate}, true);
    t.write(path("c.tif"));
    CinemaDng got = cinema_dng(path("c.tif").c_str());
    EXPECT_EQ(got.timecode, c.timecode) << int(c.code[0]);
    EXPECT_EQ(got.frame_rate, c.frame_rate) << c.rate.first << "/" << c.rate.second;
  }
}

TEST_P(Walk, DamagedFilesYieldNothing) {
  TiffBuilder t(GetParam());
  int ifd0 = t.ifd(), exif = t.ifd();
  t.link(ifd0, 34665, exif);
  t.ascii(exif, 36881, "+02:00");
  t.bytes(ifd0, 51043, {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0});
  // The IFDs end at byte 56, the timecode fills bytes 56 to 63 and the offset text 64 to 70. Cuts
  // from 64 on therefore keep the timecode whole while the offset text is incomplete.
  auto bytes = t.build();
  // Every truncation of a good file either still finds the value or finds none.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::ofstream(path("cut.tif"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), cut);
    auto offset = exif_offset_time(path("cut.tif").c_str());
    EXPECT_TRUE(!offset || *offset == "+02:00") << cut;
    auto cinema = cinema_dng(path("cut.tif").c_str());
    EXPECT_TRUE(!cinema.timecode || *cinema.timecode == "04:03:02:01") << cut;
  }
  EXPECT_EQ(exif_offset_time(path("absent.tif").c_str()), std::nullopt);
}

// The generated names make a failure show which byte order it happened in.
INSTANTIATE_TEST_SUITE_P(ByteOrder, Walk, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

}  // namespace
}  // namespace rovuvirod::connector
