#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ceres/autodiff_cost_function.h>
#include <ceres/problem.h>

#include "algorithms/sfm/ba/backends/ceres/ceres_adapters.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_fixed_frame_analytic.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_frame_functors.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_problem_state.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_trial_diagnostics.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/rig_reprojection_factor.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using ceres_backend::CeresEuclideanPointChart;
using ceres_backend::CeresFactorAdapter;
using ceres_backend::CeresFixedFrameAnalyticCost;
using ceres_backend::CeresFrameAnalyticCost;
using ceres_backend::CeresLossAdapter;
using ceres_backend::CeresManifoldAdapter;
using ceres_backend::CeresMetashapeFixedIntrinsicsReprojectionFunctor;
using ceres_backend::CeresMetashapeReprojectionFunctor;
using ceres_backend::CeresRigReprojectionFunctor;
using ceres_backend::CeresTrialDiagnostics;

constexpr const char* kLightweightSwitch = "KESTRIVAN_CERES_FRAME_LIGHTWEIGHT";
constexpr const char* kConsistentInvalidJacobianSwitch = "KESTRIVAN_CERES_FRAME_CONSISTENT_INVALID_JACOBIAN";
constexpr const char* kSignedDepthSwitch = "KESTRIVAN_CERES_FRAME_SIGNED_DEPTH_PROOF";
constexpr const char* kPointChartSwitch = "KESTRIVAN_CERES_POINT_EUCLIDEAN_CHART";
constexpr const char* kTrialDiagnosticsSwitch = "KESTRIVAN_CERES_TRIAL_DIAGNOSTICS";

// One environment switch: exactly "0" or "1" when set; anything else (the
// empty text, "true", "01") is refused rather than guessed at.
struct Switch {
    bool set = false;
    bool on = false;
    bool valid = true;
};

Switch readSwitch(const char* name, bool when_absent) {
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return {false, when_absent, true};
    }
    const std::string value(text);
    if (value == "0" || value == "1") {
        return {true, value == "1", true};
    }
    return {true, false, false};
}

std::string badSwitch(const char* name) { return std::string(name) + " must be 0 or 1"; }

bool isHomogeneousPointManifold(const BaProblem& problem, ManifoldId id) {
    return dynamic_cast<const HomogeneousPoint3DManifold*>(&problem.manifold(id)) != nullptr;
}

// The chart moves a point by its Euclidean position, so every homogeneous
// point block must have one and be stored normalised.
std::string checkPointChartBlocks(const BaProblem& problem) {
    for (const ParameterBlock& block : problem.parameterBlocks()) {
        if (block.manifold == kNoManifold || !isHomogeneousPointManifold(problem, block.manifold)) {
            continue;
        }
        if (block.type != ParameterBlockType::PointHomogeneous3D || block.values.size() != 4U ||
            !std::isfinite(block.values[3]) || block.values[3] == 0.0) {
            return "Euclidean point chart requires finite non-infinite homogeneous point blocks";
        }
        const double x = block.values[0];
        const double y = block.values[1];
        const double z = block.values[2];
        const double w = block.values[3];
        const double norm2 = x * x + y * y + z * z + w * w;
        if (!std::isfinite(norm2) || std::abs(norm2 - 1.0) > 1e-10 || !std::isfinite(x / w) ||
            !std::isfinite(y / w) || !std::isfinite(z / w)) {
            return "Euclidean point chart requires normalized homogeneous storage and finite XYZ; block=" +
                   std::to_string(block.id);
        }
    }
    return {};
}

// The Ceres cost of a frame-camera observation: analytic for the frame
// kind, automatic differentiation for the fisheyes; over pose and point only
// when the intrinsics are constant.
struct FrameFlags {
    bool lightweight = false;
    bool consistent_invalid_jacobian = true;
    bool signed_depth = false;
};

ceres::CostFunction* metashapeCost(const MetashapeReprojectionFactor& factor,
                                   bool constant_intrinsics,
                                   const double* intrinsics,
                                   const FrameFlags& flags,
                                   std::uint64_t& variable_frame_factors) {
    const double sigma_pixels = 1.0 / factor.weight();
    const std::int32_t kind = factor.projectionKind();
    const bool fisheye = kind == 1 || kind == 2;
    if (!constant_intrinsics) {
        if (fisheye) {
            return new ceres::AutoDiffCostFunction<CeresMetashapeReprojectionFunctor, 2, 7, 4, 13>(
                new CeresMetashapeReprojectionFunctor(factor.observedX(), factor.observedY(), sigma_pixels,
                                                      factor.width(), factor.height(), kind));
        }
        ++variable_frame_factors;
        return new CeresFrameAnalyticCost(factor.observedX(), factor.observedY(), sigma_pixels, factor.width(),
                                          factor.height(), flags.lightweight, flags.consistent_invalid_jacobian,
                                          flags.signed_depth);
    }
    if (fisheye) {
        // The functor copies the 13 values now; its evaluations read no block.
        return new ceres::AutoDiffCostFunction<CeresMetashapeFixedIntrinsicsReprojectionFunctor, 2, 7, 4>(
            new CeresMetashapeFixedIntrinsicsReprojectionFunctor(factor.observedX(), factor.observedY(), sigma_pixels,
                                                                 factor.width(), factor.height(), intrinsics, kind));
    }
    return new CeresFixedFrameAnalyticCost(factor.observedX(), factor.observedY(), factor.weight(), factor.width(),
                                           factor.height(), intrinsics, flags.signed_depth);
}

// Ceres aborts the process when a residual block's parameter sizes differ
// from its cost's or name one block twice. Both are faults of the caller
// that built the problem; they reach it as a runtime check instead, with the
// cost released first (the problem does not own it yet).
void checkResidualBlock(const ceres::CostFunction& cost,
                        const std::vector<double*>& parameters,
                        const std::vector<std::int32_t>& registered_sizes,
                        std::uint32_t factor) {
    const std::vector<std::int32_t>& sizes = cost.parameter_block_sizes();
    bool sizes_match = sizes.size() == parameters.size();
    bool distinct = true;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        sizes_match = sizes_match && sizes[i] == registered_sizes[i];
        for (std::size_t j = 0; j < i; ++j) {
            distinct = distinct && parameters[i] != parameters[j];
        }
    }
    if (sizes_match && distinct) {
        return;
    }
    delete &cost;
    RASSERT(sizes_match && distinct, factor, sizes_match, distinct);
}

}  // namespace

CeresProblemState::CeresProblemState() : problem(std::make_unique<ceres::Problem>()) {}

CeresProblemState::~CeresProblemState() = default;

std::string build(CeresProblemState& state, const BaProblem& problem, const BaSolveOptions& options) {
    // Switches and checks first: a refusal up to here leaves the state as it
    // was.
    const Switch lightweight = readSwitch(kLightweightSwitch, false);
    if (!lightweight.valid) {
        return badSwitch(kLightweightSwitch);
    }
    const Switch consistent = readSwitch(kConsistentInvalidJacobianSwitch, true);
    if (!consistent.valid) {
        return badSwitch(kConsistentInvalidJacobianSwitch);
    }
    {
        SfmLogLine line(std::cerr);
        line << "[ceres-frame-invalid-jacobian] enabled=" << consistent.on
             << " policy=constant_fallback_zero_derivative production_default=1 seed=2391\n";
    }
    const Switch signed_depth = readSwitch(kSignedDepthSwitch, false);
    if (!signed_depth.valid) {
        return badSwitch(kSignedDepthSwitch);
    }
    if (signed_depth.on && !consistent.on) {
        return "Signed-depth proof requires the consistent-invalid-Jacobian diagnostic";
    }
    if (signed_depth.set) {
        SfmLogLine line(std::cerr);
        line << "[ceres-frame-signed-depth] enabled=" << signed_depth.on
             << " proof_fix=allow_negative_world_z canonical_geometry_and_visibility=unchanged"
             << " production_compatible=0 seed=2391\n";
    }
    const Switch chart_switch = readSwitch(kPointChartSwitch, options.euclidean_point_chart);
    if (!chart_switch.valid) {
        return badSwitch(kPointChartSwitch);
    }
    const bool chart = chart_switch.on;
    if (chart) {
        std::string chart_error = checkPointChartBlocks(problem);
        if (!chart_error.empty()) {
            return chart_error;
        }
    }
    {
        SfmLogLine line(std::cerr);
        line << "[ceres-point-chart] euclidean=" << chart
             << " global_storage=unchanged_normalized_homogeneous local=finite_world_xyz"
             << " residual_domain=unchanged owner_requested=" << options.euclidean_point_chart
             << " environment_override=" << chart_switch.set << " seed=2391\n";
    }
    const Switch trial = readSwitch(kTrialDiagnosticsSwitch, false);
    if (!trial.valid) {
        return badSwitch(kTrialDiagnosticsSwitch);
    }
    if (trial.on) {
        for (const FactorEntry& entry : problem.factors()) {
            if (dynamic_cast<const MetashapeReprojectionFactor*>(entry.implementation.get()) == nullptr) {
                return "Trial diagnostics support only canonical central reprojection factors";
            }
        }
    }
    const FrameFlags flags{lightweight.on, consistent.on, signed_depth.on};

    // Reset: the old problem refers to the old adapters, copies and
    // observer, so it goes first.
    state.problem = std::make_unique<ceres::Problem>();
    state.trial_diagnostics.reset();
    state.manifold_adapters.clear();

    if (trial.on) {
        state.trial_diagnostics = std::make_unique<CeresTrialDiagnostics>(problem.factorCount());
        SfmLogLine line(std::cerr);
        line << "[ceres-trial-config] enabled=1 factors=" << static_cast<std::uint64_t>(problem.factorCount())
             << " state=actual_trial costs=actual_registered serial_observer=1 diagnostic_only=1"
             << " timing_authority=none seed=2391\n";
    }
    ceres::Problem::Options problem_options;
    problem_options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
    problem_options.loss_function_ownership = ceres::TAKE_OWNERSHIP;
    problem_options.local_parameterization_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problem_options.evaluation_callback = state.trial_diagnostics.get();
    state.problem = std::make_unique<ceres::Problem>(problem_options);
    ceres::Problem& ceres_problem = *state.problem;

    state.block_index.clear();
    state.block_values.clear();
    state.block_index.reserve(problem.parameterBlockCount());
    state.block_values.reserve(problem.parameterBlockCount());
    state.manifold_adapters.reserve(problem.manifoldCount());

    for (const ManifoldEntry& entry : problem.manifolds()) {
        const ManifoldId id = static_cast<ManifoldId>(entry.id);
        if (chart && isHomogeneousPointManifold(problem, id)) {
            state.manifold_adapters.push_back(std::make_unique<CeresEuclideanPointChart>());
        } else {
            state.manifold_adapters.push_back(std::make_unique<CeresManifoldAdapter>(*entry.manifold));
        }
    }

    for (const ParameterBlock& block : problem.parameterBlocks()) {
        state.block_index.emplace(static_cast<ParameterBlockId>(block.id),
                                  static_cast<std::uint32_t>(state.block_values.size()));
        state.block_values.push_back(block.values);
        std::vector<double>& copy = state.block_values.back();
        const int size = static_cast<int>(copy.size());
        if (block.manifold == kNoManifold) {
            ceres_problem.AddParameterBlock(copy.data(), size);
        } else {
            const ManifoldId manifold = block.manifold;
            const std::size_t adapters = state.manifold_adapters.size();
            RASSERT(static_cast<std::size_t>(manifold) < adapters, manifold, adapters);
            ceres::LocalParameterization* adapter = state.manifold_adapters[static_cast<std::size_t>(manifold)].get();
            // Ceres aborts the process on a parameterization of another
            // size; a broken problem must reach the caller as a check.
            const int global_size = adapter->GlobalSize();
            RASSERT(global_size == size, block.id, global_size, size);
            ceres_problem.AddParameterBlock(copy.data(), size, adapter);
        }
        if (block.constant) {
            ceres_problem.SetParameterBlockConstant(copy.data());
        }
    }

    std::unordered_map<const LossFunction*, CeresLossAdapter*> loss_adapters;
    std::uint64_t variable_frame_factors = 0;
    for (const FactorEntry& entry : problem.factors()) {
        const std::string id = std::to_string(entry.id);
        const Factor* factor = entry.implementation.get();
        if (factor == nullptr) {
            return "Factor " + id + " has null implementation";
        }
        std::vector<double*> parameters;
        std::vector<std::int32_t> sizes;
        parameters.reserve(entry.parameters.size());
        sizes.reserve(entry.parameters.size());
        for (const std::uint32_t parameter : entry.parameters) {
            const auto found = state.block_index.find(static_cast<ParameterBlockId>(parameter));
            if (found == state.block_index.end()) {
                return "Factor " + id + " references unknown parameter block " + std::to_string(parameter);
            }
            std::vector<double>& copy = state.block_values[found->second];
            parameters.push_back(copy.data());
            sizes.push_back(static_cast<std::int32_t>(copy.size()));
        }

        ceres::CostFunction* cost = nullptr;
        const MetashapeReprojectionFactor* metashape = nullptr;
        if (entry.kind == FactorKind::MetashapeReprojection) {
            metashape = dynamic_cast<const MetashapeReprojectionFactor*>(factor);
            if (metashape == nullptr) {
                return "Factor " + id + " is MetashapeReprojection but cannot cast";
            }
            if (entry.parameters.size() != 3U) {
                return "MetashapeReprojection factor " + id + " must have pose, point, and intrinsics blocks";
            }
            const bool constant_intrinsics =
                problem.parameterBlock(static_cast<ParameterBlockId>(entry.parameters[2])).constant;
            cost = metashapeCost(*metashape, constant_intrinsics, parameters[2], flags, variable_frame_factors);
            if (constant_intrinsics) {
                // The constant block stays registered; no residual reads it.
                parameters.resize(2);
            }
        } else if (entry.kind == FactorKind::RigReprojection) {
            const auto* rig = dynamic_cast<const RigReprojectionFactor*>(factor);
            if (rig == nullptr) {
                return "Factor " + id + " is RigReprojection but cannot cast";
            }
            if (entry.parameters.size() != 4U) {
                return "RigReprojection factor " + id + " must have capture, role, point, and intrinsics blocks";
            }
            cost = new ceres::AutoDiffCostFunction<CeresRigReprojectionFunctor, 2, 7, 7, 4, 13>(
                new CeresRigReprojectionFunctor(rig->observedX(), rig->observedY(), 1.0 / rig->weight(), rig->width(),
                                                rig->height(), rig->projectionKind()));
        } else {
            cost = new CeresFactorAdapter(*factor, sizes);
        }

        checkResidualBlock(*cost, parameters, sizes, entry.id);

        CeresLossAdapter* loss = nullptr;
        if (entry.loss != nullptr) {
            const auto found = loss_adapters.find(entry.loss.get());
            if (found != loss_adapters.end()) {
                loss = found->second;
            } else {
                // The Ceres problem owns it; one adapter serves every factor
                // that shares the loss object.
                loss = new CeresLossAdapter(*entry.loss);
                const auto inserted = loss_adapters.emplace(entry.loss.get(), loss);
                RASSERT(inserted.second, entry.id);
            }
        }
        ceres_problem.AddResidualBlock(cost, loss, parameters);

        if (state.trial_diagnostics != nullptr) {
            // Every factor is a frame reprojection here (checked above), so
            // its three blocks all have working copies.
            const std::uint32_t ids[3] = {entry.parameters[0], entry.parameters[1], entry.parameters[2]};
            const auto copy = [&state](std::uint32_t block) -> const double* {
                return state.block_values[state.block_index.at(static_cast<ParameterBlockId>(block))].data();
            };
            state.trial_diagnostics->add(entry.id, metashape, cost, loss, ids, copy(ids[0]), copy(ids[1]),
                                         copy(ids[2]), parameters);
        }
    }

    if (lightweight.set) {
        SfmLogLine line(std::cerr);
        line << "[ceres-frame-evaluator] lightweight=" << lightweight.on
             << " variable_frame_factors=" << variable_frame_factors
             << " equations=shared_unchanged fixed_and_fisheye_policy=unchanged diagnostic_only=1\n";
    }
    return {};
}

}  // namespace kestrivan::algorithms::sfm::ba
