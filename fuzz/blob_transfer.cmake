# Blob requests: the request reader over a stream, the body decoders and range specs.
rovuvirod_fuzz(blob_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_request_fuzz.cpp LIBS rovuvirod_blobstore)
