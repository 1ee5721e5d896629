# URL parser and URL pattern compiler (common).
rovuvirod_fuzz(url SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_fuzz.cpp LIBS rovuvirod_common)
rovuvirod_fuzz(url_pattern SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_pattern_fuzz.cpp LIBS rovuvirod_common)
