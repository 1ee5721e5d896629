# The attribute-aware simplifier beside gltfpack -si 0.25 on the same mesh
# (generated under the working directory at the first run).
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  find_package(nlohmann_json 3 REQUIRED)
  rovuvirod_bench(scene_reduce
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_reduce_bench.cpp
    LIBS rovuvirod_scene_reduce nlohmann_json::nlohmann_json)
  target_include_directories(bench_scene_reduce PRIVATE ${ROVUVIROD_ROOT}/scene/src)
endif()
