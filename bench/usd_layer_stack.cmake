rovuvirod_bench(usd_layer_stack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_layer_stack_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/heap_counter.cpp
  LIBS rovuvirod_usd_usd)
target_include_directories(bench_usd_layer_stack PRIVATE ${CMAKE_SOURCE_DIR}/usd/tests)
