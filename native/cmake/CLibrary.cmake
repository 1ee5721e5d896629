# rovuvirod_c_library(<name> OUTPUT_NAME <file stem> CORE <object library> EXPORTS <version script>)
# A shared library with a C interface built from an object library that the
# tests link too. Only the names in the version script are exported; the
# library is never unmapped once loaded (-z nodelete), so a dlclose cannot pull
# code from under threads and thread-exit destructors that still run in it.
function(rovuvirod_c_library name)
  cmake_parse_arguments(C "" "OUTPUT_NAME;CORE;EXPORTS" "" ${ARGN})
  add_library(${name} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/src/exports_anchor.c)
  target_link_libraries(${name} PRIVATE ${C_CORE})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${C_OUTPUT_NAME}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    LINK_DEPENDS ${C_EXPORTS})
  target_link_options(${name} PRIVATE -Wl,--version-script=${C_EXPORTS} -Wl,-z,nodelete)
  if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
    # Every symbol resolved at link time; sanitizer runtimes live in the executable.
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
endfunction()
