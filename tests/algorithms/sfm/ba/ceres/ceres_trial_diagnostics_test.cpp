#include "algorithms/sfm/ba/backends/ceres/ceres_trial_diagnostics.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "algorithms/sfm/ba/backends/ceres/ceres_adapters.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_fixed_frame_analytic.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_frame_functors.h"
#include "algorithms/sfm/ba/failed_check.h"
#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/staged_ba.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::ba::ceres_backend {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using Block = std::vector<double>;
using MetashapeCost = ceres::AutoDiffCostFunction<CeresMetashapeReprojectionFunctor, 2, 7, 4, 13>;

// Standard error while alive goes to a string: the lines under test, kept out
// of the test log.
class CapturedStandardError {
public:
    CapturedStandardError() : previous_(std::cerr.rdbuf(text_.rdbuf())) {}
    ~CapturedStandardError() { std::cerr.rdbuf(previous_); }
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

    // Every whole line so far, without its newline; a text that does not end
    // in a newline fails the test.
    std::vector<std::string> lines() const {
        const std::string text = text_.str();
        EXPECT_TRUE(text.empty() || text.back() == '\n');
        std::vector<std::string> result;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }
    std::vector<std::string> linesWithTag(const std::string& tag) const {
        std::vector<std::string> result;
        for (const std::string& line : lines()) {
            if (line.rfind(tag + " ", 0) == 0) {
                result.push_back(line);
            }
        }
        return result;
    }
    void clear() { text_.str(""); }

private:
    std::ostringstream text_;
    std::streambuf* previous_;
};

// key=value fields of a line after its tag, and their keys in order.
std::map<std::string, std::string> fieldsOf(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::istringstream in(line);
    std::string word;
    in >> word;  // the tag
    while (in >> word) {
        const std::size_t equals = word.find('=');
        fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return fields;
}

std::vector<std::string> keysOf(const std::string& line) {
    std::vector<std::string> keys;
    std::istringstream in(line);
    std::string word;
    in >> word;
    while (in >> word) {
        keys.push_back(word.substr(0, word.find('=')));
    }
    return keys;
}

double number(const std::map<std::string, std::string>& fields, const std::string& key) {
    return std::stod(fields.at(key));
}

const std::vector<std::string> kSummaryKeys{
    "evaluation",      "jacobians",          "factors",
    "has_accepted",    "cost",               "accepted_cost",
    "delta",           "regular_delta",      "domain_crossing_delta",
    "invalid",         "became_invalid",     "became_valid",
    "crossing_invalid_z", "crossing_invalid_radius", "crossing_w_sign_flip",
    "nonfinite",       "diagnostic_only",    "timing_authority",
    "seed"};
const std::vector<std::string> kCrossingKeys{"evaluation", "factor",      "pose",       "point",
                                             "intrinsics", "delta",       "became_invalid", "bad_z",
                                             "bad_radius", "w_sign_flip", "w_before",   "w_after"};
const std::vector<std::string> kFactorKeys{"evaluation", "factor",    "pose",     "point",   "intrinsics",
                                           "before",     "after",     "valid_before", "valid_after",
                                           "r2_before",  "r2_after",  "z_before", "z_after", "w"};
const std::vector<std::string> kStepKeys{"iteration",  "evaluation",        "accepted", "valid",
                                         "cost",       "observed_cost",     "cost_change",
                                         "relative_decrease", "radius",     "step_norm", "gradient_max"};

ceres::IterationSummary successfulStep(bool successful = true) {
    ceres::IterationSummary summary;
    summary.step_is_valid = true;
    summary.step_is_successful = successful;
    return summary;
}

// Hand-driven rows: an identity camera at the origin (camera point = point)
// with working copies the test moves between evaluations.
struct HandRow {
    std::unique_ptr<MetashapeReprojectionFactor> factor;
    std::unique_ptr<ceres::CostFunction> cost;
    Block pose{1, 0, 0, 0, 0, 0, 0};
    Block point;
    Block intrinsics;
};

std::unique_ptr<HandRow> handRow(int kind, const Block& point, double sigma = 1.0) {
    auto row = std::make_unique<HandRow>();
    row->point = point;
    row->intrinsics = kind == 0 ? Block{300, 2, -1, 0, 0, -0.05, 0.01, 0, 0, 0, 0, 0, 0}
                                : Block{180, 2, -1, 0, 0, 0.01, 0, 0, 0, 0, 0, 0, 0};
    row->factor = std::make_unique<MetashapeReprojectionFactor>(kind, 150.0, 110.0, sigma, 320.0, 240.0);
    if (kind == 0) {
        row->cost = std::make_unique<CeresFrameAnalyticCost>(150.0, 110.0, sigma, 320.0, 240.0, false, true, false);
    } else {
        row->cost = std::make_unique<MetashapeCost>(
            new CeresMetashapeReprojectionFunctor(150.0, 110.0, sigma, 320.0, 240.0, kind));
    }
    return row;
}

void addRow(CeresTrialDiagnostics& diagnostics, std::uint32_t index, HandRow& row,
            const ceres::LossFunction* loss = nullptr) {
    const std::array<std::uint32_t, 3> ids{10 + 3 * index, 11 + 3 * index, 12 + 3 * index};
    const std::array<double*, 3> registered{row.pose.data(), row.point.data(), row.intrinsics.data()};
    diagnostics.add(index, row.factor.get(), row.cost.get(), loss, ids, row.pose.data(), row.point.data(),
                    row.intrinsics.data(), registered);
}

TEST(CeresTrialDiagnostics, NoRowsWriteOnlyTheSummary) {
    CeresTrialDiagnostics diagnostics(0);
    CapturedStandardError captured;
    diagnostics.PrepareForEvaluation(false, true);
    EXPECT_EQ(captured.lines(),
              (std::vector<std::string>{
                  "[ceres-trial] evaluation=1 jacobians=0 factors=0 has_accepted=0 cost=0 accepted_cost=0 delta=0 "
                  "regular_delta=0 domain_crossing_delta=0 invalid=0 became_invalid=0 became_valid=0 "
                  "crossing_invalid_z=0 crossing_invalid_radius=0 crossing_w_sign_flip=0 nonfinite=0 "
                  "diagnostic_only=1 timing_authority=none seed=2391"}));
    captured.clear();
    ceres::IterationSummary summary;
    summary.iteration = 3;
    summary.step_is_valid = true;
    summary.step_is_successful = true;
    summary.cost = 1.5;
    summary.cost_change = 0.25;
    summary.relative_decrease = 0.5;
    summary.trust_region_radius = 10000.0;
    summary.step_norm = 0.125;
    summary.gradient_max_norm = 0.1;
    EXPECT_EQ(diagnostics(summary), ceres::SOLVER_CONTINUE);
    EXPECT_EQ(captured.lines(),
              (std::vector<std::string>{
                  "[ceres-trial-step] iteration=3 evaluation=1 accepted=1 valid=1 cost=1.5 observed_cost=0 "
                  "cost_change=0.25 relative_decrease=0.5 radius=10000 step_norm=0.125 "
                  "gradient_max=0.10000000000000001"}));
}

TEST(CeresTrialDiagnostics, EvaluatesOnlyNewPointsAfterTheFirstCall) {
    std::unique_ptr<HandRow> row = handRow(0, {0.3, -0.2, 2.0, 1.0});
    CeresTrialDiagnostics diagnostics(1);
    addRow(diagnostics, 0, *row);
    CapturedStandardError captured;
    diagnostics.PrepareForEvaluation(true, false);  // the first call always counts
    diagnostics.PrepareForEvaluation(true, false);
    diagnostics.PrepareForEvaluation(false, false);
    diagnostics.PrepareForEvaluation(false, true);
    const std::vector<std::string> summaries = captured.linesWithTag("[ceres-trial]");
    ASSERT_EQ(summaries.size(), 2U);
    EXPECT_EQ(fieldsOf(summaries[0]).at("evaluation"), "1");
    EXPECT_EQ(fieldsOf(summaries[0]).at("jacobians"), "1");
    EXPECT_EQ(fieldsOf(summaries[1]).at("evaluation"), "2");
    EXPECT_EQ(fieldsOf(summaries[1]).at("jacobians"), "0");
    EXPECT_EQ(keysOf(summaries[0]), kSummaryKeys);

    // The row's cost is Ceres's: half the squared residual norm.
    double residuals[2];
    const double* parameters[3] = {row->pose.data(), row->point.data(), row->intrinsics.data()};
    ASSERT_TRUE(row->cost->Evaluate(parameters, residuals, nullptr));
    const double expected = 0.5 * (residuals[0] * residuals[0] + residuals[1] * residuals[1]);
    EXPECT_DOUBLE_EQ(number(fieldsOf(summaries[1]), "cost"), expected);
    // Before any accepted step: no ranking, delta is the whole cost.
    EXPECT_EQ(fieldsOf(summaries[1]).at("has_accepted"), "0");
    EXPECT_DOUBLE_EQ(number(fieldsOf(summaries[1]), "delta"), expected);
    EXPECT_TRUE(captured.linesWithTag("[ceres-trial-factor]").empty());
}

// One row goes from an accepted state to a trial state; its crossing line
// and the summary's counts.
TEST(CeresTrialDiagnostics, DomainCrossings) {
    const Block ahead{0.3, -0.2, 2.0, 1.0};
    struct Case {
        std::string label;
        int kind;
        Block accepted_point;
        Block trial_point;
        double trial_focal;  // 0: unchanged
        bool crossing;
        std::string became_invalid;
        std::string bad_z;
        std::string bad_radius;
        std::string w_sign_flip;
    };
    const std::vector<Case> cases{
        {"pinhole point moves behind the camera", 0, ahead, {0.3, -0.2, -2.0, 1.0}, 0.0, true, "1", "1", "0", "0"},
        {"pinhole point beyond radius 2", 0, ahead, {6.0, 0.5, 2.0, 1.0}, 0.0, true, "1", "0", "1", "0"},
        {"fisheye pixel turns non-finite in front", 1, ahead, ahead, kInf, true, "1", "0", "0", "0"},
        {"point becomes valid again", 0, {0.3, -0.2, -2.0, 1.0}, ahead, 0.0, true, "0", "0", "0", "0"},
        {"W turns negative", 0, ahead, {0.3, -0.2, 2.0, -1.0}, 0.0, true, "1", "1", "0", "1"},
        {"W turns zero", 0, ahead, {0.3, -0.2, 2.0, 0.0}, 0.0, true, "1", "0", "0", "0"},
        {"moving in front of the camera", 0, ahead, {0.31, -0.2, 2.0, 1.0}, 0.0, false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<HandRow> row = handRow(c.kind, c.accepted_point);
        CeresTrialDiagnostics diagnostics(1);
        addRow(diagnostics, 0, *row);
        CapturedStandardError captured;
        diagnostics.PrepareForEvaluation(false, true);
        diagnostics(successfulStep());
        const double accepted_cost = number(fieldsOf(captured.linesWithTag("[ceres-trial]").back()), "cost");
        captured.clear();
        row->point = c.trial_point;
        if (c.trial_focal != 0.0) {
            row->intrinsics[0] = c.trial_focal;
        }
        diagnostics.PrepareForEvaluation(false, true);
        const std::vector<std::string> crossings = captured.linesWithTag("[ceres-domain-crossing]");
        const std::map<std::string, std::string> summary = fieldsOf(captured.linesWithTag("[ceres-trial]").at(0));
        EXPECT_EQ(summary.at("has_accepted"), "1");
        EXPECT_DOUBLE_EQ(number(summary, "accepted_cost"), accepted_cost);
        if (!c.crossing) {
            EXPECT_TRUE(crossings.empty());
            EXPECT_DOUBLE_EQ(number(summary, "regular_delta"), number(summary, "delta"));
            continue;
        }
        ASSERT_EQ(crossings.size(), 1U);
        EXPECT_EQ(keysOf(crossings[0]), kCrossingKeys);
        const std::map<std::string, std::string> crossing = fieldsOf(crossings[0]);
        EXPECT_EQ(crossing.at("evaluation"), "2");
        EXPECT_EQ(crossing.at("factor"), "0");
        EXPECT_EQ(crossing.at("pose"), "10");
        EXPECT_EQ(crossing.at("point"), "11");
        EXPECT_EQ(crossing.at("intrinsics"), "12");
        EXPECT_EQ(crossing.at("became_invalid"), c.became_invalid);
        EXPECT_EQ(crossing.at("bad_z"), c.bad_z);
        EXPECT_EQ(crossing.at("bad_radius"), c.bad_radius);
        EXPECT_EQ(crossing.at("w_sign_flip"), c.w_sign_flip);
        EXPECT_EQ(summary.at("became_invalid"), c.became_invalid);
        EXPECT_EQ(summary.at("became_valid"), c.became_invalid == "1" ? "0" : "1");
        EXPECT_EQ(summary.at("invalid"), c.became_invalid);
        EXPECT_EQ(summary.at("crossing_invalid_z"), c.bad_z);
        EXPECT_EQ(summary.at("crossing_invalid_radius"), c.bad_radius);
        EXPECT_EQ(summary.at("crossing_w_sign_flip"), c.w_sign_flip);
        EXPECT_EQ(summary.at("regular_delta"), "0");
        EXPECT_EQ(crossing.at("delta"), summary.at("domain_crossing_delta"));
        // The crossing row is ranked too.
        ASSERT_EQ(captured.linesWithTag("[ceres-trial-factor]").size(), 1U);
    }
}

TEST(CeresTrialDiagnostics, RanksTheTenLargestCostChangesEarlierRowsFirst) {
    // Twelve equal observations; row 5 weighs four times as much, so its
    // cost moves four times as far.
    std::vector<std::unique_ptr<HandRow>> rows;
    CeresTrialDiagnostics diagnostics(12);
    for (std::uint32_t r = 0; r < 12; ++r) {
        rows.push_back(handRow(0, {0.3, -0.2, 2.0, 1.0}, r == 5 ? 0.5 : 1.0));
        addRow(diagnostics, r, *rows.back());
    }
    CapturedStandardError captured;
    diagnostics.PrepareForEvaluation(false, true);
    diagnostics(successfulStep());
    captured.clear();
    for (auto& row : rows) {
        row->point[0] = 0.35;
    }
    diagnostics.PrepareForEvaluation(false, true);
    const std::vector<std::string> ranked = captured.linesWithTag("[ceres-trial-factor]");
    ASSERT_EQ(ranked.size(), 10U);
    const std::vector<std::string> expected_order{"5", "0", "1", "2", "3", "4", "6", "7", "8", "9"};
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        EXPECT_EQ(keysOf(ranked[i]), kFactorKeys);
        const std::map<std::string, std::string> fields = fieldsOf(ranked[i]);
        EXPECT_EQ(fields.at("factor"), expected_order[i]) << i;
        EXPECT_EQ(fields.at("valid_before"), "1");
        EXPECT_EQ(fields.at("valid_after"), "1");
        EXPECT_EQ(fields.at("z_before"), "2");
        EXPECT_EQ(fields.at("w"), "1");
        EXPECT_NE(fields.at("before"), fields.at("after"));
    }
    const std::map<std::string, std::string> first = fieldsOf(ranked[0]);
    const std::map<std::string, std::string> second = fieldsOf(ranked[1]);
    EXPECT_NEAR(number(first, "after") - number(first, "before"),
                4.0 * (number(second, "after") - number(second, "before")), 1e-9);
    EXPECT_DOUBLE_EQ(number(second, "r2_before"), 0.3 * 0.3 / 4.0 + 0.2 * 0.2 / 4.0);
}

TEST(CeresTrialDiagnostics, AnUnsuccessfulStepKeepsTheAcceptedState) {
    std::unique_ptr<HandRow> row = handRow(0, {0.3, -0.2, 2.0, 1.0});
    const ceres::HuberLoss loss(2.0);
    CeresTrialDiagnostics diagnostics(1);
    addRow(diagnostics, 0, *row, &loss);
    CapturedStandardError captured;
    diagnostics.PrepareForEvaluation(false, true);
    diagnostics(successfulStep());
    const double accepted = number(fieldsOf(captured.linesWithTag("[ceres-trial]").back()), "cost");
    // The loss's cost: half of rho of the squared residual norm.
    double residuals[2];
    const double* parameters[3] = {row->pose.data(), row->point.data(), row->intrinsics.data()};
    ASSERT_TRUE(row->cost->Evaluate(parameters, residuals, nullptr));
    double rho[3];
    loss.Evaluate(residuals[0] * residuals[0] + residuals[1] * residuals[1], rho);
    EXPECT_DOUBLE_EQ(accepted, 0.5 * rho[0]);

    // A rejected trial behind the camera, then another trial: both compare
    // with the state accepted first.
    row->point = {0.3, -0.2, -2.0, 1.0};
    diagnostics.PrepareForEvaluation(false, true);
    diagnostics(successfulStep(false));
    captured.clear();
    row->point = {0.3, -0.2, -3.0, 1.0};
    diagnostics.PrepareForEvaluation(false, true);
    const std::map<std::string, std::string> summary = fieldsOf(captured.linesWithTag("[ceres-trial]").at(0));
    EXPECT_DOUBLE_EQ(number(summary, "accepted_cost"), accepted);
    EXPECT_EQ(summary.at("became_invalid"), "1");
    const std::map<std::string, std::string> ranked = fieldsOf(captured.linesWithTag("[ceres-trial-factor]").at(0));
    EXPECT_DOUBLE_EQ(number(ranked, "before"), accepted);
    EXPECT_EQ(ranked.at("valid_before"), "1");
    EXPECT_EQ(ranked.at("z_before"), "2");
    EXPECT_EQ(ranked.at("z_after"), "-3");
}

TEST(CeresTrialDiagnostics, AddChecksItsRow) {
    std::unique_ptr<HandRow> row = handRow(0, {0.3, -0.2, 2.0, 1.0});
    CeresTrialDiagnostics diagnostics(1);
    const std::array<std::uint32_t, 3> ids{1, 2, 3};
    const std::array<double*, 3> three{row->pose.data(), row->point.data(), row->intrinsics.data()};
    const auto add = [&](const MetashapeReprojectionFactor* factor, const ceres::CostFunction* cost,
                         std::span<const std::uint32_t> id_list, std::span<double* const> registered) {
        return [&diagnostics, &row, factor, cost, id_list, registered] {
            diagnostics.add(7, factor, cost, nullptr, id_list, row->pose.data(), row->point.data(),
                            row->intrinsics.data(), registered);
        };
    };
    const std::string condition =
        "factor != nullptr && cost != nullptr && ids.size() == 3U && (registered_parameters.size() == 2U || "
        "registered_parameters.size() == 3U)";
    testing::expectFailedChecks(
        {
            {"no factor", add(nullptr, row->cost.get(), ids, three), condition, "add", "7 3 3"},
            {"no cost", add(row->factor.get(), nullptr, ids, three), condition, "add", "7 3 3"},
            {"two ids", add(row->factor.get(), row->cost.get(), std::span(ids).first(2), three), condition, "add",
             "7 2 3"},
            {"one parameter", add(row->factor.get(), row->cost.get(), ids, std::span(three).first(1)), condition,
             "add", "7 3 1"},
        },
        "source/algorithms/sfm/ba/backends/ceres/ceres_trial_diagnostics.cpp");
    // Two registered parameters (constant intrinsics) are fine.
    diagnostics.add(7, row->factor.get(), row->cost.get(), nullptr, ids, row->pose.data(), row->point.data(),
                    row->intrinsics.data(), std::span(three).first(2));
}

// A small bundle adjustment of the synthetic scene on Ceres with the
// observer installed: perturbed points and poses, the first pose and the
// intrinsics constant, half the observations under a Huber loss.
struct SmallSolve {
    std::vector<Block> poses;
    std::vector<Block> points;
    Block intrinsics;
    std::vector<std::unique_ptr<MetashapeReprojectionFactor>> factors;
    ceres::Solver::Summary summary;
};

void runSmallSolve(SmallSolve& solve, bool observe) {
    test_support::SceneOptions options;
    options.seed = 17;
    options.cameras = 3;
    options.points_per_face = 8;
    options.pixel_noise_sigma = 0.3;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const test_support::SceneCamera& first = scene.cameras.front();
    solve.intrinsics = {first.focal_px, first.cx - first.width * 0.5, first.cy - first.height * 0.5,
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t c = 0; c < scene.cameras.size(); ++c) {
        const test_support::SceneCamera& camera = scene.cameras[c];
        const std::array<double, 4> q = test_support::cameraToWorldQuaternion(camera);
        RegisteredCamera registered;
        registered.pose = {q[0], q[1], q[2], q[3], camera.centre.x + (c == 0 ? 0.0 : 0.03),
                           camera.centre.y - (c == 0 ? 0.0 : 0.02), camera.centre.z};
        const BaPoseBlock block = registeredCameraToBaPose(registered, 1);
        solve.poses.emplace_back(block.values.begin(), block.values.end());
    }
    for (std::size_t p = 0; p < scene.points.size(); ++p) {
        const test_support::Vec3& x = scene.points[p].position;
        const double offset = 0.04 * (static_cast<double>(p % 5) - 2.0);
        Block point{x.x + offset, x.y - offset, x.z + 0.5 * offset, 1.0};
        const double norm = std::sqrt(point[0] * point[0] + point[1] * point[1] + point[2] * point[2] + 1.0);
        for (double& value : point) {
            value /= norm;
        }
        solve.points.push_back(point);
    }

    // Everything the problem borrows outlives it.
    const SE3Manifold pose_manifold;
    CeresManifoldAdapter pose_parameterization(pose_manifold);
    CeresEuclideanPointChart point_chart;
    const HuberLoss huber(2.0);
    CeresLossAdapter loss(huber);
    CeresTrialDiagnostics diagnostics(scene.observations.size());
    ceres::Problem::Options problem_options;
    problem_options.local_parameterization_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problem_options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problem_options.evaluation_callback = observe ? &diagnostics : nullptr;
    ceres::Problem problem(problem_options);
    problem.AddParameterBlock(solve.intrinsics.data(), 13);
    problem.SetParameterBlockConstant(solve.intrinsics.data());
    for (Block& pose : solve.poses) {
        problem.AddParameterBlock(pose.data(), 7, &pose_parameterization);
    }
    problem.SetParameterBlockConstant(solve.poses.front().data());
    for (Block& point : solve.points) {
        problem.AddParameterBlock(point.data(), 4, &point_chart);
    }
    for (std::size_t i = 0; i < scene.observations.size(); ++i) {
        const test_support::SceneObservation& o = scene.observations[i];
        const test_support::SceneCamera& camera = scene.cameras[static_cast<std::size_t>(o.camera)];
        solve.factors.push_back(
            std::make_unique<MetashapeReprojectionFactor>(0, o.x, o.y, 0.5, camera.width, camera.height));
        const MetashapeReprojectionFactor& factor = *solve.factors.back();
        auto* cost = new CeresFixedFrameAnalyticCost(o.x, o.y, factor.weight(), camera.width, camera.height,
                                                     solve.intrinsics.data(), false);
        Block& pose = solve.poses[static_cast<std::size_t>(o.camera)];
        Block& point = solve.points[static_cast<std::size_t>(o.point)];
        const ceres::LossFunction* row_loss = i % 2 == 0 ? &loss : nullptr;
        const std::vector<double*> registered{pose.data(), point.data()};
        problem.AddResidualBlock(cost, i % 2 == 0 ? &loss : nullptr, registered);
        const std::array<std::uint32_t, 3> ids{static_cast<std::uint32_t>(o.camera),
                                               static_cast<std::uint32_t>(100 + o.point), 99};
        diagnostics.add(static_cast<std::uint32_t>(i), &factor, cost, row_loss, ids, pose.data(), point.data(),
                        solve.intrinsics.data(), registered);
    }
    ceres::Solver::Options solver_options;
    solver_options.max_num_iterations = 6;
    solver_options.num_threads = 1;
    solver_options.linear_solver_type = ceres::DENSE_SCHUR;
    if (observe) {
        solver_options.callbacks.push_back(&diagnostics);
    }
    ceres::Solve(solver_options, &problem, &solve.summary);
}

TEST(CeresTrialDiagnostics, ObservesASmallSolveWithoutChangingIt) {
    SmallSolve plain;
    runSmallSolve(plain, false);
    SmallSolve observed;
    CapturedStandardError captured;
    runSmallSolve(observed, true);
    ASSERT_TRUE(observed.summary.IsSolutionUsable()) << observed.summary.BriefReport();
    EXPECT_LT(observed.summary.final_cost, observed.summary.initial_cost);

    // The solve itself is the same with and without the observer.
    EXPECT_EQ(observed.summary.iterations.size(), plain.summary.iterations.size());
    EXPECT_EQ(observed.poses, plain.poses);
    EXPECT_EQ(observed.points, plain.points);

    const std::vector<std::string> summaries = captured.linesWithTag("[ceres-trial]");
    const std::vector<std::string> steps = captured.linesWithTag("[ceres-trial-step]");
    const std::vector<std::string> ranked = captured.linesWithTag("[ceres-trial-factor]");
    ASSERT_FALSE(summaries.empty());
    EXPECT_EQ(steps.size(), observed.summary.iterations.size());
    EXPECT_FALSE(ranked.empty());
    EXPECT_LE(ranked.size(), 10U * summaries.size());
    for (const std::string& line : summaries) {
        EXPECT_EQ(keysOf(line), kSummaryKeys);
        EXPECT_EQ(fieldsOf(line).at("factors"), std::to_string(observed.factors.size()));
    }
    for (const std::string& line : steps) {
        EXPECT_EQ(keysOf(line), kStepKeys);
    }
    for (const std::string& line : ranked) {
        EXPECT_EQ(keysOf(line), kFactorKeys);
    }
    // The first evaluation is Ceres's initial cost; each iteration line
    // carries the cost of the evaluation before it.
    const std::map<std::string, std::string> first = fieldsOf(summaries.front());
    EXPECT_EQ(first.at("has_accepted"), "0");
    EXPECT_NEAR(number(first, "cost"), observed.summary.initial_cost, 1e-9 * observed.summary.initial_cost);
    EXPECT_EQ(fieldsOf(steps.front()).at("iteration"), "0");
    EXPECT_NEAR(number(fieldsOf(steps.back()), "cost"), observed.summary.final_cost,
                1e-9 * observed.summary.initial_cost);
    EXPECT_EQ(fieldsOf(summaries.back()).at("has_accepted"), "1");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba::ceres_backend
