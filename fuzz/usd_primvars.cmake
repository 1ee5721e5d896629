# Indexed primvar flattening over values and indices as files hold them.
rovuvirod_fuzz(usd_primvar_flatten SOURCES ${CMAKE_CURRENT_LIST_DIR}/usd_primvar_flatten.cpp
  LIBS rovuvirod_usd_schemas_geom_primvars)
