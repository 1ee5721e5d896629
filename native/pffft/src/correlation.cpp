// Circular cross-correlation through real FFTs (FFTW, single precision).
//
// Each thread keeps its contexts in a list owned by a thread_local cell whose
// destructor frees what is left when the thread ends. The library is linked
// with -z nodelete, so an unload never unmaps that destructor's code while a
// thread still holds contexts.
#include "correlation.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>

#include <fftw3.h>

#include "rovuvirod_pffft.h"

struct rovuvirod_pffft_context {
  uint32_t n = 0;
  fftwf_plan forward = nullptr;   // time_a -> freq_a (also run on time_b -> freq_b)
  fftwf_plan backward = nullptr;  // freq_a -> time_a
  float* time_a = nullptr;
  float* time_b = nullptr;
  fftwf_complex* freq_a = nullptr;  // n/2 + 1 bins: DC, 1 .. n/2 - 1, Nyquist
  fftwf_complex* freq_b = nullptr;
  struct ThreadList* owner = nullptr;
  rovuvirod_pffft_context* prev = nullptr;
  rovuvirod_pffft_context* next = nullptr;
};

namespace {

constexpr uint32_t kMinLength = 32;
constexpr uint32_t kMaxLength = 1u << 26;
constexpr float kEpsilon = 1e-12f;

std::atomic<size_t> g_live{0};

void free_context(rovuvirod_pffft_context* c) {
  if (c->forward) fftwf_destroy_plan(c->forward);
  if (c->backward) fftwf_destroy_plan(c->backward);
  fftwf_free(c->time_a);
  fftwf_free(c->time_b);
  fftwf_free(c->freq_a);
  fftwf_free(c->freq_b);
  delete c;
}

}  // namespace

struct ThreadList {
  rovuvirod_pffft_context* first = nullptr;

  ~ThreadList() {
    while (first) {
      rovuvirod_pffft_context* next = first->next;
      free_context(first);
      g_live.fetch_sub(1, std::memory_order_relaxed);
      first = next;
    }
  }
};

namespace {

thread_local ThreadList t_list;

void unlink(rovuvirod_pffft_context* c) {
  if (c->prev)
    c->prev->next = c->next;
  else
    c->owner->first = c->next;
  if (c->next) c->next->prev = c->prev;
}

}  // namespace

namespace rovuvirod::pffft {

size_t live_contexts() {
  return g_live.load(std::memory_order_relaxed);
}

size_t thread_contexts() {
  size_t n = 0;
  for (auto* c = t_list.first; c; c = c->next) ++n;
  return n;
}

}  // namespace rovuvirod::pffft

extern "C" {

int32_t rovuvirod_pffft_abi_version(void) {
  return 2;
}

int32_t rovuvirod_pffft_simd_width(void) {
  return 4;
}

rovuvirod_pffft_context* rovuvirod_pffft_create(uint32_t n) {
  if (n < kMinLength || n > kMaxLength || (n & (n - 1)) != 0) return nullptr;
  // FFTW's planner is not thread-safe by itself; contexts are made on any thread.
  static std::once_flag planner_once;
  std::call_once(planner_once, [] { fftwf_make_planner_thread_safe(); });

  auto* c = new (std::nothrow) rovuvirod_pffft_context;
  if (!c) return nullptr;
  c->n = n;
  size_t bins = n / 2 + 1;
  c->time_a = fftwf_alloc_real(n);
  c->time_b = fftwf_alloc_real(n);
  c->freq_a = fftwf_alloc_complex(bins);
  c->freq_b = fftwf_alloc_complex(bins);
  if (c->time_a && c->time_b && c->freq_a && c->freq_b) {
    // FFTW_ESTIMATE: deterministic plans that never touch the buffers.
    c->forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), c->time_a, c->freq_a, FFTW_ESTIMATE);
    c->backward = fftwf_plan_dft_c2r_1d(static_cast<int>(n), c->freq_a, c->time_a, FFTW_ESTIMATE);
  }
  if (!c->forward || !c->backward) {
    free_context(c);
    return nullptr;
  }
  ThreadList& list = t_list;
  c->owner = &list;
  c->next = list.first;
  if (list.first) list.first->prev = c;
  list.first = c;
  g_live.fetch_add(1, std::memory_order_relaxed);
  return c;
}

void rovuvirod_pffft_destroy(rovuvirod_pffft_context* context) {
  if (!context) return;
  unlink(context);
  free_context(context);
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

int32_t rovuvirod_pffft_correlate(rovuvirod_pffft_context* c, const double* a, const double* b, double* out,
                                  int32_t phat) {
  if (!c || !a || !b || !out) return 1;
  const uint32_t n = c->n;
  for (uint32_t i = 0; i < n; ++i) {
    c->time_a[i] = static_cast<float>(a[i]);
    c->time_b[i] = static_cast<float>(b[i]);
  }
  fftwf_execute_dft_r2c(c->forward, c->time_a, c->freq_a);
  fftwf_execute_dft_r2c(c->forward, c->time_b, c->freq_b);

  // Cross-spectrum A * conj(B). DC and Nyquist are real: weighted by |x|.
  fftwf_complex* fa = c->freq_a;
  const fftwf_complex* fb = c->freq_b;
  const uint32_t nyquist = n / 2;
  for (uint32_t k : {0u, nyquist}) {
    float x = fa[k][0] * fb[k][0];
    fa[k][0] = phat ? x / (std::fabs(x) + kEpsilon) : x;
    fa[k][1] = 0.0f;
  }
  for (uint32_t k = 1; k < nyquist; ++k) {
    float ar = fa[k][0], ai = fa[k][1], br = fb[k][0], bi = fb[k][1];
    float re = ar * br + ai * bi;
    float im = ai * br - ar * bi;
    if (phat) {
      float magnitude = std::sqrt(re * re + im * im) + kEpsilon;
      re /= magnitude;
      im /= magnitude;
    }
    fa[k][0] = re;
    fa[k][1] = im;
  }
  fftwf_execute(c->backward);  // unscaled, like the transforms callers expect

  const float scale = 1.0f / static_cast<float>(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<double>(c->time_a[i] * scale);
  return 0;
}

}  // extern "C"
