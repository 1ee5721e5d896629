// STUN: any bytes decode or are refused; what decodes re-encodes attribute
// by attribute to the same bytes (up to padding); the check answer never
// crashes and answers only what decodes.
#include <cstdint>
#include <cstdlib>

#include "stun.h"

using namespace rovuvirod::platform::webrtc;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = stun::decode(in);
  if (m) {
    stun::Builder b(m->cls, m->method, m->transaction);
    for (const auto& a : m->attributes) b.add(a.type, a.value);
    auto again = b.finish();
    check(again.size() == size);
    auto back = stun::decode(again);
    check(back.has_value() && back->attributes.size() == m->attributes.size());
    for (size_t i = 0; i < m->attributes.size(); ++i) {
      const auto& x = m->attributes[i];
      const auto& y = back->attributes[i];
      check(x.type == y.type && std::equal(x.value.begin(), x.value.end(), y.value.begin(), y.value.end()));
      if (x.type == stun::attr::kXorMappedAddress) (void)stun::read_xor_address(x.value, m->transaction);
    }
    (void)stun::check_integrity(in, *m, in.subspan(0, std::min<size_t>(size, 16)));
    (void)stun::check_fingerprint(in, *m);
  }
  auto r = stun::answer_binding_request(in, SocketAddr::v4({127, 0, 0, 1}, 1), "ufra",
                                        "0123456789012345678901", "abcd");
  check(r.outcome == stun::CheckResult::Outcome::ignored ? r.response.empty() : m.has_value());
  return 0;
}
