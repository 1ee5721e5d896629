// Reads random bytes as the stored session records, the profile index, the
// identity service's answers and a sign-in callback link; records that read
// are written and read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/identity_client.h"
#include "session/session_service.h"
#include "session/stored_sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::desktop::auth;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto item = parse_stored_item(text)) {
    (void)item->sessions.validate();
    auto again = parse_stored_sessions(to_json(item->sessions));
    if (!again || !(*again == item->sessions)) std::abort();
  }
  if (auto profiles = parse_session_profiles(text)) {
    auto again = parse_session_profiles(to_json(*profiles));
    if (!again || again->active != profiles->active || again->legacy_owner != profiles->legacy_owner)
      std::abort();
  }
  (void)parse_authenticate_response(text);
  (void)refusal_kind(400, text);
  (void)parse_callback(text, "state");
  return 0;
}
