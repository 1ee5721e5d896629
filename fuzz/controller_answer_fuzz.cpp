// Reads random bytes as a controller's answer: the strict JSON read, the
// envelope, and the editing-program sessions in its data.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "controller_client.h"
#include "exit/nle_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::desktop;
  auto json = parse_controller_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  auto payload = trpc_result_data(*json);
  if (!payload) return 0;
  if (auto sessions = nle_session::read_sessions(*payload)) {
    const std::string lines = nle_session::session_lines(*sessions);
    if (sessions->empty() != lines.empty()) std::abort();
  }
  return 0;
}
