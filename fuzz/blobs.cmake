# Blob service: control frames as the read loop and the hello receive them.
rovuvirod_fuzz(control_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_frame_fuzz.cpp LIBS rovuvirod_blobs_service)
target_include_directories(fuzz_control_frame PRIVATE ${ROVUVIROD_ROOT}/blobs/src)
