#include "algorithms/sfm/ba/backends/native/native_backend.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "algorithms/sfm/ba/failed_check.h"
#include "algorithms/sfm/ba/native/native_problem_builder.h"
#include "algorithms/sfm/ba/native/one_thread_team.h"
#include "algorithms/sfm/ba/native/synthetic_bundle.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::makeSyntheticBundle;
using testing::NativeProblemBuilder;
using testing::SyntheticBundle;

BaSolveOptions nativeOptions(int threads = 1) {
    BaSolveOptions options;
    options.backend = BaBackendKind::Native;
    options.num_threads = threads;
    options.max_iterations = 50;
    options.function_tolerance = 1e-12;
    options.gradient_tolerance = 1e-10;
    options.parameter_tolerance = 1e-10;
    return options;
}

// Moves every free pose by ~1 cm / 0.3 degrees and every point by ~2 cm.
void perturb(SyntheticBundle& bundle, std::uint64_t seed, bool poses = true) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (std::size_t c = 2; poses && c < bundle.poses.size(); ++c) {
        std::vector<double>& v = bundle.problem.parameterBlock(bundle.poses[c]).values;
        const Eigen::Quaterniond q(v[0], v[1], v[2], v[3]);
        const Eigen::Vector3d axis = Eigen::Vector3d(noise(rng), noise(rng), noise(rng)).normalized();
        const Eigen::Quaterniond moved = (Eigen::AngleAxisd(0.005, axis) * q).normalized();
        v[0] = moved.w();
        v[1] = moved.x();
        v[2] = moved.y();
        v[3] = moved.z();
        for (int i = 4; i < 7; ++i) {
            v[static_cast<std::size_t>(i)] += 0.01 * noise(rng);
        }
    }
    for (const ParameterBlockId p : bundle.points) {
        std::vector<double>& v = bundle.problem.parameterBlock(p).values;
        for (int i = 0; i < 3; ++i) {
            v[static_cast<std::size_t>(i)] += 0.02 * noise(rng);
        }
    }
}

double pointDistance(const std::vector<double>& a, const std::vector<double>& b) {
    const Eigen::Vector3d x = Eigen::Vector3d(a[0], a[1], a[2]) / a[3];
    const Eigen::Vector3d y = Eigen::Vector3d(b[0], b[1], b[2]) / b[3];
    return (x - y).norm();
}

TEST(NativeBackend, RefusesRequestsItCannotServe) {
    struct Case {
        std::string label;
        int max_iterations;
        int threads;
        BaLinearSolverKind kind;
        int strategy;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no iterations", 0, 1, BaLinearSolverKind::SparseSchur, 0, "Unsupported native BA options"},
        {"no iterations, other kind", 0, 1, BaLinearSolverKind::IterativeSchur, 0,
         "Native BA supports sparse_schur only"},
        {"dogleg", 10, 1, BaLinearSolverKind::SparseSchur, 1, "Unsupported native BA options"},
        {"no threads", 10, 0, BaLinearSolverKind::SparseSchur, 0, "Unsupported native BA options"},
    };
    SyntheticBundle bundle = makeSyntheticBundle(3, 4, 0.5, false);
    for (const Case& c : cases) {
        BaSolveOptions options = nativeOptions();
        options.max_iterations = c.max_iterations;
        options.num_threads = c.threads;
        options.linear_solver = c.kind;
        options.trust_region_strategy = c.strategy;
        const BaSolveResult result = NativeBackend().solve(bundle.problem, options);
        EXPECT_EQ(result.status, BaSolveStatus::Rejected) << c.label;
        EXPECT_EQ(result.message, c.message) << c.label;
        EXPECT_EQ(result.solved_values.size(), bundle.problem.parameterBlockCount()) << c.label;
    }

    NativeProblemBuilder b;
    const ParameterBlockId p = b.pose(true);
    b.factor({p});
    const BaSolveResult none = NativeBackend().solve(b.problem, nativeOptions());
    EXPECT_EQ(none.status, BaSolveStatus::Rejected);
    EXPECT_EQ(none.message, "Native BA has no active parameters");
    EXPECT_EQ(NativeBackend().name(), "KestrivanNativeLM");
}

TEST(NativeBackend, PerturbedBundleConvergesBackOnBothPaths) {
    struct Case {
        bool fixed_cameras;  // every pose and the intrinsics constant: the sparse path
        const char* solver;
    };
    for (const Case& c : {Case{false, "NATIVE_DENSE_POINT_SCHUR"}, Case{true, "NATIVE_SPARSE_NORMAL_LDLT"}}) {
        SyntheticBundle bundle = makeSyntheticBundle(5, 8, 0.0, !c.fixed_cameras);
        if (c.fixed_cameras) {
            for (const ParameterBlockId pose : bundle.poses) {
                bundle.problem.parameterBlock(pose).constant = true;
            }
        }
        perturb(bundle, 11, !c.fixed_cameras);
        const std::vector<std::vector<double>> start = testing::blockValues(bundle.problem);
        const BaSolveResult result = NativeBackend().solve(bundle.problem, nativeOptions(3));
        ASSERT_EQ(result.status, BaSolveStatus::Converged) << result.message;
        EXPECT_TRUE(result.usable);
        EXPECT_EQ(result.linear_solver_used, c.solver);
        EXPECT_LT(result.final_cost, 1e-12);
        EXPECT_GT(result.initial_cost, 1.0);
        EXPECT_EQ(testing::blockValues(bundle.problem), start);  // the problem is only read

        // Noise-free observations: the truth is the optimum, and two fixed
        // poses pin the gauge.
        for (std::size_t c2 = 2; c2 < bundle.poses.size(); ++c2) {
            const auto id = static_cast<std::size_t>(bundle.poses[c2]);
            for (int i = 4; i < 7; ++i) {
                EXPECT_NEAR(result.solved_values[id][static_cast<std::size_t>(i)],
                            bundle.truth[id][static_cast<std::size_t>(i)], 1e-6);
            }
        }
        for (const ParameterBlockId p : bundle.points) {
            const auto id = static_cast<std::size_t>(p);
            EXPECT_LT(pointDistance(result.solved_values[id], bundle.truth[id]), 1e-6);
        }

        // Costs never rise, and each accepted step lowers the next one.
        double previous = result.initial_cost;
        bool last_accepted = false;
        for (const BaIterationSummary& record : result.iteration_records) {
            if (last_accepted) {
                EXPECT_LT(record.cost, previous);
            } else {
                EXPECT_LE(record.cost, previous);
            }
            if (record.step_successful) {
                EXPECT_GT(record.cost_change, 0.0);
            }
            previous = record.cost;
            last_accepted = record.step_successful;
        }
        EXPECT_LT(result.final_cost, previous);
        EXPECT_NE(result.message.find("; robust_curvature_policy=rho1_only_diagnostic; point_schur_solves="),
                  std::string::npos);
        EXPECT_NE(result.message.find(c.fixed_cameras ? "direct_worker_structured_normal=0"
                                                      : "direct_worker_structured_normal=1"),
                  std::string::npos);
        EXPECT_NE(result.message.find("; minimum_robust_rho1=-1.000000; minimum_robust_radial_curvature=-1.000000"),
                  std::string::npos);
    }
}

TEST(NativeBackend, ResultsDependOnTheThreadCountOnlyThroughSummationOrder) {
    SyntheticBundle bundle = makeSyntheticBundle(5, 8, 0.5, true);
    perturb(bundle, 5);
    std::vector<BaSolveResult> results;
    for (const int threads : {1, 3, 8}) {
        results.push_back(NativeBackend().solve(bundle.problem, nativeOptions(threads)));
        ASSERT_TRUE(results.back().usable);
    }
    // Noisy observations: one optimum, reached by every worker count.
    for (std::size_t r = 1; r < results.size(); ++r) {
        EXPECT_NEAR(results[r].final_cost, results[0].final_cost, 1e-9 * results[0].final_cost);
        for (std::size_t id = 0; id < results[0].solved_values.size(); ++id) {
            for (std::size_t i = 0; i < results[0].solved_values[id].size(); ++i) {
                EXPECT_NEAR(results[r].solved_values[id][i], results[0].solved_values[id][i], 1e-7);
            }
        }
    }
    // For one requested count, fewer granted threads change nothing.
    BaSolveResult granted_one;
    testing::runWithOneThreadPerRegion([&] { granted_one = NativeBackend().solve(bundle.problem, nativeOptions(8)); });
    EXPECT_EQ(granted_one.solved_values, results[2].solved_values);
    EXPECT_EQ(granted_one.final_cost, results[2].final_cost);
    EXPECT_EQ(granted_one.iterations, results[2].iterations);
    EXPECT_EQ(granted_one.threads_used, 1);
}

TEST(NativeBackend, OneIterationRunsAndReportsItsSteps) {
    SyntheticBundle bundle = makeSyntheticBundle(4, 6, 0.5, false);
    for (const ParameterBlockId pose : bundle.poses) {
        bundle.problem.parameterBlock(pose).constant = true;
    }
    perturb(bundle, 3, false);
    BaSolveOptions options = nativeOptions();
    options.max_iterations = 1;
    options.parameter_tolerance = 1e3;  // any accepted step converges
    const BaSolveResult result = NativeBackend().solve(bundle.problem, options);
    ASSERT_EQ(result.iteration_records.size(), 1U);
    EXPECT_EQ(result.status, BaSolveStatus::Converged);
    const std::string& m = result.message;
    EXPECT_EQ(m.rfind("Native LM convergence criteria reached; one_sided_derivatives=0;", 0), 0U) << m;
    for (const char* item : {"; full_linearizations=2;", "; cost_only_evaluations=1;", "; accepted_steps=1;",
                             "; rejected_steps=0;", "; minimum_evaluated_trust_region_radius=10000.000000;",
                             "; maximum_evaluated_trust_region_radius=10000.000000;", "; point_schur_solves=0;",
                             "; sparse_fallback_solves=0;", "; structured_pattern_bytes=0;",
                             "; point_clique_pair_products_per_factor=0.000000;",
                             "; structured_memory_cap_bytes=0; structured_topology_exact_sized=1; "
                             "point_bearing_representation=mandatory_structured_point_schur; "
                             "allocation_failure_policy=rassert_no_representation_fallback;"}) {
        EXPECT_NE(m.find(item), std::string::npos) << item;
    }
    std::size_t items = 0;
    for (std::size_t at = m.find("; "); at != std::string::npos; at = m.find("; ", at + 1)) {
        ++items;
    }
    EXPECT_EQ(items, 68U);
    EXPECT_GE(result.total_time_seconds, 0.0);
    EXPECT_EQ(result.postprocessor_time_seconds, -1.0);
    EXPECT_GE(result.reprojection_cost, 0.0);
}

TEST(NativeBackend, RejectionsShrinkTheRadiusFasterEachTime) {
    // A constant residual: zero gradient, zero step, no decrease, so every
    // candidate is rejected.
    NativeProblemBuilder b;
    const ParameterBlockId p = b.pose();
    b.problem.addFactor(
        std::make_unique<testing::StubFactor>(FactorKind::FocalPrior, 1, std::vector<double>{1.0, 2.0}), {p},
        nullptr, "flat");
    struct Case {
        int iterations;
        std::vector<double> radii;  // of the first records
        double last_radius;
    };
    for (const Case& c : {Case{4, {1e4, 5e3, 1250.0, 156.25}, 156.25}, Case{20, {1e4, 5e3}, 1e-32}}) {
        BaSolveOptions options = nativeOptions();
        options.max_iterations = c.iterations;
        const BaSolveResult result = NativeBackend().solve(b.problem, options);
        EXPECT_EQ(result.status, BaSolveStatus::Stopped);
        EXPECT_EQ(result.message.rfind("Native LM iteration limit reached; ", 0), 0U);
        ASSERT_EQ(result.iteration_records.size(), static_cast<std::size_t>(c.iterations));
        for (std::size_t i = 0; i < c.radii.size(); ++i) {
            EXPECT_EQ(result.iteration_records[i].trust_region_radius, c.radii[i]) << i;
            EXPECT_FALSE(result.iteration_records[i].step_successful);
        }
        EXPECT_EQ(result.iteration_records.back().trust_region_radius, c.last_radius);
        EXPECT_NE(result.message.find("; rejected_nonpositive_actual_decrease=" + std::to_string(c.iterations) + ";"),
                  std::string::npos);
        EXPECT_NE(result.message.find("; minimum_finite_step_quality=-1.000000; maximum_finite_step_quality=-1.000000;"),
                  std::string::npos);
        EXPECT_TRUE(result.usable);  // nothing moved, nothing got worse
        EXPECT_EQ(result.final_cost, 2.5);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
