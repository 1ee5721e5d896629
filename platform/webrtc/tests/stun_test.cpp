/*
 * Checks the STUN codec and the answering of ICE connectivity checks. Published messages go
 * through `decode`, and the decoded message is then handed with the original bytes to
 * `check_integrity` and `check_fingerprint`, which need both. In the other direction `Builder`
 * assembles messages attribute by attribute, with integrity added after the attributes it protects
 * and the fingerprint last. `answer_binding_request` joins the two: it takes raw bytes and yields
 * an outcome with, where one is due, an encoded response that the tests decode again.
 */
#include "stun.h"

#include <gtest/gtest.h>

#include <string_view>

namespace rovuvirod::platform::webrtc::stun {
namespace {

// Writes each word most significant byte first, the order STUN uses on the wire: 0x2112a442
// becomes 21 12 a4 42.
std::vector<uint8_t> bytes_of(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
  return out;
}

std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// RFC 5769 test vectors (their padding bytes are spaces, which receivers ignore).
const std::vector<uint8_t> kSampleRequest = bytes_of({
    0x00010058, 0x2112a442, 0xb7e7a701, 0xbc34d686, 0xfa87dfae,              // header
    0x80220010, 0x5354554e, 0x20746573, 0x7420636c, 0x69656e74,              // SOFTWARE
    0x00240004, 0x6e0001ff,                                                  // PRIORITY
    0x80290008, 0x932ff9b1, 0x51263b36,                                      // ICE-CONTROLLED
    0x00060009, 0x6576746a, 0x3a683676, 0x59202020,                          // USERNAME "evtj:h6vY"
    0x00080014, 0x9aeaa70c, 0xbfd8cb56, 0x781ef2b5, 0xb2d3f249, 0xc1b571a2,  // MESSAGE-INTEGRITY
    0x80280004, 0xe57a3bcf,                                                  // FINGERPRINT
});
// The address is stored XORed with the magic cookie: port 0xa147 ^ 0x2112 = 0x8055 = 32853, and
// 0xe112a643 ^ 0x2112a442 = 0xc0000201, which is 192.0.2.1.
const std::vector<uint8_t> kSampleIpv4Response = bytes_of({
    0x0101003c, 0x2112a442, 0xb7e7a701, 0xbc34d686, 0xfa87dfae,              // header
    0x8022000b, 0x74657374, 0x20766563, 0x746f7220,                          // SOFTWARE "test vector"
    0x00200008, 0x0001a147, 0xe112a643,                                      // XOR-MAPPED-ADDRESS
    0x00080014, 0x2b91f599, 0xfd9e90c3, 0x8c7489f9, 0x2af9ba53, 0xf06be7d7,  // MESSAGE-INTEGRITY
    0x80280004, 0xc07d4c96,                                                  // FINGERPRINT
});
// For IPv6 the cookie covers just the first 4 address bytes and the transaction id covers the
// other 12: 0xa5d3f179 ^ 0xb7e7a701 = 0x12345678. This is why `read_xor_address` is given the
// transaction.
const std::vector<uint8_t> kSampleIpv6Response = bytes_of({
    0x01010048, 0x2112a442, 0xb7e7a701, 0xbc34d686, 0xfa87dfae,              // header
    0x8022000b, 0x74657374, 0x20766563, 0x746f7220,                          // SOFTWARE "test vector"
    0x00200014, 0x0002a147, 0x0113a9fa, 0xa5d3f179, 0xbc25f4b5, 0xbed2b9d9,  // XOR-MAPPED-ADDRESS
    0x00080014, 0xa382954e, 0x4be67bf1, 0x1784c97c, 0x8292c275, 0xbfe3ed41,  // MESSAGE-INTEGRITY
    0x80280004, 0xc8fb0b4c,                                                  // FINGERPRINT
});
// Used directly as the HMAC key, as STUN's short-term credentials do, so its exact bytes matter.
constexpr std::string_view kVectorPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(Stun, PublishedVectorsDecodeAndVerify) {
  auto request = decode(kSampleRequest);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(request->cls, Class::request);
  EXPECT_EQ(request->method, kMethodBinding);
  ASSERT_EQ(request->attributes.size(), 6u);
  const Attribute* user = request->find(attr::kUsername);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(std::string(user->value.begin(), user->value.end()), "evtj:h6vY");
  EXPECT_TRUE(check_integrity(kSampleRequest, *request, text(kVectorPassword)));
  // Differs from the right password in the case of its last letter alone.
  EXPECT_FALSE(check_integrity(kSampleRequest, *request, text("VOkJxbRl1RmTxUk/WvJxBT")));
  EXPECT_TRUE(check_fingerprint(kSampleRequest, *request));

  struct Case {
    const std::vector<uint8_t>* bytes;
    SocketAddr mapped;
  } cases[] = {
      {&kSampleIpv4Response, SocketAddr::v4({192, 0, 2, 1}, 32853)},
      {&kSampleIpv6Response, SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22,
                                             0x33, 0x44, 0x55, 0x66, 0x77},
                                            32853)},
  };
  for (const auto& c : cases) {
    auto m = decode(*c.bytes);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->cls, Class::success);
    EXPECT_TRUE(check_integrity(*c.bytes, *m, text(kVectorPassword)));
    EXPECT_TRUE(check_fingerprint(*c.bytes, *m));
    const Attribute* xor_address = m->find(attr::kXorMappedAddress);
    ASSERT_NE(xor_address, nullptr);
    auto mapped = read_xor_address(xor_address->value, m->transaction);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(*mapped, c.mapped) << mapped->to_string();
  }
}

// Flips the lowest bit of one byte at a time, from the first attribute on; the 20 header bytes are
// left as they are. A flip in a length field can make the decoder fail: SOFTWARE's length 16
// becomes 17, the next attribute is then read 4 bytes late, and its supposed length of 511 runs
// past the end.
TEST(Stun, ABitFlipAnywhereBreaksIntegrityOrFingerprint) {
  for (size_t i = 20; i < kSampleRequest.size(); ++i) {
    auto copy = kSampleRequest;
    copy[i] ^= 0x01;
    auto m = decode(copy);
    if (!m) continue;  // a length field now lies: refused by the decoder
    // Either check may catch the change. The integrity value covers what precedes it, so a flip in
    // the last 4 bytes, the fingerprint's own value, is noticed by the fingerprint check alone.
    bool intact = check_integrity(copy, *m, text(kVectorPassword)) && check_fingerprint(copy, *m);
    // Padding bytes are outside both checks' meaning but inside their bytes.
    EXPECT_FALSE(intact) << "byte " << i;
  }
}

// The header is 20 bytes, and its length field counts what follows. The rows therefore set that
// field against the bytes present: "truncated body" announces 8 with 4 there, "trailing bytes"
// announces 0 with 4 there. "No cookie" is wrong by a single bit.
TEST(Stun, MalformedMessagesAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"short header", std::vector<uint8_t>(kSampleRequest.begin(), kSampleRequest.begin() + 19)},
      {"no cookie", bytes_of({0x00010000, 0x2112a443, 0, 0, 0})},
      {"top bits set", bytes_of({0x40010000, 0x2112a442, 0, 0, 0})},
      {"length not a multiple of 4", bytes_of({0x00010002, 0x2112a442, 0, 0, 0, 0})},
      {"truncated body", bytes_of({0x00010008, 0x2112a442, 0, 0, 0, 0x00060000})},
      {"trailing bytes", bytes_of({0x00010000, 0x2112a442, 0, 0, 0, 0})},
      {"attribute past the end", bytes_of({0x00010004, 0x2112a442, 0, 0, 0, 0x00060004})},
      {"padding past the end", bytes_of({0x00010008, 0x2112a442, 0, 0, 0, 0x00060005, 0x41414141})},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes).has_value()) << c.name;

  // 65 empty attributes of 4 bytes each, with a header length of 260 to match. The message is well
  // formed, so the number of attributes is the reason for refusal, and the error kind tells it
  // apart from malformed input.
  std::vector<uint32_t> many = {0x00010000 | (65 * 4), 0x2112a442, 0, 0, 0};
  for (int i = 0; i < 65; ++i) many.push_back(0x80220000);
  // `bytes_of` takes an initializer list, which cannot be built from a vector filled at run time,
  // so the words are split here.
  std::vector<uint8_t> too_many;
  for (uint32_t w : many)
    for (int s = 24; s >= 0; s -= 8) too_many.push_back(static_cast<uint8_t>(w >> s));
  auto m = decode(too_many);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, common::ErrorKind::resource_exhausted);
}

// A check as a controlling agent sends it to us.
std::vector<uint8_t> check(std::string_view username, std::string_view password, bool use_candidate,
                           uint16_t extra_attribute = 0) {
  // A fixed transaction id lets the test compare the one echoed in the response.
  TransactionId t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Builder b(Class::request, kMethodBinding, t);
  // An ICE username names the receiver's ufrag first and the sender's second, so "ours:theirs" is
  // a check sent to us.
  b.add_text(attr::kUsername, username);
  uint8_t priority[4] = {0x6e, 0, 1, 0xff};
  b.add(attr::kPriority, priority);
  if (use_candidate) b.add(attr::kUseCandidate, {});
  // Zero stands for no extra attribute. The priority bytes serve merely as some value to carry.
  if (extra_attribute) b.add(extra_attribute, priority);
  // Integrity comes after the attributes above so that it covers them, and the fingerprint has to
  // close the message.
  b.add_integrity(text(password));
  return b.finish_with_fingerprint();
}

TEST(Stun, BindingRequestsAreAnsweredOnlyWithOurCredentials) {
  const SocketAddr from = SocketAddr::v4({127, 0, 0, 1}, 50000);
  auto ok = answer_binding_request(check("ours:theirs", "our-password-of-22-char", true), from, "ours",
                                   "our-password-of-22-char", "theirs");
  ASSERT_EQ(ok.outcome, CheckResult::Outcome::valid);
  EXPECT_TRUE(ok.use_candidate);
  auto response = decode(ok.response);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->cls, Class::success);
  EXPECT_EQ(response->transaction, (TransactionId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // The response is keyed with our password, the same one that the request was checked against.
  EXPECT_TRUE(check_integrity(ok.response, *response, text("our-password-of-22-char")));
  EXPECT_TRUE(check_fingerprint(ok.response, *response));
  auto mapped = read_xor_address(response->find(attr::kXorMappedAddress)->value, response->transaction);
  EXPECT_EQ(*mapped, from);

  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    CheckResult::Outcome outcome;
    // The error code expected in the response, or 0 when no response may be sent at all.
    int code;
  } cases[] = {
      {"wrong password", check("ours:theirs", "not-our-password-22chr", false),
       CheckResult::Outcome::rejected, 401},
      {"wrong local ufrag", check("other:theirs", "our-password-of-22-char", false),
       CheckResult::Outcome::rejected, 401},
      {"wrong remote ufrag", check("ours:other", "our-password-of-22-char", false),
       CheckResult::Outcome::rejected, 401},
      {"unknown required attribute", check("ours:theirs", "our-password-of-22-char", false, 0x0077),
       CheckResult::Outcome::rejected, 420},
      {"a response, not a request", {}, CheckResult::Outcome::ignored, 0},
  };
  // The index must keep matching the row whose request was left empty. The message put there is
  // valid STUN, so it is ignored for its class and not for damage.
  cases[4].request = kSampleIpv4Response;
  for (auto& c : cases) {
    auto r = answer_binding_request(c.request, from, "ours", "our-password-of-22-char", "theirs");
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    if (c.code == 0) {
      EXPECT_TRUE(r.response.empty()) << c.name;
      continue;
    }
    auto m = decode(r.response);
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->cls, Class::error) << c.name;
    const Attribute* e = m->find(attr::kErrorCode);
    ASSERT_NE(e, nullptr) << c.name;
    // ERROR-CODE stores the hundreds in byte 2 and the rest in byte 3: 4 and 1 give 401, 4 and 20
    // give 420. The 420 row has correct credentials, so the code comes from attribute 0x0077,
    // which lies below 0x8000, the range a receiver must understand.
    EXPECT_EQ(e->value[2] * 100 + e->value[3], c.code) << c.name;
  }

  // Without a valid fingerprint the bytes may not be STUN at all: no answer.
  auto broken = check("ours:theirs", "our-password-of-22-char", false);
  // The last byte belongs to the fingerprint, so credentials and integrity are still correct and
  // the fingerprint alone decides the outcome.
  broken.back() ^= 1;
  EXPECT_EQ(answer_binding_request(broken, from, "ours", "our-password-of-22-char", "theirs").outcome,
            CheckResult::Outcome::ignored);
}

TEST(Stun, SuccessResponseGoldenBytes) {
  TransactionId t{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  Builder b(Class::success, kMethodBinding, t);
  b.add_xor_address(attr::kXorMappedAddress, SocketAddr::v4({192, 0, 2, 1}, 32853));
  b.add_integrity(text(kVectorPassword));
  auto out = b.finish_with_fingerprint();
  // The vector's response without SOFTWARE: same XOR-MAPPED-ADDRESS value.
  std::vector<uint8_t> head = bytes_of({0x0101002c, 0x2112a442, 0xb7e7a701, 0xbc34d686, 0xfa87dfae,
                                        0x00200008, 0x0001a147, 0xe112a643, 0x00080014});
  // Header 20, XOR-MAPPED-ADDRESS 4 + 8, MESSAGE-INTEGRITY 4 + 20, FINGERPRINT 4 + 4: 64 bytes in
  // all, of which the header announces 44 (0x2c). Asserting the size first also keeps the 36-byte
  // comparison below inside `out`.
  ASSERT_EQ(out.size(), 20u + 12 + 24 + 8);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
  auto m = decode(out);
  ASSERT_TRUE(m.has_value());
  // Leaving out SOFTWARE changes the HMAC and the CRC, so they cannot be compared with the
  // published bytes and are verified by computation instead.
  EXPECT_TRUE(check_integrity(out, *m, text(kVectorPassword)));
  EXPECT_TRUE(check_fingerprint(out, *m));
}

}  // namespace
}  // namespace rovuvirod::platform::webrtc::stun
