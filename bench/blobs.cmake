# Blob service program: control round trips (status) beside a bare loopback
# echo of the same lines, and serve.add of one large file beside
# b3sum --num-threads 1.
rovuvirod_bench(blobs_service
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blobs_service_bench.cpp
  LIBS rovuvirod_test_controller)
add_dependencies(bench_blobs_service rovuvirod-blobs)
target_compile_definitions(bench_blobs_service PRIVATE ROVUVIROD_BINARY_ROOT="${CMAKE_BINARY_DIR}")
