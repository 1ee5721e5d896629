# The job, the reports, the file layer, the memory ceiling (in the core), the
# driver and the program rovuvirod-scene (build/scene/rovuvirod-scene).
find_package(meshoptimizer REQUIRED)

target_sources(rovuvirod_scene_core PRIVATE
  src/alloc/ceiling_allocator.cpp
  src/job/job_parse.cpp
  src/job/report_write.cpp
  src/job/report_read.cpp
  src/job/report_build.cpp
  src/job/carried.cpp
  src/present/carried_report.cpp
  src/fdio/fdio.cpp
  src/fdio/fdio_linux.cpp)
target_link_libraries(rovuvirod_scene_core PUBLIC nlohmann_json::nlohmann_json)
# The job's files go through the platform's file layer.
target_link_libraries(rovuvirod_scene_core PUBLIC rovuvirod_platform_file)

# The driver and its phases.
rovuvirod_library(rovuvirod_scene_lib STATIC
  SOURCES
    src/lib/driver.cpp
    src/lib/phases.cpp
  PUBLIC_LIBS rovuvirod_scene_core rovuvirod_platform_job)

# Interposes malloc and operator new; linked into the program and its
# allocator test only.
add_library(rovuvirod_scene_interpose OBJECT src/main/malloc_interpose.cpp)
target_link_libraries(rovuvirod_scene_interpose PRIVATE rovuvirod_scene_core)

add_executable(rovuvirod-scene src/main/scene_main.cpp)
target_link_libraries(rovuvirod-scene PRIVATE rovuvirod_scene_lib rovuvirod_scene_interpose meshoptimizer::meshoptimizer)
# Everything is bound at start-up: once confined, nothing may map code late.
target_link_options(rovuvirod-scene PRIVATE -Wl,-z,now -Wl,-z,relro)

target_sources(scene_job_tests PRIVATE
  tests/job_parse_test.cpp
  tests/report_test.cpp
  tests/fdio_test.cpp
  tests/carried_report_test.cpp)
target_link_libraries(scene_job_tests PRIVATE rovuvirod_test_support)

rovuvirod_test(scene_alloc_tests
  SOURCES
    tests/ceiling_allocator_test.cpp
  LIBS rovuvirod_scene_core rovuvirod_scene_interpose)

rovuvirod_test(scene_program_tests
  SOURCES
    tests/program_test.cpp
  LIBS rovuvirod_test_support nlohmann_json::nlohmann_json)
add_dependencies(scene_program_tests rovuvirod-scene)

# The program on every committed STL, PLY and splat file, its GLBs checked
# against their reports and by the Khronos validator.
rovuvirod_test(scene_conversion_tests
  SOURCES
    tests/conversion_test.cpp
    tests/glb_test_util.cpp
  LIBS rovuvirod_scene_glb rovuvirod_test_support meshoptimizer::meshoptimizer)
add_dependencies(scene_conversion_tests rovuvirod-scene)

rovuvirod_test(scene_driver_tests
  SOURCES
    tests/driver_test.cpp
  LIBS rovuvirod_scene_lib rovuvirod_test_support)

# The README's main job: scripts/convert-scene on the committed sample.
add_test(NAME scene_convert_script
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/convert_scene_check.py ${ROVUVIROD_ROOT})
set_tests_properties(scene_convert_script PROPERTIES ENVIRONMENT "ROVUVIROD_SCENE_EXE=$<TARGET_FILE:rovuvirod-scene>"
  SKIP_RETURN_CODE 77)
