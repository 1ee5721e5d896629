# Text layer format: parse and write throughput against a plain number pass.
rovuvirod_bench(usda_text
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usda_text_bench.cpp
  LIBS rovuvirod_usd_usda)
