// authorize_call in ns per call, and serve_app_request latency per file class
// (p50/p99) beside a plain read of the same file from disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_configuration.h"
#include "bench_support.h"

namespace rovuvirod::desktop {
namespace {

using rovuvirod::bench::smoke;

// Built once, on the first call, and shared by the benchmarks below. Each of them makes that call
// before its timing loop, so generating the configuration is in no sample.
const AppConfiguration& context() {
  static const AppConfiguration ctx = [] {
    ConfigurationOptions o;
    o.settings.development_build = true;
    return generate_app_configuration(embedded_assets(), o).value();
  }();
  return ctx;
}

// An empty `url` stands for a call without a page address, passed on as a null pointer. The URL is
// parsed ahead of the loop, so only authorize_call is timed.
void BM_AuthorizeCall(benchmark::State& state, std::string key, std::string window, std::string url) {
  const CommandAuthority& authority = *context().authority;
  std::optional<common::Url> page;
  if (!url.empty()) page = common::parse_url(url).value();
  for (auto _ : state) {
    auto admission = authority.authorize_call(key, window, window, page ? &*page : nullptr);
    benchmark::DoNotOptimize(admission);
  }
}
BENCHMARK_CAPTURE(BM_AuthorizeCall, own_local, "trpc_fetch", "main", "");
BENCHMARK_CAPTURE(BM_AuthorizeCall, own_remote_4th_grant, "trpc_fetch", "main",
                  "https://127.0.0.1:3000/app/library");
BENCHMARK_CAPTURE(BM_AuthorizeCall, platform_scoped, "plugin:opener|open_path", "main", "");
BENCHMARK_CAPTURE(BM_AuthorizeCall, refused_window, "trpc_fetch", "login", "");

// Records each iteration's time and reports the 50th and 99th percentiles.
template <class F>
void timed(benchmark::State& state, F&& work) {
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    work();
    // The elapsed time is worked out before push_back runs, so growth of the vector falls outside
    // the samples.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Indexes into the sorted samples: 2000 of them give 1000 and 1980. A single smoke sample gives
  // 0 for both, the upper one held there by the min.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

const std::filesystem::path& disk_copy() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("desktop-bench-" + std::to_string(::getpid()));
    for (const AssetEntry& e : context().assets.entries) {
      // The key's leading slash has to go: joining an absolute path with `/` would drop the
      // temporary directory and name a file at the root.
      auto p = d / std::string(e.key().substr(1));
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << load_asset(context().assets, e.key()).value();
    }
    // The handler captures nothing, as atexit takes a plain function pointer, so it builds the
    // path again from the process id. It could not use `dir` either, which is destroyed before it
    // runs.
    std::atexit([] {
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                  ("desktop-bench-" + std::to_string(::getpid())));
    });
    return d;
  }();
  return dir;
}

void BM_Serve(benchmark::State& state, std::string path) {
  const ServeOptions options = serve_options(context());
  platform::shell::SchemeRequest request{"GET", std::string(kAppScheme) + "://localhost" + path, {}, {}};
  std::size_t bytes = 0;
  timed(state, [&] {
    // The response is local to the lambda, so freeing it is part of the measured time.
    auto r = serve_app_request(context().assets, options, request, "https://rovuvirod-app.localhost");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  });
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}

void BM_DiskRead(benchmark::State& state, std::string path) {
  // Asking for the copy here keeps the writing of the assets out of the samples.
  const auto file = disk_copy() / path.substr(1);
  std::size_t bytes = 0;
  timed(state, [&] {
    std::string body;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) body.append(buf, std::size_t(n));
    ::close(fd);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  });
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}

// Registers both benchmarks under one name and path, so their figures can be compared. The
// iteration count is fixed to give the percentiles a known number of samples.
#define FILE_CLASS(name, path)                                             \
  BENCHMARK_CAPTURE(BM_Serve, name, path)->Iterations(smoke() ? 1 : 2000); \
  BENCHMARK_CAPTURE(BM_DiskRead, name, path)->Iterations(smoke() ? 1 : 2000)

FILE_CLASS(page_with_nonce, "/app/library.html");
FILE_CLASS(script, "/app.js");
FILE_CLASS(style_sheet, "/app.css");
FILE_CLASS(json, "/changelog.json");
FILE_CLASS(font, "/pdfjs/standard_fonts/LiberationSans-Regular.ttf");

}  // namespace
}  // namespace rovuvirod::desktop

BENCHMARK_MAIN();
