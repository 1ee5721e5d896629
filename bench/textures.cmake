# Texture fitting and encoding: resize per instruction set and both encoders,
# beside vips, ImageMagick, cwebp and cjpeg on the same image in the same run.
rovuvirod_bench(textures
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/textures_bench.cpp
  LIBS rovuvirod_scene_textures rovuvirod_test_support)
target_include_directories(bench_textures PRIVATE ${ROVUVIROD_ROOT}/scene/src)
