/*
 * Decodes STUN datagrams, verifies them, and builds the replies of an ICE-lite agent. Decoding
 * only records where each attribute lies; the integrity and fingerprint checks then go back to the
 * raw bytes, so they must be given the same buffer that was decoded. Building runs the other way:
 * the header is written first, attributes are appended, and the length field is rewritten as the
 * message grows. Integrity has to be added after the attributes it covers and the fingerprint
 * last, because both are computed over everything before them. The binding request handler ties
 * the two halves together, turning one datagram into a verdict and the bytes to send back.
 */
#include "stun.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace rovuvirod::platform::webrtc::stun {

using common::ErrorKind;
using common::fail;
using common::Result;

namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kIntegritySize = 20;

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Rounds up to the next multiple of 4, the alignment of STUN attributes: 5 becomes 8, while 8
// stays 8.
size_t padded(size_t n) {
  return (n + 3) & ~size_t{3};
}

std::array<uint8_t, kIntegritySize> hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> a,
                                              std::span<const uint8_t> b) {
  std::array<uint8_t, kIntegritySize> out{};
  // HMAC over the header with its length patched, then the rest unchanged.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A mutable array because the OSSL_PARAM constructor takes a non-const char pointer; the size 0
  // passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, a.data(), a.size()) == 1 && EVP_MAC_update(ctx, b.data(), b.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  // A failure here means the crypto library cannot do the job, not that the input was bad, so it
  // is a check and not a false result.
  ROVU_CHECK(ok, "HMAC-SHA1 is unavailable");
  return out;
}

uint32_t crc32_of(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // zlib hands out its starting value for a null buffer; feeding the result of one call into the
  // next gives the CRC of `a` and `b` as if they were contiguous.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, a.data(), static_cast<uInt>(a.size()));
  crc = crc32(crc, b.data(), static_cast<uInt>(b.size()));
  return static_cast<uint32_t>(crc);
}

// The header with its length field set to `length`.
std::array<uint8_t, kHeaderSize> header_with_length(std::span<const uint8_t> bytes, size_t length) {
  // Works on a copy, so the received datagram stays as it was. The caller must have at least
  // kHeaderSize bytes.
  std::array<uint8_t, kHeaderSize> h;
  std::memcpy(h.data(), bytes.data(), kHeaderSize);
  put16(h.data() + 2, static_cast<uint16_t>(length));
  return h;
}

}  // namespace

const Attribute* Message::find(uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

bool looks_like_stun(std::span<const uint8_t> d) {
  // The size test comes first because the cookie is read from bytes 4 to 7.
  return d.size() >= kHeaderSize && d[0] <= 3 && be32(d.data() + 4) == kMagicCookie;
}

Result<Message> decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return fail(ErrorKind::invalid_argument, "stun: shorter than a header");
  if (bytes[0] & 0xC0) return fail(ErrorKind::invalid_argument, "stun: first two bits are not zero");
  if (be32(bytes.data() + 4) != kMagicCookie)
    return fail(ErrorKind::invalid_argument, "stun: no magic cookie");
  size_t length = be16(bytes.data() + 2);
  if (length % 4 != 0) return fail(ErrorKind::invalid_argument, "stun: length is not a multiple of 4");
  // Together with the next check this makes the length field match the datagram exactly, so the
  // walk below can use the datagram's size as its end.
  if (length + kHeaderSize < bytes.size())
    return fail(ErrorKind::invalid_argument, "stun: bytes after the message");
  if (length + kHeaderSize > bytes.size()) return fail(ErrorKind::invalid_argument, "stun: truncated");

  Message m;
  uint16_t type = be16(bytes.data());
  // The two class bits sit at bits 4 and 8 of the type, in between the method bits. For 0x0101 bit
  // 4 is clear and bit 8 is set, giving class 2 (success), and the method bits close up to 0x001.
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  m.method = static_cast<uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  std::memcpy(m.transaction.data(), bytes.data() + 8, m.transaction.size());

  size_t at = kHeaderSize;
  const size_t end = bytes.size();
  while (at < end) {
    if (end - at < 4) return fail(ErrorKind::invalid_argument, "stun: truncated attribute header");
    if (m.attributes.size() == kMaxAttributes)
      return fail(ErrorKind::resource_exhausted, "stun: too many attributes");
    uint16_t atype = be16(bytes.data() + at);
    size_t alen = be16(bytes.data() + at + 2);
    // Compares the padded length, so the padding must lie inside the message too and `at` cannot
    // step over `end`. A value of 5 bytes needs 8 after its header. The test above keeps the
    // subtraction from wrapping.
    if (padded(alen) > end - at - 4)
      return fail(ErrorKind::invalid_argument, "stun: attribute runs past the message");
    // The value has its real length, without padding. The offset is that of the attribute's
    // header, which the integrity and fingerprint checks use to know where their coverage stops.
    m.attributes.push_back({atype, at, bytes.subspan(at + 4, alen)});
    at += 4 + padded(alen);
  }
  return m;
}

// The sender computed the MAC before anything was appended after it, so the length is patched back
// to that moment. With the attribute at offset 40 the length becomes 44, and the MAC covers the
// patched header and bytes 20 to 39.
bool check_integrity(std::span<const uint8_t> bytes, const Message& message, std::span<const uint8_t> key) {
  const Attribute* mi = message.find(attr::kMessageIntegrity);
  if (!mi || mi->value.size() != kIntegritySize) return false;
  // The length counts up to the end of MESSAGE-INTEGRITY itself.
  auto header = header_with_length(bytes, mi->offset + 4 + kIntegritySize - kHeaderSize);
  auto mac = hmac_sha1(key, header, bytes.subspan(kHeaderSize, mi->offset - kHeaderSize));
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  return CRYPTO_memcmp(mac.data(), mi->value.data(), kIntegritySize) == 0;
}

bool check_fingerprint(std::span<const uint8_t> bytes, const Message& message) {
  if (message.attributes.empty()) return false;
  // Only the last attribute is looked at, so a fingerprint followed by anything else counts as
  // missing. At offset 64 the length is 52 and the CRC covers the first 64 bytes.
  const Attribute& fp = message.attributes.back();
  if (fp.type != attr::kFingerprint || fp.value.size() != 4) return false;
  auto header = header_with_length(bytes, fp.offset + 8 - kHeaderSize);
  uint32_t crc = crc32_of(header, bytes.subspan(kHeaderSize, fp.offset - kHeaderSize));
  return (crc ^ kFingerprintXor) == be32(fp.value.data());
}

Result<SocketAddr> read_xor_address(std::span<const uint8_t> v, const TransactionId& transaction) {
  if (v.size() < 4) return fail(ErrorKind::invalid_argument, "stun: short address");
  uint8_t family = v[1];
  // The port is masked with the upper half of the cookie, 0x2112: a wire value of 0xBD52 reads as
  // 0x9C40, port 40000.
  uint16_t port = be16(v.data() + 2) ^ static_cast<uint16_t>(kMagicCookie >> 16);
  // The mask is the cookie followed by the transaction id, 16 bytes. An IPv4 address uses just the
  // cookie part; an IPv6 address uses all of it, so the wrong transaction id yields a wrong
  // address and no error.
  std::array<uint8_t, 16> mask;
  put32(mask.data(), kMagicCookie);
  std::memcpy(mask.data() + 4, transaction.data(), transaction.size());
  if (family == 1 && v.size() == 8) {
    std::array<uint8_t, 4> ip;
    for (int i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ mask[i];
    return SocketAddr::v4(ip, port);
  }
  if (family == 2 && v.size() == 20) {
    std::array<uint8_t, 16> ip;
    for (int i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ mask[i];
    return SocketAddr::v6(ip, port);
  }
  return fail(ErrorKind::invalid_argument, "stun: bad address family or length");
}

Builder::Builder(Class cls, uint16_t method, const TransactionId& transaction)
    : bytes_(kHeaderSize), transaction_(transaction) {
  auto c = static_cast<uint16_t>(cls);
  // The inverse of the bit shuffling in `decode`: class 2 with method 0x001 gives 0x0101. The
  // length field stays zero, which is right until an attribute is added.
  uint16_t type = static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                        ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
  put16(bytes_.data(), type);
  put32(bytes_.data() + 4, kMagicCookie);
  std::memcpy(bytes_.data() + 8, transaction.data(), transaction.size());
}

void Builder::set_length(size_t body) {
  put16(bytes_.data() + 2, static_cast<uint16_t>(body));
}

// The attribute's own length field holds the unpadded size, while the message length counts the
// padding: a 5-byte value is recorded as 5 and adds 12 bytes to the body.
void Builder::add(uint16_t type, std::span<const uint8_t> value) {
  size_t at = bytes_.size();
  // The resize may move the buffer, so positions are kept as offsets and `data()` is taken anew
  // afterwards. It also zeroes the padding.
  bytes_.resize(at + 4 + padded(value.size()), 0);
  put16(bytes_.data() + at, type);
  put16(bytes_.data() + at + 2, static_cast<uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(bytes_.data() + at + 4, value.data(), value.size());
  set_length(bytes_.size() - kHeaderSize);
}

void Builder::add_text(uint16_t type, std::string_view value) {
  add(type, {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

// Writes what `read_xor_address` reads, under the transaction id given to the constructor. The
// value is 8 bytes for IPv4 and 20 for IPv6, its first byte left zero.
void Builder::add_xor_address(uint16_t type, const SocketAddr& a) {
  std::array<uint8_t, 20> v{};
  bool v6 = a.family == SocketAddr::Family::v6;
  v[1] = v6 ? 2 : 1;
  put16(v.data() + 2, a.port ^ static_cast<uint16_t>(kMagicCookie >> 16));
  std::array<uint8_t, 16> mask;
  put32(mask.data(), kMagicCookie);
  std::memcpy(mask.data() + 4, transaction_.data(), transaction_.size());
  size_t n = v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) v[4 + i] = a.ip[i] ^ mask[i];
  add(type, std::span<const uint8_t>(v.data(), 4 + n));
}

void Builder::add_error_code(int code, std::string_view reason) {
  std::vector<uint8_t> v(4 + reason.size());
  // The code is split into hundreds and remainder: 420 is stored as 4 and 20, after two zero
  // bytes.
  v[2] = static_cast<uint8_t>(code / 100);
  v[3] = static_cast<uint8_t>(code % 100);
  std::memcpy(v.data() + 4, reason.data(), reason.size());
  add(attr::kErrorCode, v);
}

void Builder::add_integrity(std::span<const uint8_t> key) {
  size_t body = bytes_.size() - kHeaderSize;
  // The length must already count the attribute about to be appended, since the receiver hashes it
  // that way: a body of 40 is announced as 64. `add` then sets the same value.
  set_length(body + 4 + kIntegritySize);
  auto mac = hmac_sha1(key, std::span<const uint8_t>(bytes_.data(), kHeaderSize),
                       std::span<const uint8_t>(bytes_.data() + kHeaderSize, body));
  add(attr::kMessageIntegrity, mac);
}

std::vector<uint8_t> Builder::finish_with_fingerprint() {
  size_t body = bytes_.size() - kHeaderSize;
  // Counts the 8 bytes of the fingerprint attribute before the CRC is taken, as in
  // `add_integrity`.
  set_length(body + 8);
  uint32_t crc = crc32_of(std::span<const uint8_t>(bytes_.data(), kHeaderSize),
                          std::span<const uint8_t>(bytes_.data() + kHeaderSize, body));
  uint8_t v[4];
  put32(v, crc ^ kFingerprintXor);
  add(attr::kFingerprint, v);
  // Moves the buffer out, so the builder is spent after this call.
  return std::move(bytes_);
}

std::vector<uint8_t> Builder::finish() {
  return std::move(bytes_);
}

namespace {

std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lists the types that do not lead to a 420 reply. Being listed does not mean being used: PRIORITY
// is accepted and its value never read.
bool comprehension_known(uint16_t type) {
  switch (type) {
    case attr::kMappedAddress:
    case attr::kUsername:
    case attr::kMessageIntegrity:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kXorMappedAddress:
    case attr::kPriority:
    case attr::kUseCandidate:
      return true;
    default:
      return false;
  }
}

CheckResult error_response(const Message& request, int code, std::string_view reason,
                           std::span<const uint16_t> unknown = {}) {
  // Repeats the method and transaction id of the request so that the sender can match the reply.
  // The reply carries a fingerprint but no MESSAGE-INTEGRITY.
  Builder b(Class::error, request.method, request.transaction);
  b.add_error_code(code, reason);
  if (!unknown.empty()) {
    std::vector<uint8_t> v;
    // Two bytes per type in network order; three types make 6 bytes, which `add` pads to 8.
    for (uint16_t t : unknown) {
      v.push_back(static_cast<uint8_t>(t >> 8));
      v.push_back(static_cast<uint8_t>(t));
    }
    b.add(attr::kUnknownAttributes, v);
  }
  return {CheckResult::Outcome::rejected, false, b.finish_with_fingerprint()};
}

}  // namespace

CheckResult answer_binding_request(std::span<const uint8_t> datagram, const SocketAddr& source,
                                   std::string_view local_ufrag, std::string_view local_password,
                                   std::string_view remote_ufrag) {
  auto decoded = decode(datagram);
  // The default result is `ignored` with an empty response, so undecodable bytes get no answer.
  if (!decoded) return {};
  const Message& m = *decoded;
  // ICE requires FINGERPRINT; without it the bytes may be another protocol's.
  if (m.cls != Class::request || !check_fingerprint(datagram, m)) return {};
  if (m.method != kMethodBinding) return error_response(m, 400, "Bad Request");

  std::vector<uint16_t> unknown;
  // Types from 0x8000 up are optional to understand and pass silently. A lower type that is
  // unknown is reported once per occurrence.
  for (const auto& a : m.attributes)
    if (a.type < 0x8000 && !comprehension_known(a.type)) unknown.push_back(a.type);
  if (!unknown.empty()) return error_response(m, 420, "Unknown Attribute", unknown);

  const Attribute* username = m.find(attr::kUsername);
  if (!username || !m.find(attr::kMessageIntegrity)) return error_response(m, 400, "Bad Request");
  // The receiver's fragment comes first: with local "localufr" and remote "J1fS" the name must be
  // "localufr:J1fS".
  std::string expected = std::string(local_ufrag) + ":" + std::string(remote_ufrag);
  std::string_view given(reinterpret_cast<const char*>(username->value.data()), username->value.size());
  // A wrong name and a wrong MAC give the same 401, so the reply does not tell which of them
  // failed.
  if (given != expected || !check_integrity(datagram, m, text_bytes(local_password)))
    return error_response(m, 401, "Unauthorized");

  Builder b(Class::success, kMethodBinding, m.transaction);
  // Tells the remote agent the address its request came from, as seen here.
  b.add_xor_address(attr::kXorMappedAddress, source);
  b.add_integrity(text_bytes(local_password));
  return {CheckResult::Outcome::valid, m.find(attr::kUseCandidate) != nullptr, b.finish_with_fingerprint()};
}

}  // namespace rovuvirod::platform::webrtc::stun
