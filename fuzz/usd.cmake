# Fuzz targets of the USD path library (scene paths, path expressions) and of
# the variable expressions of layers.
rovuvirod_fuzz(usd_path SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_path.cpp LIBS rovuvirod_usd_path)
rovuvirod_fuzz(usd_path_expression SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_path_expression.cpp LIBS rovuvirod_usd_path)
rovuvirod_fuzz(usd_variable_expression SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_variable_expression.cpp LIBS rovuvirod_usd_sdf)
