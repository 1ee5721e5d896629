# Fuzz targets of the scene converter: the job document and the carried report.
rovuvirod_fuzz(scene_job SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_job.cpp LIBS rovuvirod_scene_core)
rovuvirod_fuzz(scene_report SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_report.cpp LIBS rovuvirod_scene_core)
target_include_directories(fuzz_scene_report PRIVATE ${ROVUVIROD_ROOT}/scene/src)
