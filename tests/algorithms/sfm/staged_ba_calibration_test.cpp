#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/staged_ba.h"
#include "algorithms/sfm/sfm_log_line.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

FrameCalibrationGroup frameGroup(double f = 500.0) {
    FrameCalibrationGroup group;
    group.group_id = 4;
    group.calibration.width = 1000;
    group.calibration.height = 800;
    group.calibration.f = f;
    group.calibration.cx = 500.0;
    group.calibration.cy = 400.0;
    return group;
}

TEST(CalibrationCoverage, RadiusSamplesQuadrantsAndPercentiles) {
    const FrameCalibrationGroup group = frameGroup();
    StageCalibrationGroupReport report;
    std::vector<double> radii;
    // Normalised (x, y) = ((px - 500) / 500, (py - 400) / 500); the axes
    // belong to the non-negative halves.
    const KeypointPixel pixels[] = {{250.0, 150.0}, {750.0, 150.0}, {250.0, 650.0},
                                    {750.0, 650.0}, {500.0, 400.0}, {500.0, 100.0}};
    for (const KeypointPixel& pixel : pixels) {
        addCalibrationRadiusSample(report, radii, group, pixel);
    }
    addCalibrationRadiusSample(report, radii, group, KeypointPixel{kNaN, 1.0});
    EXPECT_EQ(report.undistort_failures, 1);
    EXPECT_EQ(report.quadrants, (std::array<std::int32_t, 4>{1, 2, 1, 2}));
    ASSERT_EQ(radii.size(), 6U);
    EXPECT_NEAR(radii[0], std::hypot(0.5, 0.5), 1e-9);
    EXPECT_NEAR(radii[4], 0.0, 1e-12);

    StagedBaConfig config;
    config.k1_outer_radius = 0.5;
    config.high_radial_outer_radius = 0.75;
    std::vector<double> ten{1.0, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.1};
    StageCalibrationGroupReport summary;
    FrameCalibrationGroup tangential = group;
    tangential.calibration.p1 = 3e-4;
    tangential.calibration.p2 = 4e-4;
    summarizeCalibrationCoverage(summary, ten, tangential, config);
    EXPECT_EQ(summary.radius_p10, 0.1);
    EXPECT_EQ(summary.radius_p50, 0.5);
    EXPECT_EQ(summary.radius_p90, 0.9);
    EXPECT_EQ(summary.radius_max, 1.0);
    EXPECT_EQ(summary.outer_count, 6);  // 0.5 counts as outer
    EXPECT_EQ(summary.high_outer_count, 3);
    EXPECT_NEAR(summary.tangential_magnitude, 5e-4, 1e-15);

    std::vector<double> none;
    StageCalibrationGroupReport empty;
    summarizeCalibrationCoverage(empty, none, group, config);
    EXPECT_EQ(empty.radius_p10, -1.0);
    EXPECT_EQ(empty.radius_max, -1.0);
}

TEST(CalibrationCoverage, SelectionRules) {
    StagedBaConfig config;
    config.min_group_cameras = 5;
    config.min_group_observations = 100;
    config.quadrant_min_observations = 10;
    StageCalibrationGroupReport covered;
    covered.cameras = 6;
    covered.factor_observations = 500;
    covered.radius_p10 = 0.1;
    covered.radius_p90 = 0.8;
    covered.outer_count = 200;
    covered.high_outer_count = 150;
    covered.quadrants = {20, 20, 20, 20};
    StageCalibrationGroupReport one_quadrant_short = covered;
    one_quadrant_short.quadrants[2] = 9;
    StageCalibrationGroupReport few_cameras = covered;
    few_cameras.cameras = 4;
    StageCalibrationGroupReport narrow = covered;
    narrow.radius_p10 = 0.6;

    IntrinsicsFreeMask principal = fixedIntrinsicsFreeMask();
    principal[1] = true;
    principal[2] = true;
    struct Case {
        const char* name;
        const StageCalibrationGroupReport* report;
        IntrinsicsFreeMask mask;
        bool explicit_masks;
        bool proof_only;
        bool single_group;
        bool selected;
        const char* status;
    };
    const Case cases[] = {
        {"focal only needs no coverage", &narrow, focalOnlyIntrinsicsFreeMask(), false, false, false, true,
         "candidate"},
        {"focal only still needs cameras", &few_cameras, focalOnlyIntrinsicsFreeMask(), false, false, false, false,
         "frozen_insufficient_evidence"},
        {"single implicit group ignores support", &few_cameras, focalOnlyIntrinsicsFreeMask(), false, false, true,
         true, "candidate"},
        {"k1 needs radius span", &narrow, focalK1IntrinsicsFreeMask(), false, false, false, false,
         "frozen_insufficient_evidence"},
        {"k1 with coverage", &covered, focalK1IntrinsicsFreeMask(), false, false, false, true, "candidate"},
        {"principal point needs every quadrant", &one_quadrant_short, principal, false, false, false, false,
         "frozen_insufficient_evidence"},
        {"nothing free", &covered, fixedIntrinsicsFreeMask(), false, false, false, false, "fixed_selected_model"},
        {"proof-only explicit masks bypass evidence", &few_cameras, principal, true, true, false, true, "candidate"},
        {"proof-only explicit mask freeing nothing", &covered, fixedIntrinsicsFreeMask(), true, true, false, false,
         "fixed_selected_model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StagedBaConfig case_config = config;
        case_config.explicit_masks_proof_only = c.proof_only;
        const CalibrationSelection selection =
            selectCalibrationGroup(*c.report, c.mask, case_config, c.explicit_masks, c.single_group);
        EXPECT_EQ(selection.selected, c.selected);
        StageCalibrationGroupReport recorded = *c.report;
        recordCalibrationSelection(recorded, c.mask, selection, case_config, "focal_k1");
        EXPECT_EQ(recorded.status, c.status);
        if (std::string(c.status) == "frozen_insufficient_evidence") {
            ASSERT_EQ(recorded.notes.size(), 1U);
            EXPECT_EQ(recorded.notes[0].rfind("GROUPED_INTRINSICS_FROZEN target=focal_k1 cameras=", 0), 0U);
            EXPECT_EQ(recorded.fixed_intrinsics, "f,principal_x,principal_y,b1,b2,k1,k2,k3,k4,p1,p2,p3,p4");
        }
        if (selection.proof_only) {
            EXPECT_EQ(recorded.notes.back(), "PROOF_ONLY_EXPLICIT_MASK_BYPASSED_GROUP_EVIDENCE");
        }
    }
}

// One camera at the identity and one frame-reprojection factor per point,
// all reading one 13-value calibration block.
struct JacobianFixture {
    ba::BaProblem problem;
    ba::BaSolveResult result;
    ba::ParameterBlockId calibration = 0;

    explicit JacobianFixture(const std::vector<std::array<double, 3>>& points, std::array<double, 13> intrinsics) {
        const double pose[7] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        const ba::ParameterBlockId pose_block =
            problem.addParameterBlock(ba::ParameterBlockType::PoseSE3, ba::kNoManifold, pose, 7, false, "cam");
        calibration = problem.addParameterBlock(ba::ParameterBlockType::IntrinsicsMetashapeFrame, ba::kNoManifold,
                                                intrinsics.data(), 13, false, "group");
        for (const auto& p : points) {
            const double h[4] = {p[0], p[1], p[2], 1.0};
            const ba::ParameterBlockId point = problem.addParameterBlock(ba::ParameterBlockType::PointHomogeneous3D,
                                                                         ba::kNoManifold, h, 4, false, "pt");
            problem.addFactor(std::make_unique<ba::MetashapeReprojectionFactor>(0, 0.0, 0.0, 1.0, 0.0, 0.0),
                              {pose_block, point, calibration}, "fr");
        }
        for (const ba::ParameterBlock& block : problem.parameterBlocks()) {
            result.solved_values.push_back(block.values);
        }
    }
};

std::array<double, 13> intrinsics13(double f) {
    std::array<double, 13> values{};
    values[0] = f;
    values[1] = 500.0;
    values[2] = 400.0;
    return values;
}

std::vector<std::array<double, 3>> gridPoints(bool on_one_row) {
    std::vector<std::array<double, 3>> points;
    for (int i = -4; i <= 4; ++i) {
        for (int j = -3; j <= 3; ++j) {
            points.push_back({0.1 * i, on_one_row ? 0.0 : 0.1 * j, 1.0});
        }
    }
    return points;
}

TEST(CalibrationJacobian, WellAndIllPosedGroups) {
    const IntrinsicsFreeMask focal_k1 = focalK1IntrinsicsFreeMask();
    {
        JacobianFixture fixture(gridPoints(false), intrinsics13(500.0));
        const CalibrationJacobianAnalysis focal =
            analyzeCalibrationJacobian(fixture.problem, fixture.result, fixture.calibration, {0});
        EXPECT_EQ(focal.observations, 63);
        EXPECT_EQ(focal.near_null_dimensions, 0);
        EXPECT_EQ(focal.max_abs_correlation, 0.0);
        EXPECT_NEAR(focal.condition_proxy, 1.0, 1e-12);
        const CalibrationJacobianAnalysis well =
            analyzeCalibrationJacobian(fixture.problem, fixture.result, fixture.calibration,
                                       freeIntrinsicIndices(focal_k1));
        EXPECT_EQ(well.near_null_dimensions, 0);
        EXPECT_LT(well.max_abs_correlation, 0.999);
        EXPECT_TRUE(std::isfinite(well.condition_proxy));
        EXPECT_LT(well.condition_proxy, 1e3);
    }
    {
        // Points on the principal row: f and b1 move u alike and v not at
        // all, so their columns are equal.
        JacobianFixture fixture(gridPoints(true), intrinsics13(500.0));
        const CalibrationJacobianAnalysis coupled =
            analyzeCalibrationJacobian(fixture.problem, fixture.result, fixture.calibration, {0, 3});
        EXPECT_NEAR(coupled.max_abs_correlation, 1.0, 1e-9);
        EXPECT_TRUE(!std::isfinite(coupled.condition_proxy) || coupled.condition_proxy > 1e12);
        // p3 moves nothing while p1 = p2 = 0: a zero column.
        const CalibrationJacobianAnalysis dead =
            analyzeCalibrationJacobian(fixture.problem, fixture.result, fixture.calibration, {0, 11});
        EXPECT_EQ(dead.near_null_dimensions, 1);
        StageCalibrationGroupReport report;
        StagedBaConfig config;
        recordCalibrationJacobianAnalysis(report, dead, config);
        ASSERT_EQ(report.notes.size(), 1U);
        EXPECT_EQ(report.notes[0].rfind("CALIBRATION_JACOBIAN_COUPLING_WARNING near_null=1 max_abs_correlation=", 0),
                  0U);
    }
    {
        // Every point behind the camera: no observation projects.
        JacobianFixture fixture(gridPoints(false), intrinsics13(-1.0));
        fixture.result.solved_values[0] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 5.0};  // every point behind the camera
        const CalibrationJacobianAnalysis none =
            analyzeCalibrationJacobian(fixture.problem, fixture.result, fixture.calibration, {0, 5});
        EXPECT_EQ(none.observations, 0);
        EXPECT_EQ(none.near_null_dimensions, 2);
        EXPECT_TRUE(std::isinf(none.condition_proxy));
    }
}

TEST(CalibrationJacobian, StopsAtTheObservationCap) {
    std::vector<std::array<double, 3>> points;
    for (int i = 0; i < 4100; ++i) {
        points.push_back({0.0001 * (i % 100) - 0.005, 0.0001 * (i / 100) - 0.002, 1.0});
    }
    JacobianFixture fixture(points, intrinsics13(500.0));
    EXPECT_EQ(analyzeCalibrationJacobian(fixture.problem, fixture.result, fixture.calibration, {0}).observations, 4096);
}

struct GateCase {
    const char* name;
    std::array<double, 13> candidate;
    bool accept_unbounded;
    std::int32_t near_null;
    bool accepted;
    const char* status;
    const char* reasons;  // in the reject text, or "" for an acceptance
    bool warned;
};

TEST(CalibrationGate, Table) {
    const auto with = [](std::initializer_list<std::pair<int, double>> changes) {
        std::array<double, 13> values = intrinsics13(500.0);
        for (const auto& [index, value] : changes) {
            values[static_cast<std::size_t>(index)] = value;
        }
        return values;
    };
    const GateCase cases[] = {
        {"within every bound", with({{0, 520.0}, {5, 0.1}}), false, 0, true, "optimized", "", false},
        {"focal change exactly at the limit", with({{0, 650.0}}), false, 0, true, "optimized", "", false},
        {"distortion exactly at the limit", with({{6, 0.5}}), false, 0, true, "optimized", "", false},
        {"zero focal", with({{0, 0.0}}), true, 0, false, "rollback_required", "nonpositive_focal,focal_change",
         false},
        {"NaN focal", with({{0, kNaN}}), true, 0, false, "rollback_required", "non_finite_candidate", false},
        {"coupled under a strict policy", with({{0, 510.0}}), false, 1, false, "rollback_required",
         "jacobian_coupling", false},
        {"coupled and beyond bounds, accepted by policy", with({{0, 900.0}, {1, 800.0}, {3, 100.0}, {7, 0.9}}), true,
         2, true, "optimized", "", true},
        {"beyond bounds under a strict policy", with({{1, 750.0}, {9, -0.6}}), false, 0, false, "rollback_required",
         "principal_shift,distortion_runaway", false},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        StagedBaConfig config;
        config.accept_unbounded_calibration = c.accept_unbounded;
        StagedBaStageReport stage;
        StageCalibrationGroupReport report;
        report.status = "candidate";
        report.jacobian_near_null_dimensions = c.near_null;
        report.jacobian_condition_proxy = c.near_null > 0 ? std::numeric_limits<double>::infinity() : 2.0;
        const PinholeCalibrationGroup pinhole{4, {500.0, 500.0, 400.0, 0.0, 0.0}, {500.0, 500.0, 400.0, 0.0, 0.0}};
        FrameCalibrationGroup frame_out = frameGroup();
        PinholeCalibrationGroup pinhole_out = pinhole;
        std::vector<std::string> lines;
        const ScopedSfmLogSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
        const CalibrationGateOutcome outcome = applyCalibrationGate(stage, report, pinhole, frameGroup(), c.candidate,
                                                                    3, "focal_k1", config, frame_out, pinhole_out);
        EXPECT_TRUE(outcome.ran);
        EXPECT_EQ(outcome.accepted, c.accepted);
        EXPECT_EQ(outcome.warned, c.warned);
        EXPECT_EQ(report.status, c.status);
        EXPECT_EQ(stage.rejected, !c.accepted);
        if (c.accepted) {
            EXPECT_EQ(frame_out.calibration.f, c.candidate[0]);
            EXPECT_EQ(pinhole_out.current[0], c.candidate[0]);
            EXPECT_EQ(report.final[0], c.candidate[0]);
        } else {
            EXPECT_EQ(frame_out.calibration.f, 500.0);
            ASSERT_EQ(report.notes.size(), 1U);
            const std::string& note = report.notes[0];
            EXPECT_EQ(note.rfind("CALIBRATION_BOUND_REJECT stage_index=3 target=focal_k1 group_id=4 projection=frame "
                                 "dimensions=1000x800 bootstrap_f=500",
                                 0),
                      0U);
            EXPECT_NE(note.find(" jacobian_condition_limit=1e12 "), std::string::npos);
            EXPECT_EQ(note.substr(note.find(" rejection_reasons=") + 19), c.reasons);
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_EQ(lines[0], "[staged-ba:calibration-gate] " + note + "\n");
        }
        if (c.warned) {
            ASSERT_EQ(report.notes.size(), 1U);
            EXPECT_EQ(report.notes[0].rfind("CALIBRATION_BOUND_WARNING_ACCEPTED policy=accept_finite_positive_ba_"
                                            "candidate production_accepted=1 stage_index=3 target=focal_k1 group_id=4 "
                                            "candidate_f=900",
                                            0),
                      0U);
            EXPECT_NE(report.notes[0].find("coupling_rejected=1 focal_bound_exceeded=1 principal_bound_exceeded=1 "
                                           "affine_bound_exceeded=0 distortion_runaway=1"),
                      std::string::npos);
        }
    }

    // Fewer than 13 solved values: the gate does not run.
    StagedBaStageReport stage;
    StageCalibrationGroupReport report;
    report.status = "candidate";
    FrameCalibrationGroup frame_out;
    PinholeCalibrationGroup pinhole_out;
    const std::vector<double> short_block(5, 1.0);
    EXPECT_FALSE(applyCalibrationGate(stage, report, PinholeCalibrationGroup{}, frameGroup(), short_block, 0, "t",
                                      StagedBaConfig{}, frame_out, pinhole_out)
                     .ran);
    EXPECT_EQ(report.status, "candidate");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
