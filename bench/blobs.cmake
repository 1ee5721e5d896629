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

# A blob to headless Chromium through a view session, beside plain HTTP from
# the same loopback upstream in the same page, in paired rounds.
find_package(nlohmann_json 3 REQUIRED)
rovuvirod_bench(blobs_view
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blobs_view_bench.cpp
  LIBS rovuvirod_test_controller rovuvirod_test_support rovuvirod_platform_webrtc rovuvirod_crypto
       rovuvirod_common nlohmann_json::nlohmann_json)
add_dependencies(bench_blobs_view rovuvirod-blobs)
target_include_directories(bench_blobs_view PRIVATE ${ROVUVIROD_ROOT}/platform/webrtc/tests)
target_compile_definitions(bench_blobs_view PRIVATE ROVUVIROD_BINARY_ROOT="${CMAKE_BINARY_DIR}"
  ROVUVIROD_SOURCE_ROOT="${ROVUVIROD_ROOT}")
