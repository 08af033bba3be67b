#pragma once

// Reprojection factor of cameras with the 13-parameter frame calibration:
// frame (pinhole with distortion), equidistant and equisolid fisheyes.
//
// Blocks, in slot order:
//   0 pose (qw, qx, qy, qz, Cx, Cy, Cz): camera-to-world quaternion, used as
//     stored (not normalised), and the camera centre; a world point X has
//     camera coordinates R(q)^T (X - C);
//   1 point (X, Y, Z, W), homogeneous;
//   2 intrinsics f, cx, cy, b1, b2, k1..k4, p1..p4, the principal point
//     relative to the image centre.
// Residuals: weight * (observed - projected pixel), weight = 1 / sigma.
// Jacobians are exact, by forward-mode dual numbers through the very model
// the double projection runs.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/reprojection_factor.h"

namespace kestrivan::algorithms::sfm::ba {

class MetashapeReprojectionFactor : public Factor {
public:
    // `projection_kind`: 0 frame, 1 equidistant, 2 equisolid; any other value
    // makes every evaluation fail. sigma_pixels must be positive (runtime
    // check).
    MetashapeReprojectionFactor(std::int32_t projection_kind,
                                double observed_x,
                                double observed_y,
                                double sigma_pixels,
                                double width,
                                double height);

    FactorKind kind() const override { return FactorKind::MetashapeReprojection; }
    std::vector<int> parameterSlots() const override { return {0, 1, 2}; }
    int residualCount() const override { return 2; }
    // False, with nothing written, when the camera model does not project the
    // point (frame: at or behind the camera or beyond normalised radius 2;
    // fisheye: on the axis at or behind the centre; unknown kind). Projected
    // non-finite values are not rejected.
    bool evaluate(const double* const* parameters, double* residuals, double** jacobians) const override;
    bool isReprojection() const override { return true; }
    bool observation(int count, double* out) const override;
    std::string describe() const override;

    double observedX() const { return observed_x_; }
    double observedY() const { return observed_y_; }
    double weight() const { return weight_; }
    double width() const { return width_; }
    double height() const { return height_; }
    std::int32_t projectionKind() const { return projection_kind_; }

private:
    double observed_x_;
    double observed_y_;
    double weight_;
    double width_;
    double height_;
    std::int32_t projection_kind_;
};

}  // namespace kestrivan::algorithms::sfm::ba
