# Prim indexing of a generated 100k-prim stage beside one flattened layer,
# each side in a child process, in paired rounds.
rovuvirod_bench(usd_prim_index
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_prim_index_bench.cpp
  LIBS rovuvirod_usd_objects rovuvirod_usd_usda rovuvirod_usd_usdc)
