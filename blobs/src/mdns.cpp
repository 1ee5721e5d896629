/*
 * Announces this endpoint by multicast DNS and keeps a table of the other endpoints heard under
 * the same service name. MdnsService::start opens one UDP socket and spawns three coroutines on
 * one strand: receive decodes packets for handle, announce sends a query and then the published
 * addresses at intervals or after a change, and expire drops peers whose lifetime ran out.
 * publish, resolve and subscribe touch the same state from outside the strand, so a mutex guards
 * it. stop says goodbye with a lifetime of zero, then closes the socket and the wake cell, which
 * ends the coroutines.
 */
#include "mdns.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::blobs::mdns {

using common::ErrorKind;
using common::fail;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::discovery";
constexpr size_t kMaxName = 255;
constexpr size_t kMaxLabel = 63;
// Not below kMaxPeers, so that subscribe can queue a full peer table before the receiver has read
// anything.
constexpr size_t kEventCapacity = 1024;
// At this size new peers are ignored until old ones leave; known ones are still updated.
constexpr size_t kMaxPeers = 1024;

// --- writing ---

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Writes each label behind its length and ends with a zero byte, without compression: "a.local"
// becomes 1 "a" 5 "local" 0. Labels are cut at 63 bytes because a length with its top two bits set
// would read as a pointer.
void put_name(std::vector<uint8_t>& out, std::string_view name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const auto label = name.substr(start, std::min(dot - start, kMaxLabel));
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    start = dot + 1;
  }
  out.push_back(0);
}

// --- reading ---

struct Reader {
  std::span<const uint8_t> in;
  size_t pos = 0;

  bool has(size_t n) const { return in.size() - pos >= n; }
  common::Result<uint16_t> u16() {
    if (!has(2)) return truncated();
    const uint16_t v = static_cast<uint16_t>(in[pos] << 8 | in[pos + 1]);
    pos += 2;
    return v;
  }
  common::Result<uint32_t> u32() {
    auto hi = u16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u16();
    if (!lo) return std::unexpected(lo.error());
    return static_cast<uint32_t>(*hi) << 16 | *lo;
  }
  static std::unexpected<common::Error> truncated() {
    return fail(ErrorKind::corrupt, "mDNS packet cut short");
  }

  // A name at `at` (following pointers, each strictly backwards); `end` is
  // where the name ends in place.
  common::Result<std::string> name_at(size_t at, size_t* end) const {
    std::string out;
    size_t p = at;
    // Each jump lowers the limit to its target, and labels read after a jump do not raise it
    // again, so a chain of pointers cannot loop. A name at 12 made of label "a" and a pointer to
    // 12 jumps once; the second time 12 is no longer below the limit and the name is refused.
    size_t limit = at;  // a pointer must point before the label it comes from
    bool jumped = false;
    // Labels and pointers both count as steps.
    for (int steps = 0; steps < 128; ++steps) {
      if (p >= in.size()) return truncated();
      const uint8_t len = in[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= in.size()) return truncated();
        // The low 14 bits are an offset from the start of the packet, so `in` has to begin there:
        // C0 0C points to 12.
        const size_t target = static_cast<size_t>(len & 0x3F) << 8 | in[p + 1];
        if (target >= limit) return fail(ErrorKind::corrupt, "mDNS name pointer does not point backwards");
        // In place, the name ends behind its first pointer; later jumps must not change that.
        if (!jumped && end) *end = p + 2;
        jumped = true;
        limit = target;
        p = target;
        continue;
      }
      if (len & 0xC0) return fail(ErrorKind::corrupt, "mDNS name with an unknown label type");
      if (len == 0) {
        if (!jumped && end) *end = p + 1;
        return out;
      }
      if (p + 1 + len > in.size()) return truncated();
      const std::string_view label(reinterpret_cast<const char*>(in.data() + p + 1), len);
      // Names are kept dotted: a label with a dot of its own would read as two.
      if (label.find('.') != std::string_view::npos) return fail(ErrorKind::corrupt, "mDNS label with a dot");
      if (!out.empty()) out.push_back('.');
      out.append(label);
      // Counted on the dotted text and after each label, so a long name is refused before it grows
      // further.
      if (out.size() > kMaxName) return fail(ErrorKind::corrupt, "mDNS name too long");
      p += 1 + len;
      if (!jumped) limit = p;
    }
    return fail(ErrorKind::corrupt, "mDNS name with too many pointers");
  }
  // `pos` moves only when the name was read whole.
  common::Result<std::string> name() {
    size_t end = pos;
    auto n = name_at(pos, &end);
    if (n) pos = end;
    return n;
  }
};

// DNS names compare without regard to ASCII case; decode lowers each name once so that the rest of
// the code can use ==.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::vector<uint8_t> encode(const Message& m) {
  std::vector<uint8_t> out;
  put16(out, m.id);
  // The top bit marks a response; decode reads it back with 0x8000.
  put16(out, m.response ? 0x8400 : 0);
  put16(out, static_cast<uint16_t>(m.questions.size()));
  put16(out, static_cast<uint16_t>(m.answers.size()));
  // The two remaining sections are always sent empty.
  put16(out, 0);
  put16(out, 0);
  for (const auto& q : m.questions) {
    put_name(out, q.name);
    put16(out, q.type);
    put16(out, q.klass);
  }
  for (const auto& r : m.answers) {
    put_name(out, r.name);
    put16(out, r.type);
    // The top bit of the class carries the cache-flush mark, which decode splits off again.
    put16(out, static_cast<uint16_t>(r.klass | (r.cache_flush ? 0x8000 : 0)));
    put32(out, r.ttl);
    // Built apart from the packet, because the length has to be written before the data.
    std::vector<uint8_t> data;
    if (r.type == kTypePtr) {
      put_name(data, r.ptr);
    } else if (r.type == kTypeTxt) {
      for (const auto& s : r.txt) {
        // The length of a TXT string is one byte, so longer text is cut at 255.
        const size_t n = std::min<size_t>(s.size(), 255);
        data.push_back(static_cast<uint8_t>(n));
        data.insert(data.end(), s.begin(), s.begin() + static_cast<ptrdiff_t>(n));
      }
      // A TXT record must hold at least one string, if only an empty one; decode skips empty
      // strings, so the list comes back empty.
      if (r.txt.empty()) data.push_back(0);
    } else {
      data = r.rdata;
    }
    put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// Turns a packet into a message or refuses it whole; nothing of a half-read packet reaches the
// caller. Names come back in lower case.
common::Result<Message> decode(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacket) return fail(ErrorKind::resource_exhausted, "mDNS packet too large");
  Reader r{packet};
  Message m;
  auto id = r.u16();
  auto flags = r.u16();
  auto qd = r.u16();
  auto an = r.u16();
  auto ns = r.u16();
  auto ar = r.u16();
  // Checking the last of the six reads is enough, since after one has failed the later ones fail
  // as well. The reads below rely on the same rule.
  if (!ar) return std::unexpected(ar.error());
  m.id = *id;
  m.response = (*flags & 0x8000) != 0;
  if ((*flags & 0x7800) != 0) return fail(ErrorKind::unsupported, "mDNS packet with another opcode");
  // The three record sections are read into one list, so a TXT record sent as an additional one is
  // found like an answer.
  const size_t records = size_t{*an} + *ns + *ar;
  // The counts are the sender's claim, so they are limited before the loops run on them.
  if (*qd + records > kMaxRecords)
    return fail(ErrorKind::resource_exhausted, "mDNS packet with too many records");
  for (uint16_t i = 0; i < *qd; ++i) {
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    auto type = r.u16();
    auto klass = r.u16();
    if (!klass) return std::unexpected(klass.error());
    m.questions.push_back({lower(std::move(*name)), *type, static_cast<uint16_t>(*klass & 0x7FFF)});
  }
  for (size_t i = 0; i < records; ++i) {
    Record rec;
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    rec.name = lower(std::move(*name));
    auto type = r.u16();
    auto klass = r.u16();
    auto ttl = r.u32();
    auto length = r.u16();
    if (!length) return std::unexpected(length.error());
    rec.type = *type;
    rec.klass = static_cast<uint16_t>(*klass & 0x7FFF);
    rec.cache_flush = (*klass & 0x8000) != 0;
    rec.ttl = *ttl;
    // From here on `end` lies within the packet, which the copies and spans below depend on.
    if (!r.has(*length)) return Reader::truncated();
    const size_t start = r.pos;
    const size_t end = start + *length;
    if (rec.type == kTypePtr) {
      size_t name_end = start;
      // The reader keeps the packet's start, so that pointers to earlier names still work, but
      // stops at the end of this record, so that the name cannot run into the next one.
      Reader bounded{packet.first(end)};
      auto target = bounded.name_at(start, &name_end);
      if (!target) return std::unexpected(target.error());
      rec.ptr = lower(std::move(*target));
    } else if (rec.type == kTypeTxt) {
      size_t p = start;
      while (p < end) {
        const size_t n = packet[p];
        // A string may not reach past its own record, even when the packet goes on.
        if (p + 1 + n > end) return Reader::truncated();
        if (n > 0) rec.txt.emplace_back(reinterpret_cast<const char*>(packet.data() + p + 1), n);
        p += 1 + n;
      }
    } else {
      rec.rdata.assign(packet.begin() + static_cast<ptrdiff_t>(start),
                       packet.begin() + static_cast<ptrdiff_t>(end));
    }
    // Set from the stated length and not from what was parsed, so bytes left over behind a PTR
    // name are skipped.
    r.pos = end;
    m.answers.push_back(std::move(rec));
  }
  return m;
}

// For the service "x" this gives "_x._udp.local".
std::string service_domain(std::string_view service) {
  return fmt::format("_{}._udp.local", service);
}

// The id is the first label: 32 bytes take at most 56 base32 characters, which stays below the 63
// of a label.
std::string instance_name(const EndpointId& id, std::string_view service) {
  return common::base32_encode(id) + "." + service_domain(service);
}

// The inverse of instance_name. Gives nothing for another service's name, an empty first part, bad
// base32 or an id that is not 32 bytes long.
std::optional<EndpointId> instance_id(std::string_view name, std::string_view service) {
  const std::string suffix = "." + service_domain(service);
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  auto bytes = common::base32_decode(lower(std::string(name.substr(0, name.size() - suffix.size()))));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  EndpointId id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// One "addr=" string per direct address and one "relay=" string per relay. With its prefix a relay
// of 240 bytes takes 246, within the 255 that encode keeps; a longer one is left out rather than
// sent cut off.
std::vector<std::string> txt_of(const endpoint_setup::AddressInfo& info) {
  std::vector<std::string> out;
  for (const auto& d : info.direct) out.push_back("addr=" + endpoint_setup::address_text(d));
  for (const auto& r : info.relays)
    if (r.size() <= 240) out.push_back("relay=" + r);
  return out;
}

// Reads back what txt_of writes. Unknown keys and addresses that do not parse are skipped, so one
// bad string does not cost the others.
endpoint_setup::AddressInfo info_of(const std::vector<std::string>& txt) {
  endpoint_setup::AddressInfo info;
  for (const auto& s : txt) {
    if (s.starts_with("addr=")) {
      if (auto a = endpoint_setup::parse_socket_address(std::string_view(s).substr(5)))
        info.direct.push_back(*a);
    } else if (s.starts_with("relay=")) {
      info.relays.push_back(s.substr(6));
    }
  }
  return info;
}

// --- the service ---

struct MdnsService::Impl : std::enable_shared_from_this<MdnsService::Impl> {
  Impl(asio::any_io_executor e, EndpointId id, std::string name, MdnsOptions o)
      : strand(asio::make_strand(e)),
        socket(strand),
        self(id),
        service(std::move(name)),
        domain(service_domain(service)),
        instance(instance_name(id, service)),
        options(o) {}

  asio::strand<asio::any_io_executor> strand;
  asio::ip::udp::socket socket;
  // Set before the coroutines start and not changed afterwards, so the strand reads it without the
  // mutex.
  std::vector<asio::ip::address_v4> interfaces;
  EndpointId self;
  // The order matters: members are initialised as declared, and domain and instance are built from
  // service.
  std::string service, domain, instance;
  MdnsOptions options;

  // Guards stopped, published, peers and events. It is not recursive, so announcement() must not
  // be called while it is held.
  mutable std::mutex mu;
  bool stopped = false;
  endpoint_setup::AddressInfo published;
  struct Peer {
    endpoint_setup::AddressInfo info;
    std::chrono::steady_clock::time_point expires;
  };
  std::map<EndpointId, Peer> peers;
  common::async::Sender<DiscoveryEvent> events;
  // Counts the changes made by publish; closing it tells announce and expire to end.
  std::shared_ptr<common::async::WatchCell<uint64_t>> wake =
      std::make_shared<common::async::WatchCell<uint64_t>>(0);

  // The PTR record leads from the service to this instance and the TXT record carries its
  // addresses. A ttl of 0 makes it the goodbye that handle() takes as a removal.
  Message announcement(uint32_t ttl) const {
    Message m;
    m.response = true;
    Record ptr;
    ptr.name = domain;
    ptr.type = kTypePtr;
    ptr.ttl = ttl;
    ptr.ptr = instance;
    Record txt;
    txt.name = instance;
    txt.type = kTypeTxt;
    txt.cache_flush = true;
    txt.ttl = ttl;
    {
      std::lock_guard l(mu);
      txt.txt = txt_of(published);
    }
    m.answers = {std::move(ptr), std::move(txt)};
    return m;
  }

  // Sends on every interface; failures are left to the next round.
  void send(const Message& m) {
    const auto bytes = encode(m);
    const asio::ip::udp::endpoint group(asio::ip::make_address_v4(std::string(kGroup)), options.port);
    for (const auto& a : interfaces) {
      std::error_code ec;
      socket.set_option(asio::ip::multicast::outbound_interface(a), ec);
      if (!ec) socket.send_to(asio::buffer(bytes), group, 0, ec);
      if (ec) ROVU_LOG_DEBUG(kTarget, fmt::format("mDNS send on {} failed: {}", a.to_string(), ec.message()));
    }
  }

  // The result of the send is discarded, so a subscriber that does not keep up cannot hold back
  // the strand.
  void emit(DiscoveryEvent e) {
    if (events) (void)events.try_send(e);
  }

  // Answers questions about the service first, then takes in the peers a response names.
  void handle(const Message& m) {
    bool answer = false;
    for (const auto& q : m.questions)
      if (q.name == domain && (q.type == kTypePtr || q.type == 255)) answer = true;
    // Has to come before the lock below, because announcement() takes the same mutex.
    if (answer) send(announcement(options.ttl_seconds));
    if (!m.response) return;
    // Collected first, since a TXT record may stand before or after the PTR record that needs it.
    // The pointers lead into `m`, which outlives the map.
    std::map<std::string, const Record*> txts;
    for (const auto& r : m.answers)
      if (r.type == kTypeTxt) txts[r.name] = &r;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard l(mu);
    for (const auto& r : m.answers) {
      if (r.type != kTypePtr || r.name != domain) continue;
      auto id = instance_id(r.ptr, service);
      // Multicast loopback is on, so our own announcements arrive here too.
      if (!id || *id == self) continue;
      // A goodbye: the peer leaves at once, and the event is sent only if it was known.
      if (r.ttl == 0) {
        if (peers.erase(*id)) emit({DiscoveryEvent::Kind::expired, *id, {}});
        continue;
      }
      auto txt = txts.find(r.ptr);
      endpoint_setup::AddressInfo info =
          txt != txts.end() ? info_of(txt->second->txt) : endpoint_setup::AddressInfo{};
      auto it = peers.find(*id);
      if (it == peers.end() && peers.size() >= kMaxPeers) continue;
      // The peer's own lifetime counts up to 4500 seconds: 120 stays 120, while 86400 becomes
      // 4500, so a peer that vanished does not stay for a day.
      const auto expires = now + std::chrono::seconds(std::min<uint32_t>(r.ttl, 4500));
      // An event goes out for a new peer or for changed addresses; a plain repeat only extends the
      // lifetime.
      if (it == peers.end() || !(it->second.info == info)) {
        peers[*id] = {info, expires};
        emit({DiscoveryEvent::Kind::discovered, *id, info});
      } else {
        it->second.expires = expires;
      }
    }
  }

  static asio::awaitable<void> receive(std::shared_ptr<Impl> self) {
    // One byte more than allowed: a longer datagram is cut to kMaxPacket + 1 bytes, which decode
    // refuses, instead of passing for a complete packet.
    std::vector<uint8_t> buf(kMaxPacket + 1);
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const size_t n = co_await self->socket.async_receive_from(
          asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      // Closing the socket in stop() ends the loop here.
      if (ec == asio::error::operation_aborted || !self->socket.is_open()) co_return;
      if (ec) continue;
      auto m = decode(std::span<const uint8_t>(buf.data(), n));
      if (!m) {
        ROVU_LOG_DEBUG(kTarget, fmt::format("mDNS packet from {} refused: {}", from.address().to_string(),
                                            m.error().message));
        // A packet that does not decode is dropped and the loop goes on.
        continue;
      }
      self->handle(*m);
    }
  }

  static asio::awaitable<void> announce(std::shared_ptr<Impl> self) {
    // A query first, so that the others answer at once.
    Message query;
    query.questions.push_back({self->domain, kTypePtr, kClassIn});
    self->send(query);
    for (;;) {
      {
        std::lock_guard l(self->mu);
        if (self->stopped) co_return;
      }
      // Read before sending, so that a publish during the send counts as a change and is announced
      // without waiting for the interval.
      const uint64_t seen = self->wake->version();
      self->send(self->announcement(self->options.ttl_seconds));
      asio::steady_timer timer(self->strand, self->options.announce_interval);
      auto ticking = timer.async_wait(asio::use_awaitable);
      auto woken = self->wake->changed(seen);
      auto first = co_await (std::move(ticking) || std::move(woken));
      // Index 1 is the wake cell, and false from it means that it was closed. A timer tick or a
      // publish leads to the next round.
      if (first.index() == 1 && !std::get<1>(first)) co_return;
    }
  }

  static asio::awaitable<void> expire(std::shared_ptr<Impl> self) {
    for (;;) {
      // The stop closes the wake cell, which ends the wait at once.
      const uint64_t seen = self->wake->version();
      asio::steady_timer timer(self->strand, self->options.expiry_check);
      auto ticking = timer.async_wait(asio::use_awaitable);
      auto woken = self->wake->changed(seen);
      auto first = co_await (std::move(ticking) || std::move(woken));
      if (first.index() == 1 && !std::get<1>(first)) co_return;
      // Taken after the wait, so the mutex is never held while the coroutine is suspended.
      std::lock_guard l(self->mu);
      if (self->stopped) co_return;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = self->peers.begin(); it != self->peers.end();) {
        if (it->second.expires > now) {
          ++it;
          continue;
        }
        // Sent before the erase, which destroys the id the iterator points to.
        self->emit({DiscoveryEvent::Kind::expired, it->first, {}});
        it = self->peers.erase(it);
      }
    }
  }
};

namespace {

// The IPv4 addresses of interfaces that are up, can multicast and are not loopback, each listed
// once. A failed lookup gives an empty list, which start reports as unavailable.
std::vector<asio::ip::address_v4> multicast_interfaces() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null pointer here, so this test has to come first.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

common::Result<std::shared_ptr<MdnsService>> MdnsService::start(asio::any_io_executor ex, EndpointId self,
                                                                std::string service, MdnsOptions options) {
  auto impl = std::make_shared<Impl>(ex, self, std::move(service), options);
  impl->interfaces = multicast_interfaces();
  if (impl->interfaces.empty()) return fail(ErrorKind::unavailable, "no network interface can multicast");
  std::error_code ec;
  auto& s = impl->socket;
  s.open(asio::ip::udp::v4(), ec);
  // Both options must be set before the bind; they allow several sockets on this host to share the
  // port. Each step runs only if the ones before it succeeded, so `ec` keeps the first failure.
  if (!ec) s.set_option(asio::ip::udp::socket::reuse_address(true), ec);
  if (!ec) {
    const int one = 1;
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec = std::error_code(errno, std::system_category());
  }
  if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), options.port), ec);
  if (!ec) s.set_option(asio::ip::multicast::hops(255), ec);
  // Lets other processes on this host hear the announcements.
  if (!ec) s.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) return fail(common::kind_from_errno(ec.value()), fmt::format("mDNS socket: {}", ec.message()));
  const auto group = asio::ip::make_address_v4(std::string(kGroup));
  std::vector<asio::ip::address_v4> joined;
  // One interface that cannot join does not stop the others. start fails only when none could,
  // with the error of the last attempt.
  for (const auto& a : impl->interfaces) {
    s.set_option(asio::ip::multicast::join_group(group, a), ec);
    if (!ec) joined.push_back(a);
  }
  if (joined.empty())
    return fail(ErrorKind::unavailable, fmt::format("mDNS cannot join {}: {}", kGroup, ec.message()));
  // Sending is limited to the interfaces that joined, where answers can be heard.
  impl->interfaces = std::move(joined);
  asio::co_spawn(impl->strand, Impl::receive(impl), asio::detached);
  asio::co_spawn(impl->strand, Impl::announce(impl), asio::detached);
  asio::co_spawn(impl->strand, Impl::expire(impl), asio::detached);
  return std::shared_ptr<MdnsService>(new MdnsService(std::move(impl)));
}

MdnsService::~MdnsService() {
  stop();
}

void MdnsService::publish(const endpoint_setup::AddressInfo& info) {
  {
    std::lock_guard l(impl_->mu);
    // Publishing the same addresses again sends nothing.
    if (impl_->published == info) return;
    impl_->published = info;
  }
  // Wakes announce, which sends the new addresses at once; the mutex has been released by then.
  impl_->wake->modify([](uint64_t& v) { ++v; });
}

// Returns a copy of what was last heard, or nothing for a peer that is unknown, expired or gone.
std::optional<endpoint_setup::AddressInfo> MdnsService::resolve(const EndpointId& id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->peers.find(id);
  if (it == impl_->peers.end()) return std::nullopt;
  return it->second.info;
}

common::async::Receiver<DiscoveryEvent> MdnsService::subscribe() {
  auto ends = common::async::channel<DiscoveryEvent>(kEventCapacity);
  // Held through the replay below, so that no live event can slip in between the known peers.
  std::lock_guard l(impl_->mu);
  if (impl_->stopped) return std::move(ends.second);  // the sender goes with `ends`: the stream is over
  // There is one sender: a later subscriber takes the place of the earlier one.
  impl_->events = std::move(ends.first);
  // What was found before anyone listened (the service runs from start()
  // on) is news to the subscriber.
  for (const auto& [id, peer] : impl_->peers) {
    DiscoveryEvent known{DiscoveryEvent::Kind::discovered, id, peer.info};
    (void)impl_->events.try_send(known);
  }
  return std::move(ends.second);
}

// Only the first call does the work, so the destructor may follow an explicit stop.
void MdnsService::stop() {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->stopped) return;
    // The lock ends with this block because dispatch may run the handler right here, and the
    // handler takes the mutex again.
    impl_->stopped = true;
  }
  // The goodbye and the close run on the strand, after whatever it is doing.
  auto impl = impl_;
  // The handler holds its own reference to the state, so it can run after the service object is
  // gone.
  asio::dispatch(impl->strand, [impl] {
    // Must come before the close, as it needs the open socket. The lifetime of 0 lets peers drop
    // this endpoint now instead of waiting for its expiry.
    impl->send(impl->announcement(0));
    std::error_code ignored;
    impl->socket.close(ignored);
    impl->wake->close();
    std::lock_guard l(impl->mu);
    impl->events.reset();
    impl->peers.clear();
  });
}

}  // namespace rovuvirod::blobs::mdns
