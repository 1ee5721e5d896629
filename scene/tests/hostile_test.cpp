// The real rovuvirod-scene on hostile scenes: the cases of tests/data/hostile
// and a few generated scenes of every kind (testing/hostile; its program
// runs longer campaigns), each with every recipe. Each run must end within
// its time with exit 0, 2 or 3 and one report line, its peak resident
// memory at most the job's limit plus the process's own fixed cost (wider
// in sanitizer builds; see hostile::peak_allowed), and every GLB it writes
// must keep the glTF rules (see hostile_check.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "hostile_check.h"
#include "rovuvirod/testing/hostile_scenes.h"

namespace rovuvirod::scene {
namespace {

namespace fs = std::filesystem;
namespace hostile = test_support::hostile;

const fs::path kCases = ROVUVIROD_TEST_DATA "/hostile";

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kCases))
    if (fs::exists(entry.path() / "case.json")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string test_name(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

class HostileCase : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileCase, IsHandledWithEveryRecipe) {
  const auto scene = hostile::read_case(kCases / GetParam());
  ASSERT_TRUE(scene) << scene.error().message;
  hostile_check::expect_handled_and_valid({*scene}, hostile::kRecipes);
}

INSTANTIATE_TEST_SUITE_P(Folder, HostileCase, ::testing::ValuesIn(case_names()),
                         [](const auto& info) { return test_name(info.param); });

struct Generated {
  hostile::Generator generator;
  std::uint64_t seed;
};

class GeneratedScene : public ::testing::TestWithParam<Generated> {};

TEST_P(GeneratedScene, IsHandledWithEveryRecipe) {
  hostile_check::expect_handled_and_valid({hostile::generate(GetParam().generator, GetParam().seed)},
                                          hostile::kRecipes);
}

std::vector<Generated> generated() {
  std::vector<Generated> out;
  for (const hostile::Generator g : hostile::all_generators())
    for (std::uint64_t seed = 1; seed <= 2; ++seed) out.push_back({g, seed});
  // Campaign finds: a GLB of 23,984 nodes whose encoding met the ceiling in
  // a destructor (device recipe).
  out.push_back({hostile::Generator::encode_memory, 5084});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, GeneratedScene, ::testing::ValuesIn(generated()), [](const auto& info) {
  return std::string(hostile::name(info.param.generator)) + "_" + std::to_string(info.param.seed);
});

// The generators vary what they make with the seed and repeat it exactly.
TEST(HostileGenerators, SeedsVaryTheScenesAndRepeatThem) {
  for (const hostile::Generator g : hostile::all_generators()) {
    const auto a = hostile::generate(g, 7), b = hostile::generate(g, 7), c = hostile::generate(g, 8);
    ASSERT_FALSE(a.files.empty()) << hostile::name(g);
    EXPECT_EQ(a.files.front().bytes, b.files.front().bytes) << hostile::name(g);
    EXPECT_EQ(a.note, b.note) << hostile::name(g);
    EXPECT_NE(a.note + a.files.front().bytes, c.note + c.files.front().bytes) << hostile::name(g);
  }
}

}  // namespace
}  // namespace rovuvirod::scene
