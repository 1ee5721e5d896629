#include "sctp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace rovuvirod::platform::webrtc::sctp {

using common::ErrorKind;
using common::fail;
using common::Result;
using common::Status;

struct Association::Shared {
  size_t max_message_size = 0;
  std::deque<std::vector<uint8_t>> packets;
  std::deque<Notice> notices;
  // Messages being reassembled, per stream; streams whose message grew too
  // long drop the rest of it.
  std::map<uint16_t, Message> partial;
  std::set<uint16_t> dropping;
  bool up = false;
  // The peer's cumulative TSN as this side last acknowledged it (none
  // before the first SACK).
  std::optional<uint32_t> acknowledged;
  // A stream reset request of the peer, as a packet of its own, held back
  // until `acknowledged` reaches the last TSN it names (see input).
  std::vector<uint8_t> held_reset;
  uint32_t held_until = 0;
};

namespace {

struct Stack {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<Association::Shared>> registry;
  uintptr_t next_id = 1;
  std::optional<std::chrono::steady_clock::time_point> last_tick;
};

// Runs inside stack calls, with the lock held.
int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t);
int on_receive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info,
               int flags, void* ulp);

Stack& stack() {
  static Stack* s = [] {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    // Data channel peers expect neither ASCONF nor AUTH.
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(64 * 1024);
    return new Stack();
  }();
  return *s;
}

std::shared_ptr<Association::Shared> lookup(uintptr_t id) {
  auto& st = stack();
  auto it = st.registry.find(id);
  return it == st.registry.end() ? nullptr : it->second;
}

constexpr size_t kCommonHeader = 12;
constexpr uint8_t kChunkSack = 3;
constexpr uint8_t kChunkReconfig = 130;
constexpr uint16_t kParamOutgoingReset = 13;

uint32_t read32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
uint16_t read16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Serial number arithmetic: whether `a` is `b` or after it.
bool tsn_at_least(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) >= 0;
}

// Each chunk of a packet with its padding, as far as the lengths hold.
template <class F>
void for_each_chunk(std::span<const uint8_t> packet, F f) {
  size_t at = kCommonHeader;
  while (at + 4 <= packet.size()) {
    size_t length = read16(packet, at + 2);
    if (length < 4 || length > packet.size() - at) return;
    size_t padded = std::min((length + 3) & ~size_t{3}, packet.size() - at);
    f(packet.subspan(at, length), packet.subspan(at, padded));
    at += padded;
  }
}

// The common header of `like` followed by `chunks`, with its checksum.
std::vector<uint8_t> make_packet(std::span<const uint8_t> like, std::span<const uint8_t> chunks) {
  std::vector<uint8_t> p(like.begin(), like.begin() + kCommonHeader);
  p.insert(p.end(), chunks.begin(), chunks.end());
  std::fill_n(p.begin() + 8, 4, 0);
  uint32_t crc = usrsctp_crc32c(p.data(), p.size());
  for (int i = 0; i < 4; ++i) p[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
  return p;
}

// The last TSN an outgoing stream reset request in this RE-CONFIG chunk
// waits for, if it has one.
std::optional<uint32_t> reset_request_tsn(std::span<const uint8_t> chunk) {
  size_t at = 4;
  while (at + 4 <= chunk.size()) {
    uint16_t type = read16(chunk, at), length = read16(chunk, at + 2);
    if (length < 4 || length > chunk.size() - at) return std::nullopt;
    if (type == kParamOutgoingReset && length >= 16) return read32(chunk, at + 12);
    at += (length + 3) & ~size_t{3};
  }
  return std::nullopt;
}

int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  if (auto shared = lookup(reinterpret_cast<uintptr_t>(addr))) {
    auto* p = static_cast<const uint8_t*>(buffer);
    std::span<const uint8_t> packet(p, length);
    for_each_chunk(packet, [&](std::span<const uint8_t> chunk, std::span<const uint8_t>) {
      if (chunk[0] == kChunkSack && chunk.size() >= 8) shared->acknowledged = read32(chunk, 4);
    });
    shared->packets.emplace_back(p, p + length);
  }
  return 0;
}

// Feeds the held reset request once what it waits for is acknowledged.
void release_held_reset(uintptr_t id, Association::Shared& s) {
  if (s.held_reset.empty() || !s.acknowledged || !tsn_at_least(*s.acknowledged, s.held_until)) return;
  std::vector<uint8_t> packet = std::exchange(s.held_reset, {});
  usrsctp_conninput(reinterpret_cast<void*>(id), packet.data(), packet.size(), 0);
}

void on_notification(Association::Shared& s, const uint8_t* data, size_t length) {
  if (length < sizeof(sctp_notification::sctp_tlv)) return;
  sctp_notification::sctp_tlv header;
  std::memcpy(&header, data, sizeof header);
  if (header.sn_length > length) return;
  if (header.sn_type == SCTP_ASSOC_CHANGE && length >= sizeof(sctp_assoc_change)) {
    sctp_assoc_change change;
    std::memcpy(&change, data, sizeof change);
    if (change.sac_state == SCTP_COMM_UP || change.sac_state == SCTP_RESTART) {
      if (!s.up) s.notices.emplace_back(Up{});
      s.up = true;
    } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP ||
               change.sac_state == SCTP_CANT_STR_ASSOC) {
      s.up = false;
      s.notices.emplace_back(Down{});
    }
  } else if (header.sn_type == SCTP_SHUTDOWN_EVENT) {
    s.up = false;
    s.notices.emplace_back(Down{});
  } else if (header.sn_type == SCTP_STREAM_RESET_EVENT && length >= sizeof(sctp_stream_reset_event)) {
    sctp_stream_reset_event event;
    std::memcpy(&event, data, sizeof event);
    bool refused = event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
    if (!(event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) || refused) return;
    size_t end = std::min<size_t>(length, event.strreset_length);
    StreamsReset reset;
    for (size_t at = sizeof event; at + 2 <= end; at += 2) {
      uint16_t stream;
      std::memcpy(&stream, data + at, 2);
      reset.streams.push_back(stream);
    }
    s.notices.emplace_back(std::move(reset));
  }
}

int on_receive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info,
               int flags, void* ulp) {
  auto shared = lookup(reinterpret_cast<uintptr_t>(ulp));
  if (!shared) {
    std::free(data);
    return 1;
  }
  Association::Shared& s = *shared;
  if (!data) {
    // The peer shut the association down.
    if (s.up) s.notices.emplace_back(Down{});
    s.up = false;
    return 1;
  }
  auto* bytes = static_cast<const uint8_t*>(data);
  if (flags & MSG_NOTIFICATION) {
    on_notification(s, bytes, length);
  } else {
    uint16_t stream = info.rcv_sid;
    bool end = flags & MSG_EOR;
    if (s.dropping.contains(stream)) {
      if (end) s.dropping.erase(stream);
    } else {
      Message& m = s.partial[stream];
      m.stream = stream;
      m.ppid = ntohl(info.rcv_ppid);
      if (m.bytes.size() + length > s.max_message_size) {
        s.partial.erase(stream);
        if (!end) s.dropping.insert(stream);
      } else {
        m.bytes.insert(m.bytes.end(), bytes, bytes + length);
        if (end) {
          s.notices.emplace_back(std::move(m));
          s.partial.erase(stream);
        }
      }
    }
  }
  std::free(data);
  return 1;
}

template <class T>
bool set_option(struct ::socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, sizeof value) == 0;
}

sockaddr_conn conn_address(uintptr_t id, uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

common::Error stack_error(const char* what) {
  return {ErrorKind::unavailable, std::string("sctp: ") + what + ": " + std::strerror(errno)};
}

}  // namespace

Result<std::unique_ptr<Association>> Association::create(uint16_t local_port, uint16_t remote_port,
                                                         size_t send_buffer, size_t max_message_size) {
  auto& st = stack();
  std::unique_ptr<Association> a(new Association());
  a->local_port_ = local_port;
  a->remote_port_ = remote_port;
  a->shared_ = std::make_shared<Shared>();
  a->shared_->max_message_size = max_message_size;

  std::lock_guard lock(st.mutex);
  a->id_ = st.next_id++;
  st.registry.emplace(a->id_, a->shared_);
  usrsctp_register_address(reinterpret_cast<void*>(a->id_));
  a->socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, on_receive, nullptr, 0,
                              reinterpret_cast<void*>(a->id_));
  if (!a->socket_) return std::unexpected(stack_error("socket"));
  struct ::socket* s = a->socket_;

  linger abort_on_close{1, 0};
  sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  sctp_initmsg init{kStreams, kStreams, 0, 0};
  int on = 1;
  int sndbuf = static_cast<int>(send_buffer);
  int rcvbuf = static_cast<int>(std::max<size_t>(1 << 20, 2 * max_message_size));
  bool ok = usrsctp_set_non_blocking(s, 1) == 0 && set_option(s, SOL_SOCKET, SO_LINGER, abort_on_close) &&
            set_option(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            set_option(s, IPPROTO_SCTP, SCTP_NODELAY, on) &&
            set_option(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
            set_option(s, IPPROTO_SCTP, SCTP_INITMSG, init) && set_option(s, SOL_SOCKET, SO_SNDBUF, sndbuf) &&
            set_option(s, SOL_SOCKET, SO_RCVBUF, rcvbuf);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    ok = ok && set_option(s, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  if (!ok) return std::unexpected(stack_error("socket options"));
  sockaddr_conn local = conn_address(a->id_, local_port);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return std::unexpected(stack_error("bind"));
  return a;
}

Association::~Association() {
  auto& st = stack();
  std::lock_guard lock(st.mutex);
  if (socket_) usrsctp_close(socket_);
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  st.registry.erase(id_);
}

Status Association::connect() {
  auto& st = stack();
  std::lock_guard lock(st.mutex);
  if (!socket_) return fail(ErrorKind::unavailable, "sctp: association closed");
  sockaddr_conn remote = conn_address(id_, remote_port_);
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS)
    return std::unexpected(stack_error("connect"));
  // Packets fit the DTLS link without relying on path MTU discovery.
  sctp_paddrparams params{};
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  params.spp_assoc_id = 0;
  params.spp_pathmtu = kPathMtu;
  params.spp_flags = SPP_PMTUD_DISABLE;
  if (!set_option(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params))
    return std::unexpected(stack_error("path MTU"));
  return {};
}

// A peer may ask to reset a stream before all it sent on the stream has
// arrived; the stack answers "in progress" and is to reset once it has. But
// it looks again only as each message arrives, against the cumulative TSN
// from before that message filled a gap: a request that overtook a lost
// message stays in progress for ever (its retransmissions get the same
// answer) and the channel never closes. Such a request is taken out of its
// packet and fed once this side has acknowledged all it waits for, when the
// stack performs it at once.
void Association::input(std::span<const uint8_t> packet) {
  auto& st = stack();
  std::lock_guard lock(st.mutex);
  if (!socket_) return;
  Shared& s = *shared_;
  std::span<const uint8_t> early;
  for_each_chunk(packet, [&](std::span<const uint8_t> chunk, std::span<const uint8_t> padded) {
    if (chunk[0] != kChunkReconfig || !s.acknowledged) return;
    auto waits_for = reset_request_tsn(chunk);
    if (!waits_for || tsn_at_least(*s.acknowledged, *waits_for)) return;
    early = padded;
    s.held_until = *waits_for;
  });
  if (early.empty()) {
    usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  } else {
    s.held_reset = make_packet(packet, early);  // a retransmission replaces it
    std::vector<uint8_t> rest;
    for_each_chunk(packet, [&](std::span<const uint8_t>, std::span<const uint8_t> padded) {
      if (padded.data() != early.data()) rest.insert(rest.end(), padded.begin(), padded.end());
    });
    if (!rest.empty()) {
      std::vector<uint8_t> others = make_packet(packet, rest);
      usrsctp_conninput(reinterpret_cast<void*>(id_), others.data(), others.size(), 0);
    }
  }
  release_held_reset(id_, s);
}

Result<Sent> Association::send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes,
                               const SendOptions& options) {
  auto& st = stack();
  std::lock_guard lock(st.mutex);
  if (!socket_) return fail(ErrorKind::unavailable, "sctp: association closed");
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (options.unordered ? SCTP_UNORDERED : 0);
  if (options.limit != SendOptions::Limit::none) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy =
        options.limit == SendOptions::Limit::retransmissions ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = options.limit_value;
  }
  ssize_t rc =
      usrsctp_sendv(socket_, bytes.data(), bytes.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (rc < 0) {
    if (errno == EWOULDBLOCK || errno == EAGAIN) return Sent::not_now;
    return std::unexpected(stack_error("send"));
  }
  return Sent::accepted;
}

Status Association::reset_outgoing(std::span<const uint16_t> streams) {
  auto& st = stack();
  std::lock_guard lock(st.mutex);
  if (!socket_ || streams.empty()) return {};
  std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + streams.size() * sizeof(uint16_t));
  auto* r = reinterpret_cast<sctp_reset_streams*>(buf.data());
  r->srs_assoc_id = SCTP_ALL_ASSOC;
  r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  r->srs_number_streams = static_cast<uint16_t>(streams.size());
  std::memcpy(buf.data() + sizeof(sctp_reset_streams), streams.data(), streams.size() * sizeof(uint16_t));
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                         static_cast<socklen_t>(buf.size())) != 0)
    return std::unexpected(stack_error("stream reset"));
  return {};
}

void Association::abort() {
  auto& st = stack();
  std::lock_guard lock(st.mutex);
  if (socket_) usrsctp_close(socket_);
  socket_ = nullptr;
  shared_->up = false;
  shared_->held_reset.clear();
}

std::deque<std::vector<uint8_t>> Association::take_packets() {
  std::lock_guard lock(stack().mutex);
  return std::exchange(shared_->packets, {});
}

std::deque<Notice> Association::take_notices() {
  std::lock_guard lock(stack().mutex);
  return std::exchange(shared_->notices, {});
}

bool Association::up() const {
  std::lock_guard lock(stack().mutex);
  return shared_->up;
}

void Association::tick(std::chrono::steady_clock::time_point now) {
  auto& st = stack();
  std::lock_guard lock(st.mutex);
  if (!st.last_tick || now < *st.last_tick) {
    st.last_tick = now;
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *st.last_tick);
  if (ms.count() <= 0) return;
  usrsctp_handle_timers(static_cast<uint32_t>(std::min<int64_t>(ms.count(), 60000)));
  *st.last_tick += ms;
  // A delayed acknowledgement may have let a held reset request go.
  for (auto& [id, shared] : st.registry) release_held_reset(id, *shared);
}

}  // namespace rovuvirod::platform::webrtc::sctp
