// The frame arithmetic of an export, shared by the job check and the writers
// so that a job the check passes meets no overflow later. Each computes in
// double precision as the file format's reference arithmetic does; a result
// that is not a whole number of frames between 0 and kMaxFrames is no
// answer (nullopt).
#pragma once

#include <cstdint>
#include <optional>

#include "rovuvirod/platform/aaf/types.h"

namespace rovuvirod::aaf::timing {

using platform::aaf::Rational;

// The largest frame count or position a job may hold: 2^53, the integers a
// double holds exactly.
inline constexpr std::int64_t kMaxFrames = std::int64_t{1} << 53;

// The nearest integer (halves away from zero) and the ceiling, when within
// 0..kMaxFrames.
std::optional<std::int64_t> nearest(double v);
std::optional<std::int64_t> ceiling(double v);

// The end of a clip at record start `start` lasting `duration` track frames,
// in units of the composition rate.
std::optional<std::int64_t> composition_end(std::int64_t start, std::int64_t duration, Rational track,
                                            Rational composition);
// Track frames to composition units: the factor, and a position scaled by it.
double track_to_composition(Rational track, Rational composition);
std::optional<std::int64_t> scaled(std::int64_t frames, double factor);
// A clip of `duration` track frames in picture frames of its media.
std::optional<std::int64_t> adapter_length(std::int64_t duration, Rational track, Rational picture);
// A sound clip's source start in track frames, in units of its channel's slot.
std::optional<std::int64_t> sound_source_start(std::int64_t start, Rational track, Rational channel);
// Video frames that cover `samples` audio samples.
std::optional<std::int64_t> audio_length(std::int64_t samples, std::uint32_t sample_rate, Rational video);
// 48 hours in units of `rate` (at most 2^31 * 172800, always an answer).
std::int64_t span_48h(Rational rate);

}  // namespace rovuvirod::aaf::timing
