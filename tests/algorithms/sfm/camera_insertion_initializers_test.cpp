#include "algorithms/sfm/camera_insertion_initializers.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/sfm/camera_insertion_geometry.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "insertion_scene_support.h"
#include "rassert_capture.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

namespace ts = test_support;
using geometry::PnpSolver;
using testing::failedCondition;

constexpr int kCandidate = 3;

ts::SyntheticScene scene() {
    ts::SceneOptions options;
    options.seed = 57;
    options.pixel_noise_sigma = 0.3;
    options.dropout = 0.05;
    options.outlier_fraction = 0.0;
    return ts::makeSyntheticScene(options);
}

using testing::registeredWithout;
using testing::sceneEvidence;

struct PoseError {
    double rotation_deg;
    double centre_distance;
};

PoseError poseError(const CameraInsertionInitializer& initializer, const RegisteredCamera& truth) {
    const InsertionMat3 estimated = quaternionToRotation(initializer.rotation);
    const InsertionMat3 expected =
        quaternionToRotation({truth.pose[0], truth.pose[1], truth.pose[2], truth.pose[3]});
    return {rotationDifferenceDegrees(estimated, expected),
            std::hypot(initializer.center[0] - truth.pose[4], initializer.center[1] - truth.pose[5],
                       initializer.center[2] - truth.pose[6])};
}

TEST(CameraInsertionInitializersTest, PnpInitializersRecoverAHeldOutCamera) {
    const ts::SyntheticScene s = scene();
    const CameraInsertionCalibrationState calibration = testing::sceneCalibrations(s);
    const RegisteredCamera truth = testing::sceneRegisteredCamera(s, kCandidate);
    const double scene_size = s.options.ground_size;
    struct Case {
        const char* name;
        int outlier_every;
        std::int32_t solver;
        double rotation_deg;
        double centre_ratio;
    };
    // The default solver refines on its inliers and meets 0.1 deg and 1 % of
    // the scene; the bearing P3P keeps its best minimal-sample pose (the
    // bundle refines it later), so it only has to land near.
    for (const Case& c : {Case{"clean", 0, 0, 0.1, 0.01}, Case{"every fifth an outlier", 5, 0, 0.1, 0.01},
                          Case{"bearing P3P", 5, static_cast<std::int32_t>(PnpSolver::OpenGvKneip), 1.0, 0.03}}) {
        const CameraInsertionEvidence evidence = sceneEvidence(s, calibration, kCandidate, c.outlier_every);
        CameraInsertionInitializerConfig config;
        config.enable_anchor_retriangulated_pnp = true;
        config.metric_pnp_solver = c.solver;
        config.anchor_retriangulated_pnp_solver = c.solver;
        const std::vector<CameraInsertionInitializer> initializers =
            generateCameraInsertionInitializers(evidence, registeredWithout(s, kCandidate), calibration, config);
        ASSERT_EQ(initializers.size(), 3U) << c.name;
        for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
            const CameraInsertionInitializer& pnp = initializers[i];
            ASSERT_TRUE(pnp.available) << c.name << " " << i << " " << pnp.reason;
            EXPECT_EQ(pnp.reason, "AVAILABLE") << c.name << " " << i;
            const PoseError error = poseError(pnp, truth);
            EXPECT_LT(error.rotation_deg, c.rotation_deg) << c.name << " " << i;
            EXPECT_LT(error.centre_distance, c.centre_ratio * scene_size) << c.name << " " << i;
            EXPECT_GE(pnp.support, 6) << c.name << " " << i;
            EXPECT_GE(pnp.seconds, 0.0);
        }
        EXPECT_EQ(initializers[0].input_tracks, static_cast<std::int32_t>(evidence.tracks.size())) << c.name;
        EXPECT_EQ(initializers[2].input_tracks, static_cast<std::int32_t>(evidence.tracks.size())) << c.name;
        EXPECT_EQ(initializers[2].anchors, evidence.anchor_cameras) << c.name;
        if (c.outlier_every > 0) {
            EXPECT_LT(initializers[0].support, initializers[0].input_tracks) << c.name;
        }
        EXPECT_EQ(initializers[1].kind, CameraInsertionInitializerKind::MultiEdgeBearing) << c.name;
    }
}

TEST(CameraInsertionInitializersTest, StatusCodes) {
    const ts::SyntheticScene s = scene();
    const CameraInsertionCalibrationState calibration = testing::sceneCalibrations(s);
    const std::vector<RegisteredCamera> registered = registeredWithout(s, kCandidate);
    const CameraInsertionEvidence full = sceneEvidence(s, calibration, kCandidate, 0);

    CameraInsertionEvidence invalid;
    invalid.reason = "NO_CANONICAL_TRACK_EVIDENCE";

    // Four tracks with points: too few whatever their weight.
    CameraInsertionEvidence four = full;
    four.tracks.resize(4);
    for (CameraInsertionEvidenceTrack& track : four.tracks) {
        track.evidence = {CorrespondenceEvidenceSource::FiducialGeometry, 3.0, 1};
    }
    // Enough tracks, but each seen by a single anchor: nothing for the
    // strict re-triangulation, while metric PnP still works.
    CameraInsertionEvidence single_anchor = full;
    for (CameraInsertionEvidenceTrack& track : single_anchor.tracks) {
        track.anchors.resize(1);
    }
    // Points that no pose explains: the PnP layer fails.
    CameraInsertionEvidence scrambled = full;
    for (std::size_t i = 0; i < scrambled.tracks.size(); ++i) {
        const double k = static_cast<double>(i);
        scrambled.tracks[i].point = {std::sin(k * 12.9898) * 5.0, std::cos(k * 78.233) * 5.0,
                                     std::sin(k * 3.1) * 5.0};
    }

    struct Case {
        const char* name;
        const CameraInsertionEvidence* evidence;
        std::string metric;
        std::string strict;  // "" : not checked
    };
    const std::vector<Case> cases = {
        {"invalid evidence", &invalid, "NO_CANONICAL_TRACK_EVIDENCE", "NO_CANONICAL_TRACK_EVIDENCE"},
        {"four fiducial tracks", &four, "INSUFFICIENT_PNP_CORRESPONDENCES",
         "INSUFFICIENT_STRICT_ANCHOR_RETRIANGULATED_CORRESPONDENCES"},
        {"single anchors", &single_anchor, "AVAILABLE", "INSUFFICIENT_STRICT_ANCHOR_RETRIANGULATED_CORRESPONDENCES"},
        {"scrambled points", &scrambled, "", ""},
    };
    for (const bool strict_enabled : {false, true}) {
        for (const Case& c : cases) {
            CameraInsertionInitializerConfig config;
            config.enable_anchor_retriangulated_pnp = strict_enabled;
            const std::vector<CameraInsertionInitializer> initializers =
                generateCameraInsertionInitializers(*c.evidence, registered, calibration, config);
            ASSERT_EQ(initializers.size(), strict_enabled ? 3U : 2U) << c.name;
            for (std::size_t i = 0; i < initializers.size(); ++i) {
                EXPECT_EQ(static_cast<std::size_t>(initializers[i].kind), i) << c.name;
            }
            if (c.evidence == &invalid) {
                for (const CameraInsertionInitializer& initializer : initializers) {
                    EXPECT_FALSE(initializer.available) << c.name;
                    EXPECT_EQ(initializer.reason, c.metric) << c.name;
                }
                continue;
            }
            const CameraInsertionInitializer& metric = initializers[0];
            if (c.metric.empty()) {
                // A failed PnP keeps its failure text, support and diagnostics.
                EXPECT_FALSE(metric.available) << c.name;
                EXPECT_FALSE(metric.pnp_diagnostics.error_code.empty()) << c.name;
                EXPECT_EQ(metric.reason, metric.pnp_diagnostics.error_code) << c.name;
                EXPECT_EQ(metric.input_tracks, static_cast<std::int32_t>(c.evidence->tracks.size())) << c.name;
            } else {
                EXPECT_EQ(metric.reason, c.metric) << c.name;
                EXPECT_EQ(metric.available, c.metric == "AVAILABLE") << c.name;
            }
            if (strict_enabled && !c.strict.empty()) {
                EXPECT_EQ(initializers[2].reason, c.strict) << c.name;
                EXPECT_FALSE(initializers[2].available) << c.name;
            }
        }
    }
    // The four fiducial tracks weigh 12: only the count stopped them.
    EXPECT_EQ(generateCameraInsertionInitializers(four, registered, calibration, {})[0].input_weighted_support, 12.0);
}

TEST(CameraInsertionInitializersTest, BrokenInvariants) {
    const ts::SyntheticScene s = scene();
    const CameraInsertionCalibrationState calibration = testing::sceneCalibrations(s);
    const std::vector<RegisteredCamera> registered = registeredWithout(s, kCandidate);
    const CameraInsertionEvidence evidence = sceneEvidence(s, calibration, kCandidate, 0);

    CameraInsertionInitializerConfig wrong_seed;
    wrong_seed.deterministic_seed = 2392;
    CameraInsertionInitializerConfig too_many_iterations;
    too_many_iterations.pnp_max_iterations = kMaximumPnpRansacIterations + 1;
    CameraInsertionInitializerConfig max_below_mean;
    max_below_mean.anchor_retriangulated_maximum_max_px = 2.0;
    std::vector<RegisteredCamera> repeated = registered;
    repeated.push_back(registered.front());
    CameraInsertionCalibrationState no_candidate_group = calibration;
    no_candidate_group.group_by_image.erase(kCandidate);

    const std::string config_check = failedCondition([&] {
        generateCameraInsertionInitializers(evidence, registered, calibration, wrong_seed);
    });
    EXPECT_NE(config_check.find("deterministic_seed == 2391"), std::string::npos) << config_check;
    EXPECT_NE(config_check.find("anchor_retriangulated_maximum_max_px >= "), std::string::npos) << config_check;
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string condition;
    };
    const std::vector<Case> cases = {
        {"iteration cap",
         [&] { generateCameraInsertionInitializers(evidence, registered, calibration, too_many_iterations); },
         config_check},
        {"max below mean",
         [&] { generateCameraInsertionInitializers(evidence, registered, calibration, max_below_mean); },
         config_check},
        {"repeated camera", [&] { generateCameraInsertionInitializers(evidence, repeated, calibration, {}); },
         "inserted.second"},
        {"no candidate group",
         [&] { generateCameraInsertionInitializers(evidence, registered, no_candidate_group, {}); },
         "candidate_group != nullptr"},
        // Invalid evidence never reaches the configuration check.
        {"wrong seed, invalid evidence",
         [&] { generateCameraInsertionInitializers(CameraInsertionEvidence{}, registered, calibration, wrong_seed); },
         ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failedCondition(c.call), c.condition) << c.name;
    }
}

TEST(CameraInsertionInitializersTest, FiducialGroupMinimumsFollowTheNaturalInputCount) {
    const ts::SyntheticScene s = scene();
    const CameraInsertionCalibrationState calibration = testing::sceneCalibrations(s);
    const std::vector<RegisteredCamera> registered = registeredWithout(s, kCandidate);
    const CameraInsertionEvidence full = sceneEvidence(s, calibration, kCandidate, 0);
    struct Case {
        int natural;
        int fiducial;
        std::uint64_t groups;
    };
    for (const Case& c : {Case{10, 0, 0}, Case{5, 2, 3}, Case{6, 2, 0}}) {
        CameraInsertionEvidence evidence = full;
        evidence.tracks.resize(static_cast<std::size_t>(c.natural + c.fiducial));
        for (int i = 0; i < c.fiducial; ++i) {
            evidence.tracks[static_cast<std::size_t>(c.natural + i)].evidence = {
                CorrespondenceEvidenceSource::FiducialGeometry, 4.0, static_cast<std::uint64_t>(i + 1)};
        }
        CameraInsertionInitializerConfig config;
        int calls = 0;
        config.pnp_candidate_observer = [&](std::int32_t image, std::span<const std::array<double, 3>> points,
                                            std::span<const std::array<double, 2>> rays,
                                            const geometry::PnpSolverConfig& settings, double f, std::int32_t weight) {
            ++calls;
            EXPECT_EQ(image, kCandidate);
            EXPECT_EQ(points.size(), static_cast<std::size_t>(c.natural + c.fiducial));
            EXPECT_EQ(rays.size(), points.size());
            EXPECT_EQ(settings.min_sample_fiducial_groups, c.groups) << c.natural;
            EXPECT_EQ(settings.min_inlier_fiducial_groups, c.groups) << c.natural;
            EXPECT_EQ(settings.solver, PnpSolver::OpenCvCurrent);
            EXPECT_EQ(settings.reprojection_error_px, config.pnp_gate_px);
            EXPECT_EQ(settings.confidence, 0.99);
            EXPECT_EQ(settings.seed, config.pnp_seed);
            EXPECT_EQ(settings.owned_parallel_serial_prefix_iterations, 4);
            EXPECT_EQ(settings.owned_parallel_minimum_remaining_iterations, 96);
            EXPECT_EQ(settings.owned_epnp_source_recheck_inlier_margin, 2);
            EXPECT_FALSE(settings.opencv_current_use_epnp);
            EXPECT_EQ(f, s.cameras.front().focal_px);
            EXPECT_EQ(weight, config.minimum_pnp_evidence_weight);
        };
        generateCameraInsertionInitializers(evidence, registered, calibration, config);
        EXPECT_EQ(calls, 1) << c.natural;
    }
}

TEST(CameraInsertionInitializersTest, FisheyeCandidatesUseTheBearingFrontEnd) {
    const ts::SyntheticScene s = scene();
    const std::vector<RegisteredCamera> registered = registeredWithout(s, kCandidate);
    const CameraInsertionCalibrationState frame = testing::sceneCalibrations(s);
    const CameraInsertionEvidence evidence = sceneEvidence(s, frame, kCandidate, 0);
    struct Case {
        CentralCameraProjection projection;
        PnpSolver expected;
        bool observed;
    };
    for (const Case& c : {Case{CentralCameraProjection::Frame, PnpSolver::OpenCvCurrent, true},
                          Case{CentralCameraProjection::Equisolid, PnpSolver::OpenGvKneip, false},
                          Case{CentralCameraProjection::Equidistant, PnpSolver::OpenGvKneip, false}}) {
        // A second group owns only the candidate; its bearings stay the true
        // ones, so the bearing solve still finds the pose.
        CameraInsertionCalibrationState calibration = frame;
        CameraInsertionCalibrationGroup candidate_group = calibration.groups.front();
        candidate_group.id = 1;
        candidate_group.calibration.projection = c.projection;
        calibration.groups.push_back(candidate_group);
        calibration.group_by_image[kCandidate] = 1;
        CameraInsertionInitializerConfig config;
        bool observed = false;
        config.pnp_candidate_observer = [&](auto&&...) { observed = true; };
        const auto initializers = generateCameraInsertionInitializers(evidence, registered, calibration, config);
        EXPECT_EQ(initializers[0].pnp_diagnostics.solver, c.expected) << static_cast<int>(c.projection);
        EXPECT_EQ(observed, c.observed) << static_cast<int>(c.projection);
        EXPECT_TRUE(initializers[0].available) << initializers[0].reason;
    }
}

TEST(CameraInsertionInitializersTest, ProvenanceLineSplitsInputsByStoredIndicesAndGate) {
    const ts::SyntheticScene s = scene();
    const CameraInsertionCalibrationState calibration = testing::sceneCalibrations(s);
    const CameraInsertionEvidence evidence = sceneEvidence(s, calibration, kCandidate, 4);
    std::vector<std::string> lines;
    CameraInsertionInitializerConfig config;
    std::vector<CameraInsertionInitializer> initializers;
    for (const bool enabled : {false, true}) {
        config.pnp_provenance_diagnostics = enabled;
        ScopedSfmLogSink guard([&](std::string_view line) {
            if (line.starts_with("[camera-insertion-pnp-provenance]")) {
                lines.emplace_back(line);
            }
        });
        initializers = generateCameraInsertionInitializers(evidence, registeredWithout(s, kCandidate), calibration,
                                                           config);
    }
    ASSERT_EQ(lines.size(), 1U);
    const CameraInsertionInitializer& metric = initializers[0];
    ASSERT_TRUE(metric.available);
    const std::size_t n = evidence.tracks.size();
    const std::size_t stored = metric.pnp_diagnostics.inliers.size();
    // Every fourth observation is 40 px off: those are outside the gate and
    // never stored; all points lie in front.
    const std::size_t outliers = (n + 3) / 4;
    const std::string expected_start = "[camera-insertion-pnp-provenance] image_id=3 input=" + std::to_string(n) +
                                       " reported_support=" + std::to_string(metric.support) +
                                       " stored_indices=" + std::to_string(stored) +
                                       " returned_front=" + std::to_string(n) + " returned_behind=0";
    EXPECT_TRUE(lines[0].starts_with(expected_start)) << lines[0];
    EXPECT_NE(lines[0].find(" returned_front_4px=" + std::to_string(n - outliers) + " returned_behind_4px=0"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" stored_front=" + std::to_string(stored) + " stored_behind=0 stored_front_4px=" +
                            std::to_string(stored) + " stored_behind_4px=0 pnp_gate_px=4 seed=2391"
                            " mode=observational_only\n"),
              std::string::npos)
        << lines[0];
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
