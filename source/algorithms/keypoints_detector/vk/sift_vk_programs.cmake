# The Vulkan SIFT programs, registered by name ("010_prepare_gray_f32_comp"
# ... "190_pack_descriptor_fp16_comp") in pipeline order.
set(_kestrivan_sift_vk_dir ${CMAKE_CURRENT_LIST_DIR})
kestrivan_add_vulkan_programs(kestrivan_keypoints_detector
  SOURCES
    ${_kestrivan_sift_vk_dir}/010_prepare_gray_f32.comp
    ${_kestrivan_sift_vk_dir}/020_upsample_base_image.comp
    ${_kestrivan_sift_vk_dir}/030_downsample_octave_base.comp
    ${_kestrivan_sift_vk_dir}/040_gaussian_blur_horizontal.comp
    ${_kestrivan_sift_vk_dir}/050_gaussian_blur_vertical.comp
    ${_kestrivan_sift_vk_dir}/060_build_dog.comp
    ${_kestrivan_sift_vk_dir}/070_detect_extrema_flags.comp
    ${_kestrivan_sift_vk_dir}/080_count_candidates_rows.comp
    ${_kestrivan_sift_vk_dir}/085_stable_compact_tile_counts.comp
    ${_kestrivan_sift_vk_dir}/095_stable_compact_scatter.comp
    ${_kestrivan_sift_vk_dir}/090_scatter_candidates_rows.comp
    ${_kestrivan_sift_vk_dir}/100_refine_keypoints.comp
    ${_kestrivan_sift_vk_dir}/110_count_refined_rows.comp
    ${_kestrivan_sift_vk_dir}/120_scatter_refined_keypoints.comp
    ${_kestrivan_sift_vk_dir}/130_compute_gradients.comp
    ${_kestrivan_sift_vk_dir}/140_assign_orientations.comp
    ${_kestrivan_sift_vk_dir}/150_score_and_bin_oriented_jobs.comp
    ${_kestrivan_sift_vk_dir}/180_build_descriptors_rootsift.comp
    ${_kestrivan_sift_vk_dir}/180_build_descriptors_fixed.comp
    ${_kestrivan_sift_vk_dir}/190_pack_descriptor_fp16.comp
  INCLUDE_DIRS ${_kestrivan_sift_vk_dir})
