// Running the service as a user's machine runs it: when the tests run as
// root, under an ordinary account (nobody), which cannot do what root may.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rovuvirod/testing/oracle.h"

namespace rovuvirod::blobs {

inline constexpr int kOrdinaryUid = 65534;

// The command prefix that runs a program as the ordinary account (none when
// the tests do not run as root, or when setpriv is missing), and `workdir`
// opened to that account, so that it can make its folders there.
inline std::vector<std::string> as_ordinary_account(const std::filesystem::path& workdir) {
  if (::geteuid() != 0 || test_support::locate_program("setpriv").empty()) return {};
  std::filesystem::permissions(workdir, std::filesystem::perms::all);
  const std::string id = std::to_string(kOrdinaryUid);
  return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

}  // namespace rovuvirod::blobs
