// A stand-in for the analytics service's batch interface ("POST /batch/")
// on 127.0.0.1 over TLS with its own self-signed certificate. It records the
// body of every request and answers each with the status it is told (200
// by default); a status of 307 or 308 redirects to "/moved/batch/", which
// answers with the status given for it. Stops when destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rovuvirod/testing/https_server.h"

namespace rovuvirod::test_analytics {

class AnalyticsDouble {
 public:
  static common::Result<std::unique_ptr<AnalyticsDouble>> start();
  ~AnalyticsDouble();

  std::string origin() const;  // "https://127.0.0.1:<port>"
  const std::string& cert_pem() const { return cert_.cert_pem; }

  // The status of the next answers; `fault_close` answers nothing at all.
  void answer(int status, int moved_status = 200);
  void fail_connections();
  // The paths and bodies received, in order.
  std::vector<std::pair<std::string, std::string>> requests() const;

 private:
  AnalyticsDouble() = default;
  test_controller::TestCertificate cert_;
  std::unique_ptr<test_controller::HttpsServer> server_;
  mutable std::mutex mutex_;
  int status_ = 200;
  int moved_status_ = 200;
  bool close_ = false;
  std::vector<std::pair<std::string, std::string>> requests_;
};

}  // namespace rovuvirod::test_analytics
