// Camera RAW thumbnails and metadata through LibRaw's reentrant build; each
// call has its own LibRaw instance, so calls may run on many threads at once.
#include <libraw/libraw.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>

#include "json_text.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod_connector.h"
#include "tiff_walk.h"

namespace rovuvirod::connector {
namespace {

constexpr int32_t kNoImage = -1;
constexpr int32_t kUnsupportedFormat = -6;
constexpr int32_t kBadPath = 22;     // EINVAL
constexpr int32_t kWriteFailed = 5;  // EIO
constexpr int kFormatUnsupported = 4;

struct LibRawClose {
  void operator()(libraw_data_t* raw) const { libraw_close(raw); }
};
using RawHandle = std::unique_ptr<libraw_data_t, LibRawClose>;

struct ImageFree {
  void operator()(libraw_processed_image_t* image) const { libraw_dcraw_clear_mem(image); }
};

template <size_t N>
std::string_view field(const char (&text)[N]) {
  return {text, strnlen(text, N)};
}

template <size_t N>
void put_text(JsonText& j, std::string_view name, const char (&text)[N]) {
  if (text[0] != '\0') j.put_string(name, field(text));
}

void put_positive(JsonText& j, std::string_view name, double value) {
  if (value > 0) j.put_double(name, "%g", value);
}

int32_t write_image(const libraw_processed_image_t& image, const char* path) {
  using platform::file::File;
  using platform::file::Open;
  auto out = File::open(path, Open::write | Open::create | Open::truncate,
                        platform::file::FileAccess::process_default);
  if (!out) return out.error().code;
  // A bitmap goes out as a portable anymap: its header, then the pixels.
  char header[64] = {};
  int header_size = 0;
  if (image.type == LIBRAW_IMAGE_BITMAP)
    header_size = std::snprintf(header, sizeof header, "P%d\n%d %d\n255\n", image.colors == 1 ? 5 : 6,
                                image.width, image.height);
  int32_t status = 0;
  if (header_size < 0) status = kWriteFailed;
  const auto size = static_cast<std::size_t>(header_size);
  if (status == 0) {
    auto written = out->write_full_at(0, std::span(reinterpret_cast<const std::uint8_t*>(header), size));
    if (!written || *written != size) status = kWriteFailed;
  }
  if (status == 0) {
    auto written = out->write_full_at(size, std::span(image.data, image.data_size));
    if (!written || *written != image.data_size) status = kWriteFailed;
  }
  if (!out->close() && status == 0) status = kWriteFailed;
  return status;  // a failed write leaves the partial file
}

double degrees(const float dms[3]) {
  return double(dms[0]) + double(dms[1]) / 60 + double(dms[2]) / 3600;
}

}  // namespace
}  // namespace rovuvirod::connector

using namespace rovuvirod::connector;

extern "C" int32_t extract_raw_thumbnail(const char* raw_path, const char* output_path) {
  RawHandle raw(libraw_init(0));
  if (!raw) return kNoImage;
  if (!raw_path || !output_path) return kBadPath;
  if (int rc = libraw_open_file(raw.get(), raw_path)) return rc;
  if (int rc = libraw_unpack_thumb(raw.get())) return rc;
  int error = -1;
  std::unique_ptr<libraw_processed_image_t, ImageFree> image(libraw_dcraw_make_mem_thumb(raw.get(), &error));
  if (!image) return error == 0 ? kNoImage : error;
  if (static_cast<int>(image->type) == kFormatUnsupported) return kUnsupportedFormat;
  return write_image(*image, output_path);
}

extern "C" char* probe_raw_metadata(const char* raw_path) {
  RawHandle raw(libraw_init(0));
  if (!raw || !raw_path) return nullptr;
  if (libraw_open_file(raw.get(), raw_path) != 0) return nullptr;
  libraw_adjust_sizes_info_only(raw.get());
  const libraw_data_t& d = *raw;
  const auto& lens = d.lens;
  const auto& shooting = d.shootinginfo;
  const auto& common = d.makernotes.common;

  JsonText j;
  if (d.sizes.width) j.put_int("width", d.sizes.width);
  if (d.sizes.height) j.put_int("height", d.sizes.height);
  if (d.sizes.flip > 0) j.put_int("orientation", d.sizes.flip);
  put_text(j, "make", d.idata.make);
  put_text(j, "model", d.idata.model);
  put_text(j, "software", d.idata.software);
  put_text(j, "normalizedMake", d.idata.normalized_make);
  put_text(j, "normalizedModel", d.idata.normalized_model);
  if (d.idata.dng_version) j.put_int("dngVersion", d.idata.dng_version);
  put_text(j, "lens", lens.Lens);
  put_text(j, "lensMakernotes", lens.makernotes.Lens);
  put_text(j, "lensSerial", lens.LensSerial);
  if (lens.FocalLengthIn35mmFormat) j.put_int("focalLength35mm", lens.FocalLengthIn35mmFormat);
  if (lens.makernotes.FocalType > 0) j.put_int("lensFocalType", lens.makernotes.FocalType);
  put_positive(j, "lensMinFocalMm", lens.MinFocal);
  put_positive(j, "lensMaxFocalMm", lens.MaxFocal);
  put_positive(j, "lensMaxAperture", lens.EXIF_MaxAp);
  put_positive(j, "isoSpeed", d.other.iso_speed);
  put_positive(j, "shutterSeconds", d.other.shutter);
  put_positive(j, "aperture", d.other.aperture);
  put_positive(j, "focalLengthMm", d.other.focal_len);
  put_positive(j, "flashExposureComp", common.FlashEC);
  if (common.ColorSpace) j.put_int("colorSpace", common.ColorSpace);
  if (shooting.ExposureProgram > 0) j.put_int("exposureProgram", shooting.ExposureProgram);
  if (shooting.ExposureMode > 0) j.put_int("exposureMode", shooting.ExposureMode);
  if (shooting.MeteringMode > 0) j.put_int("meteringMode", shooting.MeteringMode);
  if (shooting.FocusMode > 0) j.put_int("focusMode", shooting.FocusMode);
  if (shooting.DriveMode > 0) j.put_int("driveMode", shooting.DriveMode);
  if (shooting.ImageStabilization > 0) j.put_int("imageStabilization", shooting.ImageStabilization);
  put_text(j, "bodySerial", shooting.BodySerial);
  put_text(j, "firmware", common.firmware);
  put_text(j, "artist", d.other.artist);
  put_text(j, "imageDescription", d.other.desc);
  if (d.other.shot_order) j.put_int("shotOrder", d.other.shot_order);
  if (d.other.timestamp > 0) {
    std::tm local;
    char text[32];
    if (localtime_r(&d.other.timestamp, &local) &&
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local))
      j.put_string("capturedAt", text);
  }
  if (auto offset = exif_offset_time(raw_path)) j.put_string("offsetTimeOriginal", *offset);

  const libraw_gps_info_t& gps = d.other.parsed_gps;
  if (gps.gpsparsed) {
    double latitude = degrees(gps.latitude), longitude = degrees(gps.longitude);
    if (gps.latref == 'S') latitude = -latitude;
    if (gps.longref == 'W') longitude = -longitude;
    if (latitude != 0 || longitude != 0) {
      j.put_double("gpsLatitude", "%.17g", latitude);
      j.put_double("gpsLongitude", "%.17g", longitude);
      double altitude = gps.altref == 1 ? -double(gps.altitude) : double(gps.altitude);
      if (altitude != 0) j.put_double("gpsAltitude", "%.17g", altitude);
    }
  }
  if (d.idata.dng_version) {
    CinemaDng cinema = cinema_dng(raw_path);
    if (cinema.frame_rate > 0) j.put_double("frameRate", "%.17g", cinema.frame_rate);
    if (cinema.timecode) j.put_string("cinemaTimecode", *cinema.timecode);
  }
  raw.reset();
  return j.finish();
}
