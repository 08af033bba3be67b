#include "algorithms/sfm/ba/reprojection_factor.h"

#include <cmath>

#include "algorithms/sfm/ba/describe_number.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {

bool isReprojectionKind(FactorKind kind) {
    return kind == FactorKind::Reprojection || kind == FactorKind::MetashapeReprojection ||
           kind == FactorKind::RigReprojection;
}

bool Factor::observation(int /*count*/, double* /*out*/) const { return false; }

ReprojectionFactor::ReprojectionFactor(double observed_x, double observed_y, double sigma_pixels)
    : observed_x_(observed_x), observed_y_(observed_y), weight_(1.0 / sigma_pixels) {
    RASSERT(sigma_pixels > 0.0, sigma_pixels);
}

bool ReprojectionFactor::evaluate(const double* const* parameters, double* residuals, double** jacobians) const {
    const double* pose = parameters[0];
    const double* point = parameters[1];
    const double* intrinsics = parameters[2];
    const double qw = pose[0];
    const double qx = pose[1];
    const double qy = pose[2];
    const double qz = pose[3];
    const double X = point[0];
    const double Y = point[1];
    const double Z = point[2];
    const double W = point[3];
    const double f = intrinsics[0];
    const double k1 = intrinsics[3];
    const double k2 = intrinsics[4];

    // R(q) from the raw entries: an unnormalised quaternion scales and
    // shears, exactly as the formula says, so its derivatives stay exact.
    const double r[9] = {1.0 - 2.0 * (qy * qy + qz * qz), 2.0 * (qx * qy - qw * qz), 2.0 * (qx * qz + qw * qy),
                         2.0 * (qx * qy + qw * qz), 1.0 - 2.0 * (qx * qx + qz * qz), 2.0 * (qy * qz - qw * qx),
                         2.0 * (qx * qz - qw * qy), 2.0 * (qy * qz + qw * qx), 1.0 - 2.0 * (qx * qx + qy * qy)};
    const double xc = r[0] * X + r[1] * Y + r[2] * Z + W * pose[4];
    const double yc = r[3] * X + r[4] * Y + r[5] * Z + W * pose[5];
    const double zc = r[6] * X + r[7] * Y + r[8] * Z + W * pose[6];
    if (!std::isfinite(xc) || !std::isfinite(yc) || !std::isfinite(zc) || zc <= 1e-15) {
        return false;
    }
    const double xn = xc / zc;
    const double yn = yc / zc;
    const double r2 = xn * xn + yn * yn;
    const double L = 1.0 + k1 * r2 + k2 * r2 * r2;
    const double u = f * L * xn + intrinsics[1];
    if (!std::isfinite(u)) {
        return false;
    }
    const double v = f * L * yn + intrinsics[2];
    if (!std::isfinite(v)) {
        return false;
    }
    const double w = weight_;
    residuals[0] = (observed_x_ - u) * w;
    residuals[1] = (observed_y_ - v) * w;
    if (jacobians == nullptr) {
        return true;
    }

    // Residual derivatives are -w times the pixel derivatives. The chain
    // through the camera point is shared by the pose and point blocks.
    const double D = 2.0 * k2 * r2 + k1;  // dL/dr2
    const double du_dxn = f * (L + 2.0 * xn * xn * D);
    const double du_dyn = 2.0 * f * xn * yn * D;
    const double dv_dxn = du_dyn;
    const double dv_dyn = f * (L + 2.0 * yn * yn * D);
    const double inverse_z = 1.0 / zc;
    // -w d(u, v) / d(Xc, Yc, Zc), row-major 2 x 3.
    const double g[6] = {-w * du_dxn * inverse_z, -w * du_dyn * inverse_z,
                         w * (xn * du_dxn + yn * du_dyn) * inverse_z,  //
                         -w * dv_dxn * inverse_z, -w * dv_dyn * inverse_z,
                         w * (xn * dv_dxn + yn * dv_dyn) * inverse_z};

    if (double* jp = jacobians[0]; jp != nullptr) {
        // d(R P)/dq_k = (dR/dq_k) P with P = (X, Y, Z).
        const double two = 2.0;
        const double dq[4][3] = {
            {two * (-qz * Y + qy * Z), two * (qz * X - qx * Z), two * (-qy * X + qx * Y)},
            {two * (qy * Y + qz * Z), two * (qy * X - 2.0 * qx * Y - qw * Z), two * (qz * X + qw * Y - 2.0 * qx * Z)},
            {two * (-2.0 * qy * X + qx * Y + qw * Z), two * (qx * X + qz * Z), two * (-qw * X + qz * Y - 2.0 * qy * Z)},
            {two * (-2.0 * qz * X - qw * Y + qx * Z), two * (qw * X - 2.0 * qz * Y + qy * Z), two * (qx * X + qy * Y)},
        };
        for (int row = 0; row < 2; ++row) {
            const double* gr = g + 3 * row;
            double* out = jp + 7 * row;
            for (int k = 0; k < 4; ++k) {
                out[k] = gr[0] * dq[k][0] + gr[1] * dq[k][1] + gr[2] * dq[k][2];
            }
            out[4] = gr[0] * W;
            out[5] = gr[1] * W;
            out[6] = gr[2] * W;
        }
    }
    if (double* jx = jacobians[1]; jx != nullptr) {
        for (int row = 0; row < 2; ++row) {
            const double* gr = g + 3 * row;
            double* out = jx + 4 * row;
            for (int column = 0; column < 3; ++column) {
                out[column] = gr[0] * r[column] + gr[1] * r[3 + column] + gr[2] * r[6 + column];
            }
            out[3] = gr[0] * pose[4] + gr[1] * pose[5] + gr[2] * pose[6];
        }
    }
    if (double* jk = jacobians[2]; jk != nullptr) {
        const double r4 = r2 * r2;
        jk[0] = -w * L * xn;
        jk[1] = -w;
        jk[2] = 0.0;
        jk[3] = -w * f * r2 * xn;
        jk[4] = -w * f * r4 * xn;
        jk[5] = -w * L * yn;
        jk[6] = 0.0;
        jk[7] = -w;
        jk[8] = -w * f * r2 * yn;
        jk[9] = -w * f * r4 * yn;
    }
    return true;
}

std::string ReprojectionFactor::describe() const {
    return "ReprojectionFactor(obs=" + describeNumber(observed_x_) + "," + describeNumber(observed_y_) + ")";
}

namespace {

// Writes one row over a 5-value pinhole intrinsics block with `value` at
// `column` and zeros elsewhere.
void intrinsicsRow(double* row, int column, double value) {
    for (int i = 0; i < 5; ++i) {
        row[i] = i == column ? value : 0.0;
    }
}

}  // namespace

FocalPriorFactor::FocalPriorFactor(double f0, double sigma_focal) : f0_(f0), weight_(1.0 / sigma_focal) {
    RASSERT(sigma_focal > 0.0, sigma_focal);
}

bool FocalPriorFactor::evaluate(const double* const* parameters, double* residuals, double** jacobians) const {
    residuals[0] = (parameters[0][0] - f0_) * weight_;
    if (jacobians != nullptr && jacobians[0] != nullptr) {
        intrinsicsRow(jacobians[0], 0, weight_);
    }
    return true;
}

std::string FocalPriorFactor::describe() const { return "FocalPrior(f0=" + describeNumber(f0_) + ")"; }

DistortionStickyPriorFactor::DistortionStickyPriorFactor(double sigma_k) : weight_(1.0 / sigma_k) {
    RASSERT(sigma_k > 0.0, sigma_k);
}

bool DistortionStickyPriorFactor::evaluate(const double* const* parameters, double* residuals,
                                           double** jacobians) const {
    residuals[0] = weight_ * parameters[0][3];
    residuals[1] = weight_ * parameters[0][4];
    if (jacobians != nullptr && jacobians[0] != nullptr) {
        intrinsicsRow(jacobians[0], 3, weight_);
        intrinsicsRow(jacobians[0] + 5, 4, weight_);
    }
    return true;
}

std::string DistortionStickyPriorFactor::describe() const {
    return "DistortionStickyPrior(sigma=" + describeNumber(1.0 / weight_) + ")";
}

K1PriorFactor::K1PriorFactor(double target, double sigma) : target_(target), weight_(1.0 / sigma) {
    RASSERT(sigma > 0.0, sigma);
}

bool K1PriorFactor::evaluate(const double* const* parameters, double* residuals, double** jacobians) const {
    residuals[0] = (parameters[0][3] - target_) * weight_;
    if (jacobians != nullptr && jacobians[0] != nullptr) {
        intrinsicsRow(jacobians[0], 3, weight_);
    }
    return true;
}

std::string K1PriorFactor::describe() const {
    return "K1Prior(target=" + describeNumber(target_) + " sigma=" + describeNumber(1.0 / weight_) + ")";
}

K2PriorFactor::K2PriorFactor(double target, double sigma) : target_(target), weight_(1.0 / sigma) {
    RASSERT(sigma > 0.0, sigma);
}

bool K2PriorFactor::evaluate(const double* const* parameters, double* residuals, double** jacobians) const {
    residuals[0] = (parameters[0][4] - target_) * weight_;
    if (jacobians != nullptr && jacobians[0] != nullptr) {
        intrinsicsRow(jacobians[0], 4, weight_);
    }
    return true;
}

std::string K2PriorFactor::describe() const {
    return "K2Prior(target=" + describeNumber(target_) + " sigma=" + describeNumber(1.0 / weight_) + ")";
}

TranslationNormPriorFactor::TranslationNormPriorFactor(double target_norm, double sigma)
    : target_norm_(target_norm), weight_(1.0 / sigma) {
    RASSERT(sigma > 0.0, sigma);
    RASSERT(target_norm >= 0.0, target_norm);
}

bool TranslationNormPriorFactor::evaluate(const double* const* parameters, double* residuals,
                                          double** jacobians) const {
    const double* p = parameters[0];
    const double n = std::sqrt(p[4] * p[4] + p[5] * p[5] + p[6] * p[6]);
    if (!std::isfinite(n) || n < 1e-15) {
        return false;
    }
    residuals[0] = (n - target_norm_) * weight_;
    if (jacobians != nullptr && jacobians[0] != nullptr) {
        double* j = jacobians[0];
        j[0] = j[1] = j[2] = j[3] = 0.0;
        j[4] = weight_ * p[4] / n;
        j[5] = weight_ * p[5] / n;
        j[6] = weight_ * p[6] / n;
    }
    return true;
}

std::string TranslationNormPriorFactor::describe() const {
    return "TranslationNormPrior(target=" + describeNumber(target_norm_) + ")";
}

}  // namespace kestrivan::algorithms::sfm::ba
