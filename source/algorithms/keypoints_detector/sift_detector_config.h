#pragma once

#include <cstdint>

#include "algorithms/keypoints_detector/sift_execution_policy.h"

namespace kestrivan::algorithms {

struct SiftStageObserver;

// The detector's configuration, copied whole into its back end. Fields that
// no back end reads are carried so that callers keep one record.
struct SiftDetectorConfig {
    std::int32_t max_keypoints = 100000;         // hard cap per detected image, > 0
    std::int32_t keypoints_per_megapixel = 600;  // density cap, > 0
    std::int32_t first_octave = -1;
    std::int32_t octave_layers = 3;
    float contrast_threshold = 0.04F;  // the Vulkan back end's extremum and contrast threshold
    float edge_threshold = 20.0F;      // the Vulkan back end's edge ratio
    float sigma = 1.6F;
    bool root_sift = true;  // CUDA back end: RootSIFT, else plain L2-normalised descriptors
    std::int32_t reserved = 512;
    SiftExecutionProfile execution_profile = SiftExecutionProfile::LegacyNative;
    SiftEmissionOrder diagnostic_emission = SiftEmissionOrder::LegacyRowAtomic;  // legacy profile only
    const SiftStageObserver* observer = nullptr;  // owned by the caller, alive while the back end is used
};

}  // namespace kestrivan::algorithms
