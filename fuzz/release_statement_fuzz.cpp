// Random statements: the grammar and the whole check never crash, a parsed
// statement keeps its signed part inside the input, and a statement the
// check accepts must have parsed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release_signature.h"

namespace rs = rovuvirod::desktop::release_signature;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = rs::parse_statement(text);
  if (parsed) {
    if (parsed->signed_length > size || parsed->signatures.empty()) std::abort();
    for (const auto& s : parsed->signatures)
      if (s.key_id.size() != 16 || s.signature.size() != 4627) std::abort();
  }
  static const rs::Verifier verifier{{}, "26.12.5"};
  auto verdict = rs::verify_release(verifier, "26.12.6", "linux", {}, text);
  if (verdict) std::abort();  // no key is trusted
  return 0;
}
