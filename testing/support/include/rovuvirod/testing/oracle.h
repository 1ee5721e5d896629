// Locating the test oracles: programs and packages written by others whose
// answers the tests compare against.
//
// An oracle that is missing makes a test skip with a message, except under
// CI=true, where it makes the test fail: CI must never pass by skipping.
//
// The namespace is rovuvirod::test_support, not rovuvirod::testing, so that
// `testing::` inside rovuvirod's namespaces keeps naming GoogleTest's.
#pragma once

#include <string>
#include <string_view>

namespace rovuvirod::test_support {

// Whether the environment has CI=true.
bool running_under_ci();

// The absolute path of an executable: `name` itself when it holds a '/',
// otherwise the first match on PATH. Empty when there is none. No GoogleTest
// side effect.
std::string locate_program(std::string_view name);

// The path of an oracle program ("b3sum", "/usr/bin/python3"). When it is
// missing, records a skip (or, under CI=true, a fatal failure) on the current
// test and returns an empty string; the caller returns when it is empty:
//   auto b3sum = find_oracle("b3sum"); if (b3sum.empty()) return;
// Called from a fixture's SetUp, a skip or failure keeps the body from running.
std::string find_oracle(std::string_view name);

// Debian's Python, which sees Debian's modules (another python3 may come first
// on PATH). Same contract as find_oracle.
std::string find_python3();

// Node.js together with the pinned npm oracles (testing/oracles/node_modules).
struct NodeOracles {
  std::string node;          // the node program
  std::string node_modules;  // absolute path of testing/oracles/node_modules
};

// Node and the npm package `package` ("gltf-validator", "@noble/post-quantum").
// Same contract as find_oracle: on a miss both fields are empty.
NodeOracles find_node_oracle(std::string_view package);

}  // namespace rovuvirod::test_support

// Declares `const std::string var` holding the oracle's path, or returns from
// the current test function (skipped, or failed under CI=true).
#define ROVU_REQUIRE_ORACLE(var, name)                                  \
  const std::string var = ::rovuvirod::test_support::find_oracle(name); \
  if (var.empty()) return
