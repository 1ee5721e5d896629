# Fuzz targets of the FBX/OBJ loader: binary FBX, ASCII FBX, OBJ with MTL.
rovuvirod_fuzz(fbx_binary SOURCES ${CMAKE_CURRENT_LIST_DIR}/fbx_binary.cpp LIBS rovuvirod_platform_fbx)
rovuvirod_fuzz(fbx_ascii SOURCES ${CMAKE_CURRENT_LIST_DIR}/fbx_ascii.cpp LIBS rovuvirod_platform_fbx)
rovuvirod_fuzz(obj_mtl SOURCES ${CMAKE_CURRENT_LIST_DIR}/obj_mtl.cpp LIBS rovuvirod_platform_fbx)
