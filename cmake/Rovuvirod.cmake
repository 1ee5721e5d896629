# Build conventions shared by every target of the repository.

option(ROVUVIROD_WERROR "Treat warnings as errors" ON)
option(ROVUVIROD_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
option(ROVUVIROD_TSAN "Build with ThreadSanitizer" OFF)
option(ROVUVIROD_FUZZ "Build fuzz targets with libFuzzer (clang only)" OFF)
set(ROVUVIROD_OPT "-O2" CACHE STRING "Optimisation flags; assertions stay on")

set(ROVUVIROD_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(ROVUVIROD_ROOT ${ROVUVIROD_ROOT} ABSOLUTE)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

separate_arguments(_opt UNIX_COMMAND "${ROVUVIROD_OPT}")
add_compile_options(${_opt} -Wall -Wextra -fno-strict-aliasing)
if(ROVUVIROD_WERROR)
  add_compile_options(-Werror)
else()
  # A dropped result (common::Expected, the share's HResult) does not build
  # in any preset: clang also sees the results co_await drops, GCC 12 not.
  add_compile_options(-Werror=unused-result)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 warns on valid code in these two (std::expected, std::variant moves).
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized> -Wno-restrict)
endif()
# Asio: standalone, and one allocation scheme in every translation unit (its
# own detection depends on which header a file includes first, which lets
# operator new and free meet on the same block).
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio 1.22 looks for the pre-standard coroutine header under clang; the
  # standard one is there, so say so.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
if(ROVUVIROD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(ROVUVIROD_SANITIZED=1)
endif()
if(ROVUVIROD_FUZZ)
  # Coverage for the libraries the fuzz targets link, not only the targets.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(ROVUVIROD_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(ROVUVIROD_SANITIZED=1)
endif()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt.
function(rovuvirod_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Marks third-party sources compiled from installed paths: no warnings from them.
function(rovuvirod_foreign_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-w;-Wno-error")
endfunction()

# rovuvirod_library(<name> [STATIC|SHARED] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Public headers live in <folder>/include; private ones beside the sources.
function(rovuvirod_library name)
  cmake_parse_arguments(L "STATIC;SHARED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(kind STATIC)
  if(L_SHARED)
    set(kind SHARED)
  endif()
  add_library(${name} ${kind} ${L_SOURCES})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()

# rovuvirod_hot_code(<target>...)
# The converter's own libraries build at -O3 where the tree builds at -O2: it
# runs the USD stages and meshes in less time. Other levels (the sanitizer
# builds' -O1) stay as they are.
function(rovuvirod_hot_code)
  if(ROVUVIROD_OPT STREQUAL "-O2")
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -O3)
    endforeach()
  endif()
endfunction()

# rovuvirod_test(<name> SOURCES ... [LIBS ...] [ENV k=v ...] [LABELS ...])
# One GoogleTest executable per module, cases discovered when CTest runs.
function(rovuvirod_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ROVUVIROD_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    ROVUVIROD_SOURCE_ROOT="${ROVUVIROD_ROOT}"
    ROVUVIROD_BINARY_ROOT="${CMAKE_BINARY_DIR}")
  set(props ENVIRONMENT "${T_ENV}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # Tests that time real processes share one CTest entry: their cases run
  # one after another, and alone, so neither each other nor a busy machine
  # stretches them past their limits.
  if(T_SERIAL)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    if(T_ENV)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

# rovuvirod_fuzz(<name> SOURCES ... [LIBS ...])
# With libFuzzer (sanitize preset) a real fuzzer; otherwise a replay program.
# Either way CTest replays the committed corpus in fuzz/corpus/<name>.
function(rovuvirod_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${name})
  if(ROVUVIROD_FUZZ)
    add_executable(${target} ${F_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set(extra -runs=0)
  else()
    add_executable(${target} ${F_SOURCES} ${ROVUVIROD_ROOT}/fuzz/replay_main.cpp)
    set(extra)
  endif()
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  set(corpus ${ROVUVIROD_ROOT}/fuzz/corpus/${name})
  if(NOT EXISTS ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no corpus at ${corpus}")
  endif()
  set(dict ${ROVUVIROD_ROOT}/fuzz/dict/${name}.dict)
  if(NOT EXISTS ${dict})
    message(FATAL_ERROR "fuzz target ${name} has no dictionary at ${dict}")
  endif()
  if(ROVUVIROD_FUZZ)
    # libFuzzer parses the dictionary before the replay: a malformed entry fails the test.
    list(APPEND extra -dict=${dict})
  endif()
  add_test(NAME fuzz_replay.${name} COMMAND ${target} ${extra} ${corpus})
endfunction()

# rovuvirod_bench(<name> SOURCES ... [LIBS ...] [SMOKE_ARGS ...])
# Google Benchmark programs; CI runs them once at smoke size.
function(rovuvirod_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;SMOKE_ARGS" ${ARGN})
  find_package(benchmark REQUIRED)
  set(target bench_${name})
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark)
  add_test(NAME bench_smoke.${name} COMMAND ${target} --benchmark_min_time=0 ${B_SMOKE_ARGS})
  set_tests_properties(bench_smoke.${name} PROPERTIES ENVIRONMENT "ROVUVIROD_BENCH_SMOKE=1" LABELS bench)
endfunction()
