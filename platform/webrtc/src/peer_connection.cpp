/*
 * Drives one WebRTC peer that answers an offer and carries data channels, with no sockets or clock
 * of its own: the caller passes in datagrams and the time, then polls for output. handle_input
 * sorts datagrams into STUN and DTLS; DTLS records feed the SCTP association, whose notices become
 * channel events. In the other direction, pump() takes SCTP packets through DTLS into the transmit
 * queue. Host candidates must be added before accept_offer, and input is refused until an offer is
 * accepted. After each input, write or timeout the caller should drain poll_output, which ends by
 * returning the next wake time.
 */
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>

#include "dcep.h"
#include "dtls.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/platform/webrtc.h"
#include "sctp.h"
#include "sdp.h"
#include "stun.h"

namespace rovuvirod::platform::webrtc {

using common::ErrorKind;
using common::fail;
using common::Result;
using common::Status;

// --- addresses ---

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> ip, uint16_t port) {
  // The family is not set, so this relies on a default-constructed SocketAddr being v4, as the
  // IPv4 branch of parse() does.
  SocketAddr a;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<uint8_t, 16> ip, uint16_t port) {
  SocketAddr a;
  a.family = Family::v6;
  a.ip = ip;
  a.port = port;
  return a;
}

// Accepts "a.b.c.d:port" and "[v6]:port". For "[::1]:5000" the "]:" is found at index 4, so the
// host is the 3 characters from index 1 and the port text starts at index 6. An IPv6 address
// without brackets ends up in the IPv4 branch and is refused there. The host is copied because
// inet_pton needs a terminated string.
Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string host;
  std::string_view port_text;
  SocketAddr a;
  if (text.starts_with('[')) {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return fail(ErrorKind::invalid_argument, "address: no \"]:\"");
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    a.family = Family::v6;
    if (inet_pton(AF_INET6, host.c_str(), a.ip.data()) != 1)
      return fail(ErrorKind::invalid_argument, "address: bad IPv6 address");
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(ErrorKind::invalid_argument, "address: no port");
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (inet_pton(AF_INET, host.c_str(), a.ip.data()) != 1)
      return fail(ErrorKind::invalid_argument, "address: bad IPv4 address");
  }
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), a.port);
  // The whole text must be consumed, so "80x" is refused. Port 0 passes here; add_host_candidate
  // turns it down.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port_text.empty())
    return fail(ErrorKind::invalid_argument, "address: bad port");
  return a;
}

std::string SocketAddr::ip_text() const {
  // Zero-filled, so a failed conversion yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  return family == Family::v4 ? fmt::format("{}:{}", ip_text(), port)
                              : fmt::format("[{}]:{}", ip_text(), port);
}

// --- the peer ---

namespace {

// Both announced in the SDP answer and given to the association; the two must agree.
constexpr uint16_t kLocalSctpPort = 5000;
// How often the SCTP stack's timers run while an association exists.
constexpr auto kSctpTick = std::chrono::milliseconds(10);
// How long this side waits for the remote's SCTP INIT before sending its own.
constexpr auto kSctpGrace = std::chrono::milliseconds(500);
// When nothing at all is scheduled.
constexpr auto kIdleWake = std::chrono::seconds(60);

// The alphabet has 64 characters, so masking a byte with 63 picks each with equal chance and gives
// 6 random bits per character. Byte 200 becomes 8, which is 'I'.
std::string random_ice_text(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes(n);
  crypto::random_bytes(bytes);
  std::string out;
  for (uint8_t b : bytes) out += kAlphabet[b & 63];
  return out;
}

bool is_unspecified(const SocketAddr& a) {
  // An IPv4 address uses only the first 4 of the 16 bytes.
  size_t n = a.family == SocketAddr::Family::v4 ? 4 : 16;
  return std::all_of(a.ip.begin(), a.ip.begin() + static_cast<ptrdiff_t>(n),
                     [](uint8_t b) { return b == 0; });
}

struct Pair {
  SocketAddr local;
  SocketAddr remote;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// What is remembered of a channel the remote opened. The send options come from its open message
// and apply to each message write() sends on it.
struct Channel {
  std::string label;
  std::string protocol;
  sctp::SendOptions send;
  bool open = true;
};

}  // namespace

// All state of one connection, held behind a pointer so that a PeerConnection can move without its
// parts changing address. The queues transmits and events are filled by the handlers and emptied
// by poll_output; failure, once set, ends the connection.
struct PeerConnection::State {
  PeerOptions options;
  dtls::Identity identity;
  std::string ufrag;
  std::string password;
  std::vector<SocketAddr> candidates;

  bool offered = false;
  sdp::DataChannelOffer offer;

  // ICE
  std::vector<Pair> checked;  // pairs with a valid check, most recent last
  // selected follows the ICE checks, while dtls_pair follows the latest DTLS datagram. Sending
  // prefers dtls_pair, so replies go back the way the peer's traffic came.
  std::optional<Pair> selected;
  std::optional<Pair> dtls_pair;
  bool ice_connected = false;
  bool ice_completed = false;
  bool ice_disconnected = false;
  Instant last_check{};

  std::unique_ptr<dtls::Server> dtls;
  std::optional<Instant> dtls_deadline;
  std::unique_ptr<sctp::Association> sctp;
  // This side starts the association when the remote's first packet comes,
  // or after a grace period: some peers set their side up only once DTLS is
  // done on theirs, which is after ours.
  bool sctp_started = false;
  std::optional<Instant> sctp_start_at;
  std::map<uint16_t, Channel> channels;

  std::deque<Transmit> transmits;
  std::deque<Event> events;
  std::optional<common::Error> failure;
  bool closing = false;

  State(PeerOptions o, dtls::Identity id) : options(std::move(o)), identity(std::move(id)) {}

  // The first error wins, so later consequences do not hide the cause. It is not thrown or
  // returned here: poll_output, handle_timeout and write report it.
  void fail_with(common::Error e) {
    if (!failure) failure = std::move(e);
  }

  // Loopback, or one of this side's own addresses.
  bool on_this_machine(const SocketAddr& a) const {
    if (a.family == SocketAddr::Family::v4 && a.ip[0] == 127) return true;
    static constexpr std::array<uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a.family == SocketAddr::Family::v6 && a.ip == kV6Loopback) return true;
    // Compares addresses without ports, since another socket on the same host has a different
    // port.
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const SocketAddr& c) { return c.family == a.family && c.ip == a.ip; });
  }

  // With `join`, consecutive records share datagrams when the peer is on
  // this machine; each SCTP packet keeps the usual size all the same.
  void send_datagrams(std::deque<std::vector<uint8_t>> datagrams, bool join = false) {
    std::optional<Pair> to = dtls_pair ? dtls_pair : selected;
    if (!to) return;
    // A budget of 0 turns joining off, as no non-empty datagram fits it. With a budget of 4000 and
    // records of 1200 bytes, three share a datagram (3600) and the fourth, which would make 4800,
    // starts a new one. Joining works because a DTLS datagram may hold several records.
    const size_t budget = join && on_this_machine(to->remote) ? options.local_datagram_bytes : 0;
    // Starts as null, so nothing is appended to a datagram queued by an earlier call.
    Transmit* open = nullptr;
    for (auto& d : datagrams) {
      if (open && open->bytes.size() + d.size() <= budget) {
        open->bytes.insert(open->bytes.end(), d.begin(), d.end());
        continue;
      }
      transmits.push_back({to->local, to->remote, std::move(d)});
      open = &transmits.back();
    }
  }

  // Moves SCTP packets through DTLS and out; handles SCTP notices.
  void pump(Instant now) {
    if (dtls && sctp) {
      // Sent first and unjoined, so that what DTLS had already queued is not merged with the
      // records written below.
      send_datagrams(dtls->take_datagrams());
      // Handling a notice can make SCTP produce more packets, such as an acknowledgement or a
      // stream reset, so the exchange repeats. The cap of 4 bounds the work per call; a later pump
      // picks up the rest. Notices are handled before the empty test, so they are seen even when
      // there is nothing to send.
      for (int round = 0; round < 4; ++round) {
        auto packets = sctp->take_packets();
        for (auto& p : packets)
          if (auto w = dtls->write(p); !w) fail_with(w.error());
        handle_notices();
        if (packets.empty()) break;
      }
      send_datagrams(dtls->take_datagrams(), true);
    }
    if (dtls) {
      send_datagrams(dtls->take_datagrams());
      // Recomputed on each pump, because any datagram may start, restart or stop the DTLS timer.
      // Leaving an expired deadline in place would make poll_output ask for an immediate wake-up
      // again and again.
      if (auto t = dtls->time_to_timeout())
        dtls_deadline = now + *t;
      else
        dtls_deadline.reset();
    }
  }

  void handle_notices() {
    for (auto& notice : sctp->take_notices()) {
      if (auto* m = std::get_if<sctp::Message>(&notice)) {
        on_message(std::move(*m));
      } else if (auto* r = std::get_if<sctp::StreamsReset>(&notice)) {
        // Collects the streams that still have a channel. If the peer resets 1 and 3 and only 1 is
        // known, one ChannelClosed is emitted and only stream 1 is reset in return. A reset for a
        // channel already erased therefore causes no second event.
        std::vector<uint16_t> ours;
        for (uint16_t id : r->streams) {
          auto it = channels.find(id);
          if (it == channels.end()) continue;
          if (it->second.open) events.emplace_back(ChannelClosed{id});
          channels.erase(it);
          ours.push_back(id);
        }
        // Closing is both directions: reset ours as well.
        if (auto rs = sctp->reset_outgoing(ours); !rs) fail_with(rs.error());
      } else if (std::holds_alternative<sctp::Down>(notice)) {
        for (auto& [id, c] : channels)
          if (c.open) events.emplace_back(ChannelClosed{id});
        channels.clear();
      }
    }
  }

  // Control messages open channels; all others become ChannelData if their stream has a channel,
  // and are dropped if not.
  void on_message(sctp::Message m) {
    if (m.ppid == dcep::kPpidControl) {
      auto decoded = dcep::decode(m.bytes);
      if (!decoded) return;
      auto* open = std::get_if<dcep::Open>(&*decoded);
      // Acknowledgements need no action, and a second open on a stream in use is ignored so that
      // it cannot replace the existing channel.
      if (!open || channels.contains(m.stream)) return;
      Channel c{open->label, open->protocol, {}, true};
      c.send.unordered = open->unordered();
      // The top bit of the type carries the ordering, read above through unordered(); the low 7
      // bits carry the reliability. Type 0x81 is unordered and gives 0x01 here, a limit on
      // retransmissions. Other values leave the channel fully reliable.
      switch (static_cast<uint8_t>(open->channel_type) & 0x7F) {
        case 0x01:
          c.send.limit = sctp::SendOptions::Limit::retransmissions;
          c.send.limit_value = open->reliability;
          break;
        case 0x02:
          c.send.limit = sctp::SendOptions::Limit::milliseconds;
          c.send.limit_value = open->reliability;
          break;
        default:
          break;
      }
      auto ack = dcep::encode_ack();
      // Acknowledged before the channel is registered: if the send fails, no channel and no
      // ChannelOpened event are left behind.
      if (auto s = sctp->send(m.stream, dcep::kPpidControl, ack, {}); !s) {
        fail_with(s.error());
        return;
      }
      channels.emplace(m.stream, c);
      events.emplace_back(ChannelOpened{m.stream, open->label, open->protocol});
      return;
    }
    auto it = channels.find(m.stream);
    if (it == channels.end() || !it->second.open) return;
    switch (m.ppid) {
      case dcep::kPpidBinary:
        events.emplace_back(ChannelData{m.stream, true, std::move(m.bytes)});
        break;
      case dcep::kPpidString:
        events.emplace_back(ChannelData{m.stream, false, std::move(m.bytes)});
        break;
      // The two empty kinds carry a filler byte, since SCTP cannot send a message without data. It
      // is discarded, and the application sees zero bytes.
      case dcep::kPpidBinaryEmpty:
        events.emplace_back(ChannelData{m.stream, true, {}});
        break;
      case dcep::kPpidStringEmpty:
        events.emplace_back(ChannelData{m.stream, false, {}});
        break;
      default:
        break;  // the deprecated partial kinds and unknown ones
    }
  }

  // Reached from the first received record or from the grace timer, whichever comes first; the
  // flag makes the second call a no-op. The deadline is cleared so that poll_output stops waking
  // for it.
  void start_sctp() {
    if (sctp_started || !sctp) return;
    sctp_started = true;
    sctp_start_at.reset();
    if (auto c = sctp->connect(); !c) fail_with(c.error());
  }

  bool is_candidate(const SocketAddr& a) const {
    return std::find(candidates.begin(), candidates.end(), a) != candidates.end();
  }

  Status on_stun(const SocketAddr& source, const SocketAddr& destination, std::span<const uint8_t> bytes,
                 Instant now) {
    auto r = stun::answer_binding_request(bytes, source, ufrag, password, offer.ice_ufrag);
    if (r.outcome == stun::CheckResult::Outcome::ignored)
      return fail(ErrorKind::invalid_argument, "not a connectivity check for this peer");
    // The response goes back over the same two addresses, swapped. It is queued before the outcome
    // is tested, so a refused check is answered too; an ignored one gets no reply.
    transmits.push_back({destination, source, std::move(r.response)});
    if (r.outcome == stun::CheckResult::Outcome::rejected)
      return fail(ErrorKind::permission_denied, "connectivity check refused");
    Pair pair{destination, source};
    // A pair enters the list on its first valid check and stays there, which is what on_dtls
    // relies on to admit traffic.
    if (std::find(checked.begin(), checked.end(), pair) == checked.end()) checked.push_back(pair);
    last_check = now;
    // The first valid pair is taken at once so that there is somewhere to send; after that only a
    // check with use_candidate changes the choice. If the very first check has it set, both
    // connected and completed are emitted, in that order.
    if (r.use_candidate || !selected) selected = pair;
    if (!ice_connected) {
      ice_connected = true;
      events.emplace_back(IceStateChanged{IceState::connected});
    }
    if (r.use_candidate && !ice_completed) {
      ice_completed = true;
      events.emplace_back(IceStateChanged{IceState::completed});
    }
    return {};
  }

  Status on_dtls(const SocketAddr& source, const SocketAddr& destination, std::span<const uint8_t> bytes,
                 Instant now) {
    Pair pair{destination, source};
    // The match covers both addresses and both ports, so a peer whose port changes has to pass a
    // new STUN check before its DTLS is accepted.
    if (std::find(checked.begin(), checked.end(), pair) == checked.end())
      return fail(ErrorKind::permission_denied, "DTLS from an address without a valid check");
    if (!dtls) return fail(ErrorKind::unavailable, "no offer accepted yet");
    dtls_pair = pair;
    bool was_done = dtls->handshake_done();
    if (auto s = dtls->handle_datagram(bytes); !s) {
      // The error is stored and success returned, because the alert must still go out: poll_output
      // hands over the queued datagrams before it reports the failure.
      fail_with(s.error());
      send_datagrams(dtls->take_datagrams());  // the alert
      return {};
    }
    // True for exactly one datagram, the one that completes the handshake, so the association is
    // created once.
    if (!was_done && dtls->handshake_done()) {
      auto a = sctp::Association::create(kLocalSctpPort, offer.sctp_port, options.max_buffered_amount,
                                         options.max_message_size);
      if (!a) {
        fail_with(a.error());
        return {};
      }
      sctp = std::move(*a);
      sctp_start_at = now + kSctpGrace;
    }
    if (sctp) {
      auto records = dtls->take_received();
      // A record from the remote shows that its side is up, so the grace period is cut short.
      // Starting comes before the records are fed in, so the association is already connecting
      // when it sees the first.
      if (!records.empty()) start_sctp();
      for (auto& record : records) sctp->input(record);
    }
    if (dtls->peer_closed() && sctp) {
      // close_notify: the association is over too.
      for (auto& [id, c] : channels)
        if (c.open) events.emplace_back(ChannelClosed{id});
      // Clearing the map keeps a further datagram after the close from emitting the same events
      // again.
      channels.clear();
    }
    pump(now);
    return {};
  }
};

Result<PeerConnection> PeerConnection::create(const PeerOptions& options, Instant now) {
  auto identity = ROVU_TRY(dtls::Identity::generate());
  auto state = std::make_unique<State>(options, std::move(identity));
  // Random unless the options supply them: 8 characters give 48 bits and 24 give 144.
  state->ufrag = options.ice_ufrag.empty() ? random_ice_text(8) : options.ice_ufrag;
  state->password = options.ice_password.empty() ? random_ice_text(24) : options.ice_password;
  state->last_check = now;
  return PeerConnection(std::move(state));
}

PeerConnection::PeerConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because deleting or moving the unique_ptr's State needs the complete type. A
// moved-from connection has a null state_, so it may only be destroyed or assigned to.
PeerConnection::PeerConnection(PeerConnection&&) noexcept = default;
PeerConnection& PeerConnection::operator=(PeerConnection&&) noexcept = default;
PeerConnection::~PeerConnection() = default;

Status PeerConnection::add_host_candidate(const SocketAddr& address) {
  // The answer lists the candidates, so one added later would never reach the remote. Adding the
  // same one twice succeeds without effect.
  if (state_->offered) return fail(ErrorKind::invalid_argument, "candidates come before the offer");
  if (address.port == 0 || is_unspecified(address))
    return fail(ErrorKind::invalid_argument, "a host candidate needs a concrete address and port");
  if (!state_->is_candidate(address)) state_->candidates.push_back(address);
  return {};
}

Result<std::string> PeerConnection::accept_offer(std::string_view text) {
  State& s = *state_;
  if (s.offered) return fail(ErrorKind::unsupported, "an offer was accepted already");
  if (s.candidates.empty()) return fail(ErrorKind::unsupported, "no host candidate to answer with");
  auto parsed = ROVU_TRY(sdp::parse(text));
  auto chosen = ROVU_TRY(sdp::select_data_channel(parsed));
  s.dtls = ROVU_TRY(dtls::Server::create(s.identity, chosen.fingerprints));
  s.offer = chosen;
  // Set only once the DTLS server and the chosen offer are in place, as handle_input lets traffic
  // through from here on.
  s.offered = true;

  sdp::AnswerParams p;
  uint64_t id;
  crypto::random_bytes({reinterpret_cast<uint8_t*>(&id), sizeof id});
  // Leaves 62 random bits, so the id also fits a signed 64-bit integer at the other end.
  p.session_id = id >> 2;
  p.ice_ufrag = s.ufrag;
  p.ice_password = s.password;
  p.fingerprint = s.identity.fingerprint();
  p.candidates = s.candidates;
  p.sctp_port = kLocalSctpPort;
  p.max_message_size = s.options.max_message_size;
  return sdp::build_answer(parsed, chosen, p);
}

Status PeerConnection::handle_input(const SocketAddr& source, const SocketAddr& destination,
                                    std::span<const uint8_t> bytes, Instant now) {
  State& s = *state_;
  if (s.closing) return fail(ErrorKind::unavailable, "the connection is closing");
  if (!s.offered) return fail(ErrorKind::unavailable, "no offer accepted yet");
  // Candidates are matched with their port, so the caller must pass the concrete local address a
  // datagram arrived on, not a wildcard.
  if (!s.is_candidate(destination)) return fail(ErrorKind::invalid_argument, "not sent to a host candidate");
  if (bytes.empty()) return fail(ErrorKind::invalid_argument, "empty datagram");
  // STUN and DTLS share one socket and are told apart by the first byte: STUN messages start with
  // 0 to 3, DTLS records with their content type. A handshake record starts with 22 and
  // application data with 23, so both go to on_dtls; 64 and above match neither.
  uint8_t first = bytes[0];
  if (first <= 3) return s.on_stun(source, destination, bytes, now);
  if (first >= 20 && first <= 63) return s.on_dtls(source, destination, bytes, now);
  return fail(ErrorKind::invalid_argument, "neither STUN nor DTLS");
}

Status PeerConnection::handle_timeout(Instant now) {
  State& s = *state_;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.dtls && s.dtls_deadline && now >= *s.dtls_deadline) {
    if (auto r = s.dtls->handle_timeout(); !r) {
      s.fail_with(r.error());
      return std::unexpected(r.error());
    }
  }
  if (s.sctp_start_at && now >= *s.sctp_start_at) s.start_sctp();
  // The tick is static and serves the stack as a whole, so it can leave packets in other
  // connections' associations; they fetch them in their own poll_output.
  if (s.sctp) sctp::Association::tick(now);
  // Only valid STUN checks move last_check, so DTLS traffic alone does not keep the connection
  // from being reported as disconnected. The flag keeps the event from repeating on later calls.
  if (s.ice_connected && !s.ice_disconnected && now - s.last_check >= s.options.consent_timeout) {
    s.ice_disconnected = true;
    s.events.emplace_back(IceStateChanged{IceState::disconnected});
  }
  s.pump(now);
  return {};
}

// Returns one item per call, in order of urgency: datagrams, then a stored failure, then events,
// then the wake time. Datagrams precede the failure so that a final alert still leaves.
Result<Output> PeerConnection::poll_output(Instant now) {
  State& s = *state_;
  if (!s.transmits.empty()) {
    Transmit t = std::move(s.transmits.front());
    s.transmits.pop_front();
    return Output{std::move(t)};
  }
  if (s.failure) return std::unexpected(*s.failure);
  if (!s.events.empty()) {
    Event e = std::move(s.events.front());
    s.events.pop_front();
    return Output{std::move(e)};
  }
  // Packets the stack produced on another association's tick.
  if (s.sctp && !s.closing) {
    s.pump(now);
    // Recurses at most one level, as one of the queues is now non-empty and the next call returns
    // from it or with the failure.
    if (!s.transmits.empty() || !s.events.empty()) return poll_output(now);
  }
  // The earliest deadline wins. At 100 s with a DTLS deadline of 100.4 s and a live association,
  // the candidates are 160, 100.4 and 100.01, so the caller wakes at 100.01. The final max turns a
  // deadline already past into now.
  Instant next = now + kIdleWake;
  if (s.dtls_deadline) next = std::min(next, *s.dtls_deadline);
  if (s.sctp_start_at) next = std::min(next, *s.sctp_start_at);
  if (s.sctp && !s.closing) next = std::min(next, now + kSctpTick);
  if (s.ice_connected && !s.ice_disconnected) next = std::min(next, s.last_check + s.options.consent_timeout);
  return Output{std::max(next, now)};
}

Result<WriteOutcome> PeerConnection::write(uint16_t channel, std::span<const uint8_t> message) {
  State& s = *state_;
  if (s.failure) return std::unexpected(*s.failure);
  auto it = s.channels.find(channel);
  if (!s.sctp || s.closing || it == s.channels.end() || !it->second.open)
    return fail(ErrorKind::not_found, "no open data channel with that id");
  // A limit of 0 in the offer means no maximum, so this side's buffer size bounds the message
  // instead. The check comes before the send because an oversized message is refused without harm,
  // while an error from send() ends the connection.
  uint64_t limit = s.offer.max_message_size == 0 ? s.options.max_buffered_amount : s.offer.max_message_size;
  if (message.size() > limit)
    return fail(ErrorKind::invalid_argument,
                fmt::format("message of {} bytes exceeds the peer's limit of {}", message.size(), limit));
  // Stands in for an empty message, marked by its own ppid; on_message undoes the same convention
  // on receipt.
  static constexpr uint8_t kEmpty[1] = {0};
  bool empty = message.empty();
  auto sent = s.sctp->send(channel, empty ? dcep::kPpidBinaryEmpty : dcep::kPpidBinary,
                           empty ? std::span<const uint8_t>(kEmpty) : message, it->second.send);
  if (!sent) {
    s.fail_with(sent.error());
    return std::unexpected(sent.error());
  }
  // The packets leave through poll_output.
  return *sent == sctp::Sent::not_now ? WriteOutcome::not_now : WriteOutcome::accepted;
}

std::string PeerConnection::local_fingerprint() const {
  return sdp::format_fingerprint(state_->identity.fingerprint());
}

Status PeerConnection::close() {
  State& s = *state_;
  if (s.closing) return {};
  s.closing = true;
  if (s.sctp) {
    // The order matters: the abort's packets must be encrypted before shutdown() sends
    // close_notify, since nothing after that would be read. Write errors are ignored because the
    // connection is ending either way.
    s.sctp->abort();
    for (auto& p : s.sctp->take_packets())
      if (s.dtls) (void)s.dtls->write(p);
  }
  if (s.dtls) {
    s.dtls->shutdown();
    s.send_datagrams(s.dtls->take_datagrams());
  }
  s.sctp.reset();
  s.channels.clear();
  // Pending events are dropped and no ChannelClosed is emitted: the caller asked for the close.
  // Transmits are kept, as they hold the abort and the close_notify.
  s.events.clear();
  return {};
}

bool PeerConnection::is_closed() const {
  // Turns true only after poll_output has handed out the last datagram, so the caller should keep
  // polling after close() before it drops the socket.
  return state_->closing && state_->transmits.empty();
}

}  // namespace rovuvirod::platform::webrtc
