/*
 * Runs a local HTTPS server whose handler records each request and picks the reply from state that
 * the test sets through answer() and fail_connections(). The handler and the test's calls share
 * that state under one mutex, so replies can be changed while the server runs.
 */
#include "rovuvirod/testing/analytics_double.h"

namespace rovuvirod::test_analytics {

common::Result<std::unique_ptr<AnalyticsDouble>> AnalyticsDouble::start() {
  std::unique_ptr<AnalyticsDouble> d(new AnalyticsDouble());
  d->cert_ = ROVU_TRY(test_controller::make_test_certificate());
  test_controller::HttpsServerOptions o;
  o.cert_pem = d->cert_.cert_pem;
  o.key_pem = d->cert_.key_pem;
  // The handler keeps this raw pointer; returning d moves only the unique_ptr, so the object's
  // address stays valid.
  AnalyticsDouble* self = d.get();
  d->server_ = ROVU_TRY(test_controller::HttpsServer::start(
      std::move(o), [self](test_controller::HttpRequest request, test_controller::HttpRespond respond) {
        test_controller::HttpResponse r;
        {
          std::lock_guard lock(self->mutex_);
          self->requests_.emplace_back(request.path, request.body);
          if (self->close_) {
            r.fault = test_controller::HttpResponse::Fault::close;
          } else if (request.path == "/moved/batch/") {
            r.status = self->moved_status_;
          } else {
            r.status = self->status_;
            if (r.status == 307 || r.status == 308 || r.status == 301)
              r.headers.emplace_back("Location", "/moved/batch/");
          }
        }
        r.body = "{}";
        // Called after the lock's scope has ended, so sending never holds up requests() or
        // answer().
        respond(std::move(r));
      }));
  return d;
}

AnalyticsDouble::~AnalyticsDouble() = default;

std::string AnalyticsDouble::origin() const {
  return "https://127.0.0.1:" + std::to_string(server_->port());
}

void AnalyticsDouble::answer(int status, int moved_status) {
  std::lock_guard lock(mutex_);
  status_ = status;
  moved_status_ = moved_status;
  close_ = false;
}

// Stays in force until answer() clears it; requests are still recorded meanwhile.
void AnalyticsDouble::fail_connections() {
  std::lock_guard lock(mutex_);
  close_ = true;
}

std::vector<std::pair<std::string, std::string>> AnalyticsDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace rovuvirod::test_analytics
