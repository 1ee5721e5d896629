/*
 * Serves one optional release through a single request handler over HTTPS. A test calls start(),
 * sets the state with offer() and force_status(), and later reads requests(); the handler builds
 * each answer from that state. mutex_ guards the release, the forced statuses and the request log
 * on both sides.
 */
#include "rovuvirod/testing/update_server.h"

#include <nlohmann/json.hpp>

namespace rovuvirod::test_update {

common::Result<std::unique_ptr<UpdateServer>> UpdateServer::start() {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<UpdateServer> s(new UpdateServer());
  s->cert_ = ROVU_TRY(test_controller::make_test_certificate());
  test_controller::HttpsServerOptions o;
  o.cert_pem = s->cert_.cert_pem;
  o.key_pem = s->cert_.key_pem;
  // The object stays at this heap address when the unique_ptr is moved out to the caller, so the
  // handler can keep the raw pointer.
  UpdateServer* self = s.get();
  s->server_ = ROVU_TRY(test_controller::HttpsServer::start(
      std::move(o), [self](test_controller::HttpRequest request, test_controller::HttpRespond respond) {
        test_controller::HttpResponse r;
        // Held until the handler returns; origin(), called below, must therefore not lock mutex_.
        std::lock_guard lock(self->mutex_);
        self->requests_.push_back(request.method + " " + request.path);
        const std::string& path = request.path;
        if (path.starts_with("/releases/v2/latest/")) {
          if (!self->release_) {
            r.status = 204;
          } else {
            // Cuts the 20 characters of the prefix and the 5 of ".json":
            // "/releases/v2/latest/linux-x86_64.json" gives "linux-x86_64".
            const std::string key = path.substr(20, path.size() - 20 - 5);
            nlohmann::json j;
            j["version"] = self->release_->version;
            j["notes"] = self->release_->notes;
            j["platforms"][key] = {{"url", self->origin() + "/pkg/" + self->release_->version},
                                   {"signature", self->release_->signature}};
            r.body = j.dump();
            r.headers.emplace_back("Content-Type", "application/json");
          }
        } else if (self->release_ && path == "/pkg/" + self->release_->version) {
          r.body = self->release_->package;
        } else if (self->release_ && path == "/pkg/" + self->release_->version + ".mldsa") {
          r.body = self->release_->statement;
        } else {
          r.status = 404;
        }
        // Runs last, so it overrides the 204 and 404 answers as well. When several suffixes match,
        // the last in the map's key order wins.
        for (const auto& [suffix, status] : self->forced_)
          if (path.ends_with(suffix)) {
            r.status = status;
            if (status < 200 || status > 299) r.body = "{}";
          }
        respond(std::move(r));
      }));
  return s;
}

UpdateServer::~UpdateServer() = default;

std::string UpdateServer::origin() const {
  return "https://127.0.0.1:" + std::to_string(server_->port());
}

void UpdateServer::offer(std::optional<Release> release) {
  std::lock_guard lock(mutex_);
  // An empty optional withdraws the release: the description then answers 204 and the package
  // paths 404.
  release_ = std::move(release);
}

void UpdateServer::force_status(std::string suffix, int status) {
  std::lock_guard lock(mutex_);
  if (status == 0)
    forced_.erase(suffix);
  else
    forced_[std::move(suffix)] = status;
}

std::vector<std::string> UpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace rovuvirod::test_update
