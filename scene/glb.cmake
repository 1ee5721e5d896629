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
    tests/glb_writer_test.cpp
    tests/glb_profile_test.cpp
    tests/glb_test_util.cpp
    tests/scene_test_util.cpp
  LIBS rovuvirod_scene_glb meshoptimizer::meshoptimizer)

# The files checked by programs written by others (validator, reference
# decoder, assimp); node and assimp run from the test, never from the converter.
rovuvirod_test(scene_glb_oracle_tests
  SOURCES
    tests/glb_oracle_test.cpp
    tests/scene_test_util.cpp
  LIBS rovuvirod_scene_glb rovuvirod_test_support)

# The encode and sh_projection phases write through it.
target_link_libraries(rovuvirod_scene_phases PRIVATE rovuvirod_scene_glb)
