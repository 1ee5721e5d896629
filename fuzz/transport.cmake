# Fuzz targets of the peer-to-peer transport: the multiplexer's frames (and a
# connection driven by them) and the relay's messages.
rovuvirod_fuzz(mux_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/mux_frame_fuzz.cpp LIBS rovuvirod_platform_transport)
target_include_directories(fuzz_mux_frame PRIVATE ${ROVUVIROD_ROOT}/platform/transport/src ${ROVUVIROD_ROOT}/platform/transport/tests)
rovuvirod_fuzz(relay_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_message_fuzz.cpp LIBS rovuvirod_platform_transport)
