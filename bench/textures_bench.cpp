// Fitting a 4096 x 4096 texture to 2048 and encoding the result, in source
// megapixels a second ("MP/s"): our Lanczos-3 resize on each instruction-set
// level, the 4:4:4 JPEG and the exact lossless WebP encoder. The reference
// rows run the command-line tools on the same pixels: `vips resize` with
// lanczos3 and ImageMagick's `-filter Lanczos -resize` (raw or native files,
// so little decoding is counted), `cwebp -lossless -exact` (from PNG) and
// `cjpeg -quality 90 -sample 1x1` (from PPM); their rates include process
// start and file reading. PNG decoding: ours on an RGB and an RGBA PNG that
// ImageMagick wrote (adaptive row filters, zlib level 7), to RGBA in memory,
// beside `vips avg` on the same file (its fastest whole decode: the pixels
// are read once more for the mean) and `vips avg` on a 16-pixel PNG, the
// tool's own start, which the reader subtracts. ROVUVIROD_BENCH_SMOKE=1
// shrinks the image to 512.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "textures/codecs.h"
#include "textures/textures.h"

namespace {

using rovuvirod::scene::textures::DecodedTexture;
using rovuvirod::scene::textures::SimdLevel;
namespace tx = rovuvirod::scene::textures;
namespace ts = rovuvirod::test_support;

// Side in pixels of the square source image. The fitted image is asked for at half of it, so 4096
// gives 2048 and a smoke run 512 gives 256.
std::uint32_t edge() {
  return rovuvirod::bench::smoke() ? 512 : 4096;
}

// Smooth gradients with texture-like detail and a soft alpha ramp.
DecodedTexture source_image(bool alpha) {
  const std::uint32_t n = edge();
  DecodedTexture t;
  t.width = t.height = n;
  t.pixels.resize(std::size_t{n} * n * 4);
  // A fixed seed and unsigned arithmetic that wraps modulo 2^32 give the same pixels on every run.
  // The state advances once a pixel whatever alpha is, so the opaque and the translucent image
  // share their RGB values.
  std::uint32_t state = 12345;
  for (std::uint32_t y = 0; y < n; ++y)
    for (std::uint32_t x = 0; x < n; ++x) {
      state = state * 1664525u + 1013904223u;
      std::uint8_t* p = t.pixels.data() + (std::size_t{y} * n + x) * 4;
      // The top three bits add noise of 0 to 7. The mask wraps the sum: at x = 4095 of 4096 the
      // ramp is 254, and 254 + 7 = 261 becomes 5.
      p[0] = static_cast<std::uint8_t>((x * 255 / n + (state >> 29)) & 255);
      p[1] = static_cast<std::uint8_t>((y * 255 / n + ((x ^ y) & 15)) & 255);
      p[2] = static_cast<std::uint8_t>(((x / 64 + y / 64) % 2) * 120 + (state >> 28));
      // The ramp runs from 128 at the left to 254 at the right (4095 * 127 / 4096 = 126), so no
      // pixel of the translucent image is fully opaque.
      p[3] = alpha ? static_cast<std::uint8_t>(128 + (x * 127 / n)) : 255;
    }
  return t;
}

// Built on the first call and kept until exit, 64 MiB at full size. Callers share it, so a
// benchmark that changes its input must work on a copy.
const DecodedTexture& opaque() {
  static const DecodedTexture image = source_image(false);
  return image;
}
const DecodedTexture& translucent() {
  static const DecodedTexture image = source_image(true);
  return image;
}

// The count is for one iteration; the library multiplies it by the iterations and divides by the
// elapsed time. 4096 x 4096 pixels in 100 ms show as about 168 MP/s.
void set_rate(benchmark::State& state, std::uint64_t pixels) {
  state.counters["MP/s"] =
      benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_resize_lanczos(benchmark::State& state) {
  const auto level = static_cast<SimdLevel>(state.range(0));
  // The comparison needs the levels to be numbered in rising order. Leaving before the loop keeps
  // an unavailable level from being run.
  if (level > tx::simd_level()) {
    state.SkipWithError("instruction set not available");
    return;
  }
  for (auto _ : state) {
    // The 64 MiB copy, and on the first pass the making of the source image, stay out of the
    // measured time.
    state.PauseTiming();
    DecodedTexture copy = translucent();  // the resize premultiplies its source in place
    state.ResumeTiming();
    benchmark::DoNotOptimize(tx::resize_to_edge(std::move(copy), edge() / 2, level).pixels.data());
  }
  set_rate(state, std::uint64_t{edge()} * edge());
}
BENCHMARK(BM_resize_lanczos)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first call makes both fitted images, whichever one is asked for.
const DecodedTexture& fitted(bool alpha) {
  static const DecodedTexture o = tx::resize_to_edge(opaque(), edge() / 2);
  static const DecodedTexture t = tx::resize_to_edge(translucent(), edge() / 2);
  return alpha ? t : o;
}

void BM_encode_jpeg(benchmark::State& state) {
  // Called once before the loop so that generating and resizing the sources do not fall into the
  // first timed iteration.
  fitted(false);
  for (auto _ : state) benchmark::DoNotOptimize(tx::encode_texture(fitted(false), 90)->bytes.data());
  set_rate(state, fitted(false).size().area());
}
BENCHMARK(BM_encode_jpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same encode call as in the JPEG benchmark; only the alpha of the image differs. The rate
// counts the fitted pixels, which are what the encoder reads.
void BM_encode_webp_lossless(benchmark::State& state) {
  fitted(true);
  for (auto _ : state) benchmark::DoNotOptimize(tx::encode_texture(fitted(true), 90)->bytes.data());
  set_rate(state, fitted(true).size().area());
}
BENCHMARK(BM_encode_webp_lossless)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- The reference tools on the same pixels --------------------------------

struct Files {
  ts::TempDir dir;
  // The three source and tiny PNG paths stay empty without ImageMagick. The others are set in any
  // case, so a path that is set does not prove that its file was written.
  std::filesystem::path rgba, vips, png_fitted, ppm_fitted, png_rgb, png_rgba, png_tiny;
};

// Writes the text header, if any, and then the raw bytes. The stream closes on return, so a tool
// started next finds the whole file.
void write(const std::filesystem::path& path, const std::string& head,
           const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << head;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

const Files& files() {
  // The lambda runs once, on the first call, and returns the address of its own static, so the
  // folder's owner is neither copied nor moved.
  static const Files& f = *[] {
    static Files made;  // its folder goes at the end of the run
    Files& files = made;
    files.rgba = files.dir / "source.rgba";
    write(files.rgba, "", translucent().pixels);
    files.vips = files.dir / "source.v";
    files.png_fitted = files.dir / "fitted.png";
    files.ppm_fitted = files.dir / "fitted.ppm";
    const std::string size = std::to_string(edge()) + "x" + std::to_string(edge());
    const std::string convert = ts::locate_program("convert");
    const std::string vips = ts::locate_program("vips");
    if (!vips.empty())
      (void)ts::run_process({vips, "rawload", files.rgba.string(), files.vips.string(),
                             std::to_string(edge()), std::to_string(edge()), "4"});
    if (!convert.empty()) {
      // The raw file keeps four bytes a pixel, as the rgba: reader expects; the conversion then
      // drops the alpha to get a true RGB PNG.
      const std::filesystem::path opaque_rgba = files.dir / "opaque.rgba";
      write(opaque_rgba, "", opaque().pixels);
      files.png_rgb = files.dir / "source_rgb.png";
      files.png_rgba = files.dir / "source_rgba.png";
      files.png_tiny = files.dir / "tiny.png";
      (void)ts::run_process({convert, "-size", size, "-depth", "8", "rgba:" + opaque_rgba.string(), "-alpha",
                             "off", "PNG24:" + files.png_rgb.string()});
      (void)ts::run_process({convert, "-size", size, "-depth", "8", "rgba:" + files.rgba.string(),
                             "PNG32:" + files.png_rgba.string()});
      (void)ts::run_process({convert, "-size", "4x4", "xc:gray", "PNG24:" + files.png_tiny.string()});
      const DecodedTexture& t = fitted(true);
      const std::filesystem::path raw = files.dir / "fitted.rgba";
      write(raw, "", t.pixels);
      const std::string fitted_size = std::to_string(t.width) + "x" + std::to_string(t.height);
      (void)ts::run_process(
          {convert, "-size", fitted_size, "-depth", "8", "rgba:" + raw.string(), files.png_fitted.string()});
    }
    const DecodedTexture& o = fitted(false);
    // PPM has no alpha, so every fourth byte is left out: 2048 x 2048 pixels take 12,582,912
    // bytes. Written here directly, the cjpeg input does not depend on ImageMagick.
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < o.pixels.size(); i += 4)
      rgb.insert(rgb.end(), {o.pixels[i], o.pixels[i + 1], o.pixels[i + 2]});
    write(files.ppm_fitted, "P6\n" + std::to_string(o.width) + " " + std::to_string(o.height) + "\n255\n",
          rgb);
    return &made;
  }();
  return f;
}

void run_tool(benchmark::State& state, const std::string& program, std::vector<std::string> args,
              std::uint64_t pixels) {
  // Makes the inputs before timing starts; later calls only return the reference.
  files();
  const std::string path = ts::locate_program(program);
  if (path.empty()) {
    state.SkipWithError((program + " is not installed").c_str());
    return;
  }
  args.insert(args.begin(), path);
  for (auto _ : state) {
    auto run = ts::run_process(args, std::string());
    // Two failures end the run: the process could not be run, which carries an error message, or
    // it ran and failed, which carries its error output.
    if (!run || !run->ok()) {
      state.SkipWithError((program + " failed: " + (run ? run->err : run.error().message)).c_str());
      return;
    }
  }
  set_rate(state, pixels);
}

// A file that cannot be opened gives an empty vector, which the PNG benchmark takes as the sign
// that the input is absent.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// 0: the RGB file, 1: the RGBA one.
const std::filesystem::path& png_file(std::int64_t which) {
  return which == 0 ? files().png_rgb : files().png_rgba;
}

void BM_decode_png(benchmark::State& state) {
  // Read before the loop, so our rate covers decoding from memory alone, while the vips rows also
  // read the file.
  const std::vector<std::uint8_t> bytes = file_bytes(png_file(state.range(0)));
  if (bytes.empty()) {
    state.SkipWithError("ImageMagick is not installed");
    return;
  }
  for (auto _ : state) {
    auto decoded = tx::png_decode(bytes);
    if (!decoded) {
      state.SkipWithError(decoded.error().detail.c_str());
      return;
    }
    benchmark::DoNotOptimize(decoded->pixels.data());
  }
  set_rate(state, std::uint64_t{edge()} * edge());
}
BENCHMARK(BM_decode_png)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_reference_vips_png_avg(benchmark::State& state) {
  run_tool(state, "vips", {"avg", png_file(state.range(0)).string()}, std::uint64_t{edge()} * edge());
}
// Wall time matters for the tool rows: the work happens in a child process, whose CPU time the
// benchmark's own thread does not show.
BENCHMARK(BM_reference_vips_png_avg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_reference_vips_start(benchmark::State& state) {
  // The 16 is the 4 x 4 image, so the rate says little here; the time per run is the figure to
  // subtract.
  run_tool(state, "vips", {"avg", files().png_tiny.string()}, 16);
}
BENCHMARK(BM_reference_vips_start)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_reference_vips_resize(benchmark::State& state) {
  const Files& f = files();
  // The scale 0.5 matches the edge() / 2 of our own resize, and the rate again counts source
  // pixels.
  run_tool(state, "vips",
           {"resize", f.vips.string(), (f.dir / "out.v").string(), "0.5", "--kernel", "lanczos3"},
           std::uint64_t{edge()} * edge());
}
BENCHMARK(BM_reference_vips_resize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_reference_magick_lanczos(benchmark::State& state) {
  const Files& f = files();
  // Raw RGBA has no header, so the size and depth must be passed. As the image is square, fitting
  // it into the half size gives exactly that size.
  const std::string size = std::to_string(edge()) + "x" + std::to_string(edge());
  const std::string half = std::to_string(edge() / 2) + "x" + std::to_string(edge() / 2);
  run_tool(state, "convert",
           {"-size", size, "-depth", "8", "rgba:" + f.rgba.string(), "-filter", "Lanczos", "-resize", half,
            "rgba:" + (f.dir / "out.rgba").string()},
           std::uint64_t{edge()} * edge());
}
BENCHMARK(BM_reference_magick_lanczos)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_reference_cwebp_lossless_exact(benchmark::State& state) {
  const Files& f = files();
  run_tool(state, "cwebp",
           {"-quiet", "-lossless", "-exact", f.png_fitted.string(), "-o", (f.dir / "out.webp").string()},
           fitted(true).size().area());
}
BENCHMARK(BM_reference_cwebp_lossless_exact)->Unit(benchmark::kMillisecond)->UseRealTime();

// Quality 90 is the value our encoder gets too, and 1x1 sampling keeps chroma at full resolution,
// so both do like work on the same fitted pixels.
void BM_reference_cjpeg(benchmark::State& state) {
  const Files& f = files();
  run_tool(
      state, "cjpeg",
      {"-quality", "90", "-sample", "1x1", "-outfile", (f.dir / "out.jpg").string(), f.ppm_fitted.string()},
      fitted(false).size().area());
}
BENCHMARK(BM_reference_cjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Images and files are made on first use, so a run filtered to a few benchmarks prepares only what
// those need.
BENCHMARK_MAIN();
