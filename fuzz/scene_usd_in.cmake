# Fuzz target of the USD importer's geometry: mesh conversion and transform
# ops over prim records decoded from the bytes.
rovuvirod_fuzz(scene_usd_mesh SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_usd_mesh.cpp LIBS rovuvirod_scene_usd_in)
target_include_directories(fuzz_scene_usd_mesh PRIVATE ${ROVUVIROD_ROOT}/scene/src)
