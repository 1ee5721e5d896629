// Helpers of the FBX and OBJ reader tests: dependency files in memory, small
// ASCII FBX documents, loaded and converted scenes, note look-ups.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fbx_in/fbx_in.h"

namespace rovuvirod::scene::fbx_in::test {

// Dependency files held in memory; a reference may also stand for a file
// that cannot be read.
class MemoryFiles final : public DependencySource {
 public:
  MemoryFiles& add(std::string reference, std::string_view bytes,
                   job::DependencyRole role = job::DependencyRole::texture);
  MemoryFiles& add_unreadable(std::string reference, job::DependencyRole role = job::DependencyRole::texture);

  DecodeResult<std::optional<SharedBytes>> resolve(std::string_view reference) override;
  std::vector<DependencyEntry> list() const override;

  std::vector<std::string> lookups;  // every reference asked for, in order

 private:
  struct File {
    job::DependencyRole role;
    std::optional<std::string> bytes;  // none: unreadable
  };
  std::map<std::string, File, std::less<>> files_;
};

ByteSpan bytes_of(std::string_view text);
std::string text_of(const Bytes& bytes);
std::vector<std::uint8_t> read_file(const std::string& path_under_source_root);

// A 7.4 ASCII FBX document: Y-up, metres (UnitScaleFactor 100) and the given
// extra GlobalSettings lines, unless `settings` replaces them all.
std::string ascii_fbx(std::string_view objects, std::string_view connections,
                      std::optional<std::string_view> settings = std::nullopt, std::string_view extra = {});
std::string model(std::int64_t id, std::string_view name, std::string_view cls, std::string_view props = {});
// A unit quad in the XY plane (four control points, one face), moved by `at`.
std::string quad_geometry(std::int64_t id, std::string_view name, std::string_view extra = {},
                          const Vec3d& at = {0, 0, 0});
std::string connect(std::int64_t child, std::int64_t parent);
std::string connect_prop(std::int64_t child, std::int64_t parent, std::string_view prop);
std::string translation(const Vec3d& t);

// The loaded scene of an FBX text, with the converter's options.
fbx::Scene load_fbx(std::string_view text);

// The reader on a text as the family says.
DecodeResult<Scene> read_text(std::string_view text, job::Family family, job::ConversionContext& ctx,
                              DependencySource* files = nullptr);

const Node* node_named(const Scene& scene, std::string_view name);
std::vector<job::Note> notes_of(const job::ConversionContext& ctx, job::NoteCode code);
std::uint64_t tally(const job::ConversionContext& ctx, job::FeatureCategory category, job::NoteCode code);

}  // namespace rovuvirod::scene::fbx_in::test
