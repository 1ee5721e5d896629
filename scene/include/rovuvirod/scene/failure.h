// The failure value of the job parse, the confinement, the file layer, the
// run and every phase. Only the program entry turns one into an exit status.
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/scene/enum_names.h"

namespace rovuvirod::scene::job {

enum class RefusalReason : uint8_t {
  no_renderable_geometry,
  oversized,
  unsupported_version,
  unsupported_container,
  dependency_required,
  unsupported_compression,
};

inline constexpr EnumNames<RefusalReason, 6> kRefusalReasonNames{
    {"no_renderable_geometry", "oversized", "unsupported_version", "unsupported_container",
     "dependency_required", "unsupported_compression"}};

inline std::string_view name(RefusalReason reason) {
  return kRefusalReasonNames.name(reason);
}

struct JobFailure {
  enum class Kind : uint8_t {
    declined,  // understood but refused; carries a reason
    corrupt,   // the source is damaged
    usage,     // started or fed wrongly; never becomes a report
  };

  Kind kind = Kind::usage;
  std::string text;                                 // the detail (declined, corrupt) or the message (usage)
  RefusalReason reason = RefusalReason::oversized;  // meaningful for declined only

  static JobFailure declined(RefusalReason reason, std::string detail) {
    return JobFailure{Kind::declined, std::move(detail), reason};
  }
  static JobFailure corrupt(std::string detail) { return JobFailure{Kind::corrupt, std::move(detail)}; }
  static JobFailure usage(std::string message) { return JobFailure{Kind::usage, std::move(message)}; }

  friend bool operator==(const JobFailure&, const JobFailure&) = default;
};

template <class T>
using JobResult = common::Expected<T, JobFailure>;

using JobStatus = JobResult<void>;

[[nodiscard]] inline std::unexpected<JobFailure> fail(JobFailure failure) {
  return std::unexpected(std::move(failure));
}

// A fault of the converter itself, not of the source (an index out of range,
// a progress line that could not be written). It is the one exception that
// crosses scene modules: the driver, the GLB writer and the present phase
// throw it from deep inside their work, where a result would only carry a
// bug report through every helper, and the program entry alone catches it
// and writes the "panic" report. Everything the source can cause fails
// through JobResult instead.
struct InternalFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace rovuvirod::scene::job

namespace rovuvirod::scene {

// The same failure under the names the readers, the validation and the
// phases use: `declined` (with a reason) or `corrupt`.
using job::RefusalReason;
using DecodeFailure = job::JobFailure;
template <class T>
using DecodeResult = job::JobResult<T>;
using DecodeStatus = job::JobStatus;

}  // namespace rovuvirod::scene
