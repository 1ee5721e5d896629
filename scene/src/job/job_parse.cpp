// Reading and validating the job document.
#include <nlohmann/json.hpp>

#include "rovuvirod/common/json_reader.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/scene/job.h"

namespace rovuvirod::scene::job {
namespace {

using common::JsonField;
using common::JsonKind;
using common::JsonReader;
using common::Result;
using common::Status;

// The text is read before it is looked up, so a value that is not a string fails with the reader's
// own error, and an unknown one is quoted in the message together with the key it was given for.
template <class E, std::size_t N>
Result<E> read_enum(JsonReader& r, const EnumNames<E, N>& names, std::string_view what) {
  std::string text = ROVU_TRY(r.read_string());
  if (auto value = names.parse(text)) return *value;
  return std::unexpected(r.error_here("unknown " + std::string(what) + " \"" + text + "\""));
}

// Accepts exactly three numbers. The length is tested before the store, so v is never indexed past
// 2: a fourth element fails before it is read, and [1, 2] ends the loop with n at 2 and reports
// "found 2".
Result<Vec3> read_vec3(JsonReader& r) {
  Vec3 v{};
  ROVU_TRY(r.begin_array());
  std::size_t n = 0;
  while (ROVU_TRY(r.next_element())) {
    if (n == 3) return std::unexpected(r.error_here("expected an array of 3 numbers, found more"));
    v[n++] = ROVU_TRY(r.read_f64());
  }
  if (n != 3)
    return std::unexpected(r.error_here("expected an array of 3 numbers, found " + std::to_string(n)));
  return v;
}

// All four keys are required. Device, inode and modification time stay as the text given and are
// not parsed here, so a malformed number in them passes this step; only the size is read as a
// number.
Result<PlannedIdentity> read_identity(JsonReader& r) {
  PlannedIdentity id;
  ROVU_TRY(r.read_record({
      {"dev", JsonField::required,
       [&]() -> Status {
         id.dev = ROVU_TRY(r.read_string());
         return {};
       }},
      {"ino", JsonField::required,
       [&]() -> Status {
         id.ino = ROVU_TRY(r.read_string());
         return {};
       }},
      {"size", JsonField::required,
       [&]() -> Status {
         id.size = ROVU_TRY(r.read_u64());
         return {};
       }},
      {"mtimeNs", JsonField::required,
       [&]() -> Status {
         id.mtime_ns = ROVU_TRY(r.read_string());
         return {};
       }},
  }));
  return id;
}

// The slot, path and expect keys shared by the source and the dependencies.
JsonField slot_field(JsonReader& r, std::optional<uint64_t>& slot) {
  // The returned field refers to the reader and to the caller's optional, so both must outlive the
  // read_record call that uses it. An absent key leaves the optional empty, which is how
  // broken_rule later tells slot mode from path mode.
  return {"slot", JsonField::optional, [&]() -> Status {
            slot = ROVU_TRY(r.read_u64());
            return {};
          }};
}
JsonField path_field(JsonReader& r, std::optional<std::string>& path) {
  return {"path", JsonField::optional, [&]() -> Status {
            path = ROVU_TRY(r.read_string());
            return {};
          }};
}
JsonField expect_field(JsonReader& r, std::optional<PlannedIdentity>& expect) {
  return {"expect", JsonField::optional, [&]() -> Status {
            expect = ROVU_TRY(read_identity(r));
            return {};
          }};
}

// Slot, path and expect are optional at this stage because which of them must be present depends
// on the mode of the whole job, and broken_rule decides that once every file is known. The name is
// needed in both modes.
Result<Source> read_source(JsonReader& r) {
  Source s;
  ROVU_TRY(r.read_record({
      slot_field(r, s.slot),
      path_field(r, s.path),
      expect_field(r, s.expect),
      {"name", JsonField::required,
       [&]() -> Status {
         s.name = ROVU_TRY(r.read_string());
         return {};
       }},
  }));
  return s;
}

Result<Dependency> read_dependency(JsonReader& r) {
  Dependency d;
  ROVU_TRY(r.read_record({
      slot_field(r, d.slot),
      path_field(r, d.path),
      expect_field(r, d.expect),
      {"role", JsonField::required,
       [&]() -> Status {
         d.role = ROVU_TRY(read_enum(r, kDependencyRoleNames, "role"));
         return {};
       }},
      {"reference", JsonField::required,
       [&]() -> Status {
         d.reference = ROVU_TRY(r.read_string());
         return {};
       }},
  }));
  return d;
}

// An empty array is valid and gives no dependencies. The order of the document is kept, and it
// matters: in slot mode broken_rule ties each dependency's position to its slot number.
Result<std::vector<Dependency>> read_dependencies(JsonReader& r) {
  std::vector<Dependency> out;
  ROVU_TRY(r.begin_array());
  while (ROVU_TRY(r.next_element())) out.push_back(ROVU_TRY(read_dependency(r)));
  return out;
}

// An output has no expect key, since the planned identity is asked only of files that are read.
Result<OutputSlot> read_output(JsonReader& r) {
  OutputSlot o;
  ROVU_TRY(r.read_record({slot_field(r, o.slot), path_field(r, o.path)}));
  return o;
}

// No key is required, so an empty object is a valid selection.
Result<Selection> read_selection(JsonReader& r) {
  Selection s;
  ROVU_TRY(r.read_record({
      {"clip", JsonField::optional,
       [&]() -> Status {
         s.clip = ROVU_TRY(r.read_string());
         return {};
       }},
      {"scene", JsonField::optional,
       [&]() -> Status {
         s.scene = ROVU_TRY(r.read_string());
         return {};
       }},
      {"timeSeconds", JsonField::optional,
       [&]() -> Status {
         s.time_seconds = ROVU_TRY(r.read_f64());
         return {};
       }},
  }));
  return s;
}

// The three limits are required together. The count and the edge must fit 32 bits, the GPU size
// 64; zero is not refused here.
Result<TextureBudget> read_texture_budget(JsonReader& r) {
  TextureBudget t;
  ROVU_TRY(r.read_record({
      {"count", JsonField::required,
       [&]() -> Status {
         t.count = ROVU_TRY(r.read_u32());
         return {};
       }},
      {"maxEdgePx", JsonField::required,
       [&]() -> Status {
         t.max_edge_px = ROVU_TRY(r.read_u32());
         return {};
       }},
      {"gpuBytes", JsonField::required,
       [&]() -> Status {
         t.gpu_bytes = ROVU_TRY(r.read_u64());
         return {};
       }},
  }));
  return t;
}

// Tests the stored type, not the value: a negative number or one held as floating point fails.
// Without this test get<uint64_t>() would convert such a number silently, and would throw on a
// string.
bool is_u64(const nlohmann::json& v) {
  return v.is_number_unsigned();
}

// The value is read whole, then matched against the two forms in order; any
// fault inside it (a count past 64 bits included) gets the one description.
Result<AnimationBudget> read_animation_budget(JsonReader& r) {
  // Builds the one error that every mismatch below returns, so the caller can't tell a syntax
  // fault from a wrong shape.
  const auto no_match = [&r] {
    return std::unexpected(r.error_here("data did not match any variant of untagged enum AnimationBudget"));
  };
  auto read = common::read_json_value(r);
  if (!read) return no_match();
  const nlohmann::json& value = *read;
  if (value == "bake_t0") return BakeT0{};
  // The same choice may be written as an object, {"bake_t0": null}. The size test refuses further
  // keys beside it.
  if (value.is_object() && value.size() == 1 && value.contains("bake_t0") && value["bake_t0"].is_null())
    return BakeT0{};
  // The contains tests must come before the indexing, because operator[] on a const object
  // requires the key to exist. With the size fixed at 2, an object with an extra key is refused
  // rather than having the key ignored.
  if (value.is_object() && value.size() == 2 && value.contains("clipBytes") && value.contains("morphBytes") &&
      is_u64(value["clipBytes"]) && is_u64(value["morphBytes"]))
    return AnimationBytes{value["clipBytes"].get<uint64_t>(), value["morphBytes"].get<uint64_t>()};
  // The array form goes by position, clip bytes first: [100, 20] gives the same budget as
  // {"clipBytes": 100, "morphBytes": 20}.
  if (value.is_array() && value.size() == 2 && is_u64(value[0]) && is_u64(value[1]))
    return AnimationBytes{value[0].get<uint64_t>(), value[1].get<uint64_t>()};
  return no_match();
}

// Both limits are required although a run applies just one of them: which one is known only after
// decoding, when run_steps has settled the kind of scene.
Result<FileBytes> read_file_bytes(JsonReader& r) {
  FileBytes f;
  ROVU_TRY(r.read_record({
      {"mesh", JsonField::required,
       [&]() -> Status {
         f.mesh = ROVU_TRY(r.read_u64());
         return {};
       }},
      {"splat", JsonField::required,
       [&]() -> Status {
         f.splat = ROVU_TRY(r.read_u64());
         return {};
       }},
  }));
  return f;
}

Result<StartView> read_start_view(JsonReader& r) {
  StartView s;
  ROVU_TRY(r.read_record({
      {"fovDeg", JsonField::required,
       [&]() -> Status {
         s.fov_deg = ROVU_TRY(r.read_f64());
         return {};
       }},
      {"position", JsonField::required,
       [&]() -> Status {
         s.position = ROVU_TRY(read_vec3(r));
         return {};
       }},
      {"target", JsonField::required,
       [&]() -> Status {
         s.target = ROVU_TRY(read_vec3(r));
         return {};
       }},
  }));
  return s;
}

// Without fileBytes the run has no limit on the encoded file, so it skips the SH projection phase
// and encodes once. The other optional key is drawCalls; the rest must be present.
common::Result<Budgets> read_budgets(JsonReader& r) {
  Budgets b;
  // Makes a required 64-bit field. The inner lambda captures out by reference, which refers to a
  // member of b and so stays valid until read_record returns.
  auto u64 = [&](const char* key, uint64_t& out) {
    return JsonField{key, JsonField::required, [&r, &out]() -> Status {
                       out = ROVU_TRY(r.read_u64());
                       return {};
                     }};
  };
  ROVU_TRY(r.read_record({
      u64("triangles", b.triangles),
      u64("vertices", b.vertices),
      {"drawCalls", JsonField::optional,
       [&]() -> Status {
         b.draw_calls = ROVU_TRY(r.read_u64());
         return {};
       }},
      {"textures", JsonField::required,
       [&]() -> Status {
         b.textures = ROVU_TRY(read_texture_budget(r));
         return {};
       }},
      u64("splats", b.splats),
      u64("points", b.points),
      {"animation", JsonField::required,
       [&]() -> Status {
         b.animation = ROVU_TRY(read_animation_budget(r));
         return {};
       }},
      {"fileBytes", JsonField::optional,
       [&]() -> Status {
         b.file_bytes = ROVU_TRY(read_file_bytes(r));
         return {};
       }},
  }));
  return b;
}

common::Result<std::optional<ViewOverride>> read_view_override(JsonReader& r) {
  // An explicit null means the same as leaving the key out. It has to be recognised by peeking,
  // since read_record expects an object.
  if (ROVU_TRY(r.peek()) == JsonKind::null) {
    ROVU_TRY(r.read_null());
    return std::nullopt;
  }
  ViewOverride v;
  ROVU_TRY(r.read_record({
      {"class", JsonField::optional,
       [&]() -> Status {
         v.presentation_class = ROVU_TRY(read_enum(r, kPresentationClassNames, "class"));
         return {};
       }},
      {"start", JsonField::optional,
       [&]() -> Status {
         v.start = ROVU_TRY(read_start_view(r));
         return {};
       }},
      {"upAxis", JsonField::optional,
       [&]() -> Status {
         v.up_axis = ROVU_TRY(read_enum(r, kUpAxisNames, "upAxis"));
         return {};
       }},
  }));
  return v;
}

Result<Job> read_job(std::string_view text) {
  // Caps the document at 1,048,576 bytes and 127 levels of nesting.
  JsonReader r(text, {.max_bytes = std::size_t{1} << 20, .max_depth = 127});
  Job job;
  ROVU_TRY(r.read_record({
      {"recipe", JsonField::required,
       [&]() -> Status {
         // This number is the version that broken_rule compares with 1; the Recipe enum is filled
         // from the "emit" key below.
         job.recipe = ROVU_TRY(r.read_u32());
         return {};
       }},
      {"emit", JsonField::required,
       [&]() -> Status {
         job.emit = ROVU_TRY(read_enum(r, kRecipeNames, "emit"));
         return {};
       }},
      {"family", JsonField::required,
       [&]() -> Status {
         job.family = ROVU_TRY(read_enum(r, kFamilyNames, "family"));
         return {};
       }},
      {"source", JsonField::required,
       [&]() -> Status {
         job.source = ROVU_TRY(read_source(r));
         return {};
       }},
      {"dependencies", JsonField::required,
       [&]() -> Status {
         job.dependencies = ROVU_TRY(read_dependencies(r));
         return {};
       }},
      {"output", JsonField::required,
       [&]() -> Status {
         job.output = ROVU_TRY(read_output(r));
         return {};
       }},
      {"selection", JsonField::required,
       [&]() -> Status {
         job.selection = ROVU_TRY(read_selection(r));
         return {};
       }},
      {"budgets", JsonField::required,
       [&]() -> Status {
         job.budgets = ROVU_TRY(read_budgets(r));
         return {};
       }},
      {"memoryLimitBytes", JsonField::required,
       [&]() -> Status {
         job.memory_limit_bytes = ROVU_TRY(r.read_u64());
         return {};
       }},
      {"view", JsonField::optional,
       [&]() -> Status {
         job.view = ROVU_TRY(read_view_override(r));
         return {};
       }},
      {"confined", JsonField::optional,
       [&]() -> Status {
         // Kept as three states, absent, true and false, so that broken_rule can refuse a written
         // false while accepting an absent key.
         job.confined = ROVU_TRY(r.read_bool());
         return {};
       }},
      {"root", JsonField::optional,
       [&]() -> Status {
         job.root = ROVU_TRY(r.read_string());
         return {};
       }},
  }));
  ROVU_TRY(r.finish());
  return job;
}

// The rules that tie the keys together, in their order; the first broken
// one is the message.
std::optional<std::string> broken_rule(const Job& job) {
  if (job.recipe != 1) return "recipe " + std::to_string(job.recipe) + " is not 1";

  // Holds references into the job, which outlives the list, so gathering the files copies no path.
  struct FileRef {
    const std::optional<uint64_t>& slot;
    const std::optional<std::string>& path;
  };
  std::vector<FileRef> files = {{job.source.slot, job.source.path}, {job.output.slot, job.output.path}};
  for (const auto& d : job.dependencies) files.push_back({d.slot, d.path});
  // Equal answers mean that both are set or neither is, and both cases are refused. The checks
  // below rely on each file having exactly one.
  for (const auto& f : files)
    if (f.slot.has_value() == f.path.has_value()) return "each file names exactly one of slot and path";
  bool any_path = false;
  bool any_slot = false;
  // The conditional picks which flag to set. Source and output are always in the list, so at least
  // one flag is set, and no path at all means that every file is a slot.
  for (const auto& f : files) (f.path ? any_path : any_slot) = true;
  if (any_path && any_slot) return "a job is all slots or all paths";

  if (any_path) {
    if (!job.source.expect) return "path mode names the planned identity of the source and every dependency";
    for (const auto& d : job.dependencies)
      if (!d.expect) return "path mode names the planned identity of the source and every dependency";
    if (!job.root) return "path mode needs a root";
  } else {
    if (job.source.expect) return "slot mode names no planned identity";
    for (const auto& d : job.dependencies)
      if (d.expect) return "slot mode names no planned identity";
    if (job.root) return "root is for path mode only";
    // Every slot has a value in this branch, as a single path would have led to the other one or
    // to the mixed-mode message, so the dereferences here and in the loop hold.
    if (*job.source.slot != 3 || *job.output.slot != 4) return "source and output must be slots 3 and 4";
    // Dependencies take consecutive slots from 5 in document order: the third, at index 2, must be
    // at slot 7. This also keeps them distinct from each other and from slots 3 and 4.
    for (std::size_t i = 0; i < job.dependencies.size(); ++i)
      if (*job.dependencies[i].slot != 5 + i)
        return "dependency " + std::to_string(i) + " is not at slot " + std::to_string(5 + i);
  }

  // Comparing an empty optional with false gives false, so an absent key passes and only a written
  // false is refused.
  if (job.confined == false) return "confined is only ever true";
  // Both sides are booleans, so the inequality catches either mismatch: a render job with byte
  // limits, and any other recipe with bake_t0.
  if ((job.emit == Recipe::render) != std::holds_alternative<BakeT0>(job.budgets.animation))
    return "bake_t0 is the render recipe's animation budget, and only its";
  const std::string& name = job.source.name;
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return "source name must be a basename";
  return std::nullopt;
}

}  // namespace

// Runs in two stages: the shape of the document first, then the rules between keys, which may
// assume that the required keys were read. Both kinds of failure are usage failures, but only
// those of the first stage carry the "job: " prefix.
JobResult<Job> scene_job_parse(std::string_view text) {
  auto job = read_job(text);
  if (!job) return fail(JobFailure::usage("job: " + job.error().message));
  if (auto rule = broken_rule(*job)) return fail(JobFailure::usage(*rule));
  return std::move(*job);
}

}  // namespace rovuvirod::scene::job
