# The whole converter (device recipe) on a skinned 1M-triangle FBX and a
# 2M-triangle OBJ, beside `assimp export` of the same files.
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(ZLIB REQUIRED)
  rovuvirod_bench(scene_fbx_e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_fbx_e2e_bench.cpp
    LIBS nlohmann_json::nlohmann_json ZLIB::ZLIB)
  target_compile_definitions(bench_scene_fbx_e2e PRIVATE ROVUVIROD_SCENE_EXE="$<TARGET_FILE:rovuvirod-scene>")
  add_dependencies(bench_scene_fbx_e2e rovuvirod-scene)
endif()
