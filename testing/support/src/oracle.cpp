/*
 * Finds programs and npm packages on disk and turns a miss into a GoogleTest outcome. The find
 * functions rest on locate_program, which has no test side effects, and send a miss to missing(),
 * which records the skip or failure and yields the empty string that callers check.
 */
#include "rovuvirod/testing/oracle.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace rovuvirod::test_support {
namespace {

bool is_executable_file(const std::string& path) {
  // Directories can pass the X_OK check too, hence the regular file test; with ec a bad path gives
  // false, not an exception.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Skips the current test, or fails it under CI=true, and returns "".
std::string missing(const std::string& what) {
  // FAIL and GTEST_SKIP return from a void function, so each sits in its own lambda.
  if (running_under_ci()) {
    // A fatal failure, so that a fixture's body does not run either.
    [&]() { FAIL() << "test oracle missing under CI=true: " << what; }();
  } else {
    [&]() { GTEST_SKIP() << "test oracle missing: " << what; }();
  }
  return {};
}

}  // namespace

bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string locate_program(std::string_view name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return is_executable_file(path) ? path : std::string();
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  // An empty PATH entry means the current directory: "/opt/bin::/bin" tries /opt/bin, then ".",
  // then /bin.
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate(dir.empty() ? "." : dir);
    candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return std::filesystem::absolute(candidate).string();
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

std::string find_oracle(std::string_view name) {
  std::string path = locate_program(name);
  if (path.empty()) return missing(std::string(name) + " (install its Debian package: scripts/setup)");
  return path;
}

std::string find_python3() {
  return find_oracle("/usr/bin/python3");
}

NodeOracles find_node_oracle(std::string_view package) {
  std::string node = locate_program("node");
  if (node.empty()) return {missing("node"), {}};
  std::string modules = std::string(ROVUVIROD_SOURCE_ROOT) + "/testing/oracles/node_modules";
  std::error_code ec;
  // A scoped name such as "@noble/post-quantum" simply becomes two nested folders here.
  if (!std::filesystem::is_regular_file(modules + "/" + std::string(package) + "/package.json", ec)) {
    missing("npm package " + std::string(package) + " in " + modules + " (run scripts/setup)");
    return {};
  }
  return {std::move(node), std::move(modules)};
}

}  // namespace rovuvirod::test_support
