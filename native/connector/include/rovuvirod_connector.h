/* rovuvirod-connector: native services that the controller loads by path.
 *
 * Every string argument is NUL-terminated UTF-8 (paths are passed to the file
 * system as they are). Every string the library returns was allocated by the
 * library and must be released with free_string. A JSON answer is compact and
 * carries its outcome inside the text; a null JSON answer means that memory ran
 * out (probe_raw_metadata also answers null when the file cannot be opened).
 *
 * All exports may be called from any thread. A hash stream has no lock: use one
 * stream from one thread at a time.
 */
#ifndef ROVUVIROD_CONNECTOR_H
#define ROVUVIROD_CONNECTOR_H

#include <stdint.h>

#if defined(_WIN32)
#define ROVUVIROD_CONNECTOR_API __declspec(dllexport)
#else
#define ROVUVIROD_CONNECTOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Releases a string returned by any export; null does nothing. */
ROVUVIROD_CONNECTOR_API void free_string(char* text);

/* Streaming xxHash digests. Algorithms (exact, case-sensitive): "xxh32",
 * "xxh64", "xxh3" (64-bit result) and "xxh128"; seed 0, default secret. */
typedef struct hash_stream hash_stream;

/* A new stream, or null for an unknown name or when memory runs out. */
ROVUVIROD_CONNECTOR_API hash_stream* hash_stream_create(const char* algorithm);
/* 0, or -1 for a null stream or null bytes (bytes may be null when length is 0). */
ROVUVIROD_CONNECTOR_API int32_t hash_stream_update(hash_stream* stream, const void* bytes, uint64_t length);
/* Lowercase hexadecimal digest of everything fed so far, big-endian (high half
 * first for xxh128); the stream stays usable. Null for a null stream. */
ROVUVIROD_CONNECTOR_API char* hash_stream_digest(hash_stream* stream);
/* Releases a stream; null does nothing. */
ROVUVIROD_CONNECTOR_API void hash_stream_free(hash_stream* stream);

/* Keychain of small secret values, one protected file per item, serialised
 * across the user's processes. Arguments must not be null. Answers:
 * {"status":"ok"[,"value":...]}, {"status":"not_found"}, {"status":"duplicate"}
 * or {"status":"error","osStatus":N,"message":...}. */
ROVUVIROD_CONNECTOR_API char* keychain_copy_item(const char* service, const char* account);
ROVUVIROD_CONNECTOR_API char* keychain_store_item(const char* service, const char* account,
                                                  const char* value);
ROVUVIROD_CONNECTOR_API char* keychain_replace_item(const char* service, const char* account,
                                                    const char* value);
ROVUVIROD_CONNECTOR_API char* keychain_delete_item(const char* service, const char* account);

/* Writes the embedded preview of a RAW file: 0 on success, a negative LibRaw
 * code, -6 for an unsupported thumbnail format, 22 for a null path, 5 for a
 * failed write, or the errno of opening the output. */
ROVUVIROD_CONNECTOR_API int32_t extract_raw_thumbnail(const char* raw_path, const char* output_path);
/* Flat JSON record of the shooting metadata, or null when the file cannot be opened. */
ROVUVIROD_CONNECTOR_API char* probe_raw_metadata(const char* raw_path);

/* {"valid":true,"used":U,"external":E} or {"valid":false,"used":0,"reason":R}
 * with R "first-sample", "unsupported" or "error". */
ROVUVIROD_CONNECTOR_API char* get_gpu_load(void);
/* {"used":U,"count":N,"valid":B}: U sums the busy fractions of the N
 * performance-core logical processors since the previous call. */
ROVUVIROD_CONNECTOR_API char* get_cpu_pcore_load(void);
/* {"gpus":[...],"accelerators":[...],"state":"read"|"driver_missing"} */
ROVUVIROD_CONNECTOR_API char* get_gpu_inventory(void);
/* {"chip":...,"cores":"A/L","mem":...,"memory_bytes":N} */
ROVUVIROD_CONNECTOR_API char* get_hardware_info(void);
/* {"thermalState":"nominal","isLowPowerModeEnabled":B,"powerSource":"ac"|"battery",
 *  "batteryPercent":N,"isCharging":B} */
ROVUVIROD_CONNECTOR_API char* get_power_state(void);

/* 1 when the file is a placeholder whose content is not local, else 0; the
 * file is never opened. */
ROVUVIROD_CONNECTOR_API int32_t is_dataless(const char* path);
/* Nothing to switch off here; always 0. */
ROVUVIROD_CONNECTOR_API int32_t set_dataless_materialization_off(void);

#ifdef __cplusplus
}
#endif

#endif
