#pragma once

// The per-image keypoint budget of the Vulkan SIFT back end, applied on the
// host to finished keypoints (descriptors already built), after all octaves.
//
// KESTRIVAN_VK_KEYPOINT_SELECTION picks the policy: "cuda_bins" (the default)
// is the spatially balanced, priority-first budget selection the CUDA back end
// uses; "none" keeps everything and "top_response" keeps the strongest |DoG|
// responses. Only "cuda_bins" serves priority members first, so a region with
// a priority mask requires it. The budget is the detector's own keypoint limit
// of the image, so a run never returns more than the detector accepts; the
// two diagnostic modes ("none", and unknown values, which act as "none")
// return everything above the budget, and a tiled detection refuses such a
// tile.

#include <cstddef>
#include <string>

#include "algorithms/keypoints_detector/sift_detection_region.h"
#include "algorithms/keypoints_detector/sift_keypoint.h"

namespace kestrivan::algorithms {

inline constexpr const char* kVulkanSiftSelectionEnv = "KESTRIVAN_VK_KEYPOINT_SELECTION";

// The mode named by the environment: "cuda_bins" when unset.
std::string vulkanSiftSelectionMode();

// Cuts `detected` (keypoints in image pixels, in detection order, with their
// rows) to `budget` under `mode` and returns the kept pairs in the order the
// mode defines: detection order for "none" and "top_response", the
// selector's order for "cuda_bins". `width` and `height` are the run image's.
SiftDetectionResult selectVulkanSiftKeypoints(const std::string& mode, SiftDetectionResult detected, int width,
                                              int height, std::size_t budget, const SiftDetectionRegion& region);

}  // namespace kestrivan::algorithms
