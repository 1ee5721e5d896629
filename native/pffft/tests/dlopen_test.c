/* Loads rovuvirod-pffft by path, as the controller does, and calls every export. */
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "rovuvirod_pffft.h"

/* Resolves the five exported functions of a shared library named on the command line and runs one
   small correlation through them. A failed lookup ends the run before any resolved pointer is
   called. Later checks add to this shared count and carry on, so one run can report several, and
   the exit status is 1 if the count is above zero. */
static int failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  /* Taking each pointer type from the header's own declaration keeps the calls below in step with
     the prototypes. */
  __typeof__(rovuvirod_pffft_abi_version)* abi = dlsym(lib, "rovuvirod_pffft_abi_version");
  __typeof__(rovuvirod_pffft_simd_width)* simd = dlsym(lib, "rovuvirod_pffft_simd_width");
  __typeof__(rovuvirod_pffft_create)* create = dlsym(lib, "rovuvirod_pffft_create");
  __typeof__(rovuvirod_pffft_destroy)* destroy = dlsym(lib, "rovuvirod_pffft_destroy");
  __typeof__(rovuvirod_pffft_correlate)* correlate = dlsym(lib, "rovuvirod_pffft_correlate");
  CHECK(abi && simd && create && destroy && correlate);
  /* Internal symbols stay hidden. */
  CHECK(dlsym(lib, "_ZN9rovuvirod6pffft13live_contextsEv") == NULL);
  if (failures) return 1;

  CHECK(abi() == 2);
  CHECK(simd() == 4);
  CHECK(create(48) == NULL);
  rovuvirod_pffft_context* c = create(32);
  CHECK(c != NULL);
  double a[32], b[32], out[32];
  /* An impulse at 3 against one at 0 must peak at lag 3. Expecting 1.0 there also checks the
     scaling, since an unscaled 32-point round trip would give 32. */
  for (int i = 0; i < 32; ++i) a[i] = (i == 3) ? 1.0 : 0.0, b[i] = (i == 0) ? 1.0 : 0.0;
  CHECK(correlate(c, a, b, out, 0) == 0);
  CHECK(fabs(out[3] - 1.0) < 1e-6 && fabs(out[0]) < 1e-6);
  CHECK(correlate(c, a, b, NULL, 0) == 1);
  destroy(c);
  destroy(NULL);
  dlclose(lib);
  printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
  return failures ? 1 : 0;
}
