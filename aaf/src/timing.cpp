/*
 * Converts frame and sample counts between rational rates in double precision. Most results are
 * rounded to nearest or up and then range-checked, so an unusable position comes back as an empty
 * optional, which the timeline code turns into a failure through checked_frames. The bare rate
 * factor and the 48-hour span skip that check.
 */
#include "timing.h"

#include <cmath>

namespace rovuvirod::aaf::timing {
namespace {

std::optional<std::int64_t> whole(double v) {
  // Must precede the cast, which is undefined for a double outside the integer's range.
  if (!(v >= 0.0 && v <= static_cast<double>(kMaxFrames))) return std::nullopt;  // NaN too
  return static_cast<std::int64_t>(v);
}

}  // namespace

// Halves round away from zero, so 2.5 gives 3.
std::optional<std::int64_t> nearest(double v) {
  return whole(std::round(v));
}

std::optional<std::int64_t> ceiling(double v) {
  return whole(std::ceil(v));
}

// Adds before scaling, so only the end is rounded: 90 + 10 frames at 30/1 end at 80 in 24/1.
std::optional<std::int64_t> composition_end(std::int64_t start, std::int64_t duration, Rational track,
                                            Rational composition) {
  return nearest(static_cast<double>(start + duration) * track.den * composition.num /
                 (static_cast<double>(track.num) * composition.den));
}

// The 64-bit products leave a single division to round; 30/1 to 24/1 gives 0.8.
double track_to_composition(Rational track, Rational composition) {
  return static_cast<double>(static_cast<std::int64_t>(track.den) * composition.num) /
         static_cast<double>(static_cast<std::int64_t>(track.num) * composition.den);
}

std::optional<std::int64_t> scaled(std::int64_t frames, double factor) {
  return nearest(static_cast<double>(frames) * factor);
}

std::optional<std::int64_t> adapter_length(std::int64_t duration, Rational track, Rational picture) {
  return ceiling(
      (static_cast<double>(track.den) * (static_cast<double>(picture.num) * static_cast<double>(duration))) /
      (static_cast<double>(track.num) * static_cast<double>(picture.den)));
}

std::optional<std::int64_t> sound_source_start(std::int64_t start, Rational track, Rational channel) {
  return nearest(static_cast<double>(start) *
                 static_cast<double>(static_cast<std::int64_t>(track.den) * channel.num) /
                 static_cast<double>(static_cast<std::int64_t>(track.num) * channel.den));
}

// A partly filled last frame counts: 48001 samples at 48000 over 25/1 video give 26.
std::optional<std::int64_t> audio_length(std::int64_t samples, std::uint32_t sample_rate, Rational video) {
  return ceiling(static_cast<double>(samples) * 1.0 * static_cast<double>(video.num) /
                 (static_cast<double>(sample_rate) * static_cast<double>(video.den)));
}

// 48 hours are 172800 seconds, so 25/1 gives 4320000 frames.
std::int64_t span_48h(Rational rate) {
  return std::llround(static_cast<double>(rate.num) * 172800.0 / static_cast<double>(rate.den));
}

}  // namespace rovuvirod::aaf::timing
