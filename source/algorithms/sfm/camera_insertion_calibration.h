#pragma once

// Camera insertion's own copy of the run's calibrations, and the lookups
// every insertion step uses. Lookups only read and report absence as null;
// callers raise their own checks.

#include <cstdint>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {

// Every source group in order with the same id and calibration and the given
// mask; the ownership map is copied.
CameraInsertionCalibrationState makeCameraInsertionCalibrationState(const SfmCalibrationState& source,
                                                                    const IntrinsicsFreeMask& free);

// Back to the run's form: groups without their masks, the ownership map, and
// an extent for every image whose group exists (the first group of an id
// gives the size). Images owned by a missing group keep their owner but get
// no extent.
SfmCalibrationState toSfmCalibrationState(const CameraInsertionCalibrationState& state);

// The first group with the id, or null. The writable form lets the focal
// policy change a group in place.
const CameraInsertionCalibrationGroup* findGroup(const CameraInsertionCalibrationState& state,
                                                 std::int32_t group_id);
CameraInsertionCalibrationGroup* findGroup(CameraInsertionCalibrationState& state, std::int32_t group_id);

// The owner group of the image, or null when the image has no owner or the
// owner is missing.
const CameraInsertionCalibrationGroup* groupForImage(const CameraInsertionCalibrationState& state,
                                                     std::int32_t image_id);

}  // namespace kestrivan::algorithms::sfm
