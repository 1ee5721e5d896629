# Fuzz targets of the WebRTC data-channel layer: STUN messages (and the
# connectivity-check answer), SDP offers, DCEP messages.
foreach(name IN ITEMS stun sdp dcep)
  rovuvirod_fuzz(webrtc_${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_${name}_fuzz.cpp LIBS rovuvirod_platform_webrtc)
  target_include_directories(fuzz_webrtc_${name} PRIVATE ${ROVUVIROD_ROOT}/platform/webrtc/src)
endforeach()
