// The peer's ICE-lite side and its refusals, driven by hand with a clock of
// the test's own (the full handshake is in end_to_end_test.cpp).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rovuvirod/platform/webrtc.h"
#include "stun.h"

namespace rovuvirod::platform::webrtc {
namespace {

using namespace std::chrono_literals;

std::string chromium_offer() {
  // Binary mode keeps the line endings of the file as they are. A file that cannot be read gives
  // an empty string, not an error here.
  std::ifstream in(std::string(ROVUVIROD_TEST_DATA) + "/chromium_offer.sdp", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A check from the offer's agent (ufrag J1fS) with our pinned credentials.
std::vector<uint8_t> check(bool use_candidate, uint8_t id = 1,
                           std::string_view password = "local-password-of-24-chr") {
  // `id` is the first byte of the transaction id, so checks with different ids are different
  // transactions.
  stun::Builder b(stun::Class::request, stun::kMethodBinding, {id, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  b.add_text(stun::attr::kUsername, "localufr:J1fS");
  // A flag with no value: its presence is the message. It goes in before the integrity attribute
  // so that the MAC covers it.
  if (use_candidate) b.add(stun::attr::kUseCandidate, {});
  b.add_integrity(text(password));
  return b.finish_with_fingerprint();
}

struct Drained {
  std::vector<Transmit> transmits;
  std::vector<Event> events;
  Instant next;
};

// Polls at one fixed time until the peer returns an Instant, which means it has nothing more to
// hand out and names when it next wants to be called. An error fails the test and returns what was
// gathered so far.
Drained drain(PeerConnection& pc, Instant now) {
  Drained d;
  for (;;) {
    auto out = pc.poll_output(now);
    EXPECT_TRUE(out.has_value());
    if (!out) return d;
    if (auto* t = std::get_if<Transmit>(&*out)) {
      d.transmits.push_back(std::move(*t));
    } else if (auto* e = std::get_if<Event>(&*out)) {
      d.events.push_back(std::move(*e));
    } else {
      d.next = std::get<Instant>(*out);
      return d;
    }
  }
}

// Each test starts from a peer that has one host candidate and has already accepted the Chromium
// offer. The credentials are pinned so that `check` can sign requests for it.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerOptions o;
    o.ice_ufrag = "localufr";
    o.ice_password = "local-password-of-24-chr";
    auto pc = PeerConnection::create(o, t0);
    ASSERT_TRUE(pc.has_value());
    peer.emplace(std::move(*pc));
    // The candidate has to come before the offer, which is refused without one.
    ASSERT_TRUE(peer->add_host_candidate(local).has_value());
    auto answer = peer->accept_offer(chromium_offer());
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    this->answer = *answer;
  }

  // An arbitrary start away from the clock's zero; every later time is given relative to it, so no
  // test has to wait.
  Instant t0 = Instant{} + 1000s;
  SocketAddr local = SocketAddr::v4({127, 0, 0, 1}, 40000);
  SocketAddr remote = SocketAddr::v4({127, 0, 0, 1}, 50000);
  std::optional<PeerConnection> peer;
  std::string answer;
};

TEST_F(PeerTest, AnswerCarriesTheCredentialsCandidateAndFingerprint) {
  EXPECT_NE(answer.find("a=ice-ufrag:localufr\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=ice-pwd:local-password-of-24-chr\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=fingerprint:" + peer->local_fingerprint() + "\r\n"), std::string::npos);
  EXPECT_TRUE(peer->local_fingerprint().starts_with("sha-256 "));
  EXPECT_FALSE(peer->accept_offer(chromium_offer()).has_value()) << "a second offer";
}

// The timeline: the check at t0 sets the deadline to 30 s, and the one at 20 s moves it to 50 s.
// At 49 s nothing happens, and at exactly 50 s the peer disconnects, so the deadline itself counts
// as expired.
TEST_F(PeerTest, ChecksConnectThenNominationCompletesThenSilenceDisconnects) {
  ASSERT_TRUE(peer->handle_input(remote, local, check(false), t0).has_value());
  auto d = drain(*peer, t0);
  ASSERT_EQ(d.transmits.size(), 1u);
  EXPECT_EQ(d.transmits[0].source, local);
  EXPECT_EQ(d.transmits[0].destination, remote);
  auto response = stun::decode(d.transmits[0].bytes);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->cls, stun::Class::success);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(std::get<IceStateChanged>(d.events[0]).state, IceState::connected);
  EXPECT_EQ(d.next, t0 + 30s) << "the consent deadline";

  // The same pair of addresses, now with USE-CANDIDATE, moves the state from connected to
  // completed.
  ASSERT_TRUE(peer->handle_input(remote, local, check(true, 2), t0 + 1s).has_value());
  d = drain(*peer, t0 + 1s);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(std::get<IceStateChanged>(d.events[0]).state, IceState::completed);

  // Checks keep consent fresh; then silence for 30 seconds.
  ASSERT_TRUE(peer->handle_input(remote, local, check(false, 3), t0 + 20s).has_value());
  ASSERT_TRUE(peer->handle_timeout(t0 + 49s).has_value());
  EXPECT_TRUE(drain(*peer, t0 + 49s).events.empty());
  ASSERT_TRUE(peer->handle_timeout(t0 + 50s).has_value());
  d = drain(*peer, t0 + 50s);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(std::get<IceStateChanged>(d.events[0]).state, IceState::disconnected);
}

TEST_F(PeerTest, InputThatIsNotForThisPeerIsRefused) {
  // A DTLS ClientHello's first bytes, before any valid check from its address.
  std::vector<uint8_t> dtls = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto r = peer->handle_input(remote, local, dtls, t0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, common::ErrorKind::permission_denied);

  // A check under another password is answered 401 and connects nothing.
  r = peer->handle_input(remote, local, check(false, 1, "not-the-password-24-chr"), t0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, common::ErrorKind::permission_denied);
  auto refusal = drain(*peer, t0);
  ASSERT_EQ(refusal.transmits.size(), 1u);
  auto m = stun::decode(refusal.transmits[0].bytes);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cls, stun::Class::error);

  // None of these may raise an event. The first is a correctly signed check that differs only in
  // its destination port; the last begins with 200, outside both STUN's 0 to 3 and the first bytes
  // of DTLS records.
  struct Case {
    const char* name;
    SocketAddr to;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"sent to another address", SocketAddr::v4({127, 0, 0, 1}, 40001), check(false)},
      {"empty", local, {}},
      {"neither STUN nor DTLS", local, {200, 1, 2, 3}},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(peer->handle_input(remote, c.to, c.bytes, t0).has_value()) << c.name;
  auto d = drain(*peer, t0);
  EXPECT_TRUE(d.events.empty());

  // Nothing of this made the peer connect, so no consent deadline is set.
  EXPECT_EQ(d.next, t0 + 60s);
}

// One peer goes through all the refusals and then accepts a good offer, so a refusal that left
// state behind would fail the test near its end.
TEST(Peer, OffersAndCandidatesAreChecked) {
  auto pc = PeerConnection::create({}, Instant{});
  ASSERT_TRUE(pc.has_value());
  // An unspecified address and a port of 0 cannot be reached by the remote side, so neither may
  // become a candidate.
  EXPECT_FALSE(pc->add_host_candidate(SocketAddr::v4({0, 0, 0, 0}, 5000)).has_value());
  EXPECT_FALSE(pc->add_host_candidate(SocketAddr::v4({127, 0, 0, 1}, 0)).has_value());
  auto no_candidate = pc->accept_offer(chromium_offer());
  ASSERT_FALSE(no_candidate.has_value());
  ASSERT_TRUE(pc->add_host_candidate(SocketAddr::v4({127, 0, 0, 1}, 5000)).has_value());

  auto garbage = pc->accept_offer("hello");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind, common::ErrorKind::invalid_argument);
  std::string passive = chromium_offer();
  // Both words have 7 letters, so only the role changes. The answer always takes the passive DTLS
  // role, and an offer that is passive as well would leave nobody to start the handshake.
  passive.replace(passive.find("actpass"), 7, "passive");
  auto refused = pc->accept_offer(passive);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, common::ErrorKind::unsupported);
  EXPECT_TRUE(pc->accept_offer(chromium_offer()).has_value()) << "refusals leave the peer usable";
  EXPECT_TRUE(pc->close().has_value());
  EXPECT_TRUE(pc->is_closed());
}

}  // namespace
}  // namespace rovuvirod::platform::webrtc
