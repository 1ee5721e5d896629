rovuvirod_bench(usdc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usdc_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/heap_counter.cpp
  LIBS rovuvirod_usd_usdc)
target_link_libraries(bench_usdc PRIVATE ${LZ4_LIBRARY})
target_include_directories(bench_usdc PRIVATE ${LZ4_INCLUDE_DIR})
