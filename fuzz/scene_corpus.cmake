# The scene corpus generator's helper (scene_corpus.py): a text layer to its
# binary form, for the usdc and usdz cases.
add_executable(scene_corpus_usdc ${CMAKE_CURRENT_LIST_DIR}/scene_corpus_usdc.cpp)
target_link_libraries(scene_corpus_usdc PRIVATE rovuvirod_usd_usda rovuvirod_usd_usdc)
