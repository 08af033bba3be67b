#include "algorithms/sfm/ba/backends/native/native_backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>

#include "algorithms/sfm/ba/backends/native/native_layout.h"
#include "algorithms/sfm/ba/backends/native/native_linearization.h"
#include "algorithms/sfm/ba/backends/native/native_point_schur.h"
#include "algorithms/sfm/ba/backends/native/native_solve_report.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
           1e9;
}

double infinityNorm(const Eigen::VectorXd& v) {
    return v.size() == 0 ? 0.0 : v.cwiseAbs().maxCoeff();
}

// Infinite or NaN starting minima count as "none seen yet".
double finiteOrInfinity(double value) {
    return std::abs(value) <= std::numeric_limits<double>::max() ? value : std::numeric_limits<double>::infinity();
}

void foldFullLinearization(NativeSolveStatistics& s, const Linearization& l) {
    s.pose_manifold_jacobian_cache_hits += l.pose_manifold_jacobian_cache_hits;
    s.pose_manifold_jacobian_cache_misses += l.pose_manifold_jacobian_cache_misses;
    s.factor_parallel_seconds += l.factor_parallel_seconds;
    s.factor_reduction_seconds += l.factor_reduction_seconds;
    s.sparse_merge_kway_seconds += l.sparse_merge_kway_seconds;
    s.sparse_merge_distribution_seconds += l.sparse_merge_distribution_seconds;
    s.sparse_merge_materialization_seconds += l.sparse_merge_materialization_seconds;
    s.maximum_robust_loss_factors = std::max(s.maximum_robust_loss_factors, l.robust_loss_factors);
    s.maximum_robust_downweighted_factors = std::max(s.maximum_robust_downweighted_factors, l.robust_downweighted_factors);
    s.maximum_robust_nonzero_curvature_factors =
        std::max(s.maximum_robust_nonzero_curvature_factors, l.robust_nonzero_curvature_factors);
    s.maximum_robust_nonpositive_radial_factors =
        std::max(s.maximum_robust_nonpositive_radial_factors, l.robust_nonpositive_radial_factors);
    s.maximum_robust_nonfinite_curvature_factors =
        std::max(s.maximum_robust_nonfinite_curvature_factors, l.robust_nonfinite_curvature_factors);
    s.minimum_robust_rho1 = std::min(s.minimum_robust_rho1, finiteOrInfinity(l.minimum_robust_rho1));
    s.minimum_robust_radial_curvature =
        std::min(s.minimum_robust_radial_curvature, finiteOrInfinity(l.minimum_robust_radial_curvature));
    s.maximum_linearization_workers = std::max(s.maximum_linearization_workers, l.linearization_workers);
}

}  // namespace

BaSolveResult NativeBackend::solve(const BaProblem& problem, const BaSolveOptions& options) {
    const Clock::time_point total_start = Clock::now();
    BaSolveResult result;
    const int threads = options.num_threads;
    try {
        for (const ParameterBlock& block : problem.parameterBlocks()) {
            result.solved_values.push_back(block.values);
        }
        result.threads_given = threads;
        result.threads_used = 1;
        result.linear_solver_given = baLinearSolverKindName(options.linear_solver);
        result.linear_solver_used = "NATIVE_SPARSE_NORMAL_LDLT";
        result.parameter_block_count = static_cast<std::int32_t>(problem.parameterBlockCount());
        result.residual_count = static_cast<std::int32_t>(summarizeBaProblem(problem).residual_dim);
    } catch (const std::bad_alloc&) {
        RASSERT(false, problem.factorCount(), problem.parameterBlockCount(), threads,
                baLinearSolverKindName(options.linear_solver));
    }
    const auto reject = [&result](std::string message) {
        result.status = BaSolveStatus::Rejected;
        result.message = std::move(message);
        return std::move(result);
    };
    if (std::string issue = validateBaProblem(problem); !issue.empty()) {
        return reject(std::move(issue));
    }
    if (std::string issue = checkSchurCompatibility(problem); !issue.empty()) {
        return reject(std::move(issue));
    }
    if (options.linear_solver != BaLinearSolverKind::SparseSchur) {
        return reject("Native BA supports sparse_schur only");
    }
    if (options.max_iterations <= 0 || threads <= 0 || options.trust_region_strategy != 0) {
        return reject("Unsupported native BA options");
    }

    const ParameterLayout parameter_layout = buildParameterBlockLayout(problem);
    const std::vector<ParameterBlockLayout>& layout = parameter_layout.blocks;
    const std::int32_t total_local_size = parameter_layout.total_local_size;
    result.total_local_size = total_local_size;
    std::size_t free_point_blocks = 0;
    std::int64_t retained_local_size = 0;
    for (std::size_t id = 0; id < layout.size(); ++id) {
        if (layout[id].offset < 0) {
            continue;
        }
        if (problem.parameterBlock(static_cast<ParameterBlockId>(id)).type == ParameterBlockType::PointHomogeneous3D) {
            ++free_point_blocks;
        } else {
            retained_local_size += layout[id].local_size;
        }
    }
    // Eliminating points pays only when something is retained.
    const bool use_point_schur = free_point_blocks > 0 && retained_local_size > 0;
    std::optional<PointSchurLayout> schur_layout;
    if (use_point_schur) {
        schur_layout = buildPointSchurLayout(problem, layout, total_local_size);
    }

    NativeSolveStatistics stats;
    std::optional<StructuredPointSchurPattern> pattern;
    std::uint64_t structured_pattern_bytes = 0;
    std::uint64_t structured_worker_value_bytes = 0;
    const Clock::time_point pattern_start = Clock::now();
    if (use_point_schur) {
        try {
            pattern = buildStructuredPointSchurPattern(problem, layout, *schur_layout, threads);
        } catch (const std::bad_alloc&) {
            RASSERT(false, problem.factorCount(), problem.parameterBlockCount(), total_local_size, retained_local_size,
                    free_point_blocks, threads);
        }
        structured_pattern_bytes = pattern->structured_pattern_bytes;
        structured_worker_value_bytes = pattern->structured_worker_value_bytes;
        RASSERT(structured_pattern_bytes <= std::numeric_limits<std::size_t>::max() - structured_worker_value_bytes,
                structured_pattern_bytes, structured_worker_value_bytes);
    }
    stats.structured_pattern_build_seconds = secondsSince(pattern_start);
    const StructuredPointSchurPattern* active_structured_pattern = pattern ? &*pattern : nullptr;
    const PointSchurLayout* active_schur_layout = schur_layout ? &*schur_layout : nullptr;

    const auto run_linearize = [&](const ParameterValues& values, bool with_derivatives) {
        try {
            LinearizeOptions linearize_options;
            linearize_options.maximum_workers = threads;
            if (with_derivatives) {
                linearize_options.point_schur_layout = active_schur_layout;
                linearize_options.structured_pattern = active_structured_pattern;
            }
            return linearize(problem, values, layout, total_local_size, with_derivatives, linearize_options);
        } catch (const std::bad_alloc&) {
            RASSERT(false, with_derivatives, problem.factorCount(), problem.parameterBlockCount(), total_local_size,
                    threads, structured_pattern_bytes, structured_worker_value_bytes);
        }
        return Linearization();
    };

    double linearization_seconds = 0.0;
    double linear_solver_seconds = 0.0;
    double evaluation_seconds = 0.0;
    double step_application_seconds = 0.0;

    ParameterValues current_values = result.solved_values;
    Clock::time_point phase_start = Clock::now();
    Linearization current_linearization = run_linearize(current_values, true);
    linearization_seconds += secondsSince(phase_start);
    foldFullLinearization(stats, current_linearization);
    stats.maximum_robust_loss_factors = std::max(0, current_linearization.robust_loss_factors);
    stats.maximum_linearization_workers = std::max(1, current_linearization.linearization_workers);

    if (total_local_size <= 0) {
        return reject("Native BA has no active parameters");
    }
    if (!current_linearization.success) {
        return reject("Native BA initial linearization failed: " + current_linearization.failure_message);
    }
    result.initial_cost = current_linearization.cost;

    double radius = 1e4;
    double decrease_factor = 2.0;
    double last_step_norm = 0.0;
    bool converged = false;
    SparseNormalMatrix damped;
    const auto shrink = [&] {
        radius = std::max(radius / decrease_factor, 1e-32);
        decrease_factor *= 2.0;
    };

    for (int k = 0;;) {
        stats.maximum_radius = std::max(stats.maximum_radius, radius);
        RASSERT(use_point_schur == current_linearization.point_schur_normal.has_value() &&
                    (use_point_schur == (active_structured_pattern != nullptr)) &&
                    (use_point_schur ? current_linearization.hessian.rows() == 0
                                     : current_linearization.hessian.rows() == total_local_size),
                k, use_point_schur, current_linearization.point_schur_normal.has_value(),
                current_linearization.hessian.rows(), total_local_size);

        // (H + D / radius) step = -g.
        phase_start = Clock::now();
        Eigen::VectorXd step;
        bool linear_solve_failed = false;
        if (use_point_schur) {
            PointSchurSolveResult schur;
            try {
                schur = solvePointSchur(layout, *schur_layout, *current_linearization.point_schur_normal,
                                        current_linearization.gradient, threads, radius);
            } catch (const std::bad_alloc&) {
                RASSERT(false, k, schur_layout->retained_dimension, schur_layout->point_blocks.size(),
                        total_local_size, threads, structured_pattern_bytes, structured_worker_value_bytes);
            }
            RASSERT(schur.success, k, retained_local_size, free_point_blocks, radius,
                    current_linearization.residual_count, structured_pattern_bytes, structured_worker_value_bytes);
            step = std::move(schur.step);
            ++stats.point_schur_solves;
            if (schur.sparse_retained_solve) {
                ++stats.sparse_retained_solves;
            }
            stats.maximum_retained_dimension = std::max(stats.maximum_retained_dimension, schur.retained_dimension);
            stats.maximum_eliminated_points = std::max(stats.maximum_eliminated_points, schur.eliminated_points);
            stats.maximum_point_schur_workers = std::max(stats.maximum_point_schur_workers, schur.point_workers);
            stats.maximum_point_schur_scratch_bytes =
                std::max(stats.maximum_point_schur_scratch_bytes, schur.scratch_bytes);
            stats.schur_setup_seconds += schur.setup_seconds;
            stats.schur_allocation_seconds += schur.allocation_seconds;
            stats.schur_point_accumulation_seconds += schur.point_accumulation_seconds;
            stats.schur_reduction_seconds += schur.reduction_seconds;
            stats.schur_retained_solve_seconds += schur.retained_solve_seconds;
            stats.schur_back_substitution_seconds += schur.back_substitution_seconds;
        } else {
            stats.damping_seconds =
                dampSparseNormal(damped, current_linearization, total_local_size, radius, stats.damping_seconds);
            RASSERT(damped.rows() == total_local_size, k, damped.rows(), total_local_size);
            Eigen::SimplicialLDLT<SparseNormalMatrix, Eigen::Lower, Eigen::AMDOrdering<int>> ldlt;
            ldlt.compute(damped);
            if (ldlt.info() == Eigen::Success) {
                step = ldlt.solve(-current_linearization.gradient);
                linear_solve_failed = ldlt.info() != Eigen::Success;
            } else {
                linear_solve_failed = true;
            }
        }
        linear_solver_seconds += secondsSince(phase_start);

        bool finished = false;
        if (linear_solve_failed || !step.allFinite()) {
            ++stats.rejected_steps;
            ++stats.rejected_linear_solve;
            shrink();
        } else {
            last_step_norm = step.norm();

            phase_start = Clock::now();
            ParameterValues candidate = current_values;
            for (std::size_t id = 0; id < layout.size(); ++id) {
                if (layout[id].offset < 0) {
                    continue;
                }
                const ParameterBlock& block = problem.parameterBlock(static_cast<ParameterBlockId>(id));
                problem.manifold(block.manifold)
                    .Plus(current_values[id].data(), step.data() + layout[id].offset, candidate[id].data());
            }
            step_application_seconds += secondsSince(phase_start);

            phase_start = Clock::now();
            const Linearization evaluation = run_linearize(candidate, false);
            ++stats.cost_only_evaluations;
            stats.maximum_linearization_workers =
                std::max(stats.maximum_linearization_workers, evaluation.linearization_workers);
            evaluation_seconds += secondsSince(phase_start);

            BaIterationSummary record;
            record.iteration = k;
            record.step_valid = evaluation.success;
            record.cost = current_linearization.cost;
            record.gradient_max_norm = infinityNorm(current_linearization.gradient);
            record.step_norm = last_step_norm;
            record.trust_region_radius = radius;

            const double actual = evaluation.success ? current_linearization.cost - evaluation.cost
                                                     : -std::numeric_limits<double>::infinity();
            const double quadratic =
                use_point_schur ? pointSchurNormalQuadratic(layout, *schur_layout,
                                                            *current_linearization.point_schur_normal, step)
                                : step.dot(current_linearization.hessian.selfadjointView<Eigen::Lower>() * step);
            const double slope = step.size() == 0 ? 0.0 : current_linearization.gradient.dot(step);
            const double predicted = -slope - 0.5 * quadratic;
            double step_quality = -std::numeric_limits<double>::infinity();
            if (predicted > 0.0) {
                step_quality = actual / predicted;
                if (std::abs(step_quality) <= std::numeric_limits<double>::max()) {
                    stats.minimum_step_quality = std::min(stats.minimum_step_quality, step_quality);
                    stats.maximum_step_quality = std::max(stats.maximum_step_quality, step_quality);
                }
            }

            bool accepted = false;
            if (!evaluation.success) {
                ++stats.rejected_invalid_candidate;
            } else if (!(actual > 0.0)) {
                ++stats.rejected_nonpositive_actual_decrease;
            } else if (step_quality <= 0.001) {
                if (predicted > 0.0) {
                    ++stats.rejected_insufficient_quality;
                } else {
                    ++stats.rejected_nonpositive_predicted_decrease;
                }
            } else {
                accepted = true;
            }

            bool append = true;
            if (!accepted) {
                ++stats.rejected_steps;
                shrink();
            } else {
                ++stats.accepted_steps;
                const double old_cost = current_linearization.cost;
                current_values = std::move(candidate);
                current_linearization = Linearization();
                phase_start = Clock::now();
                current_linearization = run_linearize(current_values, true);
                linearization_seconds += secondsSince(phase_start);
                ++stats.full_linearizations;
                foldFullLinearization(stats, current_linearization);
                if (!current_linearization.success) {
                    append = false;
                    finished = true;
                } else {
                    const double change = old_cost - current_linearization.cost;
                    record.step_successful = true;
                    record.cost_change = change;
                    record.relative_decrease = std::abs(old_cost) > 1.0 ? change / std::abs(old_cost) : change;
                    const double cubic = 2.0 * step_quality - 1.0;
                    radius = std::min(radius / std::max(1.0 - cubic * cubic * cubic, 1.0 / 3.0), 1e16);
                    decrease_factor = 2.0;
                    converged = change <= options.function_tolerance * std::max(std::abs(old_cost), 1.0) ||
                                last_step_norm <= options.parameter_tolerance ||
                                infinityNorm(current_linearization.gradient) <= options.gradient_tolerance;
                }
            }
            if (append) {
                result.iteration_records.push_back(record);
            }
            if (converged) {
                finished = true;
            }
        }
        if (finished) {
            break;
        }
        ++k;
        if (k >= options.max_iterations) {
            break;
        }
        stats.minimum_radius = std::min(stats.minimum_radius, radius);
    }
    stats.final_radius = radius;

    RASSERT(stats.accepted_steps + stats.rejected_steps == stats.cost_only_evaluations + stats.rejected_linear_solve &&
                stats.rejected_steps == stats.rejected_linear_solve + stats.rejected_invalid_candidate +
                                            stats.rejected_nonpositive_actual_decrease +
                                            stats.rejected_nonpositive_predicted_decrease +
                                            stats.rejected_insufficient_quality,
            stats.accepted_steps, stats.rejected_steps, stats.cost_only_evaluations, stats.rejected_linear_solve,
            stats.rejected_invalid_candidate, stats.rejected_nonpositive_actual_decrease,
            stats.rejected_nonpositive_predicted_decrease, stats.rejected_insufficient_quality);

    result.solved_values = std::move(current_values);
    result.iterations = static_cast<std::int32_t>(result.iteration_records.size());
    result.final_cost = current_linearization.cost;
    result.final_gradient_max_norm = infinityNorm(current_linearization.gradient);
    result.final_step_norm = last_step_norm;
    result.usable = std::isfinite(result.final_cost) && result.initial_cost >= result.final_cost;
    result.status = converged ? BaSolveStatus::Converged : BaSolveStatus::Stopped;
    result.message = converged ? "Native LM convergence criteria reached" : "Native LM iteration limit reached";
    result.linear_solver_used = stats.point_schur_solves > 0 ? "NATIVE_DENSE_POINT_SCHUR" : "NATIVE_SPARSE_NORMAL_LDLT";
    result.threads_used = std::max(stats.maximum_linearization_workers, stats.maximum_point_schur_workers);
    result.message += nativeSolveReport(current_linearization, stats, active_structured_pattern, problem.factorCount());
    result.total_time_seconds = secondsSince(total_start);
    result.linear_solver_time_seconds = linear_solver_seconds;
    result.residual_evaluation_time_seconds = evaluation_seconds;
    result.jacobian_evaluation_time_seconds = linearization_seconds;
    result.preprocessor_time_seconds = step_application_seconds;
    problem.evaluateResiduals(result);
    return result;
}

}  // namespace kestrivan::algorithms::sfm::ba
