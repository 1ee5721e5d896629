// Random link texts: checking never crashes, an accepted link's page form is
// valid JSON, and the checks agree with the identifier and token rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lifecycle/deep_link.h"

namespace dl = rovuvirod::desktop::deep_link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = rovuvirod::common::parse_url(text);
  if (!url) return 0;
  const dl::Checked checked = dl::check_link(*url);
  if (!checked.link) {
    if (checked.reason.empty()) std::abort();
    return 0;
  }
  const std::string json = dl::link_json(checked.link);
  if (!nlohmann::json::accept(json)) std::abort();
  if (checked.link->kind == dl::DeepLink::Kind::project &&
      !dl::valid_identifier(checked.link->project_id, "proj"))
    std::abort();
  if (checked.link->kind == dl::DeepLink::Kind::connect && !dl::valid_connect_token(checked.link->token))
    std::abort();
  return 0;
}
