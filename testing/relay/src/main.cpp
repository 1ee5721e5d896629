// rovuvirod-test-relay: the relay server for tests, on loopback.
//
//   rovuvirod-test-relay [--port N] [--token T]
//
// Prints "relay listening on <url>" once it listens, and stops when its
// standard input ends (so it never outlives the test that started it).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "rovuvirod/testing/relay.h"

int main(int argc, char** argv) {
  rovuvirod::test_support::RelayOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      options.listen.port(static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 10)));
    } else if (arg == "--token" && i + 1 < argc) {
      options.token = argv[++i];
    } else {
      std::fprintf(stderr, "rovuvirod-test-relay: unknown argument %s\n", arg.c_str());
      return 64;
    }
  }
  asio::io_context io;
  auto relay = rovuvirod::test_support::RelayServer::start(io.get_executor(), options);
  if (!relay) {
    std::fprintf(stderr, "rovuvirod-test-relay: %s\n", relay.error().message.c_str());
    return 1;
  }
  std::printf("relay listening on %s\n", (*relay)->url().c_str());
  std::fflush(stdout);
  std::thread watch([&] {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    io.stop();
  });
  io.run();
  watch.join();
  return 0;
}
