# The attribute-aware simplifier beside Debian's meshopt_simplify on the same
# mesh, and the npm simplifier's error on the same targets.
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(meshoptimizer REQUIRED)
  rovuvirod_bench(scene_reduce
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_reduce_bench.cpp
    LIBS rovuvirod_scene_reduce meshoptimizer::meshoptimizer nlohmann_json::nlohmann_json)
  target_include_directories(bench_scene_reduce PRIVATE ${ROVUVIROD_ROOT}/scene/src ${ROVUVIROD_ROOT}/scene/tests)
  target_compile_definitions(bench_scene_reduce PRIVATE ROVUVIROD_SOURCE_ROOT="${ROVUVIROD_ROOT}")
endif()
