# Composition of class-arc chains and diamonds from 20 to 200 levels, its
# growth against the square of the levels, in paired rounds.
rovuvirod_bench(usd_class_chain
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_class_chain_bench.cpp
  LIBS rovuvirod_usd_objects rovuvirod_usd_usda rovuvirod_usd_usdc)
