// The loader's entry point.
#include <cstdio>

#include "internal.h"
#include "rovuvirod/common/expected.h"

namespace rovuvirod::platform::fbx {

// Loads a scene from bytes in memory: FBX goes through a record tree and OBJ straight to its
// builder, then both share finish_scene. The caller names the format; only the FBX syntax, binary
// or ASCII, is detected.
common::Expected<Scene, LoadError> load_memory(std::span<const uint8_t> data, const LoadOptions& options) {
  // Installed outside the guarded body, so it covers both parsing and building.
  BudgetScope budget(options.memory_limit);
  return guarded([&]() -> common::Expected<Scene, LoadError> {
    Scene scene;
    if (options.file_format == FileFormat::obj) {
      if (data.empty()) fail(ErrorType::empty_file, "the file is empty");
      build_obj_scene(data, options, scene);
    } else if (options.file_format == FileFormat::fbx) {
      if (data.empty()) fail(ErrorType::empty_file, "the file is empty");
      Doc doc;
      if (is_binary_fbx(data)) {
        parse_binary(data, options.node_depth_limit, doc);
      } else {
        parse_ascii(data, options.node_depth_limit, doc);
      }
      build_fbx_scene(doc, options, scene);
    } else {
      fail(ErrorType::unrecognized_file_format, "no file format given");
    }
    finish_scene(options, scene);
    return scene;
  });
}

}  // namespace rovuvirod::platform::fbx
