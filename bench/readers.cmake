# The scene readers against cat, gzip -dc, zstd -dc and assimp on the same
# files (generated under the working directory at the first run).
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  find_package(fmt REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  rovuvirod_bench(scene_readers
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_readers_bench.cpp
    LIBS rovuvirod_scene_readers fmt::fmt ZLIB::ZLIB PkgConfig::ZSTD)
  target_include_directories(bench_scene_readers PRIVATE ${ROVUVIROD_ROOT}/scene/src)
endif()
