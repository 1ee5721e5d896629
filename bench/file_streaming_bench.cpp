// The File Explorer share's reads through its FUSE mount, each beside the
// reference the same bytes have without it, in paired rounds:
//
// - cold random reads: 4 KiB reads at distinct random pages of a placeholder
//   nothing of which is on the disk yet, by 1 and by 8 threads of a reader
//   program, beside the same range requests sent straight to the
//   controller's stream port (the HTTPS controller double, serving a file)
//   by the same program over kept-alive connections, one per thread: the
//   floor of the share's fetch path. Ratio: our rate over theirs (goal: 0.5
//   or more). Every byte read is checked against the source afterwards. The
//   bytes the share asked the stream port for, per read, are printed too.
// - hydrating: `dd bs=1M` over a fresh 1 GiB placeholder beside `curl`
//   fetching the same bytes from the same port in one request (ratio:
//   curl's time over ours), and beside `dd` over the same bytes outside the
//   share (the source file, on the same file system as the share's folder).
// - hydrated: `dd bs=1M` over the same file once it is whole (read once
//   before, as a program that opens it again would), beside `dd` over the
//   source file (ratio: the outside read's time over ours).
//
// After the rounds, what small reads of cold files fetch: one scattered
// 4 KiB read, `head -c 4096`, and `file` (which reads the first and the last
// 7 MiB), as the stream port counts the bytes asked for.
//
// The contestants of a round share the same few idle CPUs (ROVUVIROD_BENCH_CPUS,
// default 6), picked again for each round; the order within each pair
// alternates by round. CPU seconds of a side: the program's own plus what
// this process (the share, the mount's threads and the stream port) spent
// meanwhile. The workspace lies in /dev/shm, so no disk is timed.
//
// ROVUVIROD_BENCH_SMOKE=1 shrinks the files and the read counts;
// ROVUVIROD_BENCH_ROUNDS sets the rounds (7).
//
// Measured on the shared 15-CPU build machine, pinned to 4 CPUs
// (ROVUVIROD_BENCH_CPUS=4), 7 paired rounds a run, medians, 2026-12-28:
//   share / stream port     1 reader  8 readers  hydrating / curl  load averages
//   run 1                      0.617      0.535             1.267  13.5 -> 15.3
//   run 2                      0.614      0.592             0.933  20.2 -> 20.3
// The build before, run between them: 0.490 / 0.410 and 0.488 / 0.410 (load
// 14.9 -> 20.2). Share CPU a read (medians): 308 to 363 us, 362 to 429 before.
// A scattered 4 KiB read fetches 4 KiB.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "blob_bench_support.h"
#include "file_streaming/live/live.h"
#include "file_streaming/served_share.h"
#include "file_streaming/stream_client.h"
#include "ipc.h"
#include "rovuvirod/platform/cloudfiles.h"
#include "rovuvirod/testing/controller_https.h"
#include "served_controller.h"

namespace {

using namespace rovuvirod;
using namespace rovuvirod::bench;
namespace fs = std::filesystem;
namespace cf = platform::cloudfiles;
namespace fsm = desktop::file_streaming;
namespace tc = test_controller;

constexpr uint64_t kPage = 4096;
constexpr int kReaderCounts[] = {1, 8};

// ROVUVIROD_BENCH_ROUNDS, else 7 (1 at smoke size).
int round_count() {
  const char* v = std::getenv("ROVUVIROD_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : smoke() ? 1 : 7;
}

// The load averages over 1, 5 and 15 minutes, as "12.3 11.0 9.8".
std::string load_averages() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.1f} {:.1f} {:.1f}", load[0], load[1], load[2]);
}

// --- The reader program (this binary, run with --reader) ------------------------------

// Reads `offsets` (4 KiB each) with `threads` threads, each taking the next
// offset still to read; prints the seconds from the first read to the last
// and exits 0 when every block matches `source`.
struct ReaderJob {
  std::vector<uint64_t> offsets;
  int threads = 1;
  std::string source;
};

std::vector<uint64_t> read_offsets(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint64_t> out;
  uint64_t v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
  return out;
}

// Runs `read_one(thread, offset, into)` over the job's offsets; false from it fails the run.
template <class Setup, class ReadOne>
int run_reader(const ReaderJob& job, Setup&& setup, ReadOne&& read_one) {
  const size_t n = job.offsets.size();
  std::vector<char> data(n * kPage);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::latch ready(job.threads + 1), go(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < job.threads; ++t)
    threads.emplace_back([&, t] {
      if (!setup(t)) failed = true;
      ready.count_down();
      go.wait();
      for (size_t i; !failed && (i = next.fetch_add(1)) < n;)
        if (!read_one(t, job.offsets[i], data.data() + i * kPage)) failed = true;
    });
  ready.arrive_and_wait();
  const auto start = std::chrono::steady_clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return 1;
  const int source = ::open(job.source.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return 1;
  std::vector<char> want(kPage);
  for (size_t i = 0; i < n; ++i) {
    if (::pread(source, want.data(), kPage, static_cast<off_t>(job.offsets[i])) !=
            static_cast<ssize_t>(kPage) ||
        std::memcmp(want.data(), data.data() + i * kPage, kPage) != 0) {
      std::fprintf(stderr, "the block at %llu is not the source's\n",
                   static_cast<unsigned long long>(job.offsets[i]));
      return 1;
    }
  }
  std::printf("%.9f\n", seconds);
  return 0;
}

size_t into_block(char* data, size_t size, size_t count, void* user) {
  auto* at = static_cast<std::pair<char*, size_t>*>(user);
  const size_t n = size * count;
  if (at->second + n > kPage) return 0;  // longer than asked for: the transfer fails
  std::memcpy(at->first + at->second, data, n);
  at->second += n;
  return n;
}

// reader pread FILE OFFSETS THREADS SOURCE
// reader http URL OFFSETS THREADS SOURCE CACERT SECRET
int reader_main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string mode = argv[0];
  ReaderJob job{read_offsets(argv[2]), std::atoi(argv[3]), argv[4]};
  if (mode == "pread") {
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    return run_reader(
        job, [](int) { return true; },
        [fd](int, uint64_t offset, char* into) {
          return ::pread(fd, into, kPage, static_cast<off_t>(offset)) == static_cast<ssize_t>(kPage);
        });
  }
  if (mode != "http" || argc < 7) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string base = argv[1];
  const std::string cacert = argv[5];
  const std::string secret = fmt::format("x-rovuvirod-transport-secret: {}", argv[6]);
  std::vector<CURL*> easy(job.threads, nullptr);
  curl_slist* headers = curl_slist_append(nullptr, secret.c_str());
  auto get = [&](int t, uint64_t start, uint64_t end, char* into) {
    std::pair<char*, size_t> at{into, 0};
    const std::string url = fmt::format("{}?start={}&end={}", base, start, end);
    curl_easy_setopt(easy[t], CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy[t], CURLOPT_WRITEDATA, &at);
    long status = 0;
    return curl_easy_perform(easy[t]) == CURLE_OK &&
           curl_easy_getinfo(easy[t], CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
           at.second == end - start;
  };
  const int code = run_reader(
      job,
      [&](int t) {
        // One connection per thread, made before the clock starts and kept.
        easy[t] = curl_easy_init();
        curl_easy_setopt(easy[t], CURLOPT_CAINFO, cacert.c_str());
        curl_easy_setopt(easy[t], CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy[t], CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy[t], CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(easy[t], CURLOPT_WRITEFUNCTION, &into_block);
        char first[kPage];
        return get(t, 0, kPage, first);
      },
      [&](int t, uint64_t offset, char* into) { return get(t, offset, offset + kPage, into); });
  for (CURL* e : easy)
    if (e) curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  return code;
}

// --- The share -------------------------------------------------------------------------------

struct Share {
  std::unique_ptr<tc::HttpsController> controller;
  std::shared_ptr<desktop::ipc::TransportCell> cell = std::make_shared<desktop::ipc::TransportCell>();
  std::shared_ptr<cf::Platform> platform;
  std::unique_ptr<fsm::live::LiveRoots> roots;
  fs::path folder;
  ~Share() {
    if (roots) fsm::live::stop_all(*roots);
    roots.reset();
    platform.reset();
  }
};

bool on_path(const std::string& name) {
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

std::string self_path() {
  return fs::read_symlink("/proc/self/exe").string();
}

// The bytes the stream port was asked for at `source` ("/stream/flat/<id>/1"),
// and how many requests asked.
struct Asked {
  uint64_t bytes = 0;
  uint64_t requests = 0;
};
Asked asked_of(const std::vector<tc::Recorded>& requests, const std::string& source) {
  Asked out;
  const std::string prefix = source + "?start=";
  for (const auto& r : requests) {
    if (!r.stream_port || !r.target.starts_with(prefix)) continue;
    const auto amp = r.target.find("&end=");
    uint64_t start = 0, end = 0;
    std::from_chars(r.target.data() + prefix.size(), r.target.data() + amp, start);
    std::from_chars(r.target.data() + amp + 5, r.target.data() + r.target.size(), end);
    out.bytes += end - start;
    ++out.requests;
  }
  return out;
}

// `count` distinct random pages of a file of `size`, in random order.
std::vector<uint64_t> random_pages(uint64_t size, size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const uint64_t pages = size / kPage;
  std::vector<uint64_t> picked;
  std::vector<bool> taken(pages, false);
  while (picked.size() < count && picked.size() < pages) {
    const uint64_t p = rng() % pages;
    if (taken[p]) continue;
    taken[p] = true;
    picked.push_back(p * kPage);
  }
  return picked;
}

void write_offsets(const fs::path& path, const std::vector<uint64_t>& offsets) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(offsets.data()),
            static_cast<std::streamsize>(offsets.size() * sizeof(uint64_t)));
}

// One side of a timed pair: its rate and CPU seconds.
struct Side {
  bool ok = false;
  double seconds = 0;  // as the program measured it (random reads) or whole (the others)
  double cpu = 0;
};

struct RandomRow {
  Series ours, theirs, ratio, ours_cpu_us, theirs_cpu_us, fetched_kib, fetches;
};

void print_series(const char* name, const Series& s) {
  std::printf("  %-40s %10.3f %10.3f %10.3f\n", name, s.min(), s.median(), s.max());
}

void BM_ShareReadsVersusReferences(benchmark::State& state) {
  if (!cf::fuse_available()) return state.SkipWithError("FUSE is not available (/dev/fuse)");
  if (!on_path("curl") || !on_path("dd") || !on_path("head") || !on_path("file"))
    return state.SkipWithError("curl, dd, head and file are needed");
  const uint64_t size = blob_bench_size();
  const int rounds = round_count();
  // Reads a round, by reader count: a few seconds of each side.
  const size_t random_reads[] = {smoke() ? 200u : 6000u, smoke() ? 400u : 16000u};
  Workspace ws("rovuvirod-file-streaming");
  if (ws.root.empty()) return state.SkipWithError("no workspace");
  const fs::path source = ws.root / "source.bin";
  write_random_file(source, size);
  const uint64_t probe_size = std::min<uint64_t>(size, 64ull << 20);
  const fs::path probe_source = ws.root / "probe.bin";
  write_random_file(probe_source, probe_size);

  Share share;
  auto served = desktop::testing::serve_controller();
  if (!served) return state.SkipWithError("the controller double did not start");
  share.controller = std::move(served->controller);
  share.cell = served->cell;
  const auto transport = share.cell->get();
  const fs::path cert = ws.root / "cert.pem";
  std::ofstream(cert) << transport->cert_pem;

  // Per round a file for each reader count and one to hydrate; then the probes.
  std::vector<std::pair<std::string, uint64_t>> files;
  auto serve = [&](const std::string& id, uint64_t bytes, const fs::path& from) {
    files.emplace_back(id, bytes);
    return share.controller->set_stream_file("/stream/flat/" + id + "/1", from).has_value();
  };
  bool served_all = true;
  for (int r = 0; r < rounds; ++r) {
    for (int readers : kReaderCounts) served_all &= serve(fmt::format("rand{}-{}", readers, r), size, source);
    served_all &= serve(fmt::format("seq{}", r), size, source);
  }
  for (const char* probe : {"scattered", "head", "file"})
    served_all &= serve(probe, probe_size, probe_source);
  if (!served_all) return state.SkipWithError("the source file cannot be served");
  desktop::testing::list_root_files(*share.controller, files);

  const fs::path home = ws.root / "home";
  fs::create_directories(home);
  cf::PlatformOptions platform_options;
  platform_options.state_dir = ws.root / "cf";
  platform_options.frontend = cf::Frontend::mount;
  auto platform = cf::Platform::open(platform_options);
  if (!platform) return state.SkipWithError("cloud-file layer did not open");
  share.platform = *platform;
  share.roots = std::make_unique<fsm::live::LiveRoots>(
      desktop::testing::share_setting(share.platform, share.cell, ws.root / "appdata", home));
  if (!fsm::live::serve_share(*share.roots, "pk", {fsm::Location{"", "team", ""}}))
    return state.SkipWithError("the share was not served");
  share.folder = home / "Rovuvirod";

  const fs::path out = ws.root / "program.out";
  if (!run_program({"ls", share.folder.string()}, out).ok) return state.SkipWithError("listing failed");
  const std::string self = self_path();
  const std::string port = std::to_string(transport->stream_port.load());
  auto url_of = [&](const std::string& id) {
    return fmt::format("https://127.0.0.1:{}/stream/flat/{}/1", port, id);
  };
  // A program's run, with what this process spent meanwhile.
  auto timed = [&](std::vector<std::string> args, bool self_timed) {
    const double before = cpu_seconds();
    auto r = run_program(std::move(args), out);
    Side side{r.ok, r.wall, r.cpu + (cpu_seconds() - before)};
    if (self_timed && r.ok) side.seconds = std::strtod(r.out.c_str(), nullptr);
    side.ok = side.ok && side.seconds > 0;
    return side;
  };

  RandomRow random_rows[std::size(kReaderCounts)];
  Series hydrating, curl_rate, ratio_fetch, ratio_cold_local, ours_cpu, curl_cpu;
  Series hydrated, outside_rate, ratio_read, first_read, ours_read_cpu, outside_cpu;
  RoundCpus round_cpus;
  const char* cpus_env = std::getenv("ROVUVIROD_BENCH_CPUS");
  const int cpus = cpus_env ? std::atoi(cpus_env) : 6;
  const double mb = static_cast<double>(size) / 1e6;
  const std::string load_before = load_averages();
  int round = 0;
  for (auto _ : state) {
    if (round >= rounds) return state.SkipWithError("more rounds than placeholders");
    CpuSet pinned(cpus);
    round_cpus.add(pinned);
    const bool ours_first = round % 2 == 0;
    std::string line = fmt::format("  round {}:", round + 1);

    // Cold random reads, then the same ranges straight from the stream port.
    for (size_t k = 0; k < std::size(kReaderCounts); ++k) {
      const int readers = kReaderCounts[k];
      const std::string id = fmt::format("rand{}-{}", readers, round);
      const auto offsets = random_pages(size, random_reads[k], 7919u * round + readers);
      const fs::path list = ws.root / fmt::format("{}.offsets", id);
      write_offsets(list, offsets);
      const std::string n = std::to_string(readers);
      auto ours_run = [&] {
        (void)share.controller->take_requests();
        auto side = timed({self, "--reader", "pread", (share.folder / (id + ".mov")).string(), list.string(),
                           n, source.string()},
                          true);
        return std::pair{side, asked_of(share.controller->take_requests(), "/stream/flat/" + id + "/1")};
      };
      auto theirs_run = [&] {
        return timed({self, "--reader", "http", url_of(id), list.string(), n, source.string(), cert.string(),
                      transport->secret},
                     true);
      };
      std::pair<Side, Asked> ours;
      Side theirs;
      if (ours_first) {
        ours = ours_run();
        theirs = theirs_run();
      } else {
        theirs = theirs_run();
        ours = ours_run();
      }
      if (!ours.first.ok) return state.SkipWithError("the random reads through the mount failed");
      if (!theirs.ok) return state.SkipWithError("the random range requests failed");
      const double count = static_cast<double>(offsets.size());
      auto& row = random_rows[k];
      row.ours.add(count / ours.first.seconds);
      row.theirs.add(count / theirs.seconds);
      row.ratio.add(theirs.seconds / ours.first.seconds);
      row.ours_cpu_us.add(ours.first.cpu / count * 1e6);
      row.theirs_cpu_us.add(theirs.cpu / count * 1e6);
      row.fetched_kib.add(static_cast<double>(ours.second.bytes) / count / 1024);
      row.fetches.add(static_cast<double>(ours.second.requests) / count);
      line += fmt::format(" {} reader(s) {:.0f} vs {:.0f} reads/s ({:.1f} KiB fetched a read) |", readers,
                          count / ours.first.seconds, count / theirs.seconds,
                          static_cast<double>(ours.second.bytes) / count / 1024);
    }

    // Hydrating a whole file, beside curl and beside the source outside the share.
    const std::string id = fmt::format("seq{}", round);
    const fs::path file = share.folder / (id + ".mov");
    auto dd = [&](const fs::path& input) {
      return timed({"dd", "if=" + input.string(), "of=/dev/null", "bs=1M", "status=none"}, false);
    };
    auto fetch = [&] {
      return timed({"curl", "-sf", "--noproxy", "*", "--cacert", cert.string(), "-H",
                    "x-rovuvirod-transport-secret: " + transport->secret, "-o", "/dev/null",
                    fmt::format("{}?start=0&end={}", url_of(id), size)},
                   false);
    };
    Side ours, theirs, local;
    if (ours_first) {
      ours = dd(file);
      theirs = fetch();
      local = dd(source);
    } else {
      local = dd(source);
      theirs = fetch();
      ours = dd(file);
    }
    if (!ours.ok) return state.SkipWithError("reading through the mount failed");
    if (!theirs.ok) return state.SkipWithError("curl failed");
    if (!local.ok) return state.SkipWithError("reading the source failed");

    // The whole file: once through the share (filling the cache), then the
    // pair with the same bytes outside it.
    auto first = dd(file);
    Side again, plain;
    if (ours_first) {
      again = dd(file);
      plain = dd(source);
    } else {
      plain = dd(source);
      again = dd(file);
    }
    if (!first.ok || !again.ok || !plain.ok) return state.SkipWithError("a whole-file read failed");

    std::printf(
        "%s hydrating %.0f MB/s, curl %.0f MB/s, outside %.0f MB/s | whole %.0f MB/s (first %.0f), "
        "outside %.0f MB/s\n",
        line.c_str(), mb / ours.seconds, mb / theirs.seconds, mb / local.seconds, mb / again.seconds,
        mb / first.seconds, mb / plain.seconds);
    state.SetIterationTime(ours.seconds);
    hydrating.add(mb / ours.seconds);
    curl_rate.add(mb / theirs.seconds);
    ratio_fetch.add(theirs.seconds / ours.seconds);
    ratio_cold_local.add(local.seconds / ours.seconds);
    ours_cpu.add(ours.cpu);
    curl_cpu.add(theirs.cpu);
    hydrated.add(mb / again.seconds);
    first_read.add(mb / first.seconds);
    outside_rate.add(mb / plain.seconds);
    ratio_read.add(plain.seconds / again.seconds);
    ours_read_cpu.add(again.cpu);
    outside_cpu.add(plain.cpu);
    ++round;
    // Frees the round's files, so that only one round's are ever held in memory.
    fsm::live::evict_downloads(*share.roots);
  }

  // What small reads of cold files fetch.
  auto fetched_by = [&](const std::string& id, std::vector<std::string> args) -> double {
    (void)share.controller->take_requests();
    if (!run_program(std::move(args), out).ok) return -1;
    return static_cast<double>(
        asked_of(share.controller->take_requests(), "/stream/flat/" + id + "/1").bytes);
  };
  auto probe = [&](const char* id) { return (share.folder / (std::string(id) + ".mov")).string(); };
  const double scattered =
      fetched_by("scattered", {"dd", "if=" + probe("scattered"), "of=/dev/null", "bs=4096", "count=1",
                               fmt::format("skip={}", probe_size / kPage / 3), "status=none"});
  const double head = fetched_by("head", {"head", "-c", "4096", probe("head")});
  const double typed = fetched_by("file", {"file", probe("file")});
  const std::string load_after = load_averages();

  std::printf("\n%d paired rounds %s, load averages %s before, %s after\n", round,
              round_cpus.describe().c_str(), load_before.c_str(), load_after.c_str());
  std::printf("  %-40s %10s %10s %10s\n", "", "min", "median", "max");
  for (size_t k = 0; k < std::size(kReaderCounts); ++k) {
    const auto& row = random_rows[k];
    const int readers = kReaderCounts[k];
    std::printf("cold random 4 KiB reads, %d reader(s), %zu reads a round\n", readers, random_reads[k]);
    print_series("  share reads/s", row.ours);
    print_series("  stream port reads/s", row.theirs);
    print_series("  share / stream port", row.ratio);
    print_series("  share CPU us a read", row.ours_cpu_us);
    print_series("  stream port CPU us a read", row.theirs_cpu_us);
    print_series("  KiB fetched a read", row.fetched_kib);
    print_series("  fetch requests a read", row.fetches);
    state.counters[fmt::format("ratio_random_{}", readers)] = row.ratio.median();
  }
  std::printf("sequential, %.2f GB\n", mb / 1e3);
  print_series("  hydrating MB/s", hydrating);
  print_series("  curl MB/s", curl_rate);
  print_series("  hydrating / curl", ratio_fetch);
  print_series("  hydrating / outside", ratio_cold_local);
  print_series("  hydrating CPU s", ours_cpu);
  print_series("  curl CPU s", curl_cpu);
  print_series("  hydrated MB/s", hydrated);
  print_series("  first read after hydration MB/s", first_read);
  print_series("  outside the share MB/s", outside_rate);
  print_series("  hydrated / outside", ratio_read);
  print_series("  hydrated CPU s", ours_read_cpu);
  print_series("  outside CPU s", outside_cpu);
  std::printf("fetched from cold %.0f MiB files (KiB)\n", static_cast<double>(probe_size) / (1 << 20));
  std::printf("  %-40s %10.0f\n", "one scattered 4 KiB read", scattered / 1024);
  std::printf("  %-40s %10.0f\n", "head -c 4096", head / 1024);
  std::printf("  %-40s %10.0f\n", "file", typed / 1024);
  state.counters["ratio_hydrating"] = ratio_fetch.median();
  state.counters["ratio_hydrated"] = ratio_read.median();
  state.counters["scattered_KiB"] = scattered / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--reader") return reader_main(argc - 2, argv + 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_ShareReadsVersusReferences", BM_ShareReadsVersusReferences)
      ->UseManualTime()
      ->Iterations(round_count())
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
