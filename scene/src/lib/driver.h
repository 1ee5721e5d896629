// The one conversion of a process: opens the files, confines the process
// further, reads the source and drives the scene through its phases, with
// the file-budget loop around textures and encoding.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/ceiling_allocator.h"
#include "lib/phases.h"
#include "rovuvirod/platform/job/confinement.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/job.h"

namespace rovuvirod::scene::lib {

inline constexpr uint64_t kSourceLimit = uint64_t{8} << 30;

using job::InternalFault;

// The integrity step that follows the opening of the job's files, given
// the descriptors to keep (the standard streams and the job's files):
// none, or the failure entry of the step that failed.
using IntegrityStep = std::optional<std::string> (*)(std::vector<int> keep);

// The run, with the decode phase of the readers built in.
job::JobStatus run_job(const job::Job& job, job::ConversionContext& ctx);
// The same with another decode phase and integrity step (tests script them).
job::JobStatus run_job(const job::Job& job, job::ConversionContext& ctx, const DecodePhase& decode_phase,
                       IntegrityStep lower_integrity);

// "progress <phase> <fraction>\n" on standard error; throws InternalFault
// when it cannot be written.
void write_progress(std::string_view phase, double fraction);

// The work inside a FallibleRegion: a refused allocation there unwinds the
// work and declines the job `oversized` "{name} exceeds the {limit}-byte
// memory limit (...)" (working_memory_failure); so does one still held when
// the work returns.
template <class F>
auto within_memory_limit(std::string_view name, F&& work) -> decltype(work()) {
  try {
    FallibleRegion region;
    auto result = work();
    FallibleRegion::throw_held_refusal();
    return result;
  } catch (const std::bad_alloc&) {
    CeilingWaiver waiver;
    return job::fail(working_memory_failure(name));
  }
}

// The phase pattern: 0.00 line, the work, the Phase record, 1.00 line. The
// record and the 1.00 line come whatever the work's result. The work runs
// within the memory limit: every phase holds lists that grow with the input,
// and a refusal there declines the job "{phase} working memory exceeds ...".
template <class F>
auto run_phase(job::ConversionContext& ctx, std::string_view name, F&& work) -> decltype(work()) {
  write_progress(name, 0.0);
  auto start = std::chrono::steady_clock::now();
  auto result = within_memory_limit(std::string(name) + " working memory", std::forward<F>(work));
  auto end = std::chrono::steady_clock::now();
  double ms = end > start ? std::chrono::duration<double, std::milli>(end - start).count() : 0.0;
  ctx.phases.push_back(job::Phase{std::string(name), ms, CeilingAllocator::peak()});
  write_progress(name, 1.0);
  return result;
}

// The capability line of "--version".
std::string version_document();

}  // namespace rovuvirod::scene::lib
