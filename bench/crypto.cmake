rovuvirod_bench(crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_bench.cpp
  LIBS rovuvirod_crypto)
