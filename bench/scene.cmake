# The cost of charging every heap block to the scene converter's memory
# ceiling: interposed malloc/free against glibc's own.
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  rovuvirod_bench(scene_alloc
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_alloc_bench.cpp
    LIBS rovuvirod_scene_core rovuvirod_scene_interpose)
endif()
