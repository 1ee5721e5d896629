/*
 * Turns a controller reply into the data inside it: callers run parse_controller_answer on the
 * body, then trpc_result_data on the parsed value. It also supplies a link whose client() fails on
 * every call.
 */
#include "controller_client.h"

#include "rovuvirod/common/json_value.h"

namespace rovuvirod::desktop {

using common::ErrorKind;
using common::fail;

namespace {

class Unavailable final : public ControllerLink {
 public:
  common::Result<std::shared_ptr<ControllerClient>> client() const override {
    return fail(ErrorKind::unavailable, "the controller transport is not written yet");
  }
};

}  // namespace

std::unique_ptr<ControllerLink> unavailable_controller_link() {
  return std::make_unique<Unavailable>();
}

common::Result<nlohmann::json> parse_controller_answer(std::string_view body) {
  return common::parse_json_value(body, {.max_bytes = kMaxControllerAnswer, .max_depth = 64});
}

common::Result<nlohmann::json> trpc_result_data(const nlohmann::json& reply) {
  const nlohmann::json* r = &reply;
  if (r->is_array()) {
    if (r->empty()) return fail(ErrorKind::corrupt, "MissingResult");
    // Later elements of a batch are ignored.
    r = &r->front();
  }
  if (r->is_object()) {
    // Tested before "result", so a reply with both keys fails, even when "error" is null.
    if (r->contains("error")) return fail(ErrorKind::permission_denied, "ErrorEnvelope");
    auto result = r->find("result");
    if (result != r->end() && result->is_object()) {
      auto data = result->find("data");
      // Presence is enough: a null "data" is returned as a successful null.
      if (data != result->end()) return *data;
    }
  }
  return fail(ErrorKind::corrupt, "MissingResult");
}

}  // namespace rovuvirod::desktop
