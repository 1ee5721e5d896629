// The export job reader and the export behind it: any bytes end in a written
// file that reads back, or in a failure that leaves nothing on disk.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "dump.h"
#include "export.h"
#include "job.h"
#include "support.h"

using namespace rovuvirod::aaf;

namespace {

// A folder of this process's own, gone again when the process ends.
struct WorkDir {
  std::filesystem::path path;
  WorkDir() : path(std::filesystem::temp_directory_path() / ("aaf_job_fuzz_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
    set_json_output_stream(std::fopen("/dev/null", "wb"));
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const auto& dir = work_dir();
  const auto path = dir / "out.aaf";
  bool exported = false;
  try {
    JobDocument job = JobDocument::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    export_aaf(job.root(), path.string());
    exported = true;
  } catch (const std::exception&) {
  }
  if (exported) {
    // What the export wrote is a file the reader takes.
    auto file = rovuvirod::platform::aaf::File::open_read(path);
    if (!file) std::abort();
    try {
      (void)dump_file(**file).dump();
    } catch (const Failure&) {
      // the reader's own limits
    } catch (const nlohmann::json::type_error&) {
      // names that are not valid UTF-8 round trip as the toolkit's text does
    }
  }
  // A failed export leaves no file, finished or partial, beside the path.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!exported || entry.path() != path) std::abort();
  }
  std::filesystem::remove(path, ec);
  return 0;
}
