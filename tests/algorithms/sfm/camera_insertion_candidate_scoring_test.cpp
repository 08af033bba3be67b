#include "algorithms/sfm/camera_insertion_candidate_scoring.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/camera_insertion_bundle_proposal.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "base/rassert/rassert.h"
#include "insertion_scene_support.h"
#include "rassert_capture.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

namespace ts = test_support;
using testing::failedCondition;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CameraInsertionCandidateScoringTest, InitializerJobsAllRunAndKeepTheFirstStoredFailure) {
    ts::SceneOptions options;
    options.seed = 57;
    options.pixel_noise_sigma = 0.3;
    options.outlier_fraction = 0.0;
    const ts::SyntheticScene s = ts::makeSyntheticScene(options);
    const CameraInsertionCalibrationState calibrations = testing::sceneCalibrations(s);
    const std::vector<RegisteredCamera> registered = testing::registeredWithout(s, 3);

    CameraInsertionSelectionResult result;
    result.candidates.resize(3);
    result.candidates[1].image_id = 3;
    result.candidates[1].evidence = testing::sceneEvidence(s, calibrations, 3, 0);
    result.candidates[1].initializers.resize(7);  // stale: replaced by the job
    // Jobs 0 and 2 name candidates that do not exist; job 1 is real.
    const std::vector<std::size_t> initializer_jobs = {9, 1, 8};
    const CameraInsertionInitializerConfig config;

    // Job 0 holds back until job 2 has failed, so job 2's failure is the
    // first one stored although its index is higher.
    std::atomic<bool> job2_failed{false};
    std::atomic<int> ran{0};
    const auto job = [&](std::size_t j) {
        ++ran;
        if (j == 0) {
            while (!job2_failed.load()) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        try {
            runCameraInsertionInitializerJob(j, initializer_jobs, result, registered, calibrations, config);
        } catch (...) {
            if (j == 2) {
                job2_failed = true;
            }
            throw;
        }
    };
    try {
        runIndexedCandidateJobs(initializer_jobs.size(), 2, job);
        FAIL() << "no failure reached the caller";
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "candidate_index < result.candidates.size()");
        EXPECT_EQ(error.message(), "8 3");  // job 2's candidate index, not job 0's 9
    }
    EXPECT_EQ(ran.load(), 3);
    ASSERT_EQ(result.candidates[1].initializers.size(), 2U);
    EXPECT_EQ(result.candidates[1].initializers[0].kind, CameraInsertionInitializerKind::MetricPnp);
    EXPECT_TRUE(result.candidates[1].initializers[0].available) << result.candidates[1].initializers[0].reason;
    EXPECT_TRUE(result.candidates[0].initializers.empty());
    EXPECT_TRUE(result.candidates[2].initializers.empty());

    EXPECT_EQ(failedCondition([&] {
                  runCameraInsertionInitializerJob(3, initializer_jobs, result, registered, calibrations, config);
              }),
              "job < initializer_jobs.size()");
}

struct BearingSpec {
    bool available = true;
    std::int32_t anchors = 2;
    std::int32_t cluster = 2;
    std::int32_t support = 100;
    double p95 = 0.01;
};

struct MetricSpec {
    bool available = true;
    std::int32_t support = 50;
    std::int32_t input_tracks = 60;
};

CameraInsertionCandidate shortlistCandidate(std::int32_t image_id,
                                            std::int32_t rank,
                                            const BearingSpec& bearing,
                                            const MetricSpec& metric,
                                            std::int32_t existing_points = 10) {
    CameraInsertionCandidate c;
    c.image_id = image_id;
    c.initializer_screened = true;
    c.initializer_screen_rank = rank;
    c.evidence.valid = true;
    c.evidence.existing_points = existing_points;
    CameraInsertionInitializer& m = c.initializers.emplace_back();
    m.kind = CameraInsertionInitializerKind::MetricPnp;
    m.available = metric.available;
    m.support = metric.support;
    m.input_tracks = metric.input_tracks;
    CameraInsertionInitializer& b = c.initializers.emplace_back();
    b.kind = CameraInsertionInitializerKind::MultiEdgeBearing;
    b.available = bearing.available;
    b.anchors = bearing.anchors;
    b.rotation_cluster = bearing.cluster;
    b.support = bearing.support;
    b.line_p95 = bearing.p95;
    return c;
}

TEST(CameraInsertionCandidateScoringTest, ShortlistPickers) {
    CameraInsertionSelectionConfig config;
    config.maximum_initializer_candidates = 4;
    config.maximum_shortlisted_candidates = 3;
    config.primary_initializer_candidate_count = 2;

    CameraInsertionCandidate unscreened = shortlistCandidate(5, 0, {}, {.support = 500});
    unscreened.initializer_screened = false;
    const BearingSpec no_anchor{.anchors = 0, .cluster = 0};
    const BearingSpec unavailable{.available = false, .anchors = 4, .cluster = 4};

    struct Case {
        const char* name;
        std::vector<CameraInsertionCandidate> candidates;
        std::vector<std::size_t> order;
        std::vector<std::size_t> after_bearing;  // the order after the bearing picker
        std::vector<std::size_t> after_metric;   // ... and then the metric picker
    };
    const std::vector<Case> cases = {
        {"share 2 of 2 beats 3 of 4",
         {shortlistCandidate(10, 0, {.anchors = 4, .cluster = 3}, {}), shortlistCandidate(11, 1, {}, {})},
         {}, {1}, {1, 0}},
        {"equal shares: the larger cluster",
         {shortlistCandidate(10, 0, {.anchors = 2, .cluster = 2}, {}),
          shortlistCandidate(11, 1, {.anchors = 4, .cluster = 4}, {})},
         {}, {1}, {1, 0}},
        {"then the larger support",
         {shortlistCandidate(10, 0, {.support = 90}, {}), shortlistCandidate(11, 1, {.support = 91}, {})},
         {}, {1}, {1, 0}},
        {"then the smaller p95, NaN counting as infinite",
         {shortlistCandidate(10, 0, {.p95 = kNaN}, {}), shortlistCandidate(11, 1, {.p95 = 5.0}, {})},
         {}, {1}, {1, 0}},
        {"both p95 NaN: the evidence order",
         {shortlistCandidate(10, 0, {.p95 = kNaN}, {}, 10), shortlistCandidate(11, 1, {.p95 = kNaN}, {}, 12)},
         {}, {1}, {1, 0}},
        {"rank at the primary count: metric only",
         {shortlistCandidate(10, 2, {.anchors = 9, .cluster = 9}, {.support = 80}),
          shortlistCandidate(11, 1, {}, {.support = 20})},
         {}, {1}, {1, 0}},
        {"metric: support, then input tracks, then evidence",
         {shortlistCandidate(10, 5, unavailable, {.support = 50, .input_tracks = 60}),
          shortlistCandidate(11, 5, unavailable, {.support = 50, .input_tracks = 61}),
          shortlistCandidate(12, 5, unavailable, {.support = 50, .input_tracks = 61})},
         {}, {}, {1}},
        {"metric: larger support first",
         {shortlistCandidate(10, 5, unavailable, {.support = 40, .input_tracks = 90}),
          shortlistCandidate(11, 5, unavailable, {.support = 41, .input_tracks = 1})},
         {}, {}, {1}},
        {"nobody qualifies",
         {unscreened, shortlistCandidate(6, 0, no_anchor, {.available = false}),
          shortlistCandidate(7, -1, {}, {.available = false})},
         {}, {}, {}},
        {"already shortlisted ones are skipped",
         {shortlistCandidate(10, 0, {.support = 900}, {.support = 900}), shortlistCandidate(11, 1, {}, {})},
         {0}, {0, 1}, {0, 1}},
        {"full order left alone",
         {shortlistCandidate(10, 0, {}, {}), shortlistCandidate(11, 1, {}, {})},
         {7, 8, 9}, {7, 8, 9}, {7, 8, 9}},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> order = c.order;
        appendBestBearingCandidate(order, config, c.candidates);
        EXPECT_EQ(order, c.after_bearing) << c.name;
        appendBestMetricPnpCandidate(order, config, c.candidates);
        EXPECT_EQ(order, c.after_metric) << c.name;
    }
}

// One frame group (id 4): f 100, principal point (50, 50) from the corner,
// 100 x 100 pixels. The candidate 3 sits at the origin looking along +z; the
// registered image 7 at (1, 0, 0) with the same orientation.
CameraInsertionCalibrationState handCalibrations() {
    CameraInsertionCalibrationState state;
    CameraInsertionCalibrationGroup& group = state.groups.emplace_back();
    group.id = 4;
    group.calibration.width = 100;
    group.calibration.height = 100;
    group.calibration.f = 100.0;
    group.calibration.cx = 50.0;
    group.calibration.cy = 50.0;
    state.group_by_image = {{3, 4}, {7, 4}, {8, 99}};
    return state;
}

TEST(CameraInsertionCandidateScoringTest, ResidualAccumulatorAgainstHandValues) {
    const CameraInsertionCalibrationState calibrations = handCalibrations();
    const InsertionPose candidate_pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const RegisteredCameraMap registered = {{7, RegisteredCamera{7, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0}}}};
    CameraInsertionResidualAccumulator accumulator(calibrations, 3, candidate_pose, registered, 4.0);

    // (0, 0, 10) projects to (50, 50) in the candidate and (40, 50) in 7.
    accumulator.beginTrack({0.0, 0.0, 10.0}, 2.0);
    accumulator.add(3, {53.0, 54.0});  // e = 5 > delta: rho = 4 (5 - 2) = 12
    accumulator.add(7, {41.0, 50.0});  // e = 1: rho = 1 / 2
    EXPECT_TRUE(accumulator.trackAllValid());
    EXPECT_EQ(accumulator.errors(), (std::vector<double>{5.0, 1.0}));
    EXPECT_DOUBLE_EQ(accumulator.validWeight(), 4.0);
    EXPECT_DOUBLE_EQ(accumulator.robustCost(), 2.0 * 12.0 + 2.0 * 0.5);

    // Behind the frame camera: counted, nothing else changes.
    accumulator.beginTrack({0.0, 0.0, -5.0}, 1.0);
    accumulator.add(3, {50.0, 50.0});
    EXPECT_FALSE(accumulator.trackAllValid());
    EXPECT_EQ(accumulator.behind(), 1);
    // In front but far outside the frame model's field: a numerical failure.
    accumulator.beginTrack({30.0, 0.0, 10.0}, 1.0);
    accumulator.add(7, {50.0, 50.0});
    EXPECT_FALSE(accumulator.trackAllValid());
    EXPECT_EQ(accumulator.failed(), 1);
    EXPECT_EQ(accumulator.valid(), 2);
    EXPECT_EQ(accumulator.errors().size(), 2U);
    EXPECT_DOUBLE_EQ(accumulator.validWeight(), 4.0);
    EXPECT_DOUBLE_EQ(accumulator.robustCost(), 25.0);

    EXPECT_EQ(failedCondition([&] { accumulator.add(8, {0.0, 0.0}); }), "group != nullptr");
    CameraInsertionCalibrationState unregistered_owner = calibrations;
    unregistered_owner.group_by_image[5] = 4;
    CameraInsertionResidualAccumulator other(unregistered_owner, 3, candidate_pose, registered, 4.0);
    EXPECT_EQ(failedCondition([&] { other.add(5, {0.0, 0.0}); }), "camera != registered.end()");
}

TEST(CameraInsertionCandidateScoringTest, FactorAdderAgainstHandValues) {
    const CameraInsertionCalibrationState calibrations = handCalibrations();
    ba::BaProblem problem;
    const ba::ManifoldId pose_manifold = problem.registerManifold(std::make_unique<ba::SE3Manifold>(), "pose");
    const ba::ManifoldId point_manifold =
        problem.registerManifold(std::make_unique<ba::HomogeneousPoint3DManifold>(), "point");
    ba::FrameCalibrationBlocks routing;
    std::vector<SfmCalibrationGroup> groups(1);
    groups[0].group_id = 4;
    groups[0].calibration = calibrations.groups[0].calibration;
    ASSERT_EQ(ba::addFixedFrameCalibrationGroupBlocks(problem, groups, {3, 7}, {{3, 4}, {7, 4}}, routing), "");
    const std::array<double, 7> candidate{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const std::array<double, 7> anchor{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0};
    std::unordered_map<std::int32_t, ba::ParameterBlockId> pose_blocks = {
        {3, problem.addParameterBlock(ba::ParameterBlockType::PoseSE3, pose_manifold, candidate.data(), 7, false, "")},
        {7, problem.addParameterBlock(ba::ParameterBlockType::PoseSE3, pose_manifold, anchor.data(), 7, true, "")}};
    const std::array<double, 4> point{0.0, 0.0, 10.0, 1.0};
    const ba::ParameterBlockId point_block =
        problem.addParameterBlock(ba::ParameterBlockType::PointHomogeneous3D, point_manifold, point.data(), 4, false, "");
    const auto natural = std::make_shared<ba::HuberLoss>(4.0);
    const WeightedBaLoss loss(natural);

    CameraInsertionFactorAdder adder(problem, pose_blocks, routing, loss);
    adder.add(3, {53.0, 54.0}, point_block, 1.0);
    adder.add(7, {41.0, 50.0}, point_block, 20.0);
    EXPECT_EQ(adder.factors(), 2);
    ASSERT_EQ(problem.factorCount(), 2U);
    EXPECT_EQ(ba::validateBaProblem(problem), "");
    EXPECT_EQ(problem.factor(0).loss, natural);
    EXPECT_EQ(problem.factor(1).loss, loss.forWeight(20.0));
    const ba::ParameterBlockId calibration_block = *calibrationBlockForImage(routing, 3);
    const std::array<std::int32_t, 2> images{3, 7};
    const std::array<std::array<double, 2>, 2> expected_residuals{{{3.0, 4.0}, {1.0, 0.0}}};  // observed - projected
    for (std::size_t i = 0; i < 2; ++i) {
        const ba::FactorEntry& entry = problem.factor(static_cast<ba::FactorId>(i));
        EXPECT_TRUE(entry.name.empty());
        ASSERT_EQ(entry.parameters.size(), 3U);
        EXPECT_EQ(entry.parameters[0], static_cast<std::uint32_t>(pose_blocks.at(images[i])));
        EXPECT_EQ(entry.parameters[1], static_cast<std::uint32_t>(point_block));
        EXPECT_EQ(entry.parameters[2], static_cast<std::uint32_t>(calibration_block));
        const auto* factor = dynamic_cast<const ba::MetashapeReprojectionFactor*>(entry.implementation.get());
        ASSERT_NE(factor, nullptr);
        EXPECT_EQ(factor->weight(), 1.0);
        EXPECT_EQ(factor->width(), 0.0);
        EXPECT_EQ(factor->height(), 0.0);
        EXPECT_EQ(factor->projectionKind(), 0);
        const double* blocks[3] = {problem.parameterBlock(entry.parameters[0]).values.data(),
                                   problem.parameterBlock(entry.parameters[1]).values.data(),
                                   problem.parameterBlock(entry.parameters[2]).values.data()};
        std::array<double, 2> residual{};
        ASSERT_TRUE(factor->evaluate(blocks, residual.data(), nullptr));
        EXPECT_NEAR(residual[0], expected_residuals[i][0], 1e-9) << i;
        EXPECT_NEAR(residual[1], expected_residuals[i][1], 1e-9) << i;
    }

    EXPECT_EQ(failedCondition([&] { adder.add(5, {0.0, 0.0}, point_block, 1.0); }), "pose != pose_blocks.end()");
    pose_blocks[8] = pose_blocks.at(7);
    EXPECT_EQ(failedCondition([&] { adder.add(8, {0.0, 0.0}, point_block, 1.0); }), "calibration.has_value()");
    EXPECT_EQ(adder.factors(), 2);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
