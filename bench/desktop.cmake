# Desktop configuration: command judgement and the embedded asset server.
rovuvirod_bench(desktop_config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_config_bench.cpp
  LIBS rovuvirod_desktop_white_box)
# The media scheme's range answers beside a plain loopback HTTPS file server.
find_package(CURL REQUIRED)
rovuvirod_bench(media_scheme
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_scheme_bench.cpp
  LIBS rovuvirod_desktop_white_box rovuvirod_test_controller_https CURL::libcurl)
# The File Explorer share's reads through its mount: cold random reads beside
# the same ranges asked of the stream port, hydrating beside curl on the same
# port, hydrated beside the backing file.
find_package(fmt REQUIRED)
rovuvirod_bench(file_streaming
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_streaming_bench.cpp
  LIBS rovuvirod_desktop_white_box rovuvirod_test_controller_https fmt::fmt CURL::libcurl)
target_include_directories(bench_file_streaming PRIVATE ${ROVUVIROD_ROOT}/desktop/tests)
