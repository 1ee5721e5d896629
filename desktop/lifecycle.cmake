# The desktop lifecycle: deep links, tray, crash reports, updates, uninstall.

# The release-signing public key (PEM); this default belongs to a key whose
# secret half was never kept.
set(ROVUVIROD_RELEASE_KEY_FILE "${CMAKE_CURRENT_SOURCE_DIR}/config/release_key.pem"
    CACHE FILEPATH "PEM of the ML-DSA-87 public key that release statements are checked against")
file(READ ${ROVUVIROD_RELEASE_KEY_FILE} ROVUVIROD_RELEASE_KEY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ROVUVIROD_RELEASE_KEY_FILE})
configure_file(src/release_keys.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/generated/release_keys.cpp @ONLY)

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIFECYCLE_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(rovuvirod_desktop PRIVATE rovuvirod_platform_folders PkgConfig::LIFECYCLE_SODIUM)
target_link_libraries(rovuvirod_desktop PUBLIC rovuvirod_platform_power rovuvirod_platform_process
                                             rovuvirod_platform_firewall rovuvirod_platform_install)
target_sources(rovuvirod_desktop PRIVATE
  src/lifecycle/app_menu.cpp
  src/session/auth_logout.cpp
  src/lifecycle/deep_link.cpp
  src/lifecycle/crash_reporter.cpp
  src/program/lifecycle.cpp
  src/lifecycle/peer_firewall.cpp
  src/release_signature.cpp
  src/lifecycle/tray.cpp
  src/lifecycle/uninstall.cpp
  src/updater/minisign.cpp
  src/updater/updater.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/generated/release_keys.cpp)

rovuvirod_test(desktop_deep_link_tests
  SOURCES tests/deep_link_test.cpp
  LIBS rovuvirod_desktop_test_harness rovuvirod_test_identity nlohmann_json::nlohmann_json)

# Release statements, with fixtures signed by an independent ML-DSA signer.
rovuvirod_test(desktop_release_signature_tests
  SOURCES tests/release_signature_test.cpp
  LIBS rovuvirod_desktop)
target_compile_definitions(desktop_release_signature_tests
  PRIVATE ROVUVIROD_RELEASE_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/release")

# Crash markers and their sweep, against the analytics batch double.
rovuvirod_test(desktop_crash_reporter_tests
  SOURCES tests/crash_reporter_test.cpp
  LIBS rovuvirod_desktop rovuvirod_platform_file_testing rovuvirod_test_analytics rovuvirod_test_support nlohmann_json::nlohmann_json fmt::fmt)

# The tray's menus, preferences, keep-awake hold and processing requests.
rovuvirod_test(desktop_tray_tests
  SOURCES tests/tray_test.cpp
  LIBS rovuvirod_desktop_test_harness)

# The peer firewall rule: the switches, the command and the uninstall's step
# against a firewalld double, a recording pkexec on PATH and the program itself.
rovuvirod_test(desktop_peer_firewall_tests
  SOURCES tests/peer_firewall_test.cpp
  LIBS rovuvirod_desktop_test_harness rovuvirod_test_firewalld)
target_compile_definitions(desktop_peer_firewall_tests PRIVATE ROVUVIROD_DESKTOP_PROGRAM="$<TARGET_FILE:rovuvirod-desktop>")
add_dependencies(desktop_peer_firewall_tests rovuvirod-desktop)

# The uninstall on temporary trees, with a recording runner.
rovuvirod_test(desktop_uninstall_tests
  SOURCES tests/uninstall_test.cpp
  LIBS rovuvirod_desktop_test_harness)

# The About window, centred over the main window and shown once drawn.
rovuvirod_test(desktop_about_tests
  SOURCES tests/about_test.cpp
  LIBS rovuvirod_desktop_test_harness)

# Sign-out against a recording session port.
rovuvirod_test(desktop_sign_out_tests
  SOURCES tests/auth_logout_test.cpp
  LIBS rovuvirod_desktop_test_harness)

# The updater against the release server double; package signatures made by
# Debian's minisign, packages by GNU tar.
rovuvirod_test(desktop_updater_tests
  SOURCES tests/updater_test.cpp
  LIBS rovuvirod_desktop_test_harness rovuvirod_platform_file_testing rovuvirod_test_update)
target_compile_definitions(desktop_updater_tests PRIVATE ROVUVIROD_UPDATE_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/update")

# Numbered names of saved files.
rovuvirod_test(desktop_export_naming_tests
  SOURCES tests/export_naming_test.cpp
  LIBS rovuvirod_desktop rovuvirod_test_support)

# The program as the handler of its own links (XDG: a desktop entry that
# names the scheme's MIME type).
install(FILES config/com.rovuvirod.RovuvirodDesktop.desktop DESTINATION share/applications)
