# Desktop configuration: command judgement and the embedded asset server.
rovuvirod_bench(desktop_config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_config_bench.cpp
  LIBS rovuvirod_desktop)
# The media scheme's range answers beside a plain loopback HTTPS file server.
find_package(CURL REQUIRED)
rovuvirod_bench(media_scheme
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_scheme_bench.cpp
  LIBS rovuvirod_desktop rovuvirod_test_controller_https CURL::libcurl)
