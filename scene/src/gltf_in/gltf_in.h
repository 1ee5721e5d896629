// The glTF 2.0 and GLB reader: from the source file's bytes to a validated
// scene, with every buffer and image that the document names taken from the
// GLB's binary chunk, a data URI or a dependency file of the job; the reader
// opens no file of its own.
//
// The bytes are outside input: every declared size, offset, stride and count
// is checked before it is used, lists whose length comes from the document
// are reserved under the memory soft ceiling (a refusal declines the read as
// `oversized`), and nothing recurses on the document's nesting or its node
// hierarchy. The first failure ends the read; notes recorded before it stay
// in the context.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/job.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::gltf_in {

// The job's dependency files by their exact reference text: the file's bytes
// (read at most once per job), none when the job names no such file, or the
// failure to open or read it.
using DependencyResolver =
    std::function<job::JobResult<std::optional<SharedBytes>>(std::string_view reference)>;

struct ReadOptions {
  job::Recipe recipe = job::Recipe::render;
  std::optional<std::string> selected_scene{};  // the job's selection.scene
};

// The whole glTF road: the container and the document, the required
// extensions, the declared-size guard, the buffers, the scene, its
// validation, and for the "review" recipe the report a proxy GLB carries.
// Sets the context's producer, selected-scene label and carried report.
DecodeResult<Scene> read_gltf(const SharedBytes& source, const ReadOptions& options,
                              const DependencyResolver& dependencies, job::ConversionContext& ctx);

}  // namespace rovuvirod::scene::gltf_in
