# Desktop configuration: capability files and the asset server's request paths.
rovuvirod_fuzz(capability_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/capability_file_fuzz.cpp LIBS rovuvirod_desktop_white_box)
rovuvirod_fuzz(app_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_request_fuzz.cpp LIBS rovuvirod_desktop_white_box)
# Desktop lifecycle: the window-state file, the controller's answers, the start-up origin.
rovuvirod_fuzz(window_state SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_state_fuzz.cpp LIBS rovuvirod_desktop_white_box)
rovuvirod_fuzz(controller_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_answer_fuzz.cpp LIBS rovuvirod_desktop_white_box)
rovuvirod_fuzz(webview_origin SOURCES ${CMAKE_CURRENT_LIST_DIR}/webview_origin_fuzz.cpp LIBS rovuvirod_desktop_white_box)
# The media scheme: Range headers and request URIs.
rovuvirod_fuzz(media_range SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_range_fuzz.cpp LIBS rovuvirod_desktop_white_box)
rovuvirod_fuzz(media_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_url_fuzz.cpp LIBS rovuvirod_desktop_white_box)
# The controller's event streams as the page receives them.
rovuvirod_fuzz(event_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_stream_fuzz.cpp LIBS rovuvirod_desktop_white_box)
# The page's command arguments, and log text repaired as UTF-8.
rovuvirod_fuzz(command_args SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_args_fuzz.cpp LIBS rovuvirod_desktop_white_box)
