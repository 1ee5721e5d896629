# Fuzz targets of the USD text format.
rovuvirod_fuzz(usda_parser SOURCES ${CMAKE_CURRENT_LIST_DIR}/usda_parser.cpp LIBS rovuvirod_usd_usda)
