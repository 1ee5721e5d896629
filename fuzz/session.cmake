# Sign-in: access-token claims, the stored session records, the identity
# service's answers and the sign-in callback link.
rovuvirod_fuzz(access_token_claims SOURCES ${CMAKE_CURRENT_LIST_DIR}/access_token_claims_fuzz.cpp LIBS rovuvirod_desktop_white_box)
rovuvirod_fuzz(session_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_records_fuzz.cpp LIBS rovuvirod_desktop_white_box)
