// The Khronos validator over GLB files written by a test: each must report
// no errors. Without the oracle the check is skipped (the oracle finder
// fails the test where CI requires it).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"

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

}  // namespace rovuvirod::scene::test
