# Fuzz targets of the binary layer format and packaged layers.
rovuvirod_fuzz(usdc_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/usdc_read.cpp LIBS rovuvirod_usd_usdz)
rovuvirod_fuzz(usdz_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/usdz_read.cpp LIBS rovuvirod_usd_usdz)
