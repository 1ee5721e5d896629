/*
 * Collects what a conversion changed or left out and turns it into counts and text. Each add_note
 * call raises a tally for its category and code, while the stored notes stop at kNoteCap, so
 * feature_tallies works from the tallies and notes_text can show fewer notes than were raised.
 * Simplified meshes, texture outcomes, resampling and generated tangents are counted from fields
 * of their own.
 */
#include "rovuvirod/scene/context.h"

#include <charconv>

#include <fmt/format.h>

#include "rovuvirod/common/utf8.h"

namespace rovuvirod::scene::job {

// The ellipsis is added after the cut and takes three bytes, so a shortened text can end up longer
// than kTextCap.
std::string cap_text(std::string_view text) {
  if (text.size() <= kTextCap) return std::string(text);
  std::string out(common::utf8_prefix(text, kTextCap));
  out += "\xE2\x80\xA6";  // …
  return out;
}

void ConversionContext::add_note(FeatureCategory category, NoteCode code,
                                 std::optional<std::string_view> subject, std::optional<std::string> detail,
                                 uint64_t count) {
  // The tally is raised before the cap is tested, so a note that is not kept still counts. A count
  // of 0 also creates an entry, which feature_tallies can then list with 0.
  uint64_t& tally = tallies[{category, code}];
  // Saturates instead of wrapping: with the tally 2 below UINT64_MAX, a count of 5 exceeds the 2
  // left and gives UINT64_MAX.
  tally = count > UINT64_MAX - tally ? UINT64_MAX : tally + count;
  if (notes.size() >= kNoteCap) return;
  Note note{category, code, std::nullopt, std::nullopt};
  if (subject) note.subject = cap_text(*subject);
  if (detail) note.detail = cap_text(*detail);
  notes.push_back(std::move(note));
}

std::vector<std::pair<Feature, uint64_t>> ConversionContext::feature_tallies(FeatureCategory category) const {
  std::map<Feature, uint64_t> counts;
  for (const auto& [key, count] : tallies) {
    if (key.first != category) continue;
    // Several codes can share one feature, so their tallies add up here; log-only codes have no
    // feature and are passed over.
    if (auto feature = feature_of(key.second)) counts[*feature] += count;
  }
  if (category == FeatureCategory::approximated) {
    if (!simplifications.empty()) counts[Feature::triangles_simplified] += simplifications.size();
    if (resampled_fps) counts[Feature::animation_resampled] += 1;
    uint64_t downscaled = 0;
    uint64_t dropped = 0;
    // One texture can raise both counts, and one without both sizes is never counted as
    // downscaled.
    for (const auto& outcome : texture_outcomes) {
      if (outcome.source_size && outcome.output_size &&
          (outcome.output_size->width < outcome.source_size->width ||
           outcome.output_size->height < outcome.source_size->height))
        ++downscaled;
      if (outcome.status && (*outcome.status == "oversized" || *outcome.status == "unsupported" ||
                             *outcome.status == "corrupt" || *outcome.status == "dropped"))
        ++dropped;
    }
    if (downscaled != 0) counts[Feature::texture_downscaled] += downscaled;
    if (dropped != 0) counts[Feature::texture_dropped] += dropped;
  }
  if (category == FeatureCategory::synthesized && tangents_generated != 0)
    counts[Feature::tangents] += tangents_generated;
  return {counts.begin(), counts.end()};
}

std::string ConversionContext::notes_text() const {
  std::string out;
  // A line per simplified mesh, thousands of them in a large scene: put
  // together piece by piece, as a format call per line cost more than its
  // characters. The error is correctly rounded to four places, as printf
  // rounds it (ties to even).
  char number[64];  // a float in fixed notation has at most 39 digits before the point
  const auto put_number = [&](auto... value) {
    out.append(number, std::to_chars(number, number + sizeof number, value...).ptr);
  };
  for (const auto& entry : simplifications) {
    out += "simplified ";
    out += entry.name;
    out += ' ';
    put_number(entry.triangles_before);
    out += "\u2192";
    put_number(entry.triangles_after);
    out += ' ';
    out += entry.mode;
    out += " error ";
    put_number(static_cast<double>(entry.error), std::chars_format::fixed, 4);
    out += '\n';
  }
  for (const auto& note : notes)
    out += fmt::format("note {} {}{} {} {}\n", name(note.category), name(note.code),
                       feature_of(note.code) ? "" : " (log only)", note.subject ? *note.subject : "-",
                       note.detail ? *note.detail : "");
  return out;
}

bool ConversionContext::print_notes(std::FILE* stream) const {
  std::string text = notes_text();
  if (text.empty()) return true;
  // The flush is part of the result because fwrite may only fill the stream's buffer, and a
  // failing device would show up later.
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace rovuvirod::scene::job
