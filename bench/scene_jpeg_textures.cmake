# The whole converter (device recipe) on a GLB of 16 embedded 4K JPEGs fitted
# to 2048, beside gltfpack plus vipsthumbnail on the same GLB and JPEGs, in
# paired rounds.
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(JPEG REQUIRED)
  rovuvirod_bench(scene_jpeg_textures
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_jpeg_textures_bench.cpp
    LIBS nlohmann_json::nlohmann_json JPEG::JPEG)
  target_compile_definitions(bench_scene_jpeg_textures PRIVATE ROVUVIROD_SCENE_EXE="$<TARGET_FILE:rovuvirod-scene>")
  add_dependencies(bench_scene_jpeg_textures rovuvirod-scene)
endif()
