/* Loads rovuvirod-connector by path, as the controller does, and calls every
 * export once through dlsym. Checks what an export must answer anywhere; the
 * per-module tests check the details. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rovuvirod_connector.h"

static int passed, failed;

/* Counts a failure and carries on, so one run reports all failed checks. The condition is
   evaluated once, which lets it hold calls with side effects such as update or store. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (cond) {                                                                \
      ++passed;                                                                \
    } else {                                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failed;                                                                \
    }                                                                          \
  } while (0)

static void* lib;

/* Looks an export up in `lib`, which must be loaded by then. A missing one ends the run, since the
   caller would otherwise jump through a null pointer. */
static void* sym(const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "missing export %s\n", name);
    exit(1);
  }
  return p;
}

/* __typeof__ takes the signature from the header without linking against the library, so the call
   through the pointer is checked like a direct one. Must be set before the first use of starts. */
static __typeof__(free_string)* free_string_p;

/* Whether `text` starts with `prefix`; releases text. */
static int starts(char* text, const char* prefix) {
  /* A null answer counts as a mismatch. Only the beginning is compared, which leaves room for
     values that differ between machines, such as a core count. */
  int ok = text && strncmp(text, prefix, strlen(prefix)) == 0;
  if (!ok) fprintf(stderr, "unexpected answer: %s\n", text ? text : "(null)");
  free_string_p(text);
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  /* RTLD_NOW resolves the library's function references at load, so an unresolved one fails here
     and not in the middle of a check. RTLD_LOCAL keeps its symbols out of the global scope; they
     are reached through the handle. */
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  free_string_p = sym("free_string");
  /* Releasing null must do nothing; starts relies on this when an answer is null. */
  free_string_p(NULL);

  __typeof__(hash_stream_create)* create = sym("hash_stream_create");
  __typeof__(hash_stream_update)* update = sym("hash_stream_update");
  __typeof__(hash_stream_digest)* digest = sym("hash_stream_digest");
  __typeof__(hash_stream_free)* release = sym("hash_stream_free");
  void* h = create("xxh32");
  CHECK(h != NULL);
  CHECK(update(h, "abc", 3) == 0);
  CHECK(starts(digest(h), "32d153ff"));
  release(h);
  /* Algorithm names are case-sensitive: the upper-case form of a known name gives no stream. */
  CHECK(create("XXH32") == NULL);

  __typeof__(extract_raw_thumbnail)* thumbnail = sym("extract_raw_thumbnail");
  __typeof__(probe_raw_metadata)* probe = sym("probe_raw_metadata");
  /* A null input and a path that cannot be opened are told apart by the sign of the answer. */
  CHECK(thumbnail(NULL, "/nonexistent/out") == 22);
  CHECK(thumbnail("/nonexistent/in.dng", "/nonexistent/out") < 0);
  CHECK(probe("/nonexistent/in.dng") == NULL);

  __typeof__(is_dataless)* dataless = sym("is_dataless");
  __typeof__(set_dataless_materialization_off)* materialization_off = sym("set_dataless_materialization_off");
  /* The library's own path serves as an ordinary file that surely exists. */
  CHECK(dataless(argv[1]) == 0);
  CHECK(dataless(NULL) == 0);
  CHECK(materialization_off() == 0);

  __typeof__(get_cpu_pcore_load)* cpu_load = sym("get_cpu_pcore_load");
  __typeof__(get_gpu_inventory)* inventory = sym("get_gpu_inventory");
  __typeof__(get_hardware_info)* hardware = sym("get_hardware_info");
  __typeof__(get_power_state)* power = sym("get_power_state");
  __typeof__(get_gpu_load)* gpu_load = sym("get_gpu_load");
  /* Must be the first GPU load request of the process, as only that one is certain to answer
     first-sample. */
  CHECK(starts(gpu_load(), "{\"valid\":false,\"used\":0,\"reason\":\"first-sample\"}"));
  CHECK(starts(cpu_load(), "{\"used\":0,\"count\":"));
  CHECK(starts(inventory(), "{\"gpus\":["));
  CHECK(starts(hardware(), "{\"chip\":\""));
  CHECK(starts(power(), "{\"thermalState\":\"nominal\",\"isLowPowerModeEnabled\":"));

  /* The keychain lives under a private data folder for this run. */
  char data[] = "/tmp/connector_dlopen_XXXXXX";
  /* mkdtemp writes the final name over the X characters, so `data` has to be a writable array and
     not a pointer to a literal. */
  CHECK(mkdtemp(data) != NULL);
  setenv("XDG_DATA_HOME", data, 1);
  __typeof__(keychain_copy_item)* kc_copy = sym("keychain_copy_item");
  __typeof__(keychain_store_item)* kc_store = sym("keychain_store_item");
  __typeof__(keychain_replace_item)* kc_replace = sym("keychain_replace_item");
  __typeof__(keychain_delete_item)* kc_delete = sym("keychain_delete_item");
  /* The order matters: each step works on the item the one before left behind, and reading back v2
     shows that the replace took effect. */
  CHECK(starts(kc_store("svc", "acct", "v1"), "{\"status\":\"ok\"}"));
  CHECK(starts(kc_replace("svc", "acct", "v2"), "{\"status\":\"ok\"}"));
  CHECK(starts(kc_copy("svc", "acct"), "{\"status\":\"ok\",\"value\":\"v2\"}"));
  CHECK(starts(kc_delete("svc", "acct"), "{\"status\":\"ok\"}"));
  char cleanup[128];
  snprintf(cleanup, sizeof cleanup, "rm -rf '%s'", data);
  CHECK(system(cleanup) == 0);

  /* Internal symbols stay hidden. */
  CHECK(dlsym(lib,
              "_ZN9rovuvirod9connector21keychain_escape_nameB5cxx11ESt17basic_string_viewIcSt11char_"
              "traitsIcEE") == NULL);

  /* From here on the function pointers taken from the library must not be called. */
  dlclose(lib);
  printf("%d passed, %d failed\n", passed, failed);
  /* Returns 1 and not the count, because an exit status keeps just 8 bits and 256 failures would
     read as success. */
  return failed ? 1 : 0;
}
