# Fuzz targets of the native libraries: the RAW files' own TIFF walks and the
# connector's JSON string escaping, both fed with outside bytes.
rovuvirod_fuzz(native_raw_walks SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_raw_walks.cpp
  LIBS rovuvirod_connector_core rovuvirod_common)
target_include_directories(fuzz_native_raw_walks PRIVATE ${ROVUVIROD_ROOT}/native/connector/src)
