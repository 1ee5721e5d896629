/*
 * Creates a uniquely named folder with mkdtemp and deletes the whole tree on destruction.
 */
#include "rovuvirod/testing/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "rovuvirod/common/error.h"

namespace rovuvirod::test_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rovuvirod-test-XXXXXX";
  // mkdtemp replaces the X's in pattern itself, so path_ is taken afterwards.
  ROVU_CHECK(::mkdtemp(pattern.data()) != nullptr, "TempDir: mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace rovuvirod::test_support
