rovuvirod_bench(usd_core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_core_bench.cpp
  LIBS rovuvirod_usd_usda)
