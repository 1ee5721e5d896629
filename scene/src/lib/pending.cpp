/*
 * Answers each request for a scene reader with a declined failure that names the family, so a
 * caller gets an error instead of an empty scene.
 */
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

}  // namespace rovuvirod::scene::pending
