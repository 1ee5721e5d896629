# Fuzz target of the texture decoders: one entry dispatching on the
# signature like the texture phase (codecs, DDS with BC blocks, PSD).
rovuvirod_fuzz(textures SOURCES ${CMAKE_CURRENT_LIST_DIR}/textures_fuzz.cpp LIBS rovuvirod_scene_textures)
target_include_directories(fuzz_textures PRIVATE ${ROVUVIROD_ROOT}/scene/src)
