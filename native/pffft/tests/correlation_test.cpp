/*
 * Tests the circular correlation library through its C interface, plus the two counters that
 * expose its context registry. Results are compared with slow double-precision sums written
 * straight from the definitions, or with signals whose peak position is known beforehand. The last
 * tests cover threads: contexts left over are freed when their thread ends, and several threads
 * can correlate at once, each with a context of its own.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "correlation.h"
#include "rovuvirod_pffft.h"

namespace {

// Ties a context to a scope. c is null when the size is refused, which destroy accepts. Don't copy
// it, since both copies would destroy the same context, and let it die on the thread that made it.
struct Context {
  explicit Context(uint32_t n) : c(rovuvirod_pffft_create(n)) {}
  ~Context() { rovuvirod_pffft_destroy(c); }
  rovuvirod_pffft_context* c;
};

// A fixed seed repeats the same samples on each run; different seeds give unrelated signals.
std::vector<double> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist;
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// out[t] = sum over m of a[(m + t) mod n] * b[m]
std::vector<double> direct(const std::vector<double>& a, const std::vector<double>& b) {
  size_t n = a.size();
  std::vector<double> out(n);
  for (size_t t = 0; t < n; ++t) {
    double s = 0;
    for (size_t m = 0; m < n; ++m) s += a[(m + t) % n] * b[m];
    out[t] = s;
  }
  return out;
}

// The PHAT-weighted correlation by direct DFTs: every bin of A * conj(B)
// scaled to unit magnitude, transformed back.
std::vector<double> direct_phat(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t n = a.size();
  const double tau = 2 * std::acos(-1.0);
  std::vector<std::complex<double>> cross(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> x, y;
    for (size_t m = 0; m < n; ++m) {
      // Reducing k * m modulo n first keeps the angle within one turn, where the sine and cosine
      // lose less precision.
      std::complex<double> w = std::polar(1.0, -tau * double(k * m % n) / double(n));
      x += a[m] * w;
      y += b[m] * w;
    }
    std::complex<double> c = x * std::conj(y);
    // The same small term as in the library, so an empty bin becomes 0 instead of 0/0.
    cross[k] = c / (std::abs(c) + 1e-12);
  }
  std::vector<double> out(n);
  for (size_t t = 0; t < n; ++t) {
    std::complex<double> s;
    for (size_t k = 0; k < n; ++k) s += cross[k] * std::polar(1.0, tau * double(k * t % n) / double(n));
    // Dividing by n completes the inverse transform. For real inputs the imaginary part is just
    // rounding error.
    out[t] = s.real() / double(n);
  }
  return out;
}

// b delayed by d samples, circularly.
std::vector<double> delayed(const std::vector<double>& b, size_t d) {
  std::vector<double> out(b.size());
  for (size_t i = 0; i < b.size(); ++i) out[(i + d) % b.size()] = b[i];
  return out;
}

size_t peak(const std::vector<double>& v) {
  // The index is the circular lag; among equal maxima the first one wins.
  return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

std::vector<double> correlate(rovuvirod_pffft_context* c, const std::vector<double>& a,
                              const std::vector<double>& b, bool phat) {
  // The filler makes an output element that was never written stand out in a comparison.
  std::vector<double> out(a.size(), -99.0);
  EXPECT_EQ(rovuvirod_pffft_correlate(c, a.data(), b.data(), out.data(), phat ? 1 : 0), 0);
  return out;
}

TEST(Correlation, SizesOutsidePowersOfTwoFrom32To2Pow26AreRefused) {
  struct Case {
    uint32_t n;
    bool ok;
  };
  // 48 is large enough but no power of two, 16 is a power of two but too small, and 2^27 is one
  // step past the limit.
  for (Case c : {Case{0, false},
                 {16, false},
                 {31, false},
                 {48, false},
                 {1u << 27, false},
                 {0xFFFFFFFFu, false},
                 {32, true},
                 {64, true},
                 {1u << 20, true}}) {
    Context ctx(c.n);
    EXPECT_EQ(ctx.c != nullptr, c.ok) << c.n;
  }
}

TEST(Correlation, LargestSizeGivesAContext) {
  // The two sample buffers and two spectra take about 256 MiB each, so this needs roughly 1 GiB of
  // address space.
  Context ctx(1u << 26);
  EXPECT_NE(ctx.c, nullptr);
}

TEST(Correlation, MatchesDirectComputation) {
  for (uint32_t n : {32u, 256u, 1024u}) {
    Context ctx(n);
    auto a = noise(n, n), b = noise(n, n + 1);
    auto got = correlate(ctx.c, a, b, false);
    auto want = direct(a, b);
    // The allowance grows with the square root of the length, as the sums do for noise: about
    // 0.0032 at 1024.
    for (size_t t = 0; t < n; ++t) EXPECT_NEAR(got[t], want[t], 1e-4 * std::sqrt(double(n))) << n << " " << t;
  }
}

TEST(Correlation, PhatMatchesDirectComputation) {
  const uint32_t n = 128;
  Context ctx(n);
  auto a = noise(n, 11), b = noise(n, 12);
  auto got = correlate(ctx.c, a, b, true);
  auto want = direct_phat(a, b);
  for (size_t t = 0; t < n; ++t) EXPECT_NEAR(got[t], want[t], 2e-5) << t;
}

TEST(Correlation, SelfCorrelationAtZeroIsSumOfSquares) {
  Context ctx(64);
  std::vector<double> a(64);
  // Repeats -3 to 3. Nine full periods contribute 28 each and the last sample 9, so the sum of
  // squares is 261.
  for (size_t i = 0; i < a.size(); ++i) a[i] = double(i % 7) - 3.0;
  double squares = 0;
  for (double x : a) squares += x * x;
  EXPECT_NEAR(correlate(ctx.c, a, a, false)[0], squares, 1e-3);
}

TEST(Correlation, DelayPeaks) {
  const uint32_t n = 512;
  Context ctx(n);
  auto a = noise(n, 7);
  for (bool phat : {false, true}) {
    // b delayed by 5 relative to a: peak at n - 5; a delayed by 5 relative to b: peak at 5.
    EXPECT_EQ(peak(correlate(ctx.c, a, delayed(a, 5), phat)), n - 5);
    // The product lines up where a[m + t] meets the same sample in b. Delaying a by 5 needs t = 5;
    // delaying b needs t = -5, which wraps to 507.
    EXPECT_EQ(peak(correlate(ctx.c, delayed(a, 5), a, phat)), 5u);
  }
}

TEST(Correlation, PhatWhitensTheSpectrum) {
  const uint32_t n = 256;
  Context ctx(n);
  auto a = noise(n, 3);
  auto out = correlate(ctx.c, a, a, true);
  // Correlating a signal with itself makes each weighted bin 1, and the inverse of a flat spectrum
  // is a single 1 at lag 0.
  EXPECT_NEAR(out[0], 1.0, 1e-4);
  for (size_t t = 1; t < n; ++t) EXPECT_NEAR(out[t], 0.0, 1e-4) << t;

  // PHAT ignores amplitude: a scaled, delayed copy still peaks at about 1.
  std::vector<double> scaled(n);
  for (size_t i = 0; i < n; ++i) scaled[i] = 1000.0 * a[i];
  auto weighted = correlate(ctx.c, delayed(scaled, 9), a, true);
  EXPECT_NEAR(weighted[9], 1.0, 1e-3);

  std::vector<double> zeros(n, 0.0);
  // Exact zero is expected: each bin is 0 / 1e-12, with no rounding involved.
  for (double x : correlate(ctx.c, zeros, zeros, true)) EXPECT_EQ(x, 0.0);
}

TEST(Correlation, NullPointersAnswerOne) {
  Context ctx(32);
  std::vector<double> v(32);
  EXPECT_EQ(rovuvirod_pffft_correlate(nullptr, v.data(), v.data(), v.data(), 0), 1);
  EXPECT_EQ(rovuvirod_pffft_correlate(ctx.c, nullptr, v.data(), v.data(), 0), 1);
  EXPECT_EQ(rovuvirod_pffft_correlate(ctx.c, v.data(), nullptr, v.data(), 0), 1);
  EXPECT_EQ(rovuvirod_pffft_correlate(ctx.c, v.data(), v.data(), nullptr, 1), 1);
  rovuvirod_pffft_destroy(nullptr);
}

TEST(Correlation, ContextsDieWithTheirThread) {
  // Compared as a difference, so contexts held elsewhere in the process don't matter.
  size_t before = rovuvirod::pffft::live_contexts();
  std::thread worker([] {
    // Destroying one of three leaves the others to the thread's end.
    auto* a = rovuvirod_pffft_create(32);
    // New contexts go to the front of the list, so this one ends up between the other two and
    // destroying it has to relink both neighbours.
    auto* b = rovuvirod_pffft_create(64);
    auto* c = rovuvirod_pffft_create(128);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(rovuvirod::pffft::thread_contexts(), 3u);
    rovuvirod_pffft_destroy(b);
    EXPECT_EQ(rovuvirod::pffft::thread_contexts(), 2u);
    std::vector<double> v(32, 1.0), out(32);
    EXPECT_EQ(rovuvirod_pffft_correlate(a, v.data(), v.data(), out.data(), 0), 0);
  });
  // The thread's list is destroyed before join returns, so the count has settled when it is read.
  worker.join();
  EXPECT_EQ(rovuvirod::pffft::live_contexts(), before);
  EXPECT_EQ(rovuvirod::pffft::thread_contexts(), 0u);
}

TEST(Correlation, ThreadsCorrelateAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes its own int, so no lock is needed; the elements of a vector<bool> would
  // share storage.
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &ok] {
      const uint32_t n = 1024;
      // Created inside the thread because a context may be used and destroyed only there.
      Context ctx(n);
      auto a = noise(n, 100 + i);
      std::vector<double> out(n);
      rovuvirod_pffft_correlate(ctx.c, a.data(), delayed(a, 10 + i).data(), out.data(), 1);
      // b is the delayed signal, so the peak wraps below n: thread 3 expects 1024 - 13 = 1011.
      ok[i] = peak(out) == n - 10 - i;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, (std::vector<int>{1, 1, 1, 1}));
}

}  // namespace
