# Blob store: import (hash + outboard) and verified export of one large file
# beside b3sum --num-threads 1 --no-mmap on the same file, in paired rounds;
# metadata commits per second.
rovuvirod_bench(blobstore
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blobstore_bench.cpp
  LIBS rovuvirod_blobstore rovuvirod_crypto)
