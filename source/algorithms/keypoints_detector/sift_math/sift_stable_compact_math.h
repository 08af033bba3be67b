#pragma once

// What the stable compaction keeps of a refined record, and where a kept
// flag slot lies in its level.

#include "algorithms/keypoints_detector/sift_math/sift_host_device.h"
#include "algorithms/keypoints_detector/sift_kernel_contract.h"

namespace kestrivan::algorithms::keypoints_detector::sift_math {

// Valid (>= 0.5) and with its truncated row inside [0, height).
KESTRIVAN_SIFT_HD bool stableKeepRefined(const kernel_contract::RefinedKeypointRecord& record, int height) {
    if (!(record.valid >= kernel_contract::kValidRecordThreshold)) {
        return false;
    }
    const int row = truncToInt(record.y);
    return row >= 0 && row < height;
}

// The candidate of flag slot i of a level `width` pixels wide.
KESTRIVAN_SIFT_HD kernel_contract::PackedCandidate stableFlagCandidate(long long slot, int width, std::uint8_t flag) {
    const long long y = slot / width;
    return {static_cast<std::int32_t>(slot - y * width), static_cast<std::int32_t>(y), flag};
}

}  // namespace kestrivan::algorithms::keypoints_detector::sift_math
