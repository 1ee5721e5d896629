# Fuzz targets of the USD path library: the scene path and path-expression parsers.
rovuvirod_fuzz(usd_path SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_path.cpp LIBS rovuvirod_usd_path)
rovuvirod_fuzz(usd_path_expression SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_path_expression.cpp LIBS rovuvirod_usd_path)
