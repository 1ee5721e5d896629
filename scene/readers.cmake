# The scene readers: STL, PLY (meshes, points, splat layouts) and the
# Gaussian-splat formats (.splat, .ksplat, SPZ with gzip and Zstandard).
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

rovuvirod_library(rovuvirod_scene_readers STATIC
  SOURCES
    src/stl_ply_in/cluster.cpp
    src/stl_ply_in/helpers.cpp
    src/stl_ply_in/stl.cpp
    src/stl_ply_in/ply_header.cpp
    src/stl_ply_in/ply_body.cpp
    src/stl_ply_in/ply_mesh.cpp
    src/splat_in/cloud.cpp
    src/splat_in/sanitize.cpp
    src/splat_in/splat_file.cpp
    src/splat_in/ksplat.cpp
    src/splat_in/streams.cpp
    src/splat_in/spz.cpp
    src/splat_in/ply_sources.cpp
  PUBLIC_LIBS rovuvirod_scene_model
  PRIVATE_LIBS fmt::fmt ZLIB::ZLIB PkgConfig::ZSTD)
target_link_libraries(rovuvirod_scene_phases PRIVATE rovuvirod_scene_readers)

rovuvirod_test(scene_reader_tests
  SOURCES
    tests/reader_fixtures.cpp
    tests/cluster_test.cpp
    tests/stl_test.cpp
    tests/ply_test.cpp
    tests/splat_test.cpp
    tests/spz_test.cpp
  LIBS rovuvirod_scene_readers fmt::fmt ZLIB::ZLIB PkgConfig::ZSTD)
