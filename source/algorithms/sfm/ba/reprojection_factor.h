#pragma once

// Residual terms of bundle adjustment: the interface every factor
// implements, the pinhole reprojection factor and the priors on pinhole
// intrinsics and on the length of a pose translation.
//
// Residuals are observed minus predicted, times the weight 1/sigma. Jacobians
// are taken with respect to the stored block values (ambient coordinates);
// solvers chain them with Manifold::PlusJacobian.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrivan::algorithms::sfm::ba {

// Reprojection kinds are 0, 4 and 5; all others are priors.
enum class FactorKind : std::uint8_t {
    Reprojection = 0,
    FocalPrior = 1,
    DistortionPrior = 2,
    NormPrior = 3,
    MetashapeReprojection = 4,
    RigReprojection = 5,
};

bool isReprojectionKind(FactorKind kind);

class Factor {
public:
    virtual ~Factor() = default;

    virtual FactorKind kind() const = 0;
    // 0, 1, ..., n - 1: one entry per parameter block the factor reads.
    virtual std::vector<int> parameterSlots() const = 0;
    virtual int residualCount() const = 0;
    // `parameters`: one value pointer per block, in slot order. `residuals`:
    // room for residualCount values. `jacobians`: null, or one pointer per
    // block, each null or room for residualCount x block size values,
    // row-major. False when the factor cannot be evaluated at these values;
    // nothing is written then. Never throws.
    virtual bool evaluate(const double* const* parameters, double* residuals, double** jacobians) const = 0;
    virtual bool isReprojection() const { return isReprojectionKind(kind()); }
    // The observed measurement of `count` values; false when the factor has
    // none or the count differs.
    virtual bool observation(int count, double* out) const;
    virtual std::string describe() const = 0;
};

// Pinhole camera with two radial terms over the blocks
//   pose (qw, qx, qy, qz, tx, ty, tz): world-to-camera, camera point
//     R(q) X + W t; the quaternion is used as stored, not normalised;
//   point (X, Y, Z, W), homogeneous;
//   intrinsics (f, cx, cy, k1, k2), the principal point in pixels.
// Pixel: (xn, yn) = (Xc, Yc) / Zc, L = 1 + k1 r2 + k2 r2^2,
// (u, v) = (f L xn + cx, f L yn + cy). Points at or behind the camera plane
// (Zc <= 1e-15) and non-finite projections are not evaluable.
class ReprojectionFactor : public Factor {
public:
    ReprojectionFactor(double observed_x, double observed_y, double sigma_pixels);

    FactorKind kind() const override { return FactorKind::Reprojection; }
    std::vector<int> parameterSlots() const override { return {0, 1, 2}; }
    int residualCount() const override { return 2; }
    bool evaluate(const double* const* parameters, double* residuals, double** jacobians) const override;
    std::string describe() const override;

    double observedX() const { return observed_x_; }
    double observedY() const { return observed_y_; }
    double weight() const { return weight_; }

private:
    double observed_x_;
    double observed_y_;
    double weight_;
};

// (f - f0) / sigma_focal over a pinhole intrinsics block.
class FocalPriorFactor : public Factor {
public:
    FocalPriorFactor(double f0, double sigma_focal);

    FactorKind kind() const override { return FactorKind::FocalPrior; }
    std::vector<int> parameterSlots() const override { return {0}; }
    int residualCount() const override { return 1; }
    bool evaluate(const double* const* parameters, double* residuals, double** jacobians) const override;
    std::string describe() const override;

private:
    double f0_;
    double weight_;
};

// (k1, k2) / sigma_k over a pinhole intrinsics block: pulls both towards 0.
class DistortionStickyPriorFactor : public Factor {
public:
    explicit DistortionStickyPriorFactor(double sigma_k);

    FactorKind kind() const override { return FactorKind::DistortionPrior; }
    std::vector<int> parameterSlots() const override { return {0}; }
    int residualCount() const override { return 2; }
    bool evaluate(const double* const* parameters, double* residuals, double** jacobians) const override;
    std::string describe() const override;

private:
    double weight_;
};

// (k1 - target) / sigma over a pinhole intrinsics block.
class K1PriorFactor : public Factor {
public:
    K1PriorFactor(double target, double sigma);

    FactorKind kind() const override { return FactorKind::DistortionPrior; }
    std::vector<int> parameterSlots() const override { return {0}; }
    int residualCount() const override { return 1; }
    bool evaluate(const double* const* parameters, double* residuals, double** jacobians) const override;
    std::string describe() const override;

private:
    double target_;
    double weight_;
};

// (k2 - target) / sigma over a pinhole intrinsics block.
class K2PriorFactor : public Factor {
public:
    K2PriorFactor(double target, double sigma);

    FactorKind kind() const override { return FactorKind::DistortionPrior; }
    std::vector<int> parameterSlots() const override { return {0}; }
    int residualCount() const override { return 1; }
    bool evaluate(const double* const* parameters, double* residuals, double** jacobians) const override;
    std::string describe() const override;

private:
    double target_;
    double weight_;
};

// (|t| - target_norm) / sigma over a pose block, t its last three values.
// Not evaluable when |t| is not finite or below 1e-15 (no direction to
// differentiate along).
class TranslationNormPriorFactor : public Factor {
public:
    TranslationNormPriorFactor(double target_norm, double sigma);

    FactorKind kind() const override { return FactorKind::NormPrior; }
    std::vector<int> parameterSlots() const override { return {0}; }
    int residualCount() const override { return 1; }
    bool evaluate(const double* const* parameters, double* residuals, double** jacobians) const override;
    std::string describe() const override;

private:
    double target_norm_;
    double weight_;
};

}  // namespace kestrivan::algorithms::sfm::ba
