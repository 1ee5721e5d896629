# File streaming: the share's local index file and the stream port's pages.
rovuvirod_fuzz(stream_index SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_index_fuzz.cpp
  LIBS rovuvirod_desktop_file_streaming rovuvirod_desktop_white_box)
rovuvirod_fuzz(stream_page SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_page_fuzz.cpp
  LIBS rovuvirod_desktop_file_streaming rovuvirod_desktop_white_box)
