// The job document parser: any bytes give a job that obeys the rules, or a
// usage failure; nothing else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovuvirod/scene/job.h"

using namespace rovuvirod::scene::job;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  auto job = scene_job_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!job) {
    if (job.error().kind != JobFailure::Kind::usage || job.error().text.empty()) std::abort();
    return 0;
  }
  // What the rules promise to the rest of the run.
  if (job->recipe != 1 || job->confined == false || job->source.name.empty()) std::abort();
  if (path_mode(*job)) {
    if (!job->root || !job->source.expect || !job->output.path) std::abort();
  } else if (job->root || job->source.slot != 3u || job->output.slot != 4u) {
    std::abort();
  }
  if ((job->emit == Recipe::render) != std::holds_alternative<BakeT0>(job->budgets.animation)) std::abort();
  return 0;
}
