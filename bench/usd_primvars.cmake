rovuvirod_bench(usd_primvars
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_primvars_bench.cpp
  LIBS rovuvirod_usd_schemas_geom_primvars)
target_include_directories(bench_usd_primvars PRIVATE ${CMAKE_SOURCE_DIR}/usd/tests)
