# Fuzz targets of the AAF tool: the export job (with the export behind it)
# and the file reader behind --read.
rovuvirod_fuzz(aaf_job SOURCES ${CMAKE_CURRENT_LIST_DIR}/aaf_job.cpp LIBS rovuvirod_aaf_core)
rovuvirod_fuzz(aaf_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/aaf_read.cpp LIBS rovuvirod_aaf_core)
foreach(target aaf_job aaf_read)
  target_include_directories(fuzz_${target} PRIVATE ${ROVUVIROD_ROOT}/aaf/src)
endforeach()
