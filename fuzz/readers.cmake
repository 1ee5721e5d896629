# Fuzz targets of the scene readers, one per format. Each also runs the
# phases after the read and checks the GLBs written (scene/tests/glb_check).
set(SCENE_OUTPUT_LIBS rovuvirod_scene_phases rovuvirod_scene_glb_check)
foreach(format stl ply splat ksplat spz)
  rovuvirod_fuzz(scene_${format} SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_${format}.cpp LIBS rovuvirod_scene_readers ${SCENE_OUTPUT_LIBS})
  target_include_directories(fuzz_scene_${format} PRIVATE ${ROVUVIROD_ROOT}/scene/src ${CMAKE_CURRENT_LIST_DIR})
endforeach()
# The glTF reader (GLB and glTF text with data URIs) and the meshopt decoders.
foreach(name glb gltf_json meshopt)
  rovuvirod_fuzz(scene_${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_${name}.cpp LIBS rovuvirod_scene_gltf ${SCENE_OUTPUT_LIBS})
  target_include_directories(fuzz_scene_${name} PRIVATE ${ROVUVIROD_ROOT}/scene/src ${CMAKE_CURRENT_LIST_DIR})
endforeach()
# The FBX and OBJ reader on the loader.
foreach(format fbx obj)
  rovuvirod_fuzz(scene_${format} SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_${format}.cpp LIBS rovuvirod_scene_fbx_in ${SCENE_OUTPUT_LIBS})
  target_include_directories(fuzz_scene_${format} PRIVATE ${ROVUVIROD_ROOT}/scene/src ${CMAKE_CURRENT_LIST_DIR})
endforeach()
