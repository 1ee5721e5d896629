/*
 * Runs the converter binary on hostile scenes and turns each breach of the rules into a test
 * failure instead of stopping. The main loop takes each scene through its recipes, measures every
 * run against a fixed cost found once per process, and sets aside the GLB of each run that exits
 * 0. Those files are then checked together, first by the in-process rules and then, where node is
 * found, by the Khronos validator.
 */
#include "hostile_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::scene::hostile_check {
namespace {

namespace fs = std::filesystem;
namespace hostile = test_support::hostile;

const fs::path kProgram = ROVUVIROD_BINARY_ROOT "/scene/rovuvirod-scene";

// "Within seconds" on a loaded machine, as CPU time; the sanitizers slow
// the converter down several times.
#if defined(ROVUVIROD_SANITIZED)
constexpr double kCpuSeconds = 120;
#else
constexpr double kCpuSeconds = 20;
#endif

// Measured once: small conversions of each family and recipe.
const common::Result<std::uint64_t>& fixed_cost() {
  // A function-local static: the first call pays for the measurement and later calls in the
  // process share its result, a failure included.
  static const common::Result<std::uint64_t> cost = [] {
    test_support::TempDir work;
    return hostile::fixed_cost(kProgram, work.path());
  }();
  return cost;
}

struct Written {
  std::string name;  // scene and recipe
  fs::path glb;
};

void expect_valid(const std::vector<Written>& written) {
  for (const Written& w : written)
    for (const std::string& error : hostile::rule_errors(w.glb)) ADD_FAILURE() << w.name << ": " << error;
  if (written.empty()) return;
  const auto node = test_support::find_node_oracle("gltf-validator");
  if (node.node.empty()) return;
  std::vector<fs::path> files;
  for (const Written& w : written) files.push_back(w.glb);
  const auto errors = hostile::khronos_errors(node.node, node.node_modules, files);
  ASSERT_TRUE(errors) << errors.error().message;
  for (std::size_t i = 0; i < written.size(); ++i)
    for (const std::string& error : (*errors)[i]) ADD_FAILURE() << written[i].name << ": " << error;
}

}  // namespace

Tally expect_handled_and_valid(const std::vector<hostile::HostileScene>& scenes,
                               std::span<const std::string_view> recipes) {
  Tally tally;
  const auto& fixed = fixed_cost();
  EXPECT_TRUE(fixed) << fixed.error().message;
  if (!fixed) return tally;
  test_support::TempDir work;
  std::vector<Written> written;
  // The scene is a copy, because the recipe loop overwrites its emit.
  for (hostile::HostileScene scene : scenes) {
    const std::vector<std::string_view> own = {scene.emit};
    for (const std::string_view recipe : recipes.empty() ? std::span<const std::string_view>(own) : recipes) {
      scene.emit = recipe;
      const std::string name = scene.name + "/" + scene.emit;
      ++tally.runs;
      const auto run = hostile::convert(kProgram, scene, work.path(), std::chrono::seconds(300));
      if (!run) {
        ADD_FAILURE() << name << ": " << run.error().message;
        continue;
      }
      if (const auto problem = hostile::unhandled(scene, *run, *fixed, kCpuSeconds)) {
        // Prints at most the last 4000 bytes of stderr: 5000 bytes start at offset 1000, while
        // shorter text starts at 0, so the unsigned subtraction cannot wrap.
        ADD_FAILURE() << name << " (" << scene.note << "): " << *problem << "\n"
                      << run->report << run->err.substr(run->err.size() > 4000 ? run->err.size() - 4000 : 0);
        continue;
      }
      if (run->exit_code != 0) continue;
      // Each run leaves its result as out.glb, so it is moved aside under its index in written
      // (0.glb, 1.glb) before the next run.
      const fs::path glb = work.path() / (std::to_string(written.size()) + ".glb");
      fs::rename(work.path() / "out.glb", glb);
      written.push_back({name, glb});
    }
  }
  // Must come while work is in scope, since the paths lie inside it.
  expect_valid(written);
  tally.glbs = written.size();
  return tally;
}

}  // namespace rovuvirod::scene::hostile_check
