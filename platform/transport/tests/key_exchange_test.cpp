// The hybrid groups' arithmetic: layouts, refusals, names, and agreement
// with an independent implementation (@noble/post-quantum, @noble/curves).
#include "rovuvirod/platform/key_exchange.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"

namespace rovuvirod::platform::transport::key_exchange {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the viewed bytes into a vector, so the tests can compare them by value, print them on
// failure, or alter them without touching the source.
Bytes to_bytes(crypto::ByteView v) {
  return Bytes(v.begin(), v.end());
}

// One row per hybrid group. Sizes are in bytes and cover the classical and ML-KEM parts together,
// so a change to either part's encoding shows up as a wrong total.
struct GroupCase {
  const Hybrid* group;
  const char* name;
  size_t client_share, server_share, secret;
  size_t ek_offset;  // where the encapsulation key starts in the client share
};

// X25519MLKEM768 puts ML-KEM first: a 1184-byte key plus 32 makes 1216, a 1088-byte ciphertext
// plus 32 makes 1120, and the secret is 32 + 32. SecP384r1MLKEM1024 puts the 97-byte point first:
// 97 + 1568 makes 1665 both ways, the secret is 48 + 32, and the encapsulation key starts at 97.
const GroupCase kGroups[] = {
    {&kX25519MLKEM768, "X25519MLKEM768", 1216, 1120, 64, 0},
    {&kSecP384r1MLKEM1024, "SecP384r1MLKEM1024", 1665, 1665, 80, 97},
};

TEST(KeyExchange, BothSidesAgreeOnSecretsOfTheGroupsLayouts) {
  for (const auto& c : kGroups) {
    SCOPED_TRACE(c.name);
    auto pending = generate_share(*c.group);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->public_key().size(), c.client_share);
    auto answer = answer_share(*c.group, pending->public_key());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->group, c.group->name);
    EXPECT_EQ(answer->share.size(), c.server_share);
    EXPECT_EQ(answer->secret.size(), c.secret);
    auto secret = pending->complete(answer->share);
    ASSERT_TRUE(secret);
    EXPECT_EQ(to_bytes(secret->span()), to_bytes(answer->secret.span()));

    // A tampered ciphertext is not an error: ML-KEM answers with an unrelated
    // secret, so the handshake fails later, at its Finished message.
    Bytes tampered = answer->share;
    // The flipped bit has to land in the ciphertext: the last byte when the classical part leads,
    // byte 0 when ML-KEM leads. In the classical part it would test something else, such as a
    // P-384 point that is no longer on the curve.
    tampered[c.group->classical_first ? tampered.size() - 1 : 0] ^= 0x01;
    // This is the second complete() on the same pending share, so the call must leave the private
    // keys usable.
    auto other = pending->complete(tampered);
    ASSERT_TRUE(other);
    EXPECT_NE(to_bytes(other->span()), to_bytes(answer->secret.span()));
  }
  // The P-384 half leads its group's shares as an uncompressed point.
  auto p384 = generate_share(kSecP384r1MLKEM1024);
  EXPECT_EQ(p384->public_key()[0], 0x04);
}

TEST(KeyExchange, MalformedSharesAreRefused) {
  for (const auto& c : kGroups) {
    SCOPED_TRACE(c.name);
    auto pending = generate_share(*c.group);
    const Bytes good = to_bytes(pending->public_key());

    // One byte too few and one too many. When resize() grows the share it appends a zero, so the
    // first bytes stay valid and only the length is wrong.
    for (size_t size : {c.client_share - 1, c.client_share + 1}) {
      Bytes share = good;
      share.resize(size);
      auto a = answer_share(*c.group, share);
      ASSERT_FALSE(a);
      // rfind(prefix, 0) == 0 tests that the message starts with the prefix; what follows it is
      // left open.
      EXPECT_EQ(a.error().message.rfind("invalid key share: ", 0), 0u) << a.error().message;
    }
    // The first coefficient of the encapsulation key set to 4095 (not below q).
    Bytes unreduced = good;
    // Coefficients are packed as 12 bits, low byte first: 0xff plus the low nibble 0xf of the next
    // byte gives 0xfff = 4095, while q is 3329. The OR keeps the high nibble, which belongs to the
    // second coefficient.
    unreduced[c.ek_offset] = 0xff;
    unreduced[c.ek_offset + 1] |= 0x0f;
    auto a = answer_share(*c.group, unreduced);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message.rfind("invalid key share: ", 0), 0u) << a.error().message;

    // The untouched share is still answered, so the refusals above come from the edits. Its
    // answer, one byte short, must then be refused on the client's side too.
    auto answer = answer_share(*c.group, good);
    Bytes short_answer = answer->share;
    short_answer.pop_back();
    EXPECT_FALSE(pending->complete(short_answer));
  }
  // A P-384 point off the curve.
  auto pending = generate_share(kSecP384r1MLKEM1024);
  Bytes share = to_bytes(pending->public_key());
  // Byte 96 is the last of the 97-byte point (0x04, 48 bytes of x, 48 of y), so this changes the
  // lowest bit of y. The length and the ML-KEM part stay valid, which leaves the curve check to
  // refuse it.
  share[96] ^= 0x01;
  EXPECT_FALSE(answer_share(kSecP384r1MLKEM1024, share));
}

// join_parts and split_share must be inverses for both orders. The parts have different lengths, 2
// and 3, so a split that mixed up the order would cut in the wrong place.
TEST(KeyExchange, PartsJoinAndSplitInTheGroupsOrder) {
  const Bytes classical = {1, 2}, kem = {3, 4, 5};
  EXPECT_EQ(join_parts(true, classical, kem), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(join_parts(false, classical, kem), (Bytes{3, 4, 5, 1, 2}));
  for (bool classical_first : {true, false}) {
    const Bytes joined = join_parts(classical_first, classical, kem);
    // The lengths are the classical one, then the ML-KEM one, whichever part comes first in the
    // joined bytes.
    auto parts = split_share(joined, 2, classical_first, 3);
    ASSERT_TRUE(parts);
    EXPECT_EQ(to_bytes(parts->classical), classical);
    EXPECT_EQ(to_bytes(parts->mlkem), kem);
    // 2 + 2 is less than the 5 bytes given: the lengths must account for the whole share, and a
    // spare byte is refused rather than dropped.
    EXPECT_FALSE(split_share(joined, 2, classical_first, 2));
  }
}

// Of these codes just 0x11ED counts as post-quantum; X25519MLKEM768 is expected to give false
// although it contains ML-KEM. Code that relies on is_post_quantum() depends on this distinction.
TEST(KeyExchange, GroupNamesAndThePostQuantumTest) {
  const struct {
    std::optional<uint16_t> code;
    std::optional<std::string> name;
    bool post_quantum;
  } cases[] = {
      {0x11ED, "SecP384r1MLKEM1024", true},
      {0x11EC, "X25519MLKEM768", false},
      {0x001D, "X25519", false},
      {0x0017, "secp256r1", false},
      {0x0018, "secp384r1", false},
      {0x0100, "FFDHE2048", false},
      {0x11EB, "secp256r1MLKEM768", false},
      {0x1234, "0x1234", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A code without a known name is shown as hex, as 0x1234 is, and an absent code gives an
    // absent name rather than an empty string.
    EXPECT_EQ(group_name(c.code), c.name);
    EXPECT_EQ(is_post_quantum(c.code), c.post_quantum);
  }
  EXPECT_EQ(
      to_string(kX25519MLKEM768),
      "Hybrid { name: X25519MLKEM768, classical: X25519, classical_share_len: 32, classical_first: false, "
      "mlkem: MLKEM768 }");
  // The addresses are compared, so the lookup must return the shared constant itself and not a
  // copy. A purely classical group such as 0x001D gives null.
  EXPECT_EQ(find_hybrid(0x11ED), &kSecP384r1MLKEM1024);
  EXPECT_EQ(find_hybrid(0x001D), nullptr);
}

// --- the independent implementation ---

class NobleOracle : public ::testing::Test {
 protected:
  // Both packages are needed, so the second lookup runs only if the first found node, and its
  // result is the one kept. With an empty node path the tests below return before asking anything.
  void SetUp() override {
    oracle_ = test_support::find_node_oracle("@noble/curves");
    if (oracle_.node.empty()) return;
    oracle_ = test_support::find_node_oracle("@noble/post-quantum");
  }

  // Starts a new process for each request, with JSON in on stdin and JSON out on stdout, so
  // nothing is remembered between calls. A failed run is recorded with EXPECT, since ASSERT can't
  // be used in a function that returns a value, and gives a null object in which contains() finds
  // nothing.
  nlohmann::json ask(const nlohmann::json& request) {
    test_support::ProcessOptions options;
    options.stdin_bytes = request.dump();
    options.env = {"NODE_MODULES=" + oracle_.node_modules};
    auto run = test_support::run_process(
        {oracle_.node, std::string(ROVUVIROD_TEST_DATA) + "/hybrid_oracle.mjs"}, options);
    EXPECT_TRUE(run && run->ok()) << (run ? run->err : run.error().message);
    if (!run || !run->ok()) return {};
    return nlohmann::json::parse(run->out);
  }

  test_support::NodeOracles oracle_;
};

Bytes unhex(const nlohmann::json& v) {
  auto b = common::hex_decode(v.get<std::string>());
  EXPECT_TRUE(b);
  return b ? *b : Bytes{};
}

TEST_F(NobleOracle, OurClientAgreesWithTheirServer) {
  if (oracle_.node.empty()) return;
  for (const auto& c : kGroups) {
    SCOPED_TRACE(c.name);
    auto pending = generate_share(*c.group);
    // The length of the classical private key: 32 bytes for X25519, 48 for P-384.
    const size_t classical_secret = c.group->classical == crypto::ecdh::Curve::x25519 ? 32 : 48;
    Bytes sk = {0x42};
    // Fills up after the 0x42 already there: 31 more bytes for X25519, 47 for P-384.
    sk.resize(classical_secret, 0x17);
    auto answer = ask({{"op", "answer"},
                       {"group", c.name},
                       {"client_share", common::hex_encode(pending->public_key())},
                       {"m", common::hex_encode(crypto::random_array<32>())},
                       {"classical_secret", common::hex_encode(sk)}});
    ASSERT_TRUE(answer.contains("server_share"));
    auto secret = pending->complete(unhex(answer["server_share"]));
    ASSERT_TRUE(secret) << secret.error().message;
    EXPECT_EQ(common::hex_encode(secret->span()), answer["secret"].get<std::string>());
  }
}

TEST_F(NobleOracle, OurServerAgreesWithTheirClient) {
  if (oracle_.node.empty()) return;
  for (const auto& c : kGroups) {
    SCOPED_TRACE(c.name);
    const size_t classical_secret = c.group->classical == crypto::ecdh::Curve::x25519 ? 32 : 48;
    Bytes sk(classical_secret, 0x29);
    nlohmann::json request = {{"op", "share"},
                              {"group", c.name},
                              {"d", common::hex_encode(crypto::random_array<32>())},
                              {"z", common::hex_encode(crypto::random_array<32>())},
                              {"classical_secret", common::hex_encode(sk)}};
    auto share = ask(request);
    ASSERT_TRUE(share.contains("client_share"));
    auto answer = answer_share(*c.group, unhex(share["client_share"]));
    ASSERT_TRUE(answer) << answer.error().message;
    // The same request object is sent again with the operation changed and our share added. The
    // oracle keeps no state, so it must get the same random values and classical key to rebuild
    // the private key behind the share we answered.
    request["op"] = "complete";
    request["server_share"] = common::hex_encode(answer->share);
    auto theirs = ask(request);
    EXPECT_EQ(theirs["secret"].get<std::string>(), common::hex_encode(answer->secret.span()));
  }
}

}  // namespace
}  // namespace rovuvirod::platform::transport::key_exchange
