// A stand-in for the release server on 127.0.0.1 over TLS (its own
// self-signed certificate). It answers:
//   GET /releases/v2/latest/<target>-<arch>.json  the release description
//       {"version", "notes", "platforms": {"<target>-<arch>": {"url",
//       "signature"}}}, or 204 when no release is offered;
//   GET /pkg/<version>           the package;
//   GET /pkg/<version>.mldsa     its release statement.
// Each answer's status can be forced; every request is recorded. Stops when
// destroyed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rovuvirod/testing/https_server.h"

namespace rovuvirod::test_update {

struct Release {
  std::string version;
  std::string notes;
  std::string package;
  std::string signature;  // base64 of the minisign signature file
  std::string statement;
};

class UpdateServer {
 public:
  static common::Result<std::unique_ptr<UpdateServer>> start();
  ~UpdateServer();

  std::string origin() const;
  const std::string& cert_pem() const { return cert_.cert_pem; }
  // The endpoint template the updater is configured with.
  std::string endpoint() const { return origin() + "/releases/v2/latest/{{target}}-{{arch}}.json"; }

  void offer(std::optional<Release> release);
  // Forces the status of every answer whose path ends with `suffix` (an
  // error status replaces the body); 0 ends the forcing.
  void force_status(std::string suffix, int status);
  std::vector<std::string> requests() const;  // "GET /path"

 private:
  UpdateServer() = default;
  test_controller::TestCertificate cert_;
  std::unique_ptr<test_controller::HttpsServer> server_;
  mutable std::mutex mutex_;
  std::optional<Release> release_;
  std::map<std::string, int> forced_;
  std::vector<std::string> requests_;
};

}  // namespace rovuvirod::test_update
