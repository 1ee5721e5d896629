// The controller double's HTTPS side with a certificate of the desktop's own
// kind and a fresh secret, and the transport cell that reaches its two ports
// as the desktop's clients read it.
#pragma once

#include <memory>

#include "controller_manager/transport.h"
#include "ipc.h"
#include "rovuvirod/testing/controller_https.h"

namespace rovuvirod::desktop::testing {

struct ServedController {
  std::unique_ptr<test_controller::HttpsController> controller;
  std::shared_ptr<ipc::TransportCell> cell = std::make_shared<ipc::TransportCell>();
  controller_manager::CertificatePair certificate;
};

inline common::Result<ServedController> serve_controller() {
  auto pair = ROVU_TRY(controller_manager::make_certificate());
  auto transport = std::make_shared<ipc::ControllerTransport>();
  transport->secret = controller_manager::random_token();
  transport->cert_pem = pair.cert_pem;
  test_controller::ControllerOptions options;
  options.cert_pem = pair.cert_pem;
  options.key_pem = pair.key_pem;
  options.secret = transport->secret;
  ServedController served;
  served.controller = ROVU_TRY(test_controller::HttpsController::start(options));
  transport->port = served.controller->port();
  transport->stream_port = served.controller->stream_port();
  served.cell->set(transport);
  served.certificate = std::move(pair);
  return served;
}

}  // namespace rovuvirod::desktop::testing
