# Desktop configuration: command judgement and the embedded asset server.
rovuvirod_bench(desktop_config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_config_bench.cpp
  LIBS rovuvirod_desktop)
