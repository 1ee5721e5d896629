// The real rovuvirod-scene on hostile scenes: the committed cases under
// tests/data/hostile (each a folder with its files and case.json) and a
// corpus that fuzz/scene_corpus.py makes at test time from the repository's
// own scenes (OBJ with MTL, binary and text FBX, GLB and glTF with meshopt
// views among them, usda, usdc and usdz). Every case runs with every recipe
// under its memory limit and must end with exit 0, 2 or 3 and its one-line
// report; every GLB written must pass the Khronos validator with no error,
// and the in-process rules (glb_check), which also read the data of the
// meshopt-compressed views that the validator cannot.
//
// ROVUVIROD_SCENE_CORPUS=<cases per kind> runs a larger corpus (a few hundred
// per kind is a campaign of its own; CI runs a handful), and
// ROVUVIROD_SCENE_CORPUS_KINDS=obj,fbx-bin,... only some kinds (to share a
// campaign between processes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "glb_check.h"
#include "program_test_util.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::scene {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kRoot = ROVUVIROD_SOURCE_ROOT;
using program_test::kProgram;
const std::string kUsdcTool = ROVUVIROD_BINARY_ROOT "/fuzz/scene_corpus_usdc";
constexpr const char* kRecipes[] = {"render", "device", "review"};
// Seconds a conversion may take before it counts as hung.
constexpr int kTimeLimit = 60;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Run {
  std::string name;  // case folder and recipe
  fs::path glb;      // written when the status is 0
};

// Converts one case with one recipe; checks the exit status and the report.
std::optional<Run> convert(const fs::path& folder, const json& c, const std::string& recipe,
                           const fs::path& out) {
  const std::string name = folder.filename().string() + "/" + recipe;
  json deps = json::array();
  test_support::ProcessOptions options;
  options.fds.push_back({::open((folder / c["source"].get<std::string>()).c_str(), O_RDONLY | O_CLOEXEC), 3});
  const fs::path glb = out / (folder.filename().string() + "." + recipe + ".glb");
  options.fds.push_back({::open(glb.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 4});
  int slot = 5;
  for (const json& d : c["deps"]) {
    options.fds.push_back(
        {::open((folder / d["file"].get<std::string>()).c_str(), O_RDONLY | O_CLOEXEC), slot});
    deps.push_back({{"slot", slot++}, {"role", d["role"]}, {"reference", d["reference"]}});
  }
  const json job = program_test::program_job(c["family"].get<std::string>(), c["source"].get<std::string>(),
                                             recipe, deps, c["mem"].get<std::uint64_t>());
  options.stdin_bytes = job.dump();
  for (const auto& [fd, child] : options.fds) EXPECT_GE(fd, 0) << name;
  auto run =
      test_support::run_process({"timeout", "-s", "KILL", std::to_string(kTimeLimit), kProgram}, options);
  for (const auto& [fd, child] : options.fds) ::close(fd);
  if (!run) {
    ADD_FAILURE() << name << ": " << run.error().message;
    return std::nullopt;
  }
  const int status = run->exit_code;
  EXPECT_TRUE(status == 0 || status == 2 || status == 3)
      << name << " (" << c.value("note", "") << ") ended with " << status << " signal " << run->signal << "\n"
      << run->err.substr(run->err.size() > 2000 ? run->err.size() - 2000 : 0);
  const json report = json::parse(run->out, nullptr, false);
  EXPECT_TRUE(report.is_object() && report.contains("outcome")) << name << ": report " << run->out;
  if (status != 0) return std::nullopt;
  return Run{name, glb};
}

// Every GLB against the validator and the in-process rules.
void expect_valid(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    const auto issues = glb_check::check_glb(read_file(run.glb));
    EXPECT_TRUE(issues.empty()) << run.name << ":\n" << glb_check::to_text(issues);
  }
  const auto node = test_support::find_node_oracle("gltf-validator");
  if (node.node.empty() || runs.empty()) return;
  std::vector<std::string> argv = {node.node, (kRoot / "scene/tests/scripts/validate_glb.cjs").string(),
                                   node.node_modules};
  for (const Run& run : runs) argv.push_back(run.glb.string());
  const auto validated = test_support::run_process(argv, "");
  ASSERT_TRUE(validated && validated->ok()) << (validated ? validated->err : validated.error().message);
  const json reports = json::parse(validated->out);
  for (const Run& run : runs)
    for (const json& error : reports.at(run.glb.string())["errors"])
      ADD_FAILURE() << run.name << ": " << error.dump();
}

// Every case folder under `root`, each with every recipe.
void convert_all(const fs::path& root) {
  test_support::TempDir out;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(root))
    if (fs::exists(entry.path() / "case.json")) folders.push_back(entry.path());
  std::sort(folders.begin(), folders.end());
  ASSERT_FALSE(folders.empty()) << root;
  std::vector<Run> runs;
  for (const fs::path& folder : folders) {
    const json c = json::parse(std::ifstream(folder / "case.json"));
    for (const char* recipe : kRecipes)
      if (auto run = convert(folder, c, recipe, out.path())) runs.push_back(std::move(*run));
  }
  expect_valid(runs);
  std::printf("%zu cases, %zu GLBs written and checked\n", folders.size(), runs.size());
}

// The kinds of case that wrote invalid GLBs: NaN and infinite FBX normals,
// a skin naming one joint twice, OBJ normals of other lengths and missing
// for some corners, MTL colours and factors out of range or not finite.
TEST(HostileScenes, CommittedCasesConvertToValidGlbs) {
  convert_all(kRoot / "scene/tests/data/hostile");
}

TEST(HostileScenes, GeneratedCorpusConvertsToValidGlbs) {
  const std::string python = test_support::find_python3();
  if (python.empty()) return;
  const char* scale = std::getenv("ROVUVIROD_SCENE_CORPUS");
  const int per_kind = scale != nullptr ? std::atoi(scale) : 4;
  test_support::TempDir corpus;
  std::vector<std::string> argv = {python,
                                   (kRoot / "fuzz/scene_corpus.py").string(),
                                   corpus.path().string(),
                                   "--per-kind",
                                   std::to_string(per_kind),
                                   "--usdc-tool",
                                   kUsdcTool};
  if (const char* kinds = std::getenv("ROVUVIROD_SCENE_CORPUS_KINDS")) {
    argv.push_back("--kinds");
    argv.push_back(kinds);
  }
  const auto made = test_support::run_process(argv, "");
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().message);
  convert_all(corpus.path());
}

}  // namespace
}  // namespace rovuvirod::scene
