rovuvirod_bench(scene_model
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_model_bench.cpp
  LIBS rovuvirod_scene_model
  SMOKE_ARGS --benchmark_filter=/1/)
