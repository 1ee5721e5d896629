# The whole converter on a generated binary USD stage of 1k meshes (4M
# triangles) beside the same geometry as a GLB, in paired rounds.
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  find_package(nlohmann_json 3 REQUIRED)
  rovuvirod_bench(usd_import
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_import_bench.cpp
    LIBS nlohmann_json::nlohmann_json rovuvirod_usd_usdc rovuvirod_usd_usda)
  target_compile_definitions(bench_usd_import PRIVATE ROVUVIROD_SCENE_EXE="$<TARGET_FILE:rovuvirod-scene>")
  add_dependencies(bench_usd_import rovuvirod-scene)
endif()
