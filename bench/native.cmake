# Hash-stream throughput against xxhsum on the same file; correlation time by size.
rovuvirod_bench(native
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_bench.cpp
  LIBS rovuvirod_connector_core rovuvirod_pffft_core)
