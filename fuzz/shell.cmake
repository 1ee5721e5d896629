# Window-shell layer: the page bridge's messages.
rovuvirod_fuzz(shell_bridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_bridge_fuzz.cpp LIBS rovuvirod_platform_shell)
