// Outside programs that check the connector's results. A missing oracle
// skips the test, except under CI=true where it fails it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace rovuvirod::connector::test {

// Standard output of a shell command (exit status ignored).
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Full path of `program`, or empty when it is missing.
inline std::string oracle(const char* program) {
  std::string path = run(std::string("command -v ") + program + " 2>/dev/null");
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  const char* ci = std::getenv("CI");
  if (path.empty() && ci && std::string(ci) == "true") ADD_FAILURE() << "oracle " << program << " is missing";
  return path;
}

}  // namespace rovuvirod::connector::test
