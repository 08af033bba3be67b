#include "algorithms/sfm/geometry/pnp_solver.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "algorithms/sfm/geometry/opencv_owned_pnp_ransac.h"
#include "algorithms/sfm/geometry/poselib_p3p_adapter.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::geometry {

std::string_view toString(PnpSolver solver) noexcept {
    switch (solver) {
        case PnpSolver::OpenCvCurrent:
            return "opencv_current";
        case PnpSolver::OpenCvIterative:
            return "opencv_iterative";
        case PnpSolver::OpenCvEpnp:
            return "opencv_epnp";
        case PnpSolver::OpenCvOwnedSerial:
            return "opencv_owned_serial";
        case PnpSolver::OpenCvOwnedParallel:
            return "opencv_owned_parallel";
        case PnpSolver::OpenGvKneip:
            return "opengv_kneip";
        case PnpSolver::OpenGvGao:
            return "opengv_gao";
        case PnpSolver::OpenGvEpnp:
            return "opengv_epnp";
        case PnpSolver::PoseLibDing:
            return "poselib_ding";
    }
    return "invalid";
}

bool pnpSolverAvailable(PnpSolver solver) noexcept {
    switch (solver) {
        case PnpSolver::OpenCvCurrent:
        case PnpSolver::OpenCvIterative:
        case PnpSolver::OpenCvEpnp:
        case PnpSolver::OpenGvKneip:
            return true;
        case PnpSolver::OpenCvOwnedSerial:
        case PnpSolver::OpenCvOwnedParallel:
            return openCvOwnedPnpAvailable();
        case PnpSolver::PoseLibDing:
            return poseLibDingAvailable();
        case PnpSolver::OpenGvGao:
        case PnpSolver::OpenGvEpnp:
            return false;
    }
    return false;
}

PnpSolver bearingPnpSolver(PnpSolver solver) noexcept {
    return solver == PnpSolver::OpenCvCurrent ? PnpSolver::OpenGvKneip : solver;
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) {
        return -1.0;
    }
    std::sort(values.begin(), values.end());
    const double position = q * static_cast<double>(values.size() - 1);
    const double lower_position = std::floor(position);
    const double upper_position = std::ceil(position);
    // A q outside [0, 1] (or NaN) lands outside the list.
    const auto index = [&values](double at) {
        const auto n = static_cast<double>(values.size());
        return at >= 0.0 && at < n ? static_cast<std::size_t>(at) : values.size();
    };
    const std::size_t lower = index(lower_position);
    const std::size_t upper = index(upper_position);
    RASSERT(lower < values.size() && upper < values.size(), lower, upper, values.size(), q);
    if (lower == upper) {
        return values[lower];
    }
    const double fraction = position - static_cast<double>(lower);
    return values[lower] * (1.0 - fraction) + values[upper] * fraction;
}

}  // namespace kestrivan::algorithms::sfm::geometry
