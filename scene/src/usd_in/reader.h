// Where a USD job enters the importer. The import runs on a reader thread of
// its own ("usd", with a 256 MiB stack for the recursive text parser,
// composition and the walk); meanwhile the calling thread only serves the
// reader's requests for dependency bytes, so that job files are opened and
// read on one thread. The companion channel disconnects when the reader's
// resolver state is gone; then the caller joins the thread and hands back
// the import's result.
//
// Memory: the reader's stack is address space mapped by the thread library,
// not heap, so the soft ceiling (which counts heap blocks) never sees it;
// only the pages the recursion touches become resident. The hard data limit
// of a confined job leaves 512 MiB above the soft ceiling's share, which
// holds the whole mapping; a start the system refuses is the "USD reader
// thread" refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"
#include "usd_in/resolver.h"
#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {

inline constexpr std::size_t kReaderStackBytes = 268'435'456;
inline constexpr std::uint64_t kImportPrimCap = 400'000;

// What a walked prim and a placed point instance take of the job's memory
// at the conversion's peak: 390,000 prims took about 2.9 KiB a prim as
// plain transforms, 4.1 KiB behind references two layers deep and 4.6 KiB
// behind a chain of eight references, each with its node and a cube for
// every few prims; an instance's matrices take about 450 bytes on their way
// into the instancer's lists. These set the caps only where the memory
// limit is too small for the fixed ones; what a stage really takes is
// held to the limit by the memory ceiling.
inline constexpr std::uint64_t kPrimBytes = 5120;
inline constexpr std::uint64_t kInstanceBytes = 512;

// The caps of an import under a memory limit: kImportPrimCap prims and
// 16,000,000 instances, or the memory limit's share when that is smaller
// (all 400,000 prims from 2,048,000,000 bytes up, the default 2 GiB among them).
ImportLimits import_limits_for(std::uint64_t memory_limit_bytes);

// The job's dependency files by reference: bytes, none when the job lists
// no such name, or the failure of opening or reading one. The root's
// identifier asks for the source again (see SlotsState::lend_root).
using FetchDependency = std::function<DecodeResult<std::optional<SharedBytes>>(std::string_view name)>;

struct UsdReaderInput {
  std::string source_name;
  SharedBytes source_bytes;
  std::vector<std::string> dependency_names;  // the "texture" and "layer" roles
  std::optional<std::string> scene_selection;
  ImportLimits limits = {kImportPrimCap};
  job::ConversionContext* context = nullptr;  // lent to the reader for the import
  FetchDependency fetch;                      // used on the calling thread only
  // The process ends with this job (the converter): a failed import's stage
  // is left for the exit to take back. Once the failure is reported nothing
  // reads it again, and taking apart a stage of hundreds of thousands of
  // prims costs seconds. Off for other callers, so that leak checks see
  // every stage freed.
  bool keep_failed_stage = false;
};

// Runs the import on the reader thread and serves its requests until it is
// done. Declined "USD reader thread: ..." when the thread cannot start.
DecodeResult<Scene> import_usd(UsdReaderInput input);

// Answers one request: the bytes copied into a buffer the memory ceiling
// grants (Declined "USD dependency: n elements exceed the memory limit"
// otherwise), none, or the fetch's failure.
void serve_byte_request(ByteRequest request, const FetchDependency& fetch);

// "./" and the source name; a name holding '[' or ']' (a package-relative
// path otherwise) becomes "source." and its extension ("usd" without one).
std::string root_identifier_for(std::string_view source_name);

// What the reader thread runs: the resolver state over the companion
// sender, then the driver.
DecodeResult<Scene> import_with_slots(ByteRequestSender requests, std::string_view source_name,
                                      SharedBytes source_bytes,
                                      const std::vector<std::string>& dependency_names,
                                      const std::optional<std::string>& scene_selection,
                                      const ImportLimits& limits, job::ConversionContext& context,
                                      bool keep_failed_stage = false);

}  // namespace rovuvirod::scene::usd_in
