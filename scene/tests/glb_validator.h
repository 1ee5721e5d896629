// The Khronos validator over GLB files written by a test: each must report
// no errors. Without the oracle the check is skipped (the oracle finder
// fails the test where CI requires it).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "glb_out/glb_out.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::scene::test {

inline void expect_valid_glbs(const std::vector<std::string>& files) {
  const auto node = test_support::find_node_oracle("gltf-validator");
  if (node.node.empty()) return;
  std::vector<std::string> argv = {node.node, ROVUVIROD_SOURCE_ROOT "/scene/tests/scripts/validate_glb.cjs",
                                   node.node_modules};
  argv.insert(argv.end(), files.begin(), files.end());
  const auto run = test_support::run_process(argv, "");
  ASSERT_TRUE(run && run->ok()) << (run ? run->err : run.error().message);
  const nlohmann::json reports = nlohmann::json::parse(run->out);
  ASSERT_EQ(reports.size(), files.size());
  for (const auto& [file, report] : reports.items())
    EXPECT_EQ(report["errors"], nlohmann::json::array()) << file;
}

// Writes the scene as a plain and as a compressed GLB and validates both.
inline void expect_valid_plain_and_compressed(const Scene& scene) {
  test_support::TempDir dir;
  std::vector<std::string> files;
  for (const auto& [name, mode] :
       {std::pair{"plain", glb_out::GlbMode::plain}, {"compressed", glb_out::GlbMode::compressed}}) {
    const auto glb = glb_out::write_glb_mode(scene, mode, nlohmann::json{{"kind", "usd"}});
    ASSERT_TRUE(glb) << name;
    const std::string path = (dir.path() / (std::string(name) + ".glb")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(glb->data()), glb->size());
    files.push_back(path);
  }
  expect_valid_glbs(files);
}

}  // namespace rovuvirod::scene::test
