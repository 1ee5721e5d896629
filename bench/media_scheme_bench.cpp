// The media scheme's range answers against the hardware's own reference: a
// plain loopback HTTPS server that serves the same file from disk. Both go
// through the same TLS server and the same client (8 connections, each
// asking for 1 MiB ranges, every answer a 206); each iteration is one round
// of each, paired, so both see the same machine at the same moment.
//
// Counters: throughput of each side (MiB/s), their ratio (goal: at least
// 0.7), and the mean time to the first byte of each side.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench_support.h"
#include "controller_manager/transport.h"
#include "protocol.h"
#include "rovuvirod/testing/controller_https.h"
#include "rovuvirod/testing/https_server.h"

namespace {

using namespace rovuvirod;
namespace cm = desktop::controller_manager;
namespace proto = desktop::protocol;

constexpr std::size_t kRange = 1u << 20;
// One thread and one curl handle stand for each connection.
constexpr int kConnections = 8;

// Totals of one round over its connections; `ttfb_sum` is a sum of seconds, which the caller
// divides by the number of answers.
struct Round {
  double seconds = 0;
  double ttfb_sum = 0;
  std::size_t answers = 0;
  std::size_t bytes = 0;
  bool failed = false;
};

std::size_t count_bytes(char*, std::size_t size, std::size_t n, void* counter) {
  *static_cast<std::size_t*>(counter) += size * n;
  // Returning any other number would make curl abort the transfer.
  return size * n;
}

// `per_connection` range requests on each of 8 connections, at offsets
// spread over the file.
Round run_round(uint16_t port, const std::string& cert_path, const std::string& path, std::size_t file_size,
                int per_connection) {
  Round round;
  // The workers add to these concurrently; the plain double `ttfb` is guarded by the mutex
  // instead, and all are read only after the joins.
  std::atomic<std::size_t> bytes{0}, answers{0};
  std::atomic<bool> failed{false};
  std::mutex ttfb_mutex;
  double ttfb = 0;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < kConnections; ++c)
    workers.emplace_back([&, c] {
      // The handle is reused for all of this worker's requests, so curl can keep one connection
      // open between them.
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      // The server's own certificate serves as the CA file, so curl's default verification stays
      // on.
      curl_easy_setopt(easy, CURLOPT_CAINFO, cert_path.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &count_bytes);
      double local_ttfb = 0;
      for (int i = 0; i < per_connection; ++i) {
        // The file must hold at least one whole range, or the modulo below would divide by zero.
        const std::size_t slots = file_size / kRange;
        // Offsets are whole multiples of the range, so no request runs past the end. With 64
        // slots, connection 1 and request 2 give 131 + 34 = 165, slot 37, thus bytes
        // 38797312-39845887.
        const std::size_t first =
            ((static_cast<std::size_t>(c) * 131 + static_cast<std::size_t>(i) * 17) % slots) * kRange;
        const std::string range = std::to_string(first) + "-" + std::to_string(first + kRange - 1);
        std::size_t got = 0;
        // `got` is new for each request, so its address has to be set again each time.
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got);
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        long status = 0;
        double first_byte = 0;
        // A full 200 answer or a short body counts as a failure too. The break ends only this
        // worker, and the cleanup below still runs.
        if (curl_easy_perform(easy) != CURLE_OK ||
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 206 ||
            got != kRange) {
          failed = true;
          break;
        }
        // Curl counts this time from the start of the request, so a connection's first answer
        // includes its TCP and TLS handshakes.
        curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME, &first_byte);
        local_ttfb += first_byte;
        bytes += got;
        ++answers;
      }
      curl_easy_cleanup(easy);
      std::lock_guard lock(ttfb_mutex);
      ttfb += local_ttfb;
    });
  for (auto& w : workers) w.join();
  // The time spans thread start to the last join, handshakes included, so the slowest connection
  // sets it.
  round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  round.ttfb_sum = ttfb;
  round.answers = answers;
  round.bytes = bytes;
  round.failed = failed;
  return round;
}

// Streams [offset, end) of an open file.
struct FileRange {
  // Owned through a shared_ptr by the response's pull function; the descriptor closes when the
  // last copy goes.
  int fd = -1;
  uint64_t offset = 0, end = 0;
  ~FileRange() {
    if (fd >= 0) ::close(fd);
  }
};

// The reference: opens the file per request and serves one range from disk.
void serve_plain(const std::string& file, uint64_t size, test_controller::HttpRequest request,
                 test_controller::HttpRespond respond) {
  test_controller::HttpResponse out;
  auto body = std::make_shared<FileRange>();
  body->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned long long a = 0, b = 0;
  const auto range = request.header("Range");
  // Both ends of the range are required: "bytes=5-" fills only one number and gets the 500 answer,
  // as does an end at or past the file size.
  if (body->fd < 0 || !range || std::sscanf(std::string(*range).c_str(), "bytes=%llu-%llu", &a, &b) != 2 ||
      b < a || b >= size) {
    out.status = 500;
    return respond(std::move(out));
  }
  body->offset = a;
  // The header's last byte is inclusive, `end` is not: 0-1048575 gives end 1048576 and a length of
  // 1048576.
  body->end = b + 1;
  out.status = 206;
  out.headers = {
      {"Content-Type", "video/mp4"},
      {"Content-Length", std::to_string(b - a + 1)},
      {"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size)}};
  out.pull = [body](std::span<char> buf) -> common::Result<std::size_t> {
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), body->end - body->offset));
    // Zero is returned only when the range is used up; a file that ends early is reported as an
    // error below.
    if (want == 0) return std::size_t{0};
    const ssize_t n = ::pread(body->fd, buf.data(), want, static_cast<off_t>(body->offset));
    if (n <= 0) return common::fail(common::ErrorKind::io, "read");
    body->offset += static_cast<uint64_t>(n);
    return static_cast<std::size_t>(n);
  };
  respond(std::move(out));
}

// Sets up one file, one certificate and two HTTPS servers, then runs a round against each per
// iteration. The first server hands requests to the media scheme, which gets the controller's
// port, secret and certificate through the transport cell; the second calls serve_plain. Rates
// come from the seconds each round measures itself, since the benchmark's own time covers both.
void BM_MediaSchemeRanges(benchmark::State& state) {
  // Done before the workers exist, so that no two threads start curl's global setup at once.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bool smoke = bench::smoke();
  const std::size_t file_size = (smoke ? 8u : 64u) << 20;
  const int per_connection = smoke ? 2 : 26;  // 208 answers a round
  char dir_template[] = "/tmp/media-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string file = dir + "/clip.mp4", cert_path = dir + "/cert.pem";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 16, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    // Both file sizes are multiples of the 64 KiB block, so the file comes out at exactly
    // `file_size`.
    for (std::size_t written = 0; written < file_size; written += block.size()) out << block;
  }
  auto pair = cm::make_certificate();
  if (!pair) return state.SkipWithError(pair.error().message.c_str());
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // reads it.
  std::ofstream(cert_path) << pair->cert_pem;

  // The controller double resolves the name; the scheme serves behind a front.
  auto transport = std::make_shared<desktop::ipc::ControllerTransport>();
  transport->secret = cm::random_token();
  transport->cert_pem = pair->cert_pem;
  auto controller =
      test_controller::HttpsController::start({pair->cert_pem, pair->key_pem, transport->secret});
  if (!controller) return state.SkipWithError(controller.error().message.c_str());
  (*controller)->set_path("file.path", "file_bench", "clip.mp4", file);
  transport->port = (*controller)->port();
  auto cell = std::make_shared<desktop::ipc::TransportCell>();
  cell->set(transport);
  proto::MediaOptions options;
  options.transport = cell;
  auto scheme = std::make_shared<proto::MediaScheme>(options);

  test_controller::HttpsServerOptions server_options;
  server_options.cert_pem = pair->cert_pem;
  server_options.key_pem = pair->key_pem;
  server_options.threads = 4;
  auto media_front = test_controller::HttpsServer::start(
      server_options, [scheme](test_controller::HttpRequest request, test_controller::HttpRespond respond) {
        // The server's target is only a path, so the scheme and host are put in front to form the
        // URL the media scheme handles.
        proto::SchemeRequest sr{request.method, "rovuvirod-media://localhost" + request.target,
                                request.headers, ""};
        scheme->handle(std::move(sr), "",
                       proto::SchemeResponder([respond](std::optional<proto::SchemeResponse> r) {
                         if (!r) return;
                         test_controller::HttpResponse out{r->status, r->headers, r->body};
                         // A streamed answer is passed on piece by piece; the lambda's copy of
                         // `stream` keeps it alive until the server drops the response.
                         if (auto stream = r->stream)
                           out.pull = [stream](std::span<char> buf) { return stream->read(buf); };
                         respond(std::move(out));
                       }));
      });
  auto plain = test_controller::HttpsServer::start(
      server_options,
      [file, file_size](test_controller::HttpRequest request, test_controller::HttpRespond respond) {
        serve_plain(file, file_size, std::move(request), std::move(respond));
      });
  if (!media_front || !plain) return state.SkipWithError("a server did not start");

  double media_s = 0, plain_s = 0, media_ttfb = 0, plain_ttfb = 0;
  std::size_t media_n = 0, plain_n = 0, media_bytes = 0, plain_bytes = 0;
  for (auto _ : state) {
    const Round m =
        run_round((*media_front)->port(), cert_path, "/file_bench/clip.mp4", file_size, per_connection);
    const Round p = run_round((*plain)->port(), cert_path, "/clip.mp4", file_size, per_connection);
    // Checked before the sums, so they hold only rounds in which every request succeeded.
    if (m.failed || p.failed) return state.SkipWithError("a request failed");
    media_s += m.seconds;
    plain_s += p.seconds;
    media_ttfb += m.ttfb_sum;
    plain_ttfb += p.ttfb_sum;
    media_n += m.answers;
    plain_n += p.answers;
    media_bytes += m.bytes;
    plain_bytes += p.bytes;
  }
  const double mib = 1024.0 * 1024.0;
  // Total bytes over total seconds, not a mean of per-round rates: five full rounds are 5 × 208 =
  // 1040 MiB, and 2 s in all would give 520 MiB/s.
  const double media_rate = static_cast<double>(media_bytes) / mib / media_s;
  const double plain_rate = static_cast<double>(plain_bytes) / mib / plain_s;
  state.counters["media_MiBps"] = media_rate;
  state.counters["plain_MiBps"] = plain_rate;
  state.counters["ratio"] = media_rate / plain_rate;
  state.counters["media_ttfb_ms"] = 1000.0 * media_ttfb / static_cast<double>(media_n);
  state.counters["plain_ttfb_ms"] = 1000.0 * plain_ttfb / static_cast<double>(plain_n);
  // 208 for the full run, 8 × 2 = 16 for the smoke run.
  state.counters["answers_per_round"] =
      static_cast<double>(media_n) / static_cast<double>(state.iterations());

  // The servers go before the file they serve, and both files before the directory, because rmdir
  // removes only an empty one.
  media_front->reset();
  plain->reset();
  scheme.reset();
  std::remove(file.c_str());
  std::remove(cert_path.c_str());
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_MediaSchemeRanges)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
