#include "algorithms/sfm/geometry/poselib_p3p_adapter.h"

namespace kestrivan::algorithms::sfm::geometry {

bool poseLibDingAvailable() noexcept {
    return false;
}

}  // namespace kestrivan::algorithms::sfm::geometry
