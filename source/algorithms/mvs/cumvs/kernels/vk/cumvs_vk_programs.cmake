# The Vulkan programs of the depth solve, registered by name:
# "010_initialize_comp", the initial cost and black and red propagation in
# four variants each ("020_initial_cost_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_0_comp"
# ...), then the split passes 050 to 080 and the neighbour passes 090 to 120.
set(_kestrivan_cumvs_vk_dir ${CMAKE_CURRENT_LIST_DIR})
set(_kestrivan_cumvs_variants)
foreach(program 020_initial_cost 030_propagate_black 040_propagate_red)
  foreach(native 0 1)
    foreach(geometric 0 1)
      list(APPEND _kestrivan_cumvs_variants
           "${_kestrivan_cumvs_vk_dir}/${program}.comp:CUMVS_NATIVE=${native},CUMVS_GEOMETRIC=${geometric}")
    endforeach()
  endforeach()
endforeach()
kestrivan_add_vulkan_programs(kestrivan_mvs
  SOURCES
    ${_kestrivan_cumvs_vk_dir}/010_initialize.comp
    ${_kestrivan_cumvs_vk_dir}/050_photo_propagation.comp
    ${_kestrivan_cumvs_vk_dir}/060_geometry_propagation.comp
    ${_kestrivan_cumvs_vk_dir}/070_photo_refinement.comp
    ${_kestrivan_cumvs_vk_dir}/080_geometry_refinement.comp
    ${_kestrivan_cumvs_vk_dir}/090_neighbor_prepare.comp
    ${_kestrivan_cumvs_vk_dir}/100_neighbor_photo.comp
    ${_kestrivan_cumvs_vk_dir}/110_neighbor_geometry.comp
    ${_kestrivan_cumvs_vk_dir}/120_neighbor_finish.comp
  VARIANTS ${_kestrivan_cumvs_variants}
  INCLUDE_DIRS ${_kestrivan_cumvs_vk_dir})
