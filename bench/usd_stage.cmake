# The converter's USD decode phase per composed prim, time sample and over
# spec on generated text stages of two sizes, and the refusal of a stage
# past the prim cap; all run as child processes.
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  find_package(nlohmann_json 3 REQUIRED)
  rovuvirod_bench(usd_stage
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_stage_bench.cpp
    LIBS nlohmann_json::nlohmann_json)
  target_compile_definitions(bench_usd_stage PRIVATE ROVUVIROD_SCENE_EXE="$<TARGET_FILE:rovuvirod-scene>")
  add_dependencies(bench_usd_stage rovuvirod-scene)
endif()
