// The export job checked whole before anything is written: every member the
// export reads, its type and range, and the positions derived from it. A
// member of the wrong type, out of range, or too long for the file is
// refused with its path from the top of the job and what is wrong with it
// ("tracks[1].clips[3].rate.den: the denominator must not be 0"); a missing
// one with "JSON key missing: " and its path. The conditions that the
// exporter's own messages name (an unsupported codec, invalid stream facts,
// a clip without its media) keep those messages.
//
// Members are checked in the order the export reads them, so of several
// faults the one the export would meet first is reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "job.h"

namespace rovuvirod::aaf {

// The longest text the job may hand to the file (names, comments, URLs): an
// AAF text value holds at most 65535 bytes of UTF-16.
inline constexpr std::size_t kMaxTextBytes = 32000;

// The most clips (each counted once per channel of its track) that one job
// may ask for, and the most slots (one per channel of a track) and pool
// entries (each counted once and once per sound channel) together.
inline constexpr std::uint64_t kMaxJobComponents = 200'000;

void check_export_job(const JobValue& job);

}  // namespace rovuvirod::aaf
