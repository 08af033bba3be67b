#pragma once

// The statistics line that ends a native solve's message: "; key=value"
// items in a fixed order, with a stable vocabulary for logs and callers.

#include <cstdint>
#include <limits>
#include <string>

#include "algorithms/sfm/ba/backends/native/native_layout.h"
#include "algorithms/sfm/ba/backends/native/native_linearization.h"

namespace kestrivan::algorithms::sfm::ba {

// Everything of a native solve the report reads besides the final
// linearisation and the pattern.
struct NativeSolveStatistics {
    std::uint64_t pose_manifold_jacobian_cache_hits = 0;
    std::uint64_t pose_manifold_jacobian_cache_misses = 0;
    std::int32_t full_linearizations = 1;
    std::int32_t cost_only_evaluations = 0;
    std::int32_t accepted_steps = 0;
    std::int32_t rejected_steps = 0;
    std::int32_t rejected_linear_solve = 0;
    std::int32_t rejected_invalid_candidate = 0;
    std::int32_t rejected_nonpositive_actual_decrease = 0;
    std::int32_t rejected_nonpositive_predicted_decrease = 0;
    std::int32_t rejected_insufficient_quality = 0;
    double minimum_radius = 1e4;
    double maximum_radius = 1e4;
    double final_radius = 1e4;
    double minimum_step_quality = std::numeric_limits<double>::infinity();
    double maximum_step_quality = -std::numeric_limits<double>::infinity();
    std::int32_t maximum_robust_loss_factors = 0;
    std::int32_t maximum_robust_downweighted_factors = 0;
    std::int32_t maximum_robust_nonzero_curvature_factors = 0;
    std::int32_t maximum_robust_nonpositive_radial_factors = 0;
    std::int32_t maximum_robust_nonfinite_curvature_factors = 0;
    double minimum_robust_rho1 = std::numeric_limits<double>::infinity();
    double minimum_robust_radial_curvature = std::numeric_limits<double>::infinity();
    std::int32_t point_schur_solves = 0;
    std::int32_t sparse_retained_solves = 0;
    std::int32_t maximum_retained_dimension = 0;
    std::int32_t maximum_eliminated_points = 0;
    std::int32_t maximum_point_schur_workers = 1;
    std::uint64_t maximum_point_schur_scratch_bytes = 0;
    std::int32_t maximum_linearization_workers = 1;
    double structured_pattern_build_seconds = 0.0;
    double factor_parallel_seconds = 0.0;
    double factor_reduction_seconds = 0.0;
    double sparse_merge_kway_seconds = 0.0;
    double sparse_merge_distribution_seconds = 0.0;
    double sparse_merge_materialization_seconds = 0.0;
    double damping_seconds = 0.0;
    double schur_setup_seconds = 0.0;
    double schur_allocation_seconds = 0.0;
    double schur_point_accumulation_seconds = 0.0;
    double schur_reduction_seconds = 0.0;
    double schur_retained_solve_seconds = 0.0;
    double schur_back_substitution_seconds = 0.0;
};

// The 68 items. `pattern` is null without the point Schur path.
std::string nativeSolveReport(const Linearization& final_linearization,
                              const NativeSolveStatistics& statistics,
                              const StructuredPointSchurPattern* pattern,
                              std::size_t factor_count);

}  // namespace kestrivan::algorithms::sfm::ba
