#pragma once

// The P3P solver of Ding et al. behind the "poselib_ding" PnP solver. This
// build carries none, so the back end reports itself unavailable.

namespace kestrivan::algorithms::sfm::geometry {

bool poseLibDingAvailable() noexcept;

}  // namespace kestrivan::algorithms::sfm::geometry
