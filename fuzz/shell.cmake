# Window-shell layer: the page bridge's messages.
rovuvirod_fuzz(shell_bridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_bridge_fuzz.cpp LIBS rovuvirod_platform_shell)
# ... and a later start's message to the first instance.
rovuvirod_fuzz(second_start SOURCES ${CMAKE_CURRENT_LIST_DIR}/second_start_fuzz.cpp LIBS rovuvirod_platform_shell)
