# Desktop configuration: capability files and the asset server's request paths.
rovuvirod_fuzz(capability_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/capability_file_fuzz.cpp LIBS rovuvirod_desktop)
rovuvirod_fuzz(app_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_request_fuzz.cpp LIBS rovuvirod_desktop)
