/* Loads rovuvirod-connector by path, as the controller does, and calls every
 * export once through dlsym. Checks what an export must answer anywhere; the
 * per-module tests check the details. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int passed, failed;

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

static void* sym(const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "missing export %s\n", name);
    exit(1);
  }
  return p;
}

typedef void (*free_fn)(char*);
static free_fn free_string_p;

/* Whether `text` starts with `prefix`; releases text. */
static int starts(char* text, const char* prefix) {
  int ok = text && strncmp(text, prefix, strlen(prefix)) == 0;
  if (!ok) fprintf(stderr, "unexpected answer: %s\n", text ? text : "(null)");
  free_string_p(text);
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  free_string_p = (free_fn)sym("free_string");
  free_string_p(NULL);

  void* (*create)(const char*) = (void* (*)(const char*))sym("hash_stream_create");
  int32_t (*update)(void*, const void*, uint64_t) =
      (int32_t(*)(void*, const void*, uint64_t))sym("hash_stream_update");
  char* (*digest)(void*) = (char* (*)(void*))sym("hash_stream_digest");
  void (*release)(void*) = (void (*)(void*))sym("hash_stream_free");
  void* h = create("xxh32");
  CHECK(h != NULL);
  CHECK(update(h, "abc", 3) == 0);
  CHECK(starts(digest(h), "32d153ff"));
  release(h);
  CHECK(create("XXH32") == NULL);

  int32_t (*thumbnail)(const char*, const char*) =
      (int32_t(*)(const char*, const char*))sym("extract_raw_thumbnail");
  char* (*probe)(const char*) = (char* (*)(const char*))sym("probe_raw_metadata");
  CHECK(thumbnail(NULL, "/nonexistent/out") == 22);
  CHECK(thumbnail("/nonexistent/in.dng", "/nonexistent/out") < 0);
  CHECK(probe("/nonexistent/in.dng") == NULL);

  int32_t (*dataless)(const char*) = (int32_t(*)(const char*))sym("is_dataless");
  int32_t (*materialization_off)(void) = (int32_t(*)(void))sym("set_dataless_materialization_off");
  CHECK(dataless(argv[1]) == 0);
  CHECK(dataless(NULL) == 0);
  CHECK(materialization_off() == 0);

  char* (*cpu_load)(void) = (char* (*)(void))sym("get_cpu_pcore_load");
  char* (*inventory)(void) = (char* (*)(void))sym("get_gpu_inventory");
  char* (*hardware)(void) = (char* (*)(void))sym("get_hardware_info");
  char* (*power)(void) = (char* (*)(void))sym("get_power_state");
  char* (*gpu_load)(void) = (char* (*)(void))sym("get_gpu_load");
  CHECK(starts(gpu_load(), "{\"valid\":false,\"used\":0,\"reason\":\"first-sample\"}"));
  CHECK(starts(cpu_load(), "{\"used\":0,\"count\":"));
  CHECK(starts(inventory(), "{\"gpus\":["));
  CHECK(starts(hardware(), "{\"chip\":\""));
  CHECK(starts(power(), "{\"thermalState\":\"nominal\",\"isLowPowerModeEnabled\":"));

  /* The keychain lives under a private data folder for this run. */
  char data[] = "/tmp/connector_dlopen_XXXXXX";
  CHECK(mkdtemp(data) != NULL);
  setenv("XDG_DATA_HOME", data, 1);
  char* (*kc_copy)(const char*, const char*) = (char* (*)(const char*, const char*))sym("keychain_copy_item");
  char* (*kc_store)(const char*, const char*, const char*) =
      (char* (*)(const char*, const char*, const char*))sym("keychain_store_item");
  char* (*kc_replace)(const char*, const char*, const char*) =
      (char* (*)(const char*, const char*, const char*))sym("keychain_replace_item");
  char* (*kc_delete)(const char*, const char*) =
      (char* (*)(const char*, const char*))sym("keychain_delete_item");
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

  dlclose(lib);
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
