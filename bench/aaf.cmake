# The AAF tool exporting a 10,000-clip timeline beside the independent
# Python AAF library writing the same composition, in paired rounds, and a
# 150,000-clip timeline for the memory a clip costs.
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  find_package(nlohmann_json 3 REQUIRED)
  rovuvirod_bench(aaf_export
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/aaf_export_bench.cpp
    LIBS nlohmann_json::nlohmann_json)
  target_compile_definitions(bench_aaf_export PRIVATE
    ROVUVIROD_AAF_EXE="$<TARGET_FILE:rovuvirod-aaf>"
    ROVUVIROD_ROOT="${ROVUVIROD_ROOT}")
  add_dependencies(bench_aaf_export rovuvirod-aaf)
endif()
