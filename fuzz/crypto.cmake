# Fuzz targets of the crypto library: the decoders of outside bytes.
rovuvirod_fuzz(pq_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/pq_decode.cpp LIBS rovuvirod_crypto)
