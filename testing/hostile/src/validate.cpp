// The GLBs the converter wrote, against the Khronos validator and the
// in-process rules.
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "glb_check.h"
#include "rovuvirod/testing/hostile_scenes.h"
#include "rovuvirod/testing/process.h"

namespace rovuvirod::test_support::hostile {

namespace fs = std::filesystem;

// ROVUVIROD_SOURCE_ROOT has to expand to a string literal, since the path is joined to it by
// literal concatenation when this is compiled.
std::string validator_modules() {
  return ROVUVIROD_SOURCE_ROOT "/testing/oracles/node_modules";
}

// Checks the files in a single validator run and answers one list per file, so errors[i] belongs
// to files[i] and an empty list means no error was kept. A failed run or unreadable output fails
// the whole call instead.
common::Result<std::vector<std::vector<std::string>>> khronos_errors(const std::string& node,
                                                                     const std::string& node_modules,
                                                                     const std::vector<fs::path>& files) {
  std::vector<std::vector<std::string>> errors(files.size());
  if (files.empty()) return errors;
  std::vector<std::string> argv = {node, ROVUVIROD_SOURCE_ROOT "/scene/tests/scripts/validate_glb.cjs",
                                   node_modules};
  // The path text passed here is also the key looked up in the reports below, so both must come
  // from the same string() form.
  for (const fs::path& file : files) argv.push_back(file.string());
  const ProcessResult run = ROVU_TRY(run_process(argv, ""));
  if (!run.ok()) return common::fail(common::ErrorKind::internal, "the validator failed: " + run.err);
  // With exceptions off, bad JSON gives a discarded value, which the is_object test turns away as
  // well.
  const auto reports = nlohmann::json::parse(run.out, nullptr, false);
  if (!reports.is_object())
    return common::fail(common::ErrorKind::internal,
                        "the validator wrote no report: " + run.out.substr(0, 200));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto report = reports.find(files[i].string());
    // A file the validator left out gets an error of its own; an empty list would read as a pass.
    if (report == reports.end()) {
      errors[i].push_back("no report from the validator");
      continue;
    }
    for (const auto& error : report->value("errors", nlohmann::json::array())) {
      // The validator knows no Gaussian-splatting attribute names; the
      // accessors behind them it checks all the same.
      if (error.value("code", "") == "MESH_PRIMITIVE_INVALID_ATTRIBUTE" &&
          error.value("pointer", "").find("/attributes/KHR_gaussian_splatting:") != std::string::npos)
        continue;
      errors[i].push_back(error.value("code", "") + " at " + error.value("pointer", "") + ": " +
                          error.value("message", ""));
    }
  }
  return errors;
}

// Runs the in-process rules on the file's bytes, one text per issue. A file that cannot be opened
// reaches check_glb as zero bytes.
std::vector<std::string> rule_errors(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> out;
  for (const auto& issue : scene::glb_check::check_glb(bytes))
    out.push_back(scene::glb_check::to_text(issue));
  return out;
}

}  // namespace rovuvirod::test_support::hostile
