# The texture phase: decoding (image codecs, DDS with BC1 to BC7, PSD),
# resizing with run-time SIMD dispatch, encoding, budget planning.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TEXTURE_CODECS REQUIRED IMPORTED_TARGET libpng libjpeg libwebp libtiff-4)
# Only OpenEXR's core C library: chunk decoding over memory, no threads.
find_library(OPENEXR_CORE_LIBRARY NAMES OpenEXRCore-3_1 OpenEXRCore REQUIRED)
find_path(OPENEXR_CORE_INCLUDE openexr.h PATH_SUFFIXES OpenEXR REQUIRED)

rovuvirod_library(rovuvirod_scene_textures STATIC
  SOURCES
    src/textures/decode.cpp
    src/textures/codec_png.cpp
    src/textures/codec_jpeg.cpp
    src/textures/codec_webp.cpp
    src/textures/codec_tiff.cpp
    src/textures/codec_stb.cpp
    src/textures/codec_hdr.cpp
    src/textures/codec_exr.cpp
    src/textures/dds.cpp
    src/textures/bc.cpp
    src/textures/psd.cpp
    src/textures/resize.cpp
    src/textures/resize_sse41.cpp
    src/textures/resize_avx2.cpp
    src/textures/encode.cpp
    src/textures/plan.cpp
    src/textures/phase.cpp
  PUBLIC_LIBS rovuvirod_scene_model rovuvirod_scene_core
  PRIVATE_LIBS fmt::fmt PkgConfig::TEXTURE_CODECS ${OPENEXR_CORE_LIBRARY})
target_include_directories(rovuvirod_scene_textures PRIVATE ${OPENEXR_CORE_INCLUDE})
set_source_files_properties(src/textures/resize_sse41.cpp PROPERTIES COMPILE_OPTIONS "-msse4.1")
set_source_files_properties(src/textures/resize_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")

rovuvirod_test(scene_textures_tests
  SOURCES
    tests/texture_fixtures.cpp
    tests/texture_decode_test.cpp
    tests/texture_bc_test.cpp
    tests/texture_resize_test.cpp
    tests/texture_encode_test.cpp
    tests/texture_plan_test.cpp
    tests/texture_phase_test.cpp
  LIBS rovuvirod_scene_textures rovuvirod_test_support PkgConfig::TEXTURE_CODECS)

# Fuzz builds: coverage feedback from the decoders themselves, not only from
# the fuzz entry.
if(ROVUVIROD_FUZZ)
  target_compile_options(rovuvirod_scene_textures PRIVATE -fsanitize=fuzzer-no-link)
endif()
