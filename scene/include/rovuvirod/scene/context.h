// The per-job conversion state. The entry creates it empty, the run lends it
// to every phase, reader, the reducer and the texture step, which record
// their notes and results in it; the report is built from it afterwards.
// Exactly one thread works on it at a time; it takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovuvirod/scene/job.h"
#include "rovuvirod/scene/measures.h"
#include "rovuvirod/scene/notes.h"
#include "rovuvirod/scene/report.h"

namespace rovuvirod::scene::job {

inline constexpr std::size_t kNoteCap = 4096;
inline constexpr std::size_t kTextCap = 240;

// The one text cap of notes and reports: at most 240 bytes, cut at a UTF-8
// character boundary and followed by "…" when cut.
std::string cap_text(std::string_view text);

struct Note {
  FeatureCategory category = FeatureCategory::excluded;
  NoteCode code = NoteCode::animation_path;
  std::optional<std::string> subject;
  std::optional<std::string> detail;
};

struct SimplificationEntry {
  std::string name;  // the mesh's name, capped; "source" for a clustering pass
  std::string mode;  // "attribute", "permissive", "sloppy" or "vertex_clustering"
  uint64_t triangles_before = 0;
  uint64_t triangles_after = 0;
  float error = 0;
};

struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// What became of one image of the scene in the last texture attempt.
struct TextureOutcome {
  std::string reference;
  // "missing", or "oversized", "unsupported", "corrupt", "dropped" when the
  // texture did not reach the output; otherwise the image's origin word.
  std::optional<std::string> status;
  std::optional<PixelSize> source_size;
  std::optional<PixelSize> output_size;
  std::optional<std::string> mime;  // of the file written; none with a reason
  bool kept_as_is = false;          // the written bytes are the source file's own
};

// The presentation's framing sphere and extent.
struct Framing {
  Vec3 center{};
  double radius = 0;
  Vec3 size{};
  bool robust = false;
};

// The presentation's start view, eye and collision grid reference.
struct PresentationFrame {
  std::optional<StartView> start;
  std::optional<Vec3> eye;
  std::optional<CollisionGrid> collision_grid;
};

// What the report needs of the normalised scene's header.
struct SceneHeader {
  std::optional<double> meters_per_unit;
  std::optional<Vec3> origin_offset;
  std::string up_axis = "+Y";               // "+X" ... "-Z" as the scene states it
  std::string up_axis_source = "authored";  // "authored", "producer_hint", ...
  std::optional<UpAxis> up_axis_override;
};

struct VariantChoice {
  std::string set;
  std::string choice;
};

class ConversionContext {
 public:
  // Records one decision: always tallied, kept as a note while fewer than
  // 4096 are kept. Subject and detail are capped.
  void add_note(FeatureCategory category, NoteCode code, std::optional<std::string_view> subject,
                std::optional<std::string> detail, uint64_t count = 1);

  // One category's report list: (feature, count) in ascending feature number.
  std::vector<std::pair<Feature, uint64_t>> feature_tallies(FeatureCategory category) const;

  // The simplification lines, then the note lines, as written to standard error.
  std::string notes_text() const;
  // Writes notes_text() to the stream; false when the write failed.
  bool print_notes(std::FILE* stream) const;

  // Notes and their tallies, keyed by (category, code).
  std::vector<Note> notes;
  std::map<std::pair<FeatureCategory, NoteCode>, uint64_t> tallies;

  std::vector<SimplificationEntry> simplifications;
  uint64_t tangents_generated = 0;
  std::optional<double> resampled_fps;
  std::vector<TextureOutcome> texture_outcomes;
  // The JPEG scan blocks the texture phase decoded, over all its runs.
  uint64_t texture_scan_blocks = 0;
  std::optional<std::pair<uint64_t, uint64_t>> merged_parts;  // draw calls before, after
  bool budget_unmet = false;
  std::optional<SceneStats> stats_before;
  std::optional<SceneStats> stats_after;
  std::vector<Phase> phases;
  std::optional<SceneKind> kind;
  std::optional<bool> anti_aliased;
  std::optional<Recipe> emit;
  std::optional<Family> family;
  std::unique_ptr<ConvertedReport> carried_report;
  std::optional<std::string> producer;

  std::optional<SceneBox> scene_box;
  std::optional<double> yaw_radius;
  std::optional<double> fps;
  std::string fps_source = "none";
  PresentationFrame presentation_frame;
  PresentationClass presentation_class = PresentationClass::object;
  PresentationBasis presentation_basis = PresentationBasis::fallback;
  std::optional<Framing> bounds;
  std::optional<SceneHeader> scene_header;
  std::vector<Clip> clips;
  std::vector<VariantChoice> variants;
  std::optional<std::string> selected_scene;
};

}  // namespace rovuvirod::scene::job
