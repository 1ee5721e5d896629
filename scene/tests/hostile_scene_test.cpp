// The real rovuvirod-scene on hostile scenes: the committed cases under
// tests/data/hostile (each a folder with its files and case.json) and a
// corpus that fuzz/scene_corpus.py makes at test time from the repository's
// own scenes (OBJ with MTL, binary and text FBX, GLB and glTF with meshopt
// views among them, usda, usdc and usdz). Every case runs with every recipe
// under its memory limit and must be handled (exit 0, 2 or 3 and its
// one-line report, within its CPU time and memory); every GLB written must
// pass the Khronos validator with no error, and the in-process rules
// (glb_check), which also read the data of the meshopt-compressed views
// that the validator cannot (see hostile_check.h).
//
// ROVUVIROD_SCENE_CORPUS=<cases per kind> runs a larger corpus (a few hundred
// per kind is a campaign of its own; CI runs a handful), and
// ROVUVIROD_SCENE_CORPUS_KINDS=obj,fbx-bin,... only some kinds (to share a
// campaign between processes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hostile_check.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::scene {
namespace {

namespace fs = std::filesystem;
namespace hostile = test_support::hostile;

const fs::path kRoot = ROVUVIROD_SOURCE_ROOT;
const std::string kUsdcTool = ROVUVIROD_BINARY_ROOT "/fuzz/scene_corpus_usdc";

// Every case folder under `root`, each with every recipe.
void convert_all(const fs::path& root) {
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(root))
    if (fs::exists(entry.path() / "case.json")) folders.push_back(entry.path());
  std::sort(folders.begin(), folders.end());
  ASSERT_FALSE(folders.empty()) << root;
  std::vector<hostile::HostileScene> scenes;
  for (const fs::path& folder : folders) {
    auto scene = hostile::read_case(folder);
    ASSERT_TRUE(scene) << scene.error().message;
    scenes.push_back(std::move(*scene));
  }
  const auto tally = hostile_check::expect_handled_and_valid(scenes, hostile::kRecipes);
  std::printf("%zu cases, %zu runs, %zu GLBs written and checked\n", folders.size(), tally.runs, tally.glbs);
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
