#include "algorithms/sfm/ba/metashape_reprojection_factor.h"

#include "algorithms/sfm/ba/ceres_forward_mode_jacobian.h"
#include "algorithms/sfm/camera_insertion_projection.h"
#include "algorithms/sfm/camera_model.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

constexpr int kPoseSize = 7;
constexpr int kPointSize = 4;
constexpr int kIntrinsicsSize = static_cast<int>(kMetashapeIntrinsicsCount);

// Jets over pose and point (N = 11), or over all three blocks (N = 24); the
// intrinsics enter as constants when their offset is negative.
template <int N>
bool evaluateWithJets(const MetashapeReprojectionFactor& factor,
                      const double* const* parameters,
                      int intrinsics_offset,
                      double* residuals,
                      double** jacobians) {
    using Jet = ForwardJet<N>;
    Jet pose[kPoseSize];
    Jet point[kPointSize];
    Jet intrinsics[kIntrinsicsSize];
    initializeForwardJetBlock<N>(parameters[0], kPoseSize, 0, pose);
    initializeForwardJetBlock<N>(parameters[1], kPointSize, kPoseSize, point);
    initializeForwardJetBlock<N>(parameters[2], kIntrinsicsSize, intrinsics_offset, intrinsics);
    Jet u;
    Jet v;
    if (!projectHomogeneousPointFrameCamera(factor.projectionKind(), static_cast<const Jet*>(pose),
                                            static_cast<const Jet*>(point), static_cast<const Jet*>(intrinsics), &u,
                                            &v, factor.width(), factor.height(), false)) {
        return false;
    }
    const Jet weight(factor.weight());
    const Jet r0 = (Jet(factor.observedX()) - u) * weight;
    const Jet r1 = (Jet(factor.observedY()) - v) * weight;
    const int sizes[3] = {kPoseSize, kPointSize, kIntrinsicsSize};
    const int offsets[3] = {0, kPoseSize, intrinsics_offset};
    exportTwoResidualForwardJacobians<N, 3>(r0, r1, sizes, offsets, residuals, jacobians);
    return true;
}

}  // namespace

MetashapeReprojectionFactor::MetashapeReprojectionFactor(std::int32_t projection_kind,
                                                         double observed_x,
                                                         double observed_y,
                                                         double sigma_pixels,
                                                         double width,
                                                         double height)
    : observed_x_(observed_x),
      observed_y_(observed_y),
      weight_(1.0 / sigma_pixels),
      width_(width),
      height_(height),
      projection_kind_(projection_kind) {
    RASSERT(sigma_pixels > 0.0, sigma_pixels);
}

bool MetashapeReprojectionFactor::evaluate(const double* const* parameters,
                                           double* residuals,
                                           double** jacobians) const {
    // Doubles first: an observation the model rejects costs no jet work.
    double u = 0.0;
    double v = 0.0;
    if (!projectHomogeneousPointFrameCamera(projection_kind_, parameters[0], parameters[1], parameters[2], &u, &v,
                                            width_, height_, false)) {
        return false;
    }
    residuals[0] = (observed_x_ - u) * weight_;
    residuals[1] = (observed_y_ - v) * weight_;
    if (jacobians == nullptr) {
        return true;
    }
    // Carry derivatives of the intrinsics only when their Jacobian is wanted.
    if (jacobians[2] != nullptr) {
        return evaluateWithJets<kPoseSize + kPointSize + kIntrinsicsSize>(*this, parameters, kPoseSize + kPointSize,
                                                                          residuals, jacobians);
    }
    return evaluateWithJets<kPoseSize + kPointSize>(*this, parameters, -1, residuals, jacobians);
}

bool MetashapeReprojectionFactor::observation(int count, double* out) const {
    if (count != 2 || out == nullptr) {
        return false;
    }
    out[0] = observed_x_;
    out[1] = observed_y_;
    return true;
}

std::string MetashapeReprojectionFactor::describe() const { return "MetashapeReprojection"; }

}  // namespace kestrivan::algorithms::sfm::ba
