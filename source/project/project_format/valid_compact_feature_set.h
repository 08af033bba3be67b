#pragma once

// Admission check of compact temporal feature sets, which the feature set
// document applies on writing and on reading.

#include "project/project_domain/feature_set.h"

namespace kestrivan::store {

// True only for a version 2 set that is internally consistent: one coordinate
// pack per moment in moment order, no keypoint pack or descriptors, images in
// ascending ordinal order each tied to an existing moment, and per moment as
// many images as the pack says with at least as many keypoints as it kept.
bool validCompactFeatureSet(const domain::FeatureSet& set);

}  // namespace kestrivan::store
