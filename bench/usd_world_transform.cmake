rovuvirod_bench(usd_world_transform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_world_transform_bench.cpp
  LIBS rovuvirod_usd_schemas_geom)
target_include_directories(bench_usd_world_transform PRIVATE ${CMAKE_SOURCE_DIR}/usd/tests
  ${CMAKE_SOURCE_DIR}/usd_schemas/tests)
