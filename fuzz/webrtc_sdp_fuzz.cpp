// SDP offers: any text parses or is refused; an offer that can be answered
// gives an answer that this side's parser reads back with the same choice.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdp.h"

using namespace rovuvirod::platform::webrtc;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = sdp::parse(text);
  if (!offer) return 0;
  check(offer->media.size() <= sdp::kMaxMediaSections);
  auto chosen = sdp::select_data_channel(*offer);
  if (!chosen) return 0;
  check(!chosen->fingerprints.empty() && chosen->index < offer->media.size());
  sdp::AnswerParams p;
  p.ice_ufrag = "abcd";
  p.ice_password = "0123456789012345678901";
  p.fingerprint = {"sha-256", std::vector<uint8_t>(32, 1)};
  p.candidates = {SocketAddr::v4({127, 0, 0, 1}, 9)};
  auto answer = sdp::parse(sdp::build_answer(*offer, *chosen, p));
  check(answer.has_value() && answer->media.size() == offer->media.size());
  check(answer->media[chosen->index].port == 9);
  return 0;
}
