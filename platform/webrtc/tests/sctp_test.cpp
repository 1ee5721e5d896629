// Two associations of the process's SCTP stack joined back to back, with the
// packets between them carried (or lost) by the test and the stack's timers
// driven by a clock of the test's own.
#include "sctp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace rovuvirod::platform::webrtc::sctp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPpidBinary = 53;

std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint32_t crc32c(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
  }
  return ~c;
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<uint8_t>(x >> shift));
}

uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// A packet of one stream reset request that resets `stream` of the sender
// once `last_tsn` has arrived, with the common header of `like` (a packet
// of the same sender).
std::vector<uint8_t> reset_request(std::span<const uint8_t> like, uint32_t request_seq, uint32_t last_tsn,
                                   uint16_t stream) {
  std::vector<uint8_t> p(like.begin(), like.begin() + 8);
  put32(p, 0);                                                     // checksum, below
  for (uint8_t b : {130, 0, 0, 22, 0, 13, 0, 18}) p.push_back(b);  // RE-CONFIG, outgoing reset
  put32(p, request_seq);
  put32(p, 0);  // no response of ours is outstanding
  put32(p, last_tsn);
  for (uint8_t b : {static_cast<uint8_t>(stream >> 8), static_cast<uint8_t>(stream), uint8_t{0}, uint8_t{0}})
    p.push_back(b);
  uint32_t c = crc32c(p);
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(c >> (8 * i));  // least significant first
  return p;
}

class Pair : public ::testing::Test {
 public:
  void SetUp() override {
    auto a = Association::create(5000, 5001, 1 << 20, 262144);
    auto b = Association::create(5001, 5000, 1 << 20, 262144);
    ASSERT_TRUE(a && b);
    a_ = std::move(*a);
    b_ = std::move(*b);
    Association::tick(now_);
    ASSERT_TRUE(a_->connect());
    ASSERT_TRUE(b_->connect());
    for (int i = 0; i < 100 && !(a_->up() && b_->up()); ++i) step();
    ASSERT_TRUE(a_->up() && b_->up());
  }

  // Carries what each side sent to the other, collects A's notices, and
  // moves the clock on.
  void step(std::chrono::milliseconds dt = 10ms) {
    for (int round = 0; round < 8; ++round) {
      auto from_a = a_->take_packets();
      auto from_b = b_->take_packets();
      if (from_a.empty() && from_b.empty()) break;
      for (auto& p : from_a) b_->input(p);
      for (auto& p : from_b) a_->input(p);
    }
    for (auto& n : a_->take_notices()) notices_.push_back(std::move(n));
    (void)b_->take_notices();
    now_ += dt;
    Association::tick(now_);
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& n : notices_)
      if (auto* m = std::get_if<Message>(&n)) out.emplace_back(m->bytes.begin(), m->bytes.end());
    return out;
  }
  bool reset_seen(uint16_t stream) const {
    return std::any_of(notices_.begin(), notices_.end(), [&](const Notice& n) {
      auto* r = std::get_if<StreamsReset>(&n);
      return r && std::find(r->streams.begin(), r->streams.end(), stream) != r->streams.end();
    });
  }

  Clock::time_point now_ = Clock::now();
  std::unique_ptr<Association> a_, b_;
  std::vector<Notice> notices_;
};

TEST_F(Pair, MessagesArriveAndAResetClosesTheStream) {
  ASSERT_EQ(b_->send(1, kPpidBinary, text("one"), {}), Sent::accepted);
  ASSERT_EQ(b_->send(1, kPpidBinary, text("two"), {}), Sent::accepted);
  const uint16_t streams[] = {1};
  ASSERT_TRUE(b_->reset_outgoing(streams));
  for (int i = 0; i < 20 && !reset_seen(1); ++i) step();
  EXPECT_EQ(messages(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(reset_seen(1));
}

// B asks to reset its stream 1 once its two messages have arrived (a peer
// may ask before they are acknowledged) and the request reaches A before
// one of them; the reset must be performed once both have arrived. The
// test carries B's packets itself, so that no retransmission is needed.
void request_ahead_of_a_message(Pair& t, bool the_first_comes_late) {
  ASSERT_EQ(t.b_->send(1, kPpidBinary, text("first"), {}), Sent::accepted);
  auto first = t.b_->take_packets();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0][12], 0) << "a DATA chunk";
  const uint32_t first_tsn = get32(first[0], 16);  // also B's first request sequence number
  ASSERT_EQ(t.b_->send(1, kPpidBinary, text("last"), {}), Sent::accepted);
  auto last = t.b_->take_packets();
  ASSERT_EQ(last.size(), 1u);
  auto& ahead = the_first_comes_late ? last[0] : first[0];
  auto& late = the_first_comes_late ? first[0] : last[0];
  t.a_->input(ahead);
  t.a_->input(reset_request(first[0], first_tsn, first_tsn + 1, 1));
  t.a_->input(late);
  for (int i = 0; i < 100 && !t.reset_seen(1); ++i) t.step();
  EXPECT_EQ(t.messages(), (std::vector<std::string>{"first", "last"}));
  EXPECT_TRUE(t.reset_seen(1)) << "the request waits for ever";
}

TEST_F(Pair, AResetThatOvertookALostMessageIsPerformedWhenItArrives) {
  request_ahead_of_a_message(*this, true);
}

TEST_F(Pair, AResetAheadOfTheLastMessageIsPerformedWhenItArrives) {
  request_ahead_of_a_message(*this, false);
}

}  // namespace
}  // namespace rovuvirod::platform::webrtc::sctp
