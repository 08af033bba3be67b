#include "algorithms/sfm/ba/backends/ceres/ceres_trial_diagnostics.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>

#include <ceres/cost_function.h>
#include <ceres/loss_function.h>

#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/camera_insertion_projection.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba::ceres_backend {
namespace {

constexpr std::size_t kTopFactors = 10;
constexpr int kDoublePrecision = 17;

bool isFiniteValue(double value) { return std::abs(value) <= std::numeric_limits<double>::max(); }

struct TrialFactorState {
    bool valid = false;
    double r2 = 0.0;
    double z = 0.0;
    double w = 0.0;
};

// The projection of a row at the current working values, signed depth never
// allowed, and the camera point it came from. r2 is computed for every kind,
// and everything whether or not the projection succeeded.
TrialFactorState factorState(const TrialRow& row) {
    const MetashapeReprojectionFactor& factor = *row.reprojection_factor;
    const double* pose = row.pose_values;
    const double* point = row.point_values;
    TrialFactorState state;
    double u = 0.0;
    double v = 0.0;
    const bool projected = projectHomogeneousPointFrameCamera(factor.projectionKind(), pose, point,
                                                              row.intrinsics_values, &u, &v, factor.width(),
                                                              factor.height(), false);
    state.valid = projected && isFiniteValue(u) && isFiniteValue(v);

    // R(q)^T ((X, Y, Z) / W - C), q used as stored.
    const double qw = pose[0];
    const double qx = pose[1];
    const double qy = pose[2];
    const double qz = pose[3];
    const double dx = point[0] / point[3] - pose[4];
    const double dy = point[1] / point[3] - pose[5];
    const double dz = point[2] / point[3] - pose[6];
    const double xc = (1.0 - 2.0 * (qy * qy + qz * qz)) * dx + 2.0 * (qx * qy + qw * qz) * dy +
                      2.0 * (qx * qz - qw * qy) * dz;
    const double yc = 2.0 * (qx * qy - qw * qz) * dx + (1.0 - 2.0 * (qx * qx + qz * qz)) * dy +
                      2.0 * (qy * qz + qw * qx) * dz;
    const double zc = 2.0 * (qx * qz + qw * qy) * dx + 2.0 * (qy * qz - qw * qx) * dy +
                      (1.0 - 2.0 * (qx * qx + qy * qy)) * dz;
    state.z = zc;
    state.r2 = (xc / zc) * (xc / zc) + (yc / zc) * (yc / zc);
    state.w = point[3];
    return state;
}

// Half the loss of the squared residual norm, or half the squared norm, as
// Ceres itself weighs a residual block. `ok` false when the cost did not
// evaluate.
double rowCost(const TrialRow& row, bool& ok) {
    double residuals[2] = {0.0, 0.0};
    ok = row.cost->Evaluate(row.registered_parameters.data(), residuals, nullptr);
    const double squared_norm = residuals[0] * residuals[0] + residuals[1] * residuals[1];
    if (row.loss != nullptr) {
        double rho[3] = {0.0, 0.0, 0.0};
        row.loss->Evaluate(squared_norm, rho);
        return 0.5 * rho[0];
    }
    return 0.5 * squared_norm;
}

}  // namespace

CeresTrialDiagnostics::CeresTrialDiagnostics(std::size_t factor_count) { rows_.reserve(factor_count); }

CeresTrialDiagnostics::~CeresTrialDiagnostics() = default;

void CeresTrialDiagnostics::add(std::uint32_t factor_index,
                                const MetashapeReprojectionFactor* factor,
                                const ceres::CostFunction* cost,
                                const ceres::LossFunction* loss,
                                std::span<const std::uint32_t> ids,
                                const double* pose_values,
                                const double* point_values,
                                const double* intrinsics_values,
                                std::span<double* const> registered_parameters) {
    RASSERT(factor != nullptr && cost != nullptr && ids.size() == 3U &&
                (registered_parameters.size() == 2U || registered_parameters.size() == 3U),
            factor_index, ids.size(), registered_parameters.size());
    TrialRow row;
    row.factor = factor_index;
    row.pose = ids[0];
    row.point = ids[1];
    row.intrinsics = ids[2];
    row.reprojection_factor = factor;
    row.cost = cost;
    row.loss = loss;
    row.pose_values = pose_values;
    row.point_values = point_values;
    row.intrinsics_values = intrinsics_values;
    for (std::size_t i = 0; i < registered_parameters.size(); ++i) {
        row.registered_parameters[i] = registered_parameters[i];
    }
    rows_.push_back(row);
}

void CeresTrialDiagnostics::PrepareForEvaluation(bool evaluate_jacobians, bool new_evaluation_point) {
    if (!new_evaluation_point && evaluation_count_ != 0) {
        return;
    }
    const std::uint64_t n = ++evaluation_count_;

    double total = 0.0;
    double regular_delta = 0.0;
    double crossing_delta = 0.0;
    std::uint64_t invalid = 0;
    std::uint64_t became_invalid = 0;
    std::uint64_t became_valid = 0;
    std::uint64_t crossing_invalid_z = 0;
    std::uint64_t crossing_invalid_radius = 0;
    std::uint64_t crossing_w_sign_flip = 0;
    std::uint64_t nonfinite = 0;
    // Row indices by decreasing |after - before|, earlier rows first among
    // equals.
    std::vector<std::size_t> top;
    top.reserve(kTopFactors);

    for (std::size_t r = 0; r < rows_.size(); ++r) {
        TrialRow& row = rows_[r];
        bool evaluated = false;
        row.after = rowCost(row, evaluated);
        total += row.after;
        if (!evaluated || !isFiniteValue(row.after)) {
            ++nonfinite;
        }
        const TrialFactorState state = factorState(row);
        row.valid_after = state.valid;
        row.r2_after = state.r2;
        row.z_after = state.z;
        row.w_after = state.w;
        if (!row.valid_after) {
            ++invalid;
        }
        if (!has_accepted_) {
            continue;
        }
        const double delta = row.after - row.before;
        if (row.valid_after == row.valid_before) {
            regular_delta += delta;
        } else {
            crossing_delta += delta;
            if (row.valid_after) {
                ++became_valid;
            } else {
                ++became_invalid;
            }
            // A NaN depth is neither side of the camera plane: not bad_z.
            const bool bad_z = !row.valid_after && row.z_after <= 0.0;
            const bool bad_radius = !row.valid_after && row.z_after > 0.0 &&
                                    row.reprojection_factor->projectionKind() == 0 && row.r2_after > 4.0;
            const bool w_sign_flip = isFiniteValue(row.w_before) && row.w_before != 0.0 &&
                                     isFiniteValue(row.w_after) && row.w_after != 0.0 &&
                                     std::signbit(row.w_before) != std::signbit(row.w_after);
            crossing_invalid_z += bad_z ? 1U : 0U;
            crossing_invalid_radius += bad_radius ? 1U : 0U;
            crossing_w_sign_flip += w_sign_flip ? 1U : 0U;
            SfmLogLine line(std::cerr);
            line << std::setprecision(kDoublePrecision) << "[ceres-domain-crossing] evaluation=" << n
                 << " factor=" << row.factor << " pose=" << row.pose << " point=" << row.point
                 << " intrinsics=" << row.intrinsics << " delta=" << delta << " became_invalid=" << !row.valid_after
                 << " bad_z=" << bad_z << " bad_radius=" << bad_radius << " w_sign_flip=" << w_sign_flip
                 << " w_before=" << row.w_before << " w_after=" << row.w_after << '\n';
        }

        const double magnitude = std::abs(delta);
        std::size_t t = 0;
        while (t < top.size()) {
            RASSERT(top[t] < rows_.size(), top[t], rows_.size());
            const TrialRow& listed = rows_[top[t]];
            if (std::abs(listed.after - listed.before) < magnitude) {
                break;
            }
            ++t;
        }
        if (t == top.size()) {
            if (top.size() < kTopFactors) {
                top.push_back(r);
            }
        } else {
            top.insert(top.begin() + static_cast<std::ptrdiff_t>(t), r);
            if (top.size() > kTopFactors) {
                top.pop_back();
            }
        }
    }

    {
        SfmLogLine line(std::cerr);
        line << std::setprecision(kDoublePrecision) << "[ceres-trial] evaluation=" << n
             << " jacobians=" << evaluate_jacobians << " factors=" << static_cast<std::uint64_t>(rows_.size())
             << " has_accepted=" << has_accepted_ << " cost=" << total << " accepted_cost=" << accepted_cost_
             << " delta=" << total - accepted_cost_ << " regular_delta=" << regular_delta
             << " domain_crossing_delta=" << crossing_delta << " invalid=" << invalid
             << " became_invalid=" << became_invalid << " became_valid=" << became_valid
             << " crossing_invalid_z=" << crossing_invalid_z << " crossing_invalid_radius=" << crossing_invalid_radius
             << " crossing_w_sign_flip=" << crossing_w_sign_flip << " nonfinite=" << nonfinite
             << " diagnostic_only=1 timing_authority=none seed=2391\n";
    }
    for (std::size_t t = 0; t < top.size(); ++t) {
        RASSERT(top[t] < rows_.size(), top[t], rows_.size());
        const TrialRow& row = rows_[top[t]];
        SfmLogLine line(std::cerr);
        line << std::setprecision(kDoublePrecision) << "[ceres-trial-factor] evaluation=" << n
             << " factor=" << row.factor << " pose=" << row.pose << " point=" << row.point
             << " intrinsics=" << row.intrinsics << " before=" << row.before << " after=" << row.after
             << " valid_before=" << row.valid_before << " valid_after=" << row.valid_after
             << " r2_before=" << row.r2_before << " r2_after=" << row.r2_after << " z_before=" << row.z_before
             << " z_after=" << row.z_after << " w=" << row.point_values[3] << '\n';
    }
    observed_cost_ = total;
}

ceres::CallbackReturnType CeresTrialDiagnostics::operator()(const ceres::IterationSummary& summary) {
    {
        SfmLogLine line(std::cerr);
        line << std::setprecision(kDoublePrecision) << "[ceres-trial-step] iteration=" << summary.iteration
             << " evaluation=" << evaluation_count_ << " accepted=" << summary.step_is_successful
             << " valid=" << summary.step_is_valid << " cost=" << summary.cost << " observed_cost=" << observed_cost_
             << " cost_change=" << summary.cost_change << " relative_decrease=" << summary.relative_decrease
             << " radius=" << summary.trust_region_radius << " step_norm=" << summary.step_norm
             << " gradient_max=" << summary.gradient_max_norm << '\n';
    }
    if (summary.step_is_successful) {
        for (TrialRow& row : rows_) {
            row.before = row.after;
            row.valid_before = row.valid_after;
            row.r2_before = row.r2_after;
            row.z_before = row.z_after;
            row.w_before = row.w_after;
        }
        has_accepted_ = true;
        accepted_cost_ = observed_cost_;
    }
    return ceres::SOLVER_CONTINUE;
}

}  // namespace kestrivan::algorithms::sfm::ba::ceres_backend
