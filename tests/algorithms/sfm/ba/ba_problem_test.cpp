#include "algorithms/sfm/ba/ba_problem.h"

#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/failed_check.h"
#include "algorithms/sfm/ba/stub_factor.h"
#include "algorithms/sfm/stream_capture.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::failedCheck;
using testing::StubFactor;

const std::array<double, 7> kPose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
const std::array<double, 4> kPoint{0.0, 0.0, 1.0, 1.0};
const std::array<double, 5> kPinhole{500.0, 320.0, 240.0, 0.0, 0.0};
const std::array<double, 13> kFrame{};

ParameterBlockId addPose(BaProblem& problem, bool constant = false) {
    return problem.addParameterBlock(ParameterBlockType::PoseSE3, kNoManifold, kPose.data(), 7, constant, "pose");
}
ParameterBlockId addPoint(BaProblem& problem) {
    return problem.addParameterBlock(ParameterBlockType::PointHomogeneous3D, kNoManifold, kPoint.data(), 4, false,
                                     "point");
}
ParameterBlockId addPinhole(BaProblem& problem) {
    return problem.addParameterBlock(ParameterBlockType::IntrinsicsPinhole, kNoManifold, kPinhole.data(), 5, false,
                                     "camera");
}

std::unique_ptr<Factor> stub(FactorKind kind, int blocks, int residuals = 2) {
    return std::make_unique<StubFactor>(kind, blocks, std::vector<double>(static_cast<std::size_t>(residuals), 0.0));
}

TEST(BaProblem, RecordsTakeTheirPositionsAsIdsAndOwnCopies) {
    BaProblem problem;
    problem.reserve(4, 2, 1);
    const ManifoldId se3 = problem.registerManifold(std::make_unique<SE3Manifold>(), "se3");
    std::array<double, 7> pose{0.5, 0.5, 0.5, 0.5, 1.0, 2.0, 3.0};
    const ParameterBlockId p0 =
        problem.addParameterBlock(ParameterBlockType::PoseSE3, se3, pose.data(), 7, true, "first pose");
    pose[4] = 99.0;
    const ParameterBlockId p1 = addPoint(problem);
    const auto huber = std::make_shared<HuberLoss>(1.0);
    const std::vector<ParameterBlockId> ids{p0, p1};
    const FactorId f0 = problem.addFactor(stub(FactorKind::RigReprojection, 2), ids, huber, "obs");
    const FactorId f1 = problem.addFactor(stub(FactorKind::NormPrior, 1, 1), {p0}, "prior");

    EXPECT_EQ(se3, 0);
    EXPECT_EQ(p0, 0);
    EXPECT_EQ(p1, 1);
    EXPECT_EQ(f0, 0);
    EXPECT_EQ(f1, 1);
    const ParameterBlock& block = problem.parameterBlock(p0);
    EXPECT_EQ(block.id, 0U);
    EXPECT_EQ(block.manifold, se3);
    EXPECT_TRUE(block.constant);
    EXPECT_EQ(block.name, "first pose");
    EXPECT_EQ(block.values, (std::vector<double>{0.5, 0.5, 0.5, 0.5, 1.0, 2.0, 3.0}));
    const FactorEntry& entry = problem.factor(f0);
    EXPECT_EQ(entry.id, 0U);
    EXPECT_EQ(entry.kind, FactorKind::RigReprojection);
    EXPECT_EQ(std::vector<std::uint32_t>(entry.parameters.begin(), entry.parameters.end()),
              (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(entry.loss.get(), huber.get());
    EXPECT_EQ(entry.name, "obs");
    EXPECT_EQ(problem.factor(f1).loss, nullptr);
    EXPECT_EQ(problem.factor(f1).parameters[0], 0U);
    EXPECT_EQ(problem.manifold(se3).describe(), "SE3(quat-right-mult + euclidean T)");
    EXPECT_EQ(problem.manifolds()[0].name, "se3");

    // A moved problem keeps its records; destroying it releases the losses.
    BaProblem moved = std::move(problem);
    EXPECT_EQ(moved.factorCount(), 2U);
    EXPECT_EQ(huber.use_count(), 2);
    { BaProblem gone = std::move(moved); }
    EXPECT_EQ(huber.use_count(), 1);
}

TEST(BaProblem, AddingChecksSizesAndOwnershipAndLeavesTheProblemUnchanged) {
    BaProblem problem;
    addPose(problem);
    const ParameterBlockId point = addPoint(problem);
    problem.addFactor(stub(FactorKind::Reprojection, 1), {point}, "kept");
    int destroyed = 0;
    struct Case {
        std::string label;
        std::function<void()> call;
        std::string condition;
        std::string function;
        std::string operands;
    };
    const std::array<double, 13> thirteen{};
    const std::vector<Case> cases{
        {"pinhole_with_13",
         [&] {
             problem.addParameterBlock(ParameterBlockType::IntrinsicsPinhole, kNoManifold, thirteen.data(), 13, false,
                                       "bad");
         },
         "data_size == gs", "addParameterBlock", "13 5"},
        {"unknown_type_with_values",
         [&] {
             problem.addParameterBlock(static_cast<ParameterBlockType>(7), kNoManifold, thirteen.data(), 2, false,
                                       "bad");
         },
         "data_size == gs", "addParameterBlock", "2 0"},
        {"five_ids",
         [&] {
             problem.addFactor(std::make_unique<StubFactor>(FactorKind::Reprojection, 5, std::vector<double>{0.0},
                                                            true, &destroyed),
                               {0, 1, 0, 1, 0}, "five");
         },
         "values.size() <= kInlineCapacity", "assign", "5 4"},
        {"null_factor", [&] { problem.addFactor(nullptr, {0}, "null"); }, "implementation != nullptr", "addFactor",
         ""},
        {"null_manifold", [&] { problem.registerManifold(nullptr, "null"); }, "manifold != nullptr",
         "registerManifold", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto failed = failedCheck(c.call);
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->condition, c.condition);
        EXPECT_EQ(failed->function, c.function);
        EXPECT_EQ(failed->operands, c.operands);
        EXPECT_EQ(failed->file, "source/algorithms/sfm/ba/ba_problem.cpp");
        EXPECT_EQ(problem.parameterBlockCount(), 2U);
        EXPECT_EQ(problem.factorCount(), 1U);
        EXPECT_EQ(problem.manifoldCount(), 0U);
    }
    // The rejected factor was destroyed, not leaked.
    EXPECT_EQ(destroyed, 1);
    // Four ids fit; an unknown type takes no values.
    EXPECT_EQ(problem.addFactor(stub(FactorKind::Reprojection, 4), {0, 1, 0, 1}, "four"), 1);
    EXPECT_EQ(problem.addParameterBlock(static_cast<ParameterBlockType>(7), kNoManifold, nullptr, 0, false, "odd"), 2);
    EXPECT_TRUE(problem.parameterBlock(2).values.empty());
}

TEST(BaProblem, AccessorsTestIdsAsUnsignedValues) {
    BaProblem problem;
    addPose(problem);
    addPoint(problem);
    problem.registerManifold(std::make_unique<EuclideanManifold>(3), "e3");
    problem.addFactor(stub(FactorKind::Reprojection, 1), {0}, "f");
    const BaProblem& view = problem;
    EXPECT_EQ(problem.parameterBlock(1).id, 1U);
    struct Case {
        std::string label;
        std::function<void()> call;
        std::string condition;
        std::string operands;
    };
    const std::string block_condition = "id < static_cast<ParameterBlockId>(param_blocks_.size())";
    const std::string factor_condition = "id < static_cast<FactorId>(factors_.size())";
    const std::string manifold_condition = "id < static_cast<ManifoldId>(manifolds_.size())";
    const std::vector<Case> cases{
        {"block_count", [&] { problem.parameterBlock(2); }, block_condition, "2 2"},
        {"block_negative", [&] { view.parameterBlock(-1); }, block_condition, "-1 2"},
        {"factor_count", [&] { view.factor(1); }, factor_condition, "1 1"},
        {"factor_negative", [&] { problem.factor(-7); }, factor_condition, "-7 1"},
        {"manifold_count", [&] { problem.manifold(1); }, manifold_condition, "1 1"},
        {"manifold_none", [&] { view.manifold(kNoManifold); }, manifold_condition, "-1 1"},
        {"id_list", [&] { view.factor(0).parameters[1]; }, "index < size_", "1 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto failed = failedCheck(c.call);
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->condition, c.condition);
        EXPECT_EQ(failed->operands, c.operands);
    }
    EXPECT_EQ(failedCheck([&] { view.factor(0).parameters[1]; })->function, "operator[]");
    EXPECT_EQ(failedCheck([&] { view.parameterBlock(5); })->function, "parameterBlock");
}

struct ValidationCase {
    std::string label;
    std::function<void(BaProblem&)> build;
    std::string validation;
    std::string schur;
};

TEST(BaProblem, ValidationAndSchurTexts) {
    const std::vector<ValidationCase> cases{
        {"empty", [](BaProblem&) {}, "", ""},
        {"sound",
         [](BaProblem& p) {
             const ParameterBlockId pose = addPose(p);
             const ParameterBlockId point = addPoint(p);
             const ParameterBlockId camera = addPinhole(p);
             p.addFactor(stub(FactorKind::Reprojection, 3), {pose, point, camera}, "obs");
             p.addParameterBlock(static_cast<ParameterBlockType>(7), kNoManifold, nullptr, 0, false, "unknown");
         },
         "", ""},
        {"invalid_reference_and_short_pose",
         [](BaProblem& p) {
             for (int i = 0; i < 10; ++i) {
                 addPose(p);
             }
             for (int i = 0; i < 3; ++i) {
                 p.addFactor(stub(FactorKind::FocalPrior, 1, 1), {i}, "prior");
             }
             p.addFactor(stub(FactorKind::Reprojection, 2), {2, 17}, "obs");
             p.parameterBlock(5).values.pop_back();
         },
         "Factor 3 references invalid param 17; Param 5 type=PoseSE3 has data_size=6 expected=7; ", ""},
        {"negative_reference",
         [](BaProblem& p) { p.addFactor(stub(FactorKind::Reprojection, 1), {-1}, "obs"); },
         "Factor 0 references invalid param 4294967295; ", ""},
        {"every_bad_reference_in_list_order",
         [](BaProblem& p) {
             addPoint(p);
             p.addFactor(stub(FactorKind::Reprojection, 3), {4, 0, 1}, "obs");
         },
         "Factor 0 references invalid param 4; Factor 0 references invalid param 1; ", ""},
        {"grown_blocks_of_each_type",
         [](BaProblem& p) {
             addPoint(p);
             p.addParameterBlock(ParameterBlockType::IntrinsicsMetashapeFrame, kNoManifold, kFrame.data(), 13, false,
                                 "frame");
             p.addParameterBlock(static_cast<ParameterBlockType>(9), kNoManifold, nullptr, 0, false, "unknown");
             p.parameterBlock(0).values.push_back(1.0);
             p.parameterBlock(1).values.clear();
             p.parameterBlock(2).values.push_back(1.0);
         },
         "Param 0 type=PointHomogeneous3D has data_size=5 expected=4; "
         "Param 1 type=IntrinsicsMetashapeFrame has data_size=0 expected=13; "
         "Param 2 type=Unknown has data_size=1 expected=0; ",
         ""},
        {"same_point_twice",
         [](BaProblem& p) {
             const ParameterBlockId point = addPoint(p);
             p.addFactor(stub(FactorKind::Reprojection, 2), {point, point}, "obs");
         },
         "", "Schur violation: 1 factor(s) couple two point blocks (not Schur-compatible). "},
        {"two_coupling_factors_and_one_sound",
         [](BaProblem& p) {
             const ParameterBlockId a = addPoint(p);
             const ParameterBlockId b = addPoint(p);
             const ParameterBlockId pose = addPose(p);
             p.addFactor(stub(FactorKind::Reprojection, 2), {a, b}, "ab");
             p.addFactor(stub(FactorKind::Reprojection, 2), {pose, a}, "pose_a");
             p.addFactor(stub(FactorKind::NormPrior, 3), {b, pose, a}, "b_a");
         },
         "", "Schur violation: 2 factor(s) couple two point blocks (not Schur-compatible). "},
        {"invalid_reference_is_no_point",
         [](BaProblem& p) {
             const ParameterBlockId a = addPoint(p);
             p.addFactor(stub(FactorKind::Reprojection, 2), {a, 8}, "obs");
         },
         "Factor 0 references invalid param 8; ", ""},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.label);
        BaProblem problem;
        c.build(problem);
        EXPECT_EQ(validateBaProblem(problem), c.validation);
        EXPECT_EQ(checkSchurCompatibility(problem), c.schur);
    }
}

std::string loggedSummary(const BaProblem& problem) {
    sfm::testing::StreamCapture capture(std::cout);
    logBaProblemSummary(problem);
    return capture.text();
}

TEST(BaProblem, SummaryCountsAndLogLines) {
    BaProblem empty;
    EXPECT_EQ(loggedSummary(empty),
              "[ba-problem] poses=0 points=0 intrinsics=0 constant=0 factors=0 (repr=0 priors=0) residual_dim=0 "
              "manifolds=0\n");

    BaProblem problem;
    problem.registerManifold(std::make_unique<SE3Manifold>(), "pose");
    problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "point");
    problem.registerManifold(std::make_unique<EuclideanManifold>(5), "camera");
    const ParameterBlockId poses[2] = {addPose(problem, true), addPose(problem)};
    const ParameterBlockId camera = addPinhole(problem);
    for (int i = 0; i < 3; ++i) {
        const ParameterBlockId point = addPoint(problem);
        for (const ParameterBlockId pose : poses) {
            problem.addFactor(std::make_unique<ReprojectionFactor>(1.0, 2.0, 1.0), {pose, point, camera}, "obs");
        }
    }
    EXPECT_EQ(loggedSummary(problem),
              "[ba-problem] poses=2 points=3 intrinsics=1 constant=1 factors=6 (repr=6 priors=0) residual_dim=12 "
              "manifolds=3\n");

    // Priors, the other reprojection kinds and a frame block; then both
    // kinds of issue, validation first.
    problem.addParameterBlock(ParameterBlockType::IntrinsicsMetashapeFrame, kNoManifold, kFrame.data(), 13, true,
                              "frame");
    problem.addParameterBlock(static_cast<ParameterBlockType>(7), kNoManifold, nullptr, 0, true, "unknown");
    problem.addFactor(std::make_unique<DistortionStickyPriorFactor>(0.1), {camera}, "sticky");
    problem.addFactor(stub(FactorKind::MetashapeReprojection, 3, 2), {poses[0], 3, 7}, "frame obs");
    problem.addFactor(stub(FactorKind::RigReprojection, 4, 2), {poses[0], poses[1], 4, 7}, "rig obs");
    problem.addFactor(stub(FactorKind::NormPrior, 2, 1), {poses[0], 3}, "baseline");
    const BaProblemSummary summary = summarizeBaProblem(problem);
    EXPECT_EQ(summary.poses, 2U);
    EXPECT_EQ(summary.points, 3U);
    EXPECT_EQ(summary.intrinsics, 2U);
    EXPECT_EQ(summary.constant, 3U);
    EXPECT_EQ(summary.factors, 10U);
    EXPECT_EQ(summary.reprojection, 8U);
    EXPECT_EQ(summary.priors, 2U);
    EXPECT_EQ(summary.residual_dim, 19U);
    EXPECT_TRUE(summary.issues.empty());

    problem.addFactor(stub(FactorKind::Reprojection, 3), {poses[1], 3, 4}, "two points");
    problem.addFactor(stub(FactorKind::Reprojection, 2), {poses[1], 40}, "dangling");
    EXPECT_EQ(loggedSummary(problem),
              "[ba-problem] poses=2 points=3 intrinsics=2 constant=3 factors=12 (repr=10 priors=2) residual_dim=23 "
              "manifolds=3\n"
              "[ba-problem] validation issues: Factor 11 references invalid param 40;  Schur violation: 1 factor(s) "
              "couple two point blocks (not Schur-compatible). \n");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
