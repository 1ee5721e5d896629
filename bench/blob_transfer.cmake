# Fetch of one blob between two stores over the in-memory transport, beside b3sum.
rovuvirod_bench(blob_transfer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_transfer_bench.cpp
  LIBS rovuvirod_blobstore)
