// The TIFF walks over a RAW file, and the JSON escaping of the same bytes.
// Each input becomes an in-memory file opened by path, as the probe opens RAW
// files; every answer must keep the forms the walks promise, and the escaped
// text must be valid UTF-8 whatever the bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json_text.h"
#include "rovuvirod/common/utf8.h"
#include "tiff_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::connector;
  static const int fd = ::memfd_create("native_raw_walks", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  if (auto offset = exif_offset_time(path.c_str())) {
    const std::string& v = *offset;
    if (v.size() != 6 || (v[0] != '+' && v[0] != '-') || v[3] != ':') std::abort();
  }
  CinemaDng cinema = cinema_dng(path.c_str());
  if (!(cinema.frame_rate >= 0) || std::isinf(cinema.frame_rate)) std::abort();
  if (cinema.timecode && cinema.timecode->size() != 11) std::abort();

  JsonText j;
  j.put_string("v", {reinterpret_cast<const char*>(data), size});
  char* text = j.finish();
  if (!text || !rovuvirod::common::is_valid_utf8(text)) std::abort();
  std::free(text);
  return 0;
}
