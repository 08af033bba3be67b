#pragma once

// A keypoint at a position and nothing else of note: unit scale and response,
// zero orientation, for tests that select or classify keypoints by where they
// lie.

#include "algorithms/keypoints_detector/sift_keypoint.h"

namespace kestrivan::algorithms {

inline SiftKeypoint keypointAt(float x, float y) {
    SiftKeypoint keypoint;
    keypoint.x = x;
    keypoint.y = y;
    keypoint.scale = 1.0F;
    keypoint.response = 1.0F;
    return keypoint;
}

}  // namespace kestrivan::algorithms
