# The binary layer format and packaged layers: asset bytes and streams, our
# zip reader and writer and package archives (ar), then crate files (usdc).
find_package(ZLIB REQUIRED)
find_path(LZ4_INCLUDE_DIR lz4.h REQUIRED)
find_library(LZ4_LIBRARY lz4 REQUIRED)

rovuvirod_usd_module(ar
  SOURCES
    src/ar/asset.cpp
    src/ar/package_path.cpp
    src/ar/zip.cpp
    src/ar/package.cpp
  DEPS rovuvirod_usd_core rovuvirod_platform_file ZLIB::ZLIB fmt::fmt)

rovuvirod_usd_module(usdc
  SOURCES
    src/usdc/coding.cpp
    src/usdc/reader.cpp
    src/usdc/values.cpp
    src/usdc/crate_data.cpp
    src/usdc/writer.cpp
  DEPS rovuvirod_usd_ar fmt::fmt)
target_include_directories(rovuvirod_usd_usdc PRIVATE ${LZ4_INCLUDE_DIR})
target_link_libraries(rovuvirod_usd_usdc PRIVATE ${LZ4_LIBRARY})

rovuvirod_test(usd_usdc_tests
  SOURCES
    tests/usdc_coding_test.cpp
    tests/usdc_layer_test.cpp
    tests/usdc_reader_test.cpp
    tests/usdc_layout_check_test.cpp
  LIBS rovuvirod_usd_usdc rovuvirod_test_support)

rovuvirod_test(usd_ar_tests
  SOURCES
    tests/ar_package_test.cpp
  LIBS rovuvirod_usd_ar rovuvirod_test_support)

# Packaged layers: reading root layers (text or binary) and writing packages.
rovuvirod_usd_module(usdz
  SOURCES
    src/usdz/package_format.cpp
  DEPS rovuvirod_usd_usdc rovuvirod_usd_usda)

rovuvirod_test(usd_usdz_tests
  SOURCES
    tests/usdz_package_test.cpp
    tests/usdc_cross_format_test.cpp
  LIBS rovuvirod_usd_usdz rovuvirod_test_support)
