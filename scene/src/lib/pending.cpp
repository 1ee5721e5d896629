#include "lib/pending.h"

#include <string>

namespace rovuvirod::scene::pending {
namespace {
std::unexpected<job::JobFailure> not_yet(const std::string& what) {
  return job::fail(job::JobFailure::declined(job::RefusalReason::unsupported_container,
                                             what + " is not available yet in this build"));
}
}  // namespace

job::JobResult<Scene> read_scene(job::Family family) {
  return not_yet("the " + std::string(job::name(family)) + " reader");
}

job::JobStatus texture_phase(Scene&, const job::Job&, unsigned, job::ConversionContext&) {
  return not_yet("the texture stage");
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_size(std::span<const std::uint8_t>) {
  return std::nullopt;  // no image size can be read until the texture stage lands
}

}  // namespace rovuvirod::scene::pending
