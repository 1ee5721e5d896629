# Fuzz target of the USD import driver: a whole stage from the bytes as its
# root layer (text, binary or package by the first byte), through the
# job-file resolver, the walk and the animation pass; then the phases after
# the read, with the GLBs written checked.
rovuvirod_fuzz(scene_usd_import SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_usd_import.cpp
  LIBS rovuvirod_scene_usd_import rovuvirod_scene_phases rovuvirod_scene_glb_check)
target_include_directories(fuzz_scene_usd_import PRIVATE ${ROVUVIROD_ROOT}/scene/src ${CMAKE_CURRENT_LIST_DIR})
