# The GLB writer (plain and meshopt-compressed modes) and its tests.
find_package(meshoptimizer REQUIRED)

rovuvirod_library(rovuvirod_scene_glb STATIC
  SOURCES
    src/glb_out/glb_out.cpp
    src/glb_out/builder.cpp
    src/glb_out/filters.cpp
    src/glb_out/meshes.cpp
    src/glb_out/animation.cpp
    src/glb_out/nodes.cpp
    src/glb_out/materials.cpp
    src/glb_out/profile.cpp
  PUBLIC_LIBS rovuvirod_scene_model rovuvirod_scene_core nlohmann_json::nlohmann_json
  PRIVATE_LIBS meshoptimizer::meshoptimizer fmt::fmt)

rovuvirod_test(scene_glb_tests
  SOURCES
    tests/glb_builder_test.cpp
  LIBS rovuvirod_scene_glb meshoptimizer::meshoptimizer)
