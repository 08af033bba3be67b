#include "algorithms/sfm/final_tie_point_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"
#include "insertion_scene_support.h"
#include "rassert_capture.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using Calibrations = std::unordered_map<std::int32_t, MetashapeFrameCalibration>;

// A reconstruction of the generated scene as the final filter receives it:
// the true cameras, one track per scene point (track id = position), every
// point a little off its true position as after adjustment, and gross
// keypoint errors on some observations. Tracks made of unrelated keypoints
// (no scene point) follow the true ones.
struct TieScene {
    test_support::SyntheticScene scene;
    std::vector<RegisteredCamera> cameras;
    std::vector<FeatureTrack> tracks;
    std::vector<int> scene_point;  // per track, -1 for an unrelated one
    std::vector<TriangulatedPoint> points;
    KeypointMap keypoints;
    Calibrations calibrations;
    std::set<std::pair<std::uint64_t, std::uint64_t>> moved;  // (image, keypoint)
};

TieScene makeTieScene(int camera_count, int points_per_face, double moved_fraction, int unrelated_tracks) {
    TieScene t;
    test_support::SceneOptions options;
    options.seed = 2391;
    options.cameras = camera_count;
    options.points_per_face = points_per_face;
    options.orbit_arc_degrees = 120.0;
    options.image_width = 1024;
    options.image_height = 768;
    options.focal_px = 853.0;
    t.scene = test_support::makeSyntheticScene(options);
    const std::vector<std::size_t> moved = test_support::displaceSceneObservations(t.scene, moved_fraction, 30.0, 11);
    const std::vector<std::vector<std::size_t>> rows = test_support::observationRowsByCamera(t.scene);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> row_of(t.scene.observations.size());
    for (std::size_t c = 0; c < rows.size(); ++c) {
        for (std::size_t k = 0; k < rows[c].size(); ++k) {
            row_of[rows[c][k]] = {c, k};
        }
    }
    for (const std::size_t index : moved) {
        t.moved.insert(row_of[index]);
    }
    t.keypoints = testing::sceneKeypoints(t.scene);
    for (int c = 0; c < camera_count; ++c) {
        t.cameras.push_back(testing::sceneRegisteredCamera(t.scene, c));
        const test_support::SceneCamera& camera = t.scene.cameras[static_cast<std::size_t>(c)];
        MetashapeFrameCalibration& calibration = t.calibrations[c];
        calibration.width = camera.width;
        calibration.height = camera.height;
        calibration.f = camera.focal_px;
        calibration.cx = camera.cx;
        calibration.cy = camera.cy;
    }
    std::mt19937_64 rng(5);
    std::normal_distribution<double> jitter(0.0, 0.003);
    for (const test_support::ScenePointTrack& p : test_support::scenePointTracks(t.scene, 3)) {
        FeatureTrack& track = t.tracks.emplace_back();
        track.track_id = t.tracks.size() - 1U;
        for (const auto& [camera, row] : p.views) {
            track.observations.push_back({camera, row});
        }
        t.scene_point.push_back(p.point);
        const test_support::Vec3& x = t.scene.points[static_cast<std::size_t>(p.point)].position;
        TriangulatedPoint& point = t.points.emplace_back();
        point.track_id = static_cast<std::int32_t>(track.track_id);
        point.xyz = {x.x + jitter(rng), x.y + jitter(rng), x.z + jitter(rng)};
        point.observation_count = static_cast<std::int32_t>(track.observations.size());
    }
    // Unrelated keypoints: four cameras spread over the orbit, each seeing a
    // different scene point, far apart in the scene's point list.
    std::map<std::pair<std::size_t, int>, std::uint64_t> row_of_point;  // (camera, scene point) -> row
    for (std::size_t c = 0; c < rows.size(); ++c) {
        for (std::size_t k = 0; k < rows[c].size(); ++k) {
            row_of_point[{c, t.scene.observations[rows[c][k]].point}] = k;
        }
    }
    const int scene_points = static_cast<int>(t.scene.points.size());
    for (int u = 0; u < unrelated_tracks; ++u) {
        FeatureTrack& track = t.tracks.emplace_back();
        track.track_id = t.tracks.size() - 1U;
        for (int v = 0; v < 4; ++v) {
            const auto camera = static_cast<std::size_t>((u + v * 3) % camera_count);
            for (int step = 0; step < scene_points; ++step) {
                const int point = (u * 37 + v * (scene_points / 4) + step) % scene_points;
                const auto row = row_of_point.find({camera, point});
                if (row != row_of_point.end()) {
                    track.observations.push_back({camera, row->second});
                    break;
                }
            }
        }
        std::sort(track.observations.begin(), track.observations.end());
        t.scene_point.push_back(-1);
        TriangulatedPoint& point = t.points.emplace_back();
        point.track_id = static_cast<std::int32_t>(track.track_id);
        point.xyz = {0.3 * u, -0.2 * u, 0.5};
    }
    return t;
}

FinalTiePointFilterReport run(const TieScene& t, int workers) {
    FinalTiePointFilterConfig config;
    config.maximum_workers = workers;
    testing::StreamCapture quiet(std::cout);
    return filterFinalTiePoints(t.cameras, t.points, t.tracks, t.keypoints, t.calibrations, config);
}

double distanceToTruth(const TieScene& t, const TriangulatedPoint& point) {
    const int p = t.scene_point[static_cast<std::size_t>(point.track_id)];
    const test_support::Vec3& x = t.scene.points[static_cast<std::size_t>(p)].position;
    return std::hypot(point.xyz[0] - x.x, point.xyz[1] - x.y, point.xyz[2] - x.z);
}

TEST(FinalTiePointFilter, KeepsScenePointsWithoutTheirGrossErrors) {
    const TieScene t = makeTieScene(10, 40, 0.08, 30);
    const FinalTiePointFilterReport report = run(t, 4);

    // A scene point with three or more clean observations stays, at its
    // scene point, with exactly those observations as support (two clean
    // ones and a moved one may agree along an epipolar line: no verdict
    // there). Unrelated keypoints meet by chance at most in pairs (any two
    // rays meet somewhere), never in threes.
    std::map<std::int32_t, const TriangulatedPoint*> retained_point;
    for (const TriangulatedPoint& point : report.points) {
        retained_point[point.track_id] = &point;
    }
    std::size_t judged = 0;
    for (const FeatureTrack& track : t.tracks) {
        const auto id = static_cast<std::int32_t>(track.track_id);
        const auto found = retained_point.find(id);
        if (t.scene_point[track.track_id] < 0) {
            if (found != retained_point.end()) {
                EXPECT_EQ(found->second->observation_count, 2) << "unrelated track " << id;
            }
            continue;
        }
        std::int32_t clean = 0;
        for (const auto& o : track.observations) {
            clean += t.moved.count({o.image_index, o.keypoint_index}) == 0U ? 1 : 0;
        }
        if (clean < 3) {
            continue;
        }
        ++judged;
        ASSERT_NE(found, retained_point.end()) << "track " << id;
        EXPECT_EQ(found->second->observation_count, clean) << "track " << id;
        EXPECT_LT(distanceToTruth(t, *found->second), 0.15) << "track " << id;
    }
    EXPECT_GT(judged, 200U);

    EXPECT_EQ(report.input_points, t.points.size());
    EXPECT_EQ(report.retained_points, report.points.size());
    EXPECT_EQ(report.retained_points + report.removed_points, report.input_points);
    EXPECT_EQ(report.removed_point_ids.size(), report.removed_points);
    EXPECT_EQ(report.retained_point_ids, report.position_updated_point_ids);
    EXPECT_EQ(report.input_observations, report.retained_support_observations + report.excluded_observations +
                                             report.removed_point_observations);
    EXPECT_GT(report.points_with_sampled_pair_seeds, 0U);
    EXPECT_LE(report.selected_pair_seeds, report.eligible_pair_seeds);
    EXPECT_TRUE(std::is_sorted(report.retained_point_ids.begin(), report.retained_point_ids.end()));
}

TEST(FinalTiePointFilter, ReportIsTheSameForAnyNumberOfWorkers) {
    const TieScene t = makeTieScene(10, 30, 0.08, 12);
    const FinalTiePointFilterReport one = run(t, 1);
    const FinalTiePointFilterReport again = run(t, 1);
    const FinalTiePointFilterReport eight = run(t, 8);
    for (const FinalTiePointFilterReport* other : {&again, &eight}) {
        ASSERT_EQ(one.points.size(), other->points.size());
        for (std::size_t i = 0; i < one.points.size(); ++i) {
            EXPECT_EQ(one.points[i].track_id, other->points[i].track_id);
            EXPECT_EQ(one.points[i].xyz, other->points[i].xyz);  // bit for bit
            EXPECT_EQ(one.points[i].triangulation_angle_deg, other->points[i].triangulation_angle_deg);
            EXPECT_EQ(one.points[i].observation_count, other->points[i].observation_count);
        }
        const auto counters = [](const FinalTiePointFilterReport& r) {
            return std::vector<std::uint64_t>{r.input_points, r.retained_points, r.removed_points,
                                              r.input_observations, r.retained_support_observations,
                                              r.excluded_observations, r.removed_point_observations,
                                              r.points_with_excluded_observations, r.candidate_seeds,
                                              r.eligible_pair_seeds, r.selected_pair_seeds,
                                              r.points_with_sampled_pair_seeds, r.stable_candidate_seeds,
                                              r.restored_points, r.lost_vs_previous_policy_points,
                                              r.removed_no_stable_support_points, r.removed_low_angle_support_points};
        };
        EXPECT_EQ(counters(one), counters(*other));
        EXPECT_EQ(one.retained_point_ids, other->retained_point_ids);
        EXPECT_EQ(one.removed_point_ids, other->removed_point_ids);
        EXPECT_EQ(one.restored_point_ids, other->restored_point_ids);
    }
}

TEST(FinalTiePointFilter, LogLinesNameThePolicyAndTheWorkers) {
    TieScene t = makeTieScene(4, 10, 0.0, 0);
    FinalTiePointFilterConfig config;
    config.maximum_workers = 3;
    {
        testing::StreamCapture out(std::cout);
        const FinalTiePointFilterReport report =
            filterFinalTiePoints(t.cameras, {}, t.tracks, t.keypoints, t.calibrations, config);
        EXPECT_EQ(out.text(),
                  "[final-tie-point-filter] pair_seed_policy maximum_pairs=10 sampling=deterministic_without_replacement "
                  "seed=2391 maximum_workers=3 all_pairs_at_or_below_limit=1\n"
                  "[final-tie-point-filter] consensus_execution points=0 workers=1\n");
        EXPECT_EQ(report.input_points, 0U);
        EXPECT_TRUE(report.points.empty() && report.retained_point_ids.empty() && report.removed_point_ids.empty());
    }
    // One camera: the first check fails before anything is written.
    testing::StreamCapture out(std::cout);
    EXPECT_EQ(testing::failedCondition([&] {
                  filterFinalTiePoints({t.cameras[0]}, t.points, t.tracks, t.keypoints, t.calibrations, config);
              }),
              "cameras.size()>=2U");
    EXPECT_EQ(out.text(), "");
}

// Four frame cameras on the x axis looking along +z at points near z 5,
// with exact keypoints; image k is camera k, keypoint j is point j.
struct LineRig {
    std::vector<RegisteredCamera> cameras;
    Calibrations calibrations;
    KeypointMap keypoints;
    std::vector<std::array<double, 3>> truth{{0.1, -0.2, 5.0}, {-0.3, 0.25, 6.0}, {0.0, 0.1, 5.5}};

    explicit LineRig(std::vector<double> xs = {-1.0, -0.33, 0.33, 1.0}) {
        keypoints.dense_coordinates.resize(xs.size());
        for (std::size_t k = 0; k < xs.size(); ++k) {
            cameras.push_back({static_cast<std::int32_t>(k), {1.0, 0.0, 0.0, 0.0, xs[k], 0.0, 0.0}});
            MetashapeFrameCalibration& c = calibrations[static_cast<std::int32_t>(k)];
            c.width = 640;
            c.height = 480;
            c.f = 500.0;
            c.cx = 320.0;
            c.cy = 240.0;
            for (const auto& p : truth) {
                keypoints.dense_coordinates[k].push_back(
                    {500.0 * (p[0] - xs[k]) / p[2] + 320.0, 500.0 * p[1] / p[2] + 240.0});
            }
        }
    }

    // Observations of `track` as the filter prepares them.
    std::vector<FilterObservation> observations(const FeatureTrack& track) const {
        const TiePointFilterIndex index = buildIndex(cameras, {});
        return prepareObservations(track, index, keypoints, calibrations);
    }
};

FeatureTrack lineTrack(std::uint64_t id, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& views) {
    FeatureTrack track;
    track.track_id = id;
    for (const auto& [image, keypoint] : views) {
        track.observations.push_back({image, keypoint});
    }
    return track;
}

TEST(TrackObservationConsensus, SupportKeepsTheBestObservationPerImageWithInclusiveLimit) {
    LineRig rig;
    // Image 1 holds two keypoints at the same pixel (ids 0 and 3) and one 2 px
    // off (id 4); image 2's keypoint is 2 px off.
    for (auto& row : rig.keypoints.dense_coordinates) {
        row.push_back(row[0]);
        row.push_back({row[0][0] + 2.0, row[0][1]});
    }
    const FeatureTrack track = lineTrack(5, {{0, 0}, {1, 4}, {1, 3}, {1, 0}, {2, 4}, {2, 3}});
    const std::vector<FilterObservation> observations = rig.observations(track);
    const std::array<double, 3> x = rig.truth[0];
    const std::vector<ObservationSupport> support = collectSupport(x, observations, 2.0);
    ASSERT_EQ(support.size(), 3U);
    EXPECT_EQ(support[0].observation->image_id, 0);
    // Equal errors: the smaller keypoint id, whatever the track order.
    EXPECT_EQ(support[1].observation->keypoint_id, 0U);
    EXPECT_EQ(support[1].observation->ordinal, 3U);
    EXPECT_EQ(support[2].observation->keypoint_id, 3U);
    // Equal keypoint id too: the earlier observation.
    const FeatureTrack same = lineTrack(5, {{1, 0}, {1, 0}});
    const std::vector<FilterObservation> twice = rig.observations(same);
    EXPECT_EQ(collectSupport(x, twice, 1.0)[0].observation->ordinal, 0U);
    // An error of exactly the limit counts; one just below the error does not.
    const double error = *observationError(x, observations[0 + 1]);
    EXPECT_NEAR(error, 2.0, 1e-9);
    EXPECT_EQ(collectSupport(x, {observations[1]}, error).size(), 1U);
    EXPECT_TRUE(collectSupport(x, {observations[1]}, std::nextafter(error, 0.0)).empty());
}

TEST(TrackObservationConsensus, ProjectionRefusals) {
    LineRig rig;
    const FeatureTrack track = lineTrack(1, {{0, 0}, {1, 0}});
    std::vector<FilterObservation> observations = rig.observations(track);
    const struct {
        const char* name;
        CentralCameraProjection projection;
        std::array<double, 3> point;
        bool projects;
    } cases[] = {
        {"frame, in front", CentralCameraProjection::Frame, {0.0, 0.0, 1.0}, true},
        {"frame, depth 1e-12", CentralCameraProjection::Frame, {-1.0, 0.0, 1e-12}, false},
        {"frame, behind", CentralCameraProjection::Frame, {0.0, 0.0, -1.0}, false},
        {"fisheye, behind off axis", CentralCameraProjection::Equidistant, {0.0, 1.0, -1.0}, true},
        {"fisheye, behind on axis", CentralCameraProjection::Equisolid, {-1.0, 0.0, -1.0}, false},
        {"fisheye, in front on axis", CentralCameraProjection::Equisolid, {-1.0, 0.0, 2.0}, true},
    };
    for (const auto& c : cases) {
        MetashapeFrameCalibration calibration = rig.calibrations[0];
        calibration.projection = c.projection;
        observations[0].calibration = &calibration;
        EXPECT_EQ(observationError(c.point, observations[0]).has_value(), c.projects) << c.name;
    }
    MetashapeFrameCalibration unknown = rig.calibrations[0];
    unknown.projection = static_cast<CentralCameraProjection>(5);
    observations[0].calibration = &unknown;
    EXPECT_EQ(testing::failedCondition([&] { observationError({0.0, 0.0, 1.0}, observations[0]); }),
              "isFisheyeCentralProjection( observation.calibration->projection)");
}

TEST(TrackObservationConsensus, PairSeedsAndVerdicts) {
    const struct {
        const char* name;
        std::vector<double> camera_xs;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> views;
        std::uint64_t eligible;
        std::uint64_t selected;
        bool consensus;
        bool low_angle;
    } cases[] = {
        {"one image only", {-1.0, 1.0}, {{0, 0}, {0, 0}, {0, 0}}, 0, 0, false, false},
        {"five images: all ten pairs", {-1.0, -0.5, 0.0, 0.5, 1.0}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, 10, 10,
         true, false},
        {"six images: ten of fifteen", {-1.0, -0.6, -0.2, 0.2, 0.6, 1.0},
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, 15, 10, true, false},
        {"narrow rays", {-0.01, 0.01}, {{0, 0}, {1, 0}}, 1, 1, false, true},
    };
    for (const auto& c : cases) {
        const LineRig rig(c.camera_xs);
        const FeatureTrack track = lineTrack(3, c.views);
        const std::vector<FilterObservation> observations = rig.observations(track);
        TriangulatedPoint point;
        point.track_id = 3;
        point.xyz = rig.truth[0];
        const ConsensusOutcome outcome = findConsensus(point, observations, {});
        EXPECT_EQ(outcome.eligible_pair_seeds, c.eligible) << c.name;
        EXPECT_EQ(outcome.selected_pair_seeds, c.selected) << c.name;
        EXPECT_EQ(outcome.consensus.has_value(), c.consensus) << c.name;
        EXPECT_EQ(outcome.low_angle_stable_support, c.low_angle) << c.name;
        if (outcome.consensus) {
            // Exact keypoints: every candidate reaches the same support; the
            // point's own position wins the tie.
            EXPECT_EQ(outcome.consensus->seed_source, 0) << c.name;
            EXPECT_EQ(outcome.stable_candidate_seeds, outcome.candidate_seeds) << c.name;
            EXPECT_EQ(outcome.consensus->support.size(), c.views.size()) << c.name;
            for (std::size_t axis = 0; axis < 3; ++axis) {
                EXPECT_NEAR(outcome.consensus->point.xyz[axis], rig.truth[0][axis], 1e-9) << c.name;
            }
        }
    }
    // The minimum angle itself passes.
    const LineRig rig;
    const FeatureTrack track = lineTrack(3, {{0, 0}, {3, 0}});
    const std::vector<FilterObservation> observations = rig.observations(track);
    TriangulatedPoint point;
    point.xyz = rig.truth[0];
    const ConsensusOutcome loose = findConsensus(point, observations, {});
    ASSERT_TRUE(loose.consensus.has_value());
    FinalTiePointFilterConfig exact;
    exact.minimum_observing_angle_degrees = loose.consensus->maximum_angle_degrees;
    EXPECT_TRUE(findConsensus(point, observations, exact).consensus.has_value());
    exact.minimum_observing_angle_degrees = std::nextafter(exact.minimum_observing_angle_degrees, 180.0);
    EXPECT_TRUE(findConsensus(point, observations, exact).low_angle_stable_support);
}

#if defined(__GLIBCXX__)
// The written-out shuffle is the libstdc++ one (std::shuffle with its
// uniform distribution), on both of its paths: two positions per draw while
// n * n fits in 32 bits, one per draw beyond.
TEST(TrackObservationConsensus, PairShuffleMatchesTheStandardLibrarysOnBothPaths) {
    for (const std::size_t n : {2U, 3U, 10U, 15U, 16U, 45U, 65535U, 65536U, 70001U}) {
        for (const std::int32_t track_id : {0, 42, 2147483647}) {
            std::vector<std::array<std::uint64_t, 2>> mine(n);
            for (std::size_t i = 0; i < n; ++i) {
                mine[i] = {i, i + 1U};
            }
            std::vector<std::array<std::uint64_t, 2>> theirs = mine;
            shufflePairSeeds(mine, 2391U, track_id);
            std::seed_seq sequence{2391U, static_cast<std::uint32_t>(track_id)};
            std::mt19937 engine(sequence);
            std::shuffle(theirs.begin(), theirs.end(), engine);
            EXPECT_EQ(mine, theirs) << n << " pairs, track " << track_id;
        }
    }
}
#endif

TEST(FinalTiePointFilter, PreviousPolicyVerdictsAgainstTheConsensus) {
    LineRig rig;
    // Track 0: clean, kept by both. Track 1: image 2 listed twice (its second
    // keypoint is point 2's); the previous policy refuses it and so does the
    // re-triangulation, the consensus keeps one keypoint per image: restored.
    // Track 2: the point 0.4 m off its rays; the previous policy refuses it,
    // the re-triangulation recovers it, the consensus moves it back.
    const std::vector<FeatureTrack> tracks{lineTrack(0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}),
                                           lineTrack(1, {{0, 1}, {1, 1}, {2, 1}, {2, 2}, {3, 1}}),
                                           lineTrack(2, {{0, 2}, {1, 2}, {3, 2}})};
    std::vector<TriangulatedPoint> points(3);
    for (std::int32_t i = 0; i < 3; ++i) {
        points[static_cast<std::size_t>(i)].track_id = i;
        points[static_cast<std::size_t>(i)].xyz = rig.truth[static_cast<std::size_t>(i)];
    }
    points[2].xyz[0] += 0.4;
    testing::StreamCapture quiet(std::cout);
    const FinalTiePointFilterReport report =
        filterFinalTiePoints(rig.cameras, points, tracks, rig.keypoints, rig.calibrations, {});
    EXPECT_EQ(report.retained_point_ids, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(report.restored_point_ids, (std::vector<std::int32_t>{1}));
    EXPECT_EQ(report.restored_points, 1U);
    EXPECT_EQ(report.lost_vs_previous_policy_points, 0U);
    EXPECT_EQ(report.points_with_excluded_observations, 1U);
    EXPECT_EQ(report.excluded_observations, 1U);
    EXPECT_EQ(report.input_observations, 12U);
    ASSERT_EQ(report.points.size(), 3U);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(report.points[2].xyz[axis], rig.truth[2][axis], 1e-9);
    }
}

// A point whose track view lost all but one observation (or all) cannot be
// judged; the plain filter stops on it, the track-view filter counts it as
// removed and keeps both report invariants.
TEST(FinalTiePointFilter, PointsOfTracksWithFewerThanTwoObservationsCountAsRemoved) {
    LineRig rig;
    const std::vector<FeatureTrack> tracks{lineTrack(0, {{0, 0}, {1, 0}, {3, 0}}), lineTrack(1, {{2, 1}}),
                                           lineTrack(2, {})};
    std::vector<TriangulatedPoint> points(3);
    for (std::int32_t i = 0; i < 3; ++i) {
        points[static_cast<std::size_t>(i)].track_id = i;
        points[static_cast<std::size_t>(i)].xyz = rig.truth[static_cast<std::size_t>(i)];
    }
    testing::StreamCapture quiet(std::cout);
    EXPECT_EQ(testing::failedCondition([&] {
                  filterFinalTiePoints(rig.cameras, points, tracks, rig.keypoints, rig.calibrations, {});
              }),
              "track.observations.size() >= 2U");
    const FinalTiePointFilterReport report =
        filterFinalTiePointsOfTrackView(rig.cameras, points, tracks, rig.keypoints, rig.calibrations, {});
    EXPECT_EQ(report.input_points, 3U);
    EXPECT_EQ(report.retained_point_ids, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(report.removed_point_ids, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(report.removed_points, 2U);
    EXPECT_EQ(report.removed_no_stable_support_points, 2U);
    EXPECT_EQ(report.input_observations, 4U);
    EXPECT_EQ(report.removed_point_observations, 1U);
    EXPECT_EQ(report.input_observations, report.retained_support_observations + report.excluded_observations +
                                             report.removed_point_observations);
}

TEST(FinalTiePointFilter, BrokenInputsAreRuntimeChecks) {
    const struct {
        const char* name;
        void (*edit)(LineRig&, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig&);
        std::string condition;
        std::string message;
    } cases[] = {
        {"zero angle",
         [](LineRig&, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig& c) {
             c.minimum_observing_angle_degrees = 0.0;
         },
         "std::isfinite(config.minimum_observing_angle_degrees) && config.minimum_observing_angle_degrees>0.0", "0"},
        {"infinite error limit",
         [](LineRig&, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig& c) {
             c.maximum_reprojection_error_pixels = std::numeric_limits<double>::infinity();
         },
         "std::isfinite(config.maximum_reprojection_error_pixels) && config.maximum_reprojection_error_pixels>0.0",
         "inf"},
        {"no iterations",
         [](LineRig&, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig& c) {
             c.maximum_support_refinement_iterations = 0;
         },
         "config.maximum_support_refinement_iterations>0", "0"},
        {"no pairs",
         [](LineRig&, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig& c) {
             c.maximum_pair_seed_count = 0;
         },
         "config.maximum_pair_seed_count>0", "0"},
        {"no workers",
         [](LineRig&, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig& c) {
             c.maximum_workers = 0;
         },
         "config.maximum_workers>0", "0 1"},
        {"camera twice",
         [](LineRig& r, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig&) {
             r.cameras.push_back(r.cameras[1]);
         },
         "inserted.second", "1"},
        {"non-finite pose",
         [](LineRig& r, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig&) {
             r.cameras[3].pose[5] = std::nan("");
         },
         "std::all_of(camera.pose.begin(), camera.pose.end(), [](double value) { return std::isfinite(value); })",
         "3"},
        {"track id beyond int, even unused",
         [](LineRig&, std::vector<FeatureTrack>& t, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig&) {
             t.push_back(lineTrack(2147483648ULL, {{0, 0}, {1, 0}}));
         },
         "track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max())", "2147483648"},
        {"non-finite point",
         [](LineRig&, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>& p, FinalTiePointFilterConfig&) {
             p[0].xyz[2] = std::numeric_limits<double>::infinity();
         },
         "finitePoint(point)", "0"},
        {"unknown track",
         [](LineRig&, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>& p, FinalTiePointFilterConfig&) {
             p[0].track_id = 9;
         },
         "found != index.tracks.end()", "9"},
        {"unregistered image",
         [](LineRig& r, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig&) {
             r.cameras.erase(r.cameras.begin() + 1);
         },
         "camera != index.cameras.end()", "0 1"},
        {"no calibration",
         [](LineRig& r, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig&) {
             r.calibrations.erase(2);
         },
         "calibration != calibrations.end()", "0 2"},
        {"zero width",
         [](LineRig& r, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig&) {
             r.calibrations[0].width = 0;
         },
         "finiteCalibration(calibration->second)", "0 0"},
        {"image without keypoints",
         [](LineRig& r, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig&) {
             r.keypoints.dense_coordinates[1].clear();
         },
         "image != keypoints.map.end()", "0 1"},
        {"keypoint beyond the row",
         [](LineRig&, std::vector<FeatureTrack>& t, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig&) {
             t[0].observations[2].keypoint_index = 40;
         },
         "keypoint != image->second.end()", "0 2 40"},
        {"non-finite keypoint",
         [](LineRig& r, std::vector<FeatureTrack>&, std::vector<TriangulatedPoint>&, FinalTiePointFilterConfig&) {
             r.keypoints.dense_coordinates[3][0][1] = std::nan("");
             r.keypoints.map[3][0] = {1.0, std::numeric_limits<double>::infinity()};
         },
         "std::isfinite(keypoint->second.first) && std::isfinite(keypoint->second.second)", "0 3 0"},
    };
    for (const auto& c : cases) {
        LineRig rig;
        std::vector<FeatureTrack> tracks{lineTrack(0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}})};
        std::vector<TriangulatedPoint> points(1);
        points[0].xyz = rig.truth[0];
        FinalTiePointFilterConfig config;
        c.edit(rig, tracks, points, config);
        testing::StreamCapture quiet(std::cout);
        try {
            filterFinalTiePoints(rig.cameras, points, tracks, rig.keypoints, rig.calibrations, config);
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const base::rassert::RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), c.condition) << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
