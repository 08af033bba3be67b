# The Vulkan program of the image remap, "005_image_remap_comp", registered
# through an interface library of its own that kestrivan_mvs links.
add_library(kestrivan_mvs_image_remap INTERFACE)
kestrivan_add_vulkan_programs(kestrivan_mvs_image_remap SOURCES ${CMAKE_CURRENT_LIST_DIR}/005_image_remap.comp)
target_link_libraries(kestrivan_mvs PUBLIC kestrivan_mvs_image_remap)
