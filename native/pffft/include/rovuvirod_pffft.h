/* rovuvirod-pffft: FFT-based circular cross-correlation of two sample buffers,
 * optionally with PHAT weighting, in single precision.
 *
 * A context belongs to the thread that created it: use and destroy it on that
 * thread only. Contexts still alive when their thread ends are destroyed with
 * it, so a context must never be used after its thread has ended.
 */
#ifndef ROVUVIROD_PFFFT_H
#define ROVUVIROD_PFFFT_H

#include <stdint.h>

#if defined(_WIN32)
#define ROVUVIROD_PFFFT_API __declspec(dllexport)
#else
#define ROVUVIROD_PFFFT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rovuvirod_pffft_context rovuvirod_pffft_context;

/* 2 */
ROVUVIROD_PFFFT_API int32_t rovuvirod_pffft_abi_version(void);
/* 4: floats per SIMD vector */
ROVUVIROD_PFFFT_API int32_t rovuvirod_pffft_simd_width(void);
/* A context for length n, a power of two from 32 to 2^26; null otherwise or
 * when memory runs out. */
ROVUVIROD_PFFFT_API rovuvirod_pffft_context* rovuvirod_pffft_create(uint32_t n);
/* Null does nothing. */
ROVUVIROD_PFFFT_API void rovuvirod_pffft_destroy(rovuvirod_pffft_context* context);
/* out[t] = sum over m of a[(m + t) mod n] * b[m] for t in [0, n): index t is
 * lag t up to n/2 and lag t - n above. With phat not 0 every bin of the
 * cross-spectrum is divided by its magnitude (plus 1e-12) first. Returns 0, or
 * 1 when a pointer is null. */
ROVUVIROD_PFFFT_API int32_t rovuvirod_pffft_correlate(rovuvirod_pffft_context* context, const double* a,
                                                      const double* b, double* out, int32_t phat);

#ifdef __cplusplus
}
#endif

#endif
