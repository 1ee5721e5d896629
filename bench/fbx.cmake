# The FBX/OBJ loader beside assimp on generated files.
if(NOT ROVUVIROD_SANITIZE AND NOT ROVUVIROD_TSAN)
  find_package(ZLIB REQUIRED)
  rovuvirod_bench(fbx_loader
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fbx_loader_bench.cpp
    LIBS rovuvirod_platform_fbx ZLIB::ZLIB)
endif()
