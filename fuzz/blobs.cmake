# Blob service: control frames as the read loop and the hello receive them.
rovuvirod_fuzz(control_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_frame_fuzz.cpp LIBS rovuvirod_blobs_service)
target_include_directories(fuzz_control_frame PRIVATE ${ROVUVIROD_ROOT}/blobs/src)

# View sessions: the protocol engine fed a remote viewer's messages.
rovuvirod_fuzz(view_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_frames_fuzz.cpp LIBS rovuvirod_blobs_service)
target_include_directories(fuzz_view_frames PRIVATE ${ROVUVIROD_ROOT}/blobs/src)

# Peer, original-transfer and gossip records, and mDNS packets, as peers send them.
foreach(target peer_record gossip_message mdns_packet)
  rovuvirod_fuzz(${target} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cpp LIBS rovuvirod_blobs_service)
  target_include_directories(fuzz_${target} PRIVATE ${ROVUVIROD_ROOT}/blobs/src)
endforeach()
