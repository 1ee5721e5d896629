# Placeholders read through the FUSE mount from a loopback stream source,
# beside curl fetching the same bytes from the same source.
rovuvirod_bench(cloudfiles_stream
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloudfiles_stream_bench.cpp
  LIBS rovuvirod_platform_cloudfiles rovuvirod_platform_cloudfiles_testing)
