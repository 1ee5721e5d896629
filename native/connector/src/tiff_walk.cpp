#include "tiff_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace rovuvirod::connector {
namespace {

constexpr uint16_t kTagExifIfd = 34665;
constexpr uint16_t kTagOffsetTime = 36880;
constexpr uint16_t kTagOffsetTimeOriginal = 36881;
constexpr uint16_t kTagTimeCodes = 51043;
constexpr uint16_t kTagFrameRate = 51044;
constexpr uint16_t kMaxSearchedEntries = 1024;

// A TIFF file opened for checked reads in its own byte order.
class TiffFile {
 public:
  explicit TiffFile(const char* path) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
    length_ = static_cast<uint64_t>(st.st_size);
    unsigned char mark[2];
    uint16_t magic;
    if (!read(0, mark, 2)) return;
    if (mark[0] == 'I' && mark[1] == 'I')
      big_endian_ = false;
    else if (mark[0] == 'M' && mark[1] == 'M')
      big_endian_ = true;
    else
      return;
    ok_ = u16(2, &magic) && magic == 42;
  }
  ~TiffFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  // Whether the file is a TIFF structure in either byte order.
  bool ok() const { return ok_; }

  bool read(uint64_t offset, void* out, size_t n) const {
    if (offset > length_ || n > length_ - offset) return false;
    return ::pread(fd_, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  }
  bool u16(uint64_t offset, uint16_t* v) const {
    unsigned char b[2];
    if (!read(offset, b, 2)) return false;
    *v = big_endian_ ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[1] << 8 | b[0]);
    return true;
  }
  bool u32(uint64_t offset, uint32_t* v) const {
    unsigned char b[4];
    if (!read(offset, b, 4)) return false;
    *v = big_endian_ ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
                     : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
    return true;
  }

  // Offset of the first entry of the IFD at `ifd` with tag `tag`.
  std::optional<uint64_t> find_entry(uint64_t ifd, uint16_t tag) const {
    uint16_t count;
    if (!u16(ifd, &count) || count == 0 || count > kMaxSearchedEntries) return std::nullopt;
    for (uint16_t i = 0; i < count; ++i) {
      uint64_t entry = ifd + 2 + 12 * uint64_t{i};
      uint16_t t;
      if (u16(entry, &t) && t == tag) return entry;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  uint64_t length_ = 0;
  bool big_endian_ = false;
  bool ok_ = false;
};

bool digit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<std::string> offset_value(const TiffFile& f, uint64_t entry) {
  uint16_t type;
  uint32_t count, at;
  char v[7];
  if (!f.u16(entry + 2, &type) || type != 2 || !f.u32(entry + 4, &count) || count != 7 ||
      !f.u32(entry + 8, &at) || !f.read(at, v, 7))
    return std::nullopt;
  if ((v[0] != '+' && v[0] != '-') || !digit(v[1]) || !digit(v[2]) || v[3] != ':' || !digit(v[4]) ||
      !digit(v[5]))
    return std::nullopt;
  int hours = (v[1] - '0') * 10 + (v[2] - '0');
  int minutes = (v[4] - '0') * 10 + (v[5] - '0');
  if (hours > 14 || minutes > 59) return std::nullopt;
  return std::string(v, 6);
}

// SMPTE time code in BCD: frames, seconds, minutes, hours.
std::optional<std::string> smpte_timecode(const unsigned char b[4]) {
  auto bcd = [](unsigned char byte, unsigned tens_mask, unsigned max, unsigned* out) {
    unsigned units = byte & 0x0F;
    unsigned value = ((byte >> 4) & tens_mask) * 10 + units;
    *out = value;
    return units <= 9 && value <= max;
  };
  unsigned frames, seconds, minutes, hours;
  if (!bcd(b[0], 0x3, 99, &frames) || !bcd(b[1], 0x7, 59, &seconds) || !bcd(b[2], 0x7, 59, &minutes) ||
      !bcd(b[3], 0x3, 23, &hours))
    return std::nullopt;
  bool drop_frame = b[0] & 0x40;
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", hours, minutes, seconds, drop_frame ? ';' : ':',
                frames);
  return std::string(text);
}

}  // namespace

std::optional<std::string> exif_offset_time(const char* path) {
  TiffFile f(path);
  uint32_t ifd0, exif;
  if (!f.ok() || !f.u32(4, &ifd0)) return std::nullopt;
  auto pointer = f.find_entry(ifd0, kTagExifIfd);
  if (!pointer || !f.u32(*pointer + 8, &exif) || exif == 0) return std::nullopt;
  for (uint16_t tag : {kTagOffsetTimeOriginal, kTagOffsetTime}) {
    if (auto entry = f.find_entry(exif, tag))
      if (auto value = offset_value(f, *entry)) return value;
  }
  return std::nullopt;
}

CinemaDng cinema_dng(const char* path) {
  CinemaDng out;
  TiffFile f(path);
  uint32_t ifd0;
  uint16_t count;
  if (!f.ok() || !f.u32(4, &ifd0) || !f.u16(ifd0, &count)) return out;
  for (uint16_t i = 0; i < count; ++i) {
    uint64_t entry = ifd0 + 2 + 12 * uint64_t{i};
    uint16_t tag;
    if (!f.u16(entry, &tag)) break;
    uint32_t n, at;
    if (tag == kTagTimeCodes) {
      unsigned char code[4];
      if (f.u32(entry + 4, &n) && n == 8 && f.u32(entry + 8, &at) && f.read(at, code, 4))
        out.timecode = smpte_timecode(code);  // an invalid code clears an earlier one
    } else if (tag == kTagFrameRate) {
      uint32_t num, den;
      if (f.u32(entry + 8, &at) && f.u32(at, &num) && f.u32(uint64_t{at} + 4, &den) && den != 0) {
        double rate = double(int32_t(num)) / double(int32_t(den));
        out.frame_rate = rate > 0 ? rate : 0;  // negative and NaN count as none
      }
    }
  }
  return out;
}

}  // namespace rovuvirod::connector
