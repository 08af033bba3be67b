#include "algorithms/sfm/ba/backends/ceres/ceres_backend.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <ceres/solver.h>
#include <ceres/types.h>

#include "algorithms/sfm/ba/backends/ceres/ceres_problem_state.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_trial_diagnostics.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

ceres::Solver::Options solverOptions(const CeresProblemState& state, const BaSolveOptions& options) {
    // Everything not set here keeps Ceres's defaults.
    ceres::Solver::Options solver;
    solver.max_num_iterations = options.max_iterations;
    solver.num_threads = std::max(1, options.num_threads);
    solver.use_nonmonotonic_steps = options.allow_uphill_steps;
    solver.function_tolerance = options.function_tolerance;
    solver.gradient_tolerance = options.gradient_tolerance;
    solver.parameter_tolerance = options.parameter_tolerance;
    if (options.trust_region_strategy == 1) {
        solver.trust_region_strategy_type = ceres::DOGLEG;
        solver.dogleg_type = ceres::TRADITIONAL_DOGLEG;
    } else {
        solver.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    }
    switch (options.linear_solver) {
        case BaLinearSolverKind::SparseSchur:
            solver.linear_solver_type = ceres::SPARSE_SCHUR;
            break;
        case BaLinearSolverKind::DenseSchur:
            solver.linear_solver_type = ceres::DENSE_SCHUR;
            break;
        case BaLinearSolverKind::IterativeSchur:
            solver.linear_solver_type = ceres::ITERATIVE_SCHUR;
            solver.preconditioner_type = options.schur_jacobi_diagnostic ? ceres::SCHUR_JACOBI : ceres::JACOBI;
            break;
        case BaLinearSolverKind::DenseQr:
            solver.linear_solver_type = ceres::DENSE_QR;
            break;
        default:
            solver.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
            break;
    }
    solver.dense_linear_algebra_library_type = options.lapack_diagnostic ? ceres::LAPACK : ceres::EIGEN;
    solver.minimizer_progress_to_stdout = options.verbose;
    solver.logging_type = options.verbose ? ceres::PER_MINIMIZER_ITERATION : ceres::SILENT;
    if (state.trial_diagnostics != nullptr) {
        solver.callbacks.push_back(state.trial_diagnostics.get());
    }
    return solver;
}

BaIterationSummary iterationRecord(const ceres::IterationSummary& entry) {
    BaIterationSummary record;
    record.iteration = entry.iteration;
    record.step_valid = entry.step_is_valid;
    record.step_successful = entry.step_is_successful;
    record.cost = entry.cost;
    record.cost_change = entry.cost_change;
    record.gradient_max_norm = entry.gradient_max_norm;
    record.gradient_norm = entry.gradient_norm;
    record.step_norm = entry.step_norm;
    record.relative_decrease = entry.relative_decrease;
    record.trust_region_radius = entry.trust_region_radius;
    record.linear_solver_iterations = entry.linear_solver_iterations;
    record.iteration_seconds = entry.iteration_time_in_seconds;
    record.step_solver_seconds = entry.step_solver_time_in_seconds;
    return record;
}

BaSolveResult rejected(std::string message) {
    BaSolveResult result;
    result.status = BaSolveStatus::Rejected;
    result.message = std::move(message);
    return result;
}

}  // namespace

BaSolveResult runCeresSolve(CeresProblemState& state, const BaProblem& problem, const BaSolveOptions& options) {
    BaSolveResult result;
    const ceres::Solver::Options solver = solverOptions(state, options);
    ceres::Solver::Summary summary;
    try {
        ceres::Solve(solver, state.problem.get(), &summary);
    } catch (const base::rassert::RuntimeAssertError&) {
        // A broken invariant of ours, raised from a cost or manifold: the
        // caller's task boundary handles it.
        throw;
    } catch (const std::exception& error) {
        // Ceres's linear solvers refuse some set-ups (switch values, memory
        // caps, a changed structure) by throwing from inside the solve. The
        // minimiser did not finish, so nothing it left in the working copies
        // is a result.
        result.status = BaSolveStatus::Failed;
        result.usable = false;
        result.message = error.what();
        return result;
    }

    if (summary.termination_type == ceres::FAILURE) {
        result.status = BaSolveStatus::Failed;
    } else if (summary.IsSolutionUsable() && summary.termination_type == ceres::CONVERGENCE) {
        result.status = BaSolveStatus::Converged;
    } else {
        result.status = BaSolveStatus::Stopped;
    }
    result.usable = summary.IsSolutionUsable();
    result.iterations = static_cast<std::int32_t>(summary.iterations.size());
    result.initial_cost = summary.initial_cost;
    result.final_cost = summary.final_cost;
    result.total_time_seconds = summary.total_time_in_seconds;
    result.linear_solver_time_seconds = summary.linear_solver_time_in_seconds;
    result.residual_evaluation_time_seconds = summary.residual_evaluation_time_in_seconds;
    result.jacobian_evaluation_time_seconds = summary.jacobian_evaluation_time_in_seconds;
    result.preprocessor_time_seconds = summary.preprocessor_time_in_seconds;
    result.postprocessor_time_seconds = summary.postprocessor_time_in_seconds;
    result.threads_given = summary.num_threads_given;
    result.threads_used = summary.num_threads_used;
    result.linear_solver_given = ceres::LinearSolverTypeToString(summary.linear_solver_type_given);
    result.linear_solver_used = ceres::LinearSolverTypeToString(summary.linear_solver_type_used);
    result.dense_linear_algebra_library =
        ceres::DenseLinearAlgebraLibraryTypeToString(summary.dense_linear_algebra_library_type);
    result.linear_solver_ordering_given.assign(summary.linear_solver_ordering_given.begin(),
                                               summary.linear_solver_ordering_given.end());
    result.linear_solver_ordering_used.assign(summary.linear_solver_ordering_used.begin(),
                                              summary.linear_solver_ordering_used.end());
    result.schur_structure_given = summary.schur_structure_given;
    result.schur_structure_used = summary.schur_structure_used;
    result.message = summary.message;
    result.iteration_records.reserve(summary.iterations.size());
    for (const ceres::IterationSummary& entry : summary.iterations) {
        result.iteration_records.push_back(iterationRecord(entry));
    }
    if (!result.iteration_records.empty()) {
        result.final_gradient_max_norm = result.iteration_records.back().gradient_max_norm;
        result.final_step_norm = result.iteration_records.back().step_norm;
    }
    result.gauge_fixed = true;
    result.gauge_scale_fixed = false;
    result.gauge_value_a = 0;
    result.gauge_value_b = 0;
    result.gauge_dof = 6;
    result.gauge_description = "fix_first_pose (6 DOF)";
    result.parameter_block_count = static_cast<std::int32_t>(problem.parameterBlockCount());
    result.residual_count = summary.num_residuals;
    if (options.verbose) {
        result.message += "\n" + summary.FullReport();
    }

    result.solved_values.resize(problem.parameterBlockCount());
    for (std::size_t i = 0; i < problem.parameterBlockCount(); ++i) {
        const auto found = state.block_index.find(static_cast<ParameterBlockId>(i));
        if (found != state.block_index.end()) {
            result.solved_values[i] = state.block_values[found->second];
        }
    }
    problem.evaluateResiduals(result);
    return result;
}

CeresBackend::CeresBackend() : state(std::make_unique<CeresProblemState>()) {}

CeresBackend::~CeresBackend() = default;

BaSolveResult CeresBackend::solve(const BaProblem& problem, const BaSolveOptions& options) {
    if (options.lapack_diagnostic && !ceres::IsDenseLinearAlgebraLibraryTypeAvailable(ceres::LAPACK)) {
        return rejected("Requested LAPACK is unavailable in the linked Ceres provider");
    }
    const std::string issues = validateBaProblem(problem);
    if (!issues.empty()) {
        return rejected("BaProblem validation failed: " + issues);
    }
    const std::string error = build(*state, problem, options);
    if (!error.empty()) {
        return rejected("Ceres build failed: " + error);
    }
    return runCeresSolve(*state, problem, options);
}

std::string CeresBackend::name() const { return "CeresBackend (Ceres 2.0.0)"; }

}  // namespace kestrivan::algorithms::sfm::ba
