// The relay server double: who may register, who may be dialled, and the
// program's start and stop.
#include "rovuvirod/testing/relay.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <regex>

#include "rovuvirod/crypto/ed25519.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/platform/relay_protocol.h"
#include "rovuvirod/testing/process.h"

namespace rovuvirod::test_support {
namespace {

namespace relay = platform::transport::relay;
using asio::ip::tcp;

// A raw client of the relay, one message at a time (the relay answers at
// once, so blocking reads on the test thread run the relay in between).
struct Client {
  asio::io_context& io;
  tcp::socket s;
  Client(asio::io_context& i, uint16_t port) : io(i), s(i) {
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  void send(const relay::Message& m) {
    std::vector<uint8_t> out;
    relay::encode(out, m);
    asio::write(s, asio::buffer(out));
  }
  // The next message, running the relay until it is there; none at the end.
  std::optional<relay::Message> next() {
    std::vector<uint8_t> buf;
    s.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
      uint8_t b[512];
      std::error_code ec;
      size_t n = s.read_some(asio::buffer(b), ec);
      if (ec == asio::error::eof) return std::nullopt;
      buf.insert(buf.end(), b, b + n);
      relay::Decoded d = relay::decode(buf);
      if (d.status == relay::Decoded::Status::message) return d.message;
      if (d.status == relay::Decoded::Status::error) return std::nullopt;
    }
    return std::nullopt;
  }
};

relay::Message register_message(const std::array<uint8_t, 32>& id, std::string token = {}) {
  relay::Message m;
  m.type = relay::Type::register_endpoint;
  m.id = id;
  m.token = std::move(token);
  return m;
}

TEST(RelayServer, RegistrationNeedsTheIdsKeyAndTheToken) {
  asio::io_context io;
  RelayOptions options;
  options.token = "let-me-in";
  auto server = std::move(*RelayServer::start(io.get_executor(), options));
  const auto seed = crypto::random_array<32>();
  const auto id = crypto::ed25519::public_key(seed);

  Client wrong_token(io, server->port());
  wrong_token.send(register_message(id, "guess"));
  auto answer = wrong_token.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, relay::Type::refused);
  EXPECT_EQ(answer->reason, "token refused");

  // Signing the challenge with another key does not take the id.
  Client impostor(io, server->port());
  impostor.send(register_message(id, "let-me-in"));
  auto challenge = impostor.next();
  ASSERT_TRUE(challenge && challenge->type == relay::Type::challenge);
  relay::Message proof;
  proof.type = relay::Type::proof;
  proof.signature = crypto::ed25519::sign(crypto::random_array<32>(), relay::proof_message(challenge->nonce));
  impostor.send(proof);
  answer = impostor.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->reason, "registration proof refused");
  EXPECT_EQ(server->registered(), 0u);

  Client owner(io, server->port());
  owner.send(register_message(id, "let-me-in"));
  challenge = owner.next();
  ASSERT_TRUE(challenge);
  proof.signature = crypto::ed25519::sign(seed, relay::proof_message(challenge->nonce));
  owner.send(proof);
  answer = owner.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, relay::Type::ready);
  EXPECT_EQ(server->registered(), 1u);

  // A dial of an id nobody registered is refused; one of the owner's is
  // announced to it.
  Client dialler(io, server->port());
  relay::Message connect;
  connect.type = relay::Type::connect;
  connect.id = crypto::ed25519::public_key(crypto::random_array<32>());
  connect.token = "let-me-in";
  dialler.send(connect);
  answer = dialler.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->reason, "endpoint not connected to this relay");
  Client dialler2(io, server->port());
  connect.id = id;
  dialler2.send(connect);
  auto incoming = owner.next();
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->type, relay::Type::incoming);
  server->stop();
  io.run_for(std::chrono::milliseconds(100));
}

TEST(RelayServer, TheProgramPrintsItsUrlAndStopsWhenItsInputEnds) {
  auto run = run_process({ROVUVIROD_TEST_RELAY}, std::string());
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_TRUE(std::regex_match(run->out, std::regex("relay listening on http://127\\.0\\.0\\.1:[0-9]+/\n")))
      << run->out;
  auto bad = run_process({ROVUVIROD_TEST_RELAY, "--nonsense"}, std::string());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 64);
}

}  // namespace
}  // namespace rovuvirod::test_support
