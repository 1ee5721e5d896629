# Primvars (lookups, metadata, indexed flattening, flattened reads) and
# point instancers (instance matrices, masks, per-prototype selection).
rovuvirod_library(rovuvirod_usd_schemas_geom_primvars STATIC
  SOURCES
    src/geom_primvars/metadata.cpp
    src/geom_primvars/primvar.cpp
    src/geom_primvars/flatten.cpp
    src/geom_primvars/point_instancer.cpp
  PUBLIC_LIBS rovuvirod_usd_schemas_lib rovuvirod_usd_objects)

rovuvirod_test(usd_schemas_geom_primvars_tests
  SOURCES
    tests/primvar_test.cpp
    tests/flatten_test.cpp
    tests/point_instancer_test.cpp
  LIBS rovuvirod_usd_schemas_geom_primvars rovuvirod_test_support)
target_include_directories(usd_schemas_geom_primvars_tests PRIVATE ${ROVUVIROD_ROOT}/usd/tests)
