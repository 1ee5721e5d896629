// rovuvirod-blobs: the blob service. It starts from its environment only,
// serves the controller over the control connection and exits with 0 after
// an orderly shutdown, 1 when the start-up or the run failed (its store
// included), 2 for a configuration error; --help and --version answer and
// exit.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "config.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/utf8.h"
#include "service.h"

namespace {

constexpr std::string_view kVersion = "rovuvirod-blobs " ROVUVIROD_VERSION;

constexpr std::string_view kHelp = R"(rovuvirod-blobs: the blob service of Rovuvirod Desktop.

It keeps a content-addressed blob store, moves blobs between the devices of
a team over verified peer-to-peer connections (by BLAKE3 hash, range by
range), joins the team's gossip topics, finds peers on the local network,
and relays remote viewers' requests from WebRTC data channels to a loopback
HTTP server. It has no window and no console of its own: rovuvirod-controller
starts it with the environment below and drives it over one control
connection, which the service dials back and opens with a hello in which
both sides prove the control secret. Requests, answers and events are one
JSON object per line.

Usage: rovuvirod-blobs              configured by its environment alone
       rovuvirod-blobs --help       this text
       rovuvirod-blobs --version    the program's name and version

Environment:
  ROVUVIROD_BLOBS_CONTROL_PORT    the controller's control port on 127.0.0.1
                                  (1-65535)
  ROVUVIROD_BLOBS_CONTROL_SOCKET  or the path of the controller's unix socket;
                                  exactly one of the two is set
  ROVUVIROD_BLOBS_CONTROL_SECRET  the secret of the hello (required)
  ROVUVIROD_BLOBS_STORE_DIR       the store's folder, created when missing:
                                  blobs.db, data/, temp/, endpoint.key
                                  (required)
  ROVUVIROD_BLOBS_BIND_PORT       the peer-to-peer listener's port (0 or
                                  unset: one the system picks; a port in use
                                  falls back to one the system picks)
  ROVUVIROD_BLOBS_RELAY_ONLY      1: reach peers through relays only
  ROVUVIROD_BLOBS_PORTMAPPER      0: no port mapping (this platform has no
                                  port mapper; the value is only logged)
  ROVUVIROD_BLOBS_MDNS            0: no local-network discovery
  ROVUVIROD_BLOBS_LOG             the log filter: a level, or target=level
                                  items separated by commas (unset: warn;
                                  empty: error); lines go to standard error
  NO_COLOR                        honoured: log lines are always plain text

Running it by hand, against the controller double the tests use (from the
repository root, after scripts/build): the double listens on loopback,
starts the service, answers its hello, then sends each line of its standard
input as a request "METHOD PARAMS-JSON" and prints each answer and event:

  build/testing/controller/rovuvirod-test-controller build/blobs/rovuvirod-blobs ROVUVIROD_BLOBS_STORE_DIR=/tmp/rovuvirod-blobs-store ROVUVIROD_BLOBS_MDNS=0
  status
  sign {"payloads":["aGVsbG8="]}

The end of its input closes the control connection; the service then shuts
down and the double exits with the service's status.

Exit status:
  0  the controller closed the connection, or SIGINT or SIGTERM came, and
     the service shut down in order
  1  the start-up or the run failed; "Error: " and the reason on standard
     error (a control connection the controller broke counts, and so does
     a store that can serve no more: its database failed and could not be
     opened again, or its folder was moved away)
  2  a configuration error, logged with the variable's name, or an unknown
     argument
)";

// The filter variable; absent, not UTF-8 or malformed gives warnings and
// above; empty lets only errors through.
void install_log_output() {
  using rovuvirod::common::LogFilter;
  const char* raw = std::getenv("ROVUVIROD_BLOBS_LOG");
  std::optional<LogFilter> filter;
  if (raw && rovuvirod::common::is_valid_utf8(raw)) {
    std::string_view text = raw;
    auto parsed = LogFilter::parse(text.empty() ? "error" : text);
    if (parsed) filter = std::move(*parsed);
  }
  if (!filter) filter = LogFilter::parse("warn").value();
  rovuvirod::common::set_log_filter(std::move(*filter));
  rovuvirod::common::add_log_sink(rovuvirod::common::make_stderr_log_sink());
}

// Transfers pass gigabytes through buffers that live for a moment. Handing
// their memory back to the system after each one (the allocator's default)
// makes the next buffer touch fresh pages, which costs several times the
// copy that fills them; the free memory is kept for reuse instead.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return 0;
    }
    if (argc == 2 && arg == "--version") {
      std::puts(std::string(kVersion).c_str());
      return 0;
    }
    std::fputs(
        fmt::format("rovuvirod-blobs: unexpected argument {}; it takes none (see --help)\n", arg).c_str(),
        stderr);
    return 2;
  }
  keep_freed_memory();
  install_log_output();
  auto config = rovuvirod::blobs::read_config(rovuvirod::blobs::process_env());
  if (!config) {
    ROVU_LOG_ERROR(config.error().target, config.error().message);
    return 2;
  }
  auto r = rovuvirod::blobs::service_main(*config);
  if (!r) {
    std::fputs(fmt::format("Error: {}\n", r.error().message).c_str(), stderr);
    return 1;
  }
  return 0;
}
