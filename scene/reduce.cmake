# The mesh reducer (reduce/) with the simplifiers (simplify/) and the tangent
# generator (tangents/) it needs. Linked into the phases for the reduce phase.
rovuvirod_library(rovuvirod_scene_reduce STATIC
  SOURCES
    src/simplify/simplify_mesh.cpp
    src/simplify/simplify_points.cpp
    src/tangents/mikktspace.cpp
    src/reduce/meshopt_calls.cpp
    src/reduce/remap.cpp
    src/reduce/driver.cpp
    src/reduce/simplify_step.cpp
    src/reduce/points.cpp
    src/reduce/animation_budget.cpp
    src/reduce/opening_pose.cpp
    src/reduce/merge.cpp
    src/reduce/tangent_step.cpp
  PUBLIC_LIBS rovuvirod_scene_model
  PRIVATE_LIBS fmt::fmt meshoptimizer::meshoptimizer)
target_link_libraries(rovuvirod_scene_phases PRIVATE rovuvirod_scene_reduce)

rovuvirod_test(scene_reduce_tests
  SOURCES
    tests/scene_test_util.cpp
    tests/reduce_test_util.cpp
    tests/reduce_remap_test.cpp
    tests/simplify_oracle_test.cpp
    tests/tangents_oracle_test.cpp
    tests/reduce_budget_test.cpp
    tests/reduce_scene_test.cpp
  LIBS rovuvirod_scene_reduce rovuvirod_test_support meshoptimizer::meshoptimizer nlohmann_json::nlohmann_json)
