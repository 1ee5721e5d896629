# One WebRTC data channel to headless Chromium on loopback, beside a plain
# loopback HTTP download of the same bytes by the same page.
find_package(nlohmann_json 3 REQUIRED)
rovuvirod_bench(webrtc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_bench.cpp
  LIBS rovuvirod_platform_webrtc rovuvirod_test_support nlohmann_json::nlohmann_json)
target_include_directories(bench_webrtc PRIVATE ${ROVUVIROD_ROOT}/platform/webrtc/tests)
target_compile_definitions(bench_webrtc PRIVATE ROVUVIROD_SOURCE_ROOT="${ROVUVIROD_ROOT}")
