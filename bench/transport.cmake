# The peer-to-peer endpoint: one stream's throughput beside openssl
# s_server/s_client, and handshakes per second for each key-exchange group.
rovuvirod_bench(transport
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_bench.cpp
  LIBS rovuvirod_platform_transport rovuvirod_crypto)
