/*
 * Runs a peer-to-peer endpoint over TCP, dialling and accepting connections directly or through a
 * relay. A dialled socket goes straight to establish, which does the TLS handshake and starts the
 * multiplexer; an accepted one is sorted by classify or joined by accept_relayed, then queued
 * until Incoming::accept takes it to establish as well. Tasks share Endpoint::Impl: tables and
 * queues sit behind one mutex, acceptors and the home relay session on one strand. A relayed
 * connection can later move to a direct socket, admitted by a token both ends export from TLS.
 * Bind must finish identity, TLS context and listeners before start spawns the loops.
 */
#include "rovuvirod/platform/endpoint.h"

#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "mux.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/crypto/ed25519.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/relay_protocol.h"
#include "tls.h"
#include "waiting.h"

namespace rovuvirod::platform::transport {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using common::ErrorKind;
using common::fail;

namespace {

constexpr std::string_view kLogTarget = "platform::transport";
// A new TCP connection that carries an existing connection's bytes opens
// with this and the connection's attach token.
constexpr std::array<uint8_t, 8> kAttachMagic = {'R', 'V', 'A', 'T', 'T', 'A', 'C', 'H'};
// Both ends must export under the same text: a peer built with another label derives another
// token, and its attach request finds no entry.
constexpr std::string_view kAttachLabel = "rovuvirod transport carrier attach v1";
// Attempts queued for Endpoint::accept. With 64 waiting, enqueue drops the next one instead of
// letting a slow caller grow the queue.
constexpr size_t kMaxPendingIncoming = 64;
// TCP connections whose first bytes are awaited at once, from all hosts and
// from one, and how long they may take to send them: a dialler sends them
// the moment it is connected.
constexpr size_t kMaxUnclassified = 256;
// At 16 places per host, it takes at least 16 hosts to fill all 256, so one host alone cannot push
// out the others.
constexpr size_t kMaxUnclassifiedPerHost = 16;
// An upper bound: classify uses the endpoint's handshake timeout instead when that is shorter.
constexpr std::chrono::milliseconds kClassifyDeadline{3000};
// The first TLS record: its header, and the most a record may carry.
constexpr size_t kRecordHeader = 5;
// The TLS content type of a handshake record, which is what a ClientHello arrives in.
constexpr uint8_t kHandshakeRecord = 0x16;
constexpr size_t kMaxRecordBody = size_t{1} << 14;
// Once this many accepted connections have been open at once and half of
// them have ended, the memory they left in the allocator is given back.
constexpr size_t kTrimAfterBurst = 64;
// Time for the ended connections' remaining frees to happen before the allocator is trimmed.
constexpr auto kTrimDelay = std::chrono::seconds(1);
// Cap for the doubling delay between the direct dials of go_direct.
constexpr auto kMaxRetryInterval = std::chrono::seconds(60);
// Failed registration rounds wait 1, 2, 4, 8, 16 and then 30 seconds; a successful registration
// starts the row again at 1.
constexpr auto kRelayRetryFirst = std::chrono::seconds(1);
constexpr auto kRelayRetryMax = std::chrono::seconds(30);

using Token = std::array<uint8_t, 32>;

// Where a connection comes from, for its share of the places: an IPv4
// address, or the /64 of an IPv6 one (a host may hold a whole /64).
using HostKey = std::array<uint8_t, 16>;

// An IPv4 address and its IPv6-mapped form give the same key, so a host is counted once whichever
// way it arrives. Bytes 8 to 15 are cleared for real IPv6 addresses only: a mapped address keeps
// its IPv4 part in bytes 12 to 15, and clearing those would make all IPv4 hosts share one key.
HostKey host_of(const asio::ip::address& a) {
  const auto v6 = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
  HostKey key = v6.to_bytes();
  if (!v6.is_v4_mapped()) std::fill(key.begin() + 8, key.end(), uint8_t{0});
  return key;
}

// A connection whose first bytes are awaited.
struct Waiting {
  HostKey host;
  asio::strand<asio::any_io_executor> strand;  // its task's; closing it there ends the task
  // Moved out by classify once the first bytes are known; until then a pending read uses it, so
  // other tasks close it through the strand.
  tcp::socket socket;
  // Set by admit and used as the key in `unclassified`, so that leave can find exactly this entry.
  uint64_t arrival = 0;
};

// IPv6 addresses are bracketed so that the port's colon cannot be read as part of the address. A
// mapped IPv4 address is printed in plain IPv4 form, the same text an IPv4 socket would give.
std::string address_text(const tcp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) return fmt::format("[{}]:{}", a.to_string(), e.port());
  if (a.is_v6())
    return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string(),
                       e.port());
  return fmt::format("{}:{}", a.to_string(), e.port());
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The first 32 bytes both ends of a connection export under the attach
// label; it admits one move of the connection to another carrier.
std::optional<Token> attach_token(const tls::TlsLink& link) {
  // The 32 bytes asked for fill a Token exactly. A failed export yields no token, which just means
  // that the connection stays on the carrier it has.
  auto bytes = link.export_keying_material(bytes_of(kAttachLabel), {}, 32);
  if (!bytes) return std::nullopt;
  Token t;
  std::copy(bytes->begin(), bytes->end(), t.begin());
  return t;
}

// A TCP connection within `timeout`.
asio::awaitable<common::Result<tcp::socket>> tcp_connect(asio::any_io_executor ex, tcp::endpoint to,
                                                         std::chrono::milliseconds timeout) {
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, timeout);
  std::error_code ec;
  // The error goes into `ec` instead of being thrown. A throwing operand would not end the ||
  // below, so a refused connection would still wait for the whole timeout.
  auto connecting = socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  auto waiting = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(connecting) || std::move(waiting));
  // Index 1 means that the timer won and the connect was cancelled; this is tested first because
  // `ec` then tells only of the cancellation.
  if (first.index() == 1)
    co_return fail(ErrorKind::timeout, "no answer within " + std::to_string(timeout.count()) + " ms");
  if (ec) co_return fail(common::kind_from_errno(ec.value()), ec.message());
  co_return std::move(socket);
}

// The addresses of a relay URL; only IP literals and localhost are taken
// without a lookup.
asio::awaitable<common::Result<std::vector<tcp::endpoint>>> relay_endpoints(asio::any_io_executor ex,
                                                                            std::string_view url) {
  // The parse copies the host out of `url`, so the view is not needed after this line, however
  // long the lookup takes.
  auto parsed = relay::parse_relay_url(url);
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  std::error_code ec;
  // A failure here is no error: it just means that the host is a name and not an IP literal.
  auto ip = asio::ip::make_address(parsed->host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, parsed->port)};
  // Answered as IPv4 loopback without asking the resolver.
  if (parsed->host == "localhost") {
    co_return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v4::loopback(), parsed->port)};
  }
  tcp::resolver resolver(ex);
  const std::string port = std::to_string(parsed->port);
  auto found =
      co_await resolver.async_resolve(parsed->host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return fail(ErrorKind::unavailable, fmt::format("relay host {}: {}", parsed->host, ec.message()));
  // The resolver's order is kept, and callers try the addresses in that order.
  std::vector<tcp::endpoint> out;
  for (const auto& entry : found) out.push_back(entry.endpoint());
  co_return out;
}

asio::awaitable<common::Status> send_message(tcp::socket& socket, const relay::Message& m) {
  // The buffer lives in the coroutine frame, so it outlasts the asynchronous write that reads from
  // it.
  std::vector<uint8_t> out;
  relay::encode(out, m);
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ErrorKind::unavailable, "relay: " + ec.message());
  co_return common::Status{};
}

// One relay message, read exactly: nothing behind it is taken from the
// socket, since the bytes after a READY belong to the joined connection.
asio::awaitable<common::Result<relay::Message>> read_message(tcp::socket& socket) {
  // The fixed header: one byte of type and two of length.
  std::vector<uint8_t> buf(3);
  std::error_code ec;
  co_await asio::async_read(socket, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return fail(ErrorKind::unavailable,
                   ec == asio::error::eof ? "relay closed the connection" : "relay: " + ec.message());
  // Big-endian, so the length bytes 0x01 0x2C mean a payload of 300 bytes.
  const size_t length = (size_t{buf[1]} << 8) | buf[2];
  // Above the cap nothing more is read or allocated, and decode gets the header alone to reject. A
  // length of 0, as in READY, makes the second read complete at once.
  if (length <= relay::kMaxPayload) {
    buf.resize(3 + length);
    co_await asio::async_read(socket, asio::buffer(buf.data() + 3, length),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ErrorKind::unavailable, "relay: " + ec.message());
  }
  relay::Decoded d = relay::decode(buf);
  // Both need_more and error end here as corrupt. The read above took as many bytes as the header
  // promised, so waiting for more would not help.
  if (d.status != relay::Decoded::Status::message) {
    co_return fail(ErrorKind::corrupt,
                   "relay: " + (d.error.empty() ? std::string("truncated message") : d.error));
  }
  co_return std::move(d.message);
}

// Until `ready` (with its own time limit) or `timeout`, whichever first.
template <class T>
asio::awaitable<common::Result<T>> within(std::chrono::milliseconds timeout,
                                          asio::awaitable<common::Result<T>> task) {
  // Uses the executor of the calling coroutine, so inside establish the timer runs on the
  // connection's own strand.
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto waiting = timer.async_wait(asio::use_awaitable);
  // The || returns after both operands have ended, the loser by cancellation. So once this call
  // returns, a timed-out task no longer touches the socket its caller lent it.
  auto first = co_await (std::move(task) || std::move(waiting));
  if (first.index() == 1) co_return fail(ErrorKind::timeout, "timed out");
  // The task's own result, failures included: tasks return their errors instead of throwing them,
  // so a failure ends the wait at once too.
  co_return std::get<0>(std::move(first));
}

void give_back_freed_memory() {
#if defined(__GLIBC__)
  // The argument is the spare room to keep at the top of the heap: none.
  malloc_trim(0);
#endif
}

std::vector<TransportAddr> interface_addresses(const tcp::endpoint& bound) {
  std::vector<TransportAddr> out;
  // A socket bound to one address can be reached at that address alone, so no interface is looked
  // at. A wildcard address is replaced by the addresses of the interfaces that are up, each with
  // the bound port.
  if (!bound.address().is_unspecified()) {
    out.push_back({TransportAddr::Kind::ip, address_text(bound)});
    return out;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // The list can hold interfaces without an address, whose ifa_addr is null.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (bound.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      // The kernel gives the address in network byte order, while asio's integer constructor takes
      // host order.
      asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
      out.push_back({TransportAddr::Kind::ip, address_text(tcp::endpoint(a, bound.port()))});
    } else if (bound.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      asio::ip::address_v6 a(b);
      // A link-local address means nothing to a peer without the interface it belongs to, so it is
      // not announced.
      if (a.is_link_local()) continue;
      out.push_back({TransportAddr::Kind::ip, address_text(tcp::endpoint(a, bound.port()))});
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// --- secret key ---

common::Result<SecretKey> load_or_create_secret_key(const std::filesystem::path& path) {
  // The cap of 64 lies above the 32 bytes of a key, so that a file slightly too long is read and
  // caught by the exact size check instead of passing as a key.
  auto read = platform::file::read_file(path, 64);
  if (read) {
    if (read->size() != 32) {
      return fail(ErrorKind::invalid_argument,
                  fmt::format("bad secret key file length at {}", path.string()));
    }
    SecretKey key;
    std::memcpy(key.data(), read->data(), 32);
    // Clears the second copy of the key, so that the returned value is the one left by this
    // function.
    crypto::wipe(read->data(), read->size());
    return key;
  }
  if (read.error().kind == ErrorKind::resource_exhausted)
    return fail(ErrorKind::invalid_argument, fmt::format("bad secret key file length at {}", path.string()));
  // A key that exists but cannot be read is still the device's identity:
  // replacing it would give the device a new endpoint id.
  if (read.error().kind != ErrorKind::not_found)
    return fail(read.error().kind,
                fmt::format("cannot read secret key file {}: {}", path.string(), read.error().message));
  // Reached when the file was not found, and in no other case.
  SecretKey key = crypto::random_array<32>();
  // A bare file name has no parent, and then there is no directory to create.
  if (path.has_parent_path()) {
    if (auto made = platform::file::create_dirs(path.parent_path(), platform::file::FileAccess::owner_only);
        !made) {
      return std::unexpected(std::move(made).error());
    }
  }
  // A key that could not be stored is not returned: the caller would run under an endpoint id that
  // the next start could not restore.
  auto written = platform::file::write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
      platform::file::FileAccess::owner_only);
  if (!written) return std::unexpected(std::move(written).error());
  return key;
}

EndpointId endpoint_id_of(const SecretKey& key) {
  return crypto::ed25519::public_key(key);
}

// --- relay map ---

struct RelayMap::State {
  std::mutex mu;
  // Keyed by URL. The transparent comparator lets remove look up a string_view without building a
  // string.
  std::map<std::string, RelaySettings, std::less<>> entries;
  // Goes up with the changes that wake the waiters, and is read and written under `mu`. Watchers
  // compare it for inequality.
  uint64_t version = 0;
  WaitQueue waiters;
};

RelayMap::RelayMap() : state_(std::make_shared<State>()) {}

// Adds a relay or replaces the one with the same URL. An entry equal to the stored one changes no
// version and wakes nobody, so applying the same settings again does not disturb the home relay
// session.
void RelayMap::insert(RelaySettings relay) {
  std::lock_guard l(state_->mu);
  auto& slot = state_->entries[relay.url];
  if (slot == relay) return;
  slot = std::move(relay);
  ++state_->version;
  state_->waiters.wake_all();
}

bool RelayMap::remove(std::string_view url) {
  std::lock_guard l(state_->mu);
  auto it = state_->entries.find(url);
  if (it == state_->entries.end()) return false;
  state_->entries.erase(it);
  ++state_->version;
  state_->waiters.wake_all();
  return true;
}

// A copy in URL order, which is therefore the order in which home_relay_loop tries the relays.
std::vector<RelaySettings> RelayMap::entries() const {
  std::lock_guard l(state_->mu);
  std::vector<RelaySettings> out;
  for (auto& [url, r] : state_->entries) out.push_back(r);
  return out;
}

uint64_t RelayMap::version() const {
  std::lock_guard l(state_->mu);
  return state_->version;
}

// A caller that reads the version before the entries and passes it here cannot miss a change made
// in between: the versions then already differ and the condition holds at once.
asio::awaitable<uint64_t> RelayMap::changed(uint64_t seen) {
  std::shared_ptr<State> owner = state_;
  State* st = state_.get();
  co_await wait_until(std::move(owner), st->mu, st->waiters, [st, seen] { return st->version != seen; });
  std::lock_guard l(st->mu);
  co_return st->version;
}

// --- the endpoint ---

struct Incoming::Impl {
  // A strong reference, so an attempt can still be accepted while others let go of the endpoint.
  // While queued in the endpoint's own `incoming` it forms a cycle, which Impl::close breaks by
  // emptying the queue.
  std::shared_ptr<Endpoint::Impl> endpoint;
  tls::Carrier carrier;
};

// Must be owned by a shared_ptr before start runs, since the tasks take shared_from_this. The
// loops hold it until they see `closed`, so dropping the last outside reference without close
// would leave them running.
struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl> {
  // How a task outside the connection reaches it. `link` is a plain pointer that the table does
  // not own, so users lock `core` first and hold it for as long as they use the link.
  struct Live {
    std::weak_ptr<mux::Core> core;
    tls::TlsLink* link;
    // The connection's own strand; stage and switch_write are posted to it.
    asio::strand<asio::any_io_executor> strand;
  };

  Impl(asio::any_io_executor executor, EndpointOptions opts)
      : ex(std::move(executor)), strand(asio::make_strand(ex)), options(std::move(opts)) {}

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;  // listeners and the home relay session
  EndpointOptions options;
  std::shared_ptr<const tls::Identity> identity;
  std::shared_ptr<tls::Context> tls;
  bool bind_fallback = false;
  // Held by pointer because each accept_loop keeps a raw pointer to its acceptor. The vector is
  // therefore left alone once start has run.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<tcp::endpoint> bound;
  // Filled by start before the loops run and unchanged afterwards.
  std::vector<TransportAddr> direct;

  // Strand only.
  std::shared_ptr<tcp::socket> home_session;

  // Guards the fields from `closed` to `next_arrival`. It is not held across a co_await.
  std::mutex mu;
  bool closed = false;
  std::deque<std::unique_ptr<Incoming::Impl>> incoming;
  std::optional<std::string> home_relay;
  uint64_t addresses_version = 0;
  // Keyed by the connection's stable_id. Entries go when forget_when_closed sees the connection
  // end.
  std::map<uint64_t, Live> live;
  // Relayed connections this endpoint accepted and that may still move, as token to connection id.
  // An entry goes when it is used or when its connection ends.
  std::map<Token, uint64_t> attach_tokens;
  std::map<uint64_t, std::shared_ptr<Waiting>> unclassified;  // by arrival
  // How many entries of `unclassified` each host has. The counts add up to that map's size, and a
  // host whose count drops to 0 is removed, so the busiest host can be found by a plain scan.
  std::map<HostKey, size_t> unclassified_by_host;
  uint64_t next_arrival = 0;

  // Accepted connections that have not ended yet, and the most there were
  // since memory was last given back.
  std::atomic<size_t> carriers_open{0}, carriers_peak{0};
  // True while a trim timer is pending, so that later drops do not start a second one.
  std::atomic<bool> trim_queued{false};
  WaitQueue incoming_waiters, address_waiters, stop_waiters;

  // --- set-up ---

  // `cannot_bind` tells a port that is taken or not allowed from other
  // failures.
  common::Status listen(std::optional<uint16_t> port, bool* cannot_bind = nullptr) {
    // Clears what an earlier call left, since bind calls again without a port after a failed first
    // try. Without a port the addresses are bound to port 0 one by one, so the OS may give them
    // different ports.
    acceptors.clear();
    bound.clear();
    for (const auto& address : options.bind_addresses) {
      auto acceptor = std::make_unique<tcp::acceptor>(strand);
      const tcp::endpoint at(address, port.value_or(0));
      std::error_code ec;
      acceptor->open(at.protocol(), ec);
      // Skipped when other addresses remain to be tried. If this is the sole address, the failure
      // is reported below.
      if (ec && address.is_v6() && options.bind_addresses.size() > 1) continue;  // no IPv6 here
      // Without this an IPv6 wildcard socket could also claim the IPv4 side of the port and
      // collide with an IPv4 wildcard listener on the same port.
      if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
      // Lets a restarted process bind its port while connections of the previous run are still in
      // TIME_WAIT.
      if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor->bind(at, ec);
      if (ec.value() == EADDRNOTAVAIL && address.is_v6() && options.bind_addresses.size() > 1) continue;
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        // Other failures leave it false, and bind then reports them instead of trying another
        // port.
        if (cannot_bind) *cannot_bind = ec.value() == EADDRINUSE || ec.value() == EACCES;
        return fail(common::kind_from_errno(ec.value()),
                    fmt::format("{}: {}", address_text(at), ec.message()));
      }
      // Read back from the socket, because after binding port 0 this is where the chosen port is
      // known.
      bound.push_back(acceptor->local_endpoint());
      acceptors.push_back(std::move(acceptor));
    }
    if (acceptors.empty()) return fail(ErrorKind::unavailable, "no address to listen on");
    return {};
  }

  void start() {
    direct.clear();
    for (const auto& b : bound) {
      auto addrs = interface_addresses(b);
      direct.insert(direct.end(), addrs.begin(), addrs.end());
    }
    // Not possible in the constructor, where no shared_ptr owns the object yet.
    auto self = shared_from_this();
    for (auto& a : acceptors) asio::co_spawn(strand, accept_loop(self, a.get()), asio::detached);
    if (options.relays) asio::co_spawn(strand, home_relay_loop(self), asio::detached);
  }

  mux::Settings settings_for(const std::string& alpn) const {
    mux::Settings s;
    s.stream_window = options.stream_window;
    // A connection window below the stream window would keep a single stream from using its own.
    // With 1 MiB per stream and 256 KiB configured for the connection, the connection gets 1 MiB.
    s.connection_window = std::max(options.connection_window, options.stream_window);
    auto it = options.max_concurrent_bi_streams_by_alpn.find(alpn);
    // A limit set for the negotiated protocol wins over the general one.
    s.max_concurrent_bi_streams = it == options.max_concurrent_bi_streams_by_alpn.end()
                                      ? options.max_concurrent_bi_streams
                                      : it->second;
    s.idle_timeout = options.idle_timeout;
    return s;
  }

  // --- waiting ---

  template <class Ready>
  asio::awaitable<void> park(WaitQueue& queue, Ready ready) {
    // The conditions passed to park read fields guarded by `mu` without locking it themselves;
    // wait_until gets the mutex for that.
    std::shared_ptr<Impl> owner = shared_from_this();
    co_await wait_until(std::move(owner), mu, queue, std::move(ready));
  }

  // Sleeps for `d`; false when the endpoint closed meanwhile.
  asio::awaitable<bool> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto stopping = park(stop_waiters, [this] { return closed; });
    co_await (std::move(waiting) || std::move(stopping));
    // The flag is read again instead of asking which branch won, so a timer that fires just as the
    // endpoint closes still gives false.
    std::lock_guard l(mu);
    co_return !closed;
  }

  // The answer can be outdated as soon as it is returned. Code that must not miss a close, such as
  // establish and enqueue, tests `closed` under the same lock as its insertion.
  bool is_closed() {
    std::lock_guard l(mu);
    return closed;
  }

  // --- connections ---

  // The handshake on a strand of the connection's own, within the time
  // limit, then the multiplexer.
  asio::awaitable<common::Result<std::shared_ptr<Connection>>> establish(tls::Carrier carrier, mux::Role role,
                                                                         std::optional<EndpointId> expected,
                                                                         std::string alpn, bool relayed) {
    // A strand per connection, so that its handlers do not run at the same time as one another
    // while separate connections proceed in parallel.
    auto conn_strand = asio::make_strand(ex);
    // Copied now, since the carrier is moved into the handshake.
    const Path path = carrier.path;
    // Temporaries of a co_await expression are named (GCC 12 destroys them twice).
    auto handshake = tls::handshake(*tls, std::move(carrier), role, expected, std::move(alpn));
    auto timed = within(options.handshake_timeout, std::move(handshake));
    auto hs = co_await asio::co_spawn(conn_strand, std::move(timed), asio::use_awaitable);
    if (!hs) {
      std::string why =
          hs.error().kind == ErrorKind::timeout ? "the TLS handshake timed out" : hs.error().message;
      co_return fail(hs.error().kind, std::move(why));
    }
    // Taken before the unique_ptr is moved on; the move changes the owner and not the object's
    // address.
    tls::TlsLink* link = hs->link.get();
    // Direct connections have no better path to move to and get no token.
    const auto token = relayed ? attach_token(*link) : std::nullopt;
    // Uses the protocol TLS agreed on and not the `alpn` parameter, which is empty on the
    // accepting side. Must come before the facts are moved into mux::start.
    const mux::Settings settings = settings_for(hs->facts.alpn);
    auto started = mux::start(conn_strand, std::move(hs->link), role, settings, std::move(hs->facts), {path});
    std::weak_ptr<mux::Core> weak = started.core;
    // The callback holds the core weakly: a strong reference stored in the core's own link would
    // keep both alive for good.
    link->on_moved = [weak](const Path& p) {
      if (auto core = weak.lock()) core->set_paths({p});
    };
    const uint64_t id = started.core->stable_id();
    {
      std::lock_guard l(mu);
      // Tested under the lock that also covers the insertion. Either close finds this connection
      // in `live` and closes it, or this test sees `closed` and does so here; none slips through
      // between the two.
      if (closed) {
        started.core->close(0, "");
        co_return fail(ErrorKind::unavailable, "the endpoint is closed");
      }
      live.emplace(id, Live{started.core, link, conn_strand});
      // The accepting side stores the token and the dialling side presents it. Without acceptors,
      // as on a relay-only endpoint, no attach request could arrive, so nothing is stored.
      if (token && role == mux::Role::acceptor && !acceptors.empty()) attach_tokens[*token] = id;
    }
    // Spawned after the insertion, so that the cleanup of a connection that ends at once cannot
    // run before there is an entry to erase.
    asio::co_spawn(ex, forget_when_closed(shared_from_this(), started.core, token), asio::detached);
    co_return std::move(started.connection);
  }

  static asio::awaitable<void> forget_when_closed(std::shared_ptr<Impl> self, std::shared_ptr<mux::Core> core,
                                                  std::optional<Token> token) {
    co_await core->closed();
    std::lock_guard l(self->mu);
    self->live.erase(core->stable_id());
    // Harmless when a move has used up the token already.
    if (token) self->attach_tokens.erase(*token);
  }

  // Tries the addresses one after another, direct before relay, and returns the first connection
  // whose handshake succeeds. A dead address can thus cost its whole connect timeout before the
  // next one gets its turn.
  asio::awaitable<common::Result<std::shared_ptr<Connection>>> connect(EndpointAddr addr, std::string alpn) {
    if (is_closed()) co_return fail(ErrorKind::unavailable, "the endpoint is closed");
    if (addr.id == identity->id())
      co_return fail(ErrorKind::invalid_argument, "an endpoint does not dial itself");
    std::vector<std::string> errors;
    if (!options.relay_only) {
      for (const auto& to : addr.direct_addresses) {
        auto socket = co_await tcp_connect(ex, to, options.direct_connect_timeout);
        if (!socket) {
          errors.push_back(fmt::format("{}: {}", address_text(to), socket.error().message));
          continue;
        }
        tls::Carrier carrier{std::move(*socket), Path{Path::Kind::ip, address_text(to), true}, {}, {}};
        // A copy for each try, because establish consumes the string and a later address needs it
        // again.
        std::string protocol = alpn;
        auto conn =
            co_await establish(std::move(carrier), mux::Role::dialler, addr.id, std::move(protocol), false);
        if (conn) co_return conn;
        // A host that answers but fails the handshake, for example because another endpoint now
        // lives there, counts like an unreachable one and the next address is tried.
        errors.push_back(fmt::format("{}: {}", address_text(to), conn.error().message));
      }
    }
    for (const auto& url : addr.relay_urls) {
      auto socket = co_await relay_dial(url, addr.id);
      if (!socket) {
        errors.push_back(fmt::format("relay {}: {}", url, socket.error().message));
        continue;
      }
      tls::Carrier carrier{std::move(*socket), Path{Path::Kind::relay, url, true}, {}, {}};
      std::string protocol = alpn;
      auto conn =
          co_await establish(std::move(carrier), mux::Role::dialler, addr.id, std::move(protocol), true);
      if (!conn) {
        errors.push_back(fmt::format("relay {}: {}", url, conn.error().message));
        continue;
      }
      // The direct addresses have just failed, so they are retried in the background while the
      // caller already uses the relayed connection.
      if (!options.relay_only && !addr.direct_addresses.empty()) {
        asio::co_spawn(ex, go_direct(shared_from_this(), (*conn)->stable_id(), addr.direct_addresses),
                       asio::detached);
      }
      co_return conn;
    }
    // Nothing was tried at all. A relay-only endpoint given just direct addresses ends here too.
    if (errors.empty()) {
      co_return fail(ErrorKind::unavailable,
                     fmt::format("no address to reach endpoint {}", common::hex_encode(addr.id)));
    }
    std::string text;
    for (auto& e : errors) text += (text.empty() ? "" : "; ") + e;
    co_return fail(ErrorKind::unavailable, std::move(text));
  }

  asio::awaitable<common::Result<tcp::socket>> relay_dial(std::string url, EndpointId target) {
    auto endpoints = co_await relay_endpoints(ex, url);
    if (!endpoints) co_return std::unexpected(std::move(endpoints).error());
    // Keeps the failure of the last address tried, or this text when the lookup gave none.
    std::string last = "no address";
    for (const auto& at : *endpoints) {
      auto socket = co_await tcp_connect(ex, at, options.direct_connect_timeout);
      if (!socket) {
        last = socket.error().message;
        continue;
      }
      relay::Message hello;
      hello.type = relay::Type::connect;
      hello.id = target;
      hello.token = token_for(url);
      auto joining = join(*socket, std::move(hello));
      auto joined = co_await within(options.handshake_timeout, std::move(joining));
      // Once TCP has connected, the relay's answer is final and its other addresses are not tried.
      if (!joined) co_return std::unexpected(std::move(joined).error());
      co_return std::move(*socket);
    }
    co_return fail(ErrorKind::unavailable, last);
  }

  // Sends the opening message and waits for READY.
  static asio::awaitable<common::Result<bool>> join(tcp::socket& socket, relay::Message hello) {
    auto sent = co_await send_message(socket, hello);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    auto answer = co_await read_message(socket);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    if (answer->type == relay::Type::refused)
      co_return fail(ErrorKind::unavailable, "relay refused: " + answer->reason);
    if (answer->type != relay::Type::ready) co_return fail(ErrorKind::corrupt, "relay: unexpected answer");
    // From here on the socket carries the peer's bytes, and read_message has taken none of them.
    co_return true;
  }

  // Empty when no relays are configured or the URL is not among them, so a peer's relay can be
  // dialled without a token.
  std::string token_for(std::string_view url) const {
    if (!options.relays) return {};
    for (const auto& r : options.relays->entries()) {
      if (r.url == url) return r.token.value_or("");
    }
    return {};
  }

  // A relayed dial keeps trying the direct addresses; the first that
  // answers and takes the attach token carries the connection from then on.
  static asio::awaitable<void> go_direct(std::shared_ptr<Impl> self, uint64_t conn_id,
                                         std::vector<tcp::endpoint> addresses) {
    auto delay = self->options.direct_retry_interval;
    for (;;) {
      // Sleeps before the first round as well, since connect has just tried these addresses. Ends
      // the task when the endpoint closes.
      if (!co_await self->sleep(delay)) co_return;
      std::optional<Live> entry;
      {
        std::lock_guard l(self->mu);
        auto it = self->live.find(conn_id);
        if (it == self->live.end()) co_return;
        // Copied, so that the lock is not held during the dials.
        entry = it->second;
      }
      auto core = entry->core.lock();
      if (!core || core->close_reason()) co_return;
      const auto token = attach_token(*entry->link);
      if (!token) co_return;
      // Not held during the dials, so that this task alone does not keep an ended connection's
      // core in memory.
      core.reset();
      for (const auto& to : addresses) {
        auto socket = co_await tcp_connect(self->ex, to, self->options.direct_connect_timeout);
        if (!socket) continue;
        auto attaching = request_attach(*socket, *token);
        auto acked = co_await within(self->options.handshake_timeout, std::move(attaching));
        if (!acked) continue;
        // Locked again because the link may be used only while its core lives, and the dials can
        // have taken long.
        core = entry->core.lock();
        if (!core) co_return;
        tls::TlsLink* link = entry->link;
        Path path{Path::Kind::ip, address_text(to), true};
        asio::post(entry->strand,
                   [core, link, s = std::make_shared<tcp::socket>(std::move(*socket)), path]() mutable {
                     // The connection may have closed between the post and this handler; the new
                     // socket is then dropped.
                     if (core->close_reason()) return;
                     link->stage(std::move(*s), std::move(path));
                     // This is the dialler's part. The accepting end just stages the socket, in
                     // take_attach.
                     link->switch_write();
                   });
        ROVU_LOG_DEBUG(kLogTarget,
                       fmt::format("[endpoint] connection {} moves to {}", conn_id, address_text(to)));
        // One move is all there is, since the peer has used up the token.
        co_return;
      }
      // A first interval of 5 seconds gives waits of 5, 10, 20, 40 and then 60 seconds.
      delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxRetryInterval);
    }
  }

  static asio::awaitable<common::Result<bool>> request_attach(tcp::socket& socket, Token token) {
    // 8 bytes of magic and 32 of token, which classify reads as 5 and then 35 bytes.
    std::array<uint8_t, 40> request;
    std::copy(kAttachMagic.begin(), kAttachMagic.end(), request.begin());
    std::copy(token.begin(), token.end(), request.begin() + 8);
    std::error_code ec;
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    // Stays 0 if nothing arrives, which counts as a refusal. An endpoint that does not know the
    // token closes the socket without an answer.
    uint8_t ack = 0;
    if (!ec)
      co_await asio::async_read(socket, asio::buffer(&ack, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || ack != 1) co_return fail(ErrorKind::unavailable, "attach refused");
    co_return true;
  }

  // --- listening ---

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, tcp::acceptor* acceptor) {
    for (;;) {
      // Bound to the general executor and not to the listener's strand, which would otherwise
      // serve the traffic of all accepted connections.
      tcp::socket socket(self->ex);
      std::error_code ec;
      co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      // The regular way out: Impl::close sets the flag and then closes the acceptor on this
      // strand, which aborts the pending accept.
      if (self->is_closed() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        co_return;
      if (ec) {
        // Out of descriptors and the like: pause instead of spinning.
        if (!co_await self->sleep(std::chrono::milliseconds(100))) co_return;
        continue;
      }
      const tcp::endpoint from = socket.remote_endpoint(ec);
      // The peer was gone before its address could be read; there is nobody left to serve.
      if (ec) continue;
      auto waiting = std::make_shared<Waiting>(
          Waiting{host_of(from.address()), asio::make_strand(self->ex), std::move(socket)});
      if (auto evicted = self->admit(waiting)) {
        // Closed on the evicted connection's own strand, where its read is pending; that read then
        // fails and ends its task. If classify has moved the socket out by then, the close meets
        // an empty socket and does nothing.
        asio::post(evicted->strand, [evicted] {
          std::error_code ignored;
          evicted->socket.close(ignored);
        });
      }
      // Copied first, because the call below moves `waiting` away and the order in which arguments
      // are evaluated is not fixed.
      auto strand = waiting->strand;
      asio::co_spawn(strand, classify(self, std::move(waiting), from), asio::detached);
    }
  }

  // Takes a place among the connections whose first bytes are awaited for
  // one from `w->host`. When its host holds its share already, it takes the
  // place of the host's oldest; when all places are taken, of the oldest of
  // the host that holds the most. The one whose place was taken, if any.
  std::shared_ptr<Waiting> admit(const std::shared_ptr<Waiting>& w) {
    std::lock_guard l(mu);
    std::shared_ptr<Waiting> out;
    // Needs a host that holds at least one place. The map is ordered by arrival, so the first
    // entry of the host is its oldest.
    auto oldest_of = [&](const HostKey& host) {
      for (auto it = unclassified.begin(); it != unclassified.end(); ++it) {
        if (it->second->host != host) continue;
        out = std::move(it->second);
        unclassified.erase(it);
        if (--unclassified_by_host[host] == 0) unclassified_by_host.erase(host);
        return;
      }
    };
    auto held = unclassified_by_host.find(w->host);
    // A host's 17th connection replaces the oldest of its own 16, so the total stays as it was and
    // no other host loses a place.
    if (held != unclassified_by_host.end() && held->second >= kMaxUnclassifiedPerHost) {
      oldest_of(w->host);
    } else if (unclassified.size() >= kMaxUnclassified) {
      // With one host holding 16 places and others 3, the host with 16 loses its oldest. The map
      // is not empty here, since all 256 places are taken.
      auto busiest = std::max_element(unclassified_by_host.begin(), unclassified_by_host.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
      oldest_of(busiest->first);
    }
    // Numbered after any eviction. Numbers are not used twice, so an evicted task that calls leave
    // later cannot remove someone else's entry.
    w->arrival = next_arrival++;
    unclassified.emplace(w->arrival, w);
    ++unclassified_by_host[w->host];
    return out;
  }

  // Gives the place back, unless another connection took it.
  void leave(const Waiting& w) {
    std::lock_guard l(mu);
    // Nothing erased means that admit gave the place away and has lowered the host's count
    // already; lowering it again would break the count.
    if (unclassified.erase(w.arrival) == 0) return;
    if (--unclassified_by_host[w.host] == 0) unclassified_by_host.erase(w.host);
  }

  // A connection says what it is by its first bytes, within a short time:
  // a TLS record (the ClientHello), read whole before a handshake starts,
  // begins a new connection; the attach magic and a token move an existing
  // one here; anything else is dropped.
  static asio::awaitable<void> classify(std::shared_ptr<Impl> self, std::shared_ptr<Waiting> w,
                                        tcp::endpoint from) {
    // Gives the place back on every way out of the coroutine, timeouts included. The raw pointers
    // hold because `self` and `w` are parameters and outlive this local.
    struct Place {
      Impl* impl;
      const Waiting* waiting;
      ~Place() { impl->leave(*waiting); }
    } place{self.get(), w.get()};
    tcp::socket& socket = w->socket;
    // Five bytes are a whole TLS record header and also enough to tell it from the start of the
    // attach magic.
    std::vector<uint8_t> first(kRecordHeader);
    // The lambda captures by reference and its coroutine refers back to the closure, so it stays a
    // named local until the read has ended.
    auto reading = [&]() -> asio::awaitable<common::Result<bool>> {
      std::error_code ec;
      co_await asio::async_read(socket, asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      size_t rest = 0;
      // The second byte is the major part of the record's version, which is 3 in TLS.
      if (first[0] == kHandshakeRecord && first[1] == 3) {
        rest = size_t{first[3]} << 8 | first[4];
        // Keeps a length chosen by the sender from making this allocate more than 16 KiB. Length
        // bytes 0x02 0x00 mean 512 and pass; 0x40 0x01 mean 16385 and end the connection.
        if (rest == 0 || rest > kMaxRecordBody) co_return false;
      } else if (std::equal(first.begin(), first.end(), kAttachMagic.begin())) {
        // 8 + 32 - 5 = 35 bytes still to come.
        rest = kAttachMagic.size() + Token{}.size() - kRecordHeader;
      } else {
        co_return false;
      }
      first.resize(kRecordHeader + rest);
      co_await asio::async_read(socket, asio::buffer(first.data() + kRecordHeader, rest),
                                asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    };
    auto read_first = reading();
    auto got =
        co_await within(std::min(self->options.handshake_timeout, kClassifyDeadline), std::move(read_first));
    // The first test catches the deadline, the second a failed read or an opening of neither kind.
    if (!got || !*got) co_return;
    // The first look compared 5 of the 8 magic bytes; now that the rest is there, the whole magic
    // is checked.
    if (first[0] != kHandshakeRecord && !std::equal(kAttachMagic.begin(), kAttachMagic.end(), first.begin()))
      co_return;
    Path path{Path::Kind::ip, address_text(from), true};
    if (first[0] == kHandshakeRecord) {
      // The bytes read go along in the carrier, because the TLS handshake needs the ClientHello
      // they contain.
      self->enqueue(
          tls::Carrier{std::move(socket), std::move(path), std::move(first), self->carrier_lease()});
      co_return;
    }
    Token token;
    // 40 bytes less the magic leave exactly the 32 of a token.
    std::copy(first.begin() + kAttachMagic.size(), first.end(), token.begin());
    self->take_attach(std::move(socket), std::move(path), token);
  }

  void take_attach(tcp::socket socket, Path path, const Token& token) {
    std::optional<Live> entry;
    {
      std::lock_guard l(mu);
      // Looked up and erased under one lock, so of two sockets presenting the same token just one
      // can go on.
      auto it = attach_tokens.find(token);
      if (it == attach_tokens.end()) return;
      auto found = live.find(it->second);
      attach_tokens.erase(it);  // one move per connection
      if (found == live.end()) return;
      entry = found->second;
    }
    auto core = entry->core.lock();
    if (!core) return;
    tls::TlsLink* link = entry->link;
    // Staged before the answer, so that the dialler's end of the old
    // carrier finds the new one there.
    asio::post(entry->strand,
               [core, link, s = std::make_shared<tcp::socket>(std::move(socket)), path]() mutable {
                 if (core->close_reason()) return;
                 const uint8_t ack = 1;
                 // MSG_NOSIGNAL makes a peer that has gone show as a failed send instead of
                 // SIGPIPE, which would end the process by default. The new socket is then dropped
                 // and the connection stays on its old carrier.
                 if (::send(s->native_handle(), &ack, 1, MSG_NOSIGNAL) != 1) return;
                 link->stage(std::move(*s), std::move(path));
               });
  }

  // Counts an accepted connection for as long as the lease is kept.
  std::shared_ptr<const void> carrier_lease() {
    const size_t open = ++carriers_open;
    size_t peak = carriers_peak.load();
    // Raises the peak to `open` but does not lower it. A failed exchange reloads `peak`, so the
    // loop ends as soon as another thread has stored a value at least as high.
    while (peak < open && !carriers_peak.compare_exchange_weak(peak, open)) {
    }
    // Weak, because a connection can outlive the endpoint and its lease must not keep the endpoint
    // alive.
    std::weak_ptr<Impl> weak = shared_from_this();
    // Owns no object: a shared_ptr built from nullptr with a deleter still runs it when the last
    // copy goes, and that is what lowers the count.
    return std::shared_ptr<const void>(nullptr, [weak](const void*) {
      if (auto self = weak.lock()) self->carrier_ended();
    });
  }

  // A burst of connections leaves its memory in the allocator's free lists,
  // where a process that keeps freed memory for reuse (as the blob service
  // does) would hold it for good: once half of the burst has ended, and the
  // rest of its frees have had a moment to happen, it goes back.
  void carrier_ended() {
    const size_t open = --carriers_open;
    size_t peak = carriers_peak.load();
    // With a peak of 100 this goes on once 50 are left, and the peak becomes 50. That lies below
    // 64, so no further trim comes until the count has climbed to 64 again. When several threads
    // get here at once, the exchange lets one of them through.
    if (peak < kTrimAfterBurst || open > peak / 2 || !carriers_peak.compare_exchange_strong(peak, open))
      return;
    // The trim already queued covers this drop as well.
    if (trim_queued.exchange(true)) return;
    auto timer = std::make_shared<asio::steady_timer>(ex, kTrimDelay);
    // The handler holds the timer, since destroying the timer would cancel the wait.
    timer->async_wait([timer, weak = weak_from_this()](std::error_code) {
      // Cleared before trimming, so that a burst that ends during the trim can queue another.
      if (auto self = weak.lock()) self->trim_queued = false;
      give_back_freed_memory();
    });
  }

  void enqueue(tls::Carrier carrier) {
    std::lock_guard l(mu);
    // A carrier not queued is destroyed on return, which closes its socket and ends its lease.
    if (closed || incoming.size() >= kMaxPendingIncoming) return;
    incoming.push_back(
        std::make_unique<Incoming::Impl>(Incoming::Impl{shared_from_this(), std::move(carrier)}));
    incoming_waiters.wake_all();
  }

  // --- the home relay ---

  static asio::awaitable<void> home_relay_loop(std::shared_ptr<Impl> self) {
    auto delay = std::chrono::milliseconds(kRelayRetryFirst);
    for (;;) {
      if (self->is_closed()) co_return;
      // Read before the entries. A change in between then makes the wait below return at once
      // instead of being overlooked.
      const uint64_t version = self->options.relays->version();
      bool registered = false;
      const auto relays = self->options.relays->entries();
      for (const auto& relay : relays) {
        auto session = co_await self->register_with(relay);
        if (!session) {
          ROVU_LOG_DEBUG(kLogTarget,
                         fmt::format("[endpoint] relay {}: {}", relay.url, session.error().message));
          continue;
        }
        registered = true;
        delay = kRelayRetryFirst;
        // Stored so that Impl::close can close the socket; this loop runs on the strand that
        // guards it.
        self->home_session = *session;
        self->set_home_relay(relay.url);
        asio::co_spawn(self->strand, drop_when_removed(self, relay.url, *session), asio::detached);
        // Stays here for as long as the session lasts.
        co_await self->serve_home(relay.url, **session);
        self->set_home_relay(std::nullopt);
        self->home_session.reset();
        // After a session ends, the search starts again from the first relay and without a pause,
        // since `registered` is set.
        break;
      }
      if (self->is_closed()) co_return;
      if (!registered) {
        // Nothing to register with: wait for the configuration to change,
        // or retry later.
        auto changing = self->options.relays->changed(version);
        auto waiting = self->sleep(delay);
        // New settings are tried at once, not after the remaining delay.
        co_await (std::move(changing) || std::move(waiting));
        delay = std::min<std::chrono::milliseconds>(delay * 2, kRelayRetryMax);
      }
    }
  }

  asio::awaitable<common::Result<std::shared_ptr<tcp::socket>>> register_with(const RelaySettings& relay) {
    auto endpoints = co_await relay_endpoints(ex, relay.url);
    if (!endpoints) co_return std::unexpected(std::move(endpoints).error());
    for (const auto& at : *endpoints) {
      auto socket = co_await tcp_connect(ex, at, options.direct_connect_timeout);
      // An address that does not connect leads to the next one, while a failed exchange on a
      // connected one ends the attempt for this relay.
      if (!socket) continue;
      // Shared by the serving loop, `home_session` and drop_when_removed, any of which may be the
      // last to let go.
      auto shared = std::make_shared<tcp::socket>(std::move(*socket));
      auto proving = prove(*shared, relay.token.value_or(""));
      auto done = co_await within(options.handshake_timeout, std::move(proving));
      if (!done) co_return std::unexpected(std::move(done).error());
      co_return shared;
    }
    co_return fail(ErrorKind::unavailable, "relay unreachable");
  }

  // Four messages in strict order: register, challenge, proof, ready. The relay may refuse in
  // place of either of its answers, and its reason is passed on.
  asio::awaitable<common::Result<bool>> prove(tcp::socket& socket, std::string token) {
    relay::Message hello;
    hello.type = relay::Type::register_endpoint;
    hello.id = identity->id();
    hello.token = std::move(token);
    auto sent = co_await send_message(socket, hello);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    auto challenge = co_await read_message(socket);
    if (!challenge) co_return std::unexpected(std::move(challenge).error());
    if (challenge->type == relay::Type::refused)
      co_return fail(ErrorKind::unavailable, "relay refused: " + challenge->reason);
    if (challenge->type != relay::Type::challenge)
      co_return fail(ErrorKind::corrupt, "relay: expected a challenge");
    relay::Message proof;
    proof.type = relay::Type::proof;
    // Signs the relay's fresh nonce behind a fixed context, so a signature made for one challenge
    // does not answer another.
    proof.signature = crypto::ed25519::sign(options.secret_key, relay::proof_message(challenge->nonce));
    sent = co_await send_message(socket, proof);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    auto ready = co_await read_message(socket);
    if (!ready) co_return std::unexpected(std::move(ready).error());
    if (ready->type == relay::Type::refused)
      co_return fail(ErrorKind::unavailable, "relay refused: " + ready->reason);
    if (ready->type != relay::Type::ready) co_return fail(ErrorKind::corrupt, "relay: expected ready");
    co_return true;
  }

  // Takes the relay's announcements of dialled sessions until the session
  // ends; each is joined on a new TCP connection of its own.
  asio::awaitable<void> serve_home(std::string url, tcp::socket& session) {
    for (;;) {
      auto m = co_await read_message(session);
      if (!m || is_closed()) co_return;
      if (m->type != relay::Type::incoming) co_return;
      // Joined in a task of its own, so that a slow join does not hold up the next announcement.
      asio::co_spawn(ex, accept_relayed(shared_from_this(), url, m->session), asio::detached);
    }
  }

  static asio::awaitable<void> drop_when_removed(std::shared_ptr<Impl> self, std::string url,
                                                 std::shared_ptr<tcp::socket> session) {
    // Read before the entries, for the same reason as in home_relay_loop.
    uint64_t version = self->options.relays->version();
    for (;;) {
      bool present = false;
      for (const auto& r : self->options.relays->entries()) present |= r.url == url;
      // A session closed elsewhere needs no more watching. The closing below is then without
      // effect.
      if (!present || !session->is_open()) break;
      auto changing = self->options.relays->changed(version);
      auto stopping = self->park(self->stop_waiters, [s = self.get()] { return s->closed; });
      auto first = co_await (std::move(changing) || std::move(stopping));
      // Index 1 is the endpoint's own close.
      if (first.index() == 1) break;
      version = std::get<0>(first);
    }
    std::error_code ec;
    // Makes the pending read in serve_home fail, which is how home_relay_loop learns that it must
    // look for another relay.
    session->close(ec);
  }

  static asio::awaitable<void> accept_relayed(std::shared_ptr<Impl> self, std::string url,
                                              std::array<uint8_t, relay::kSessionSize> session) {
    auto endpoints = co_await relay_endpoints(self->ex, url);
    if (!endpoints || endpoints->empty()) co_return;
    auto socket = co_await tcp_connect(self->ex, endpoints->front(), self->options.direct_connect_timeout);
    if (!socket) co_return;
    relay::Message accept;
    accept.type = relay::Type::accept;
    // The id from INCOMING lets the relay pair this socket with the dialler's.
    accept.session = session;
    auto joining = join(*socket, std::move(accept));
    auto joined = co_await within(self->options.handshake_timeout, std::move(joining));
    if (!joined) co_return;
    // The opening bytes are empty, unlike in classify: nothing of the peer's TLS stream has been
    // read yet.
    self->enqueue(
        tls::Carrier{std::move(*socket), Path{Path::Kind::relay, url, true}, {}, self->carrier_lease()});
  }

  void set_home_relay(std::optional<std::string> url) {
    std::lock_guard l(mu);
    // Setting the same URL again is no change and wakes no watcher.
    if (home_relay == url) return;
    home_relay = std::move(url);
    ++addresses_version;
    address_waiters.wake_all();
  }

  std::vector<TransportAddr> addresses() {
    std::lock_guard l(mu);
    std::vector<TransportAddr> out;
    // The relay comes first in the list, then the direct addresses.
    if (home_relay) out.push_back({TransportAddr::Kind::relay, *home_relay});
    out.insert(out.end(), direct.begin(), direct.end());
    return out;
  }

  void close() {
    // Closed after the lock is released, because the end of a core leads to forget_when_closed,
    // which takes `mu`.
    std::vector<std::shared_ptr<mux::Core>> cores;
    std::deque<std::unique_ptr<Incoming::Impl>> refused;  // dropped outside the lock: their leases end
    {
      std::lock_guard l(mu);
      // A second call does nothing, so an explicit close followed by the destructor is fine.
      if (closed) return;
      // From here on enqueue drops new attempts, so sockets still being classified need no
      // handling of their own; their deadline ends them.
      closed = true;
      refused.swap(incoming);
      for (auto& [id, entry] : live) {
        if (auto c = entry.core.lock()) cores.push_back(std::move(c));
      }
      for (WaitQueue* q : {&incoming_waiters, &address_waiters, &stop_waiters}) q->wake_all();
    }
    for (auto& c : cores) c->close(0, "");
    // The acceptors and the home session belong to the strand and are closed there. The handler's
    // reference keeps them alive until then.
    asio::post(strand, [self = shared_from_this()] {
      std::error_code ec;
      for (auto& a : self->acceptors) a->close(ec);
      if (self->home_session) self->home_session->close(ec);
    });
  }
};

// --- public wrappers ---

Incoming::Incoming(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() = default;

// Valid until accept or a move has taken `impl_`; afterwards there is no carrier to ask.
const Path& Incoming::path() const {
  return impl_->carrier.path;
}

asio::awaitable<common::Result<std::shared_ptr<Connection>>> Incoming::accept() {
  if (!impl_) co_return fail(ErrorKind::invalid_argument, "this connection attempt was taken already");
  // Taken before anything else, so that a second accept finds it empty and fails.
  auto impl = std::move(impl_);
  // Keeps the endpoint's state alive through the handshake even if the Endpoint object goes away.
  auto endpoint = impl->endpoint;
  // Read before the carrier is moved. It decides whether establish makes an attach token.
  const bool relayed = impl->carrier.path.kind == Path::Kind::relay;
  tls::Carrier carrier = std::move(impl->carrier);
  // An acceptor asks for no protocol and, by the nullopt below, for no particular peer; both are
  // known after the handshake.
  std::string no_protocol;
  co_return co_await endpoint->establish(std::move(carrier), mux::Role::acceptor, std::nullopt,
                                         std::move(no_protocol), relayed);
}

Endpoint::Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() {
  // Needed although `impl_` is shared: the background tasks hold references too and stop only once
  // the state is closed.
  impl_->close();
}

common::Result<std::unique_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor executor,
                                                         EndpointOptions options) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  auto identity = tls::Identity::create(impl->options.secret_key);
  if (!identity) return std::unexpected(std::move(identity).error());
  impl->identity = std::move(*identity);
  auto context =
      tls::Context::create({impl->identity, impl->options.alpns, impl->options.key_exchange_groups});
  if (!context) return std::unexpected(std::move(context).error());
  impl->tls = std::move(*context);
  // A relay-only endpoint opens no listener, so it has no bound or direct addresses.
  if (!impl->options.relay_only) {
    bool cannot_bind = false;
    auto listened = impl->listen(impl->options.bind_port, &cannot_bind);
    // Falls back only when a port was asked for and is taken or not allowed. The endpoint then
    // works on another port, which bind_fallback reports to the caller.
    if (!listened && impl->options.bind_port && cannot_bind) {
      ROVU_LOG_WARN(kLogTarget,
                    fmt::format("[endpoint] TCP port {} unavailable ({}); binding an OS-chosen port",
                                *impl->options.bind_port, listened.error().message));
      listened = impl->listen(std::nullopt);
      impl->bind_fallback = listened.has_value();
    }
    if (!listened) return std::unexpected(std::move(listened).error());
  }
  // Comes last, because the loops use the identity, the TLS context and the acceptors without
  // checking for them.
  impl->start();
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

EndpointId Endpoint::id() const {
  return impl_->identity->id();
}
bool Endpoint::bind_fallback() const {
  return impl_->bind_fallback;
}
bool Endpoint::relay_only() const {
  return impl_->options.relay_only;
}
std::vector<tcp::endpoint> Endpoint::bound_addresses() const {
  return impl_->bound;
}
std::vector<TransportAddr> Endpoint::addresses() const {
  return impl_->addresses();
}
uint64_t Endpoint::addresses_version() const {
  std::lock_guard l(impl_->mu);
  return impl_->addresses_version;
}

asio::awaitable<std::optional<uint64_t>> Endpoint::addresses_changed(uint64_t seen) {
  Impl* impl = impl_.get();
  co_await impl->park(impl->address_waiters,
                      [impl, seen] { return impl->closed || impl->addresses_version != seen; });
  std::lock_guard l(impl->mu);
  // A close wins over a change of address that happened at the same time.
  if (impl->closed) co_return std::nullopt;
  co_return impl->addresses_version;
}

asio::awaitable<common::Result<std::shared_ptr<Connection>>> Endpoint::connect(EndpointAddr address,
                                                                               std::string alpn) {
  // A copy of the pointer, so that a dial in progress outlives the Endpoint object.
  std::shared_ptr<Impl> impl = impl_;
  co_return co_await impl->connect(std::move(address), std::move(alpn));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  Impl* impl = impl_.get();
  co_await impl->park(impl->incoming_waiters, [impl] { return impl->closed || !impl->incoming.empty(); });
  std::lock_guard l(impl->mu);
  // Tested before the queue, which Impl::close has emptied by then.
  if (impl->closed) co_return std::nullopt;
  auto next = std::move(impl->incoming.front());
  impl->incoming.pop_front();
  co_return Incoming(std::move(next));
}

void Endpoint::close() {
  impl_->close();
}

}  // namespace rovuvirod::platform::transport
