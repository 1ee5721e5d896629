# Fuzz targets of the common library.
rovuvirod_fuzz(json_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp LIBS rovuvirod_common)
rovuvirod_fuzz(encoding SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoding.cpp LIBS rovuvirod_common)
