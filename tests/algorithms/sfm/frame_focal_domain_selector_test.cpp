#include "algorithms/sfm/frame_focal_domain_selector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algorithms/sfm/fundamental_matrix_estimation.h"
#include "support/synthetic_scene.h"
#include "rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

MetashapeFrameCalibration calibrationOf(const test_support::SceneCamera& camera, double focal) {
    MetashapeFrameCalibration calibration;
    calibration.width = camera.width;
    calibration.height = camera.height;
    calibration.f = focal;
    calibration.cx = camera.cx - 0.5 * camera.width;
    calibration.cy = camera.cy - 0.5 * camera.height;
    return calibration;
}

TEST(FrameFocalCurve, PeaksAtTheTrueFocalOfAnEstimatedPair) {
    // Orbit cameras all aim at one point, and a pair whose optical axes meet
    // leaves the focal unobservable from F; tilt and pan the second camera so
    // that its axis passes the first one's; at 0.2 px of noise the focal is then
    // pinned to within one grid step.
    test_support::SceneOptions options;
    options.seed = 11;
    options.cameras = 2;
    options.orbit_arc_degrees = 35.0;
    options.image_width = 1600;
    options.image_height = 1200;
    options.focal_px = 1500.0;
    options.points_per_face = 300;
    options.walls = 3;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const test_support::SceneCamera& first = scene.cameras[0];
    test_support::SceneCamera second = scene.cameras[1];
    const std::array<double, 9> turn = test_support::axisAngleRotation({1.0, 0.6, 0.0}, 15.0);
    std::array<double, 9> turned{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            for (int k = 0; k < 3; ++k) {
                turned[r * 3 + c] += second.camera_to_world[r * 3 + k] * turn[k * 3 + c];
            }
        }
    }
    second.camera_to_world = turned;
    std::mt19937 rng(2391);
    std::normal_distribution<double> noise(0.0, 0.2);
    std::vector<EpipolarPoint> a;
    std::vector<EpipolarPoint> b;
    const auto inside = [](const test_support::SceneCamera& camera, const std::array<double, 2>& p) {
        return p[0] >= 0.0 && p[1] >= 0.0 && p[0] < camera.width && p[1] < camera.height;
    };
    for (const test_support::ScenePoint& point : scene.points) {
        const auto pa = test_support::projectToPixel(first, point.position);
        const auto pb = test_support::projectToPixel(second, point.position);
        if (pa && pb && inside(first, *pa) && inside(second, *pb)) {
            a.push_back({(*pa)[0] + noise(rng), (*pa)[1] + noise(rng)});
            b.push_back({(*pb)[0] + noise(rng), (*pb)[1] + noise(rng)});
        }
    }
    ASSERT_GT(a.size(), 200U);
    FundamentalMatrixConfig config;
    config.ransac_threshold_px = 1.0;
    config.confidence = 0.999;
    config.seed = 2391;
    config.maximum_iterations = 1000;
    const FundamentalMatrixEstimate estimate = estimateFundamentalMatrix(a, b, config, nullptr, 0);
    ASSERT_TRUE(estimate.error.empty()) << estimate.error;
    // A calibration whose focal is off by 1.1^-j finds the truth at exponent j.
    for (const int j : {0, 2, -3}) {
        const FrameFocalCurve curve =
            evaluateFrameFocalCurve(estimate.fundamental, calibrationOf(first, first.focal_px / std::pow(1.1, j)));
        ASSERT_TRUE(curve.valid) << j;
        EXPECT_EQ(curve.best_exponent, j);
        EXPECT_GT(curve.margin, 0.0) << j;
    }
}

TEST(FrameFocalCurve, DegenerateMatrices) {
    MetashapeFrameCalibration calibration;
    calibration.width = 640;
    calibration.height = 480;
    calibration.f = 500.0;
    const FrameFocalCurve zero = evaluateFrameFocalCurve({}, calibration);
    EXPECT_TRUE(zero.valid);  // every score 0: the smallest exponent, no margin
    EXPECT_EQ(zero.best_exponent, -8);
    EXPECT_EQ(zero.margin, 0.0);
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        std::array<double, 9> f{0, 0, 0, 0, 0, -1, 0, 1, 0};
        f[4] = bad;
        const FrameFocalCurve curve = evaluateFrameFocalCurve(f, calibration);
        EXPECT_FALSE(curve.valid);
        EXPECT_EQ(curve.best_exponent, 0);
        EXPECT_EQ(curve.margin, 0.0);
    }
}

// A keypoint map in which every image has its own coordinate set, derived
// from a content tag (not from the image id), so that a renumbered copy keys
// every image as before.
KeypointMap taggedKeypoints(const std::vector<int>& tag_by_image) {
    KeypointMap keypoints;
    for (std::size_t image = 0; image < tag_by_image.size(); ++image) {
        if (tag_by_image[image] < 0) {
            continue;
        }
        const double t = tag_by_image[image];
        keypoints.map[image] = {{0, {t + 0.25, 2.0 * t}}, {1, {3.0, t * t + 0.5}}};
    }
    return keypoints;
}

CovisibilityReport covisibilityOf(std::size_t images, const std::map<std::pair<int, int>, std::uint64_t>& counts) {
    CovisibilityReport report;
    report.image_count = images;
    report.covisibility_matrix.resize(images * images);
    for (const auto& [pair, count] : counts) {
        report.covisibility_matrix.at(static_cast<std::size_t>(pair.first) * images + pair.second) = count;
        report.covisibility_matrix.at(static_cast<std::size_t>(pair.second) * images + pair.first) = count;
    }
    return report;
}

FrameFocalPairEvidence eligiblePair(int a, int b, double margin, double coverage = 0.5, int inliers = 100) {
    FrameFocalPairEvidence pair;
    pair.image_a = a;
    pair.image_b = b;
    pair.margin = margin;
    pair.coverage = coverage;
    pair.inliers = inliers;
    pair.reason = "ELIGIBLE_SPLIT_STABLE";
    return pair;
}

// 24 images in three clusters of eight (ids by cluster: 0-7, 8-15, 16-23),
// small counts with many ties inside a cluster and a faint link between
// clusters; seeds in two clusters and one pair that straddles a used image.
struct DomainScene {
    std::vector<int> tags;
    std::map<std::pair<int, int>, std::uint64_t> counts;
    std::vector<FrameFocalPairEvidence> evidence;
};

DomainScene domainScene() {
    DomainScene scene;
    std::mt19937 rng(2391);
    for (int i = 0; i < 24; ++i) {
        scene.tags.push_back(100 + (i * 7) % 24);
        for (int j = i + 1; j < 24; ++j) {
            const bool same = i / 8 == j / 8;
            scene.counts[{i, j}] = same ? 1U + rng() % 3U : (rng() % 5U == 0U ? 1U : 0U);
        }
    }
    scene.evidence = {eligiblePair(2, 5, 0.8), eligiblePair(9, 12, 0.9), eligiblePair(5, 17, 0.95),
                      eligiblePair(18, 20, 0.1), eligiblePair(1, 3, 0.99)};
    scene.evidence.push_back(eligiblePair(21, 22, 5.0));
    scene.evidence.back().reason = "UNSTABLE_OR_WEAK_FOCAL_EVIDENCE";
    return scene;
}

SplitStableFrameFocalDomains assemble(const DomainScene& scene, const std::vector<int>& id_of, std::size_t requested) {
    // Renumber: image i of the scene becomes id_of[i].
    std::vector<int> tags(scene.tags.size());
    std::map<std::pair<int, int>, std::uint64_t> counts;
    std::vector<FrameFocalPairEvidence> evidence = scene.evidence;
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < scene.tags.size(); ++i) {
        tags[id_of[i]] = scene.tags[i];
        ids.push_back(id_of[i]);
    }
    for (const auto& [pair, count] : scene.counts) {
        counts[{id_of[pair.first], id_of[pair.second]}] = count;
    }
    for (FrameFocalPairEvidence& pair : evidence) {
        pair.image_a = id_of[pair.image_a];
        pair.image_b = id_of[pair.image_b];
    }
    return assembleSplitStableFrameFocalDomains(ids, evidence, taggedKeypoints(tags),
                                                covisibilityOf(tags.size(), counts), requested, 8);
}

TEST(FrameFocalDomainAssembly, DisjointDomainsOfEightIndependentOfNumbering) {
    const DomainScene scene = domainScene();
    std::vector<int> identity(24);
    for (int i = 0; i < 24; ++i) {
        identity[i] = i;
    }
    const SplitStableFrameFocalDomains result = assemble(scene, identity, 3);
    ASSERT_EQ(result.domains.size(), 3U);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.reason, "SPLIT_STABLE_FRAME_DOMAINS_SELECTED");
    EXPECT_EQ(result.evaluations.size(), scene.evidence.size());
    // (1,3) seeds first; (2,5) and (5,17) then touch its images and are
    // skipped; (9,12) and (18,20) follow.
    EXPECT_EQ(result.seed_pairs, (std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 3}, {9, 12}, {18, 20}}));
    std::vector<std::int32_t> all;
    for (const auto& domain : result.domains) {
        EXPECT_EQ(domain.size(), 8U);
        EXPECT_TRUE(std::is_sorted(domain.begin(), domain.end()));
        all.insert(all.end(), domain.begin(), domain.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());  // disjoint

    // Renumbered images (and a shuffled input order) give the same domains.
    std::vector<int> shuffled = identity;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    const SplitStableFrameFocalDomains renumbered = assemble(scene, shuffled, 3);
    ASSERT_EQ(renumbered.domains.size(), result.domains.size());
    for (std::size_t d = 0; d < result.domains.size(); ++d) {
        std::vector<std::int32_t> mapped;
        for (const std::int32_t id : result.domains[d]) {
            mapped.push_back(shuffled[id]);
        }
        std::sort(mapped.begin(), mapped.end());
        EXPECT_EQ(renumbered.domains[d], mapped) << d;
    }

    const SplitStableFrameFocalDomains one = assemble(scene, identity, 1);
    EXPECT_TRUE(one.success);
    EXPECT_EQ(one.domains.size(), 1U);
}

TEST(FrameFocalDomainAssembly, ShortDomainsAreDroppedAndTheNextSeedTried) {
    // Images 0..6 know only each other (seven in all); 7..14 form a full cluster.
    std::map<std::pair<int, int>, std::uint64_t> counts;
    for (int i = 0; i < 15; ++i) {
        for (int j = i + 1; j < 15; ++j) {
            counts[{i, j}] = ((i < 7) == (j < 7)) ? 2U : 0U;
        }
    }
    std::vector<int> tags;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 15; ++i) {
        tags.push_back(i);
        ids.push_back(i);
    }
    const KeypointMap keypoints = taggedKeypoints(tags);
    const CovisibilityReport covisibility = covisibilityOf(15, counts);
    const SplitStableFrameFocalDomains result = assembleSplitStableFrameFocalDomains(
        ids, {eligiblePair(0, 1, 2.0), eligiblePair(7, 8, 1.0)}, keypoints, covisibility, 2, 8);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.reason, "INSUFFICIENT_SPLIT_STABLE_FRAME_DOMAINS");
    ASSERT_EQ(result.domains.size(), 1U);
    EXPECT_EQ(result.domains[0], (std::vector<std::int32_t>{7, 8, 9, 10, 11, 12, 13, 14}));

    const SplitStableFrameFocalDomains none =
        assembleSplitStableFrameFocalDomains(ids, {}, keypoints, covisibility, 1, 8);
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.reason, "INSUFFICIENT_SPLIT_STABLE_FRAME_DOMAINS");

    // The same photograph under two ids cannot be told apart.
    std::vector<int> twins = tags;
    twins[3] = twins[4];
    const SplitStableFrameFocalDomains ambiguous = assembleSplitStableFrameFocalDomains(
        ids, {eligiblePair(7, 8, 1.0)}, taggedKeypoints(twins), covisibility, 1, 8);
    EXPECT_EQ(ambiguous.reason, "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY");
    EXPECT_TRUE(ambiguous.domains.empty());
    EXPECT_EQ(ambiguous.evaluations.size(), 1U);

    const std::string precondition =
        "requested_domains >= 1U && requested_domains <= 3U && maximum_cameras == 8U && geometry_keys.size() == "
        "image_ids.size() && covisibility.covisibility_matrix.size() == covisibility.image_count * "
        "covisibility.image_count";
    for (const auto& [requested, cameras] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 8}, {4, 8}, {1, 7}}) {
        EXPECT_EQ(failedCondition([&] {
                      assembleSplitStableFrameFocalDomains(ids, {}, keypoints, covisibility, requested, cameras);
                  }),
                  precondition);
    }
}

TEST(FrameFocalGeometryKeys, KeysImagesWithContentAndChecksIds) {
    const KeypointMap keypoints = taggedKeypoints({1, -1, 2, 1});
    const FrameFocalGeometryKeys keys = buildGeometryKeys({2, 1, 0}, keypoints, 4);
    EXPECT_EQ(keys.image_ids, (std::vector<std::int32_t>{2, 0}));
    EXPECT_TRUE(keys.unique);
    EXPECT_FALSE(buildGeometryKeys({0, 3}, keypoints, 4).unique);
    EXPECT_TRUE(buildGeometryKeys({}, keypoints, 4).image_ids.empty());
    const std::string rule =
        "input_ids.size() == image_ids.size() && std::all_of(image_ids.cbegin(), image_ids.cend(), [&](const int id) "
        "{ return id >= 0 && static_cast<std::size_t>(id) < canonical_image_count; })";
    EXPECT_EQ(failedCondition([&] { buildGeometryKeys({0, 4}, keypoints, 4); }), rule);
    EXPECT_EQ(failedCondition([&] { buildGeometryKeys({2, 2}, keypoints, 4); }), rule);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
