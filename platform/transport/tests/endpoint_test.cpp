// The real endpoint: identities, the group offer, relays, moves to a direct
// path, and what it does with peers and paths that misbehave.
#include "rovuvirod/platform/endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <future>
#include <regex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "harness.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/ecdh.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/key_exchange.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/relay.h"
#include "rovuvirod/testing/temp_dir.h"
#include "tcp_proxy.h"

namespace rovuvirod::platform::transport {
namespace {

using namespace testing_harness;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// Two endpoints on one context; they close and drain when the test ends.
struct Pair2 {
  // Declared before the endpoints so that it is destroyed after them: both are bound to its
  // executor, and members are destroyed in reverse order.
  asio::io_context io;
  std::unique_ptr<Endpoint> a, b;

  Pair2(EndpointOptions oa, EndpointOptions ob) {
    a = std::move(*Endpoint::bind(io.get_executor(), std::move(oa)));
    b = std::move(*Endpoint::bind(io.get_executor(), std::move(ob)));
  }
  ~Pair2() {
    a->close();
    b->close();
    // A context that has run out of work or been stopped returns at once from its run functions
    // until it is restarted, so without this call the closes above might never be carried out. The
    // run below returns early once no work is left.
    io.restart();
    io.run_for(std::chrono::seconds(5));
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto slot = spawn(io, std::move(task));
    EXPECT_TRUE(run_until(io, slot, std::chrono::seconds(30)));
    return std::move(slot->value());
  }
};

// A linear congruential generator modulo 2^32, so the same length and seed give the same bytes and
// a test can build its expected data a second time. The low bits of such a generator repeat after
// short periods, which is why the top byte is taken. With seed 0, x starts at 1, the first step
// gives 0x41C67EA6 and the first byte is 0x41.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Reads up to 64 KiB at a time until the end of the stream, which is a read of zero bytes, or
// until an error. Both endings return what has arrived so far and look the same to the caller, so
// a test must compare the result with what was sent. Tests that break a connection rely on getting
// the partial data.
asio::awaitable<Bytes> read_all(RecvStream& r) {
  Bytes out;
  std::vector<uint8_t> buf(size_t{64} << 10);
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// The bytes are taken by value so that they live in the coroutine's frame for as long as the write
// is suspended. The stream is a reference, so the caller has to keep it alive until the task ends.
// A failed write skips finish() and gives false.
asio::awaitable<bool> write_and_finish(SendStream& s, Bytes data) {
  auto w = co_await s.write_all(data);
  co_return w&& s.finish();
}

std::string hex_id(const EndpointId& id) {
  return common::hex_encode(id);
}

// Waits until the endpoint reports a home relay.
bool wait_for_home_relay(asio::io_context& io, Endpoint& e) {
  for (int i = 0; i < 200; ++i) {
    auto a = e.addresses();
    // Just the first entry is examined, so a relay listed behind a direct address would not count.
    if (!a.empty() && a.front().kind == TransportAddr::Kind::relay) return true;
    auto changed = spawn(io, e.addresses_changed(e.addresses_version()));
    run_until(io, changed, std::chrono::seconds(5));
  }
  return false;
}

TEST(Endpoint, TheGroupOfferIsNegotiatedAndBothEndsExportTheSameBinding) {
  using key_exchange::kDefaultOffer;
  const std::vector<uint16_t> all(kDefaultOffer.begin(), kDefaultOffer.end());
  // The third column is the first group in the acceptor's order that the dialler also offers. An
  // acceptor cut down to 0x11EC and 0x001D settles on 0x11EC although the dialler puts 0x11ED in
  // its offer, and a dialler with 0x001D alone gets 0x001D from an acceptor that takes them all.
  const struct {
    std::vector<uint16_t> dialler, acceptor;
    uint16_t want;
  } cases[] = {
      {all, all, 0x11ED},      {all, {0x11EC, 0x001D}, 0x11EC}, {{0x11EC, 0x0017}, all, 0x11EC},
      {all, {0x0018}, 0x0018}, {{0x001D}, all, 0x001D},         {{0x0017}, all, 0x0017},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(key_exchange::group_name(c.want).value_or("?"));
    auto oa = loopback_options({"test/1"});
    oa.key_exchange_groups = c.dialler;
    auto ob = loopback_options({"test/1"});
    ob.key_exchange_groups = c.acceptor;
    Pair2 p(oa, ob);
    auto d = dial(p.io, *p.a, *p.b, direct_address(*p.b), "test/1");
    // Both halves must have succeeded before either is dereferenced below; the message shown on
    // failure comes from whichever half failed.
    ASSERT_TRUE(d.dialler && d.acceptor)
        << (d.dialler ? d.acceptor.error().message : d.dialler.error().message);
    auto& out = **d.dialler;
    auto& in = **d.acceptor;
    EXPECT_EQ(out.key_exchange_group(), c.want);
    EXPECT_EQ(in.key_exchange_group(), c.want);
    EXPECT_EQ(out.remote_id(), p.b->id());
    EXPECT_EQ(in.remote_id(), p.a->id());
    EXPECT_EQ(in.alpn(), "test/1");
    auto x = key_exchange::export_identity_binding(out);
    auto y = key_exchange::export_identity_binding(in);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(*x, *y);
    // Of the two hybrids just 0x11ED is expected to count here: the two cases that settle on
    // 0x11EC must report false.
    EXPECT_EQ(key_exchange::is_post_quantum(out.key_exchange_group()), c.want == 0x11ED);

    // Another connection between the same two exports another binding.
    auto again = dial(p.io, *p.a, *p.b, direct_address(*p.b), "test/1");
    ASSERT_TRUE(again.dialler);
    // The keys of every TLS handshake are fresh, so a binding taken from one connection cannot
    // stand in for another, even between the same two identities.
    EXPECT_NE(*key_exchange::export_identity_binding(**again.dialler), *x);
  }
}

// A TLS 1.3 ClientHello that offers `supported` and sends a key share for
// each of `shares`, in the order given, with the protocol "test/1".
Bytes client_hello(const std::vector<uint16_t>& supported,
                   const std::vector<std::pair<uint16_t, Bytes>>& shares) {
  // Appends the low 16 bits, high byte first, as TLS writes its lengths and code points.
  auto u16 = [](Bytes& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  };
  // An extension is its type, the length of its body and then the body, so a body has to be
  // complete before it is passed in.
  auto extension = [&](Bytes& out, uint16_t type, const Bytes& body) {
    u16(out, type);
    u16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
  };
  Bytes groups, key_shares, list;
  // The inner list is built on its own first, because its byte length goes in front of it. Two
  // groups make a list of four bytes, and the extension body is then six bytes long.
  for (uint16_t g : supported) u16(list, g);
  u16(groups, list.size());
  groups.insert(groups.end(), list.begin(), list.end());
  list.clear();
  for (const auto& [g, share] : shares) {
    // A key share entry is the group, the length of the share and the share itself. The order of
    // the entries is the caller's, which lets a test put the group the acceptor likes less in
    // front.
    u16(list, g);
    u16(list, share.size());
    list.insert(list.end(), share.begin(), share.end());
  }
  u16(key_shares, list.size());
  key_shares.insert(key_shares.end(), list.begin(), list.end());
  Bytes extensions;
  extension(extensions, 0x002b, {0x02, 0x03, 0x04});                    // supported_versions: TLS 1.3
  // The list is four bytes long and names two schemes, ed25519 (0x0807) and ecdsa_secp256r1_sha256
  // (0x0403).
  extension(extensions, 0x000d, {0x00, 0x04, 0x08, 0x07, 0x04, 0x03});  // signature_algorithms
  // Two nested lengths: the whole list is seven bytes, made of one length byte and the six
  // characters of the name.
  extension(extensions, 0x0010, {0x00, 0x07, 0x06, 't', 'e', 's', 't', '/', '1'});  // ALPN
  extension(extensions, 0x000a, groups);
  extension(extensions, 0x0033, key_shares);
  // TLS 1.3 keeps the version field of the hello at 0x0303, the value of TLS 1.2; the real version
  // is the one in supported_versions.
  Bytes body = {0x03, 0x03};
  const auto random = crypto::random_array<64>();  // client random, then the session id
  body.insert(body.end(), random.begin(), random.begin() + 32);
  // A session id of 32 bytes, the longest allowed. A TLS 1.3 server echoes it, which is why
  // server_choice has to step over a session id of variable length.
  body.push_back(32);
  body.insert(body.end(), random.begin() + 32, random.end());
  // Six bytes of cipher suites, the three TLS 1.3 suites 0x1301 to 0x1303, followed by a list of
  // one compression method, which is null.
  body.insert(body.end(), {0x00, 0x06, 0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 0x01, 0x00});
  u16(body, extensions.size());
  body.insert(body.end(), extensions.begin(), extensions.end());
  Bytes record = {0x16, 0x03, 0x01};
  // The record also holds the handshake header of four bytes, one for the type and three for the
  // length. The header's top length byte is written as zero below, so the body must stay under 64
  // KiB.
  u16(record, body.size() + 4);
  record.insert(record.end(),
                {0x01, 0x00, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

struct ServerChoice {
  // In a ServerHello this is the group of the server's own share, in a retry the group it wants a
  // share for. Both stand at the same place in the key_share extension.
  uint16_t group = 0;
  bool retry = false;  // a HelloRetryRequest asking for a share of `group`
};

// Sends the hello to `at` and reads the group out of the server's first
// message.
std::optional<ServerChoice> server_choice(const tcp::endpoint& at, const Bytes& hello) {
  // A context of its own, used for blocking calls that need nobody to run it. The endpoint under
  // test must be driven by another thread, or the first read would wait forever.
  asio::io_context io;
  tcp::socket s(io);
  std::error_code ec;
  s.connect(at, ec);
  if (ec) return std::nullopt;
  asio::write(s, asio::buffer(hello), ec);
  uint8_t head[5];
  asio::read(s, asio::buffer(head), ec);
  // 0x16 marks a handshake record. A server that refuses the hello answers with an alert, which is
  // another record type and gives no choice.
  if (ec || head[0] != 0x16) return std::nullopt;
  // The last two bytes of the record header are the body length, high byte first: 0x04 0x9A would
  // be 1178 bytes.
  Bytes m((size_t{head[3]} << 8) | head[4]);
  asio::read(s, asio::buffer(m), ec);
  // ServerHello: type, length, version, random, session id, suite, compression, extensions.
  if (ec || m.size() < 4 + 2 + 32 + 1 || m[0] != 0x02) return std::nullopt;
  // TLS 1.3 sends a HelloRetryRequest with the message type of a ServerHello and tells the two
  // apart by this fixed value in the random field, so the type byte alone would not show a retry.
  static constexpr uint8_t kRetryRandom[32] = {
      0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
      0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  ServerChoice out;
  // The random begins at 6, after the message header of four bytes and the version of two, and
  // ends before 38.
  out.retry = std::equal(m.begin() + 6, m.begin() + 38, kRetryRandom);
  // Past the random come the session id's length byte and the id, the suite (2), the compression
  // (1) and the length of the extensions (2). With the 32-byte id of client_hello echoed, the
  // first extension starts at 38 + 1 + 32 + 2 + 1 + 2 = 76.
  size_t at_ext = 38 + 1 + m[38] + 2 + 1 + 2;
  while (at_ext + 4 <= m.size()) {
    const uint16_t type = static_cast<uint16_t>(m[at_ext] << 8 | m[at_ext + 1]);
    const size_t len = (size_t{m[at_ext + 2]} << 8) | m[at_ext + 3];
    // A retry's key_share body is just the two bytes of the group, while a ServerHello's goes on
    // with the share, so two bytes are enough to read either form.
    if (type == 0x0033 && len >= 2 && at_ext + 6 <= m.size()) {
      out.group = static_cast<uint16_t>(m[at_ext + 4] << 8 | m[at_ext + 5]);
      return out;
    }
    // Steps over the type and length fields and the body to the next extension.
    at_ext += 4 + len;
  }
  return std::nullopt;
}

TEST(Endpoint, TheAcceptorPicksTheGroupByItsOwnOrderOfPreference) {
  asio::io_context io;
  // Without the guard, run() on the other thread could return as soon as the context had nothing
  // to do, and later cases would find nobody serving them.
  auto guard = asio::make_work_guard(io);
  auto ep = std::move(*Endpoint::bind(io.get_executor(), loopback_options({"test/1"})));
  const auto at = ep->bound_addresses().front();
  // server_choice blocks the test's own thread, so the endpoint has to run on this one.
  std::thread runner([&] { io.run(); });

  auto pq = key_exchange::generate_share(key_exchange::kSecP384r1MLKEM1024).value();
  auto hybrid = key_exchange::generate_share(key_exchange::kX25519MLKEM768).value();
  const Bytes pq_share(pq.public_key().begin(), pq.public_key().end());
  const Bytes hybrid_share(hybrid.public_key().begin(), hybrid.public_key().end());
  const Bytes x25519 = crypto::ecdh::PrivateKey::generate(crypto::ecdh::Curve::x25519).public_key();
  const Bytes p384 = crypto::ecdh::PrivateKey::generate(crypto::ecdh::Curve::p384).public_key();
  const Bytes p256 = crypto::ecdh::PrivateKey::generate(crypto::ecdh::Curve::p256).public_key();
  // What the cases share is that the client's order does not matter. In the third the client
  // already sent a usable x25519 share, yet the acceptor spends a round trip to ask for 0x11ED,
  // which the client listed last and sent no share for.
  const struct {
    const char* name;
    std::vector<uint16_t> supported;
    std::vector<std::pair<uint16_t, Bytes>> shares;
    uint16_t group;
    bool retry;
  } cases[] = {
      {"x25519 first", {0x001D, 0x11ED}, {{0x001D, x25519}, {0x11ED, pq_share}}, 0x11ED, false},
      {"the other hybrid first",
       {0x11EC, 0x11ED},
       {{0x11EC, hybrid_share}, {0x11ED, pq_share}},
       0x11ED,
       false},
      {"preferred without a share", {0x001D, 0x11EC, 0x11ED}, {{0x001D, x25519}}, 0x11ED, true},
      {"classical, x25519 first", {0x001D, 0x0018}, {{0x001D, x25519}, {0x0018, p384}}, 0x0018, false},
      {"secp256r1 alone", {0x0017}, {{0x0017, p256}}, 0x0017, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an accept in progress. Its result is dropped because the raw client hangs up
    // after the first server message and never completes a handshake.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await accept_one(*ep); }, asio::detached);
    auto choice = server_choice(at, client_hello(c.supported, c.shares));
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->group, c.group);
    EXPECT_EQ(choice->retry, c.retry);
  }
  ep->close();
  // The join below waits for run() to return, which cannot happen while the guard still counts as
  // work, so the guard has to go first.
  guard.reset();
  runner.join();
}

TEST(Endpoint, ADiallerRefusesAPeerPresentingAnotherId) {
  Pair2 p(loopback_options({"test/1"}), loopback_options({"test/1"}));
  EndpointAddr addr = direct_address(*p.b);
  // The address still leads to the real acceptor; the id alone is replaced with one made from
  // random bytes, so the dialler reaches a peer that truthfully proves another identity.
  addr.id = endpoint_id_of(crypto::random_array<32>());
  auto d = dial(p.io, *p.a, *p.b, addr, "test/1");
  ASSERT_FALSE(d.dialler);
  // The message names the id that was presented before the one that was asked for.
  const std::string want = "the peer presented endpoint " + hex_id(p.b->id()) + ", not " + hex_id(addr.id);
  EXPECT_NE(d.dialler.error().message.find(want), std::string::npos) << d.dialler.error().message;
  EXPECT_EQ(d.dialler.error().kind, common::ErrorKind::unavailable);
}

TEST(Endpoint, AProtocolTheAcceptorDoesNotServeEndsTheHandshake) {
  Pair2 p(loopback_options({"test/1"}), loopback_options({"rovuvirod/peer/1", "rovuvirod/original/1"}));
  auto d = dial(p.io, *p.a, *p.b, direct_address(*p.b), "test/1");
  ASSERT_FALSE(d.dialler);
  EXPECT_NE(d.dialler.error().message.find("no application protocol"), std::string::npos)
      << d.dialler.error().message;
  // The acceptor's own protocols, in its order, are taken.
  auto ok = dial(p.io, *p.a, *p.b, direct_address(*p.b), "rovuvirod/original/1");
  ASSERT_TRUE(ok.acceptor);
  EXPECT_EQ((*ok.acceptor)->alpn(), "rovuvirod/original/1");
}

TEST(Endpoint, BindFallsBackWhenItsPortIsTakenAndRelayOnlyOpensNoSocket) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, and this acceptor keeps it occupied until it is
  // closed below.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t taken = holder.local_endpoint().port();

  auto o = loopback_options({"test/1"});
  // These options are passed as copies to three binds, so the three endpoints have the same secret
  // key and the same id; the port and relay_only are what the test varies.
  o.bind_port = taken;
  auto fell_back = Endpoint::bind(io.get_executor(), o);
  ASSERT_TRUE(fell_back) << fell_back.error().message;
  EXPECT_EQ((*fell_back)->id(), endpoint_id_of(o.secret_key));
  EXPECT_TRUE((*fell_back)->bind_fallback());
  ASSERT_EQ((*fell_back)->bound_addresses().size(), 1u);
  EXPECT_NE((*fell_back)->bound_addresses()[0].port(), taken);

  // Frees the port. The first endpoint sits on another one, so the second bind can get exactly
  // what it asks for.
  holder.close();
  auto exact = Endpoint::bind(io.get_executor(), o);
  ASSERT_TRUE(exact);
  EXPECT_FALSE((*exact)->bind_fallback());
  EXPECT_EQ((*exact)->bound_addresses()[0].port(), taken);

  // The port in the options is now held by the second endpoint. Since no socket is opened, that is
  // no conflict, and bind_fallback() stays false.
  o.relay_only = true;
  auto relay_only = Endpoint::bind(io.get_executor(), o);
  ASSERT_TRUE(relay_only);
  EXPECT_TRUE((*relay_only)->bound_addresses().empty());
  EXPECT_TRUE((*relay_only)->addresses().empty());
  EXPECT_FALSE((*relay_only)->bind_fallback());
  for (auto* e : {fell_back->get(), exact->get(), relay_only->get()}) e->close();
  io.run_for(std::chrono::seconds(2));
}

TEST(Endpoint, TheSecretKeyFileIsMadeOnceAndAWrongLengthIsRefused) {
  test_support::TempDir dir;
  // The directory "store" does not exist yet, so the call has to create it as well as the file.
  const auto path = dir.path() / "store" / "endpoint.key";
  auto first = load_or_create_secret_key(path);
  ASSERT_TRUE(first) << first.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  // The mask leaves the permission bits and drops the file type. The key must be readable and
  // writable by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = load_or_create_secret_key(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(endpoint_id_of(*first), endpoint_id_of(*second));

  // An empty file and the lengths on both sides of the right one, 32.
  for (size_t n : {0, 31, 33}) {
    const auto bad = dir.path() / ("bad" + std::to_string(n) + ".key");
    ASSERT_TRUE(platform::file::write_file_atomic(bad, std::string(n, 'k')));
    auto r = load_or_create_secret_key(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "bad secret key file length at " + bad.string());
    // The limit of 64 is above the longest file made here, so a file that had grown would show up
    // too. Overwriting a damaged key would silently give the endpoint a new identity.
    EXPECT_EQ(*platform::file::read_file(bad, 64), std::string(n, 'k')) << "the file is left as it was";
  }
}

TEST(Endpoint, ThroughARelayTheConnectionStaysEncryptedEndToEnd) {
  asio::io_context io;
  std::string relayed;
  test_support::RelayOptions ro;
  // Both directions go into one string, since the flag that tells them apart is ignored.
  ro.on_copy = [&](bool, std::span<uint8_t> b) { relayed.append(b.begin(), b.end()); };
  auto relay = std::move(*test_support::RelayServer::start(io.get_executor(), ro));
  auto relays = std::make_shared<RelayMap>();
  relays->insert({relay->url(), true, std::nullopt});

  auto oa = loopback_options({"test/1"});
  oa.relay_only = true;
  oa.relays = relays;
  auto ob = oa;
  // The options were copied with the key in them; without a new key both endpoints would have the
  // same id.
  ob.secret_key = crypto::random_array<32>();
  auto a = std::move(*Endpoint::bind(io.get_executor(), oa));
  auto b = std::move(*Endpoint::bind(io.get_executor(), ob));
  // The dial below goes through the relay, so the acceptor must be known there first.
  ASSERT_TRUE(wait_for_home_relay(io, *b));
  EXPECT_EQ(b->addresses(), (std::vector<TransportAddr>{{TransportAddr::Kind::relay, relay->url()}}));

  // The direct address is a decoy: a relay-only dialler must leave it alone, which the list of
  // paths below shows by holding nothing but the relay.
  EndpointAddr addr{b->id(), {relay->url()}, {tcp::endpoint(asio::ip::address_v4::loopback(), 9)}};
  auto d = dial(io, *a, *b, addr, "test/1");
  ASSERT_TRUE(d.dialler && d.acceptor)
      << (d.dialler ? d.acceptor.error().message : d.dialler.error().message);
  auto out = *d.dialler, in = *d.acceptor;
  const Path via_relay{Path::Kind::relay, relay->url(), true};
  EXPECT_EQ(out->paths(), std::vector<Path>{via_relay}) << "a relay-only endpoint dials no direct address";
  EXPECT_EQ(in->paths(), std::vector<Path>{via_relay});
  EXPECT_EQ(out->key_exchange_group(), 0x11ED);
  EXPECT_EQ(relay->joined(), 1u);

  const std::string marker = "plain words that must not cross the relay as they are";
  auto opened = spawn(io, out->open_bi());
  ASSERT_TRUE(run_until(io, opened));
  BiStream s = std::move(***opened);
  Bytes data(marker.begin(), marker.end());
  auto wrote = spawn(io, write_and_finish(*s.send, data));
  auto accepted = spawn(io, in->accept_bi());
  ASSERT_TRUE(run_until(io, accepted));
  auto got = spawn(io, read_all(*(***accepted).recv));
  ASSERT_TRUE(run_until(io, got));
  EXPECT_EQ(**got, data);
  // Proves that the callback saw the traffic. If it had collected nothing, the search for the
  // marker would come up empty for the wrong reason.
  EXPECT_GT(relayed.size(), marker.size());
  EXPECT_EQ(relayed.find(marker), std::string::npos);

  out.reset();
  in.reset();
  s = {};
  accepted.reset();
  a->close();
  b->close();
  relay->stop();
  io.run_for(std::chrono::seconds(5));
}

TEST(Endpoint, ARelayedConnectionMovesToADirectPathOnceOneAnswers) {
  asio::io_context io;
  auto relay = std::move(*test_support::RelayServer::start(io.get_executor(), {}));
  auto relays = std::make_shared<RelayMap>();
  relays->insert({relay->url(), true, std::nullopt});
  auto oa = loopback_options({"test/1"});
  oa.relays = relays;
  // A short interval, so that the dialler tries the direct address again soon after it starts to
  // answer.
  oa.direct_retry_interval = std::chrono::milliseconds(20);
  auto ob = loopback_options({"test/1"});
  ob.relays = relays;
  auto a = std::move(*Endpoint::bind(io.get_executor(), oa));
  auto b = std::move(*Endpoint::bind(io.get_executor(), ob));
  ASSERT_TRUE(wait_for_home_relay(io, *b));

  // The direct address refuses connections until the proxy takes its port.
  auto reserved = std::make_unique<tcp::acceptor>(io);
  reserved->open(tcp::v4());
  reserved->set_option(tcp::acceptor::reuse_address(true));
  reserved->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto direct = reserved->local_endpoint();

  EndpointAddr addr{b->id(), {relay->url()}, {direct}};
  auto d = dial(io, *a, *b, addr, "test/1");
  ASSERT_TRUE(d.dialler && d.acceptor)
      << (d.dialler ? d.acceptor.error().message : d.dialler.error().message);
  auto out = *d.dialler, in = *d.acceptor;
  EXPECT_EQ(selected_path(*out)->kind, Path::Kind::relay);

  // Bytes flow while the connection changes its path under them.
  const Bytes data = pattern(size_t{8} << 20, 3);
  auto opened = spawn(io, out->open_bi());
  ASSERT_TRUE(run_until(io, opened));
  BiStream s = std::move(***opened);
  auto wrote = spawn(io, write_and_finish(*s.send, data));
  auto accepted = spawn(io, in->accept_bi());
  ASSERT_TRUE(run_until(io, accepted));
  auto got = spawn(io, read_all(*(***accepted).recv));
  // Both waits start from the version of the path list before the proxy exists, so the move cannot
  // slip by between reading the paths and waiting for a change.
  auto out_moved = spawn(io, out->path_changed(out->paths_version()));
  auto in_moved = spawn(io, in->path_changed(in->paths_version()));

  // The port has to be released before the proxy can bind it; the two steps directly follow each
  // other.
  reserved.reset();
  auto proxy = std::make_unique<TcpProxy>(io.get_executor(), b->bound_addresses().front(), direct.port());
  ASSERT_TRUE(run_until(io, out_moved));
  ASSERT_TRUE(run_until(io, in_moved));
  ASSERT_TRUE(run_until(io, got));
  EXPECT_EQ(**got, data);
  EXPECT_TRUE(**wrote);
  // The dialler knows the path by the address it dialled, which is the proxy's port and not the
  // acceptor's own.
  const Path to_direct{Path::Kind::ip, "127.0.0.1:" + std::to_string(direct.port()), true};
  EXPECT_EQ(out->paths(), std::vector<Path>{to_direct});
  ASSERT_EQ(in->paths().size(), 1u);
  // The acceptor sees the connection come from a port the proxy was given by the system, so the
  // test checks the kind of path and not its address.
  EXPECT_EQ(in->paths()[0].kind, Path::Kind::ip);
  EXPECT_FALSE(out->close_reason());

  // The connection goes on, on the new path only.
  relay->cut();
  auto again = spawn(io, out->open_bi());
  ASSERT_TRUE(run_until(io, again));
  ASSERT_TRUE(**again);
  BiStream s2 = std::move(***again);
  auto wrote2 = spawn(io, write_and_finish(*s2.send, pattern(1000, 4)));
  auto accepted2 = spawn(io, in->accept_bi());
  ASSERT_TRUE(run_until(io, accepted2));
  auto got2 = spawn(io, read_all(*(***accepted2).recv));
  ASSERT_TRUE(run_until(io, got2));
  EXPECT_EQ(**got2, pattern(1000, 4));

  out.reset();
  in.reset();
  s = {};
  s2 = {};
  accepted.reset();
  accepted2.reset();
  a->close();
  b->close();
  relay->stop();
  proxy.reset();
  io.run_for(std::chrono::seconds(5));
}

TEST(Endpoint, ABitFlippedInTransitEndsTheConnectionWithABadRecordMac) {
  asio::io_context io;
  bool flipped = false;
  uint64_t seen = 0;
  test_support::RelayOptions ro;
  // Counts the bytes on their way to the acceptor. Waiting for more than 256 KiB puts the change
  // well after the handshake, in the middle of the stream's data, and a large piece makes it
  // likely that its middle byte is ciphertext and not a record header. A single bit is flipped
  // once.
  ro.on_copy = [&](bool to_acceptor, std::span<uint8_t> b) {
    if (!to_acceptor) return;
    seen += b.size();
    if (!flipped && seen > (size_t{256} << 10) && b.size() > 1000) {
      b[b.size() / 2] ^= 0x10;
      flipped = true;
    }
  };
  auto relay = std::move(*test_support::RelayServer::start(io.get_executor(), ro));
  auto relays = std::make_shared<RelayMap>();
  relays->insert({relay->url(), true, std::nullopt});
  auto oa = loopback_options({"test/1"});
  oa.relay_only = true;
  oa.relays = relays;
  auto ob = oa;
  ob.secret_key = crypto::random_array<32>();
  auto a = std::move(*Endpoint::bind(io.get_executor(), oa));
  auto b = std::move(*Endpoint::bind(io.get_executor(), ob));
  ASSERT_TRUE(wait_for_home_relay(io, *b));
  auto d = dial(io, *a, *b, EndpointAddr{b->id(), {relay->url()}, {}}, "test/1");
  ASSERT_TRUE(d.dialler && d.acceptor);
  auto out = *d.dialler, in = *d.acceptor;

  auto opened = spawn(io, out->open_bi());
  ASSERT_TRUE(run_until(io, opened));
  BiStream s = std::move(***opened);
  // 4 MiB is far more than the 256 KiB that must pass before the flip, so the flip happens while
  // data is still being sent.
  auto wrote = spawn(io, write_and_finish(*s.send, pattern(size_t{4} << 20, 1)));
  auto accepted = spawn(io, in->accept_bi());
  ASSERT_TRUE(run_until(io, accepted));
  auto got = spawn(io, read_all(*(***accepted).recv));
  auto in_closed = spawn(io, in->closed());
  auto out_closed = spawn(io, out->closed());
  ASSERT_TRUE(run_until(io, in_closed));
  ASSERT_TRUE(run_until(io, out_closed));
  EXPECT_TRUE(flipped);
  // The code is 0x100 plus the number of the TLS alert. Alert 20 is bad_record_mac, so both sides
  // report 276.
  const uint64_t bad_record_mac = 0x100 + 20;
  EXPECT_EQ((**in_closed).kind, ConnectionError::Kind::transport_error);
  EXPECT_EQ((**in_closed).code, bad_record_mac) << (**in_closed).message();
  EXPECT_EQ((**out_closed).code, bad_record_mac) << (**out_closed).message();
  // The acceptor finds the damage itself; the dialler learns of it from the alert, and its reason
  // says so.
  EXPECT_EQ((**out_closed).reason, "TLS alert received: bad record mac");
  ASSERT_TRUE(run_until(io, got));
  EXPECT_LT((**got).size(), size_t{4} << 20) << "nothing after the flipped record is delivered";

  out.reset();
  in.reset();
  s = {};
  accepted.reset();
  a->close();
  b->close();
  relay->stop();
  io.run_for(std::chrono::seconds(5));
}

TEST(Endpoint, AMachineInTheMiddleCannotDowngradeTheGroupOffer) {
  Pair2 p(loopback_options({"test/1"}), loopback_options({"test/1"}));
  // Passing through unchanged, the hybrid is negotiated.
  TcpProxy honest(p.io.get_executor(), p.b->bound_addresses().front());
  auto fine = dial(p.io, *p.a, *p.b, EndpointAddr{p.b->id(), {}, {honest.address()}}, "test/1");
  ASSERT_TRUE(fine.dialler);
  EXPECT_EQ((*fine.dialler)->key_exchange_group(), 0x11ED);

  // Rewritten: the hybrids in the ClientHello (offer and key share) become
  // groups the acceptor does not take, so it asks for a classical one.
  TcpProxy mitm(p.io.get_executor(), p.b->bound_addresses().front(), 0,
                [](bool from_dialler, uint64_t offset, std::span<uint8_t> b) {
                  // Acts on the first bytes from the dialler, where the ClientHello starts, and
                  // needs at least the five bytes of a record header to read the length from.
                  if (!from_dialler || offset != 0 || b.size() < 5) return;
                  // The end of the first record, or of this piece if the record is not in whole. A
                  // length field of 0x0200 gives 5 + 512 = 517.
                  const size_t record = std::min(b.size(), 5 + ((size_t{b[3]} << 8) | b[4]));
                  for (size_t i = 5; i + 1 < record; ++i) {
                    if (b[i] == 0x11 && (b[i + 1] == 0xED || b[i + 1] == 0xEC)) {
                      b[i] = 0x00;
                      // 0x11ED becomes 0x0019 (secp521r1) and 0x11EC becomes 0x001E (x448). Each
                      // replacement is two bytes like the original, so no length in the message
                      // has to change.
                      b[i + 1] = b[i + 1] == 0xED ? 0x19 : 0x1E;
                    }
                  }
                });
  auto downgraded = spawn(p.io, p.a->connect(EndpointAddr{p.b->id(), {}, {mitm.address()}}, "test/1"));
  auto accepted = spawn(p.io, accept_one(*p.b));
  ASSERT_TRUE(run_until(p.io, downgraded));
  // In TLS 1.3 each side hashes the messages as it sent or received them into the keys. A hello
  // altered on the way leaves the two with different hashes, so the handshake cannot complete,
  // even though the acceptor found a group it could use.
  ASSERT_FALSE(**downgraded) << "connected with group " << (***downgraded)->key_exchange_group().value_or(0);
  EXPECT_NE((**downgraded).error().message.find("TLS alert"), std::string::npos)
      << (**downgraded).error().message;
  ASSERT_TRUE(run_until(p.io, accepted));
  EXPECT_FALSE(**accepted) << "the acceptor never gets a connection either";
}

TEST(Endpoint, APeerThatStopsReadingIsGivenUp) {
  // The acceptor runs on a context of its own, which stops once the dialler's
  // stream is open and its writer waits for window: from then on the acceptor
  // reads nothing and answers nothing. The stream is opened while the acceptor
  // still answers pings, so a slow machine cannot time the connection out first.
  asio::io_context io, frozen;
  auto oa = loopback_options({"test/1"});
  // Set for the dialler alone, whose timeout is the one under test.
  oa.idle_timeout = std::chrono::milliseconds(1000);
  auto a = std::move(*Endpoint::bind(io.get_executor(), oa));
  auto b = std::move(*Endpoint::bind(frozen.get_executor(), loopback_options({"test/1"})));
  std::atomic<bool> stop{false};
  std::thread acceptor_thread([&] {
    while (!stop) frozen.run_for(std::chrono::milliseconds(10)), frozen.restart();
  });
  // Carries the accepted connection from the acceptor's thread to the test's. It is shared because
  // the detached coroutine and the test both hold it and may finish in either order.
  auto accepted = std::make_shared<std::promise<std::shared_ptr<Connection>>>();
  asio::co_spawn(
      frozen,
      [&, accepted]() -> asio::awaitable<void> {
        auto c = co_await accept_one(*b);
        accepted->set_value(c ? *c : nullptr);
      },
      asio::detached);
  auto connected = spawn(io, a->connect(direct_address(*b), "test/1"));
  ASSERT_TRUE(run_until(io, connected));
  ASSERT_TRUE(**connected) << (**connected).error().message;
  // Blocks this thread without running the dialler's context, which is possible because the other
  // thread goes on driving the acceptor by itself.
  auto in = accepted->get_future().get();
  auto out = ***connected;
  auto opened = spawn(io, out->open_bi());
  ASSERT_TRUE(run_until(io, opened));
  ASSERT_TRUE(**opened) << (**opened).error().message();
  BiStream s = std::move(***opened);
  // Far more than the peer's window and the system's buffers would take, so the write cannot
  // complete against a peer that has stopped reading.
  const Bytes lots = pattern(size_t{64} << 20, 2);
  auto wrote = spawn(io, s.send->write_all(lots));
  auto closed = spawn(io, out->closed());
  stop = true;
  // The thread leaves after its current slice of at most 10 ms or so. From here on nobody runs the
  // acceptor's context until the cleanup.
  acceptor_thread.join();

  ASSERT_TRUE(run_until(io, closed));
  EXPECT_EQ((**closed).kind, ConnectionError::Kind::timed_out);
  ASSERT_TRUE(run_until(io, wrote));
  ASSERT_FALSE(**wrote) << "64 MiB went to a peer that reads nothing";
  // The waiting writer has to be woken with the reason the connection ended, or it would hang for
  // good.
  EXPECT_EQ((**wrote).error().connection.kind, ConnectionError::Kind::timed_out);

  s = {};
  out.reset();
  in.reset();
  a->close();
  b->close();
  io.run_for(std::chrono::seconds(3));
  // The acceptor's side is given its turn to close as well, now from this thread, which is allowed
  // because the thread that used to run it has been joined.
  frozen.restart();
  frozen.run_for(std::chrono::seconds(3));
}

TEST(Endpoint, AStreamWhoseReaderStallsHoldsBackOnlyItsOwnWriter) {
  TlsHarness h;
  auto stalled = spawn(h.io, h.dialler()->open_bi());
  ASSERT_TRUE(run_until(h.io, stalled));
  BiStream blocked = std::move(***stalled);
  // More than the stream's window, so the write stays unfinished as long as the acceptor does not
  // read.
  const Bytes unread = pattern(size_t{4} << 20, 5);
  auto blocked_write = spawn(h.io, blocked.send->write_all(unread));

  auto opened = spawn(h.io, h.dialler()->open_bi());
  ASSERT_TRUE(run_until(h.io, opened));
  BiStream flowing = std::move(***opened);
  // Six times what the stalled stream holds. If unread bytes there used up a window that all
  // streams share, this transfer would get stuck.
  const Bytes data = pattern(size_t{24} << 20, 6);
  auto wrote = spawn(h.io, write_and_finish(*flowing.send, data));
  // The acceptor takes both streams but reads only the second.
  auto first = spawn(h.io, h.acceptor()->accept_bi());
  auto second = spawn(h.io, h.acceptor()->accept_bi());
  ASSERT_TRUE(run_until(h.io, second));
  auto got = spawn(h.io, read_all(*(***second).recv));
  ASSERT_TRUE(run_until(h.io, got));
  EXPECT_EQ(**got, data);
  EXPECT_TRUE(**wrote);
  // An empty slot means that the task is still waiting.
  EXPECT_FALSE(blocked_write->has_value()) << "the unread stream's writer still waits for its window";
  blocked = {};
  first.reset();
  second.reset();
}

TEST(Endpoint, APeerProtocolLetsItsDiallerOpenNineStreamsAtOnce) {
  auto ob = loopback_options({"rovuvirod/peer/1"});
  // The limit is set on the acceptor, for this protocol by name, and governs how many streams its
  // dialler may have open.
  ob.max_concurrent_bi_streams_by_alpn = {{"rovuvirod/peer/1", 9}};
  Pair2 p(loopback_options({"rovuvirod/peer/1"}), ob);
  auto d = dial(p.io, *p.a, *p.b, direct_address(*p.b), "rovuvirod/peer/1");
  ASSERT_TRUE(d.dialler && d.acceptor);
  std::vector<BiStream> open;
  for (int i = 0; i < 9; ++i) {
    auto s = spawn(p.io, (*d.dialler)->open_bi());
    ASSERT_TRUE(run_until(p.io, s)) << i;
    open.push_back(std::move(***s));
    // Finishing ends one direction only. The stream keeps its place, since the acceptor has not
    // ended the other.
    ASSERT_TRUE(open.back().send->finish());
  }
  auto tenth = spawn(p.io, (*d.dialler)->open_bi());
  // An opening that the limit allowed would be through by the time a round trip to the peer is
  // complete, so a tenth still waiting afterwards is really being held back.
  auto round = spawn(p.io, mux::round_trip(**d.dialler));
  ASSERT_TRUE(run_until(p.io, round));
  EXPECT_FALSE(tenth->has_value()) << (**tenth ? "opened" : (**tenth).error().message());
  // One stream over both ways gives its place to the tenth.
  auto first = spawn(p.io, (*d.acceptor)->accept_bi());
  ASSERT_TRUE(run_until(p.io, first));
  BiStream in = std::move(***first);
  auto read = spawn(p.io, read_all(*in.recv));
  ASSERT_TRUE(run_until(p.io, read));
  // Giving up the send half ends the acceptor's direction. The dialler then reads that end on its
  // first stream, which is now over both ways.
  in.send.reset();
  auto end = spawn(p.io, read_all(*open[0].recv));
  ASSERT_TRUE(run_until(p.io, end));
  ASSERT_TRUE(run_until(p.io, tenth));
  EXPECT_TRUE(**tenth);
}

// A stream server that sends `data` from the offset each stream asks for.
asio::awaitable<void> serve_from_offset(std::shared_ptr<Connection> c, std::shared_ptr<const Bytes> data) {
  // Serves one stream after another and returns when accepting fails, as it does once the
  // connection ends. The connection and the data are held by shared pointers, so the detached
  // coroutine keeps them alive.
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    uint8_t ask[8];
    auto n = co_await s->recv->read_full(ask);
    if (!n || *n != 8) co_return;
    uint64_t offset = 0;
    // The offset comes as eight bytes, highest first: 00 00 00 00 00 10 00 00 reads as 1048576, 1
    // MiB into the data. It must not exceed the size of the data, because the copy below starts
    // there.
    for (uint8_t b : ask) offset = (offset << 8) | b;
    Bytes rest(data->begin() + static_cast<ptrdiff_t>(offset), data->end());
    co_await write_and_finish(*s->send, std::move(rest));
  }
}

// Asks for the data from the offset on and collects it until the stream ends. A connection lost on
// the way also ends the loop, and the bytes that came before are returned. The caller's counter is
// updated after every read and has to outlive the coroutine.
asio::awaitable<Bytes> fetch_from(std::shared_ptr<Connection> c, uint64_t offset, size_t* progress) {
  auto s = co_await c->open_bi();
  if (!s) co_return Bytes{};
  uint8_t ask[8];
  // Fills the array from its last byte back, taking the lowest eight bits each time, which is the
  // byte order serve_from_offset reads.
  for (int i = 7; i >= 0; --i, offset >>= 8) ask[i] = static_cast<uint8_t>(offset);
  if (!co_await s->send->write_all(ask)) co_return Bytes{};
  Bytes out;
  std::vector<uint8_t> buf(size_t{64} << 10);
  for (;;) {
    auto n = co_await s->recv->read(buf);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    *progress = out.size();
  }
}

TEST(Endpoint, ACutEndsBothSidesAsALossAndTheTransferResumesWhereItStopped) {
  asio::io_context io;
  auto relay = std::move(*test_support::RelayServer::start(io.get_executor(), {}));
  auto relays = std::make_shared<RelayMap>();
  relays->insert({relay->url(), true, std::nullopt});
  auto oa = loopback_options({"test/1"});
  oa.relays = relays;
  auto ob = oa;
  ob.secret_key = crypto::random_array<32>();
  auto a = std::move(*Endpoint::bind(io.get_executor(), oa));
  auto b = std::move(*Endpoint::bind(io.get_executor(), ob));
  ASSERT_TRUE(wait_for_home_relay(io, *b));
  auto data = std::make_shared<const Bytes>(pattern(size_t{32} << 20, 7));

  // Only the relay is given as a way to the acceptor, so cutting the relay strikes the path the
  // transfer is using.
  auto d = dial(io, *a, *b, EndpointAddr{b->id(), {relay->url()}, {}}, "test/1");
  ASSERT_TRUE(d.dialler && d.acceptor);
  asio::co_spawn(io, serve_from_offset(*d.acceptor, data), asio::detached);
  size_t progress = 0;
  auto first = spawn(io, fetch_from(*d.dialler, 0, &progress));
  auto out_closed = spawn(io, (*d.dialler)->closed());
  auto in_closed = spawn(io, (*d.acceptor)->closed());
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Handles at most one event per turn and looks at the counter in between, so the cut comes soon
  // after the first MiB and long before all 32. The deadline ends the loop if the transfer never
  // gets going.
  while (progress < (size_t{1} << 20) && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(progress, size_t{1} << 20);
  relay->cut();
  ASSERT_TRUE(run_until(io, first));
  ASSERT_TRUE(run_until(io, out_closed));
  ASSERT_TRUE(run_until(io, in_closed));
  // A lost path must not look like a decision: neither the peer's close nor one made on this side
  // may be reported.
  for (const auto& e : {**out_closed, **in_closed}) {
    EXPECT_NE(e.kind, ConnectionError::Kind::application_closed) << e.message();
    EXPECT_NE(e.kind, ConnectionError::Kind::locally_closed) << e.message();
  }
  const Bytes& head = **first;
  // Strictly less, or the transfer would have been complete before the cut and the resumption
  // would prove nothing.
  ASSERT_LT(head.size(), data->size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), data->begin()))
      << "what arrived is exactly the first bytes";

  // A new connection asks for the rest only.
  auto d2 = dial(io, *a, *b, direct_address(*b), "test/1");
  ASSERT_TRUE(d2.dialler && d2.acceptor);
  asio::co_spawn(io, serve_from_offset(*d2.acceptor, data), asio::detached);
  // The offset is the number of bytes already held. Had 3 MiB arrived, the request would be for
  // 3145728 and the other 29 MiB would follow.
  auto rest = spawn(io, fetch_from(*d2.dialler, head.size(), &progress));
  ASSERT_TRUE(run_until(io, rest, std::chrono::seconds(60)));
  Bytes whole = head;
  whole.insert(whole.end(), (**rest).begin(), (**rest).end());
  EXPECT_EQ(whole, *data);

  // Overwrites the results with errors, which lets go of the connections they held before the
  // endpoints are closed.
  d = {common::fail(common::ErrorKind::cancelled, ""), common::fail(common::ErrorKind::cancelled, "")};
  d2 = d;
  a->close();
  b->close();
  relay->stop();
  io.run_for(std::chrono::seconds(5));
}

TEST(Endpoint, AHandshakeThatStallsTimesOut) {
  auto ob = loopback_options({"test/1"});
  ob.handshake_timeout = std::chrono::milliseconds(200);
  Pair2 p(loopback_options({"test/1"}), ob);
  tcp::socket raw(p.io);
  // A blocking connect works here though nobody runs the context: the system completes it for a
  // listening socket before the endpoint accepts it.
  raw.connect(p.b->bound_addresses().front());
  const Bytes x25519 = crypto::ecdh::PrivateKey::generate(crypto::ecdh::Curve::x25519).public_key();
  // A whole and valid hello, so the handshake really starts. The client then never answers, which
  // leaves the acceptor waiting until its 200 ms are over.
  asio::write(raw, asio::buffer(client_hello({0x001D}, {{0x001D, x25519}})));
  auto accepted = spawn(p.io, accept_one(*p.b));
  ASSERT_TRUE(run_until(p.io, accepted));
  ASSERT_FALSE(**accepted);
  EXPECT_EQ((**accepted).error().message, "the TLS handshake timed out");
}

// Until its first TLS record is in whole, a connection costs no handshake:
// one that sends less, or something else, within the time it has is
// dropped without ever being offered.
TEST(Endpoint, AConnectionThatDoesNotOpenWithAWholeRecordIsDroppedUnoffered) {
  auto ob = loopback_options({"test/1"});
  ob.handshake_timeout = std::chrono::milliseconds(200);
  Pair2 p(loopback_options({"test/1"}), ob);
  // The third header announces 0x0200 = 512 bytes that never come. The fourth announces 0x4001 =
  // 16385, one more than the 16384 bytes a TLS plaintext record may carry.
  const struct {
    const char* name;
    Bytes sent;
  } cases[] = {
      {"nothing", {}},
      {"one byte", {0x16}},
      {"a record header", {0x16, 0x03, 0x01, 0x02, 0x00}},
      {"a header announcing more than a record holds", {0x16, 0x03, 0x01, 0x40, 0x01}},
      {"no TLS", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}},
  };
  // One accept is left waiting across all the cases. Had any of these connections been offered, it
  // would have completed.
  auto offered = spawn(p.io, p.b->accept());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket raw(p.io);
    raw.connect(p.b->bound_addresses().front());
    asio::write(raw, asio::buffer(c.sent));
    auto end = std::make_shared<std::optional<std::error_code>>();
    std::array<uint8_t, 1> byte{};
    raw.async_read_some(asio::buffer(byte), [end](std::error_code ec, size_t) { *end = ec; });
    ASSERT_TRUE(run_until(p.io, end));
    // Which of the two appears depends on how the system closes the socket: closing with unread
    // bytes usually sends a reset instead of an orderly end.
    EXPECT_TRUE(**end == asio::error::eof || **end == asio::error::connection_reset) << (*end)->message();
    // Gives the endpoint another chance to offer the connection before the check that it did not.
    drive(p.io);
    EXPECT_FALSE(offered->has_value());
  }
}

// Silent TCP connections take at most a share of the places where first
// bytes are awaited per host; a newcomer takes the place of its host's
// oldest, or, when every place is taken, of the busiest host's oldest. So
// a dialler gets through however many silent connections are held.
TEST(Endpoint, SilentConnectionsCannotLockADiallerOut) {
  const struct {
    const char* name;
    int hosts;  // 127.0.0.2 on, or the dialler's own 127.0.0.1 when 0
    int per_host;
  } cases[] = {
      {"300 from another host", 1, 300},
      {"300 from the dialler's own host", 0, 300},
      {"16 from each of 20 hosts", 20, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair2 p(loopback_options({"test/1"}), loopback_options({"test/1"}));
    std::vector<tcp::socket> silent;
    // With hosts at 0 the loop still runs once, for the connections from the dialler's own
    // address.
    for (int h = 0; h < std::max(c.hosts, 1); ++h) {
      const auto from =
          asio::ip::make_address_v4(c.hosts == 0 ? "127.0.0.1" : fmt::format("127.0.0.{}", 2 + h));
      for (int i = 0; i < c.per_host; ++i) {
        tcp::socket& s = silent.emplace_back(p.io);
        s.open(tcp::v4());
        // Binding to a chosen source address, with a port from the system, is what makes the
        // connections look like different hosts to the acceptor.
        s.bind(tcp::endpoint(from, 0));
        s.connect(p.b->bound_addresses().front());
      }
    }
    // The silent sockets are still open at this point, since the vector lives until the end of the
    // case.
    auto d = dial(p.io, *p.a, *p.b, direct_address(*p.b), "test/1");
    EXPECT_TRUE(d.dialler) << d.dialler.error().message;
    EXPECT_TRUE(d.acceptor) << d.acceptor.error().message;
  }
}

TEST(Endpoint, ClosingTheEndpointClosesItsConnectionsAndEndsAccepting) {
  Pair2 p(loopback_options({"test/1"}), loopback_options({"test/1"}));
  auto d = dial(p.io, *p.a, *p.b, direct_address(*p.b), "test/1");
  ASSERT_TRUE(d.dialler && d.acceptor);
  // Both waits are started before the close, so the test shows that it wakes a peer's wait as well
  // as a pending accept.
  auto seen = spawn(p.io, (*d.dialler)->closed());
  auto next = spawn(p.io, p.b->accept());
  p.b->close();
  ASSERT_TRUE(run_until(p.io, seen));
  EXPECT_EQ(**seen, (ConnectionError{ConnectionError::Kind::application_closed, 0, ""}));
  ASSERT_TRUE(run_until(p.io, next));
  EXPECT_FALSE(next->value().has_value());
  // A closed endpoint cannot dial out either.
  auto refused = spawn(p.io, p.b->connect(direct_address(*p.a), "test/1"));
  ASSERT_TRUE(run_until(p.io, refused));
  EXPECT_FALSE(**refused);
}

// --- openssl s_client as the peer ---

TEST(Endpoint, OpensslClientGetsTheClassicalGroupsAndTheSameExportedKeys) {
  ROVU_REQUIRE_ORACLE(openssl, "openssl");
  test_support::TempDir dir;
  const std::string key = (dir.path() / "client.key").string(), cert = (dir.path() / "client.pem").string();
  auto made = test_support::run_process({openssl, "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout",
                                         key, "-out", cert, "-subj", "/CN=s_client", "-days", "1"});
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().message);

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  auto ep = std::move(*Endpoint::bind(io.get_executor(), loopback_options({"test/1"})));
  const auto at = ep->bound_addresses().front();
  // run_process waits for the client to exit, so the endpoint needs a thread of its own to answer
  // it.
  std::thread runner([&] { io.run(); });

  // The client's first choice, X448, is passed over in the fourth case for P-256, the one group in
  // that list the acceptor takes.
  const struct {
    const char* groups;
    uint16_t want;
  } cases[] = {{"X25519", 0x001D},
               {"P-256", 0x0017},
               {"P-384", 0x0018},
               {"X448:P-256", 0x0017},
               // Its one key share is for X25519; the acceptor prefers P-384 and asks for it.
               {"X25519:P-384", 0x0018}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    struct Seen {
      std::optional<uint16_t> group;
      std::string exported;
      std::string error;
    };
    auto seen = std::make_shared<std::promise<Seen>>();
    Endpoint* endpoint = ep.get();
    asio::co_spawn(
        io,
        [endpoint, seen]() -> asio::awaitable<void> {
          auto c = co_await accept_one(*endpoint);
          if (!c) {
            // The error travels back as a value, because a fatal assertion has to be made in the
            // test's own function to end the test.
            seen->set_value({std::nullopt, {}, c.error().message});
            co_return;
          }
          // The label and the length of 32 must match the arguments given to s_client below, or
          // the two exports would differ. The context is empty, which TLS 1.3 treats the same as
          // none.
          const std::string label = "EXPERIMENTAL rovuvirod test";
          auto k = (*c)->export_keying_material(bytes_of(label), {}, 32);
          seen->set_value({(*c)->key_exchange_group(), k ? common::hex_encode(*k) : "", {}});
        },
        asio::detached);
    auto run = test_support::run_process(
        {openssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(at.port()), "-tls1_3", "-groups",
         c.groups, "-alpn", "test/1", "-cert", cert, "-key", key, "-keymatexport",
         "EXPERIMENTAL rovuvirod test", "-keymatexportlen", "32"});
    ASSERT_TRUE(run) << run.error().message;
    auto future = seen->get_future();
    // A limited wait, so that a client that never got as far as being accepted fails the test and
    // does not hang it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << run->out << run->err;
    Seen s = future.get();
    ASSERT_TRUE(s.error.empty()) << s.error;
    EXPECT_EQ(s.group, c.want);
    std::smatch m;
    // 64 hex digits are the 32 bytes asked for.
    ASSERT_TRUE(std::regex_search(run->out, m, std::regex("Keying material: ([0-9A-Fa-f]{64})"))) << run->out;
    std::string theirs = m[1];
    // The comparison must not depend on the case of the hex digits, so the client's are lowered.
    // The cast is needed because tolower is undefined for negative values of char.
    for (auto& ch : theirs) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(theirs, s.exported);
  }
  ep->close();
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace rovuvirod::platform::transport
