# Blob service program: control round trips (status) beside a bare loopback
# echo of the same lines, and serve.add of one large file beside
# b3sum --num-threads 1.
rovuvirod_bench(blobs_service
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blobs_service_bench.cpp
  LIBS rovuvirod_test_controller)
add_dependencies(bench_blobs_service rovuvirod-blobs)
target_compile_definitions(bench_blobs_service PRIVATE ROVUVIROD_BINARY_ROOT="${CMAKE_BINARY_DIR}")

# One original between two services through the loopback test relay, beside
# openssl s_server/s_client moving the same bytes with the same cipher.
rovuvirod_bench(blobs_peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blobs_peer_bench.cpp
  LIBS rovuvirod_test_controller rovuvirod_test_relay)
add_dependencies(bench_blobs_peer rovuvirod-blobs)
target_compile_definitions(bench_blobs_peer PRIVATE ROVUVIROD_BINARY_ROOT="${CMAKE_BINARY_DIR}")
