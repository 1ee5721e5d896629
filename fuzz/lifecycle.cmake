# Desktop lifecycle: release statements, deep links, crash markers and
# package signatures.
rovuvirod_fuzz(release_statement SOURCES ${CMAKE_CURRENT_LIST_DIR}/release_statement_fuzz.cpp LIBS rovuvirod_desktop_white_box)
rovuvirod_fuzz(deep_link SOURCES ${CMAKE_CURRENT_LIST_DIR}/deep_link_fuzz.cpp LIBS rovuvirod_desktop_white_box)
rovuvirod_fuzz(crash_marker SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_marker_fuzz.cpp LIBS rovuvirod_desktop_white_box)
rovuvirod_fuzz(minisign SOURCES ${CMAKE_CURRENT_LIST_DIR}/minisign_fuzz.cpp LIBS rovuvirod_desktop_white_box)
