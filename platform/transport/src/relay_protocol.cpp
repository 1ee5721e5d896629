/*
 * Turns relay control messages into bytes and back, and splits a relay URL into host and port. A
 * message is one type byte, a two-byte big-endian payload length and a payload whose layout
 * depends on the type. decode keeps no state: it looks at the front of a buffer and reports that
 * more bytes are needed, an error, or a message with the number of bytes it used. encode appends
 * to its buffer, so several messages can be queued in one.
 */
#include "rovuvirod/platform/relay_protocol.h"

#include <fmt/format.h>

#include <cstring>

#include "rovuvirod/common/url.h"

namespace rovuvirod::platform::transport::relay {
namespace {

Decoded need_more() {
  return Decoded{Decoded::Status::need_more, {}, 0, {}};
}
Decoded bad(std::string text) {
  return Decoded{Decoded::Status::error, {}, 0, std::move(text)};
}

// Copies exactly N bytes whatever the size of in, so the caller must have checked the size first.
template <size_t N>
void copy_to(std::array<uint8_t, N>& out, std::span<const uint8_t> in) {
  std::memcpy(out.data(), in.data(), N);
}

// Id, token length, token: the payload of REGISTER and CONNECT.
bool read_id_token(std::span<const uint8_t> p, Message& m) {
  // The size test comes first because p[32] exists only from 33 bytes on. The total must match
  // exactly: a 5-byte token needs a payload of 38, and 37 or 39 is refused.
  if (p.size() < 33 || p.size() != 33 + size_t{p[32]}) return false;
  copy_to(m.id, p);
  m.token.assign(reinterpret_cast<const char*>(p.data() + 33), p[32]);
  return true;
}

}  // namespace

Decoded decode(std::span<const uint8_t> in) {
  if (in.size() < 3) return need_more();
  const uint8_t type = in[0];
  const size_t length = (size_t{in[1]} << 8) | in[2];
  // The type and the cap are checked before waiting for the payload, so a bad header fails after
  // three bytes.
  if (type < 1 || type > 10) return bad(fmt::format("unknown relay message type {}", type));
  if (length > kMaxPayload)
    return bad(fmt::format("relay message of {} bytes over the cap of {}", length, kMaxPayload));
  if (in.size() - 3 < length) return need_more();
  auto p = in.subspan(3, length);
  Message m;
  m.type = static_cast<Type>(type);
  bool ok = true;
  switch (m.type) {
    case Type::register_endpoint:
    case Type::connect:
      ok = read_id_token(p, m);
      break;
    case Type::challenge:
      ok = p.size() == 32;
      if (ok) copy_to(m.nonce, p);
      break;
    case Type::proof:
      ok = p.size() == 64;
      if (ok) copy_to(m.signature, p);
      break;
    case Type::incoming:
    case Type::accept:
      ok = p.size() == kSessionSize;
      if (ok) copy_to(m.session, p);
      break;
    case Type::refused:
      m.reason.assign(reinterpret_cast<const char*>(p.data()), p.size());
      break;
    case Type::ready:
    case Type::ping:
    case Type::pong:
      ok = p.empty();
      break;
  }
  if (!ok) return bad(fmt::format("relay message type {} with a payload of {} bytes", type, length));
  // The count includes the header: a 32-byte nonce uses 35 bytes. Whatever follows belongs to the
  // next message.
  return Decoded{Decoded::Status::message, std::move(m), 3 + length, {}};
}

void encode(std::vector<uint8_t>& out, const Message& m) {
  std::vector<uint8_t> p;
  auto put = [&](std::span<const uint8_t> b) { p.insert(p.end(), b.begin(), b.end()); };
  switch (m.type) {
    case Type::register_endpoint:
    case Type::connect: {
      // A longer token is cut to kMaxToken, not refused.
      const size_t n = std::min(m.token.size(), kMaxToken);
      put(m.id);
      p.push_back(static_cast<uint8_t>(n));
      put({reinterpret_cast<const uint8_t*>(m.token.data()), n});
      break;
    }
    case Type::challenge:
      put(m.nonce);
      break;
    case Type::proof:
      put(m.signature);
      break;
    case Type::incoming:
    case Type::accept:
      put(m.session);
      break;
    case Type::refused:
      put({reinterpret_cast<const uint8_t*>(m.reason.data()), std::min(m.reason.size(), kMaxPayload)});
      break;
    case Type::ready:
    case Type::ping:
    case Type::pong:
      break;
  }
  out.push_back(static_cast<uint8_t>(m.type));
  // High byte first, as decode reads it: a length of 300 goes out as 1 and 44.
  out.push_back(static_cast<uint8_t>(p.size() >> 8));
  out.push_back(static_cast<uint8_t>(p.size()));
  out.insert(out.end(), p.begin(), p.end());
}

std::vector<uint8_t> proof_message(std::span<const uint8_t, 32> nonce) {
  std::vector<uint8_t> out(kProofContext.size() + nonce.size());
  std::memcpy(out.data(), kProofContext.data(), kProofContext.size());
  std::memcpy(out.data() + kProofContext.size(), nonce.data(), nonce.size());
  return out;
}

common::Result<RelayAddress> parse_relay_url(std::string_view text) {
  auto url = common::parse_url(text);
  if (!url) return std::unexpected(std::move(url).error());
  if (url->scheme != "http") {
    return common::fail(common::ErrorKind::unsupported,
                        fmt::format("relay URL {} is not of the form http://host:port/", text));
  }
  if (!url->host || url->host->empty()) {
    return common::fail(common::ErrorKind::invalid_argument, fmt::format("relay URL {} has no host", text));
  }
  std::string host = *url->host;
  // An IPv6 literal loses its brackets: [::1] becomes ::1.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return RelayAddress{std::move(host), url->port.value_or(80)};
}

}  // namespace rovuvirod::platform::transport::relay
