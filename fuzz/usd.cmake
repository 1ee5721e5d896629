# Fuzz targets of the USD path library (scene paths, path expressions) and of
# the variable expressions of layers.
rovuvirod_fuzz(usd_path SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_path.cpp LIBS rovuvirod_usd_path)
rovuvirod_fuzz(usd_path_expression SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_path_expression.cpp LIBS rovuvirod_usd_path)
rovuvirod_fuzz(usd_variable_expression SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_variable_expression.cpp LIBS rovuvirod_usd_sdf)
# Prim indexing over small generated layer sets.
rovuvirod_fuzz(usd_prim_index SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_prim_index.cpp LIBS rovuvirod_usd_usd)
# A test of pcp: it reads the graph's and the cache's own tables.
target_include_directories(fuzz_usd_prim_index PRIVATE ${ROVUVIROD_ROOT}/usd/tests ${ROVUVIROD_ROOT}/usd/src)
