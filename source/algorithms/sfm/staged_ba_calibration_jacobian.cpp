// How well a calibration group's free intrinsics are determined by its
// observations: the Gram matrix of the numerical Jacobian of the group's
// projections with respect to those intrinsics, normalised to a correlation
// matrix, its near-null directions, largest correlation and the condition
// of its eigenvalues.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/camera_insertion_projection.h"
#include "algorithms/sfm/staged_ba.h"
#include "algorithms/sfm/staged_ba_check.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr std::int32_t kMaxJacobianObservations = 4096;

std::string fixedSix(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

}  // namespace

CalibrationJacobianAnalysis analyzeCalibrationJacobian(const ba::BaProblem& problem,
                                                       const ba::BaSolveResult& result,
                                                       ba::ParameterBlockId calibration_block,
                                                       const std::vector<int>& free_indices) {
    CalibrationJacobianAnalysis analysis;
    const std::size_t n = free_indices.size();
    if (n == 0) {
        return analysis;
    }
    std::vector<double> gram(n * n, 0.0);
    std::vector<double> jacobian(2 * n, 0.0);
    for (const ba::FactorEntry& factor : problem.factors()) {
        if (analysis.observations >= kMaxJacobianObservations) {
            break;
        }
        if (factor.kind != ba::FactorKind::MetashapeReprojection) {
            continue;
        }
        std::size_t calibration_position = factor.parameters.size();
        for (std::size_t slot = 0; slot < factor.parameters.size(); ++slot) {
            if (factor.parameters[slot] == static_cast<std::uint32_t>(calibration_block)) {
                calibration_position = slot;
                break;
            }
        }
        if (calibration_position == factor.parameters.size()) {
            continue;
        }
        const auto* metashape_factor = dynamic_cast<const ba::MetashapeReprojectionFactor*>(factor.implementation.get());
        RASSERT(metashape_factor != nullptr, factor.id);
        std::vector<const std::vector<double>*> parameters;
        parameters.reserve(factor.parameters.size());
        for (const std::uint32_t block : factor.parameters) {
            STAGED_BA_CHECK("static_cast<std::size_t>(block)<result.optimized_parameters.size()",
                            static_cast<std::size_t>(block) < result.solved_values.size(), block,
                            result.solved_values.size());
            parameters.push_back(&result.solved_values[block]);
        }
        RASSERT(parameters.size()>=3U && calibration_position<parameters.size(), parameters.size(),
                calibration_position);
        const std::vector<double>& pose = *parameters[0];
        const std::vector<double>& point = *parameters[1];
        const std::vector<double>& solved_intrinsics = *parameters[calibration_position];
        if (pose.size() < 7 || point.size() < 4 || solved_intrinsics.size() < 13) {
            continue;
        }
        std::array<double, 13> intrinsics{};
        std::copy_n(solved_intrinsics.begin(), 13, intrinsics.begin());
        bool usable = true;
        for (std::size_t column = 0; column < n && usable; ++column) {
            const auto j = static_cast<std::size_t>(free_indices[column]);
            const double a = intrinsics[j];
            const double h = std::abs(a) > 1.0 ? 1e-6 * std::abs(a) : 1e-6;
            std::array<double, 13> plus = intrinsics;
            std::array<double, 13> minus = intrinsics;
            plus[j] = a + h;
            minus[j] = a - h;
            double u_plus = 0.0;
            double v_plus = 0.0;
            double u_minus = 0.0;
            double v_minus = 0.0;
            usable = projectHomogeneousPointFrameCamera(metashape_factor->projectionKind(), pose.data(), point.data(),
                                                        plus.data(), &u_plus, &v_plus, metashape_factor->width(),
                                                        metashape_factor->height(), false) &&
                     projectHomogeneousPointFrameCamera(metashape_factor->projectionKind(), pose.data(), point.data(),
                                                        minus.data(), &u_minus, &v_minus, metashape_factor->width(),
                                                        metashape_factor->height(), false);
            jacobian[column] = (u_plus - u_minus) / (2.0 * h);
            jacobian[n + column] = (v_plus - v_minus) / (2.0 * h);
        }
        if (!usable) {
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < n; ++k) {
                gram[i * n + k] += jacobian[i] * jacobian[k] + jacobian[n + i] * jacobian[n + k];
            }
        }
        ++analysis.observations;
    }

    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        largest = std::max(largest, gram[i * n + i]);
    }
    if (!(largest > 0.0) || !std::isfinite(largest)) {
        analysis.near_null_dimensions = static_cast<std::int32_t>(n);
        analysis.max_abs_correlation = 0.0;
        analysis.condition_proxy = std::numeric_limits<double>::infinity();
        return analysis;
    }
    std::vector<double> diagonal(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double g = gram[i * n + i];
        if (!(g > 1e-16 * largest)) {
            ++analysis.near_null_dimensions;
        }
        diagonal[i] = g > 0.0 ? g : 0.0;
    }
    std::vector<double> c(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
            const double scale = std::sqrt(diagonal[i] * diagonal[k]);
            c[i * n + k] = scale > 0.0 ? gram[i * n + k] / scale : 0.0;
            if (i != k) {
                analysis.max_abs_correlation = std::max(analysis.max_abs_correlation, std::abs(c[i * n + k]));
            }
        }
    }

    // Jacobi eigenvalue rotations on the symmetric correlation matrix.
    const std::size_t max_rotations = 100 * n * n;
    for (std::size_t rotation = 0; rotation < max_rotations; ++rotation) {
        std::size_t p = 0;
        std::size_t q = 0;
        double off = -1.0;
        for (std::size_t row = 0; row < n; ++row) {
            for (std::size_t col = row + 1; col < n; ++col) {
                if (std::abs(c[row * n + col]) > off) {
                    off = std::abs(c[row * n + col]);
                    p = row;
                    q = col;
                }
            }
        }
        if (off < 1e-12) {
            break;
        }
        const double cpp = c[p * n + p];
        const double cqq = c[q * n + q];
        const double cpq = c[p * n + q];
        const double theta = 0.5 * std::atan2(2.0 * cpq, cqq - cpp);
        const double cs = std::cos(theta);
        const double sn = std::sin(theta);
        for (std::size_t k = 0; k < n; ++k) {
            if (k == p || k == q) {
                continue;
            }
            const double cpk = c[p * n + k];
            const double cqk = c[q * n + k];
            c[p * n + k] = c[k * n + p] = cs * cpk - sn * cqk;
            c[q * n + k] = c[k * n + q] = sn * cpk + cs * cqk;
        }
        c[p * n + p] = cs * cs * cpp - 2.0 * sn * cs * cpq + sn * sn * cqq;
        c[q * n + q] = sn * sn * cpp + 2.0 * sn * cs * cpq + cs * cs * cqq;
        c[p * n + q] = c[q * n + p] = 0.0;
    }
    double lambda_max = 0.0;
    double lambda_min = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        lambda_max = std::max(lambda_max, c[i * n + i]);
        lambda_min = std::min(lambda_min, c[i * n + i]);
    }
    analysis.condition_proxy = lambda_min > 1e-15 ? lambda_max / lambda_min : std::numeric_limits<double>::infinity();
    return analysis;
}

void recordCalibrationJacobianAnalysis(StageCalibrationGroupReport& report,
                                       const CalibrationJacobianAnalysis& analysis,
                                       const StagedBaConfig& config) {
    report.jacobian_observations = analysis.observations;
    report.jacobian_near_null_dimensions = analysis.near_null_dimensions;
    report.jacobian_max_abs_correlation = analysis.max_abs_correlation;
    report.jacobian_condition_proxy = analysis.condition_proxy;
    const bool coupling = analysis.near_null_dimensions > 0 || !std::isfinite(analysis.condition_proxy) ||
                          analysis.condition_proxy > 1e12;
    if (!coupling) {
        return;
    }
    report.notes.push_back(std::string(config.accept_unbounded_calibration
                                           ? "CALIBRATION_JACOBIAN_COUPLING_WARNING near_null="
                                           : "CALIBRATION_JACOBIAN_COUPLING_REJECT near_null=") +
                           std::to_string(analysis.near_null_dimensions) +
                           " max_abs_correlation=" + fixedSix(analysis.max_abs_correlation) +
                           " normalized_gram_condition_proxy=" + fixedSix(analysis.condition_proxy));
}

}  // namespace kestrivan::algorithms::sfm
