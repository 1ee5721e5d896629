// The scene readers against the floors of their inputs and another reader:
// binary STL of 4M triangles, ASCII STL of 1M triangles, a PLY of 10M points
// and SPZ of 4M splats (gzip and Zstandard containers). Each reader runs in a
// fresh child process, as the converter does, which loads the whole file and
// reads it once; the floors are `cat > /dev/null`, `gzip -dc` and `zstd -dc`
// on the same bytes, and `assimp info` reads the STL and PLY files. The STL
// reader welds the corners it reads, the one weld the converter gives them,
// which `assimp info` does not do. The table at the end gives MB/s, peak
// memory and the ratios.
//
// Files are generated under ./scene_reader_bench at the first run (smaller
// under ROVUVIROD_BENCH_SMOKE=1) and reused while their size matches.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "alloc/ceiling_allocator.h"
#include "bench_support.h"
#include "paired_runs.h"
#include "splat_in/splat_in.h"
#include "stl_ply_in/stl_ply_in.h"

namespace {

namespace fs = std::filesystem;
using namespace rovuvirod::scene;

using rovuvirod::bench::smoke;
std::uint64_t scaled(std::uint64_t n) {
  return smoke() ? n / 1000 : n;
}
fs::path dir() {
  static const fs::path d = rovuvirod::bench::work_dir("scene_reader_bench");
  return d;
}

// Streams bytes to a file in 4 MiB pieces.
class Sink {
 public:
  explicit Sink(const fs::path& path) : out_(path, std::ios::binary) {}
  ~Sink() { flush(); }
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const char*>(p);
    buffer_.insert(buffer_.end(), b, b + n);
    if (buffer_.size() >= (4u << 20)) flush();
  }
  template <class T>
  void put(const T& v) {
    put(&v, sizeof v);
  }
  void text(std::string_view s) { put(s.data(), s.size()); }
  void flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

 private:
  std::ofstream out_;
  std::vector<char> buffer_;
};

// A wavy height field of about n triangles, two per grid cell.
void for_each_triangle(std::uint64_t n, const std::function<void(const std::array<Vec3f, 3>&)>& f) {
  const auto side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n) / 2)) + 1;
  auto at = [](std::uint64_t i, std::uint64_t j) {
    const float x = static_cast<float>(i) * 0.01f, y = static_cast<float>(j) * 0.01f;
    return Vec3f{x, y, 0.2f * std::sin(x * 3) * std::cos(y * 2)};
  };
  std::uint64_t made = 0;
  for (std::uint64_t j = 0; j + 1 < side + 1 && made < n; ++j)
    for (std::uint64_t i = 0; i < side && made < n; ++i) {
      const Vec3f a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      f({a, b, c});
      if (++made < n) f({a, c, d}), ++made;
    }
}

void make_binary_stl(const fs::path& path, std::uint64_t n) {
  Sink s(path);
  s.text(std::string(80, ' '));
  s.put(static_cast<std::uint32_t>(n));
  for_each_triangle(n, [&](const std::array<Vec3f, 3>& t) {
    const float normal[3] = {0, 0, 1};
    s.put(normal);
    for (const Vec3f& v : t) s.put(v);
    s.put(std::uint16_t{0});
  });
}

void make_ascii_stl(const fs::path& path, std::uint64_t n) {
  Sink s(path);
  s.text("solid bench\n");
  for_each_triangle(n, [&](const std::array<Vec3f, 3>& t) {
    s.text(" facet normal 0 0 1\n  outer loop\n");
    for (const Vec3f& v : t) s.text(fmt::format("   vertex {:.6e} {:.6e} {:.6e}\n", v[0], v[1], v[2]));
    s.text("  endloop\n endfacet\n");
  });
  s.text("endsolid bench\n");
}

void make_ply_points(const fs::path& path, std::uint64_t n) {
  Sink s(path);
  s.text(fmt::format(
      "ply\nformat binary_little_endian 1.0\nelement vertex {}\nproperty float x\nproperty float y\n"
      "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n",
      n));
  std::uint64_t state = 88172645463325252ull;
  for (std::uint64_t i = 0; i < n; ++i) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    const float p[3] = {static_cast<float>(state & 0xFFFF) * 1e-3f,
                        static_cast<float>((state >> 16) & 0xFFFF) * 1e-3f,
                        static_cast<float>((state >> 32) & 0xFFFF) * 1e-3f};
    s.put(p);
    const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(state >> 48),
                                 static_cast<std::uint8_t>(state >> 56), 128};
    s.put(rgb);
  }
}

// The SPZ attribute streams of n splats of degree 1, version 3.
std::array<std::vector<std::uint8_t>, 6> spz_streams(std::uint64_t n) {
  std::array<std::vector<std::uint8_t>, 6> s;
  const std::size_t sizes[6] = {9, 1, 3, 3, 4, 9};
  for (int k = 0; k < 6; ++k) s[k].resize(n * sizes[k]);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int k = 0; k < 6; ++k)
    for (auto& b : s[k]) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      // Positions and rotations vary fully; the rest like real captures, in a narrow band.
      b = static_cast<std::uint8_t>(k == 0 || k == 4 ? state : 96 + (state & 63));
    }
  return s;
}

std::vector<std::uint8_t> spz_header(std::uint32_t version, std::uint64_t n) {
  std::vector<std::uint8_t> h = {'N', 'G', 'S', 'P'};
  for (std::uint32_t v : {version, static_cast<std::uint32_t>(n)})
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  h.insert(h.end(), {1, 12, 0, 0});
  return h;
}

void make_spz_gzip(const fs::path& path, std::uint64_t n) {
  const auto streams = spz_streams(n);
  gzFile f = gzopen(path.c_str(), "wb1");
  const auto header = spz_header(3, n);
  gzwrite(f, header.data(), static_cast<unsigned>(header.size()));
  for (const auto& s : streams)
    for (std::size_t at = 0; at < s.size(); at += 1u << 24)
      gzwrite(f, s.data() + at, static_cast<unsigned>(std::min<std::size_t>(1u << 24, s.size() - at)));
  gzclose(f);
}

// The plain-header container, and the same frames alone as a .zst file.
void make_spz_plain(const fs::path& path, const fs::path& frames_path, std::uint64_t n) {
  const auto streams = spz_streams(n);
  std::vector<std::vector<std::uint8_t>> frames;
  for (const auto& s : streams) {
    std::vector<std::uint8_t> f(ZSTD_compressBound(s.size()));
    f.resize(ZSTD_compress(f.data(), f.size(), s.data(), s.size(), 3));
    frames.push_back(std::move(f));
  }
  auto header = spz_header(4, n);
  header[15] = 6;  // streams; the table of contents follows the 32-byte header
  header.insert(header.end(), {32, 0, 0, 0});
  header.resize(32, 0);
  Sink out(path);
  out.put(header.data(), header.size());
  for (std::size_t k = 0; k < 6; ++k) {
    out.put(static_cast<std::uint64_t>(frames[k].size()));
    out.put(static_cast<std::uint64_t>(streams[k].size()));
  }
  Sink zst(frames_path);
  for (const auto& f : frames) out.put(f.data(), f.size()), zst.put(f.data(), f.size());
}

// Another program on a file: its label, the command line with {} for the path.
struct Tool {
  std::string label;
  std::string command;
  fs::path path;
};

struct File {
  std::string name;
  fs::path path;
  std::function<DecodeResult<Scene>(std::span<const std::uint8_t>, job::ConversionContext&)> read;
  std::vector<Tool> tools{};  // besides cat on the file itself
};

const std::vector<File>& files() {
  static const std::vector<File> list = [] {
    const fs::path d = dir();
    const std::uint64_t tri = scaled(4'000'000), ascii = scaled(1'000'000), points = scaled(10'000'000),
                        splats = scaled(4'000'000);
    auto stale = [](const fs::path& p) { return !fs::exists(p) || fs::file_size(p) == 0; };
    const std::string tag = smoke() ? "smoke_" : "";
    const fs::path frames = d / (tag + "splats_frames.zst");
    auto stl = [](auto b, auto& c) { return stl_ply_in::read_stl(b, c); };
    auto spz = [](auto b, auto& c) { return splat_in::read_splat_family(b, job::Family::spz, c); };
    // assimp without post-processing (a point cloud fails its validation otherwise).
    auto assimp = [](const fs::path& p) { return Tool{"assimp info", "assimp info {} --raw", p}; };
    std::vector<File> out = {
        {"binary STL", d / (tag + "binary.stl"), stl},
        {"ASCII STL", d / (tag + "ascii.stl"), stl},
        {"PLY points", d / (tag + "points.ply"), [](auto b, auto& c) { return stl_ply_in::read_ply(b, c); }},
        {"SPZ gzip", d / (tag + "splats.spz"), spz},
        {"SPZ zstd", d / (tag + "splats_plain.spz"), spz},
    };
    for (int i = 0; i < 3; ++i) out[i].tools.push_back(assimp(out[i].path));
    out[3].tools.push_back({"gzip -dc", "gzip -dc {}", out[3].path});
    out[4].tools.push_back({"zstd -dc", "zstd -dc {}", frames});
    // Made in a child process, so that this one stays small: a spawned tool's
    // peak resident size starts from its parent's.
    const pid_t pid = fork();
    if (pid == 0) {
      if (stale(out[0].path)) make_binary_stl(out[0].path, tri);
      if (stale(out[1].path)) make_ascii_stl(out[1].path, ascii);
      if (stale(out[2].path)) make_ply_points(out[2].path, points);
      if (stale(out[3].path)) make_spz_gzip(out[3].path, splats);
      if (stale(out[4].path) || stale(frames)) make_spz_plain(out[4].path, frames, splats);
      std::fflush(nullptr);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
  }();
  return list;
}

struct Run {
  double seconds = 0;
  double peak_mb = 0;
  bool ok = false;
};
std::map<std::pair<std::string, std::string>, Run>& results() {
  static std::map<std::pair<std::string, std::string>, Run> r;
  return r;
}

// Our reader in a child process: load the whole file, read it once. The
// peak is the child's maximum resident set.
Run run_reader(const File& f) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return {};
  const double start = rovuvirod::bench::now_seconds();
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fd[0]);
    // The whole file, as the converter's read phase holds it.
    const std::size_t size = fs::file_size(f.path);
    const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
    std::ifstream(f.path, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.get()), static_cast<std::streamsize>(size));
    job::ConversionContext ctx;
    const auto scene = f.read(std::span<const std::uint8_t>(bytes.get(), size), ctx);
    const char ok = scene ? 1 : 0;
    if (!scene) std::fprintf(stderr, "%s: %s\n", f.name.c_str(), scene.error().text.c_str());
    [[maybe_unused]] auto w = write(pipe_fd[1], &ok, 1);
    _exit(0);
  }
  close(pipe_fd[1]);
  char ok = 0;
  [[maybe_unused]] auto r = read(pipe_fd[0], &ok, 1);
  close(pipe_fd[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {rovuvirod::bench::now_seconds() - start, usage.ru_maxrss / 1024.0, ok == 1 && WIFEXITED(status)};
}

// A tool through the shell, its output to /dev/null.
Run run_tool(const Tool& tool) {
  std::string line = tool.command;
  line.replace(line.find("{}"), 2, "'" + tool.path.string() + "'");
  const auto child = rovuvirod::bench::run_child({"/bin/sh", "-c", line});
  return {child.wall, child.peak_mb, child.ok};
}

// Our reader when `tool` is none. MB/s counts the bytes of the file read.
void measure(benchmark::State& state, const File& f, const Tool* tool) {
  const double mb = static_cast<double>(fs::file_size(tool ? tool->path : f.path)) / 1e6;
  const std::string label = tool ? tool->label : "read";
  Run best;
  for (auto _ : state) {
    const Run run = tool ? run_tool(*tool) : run_reader(f);
    if (!run.ok) {
      state.SkipWithError((label + " failed").c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    if (!best.ok || run.seconds < best.seconds) best = run;
  }
  state.counters["MB_per_s"] = mb / best.seconds;
  state.counters["peak_MB"] = best.peak_mb;
  results()[{f.name, label}] = best;
}

void register_all() {
  for (const File& f : files()) {
    std::vector<const Tool*> tools = {nullptr};
    static std::vector<Tool> cats;
    cats.reserve(files().size());
    cats.push_back({"cat", "cat {}", f.path});
    tools.push_back(&cats.back());
    for (const Tool& t : f.tools) tools.push_back(&t);
    for (const Tool* tool : tools) {
      if (tool && !rovuvirod::bench::have_program(tool->command.substr(0, tool->command.find(' ')))) continue;
      const std::string label = tool ? tool->label : "read";
      benchmark::RegisterBenchmark((f.name + "/" + label).c_str(),
                                   [&f, tool](benchmark::State& s) { measure(s, f, tool); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(smoke() ? 1 : 3);
    }
  }
}

void print_ratios() {
  std::printf("\n%-12s %10s %9s | %-12s %10s %9s %8s\n", "file", "read MB/s", "peak MB", "against", "MB/s",
              "peak MB", "time x");
  for (const File& f : files()) {
    const double mb = static_cast<double>(fs::file_size(f.path)) / 1e6;
    auto tool_mb = [&](const std::string& label) {
      for (const Tool& t : f.tools)
        if (t.label == label) return static_cast<double>(fs::file_size(t.path)) / 1e6;
      return mb;
    };
    const auto ours = results().find({f.name, "read"});
    if (ours == results().end()) continue;
    for (const auto& [key, run] : results()) {
      if (key.first != f.name || key.second == "read") continue;
      std::printf("%-12s %10.1f %9.1f | %-12s %10.1f %9.1f %8.2f\n", f.name.c_str(),
                  mb / ours->second.seconds, ours->second.peak_mb, key.second.c_str(),
                  tool_mb(key.second) / run.seconds, run.peak_mb, ours->second.seconds / run.seconds);
    }
  }
  std::printf(
      "(time x: our time over theirs; below 1 is faster. Files %.0f MB in total under %s)\n",
      [] {
        double total = 0;
        for (const File& f : files()) total += static_cast<double>(fs::file_size(f.path)) / 1e6;
        return total;
      }(),
      dir().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  benchmark::Shutdown();
  return 0;
}
