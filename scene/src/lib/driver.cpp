#include "lib/driver.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "lib/scene_phases.h"
#include "report/carried.h"
#include "report/report_build.h"
#include "report/report_json.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/platform/job/confinement.h"
#include "version.h"

namespace rovuvirod::scene::lib {

using job::JobFailure;
using job::JobStatus;

void write_progress(std::string_view phase, double fraction) {
  if (std::fprintf(stderr, "progress %.*s %.2f\n", static_cast<int>(phase.size()), phase.data(), fraction) <
      0)
    throw InternalFault("progress line could not be written");
}

std::string version_document() {
  std::string out;
  common::JsonWriter w(out);
  w.begin_object().key("build").string(build_name().substr(0, 128));
  // The program confines itself in every conversion; whether the caller
  // started it confined is the job's claim, which the self-test checks.
  w.key("confined").boolean(true);
  w.key("families").begin_array();
  for (std::size_t i = 0; i <= static_cast<std::size_t>(job::Family::spz); ++i)
    w.string(job::name(static_cast<job::Family>(i)));
  w.end_array().key("recipe").u64(1).end_object();
  return out;
}

namespace {

// Textures and encoding, repeated until the GLB fits its budget or nothing
// is left to reduce: first the splat clouds' SH degree comes down, then the
// texture edges are halved, up to three times.
job::JobResult<std::vector<uint8_t>> encode_within_budget(const job::Job& job, job::ConversionContext& ctx,
                                                          SceneWork& scene, std::optional<uint64_t> budget) {
  ROVU_TRY(within_memory_limit("textures working memory", [&]() -> JobStatus {
    scene.keep_texture_copies();
    return {};
  }));
  unsigned halvings = 0;
  std::vector<uint8_t> glb;
  for (;;) {
    JobStatus textured = run_phase(ctx, "textures", [&] { return scene.textures(ctx, job, halvings); });
    if (!textured) return std::unexpected(std::move(textured).error());
    ctx.stats_after = scene.statistics();
    nlohmann::json carried;
    {
      job::ConvertedReport report = job::build_converted_report(ctx);
      // The report on standard output adds the phases still to come.
      if (!job::fit_report(report, job::kReportLimit - job::kReportGrowth))
        return job::fail(JobFailure::declined(
            job::RefusalReason::oversized,
            "the report exceeds " + std::to_string(job::kReportLimit) + " bytes with its lists cut"));
      carried = job.emit == job::Recipe::review ? job::carried_report_value(report)
                                                : job::report_to_json_value(report);
    }
    auto encoded = run_phase(ctx, "encode", [&] { return scene.encode(job.emit, carried); });
    if (!encoded) return std::unexpected(std::move(encoded).error());
    glb = std::move(*encoded);
    if (!budget || glb.size() <= *budget) break;
    if (auto degree = scene.first_sh_degree(); degree && *degree >= 1) {
      uint32_t d = *degree;
      scene.truncate_sh(std::size_t{d} * d);
      ctx.add_note(job::FeatureCategory::approximated, job::NoteCode::splat_sh_degree, std::nullopt,
                   "SH degree " + std::to_string(d) + " reduced to " + std::to_string(d - 1) +
                       ": the encoded file was over its budget");
      ctx.texture_outcomes.clear();
      continue;
    }
    if (scene.has_images() && halvings < 3) {
      ++halvings;
      scene.restore_texture_copies();
      ctx.texture_outcomes.clear();
      ctx.add_note(job::FeatureCategory::approximated, job::NoteCode::file_budget_textures, std::nullopt,
                   "texture edges halved " + std::to_string(halvings) + "\u00d7 to meet the file budget");
      continue;
    }
    break;
  }
  if (budget && glb.size() > *budget)
    return job::fail(JobFailure::declined(
        job::RefusalReason::oversized, "output of " + std::to_string(glb.size()) + " bytes exceeds the " +
                                           std::to_string(*budget) + "-byte budget after every reduction"));
  return glb;
}

}  // namespace

JobStatus run_job(const job::Job& job, job::ConversionContext& ctx) {
  return run_job(job, ctx, decode, platform::job::lower_integrity);
}

namespace {

// The run after the ceiling is set.
JobStatus run_steps(const job::Job& job, job::ConversionContext& ctx, const DecodePhase& decode_phase,
                    IntegrityStep lower_integrity) {
  if (auto opened = platform::job::self_test_open_path(job.confined.value_or(false)))
    return job::fail(JobFailure::usage("confinement claimed, but a path open succeeded: " + *opened));
  ctx.emit = job.emit;
  ctx.family = job.family;

  // The inputs the output must not be: emptying it would empty them.
  std::vector<fdio::InputSlot> inputs;
  if (job.source.slot) inputs.push_back({"the source", *job.source.slot});
  for (const job::Dependency& d : job.dependencies)
    if (d.slot) inputs.push_back({"dependency " + d.reference, *d.slot});
  fdio::FileHandle output =
      ROVU_TRY(fdio::open_output(fdio::file_spec(job.output.slot, job.output.path, std::nullopt), inputs));
  fdio::OpenedFile source = ROVU_TRY(fdio::open_input(
      fdio::file_spec(job.source.slot, job.source.path, job.source.expect), job.root, "source"));
  // Every file is open before the integrity step, after which no path can be.
  fdio::DependencyIndex files(job.dependencies, job.root);
  files.open_all();
  // The filter library frees a wild pointer when one of its own allocations
  // fails, so its few kilobytes of working memory (freed before it returns)
  // are not held to the ceiling.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  std::vector<int> keep = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO,
                           static_cast<int>(output.file().native()),
                           static_cast<int>(source.handle.file().native())};
  for (const platform::file::NativeFile file : files.open_files()) keep.push_back(static_cast<int>(file));
  std::optional<std::string> integrity_failed = lower_integrity(std::move(keep));
  CeilingAllocator::set_soft_ceiling(job.memory_limit_bytes);
  if (integrity_failed) return job::fail(JobFailure::usage("confinement: " + *integrity_failed));
  if (source.size > kSourceLimit)
    return job::fail(JobFailure::declined(job::RefusalReason::oversized,
                                          "source of " + std::to_string(source.size) + " bytes"));

  auto read =
      run_phase(ctx, "read", [&] { return fdio::read_all(source.handle.file(), source.size, "source"); });
  if (!read) return std::unexpected(std::move(read).error());
  files.keep_source(std::move(source));

  // The reader owns the bytes from here and frees them once it is done with them.
  auto decoded = run_phase(ctx, "decode", [&] {
    return decode_phase(ctx, job, std::make_shared<const ReservedBytes>(std::move(*read)), files);
  });
  if (!decoded) return std::unexpected(std::move(decoded).error());
  SceneWork& scene = **decoded;

  ROVU_TRY(run_phase(ctx, "normalize", [&] { return scene.normalize(ctx, job); }));
  scene.record_normalized(ctx);
  ROVU_TRY(run_phase(ctx, "present", [&] { return scene.present(ctx, job); }));
  ROVU_TRY(run_phase(ctx, "reduce", [&] { return scene.reduce(ctx, job); }));

  ctx.kind = scene.has_splat_clouds()       ? job::SceneKind::splat
             : scene.drawn_triangles() == 0 ? job::SceneKind::points
                                            : job::SceneKind::mesh;
  ctx.anti_aliased = scene.splat_anti_aliased();

  std::optional<uint64_t> budget;
  if (const auto& file_bytes = job.budgets.file_bytes) {
    if (ctx.kind == job::SceneKind::splat) {
      budget = file_bytes->splat;
      ROVU_TRY(run_phase(ctx, "sh_projection", [&] { return scene.sh_projection(ctx, job, *budget); }));
    } else {
      budget = file_bytes->mesh;
    }
  }

  std::vector<uint8_t> glb = ROVU_TRY(encode_within_budget(job, ctx, scene, budget));
  ROVU_TRY(run_phase(ctx, "write", [&] { return fdio::write_output(std::move(output), glb); }));
  return {};
}

}  // namespace

JobStatus run_job(const job::Job& job, job::ConversionContext& ctx, const DecodePhase& decode_phase,
                  IntegrityStep lower_integrity) {
  CeilingAllocator::set_soft_ceiling(job.memory_limit_bytes);
  // Between the phases too (opening the files, the reports carried in the
  // GLB), a refusal declines the job instead of ending the process.
  return within_memory_limit("job working memory",
                             [&] { return run_steps(job, ctx, decode_phase, lower_integrity); });
}

}  // namespace rovuvirod::scene::lib
