// Two walks over a RAW file's own TIFF structure for values LibRaw does not
// report: the Exif time-zone offset of the capture time and, for DNG, the
// SMPTE time code and frame rate of cinema DNG frames.
//
// The file is outside input: every read is checked against the file's length,
// IFD entry counts are bounded by their 16-bit field, and a value that fails a
// check is left out, never guessed.
#pragma once

#include <optional>
#include <string>

namespace rovuvirod::connector {

// "+02:00" from OffsetTimeOriginal, else OffsetTime, of the Exif IFD.
std::optional<std::string> exif_offset_time(const char* path);

struct CinemaDng {
  double frame_rate = 0;                // > 0 when found
  std::optional<std::string> timecode;  // "HH:MM:SS:FF", ";" before FF for drop-frame
};

// TimeCodes and FrameRate of IFD0.
CinemaDng cinema_dng(const char* path);

}  // namespace rovuvirod::connector
