# The cost of charging every heap block to the scene converter's memory
# ceiling: interposed malloc/free against glibc's own.
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  rovuvirod_bench(scene_alloc
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_alloc_bench.cpp
    LIBS rovuvirod_scene_core rovuvirod_scene_interpose)
endif()

# The whole converter (device recipe) on 1M- and 4M-triangle meshes (an STL
# torus; a GLB terrain with normals and UVs, with and without a 4K PNG),
# beside `gltfpack -si 0.25 -cc` (and `vips thumbnail` for the PNG) on the
# same triangles; all run as child processes.
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(ZLIB REQUIRED)
  rovuvirod_bench(scene_e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_e2e_bench.cpp
    LIBS nlohmann_json::nlohmann_json ZLIB::ZLIB)
  target_include_directories(bench_scene_e2e PRIVATE ${ROVUVIROD_ROOT}/scene/tests)
  target_compile_definitions(bench_scene_e2e PRIVATE ROVUVIROD_SCENE_EXE="$<TARGET_FILE:rovuvirod-scene>")
  add_dependencies(bench_scene_e2e rovuvirod-scene)
endif()
