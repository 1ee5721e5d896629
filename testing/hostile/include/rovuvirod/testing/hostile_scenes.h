// Hostile scenes for the scene converter, made from a seed: the kinds of
// input that once ended it by an abort or kept it busy for minutes. Stages
// that multiply prims through references, sublayer trees that flatten to
// 2^n layers, class arcs whose paths multiply level by level, point instancers of millions of copies, images
// that declare gigabytes of pixels, polygons of a million corners (in OBJ and USD, or as one FBX polygon
// array), and meshes whose encoding fills the job's memory.
//
// A scene is handled when rovuvirod-scene, given its files and a job with
// its memory limit, ends within its time with exit 0, 2 or 3 and one report
// line, its resident memory never above the limit by more than the
// process's own fixed cost (the peak of converting a small scene) and the
// heap's own pages (see peak_allowed).
//
// The same scenes are written as case folders in the layout of the shared
// hostile folder (case.json beside the files), and read back from one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::test_support::hostile {

struct SceneFile {
  std::string name;       // the file's name in a case folder
  std::string role;       // empty for the source; else the dependency's role
  std::string reference;  // how the scene names it (dependencies only)
  std::string bytes;
};

struct HostileScene {
  std::string name;                // unique within its generator, a folder name
  std::string family;              // the job's family: "usd", "obj", "fbx", "gltf" or "spz"
  std::string emit = "device";     // the recipe
  std::uint64_t memory_limit = 0;  // the job's memoryLimitBytes
  std::string kind;                // how such files once ended: "abort", "hang", "exit:N", "invalid:CODE"
  std::string note;                // how the file was made
  std::vector<SceneFile> files;    // files[0] is the source
};

enum class Generator : std::uint8_t {
  usd_references,  // internal references that multiply prims 10^6 to 10^12 times
  usd_sublayers,   // n layers, each listing the next two or three times
  usd_instancer,   // a point instancer of 10^5 to 2 x 10^6 copies
  texture_bomb,    // a PNG declaring up to 16384^2 pixels, in GLB, OBJ or USD
  long_face,       // OBJ and USD faces of 10^5 to 10^6 corners, convex or not
  fbx_polygon,     // binary FBX whose polygon array is one huge face
  encode_memory,   // OBJ and GLB scenes whose encoding fills the job's memory
  usd_class_arcs,  // chains and diamonds of 20 to 200 levels of class arcs, with references
  texture_damage,  // JPEGs in other colour models, stray bytes before markers, PNG chunks of wrong lengths
  jpeg_scans,      // progressive JPEGs of hundreds of scans, each visiting every block
  stream_window,   // SPZ whose compressed streams declare windows past the job's memory
  report_size,     // a proxy GLB whose carried report and own clips pass the report's cap
};

std::span<const Generator> all_generators();
std::string_view name(Generator generator);
std::optional<Generator> generator_named(std::string_view name);

// The scene of a generator for a seed; equal seeds give equal scenes.
HostileScene generate(Generator generator, std::uint64_t seed);

// One small, valid scene of each family (a triangle, a textured quad): what
// the converter takes to do any job at all.
std::vector<HostileScene> small_scenes();

// A case folder: case.json (family, source, deps, mem, emit, kind, note)
// and the scene's files.
common::Status write_case(const std::filesystem::path& dir, const HostileScene& scene);
common::Result<HostileScene> read_case(const std::filesystem::path& dir);

struct Conversion {
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;
  double cpu_seconds = 0;
  double wall_seconds = 0;
  std::uint64_t peak_rss_bytes = 0;
  std::string report;  // standard output
  std::string err;     // standard error
};

// Runs the converter on the scene's files (slots 3, 4 and 5 on) with the
// scene's recipe and memory limit; the GLB goes to `work`/out.glb. Killed
// past `timeout`. The peak resident memory is the converter's own, read
// through time(1).
common::Result<Conversion> convert(const std::filesystem::path& converter, const HostileScene& scene,
                                   const std::filesystem::path& work, std::chrono::seconds timeout);

// The recipes, each of which a hostile scene must survive.
inline constexpr std::string_view kRecipes[] = {"render", "device", "review"};

// The process's own fixed cost: the highest peak resident memory of
// converting a small scene of each family with each recipe under a 16 MiB
// limit (each family's reader and each recipe's writer bring code and
// tables of their own).
common::Result<std::uint64_t> fixed_cost(const std::filesystem::path& converter,
                                         const std::filesystem::path& work);

// The highest peak resident memory a run under `memory_limit` may reach:
// the limit, the heap's own pages beside its blocks (a 128th of the limit),
// the code that small scenes do not run (1 MiB) and the fixed cost; in
// sanitizer builds, whose allocator keeps memory the ceiling does not see,
// a quarter of the limit and 32 MiB beside the limit and the fixed cost.
std::uint64_t peak_allowed(std::uint64_t memory_limit, std::uint64_t fixed_cost);

// What the ceiling may grant past the job's limit: the few bytes that
// describe a refusal, and destructors' blocks while it unwinds.
inline constexpr std::uint64_t kPastCeilingBytes = std::uint64_t{64} << 10;

// What was not handled, or none: a signal, an exit status other than 0, 2
// or 3, no report line, more than `cpu_limit_seconds` of CPU time, a peak
// resident memory above `peak_allowed`, or a report whose peak bytes (what
// the ceiling counted) passed the limit by more than kPastCeilingBytes.
std::optional<std::string> unhandled(const HostileScene& scene, const Conversion& run,
                                     std::uint64_t fixed_cost, double cpu_limit_seconds);

// ---- the GLBs written ----

// testing/oracles/node_modules, where the pinned gltf-validator lives.
std::string validator_modules();

// The Khronos validator on the files, in one node process: for each file
// its errors, "CODE at /pointer: message". Fails when the validator does.
common::Result<std::vector<std::vector<std::string>>> khronos_errors(
    const std::string& node, const std::string& node_modules,
    const std::vector<std::filesystem::path>& files);

// The in-process glTF rules (glb_check, which also reads the data of
// meshopt-compressed views): "CODE at /pointer: detail" for each issue.
std::vector<std::string> rule_errors(const std::filesystem::path& file);

}  // namespace rovuvirod::test_support::hostile
