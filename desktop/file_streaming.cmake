# File streaming: the share's stream-port records, local index and sync-root
# bookkeeping, and the live engine over the cloud-file layer. Part of the
# desktop library.
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU_UC_FS REQUIRED IMPORTED_TARGET icu-uc)

# The registration's version text: product version, short commit, target.
execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                OUTPUT_VARIABLE fs_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT fs_commit)
  set(fs_commit "0000000")
endif()
string(REPLACE "_" "-" fs_arch "${CMAKE_SYSTEM_PROCESSOR}")
set(fs_version "${PROJECT_VERSION}-${fs_commit}-${fs_arch}-unknown-linux-gnu")

rovuvirod_library(rovuvirod_desktop_file_streaming STATIC
  SOURCES
    src/file_streaming/records/bookkeeping.cpp
    src/file_streaming/records/index.cpp
    src/file_streaming/records/json_record.cpp
    src/file_streaming/records/wire.cpp
    src/file_streaming/live/callbacks.cpp
    src/file_streaming/live/engine.cpp
    src/file_streaming/live/engine_loop.cpp
    src/file_streaming/live/names.cpp
    src/file_streaming/live/pins.cpp
    src/file_streaming/live/placement.cpp
    src/file_streaming/live/placeholders.cpp
    src/file_streaming/live/population.cpp
    src/file_streaming/live/roots.cpp
    src/file_streaming/live/stream.cpp
    src/file_streaming/live/tasks.cpp
    src/file_streaming/live/transfer.cpp
  PUBLIC_LIBS rovuvirod_common rovuvirod_platform_cloudfiles nlohmann_json::nlohmann_json
  PRIVATE_LIBS rovuvirod_crypto rovuvirod_platform_file rovuvirod_platform_folders PkgConfig::ICU_UC_FS fmt::fmt Threads::Threads)
target_include_directories(rovuvirod_desktop_file_streaming PUBLIC include PRIVATE src)
target_compile_definitions(rovuvirod_desktop_file_streaming PRIVATE
  ROVUVIROD_FILE_STREAMING_VERSION="${fs_version}")
target_link_libraries(rovuvirod_desktop PUBLIC rovuvirod_desktop_file_streaming)

rovuvirod_test(desktop_file_streaming_tests
  SOURCES
    tests/file_streaming/wire_test.cpp
    tests/file_streaming/index_test.cpp
    tests/file_streaming/names_test.cpp
    tests/file_streaming/placeholders_test.cpp
    tests/file_streaming/engine_test.cpp
    tests/file_streaming/roots_test.cpp
    tests/file_streaming/live_test.cpp
    tests/file_streaming/batch_test.cpp
    tests/file_streaming/listing_race_test.cpp
  LIBS rovuvirod_desktop_file_streaming rovuvirod_platform_cloudfiles_testing rovuvirod_platform_file
       rovuvirod_platform_file_testing rovuvirod_test_support
       nlohmann_json::nlohmann_json fmt::fmt)

# The stream port over HTTPS and the reports to the controller: they use the
# desktop's HTTP and controller clients.
target_sources(rovuvirod_desktop PRIVATE
  src/file_streaming/commands.cpp
  src/file_streaming/event_pump.cpp
  src/file_streaming/hydrate.cpp
  src/file_streaming/program.cpp
  src/file_streaming/reports.cpp
  src/file_streaming/service.cpp
  src/file_streaming/stream_client.cpp)

# The share against the controller double: the HTTPS stream port, programs
# reading through the FUSE mount, and the reports.
rovuvirod_test(desktop_file_streaming_service_tests
  SOURCES tests/file_streaming/service_test.cpp
  LIBS rovuvirod_desktop rovuvirod_test_controller_https rovuvirod_test_support nlohmann_json::nlohmann_json fmt::fmt)

# The page's file-streaming commands through the page channel.
rovuvirod_test(desktop_file_streaming_commands_tests
  SOURCES tests/harness.cpp tests/file_streaming/commands_test.cpp
  LIBS rovuvirod_desktop rovuvirod_platform_shell_testing rovuvirod_test_support nlohmann_json::nlohmann_json)
