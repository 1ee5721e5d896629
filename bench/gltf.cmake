# The glTF reader on a 4M-triangle GLB, plain and meshopt-compressed: in
# process against a copy of its bytes, and the whole converter beside
# `assimp export` and `gltfpack -cc` of the same files.
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  find_package(nlohmann_json 3 REQUIRED)
  rovuvirod_bench(gltf
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gltf_bench.cpp
    LIBS rovuvirod_scene_gltf nlohmann_json::nlohmann_json)
  target_include_directories(bench_gltf PRIVATE ${ROVUVIROD_ROOT}/scene/src)
  target_compile_definitions(bench_gltf PRIVATE ROVUVIROD_SCENE_EXE="$<TARGET_FILE:rovuvirod-scene>")
  add_dependencies(bench_gltf rovuvirod-scene)
endif()
