# GLB writing, plain and compressed, against gltfpack on the same mesh.
rovuvirod_bench(glb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/glb_bench.cpp
  LIBS rovuvirod_scene_glb)
target_include_directories(bench_glb PRIVATE ${ROVUVIROD_ROOT}/scene/src)
