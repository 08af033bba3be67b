#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "algorithms/keypoints_matching/matching/fine_matching.h"
#include "base/gpu/hamming_guided_records.h"

namespace {

using kestrivan::algorithms::buildFineGuidancePredictions;
using kestrivan::algorithms::FineGuidanceAnchor;
using kestrivan::algorithms::SiftKeypoint;
using kestrivan::base::gpu::CudaGuidedHammingPrediction;
using Predictions = std::vector<CudaGuidedHammingPrediction>;

SiftKeypoint keypoint(float x, float y, float scale = 1.0F, float orientation = 0.0F) {
    SiftKeypoint k;
    k.x = x;
    k.y = y;
    k.scale = scale;
    k.orientation = orientation;
    return k;
}

FineGuidanceAnchor anchor(double sx, double sy, double tx, double ty, double source_scale = 1.0,
                          double target_scale = 1.0, double source_orientation = 0.0,
                          double target_orientation = 0.0) {
    return {sx, sy, source_scale, source_orientation, tx, ty, target_scale, target_orientation};
}

// --- Reference: the neighbours by sorting all anchors, the votes by direct
// formulas (remainder for the wrap, sorted distance lists for the density). --

double referenceWrap(double degrees) {
    const double wrapped = std::remainder(degrees, 360.0);  // in [-180, 180]
    return wrapped == -180.0 ? 180.0 : wrapped;
}

CudaGuidedHammingPrediction referencePrediction(const SiftKeypoint& k, const std::vector<FineGuidanceAnchor>& anchors,
                                                int neighbor_count, float min_radius, double tolerance) {
    std::vector<std::pair<double, std::size_t>> by_distance;
    for (std::size_t j = 0; j < anchors.size(); ++j) {
        const double dx = static_cast<double>(k.x) - anchors[j].source_x;
        const double dy = static_cast<double>(k.y) - anchors[j].source_y;
        by_distance.emplace_back(dx * dx + dy * dy, j);
    }
    std::sort(by_distance.begin(), by_distance.end());
    const std::size_t c = std::min<std::size_t>({static_cast<std::size_t>(neighbor_count), 8U, anchors.size()});
    std::vector<const FineGuidanceAnchor*> voters;
    for (std::size_t i = 0; i < c; ++i) {
        voters.push_back(&anchors[by_distance[i].second]);
    }

    std::vector<double> ratios;
    std::vector<double> turns;
    for (const FineGuidanceAnchor* a : voters) {
        ratios.push_back(a->target_scale / std::max(1e-6, a->source_scale));
        turns.push_back(referenceWrap(a->target_orientation - a->source_orientation));
    }
    std::sort(ratios.begin(), ratios.end());
    const double low = ratios[static_cast<std::size_t>(std::floor(0.25 * static_cast<double>(c - 1)))];
    const double high = ratios[static_cast<std::size_t>(std::floor(0.75 * static_cast<double>(c - 1)))];

    std::size_t median = 0;
    double best_sum = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < c; ++i) {
        double sum = 0.0;
        for (std::size_t m = 0; m < c; ++m) {
            sum += 180.0 - std::fabs(std::fabs(turns[i] - turns[m]) - 180.0);
        }
        if (sum < best_sum) {
            best_sum = sum;
            median = i;
        }
    }

    std::size_t chosen = 0;
    double spread = 1.0;
    if (c >= 2) {
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < c; ++i) {
            std::vector<double> distances;
            for (std::size_t m = 0; m < c; ++m) {
                if (m != i) {
                    const double dx = voters[m]->target_x - voters[i]->target_x;
                    const double dy = voters[m]->target_y - voters[i]->target_y;
                    distances.push_back(std::sqrt(dx * dx + dy * dy));
                }
            }
            std::sort(distances.begin(), distances.end());
            const double v = distances.size() >= 2 ? distances[1] : distances[0];
            if (v < best) {
                best = v;
                chosen = i;
            }
        }
        spread = std::max(1.0, best);
    }
    return {static_cast<float>(voters[chosen]->target_x),
            static_cast<float>(voters[chosen]->target_y),
            static_cast<float>(std::max(spread, static_cast<double>(min_radius))),
            static_cast<float>(referenceWrap(static_cast<double>(k.orientation) + turns[median])),
            static_cast<float>(static_cast<double>(k.scale) * low / tolerance),
            static_cast<float>(static_cast<double>(k.scale) * high * tolerance)};
}

Predictions referencePredictions(const std::vector<SiftKeypoint>& keypoints,
                                 const std::vector<FineGuidanceAnchor>& anchors, int neighbor_count, float min_radius,
                                 double tolerance) {
    Predictions out;
    for (const SiftKeypoint& k : keypoints) {
        out.push_back(referencePrediction(k, anchors, neighbor_count, min_radius, tolerance));
    }
    return out;
}

// Field by field and exactly: both sides compute in double the same values.
void expectPrediction(const CudaGuidedHammingPrediction& actual, const CudaGuidedHammingPrediction& expected,
                      const std::string& where) {
    EXPECT_EQ(actual.x, expected.x) << where;
    EXPECT_EQ(actual.y, expected.y) << where;
    EXPECT_EQ(actual.radius, expected.radius) << where;
    EXPECT_EQ(actual.angle_degrees, expected.angle_degrees) << where;
    EXPECT_EQ(actual.min_scale, expected.min_scale) << where;
    EXPECT_EQ(actual.max_scale, expected.max_scale) << where;
}

void expectPredictions(const Predictions& actual, const Predictions& expected, const std::string& where) {
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        expectPrediction(actual[i], expected[i], where + " keypoint " + std::to_string(i));
    }
}

const CudaGuidedHammingPrediction kUnconstrained{0.0F, 0.0F, 1e9F, 0.0F, 0.0F, 1e9F};

// --- Rules and edge cases --------------------------------------------------

TEST(FineGuidancePredictions, NoKeypointsGiveNoPredictionsWhateverTheAnchors) {
    const std::vector<FineGuidanceAnchor> anchors{anchor(1, 2, 3, 4), anchor(5, 6, 7, 8)};
    EXPECT_TRUE(buildFineGuidancePredictions({}, anchors, 5, 10.0F, 2.0).empty());
    EXPECT_TRUE(buildFineGuidancePredictions({}, {}, 5, 10.0F, 2.0).empty());
}

TEST(FineGuidancePredictions, UnconstrainedWithoutAnchorsOrWithoutVoters) {
    const std::vector<SiftKeypoint> keypoints{keypoint(10, 20, 2, 30), keypoint(-5, 1e6F, 0, -170)};
    const std::vector<FineGuidanceAnchor> anchors{anchor(1, 2, 3, 4)};
    struct Case {
        const char* name;
        std::vector<FineGuidanceAnchor> anchors;
        int neighbor_count;
    };
    const std::vector<Case> cases{
        {"no anchors", {}, 5},
        {"neighbour count 0", anchors, 0},
        {"negative neighbour count", anchors, -3},
    };
    for (const Case& c : cases) {
        const Predictions out = buildFineGuidancePredictions(keypoints, c.anchors, c.neighbor_count, 50.0F, 2.0);
        expectPredictions(out, Predictions(keypoints.size(), kUnconstrained), c.name);
    }
    EXPECT_EQ(kestrivan::algorithms::kUnconstrainedGuidedPrediction.radius, 1e9F);
}

// One anchor: every keypoint is sent to its target with the anchor's
// rotation and scale change applied to the keypoint's own.
TEST(FineGuidancePredictions, SingleAnchorPredictsItsTargetForEveryKeypoint) {
    // Scale 2 -> 3 (ratio 1.5), orientation 10 -> 40 (turn 30).
    const std::vector<FineGuidanceAnchor> anchors{anchor(100, 100, 300, 50, 2.0, 3.0, 10.0, 40.0)};
    struct Case {
        SiftKeypoint k;
        float min_radius;
        CudaGuidedHammingPrediction expected;
    };
    const std::vector<Case> cases{
        {keypoint(100, 100, 4, 170), 0.5F, {300, 50, 1.0F, -160.0F, 3.0F, 12.0F}},
        {keypoint(-4000, 9000, 2, 0), 91.5F, {300, 50, 91.5F, 30.0F, 1.5F, 6.0F}},
        {keypoint(7, 3, 1, 150), 0.0F, {300, 50, 1.0F, 180.0F, 0.75F, 3.0F}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Predictions out =
            buildFineGuidancePredictions({cases[i].k}, anchors, 5, cases[i].min_radius, 2.0);
        ASSERT_EQ(out.size(), 1U);
        expectPrediction(out[0], cases[i].expected, "case " + std::to_string(i));
    }
}

// Two voters are each other's only other target, so both have the same
// density and the nearer one wins; the spread is their distance.
TEST(FineGuidancePredictions, TwoAnchorsChooseTheNearerAnchorsTarget) {
    const std::vector<FineGuidanceAnchor> anchors{anchor(0, 0, 500, 500), anchor(100, 0, 530, 540)};
    const Predictions out =
        buildFineGuidancePredictions({keypoint(90, 5), keypoint(10, 5), keypoint(50, 0)}, anchors, 5, 20.0F, 2.0);
    ASSERT_EQ(out.size(), 3U);
    EXPECT_EQ(out[0].x, 530.0F);
    EXPECT_EQ(out[0].y, 540.0F);
    EXPECT_EQ(out[0].radius, 50.0F);  // |(30, 40)|
    EXPECT_EQ(out[1].x, 500.0F);
    EXPECT_EQ(out[1].radius, 50.0F);
    EXPECT_EQ(out[2].x, 500.0F);  // equidistant: the lower anchor index
    const Predictions wide = buildFineGuidancePredictions({keypoint(90, 5)}, anchors, 5, 80.0F, 2.0);
    EXPECT_EQ(wide[0].radius, 80.0F);
}

// Targets on a line at 0, 10 and 100: second-nearest other target 100, 90
// and 100, so the middle one is the densest and 90 the spread.
TEST(FineGuidancePredictions, DensestTargetUsesTheSecondNearestOtherTarget) {
    const std::vector<FineGuidanceAnchor> anchors{anchor(0, 0, 0, 0), anchor(1, 0, 10, 0), anchor(2, 0, 100, 0)};
    const Predictions out = buildFineGuidancePredictions({keypoint(0, 0)}, anchors, 3, 1.0F, 2.0);
    EXPECT_EQ(out[0].x, 10.0F);
    EXPECT_EQ(out[0].radius, 90.0F);
}

// One wrong voter among five, even the nearest one, moves neither the
// window, nor the orientation, nor the scale range.
TEST(FineGuidancePredictions, ASingleOutlierVoterIsOutvoted) {
    std::vector<FineGuidanceAnchor> anchors;
    anchors.push_back(anchor(50, 50, 900, 20, 1.0, 9.0, 0.0, 170.0));  // the outlier, nearest
    for (int i = 0; i < 4; ++i) {
        const double s = 60.0 + 10.0 * i;
        anchors.push_back(anchor(s, s, s + 200.0, s + 100.0, 1.0, 2.0, 0.0, 20.0 + i));
    }
    const Predictions out = buildFineGuidancePredictions({keypoint(50, 50, 3, 0)}, anchors, 5, 1.0F, 1.0);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_GE(out[0].x, 260.0F);
    EXPECT_LE(out[0].x, 290.0F);
    EXPECT_GE(out[0].angle_degrees, 20.0F);
    EXPECT_LE(out[0].angle_degrees, 23.0F);
    EXPECT_EQ(out[0].min_scale, 6.0F);
    EXPECT_EQ(out[0].max_scale, 6.0F);
}

TEST(FineGuidancePredictions, ScaleQuartilesByNeighbourCount) {
    // Ratios 1..8, nearest anchor first with the largest ratio so that the
    // quartiles must come from sorting, not from the neighbour order.
    std::vector<FineGuidanceAnchor> anchors;
    for (int i = 0; i < 8; ++i) {
        anchors.push_back(anchor(i, 0, 0, 0, 1.0, 8.0 - i));
    }
    // Quartile positions for c = 1..8: low 0,0,0,0,1,1,1,1; high 0,0,1,2,3,3,4,5.
    const int low_index[] = {0, 0, 0, 0, 1, 1, 1, 1};
    const int high_index[] = {0, 0, 1, 2, 3, 3, 4, 5};
    for (int c = 1; c <= 8; ++c) {
        // The c nearest have ratios 8, 7, ..., 9 - c; sorted ascending they are 9 - c, ..., 8.
        const float low = static_cast<float>(9 - c + low_index[c - 1]);
        const float high = static_cast<float>(9 - c + high_index[c - 1]);
        const Predictions out = buildFineGuidancePredictions({keypoint(0, 0, 1)}, anchors, c, 1.0F, 2.0);
        EXPECT_EQ(out[0].min_scale, low / 2.0F) << "c=" << c;
        EXPECT_EQ(out[0].max_scale, high * 2.0F) << "c=" << c;
    }
    // 20 voters act as 8.
    expectPredictions(buildFineGuidancePredictions({keypoint(0, 0, 1)}, anchors, 20, 1.0F, 2.0),
                      buildFineGuidancePredictions({keypoint(0, 0, 1)}, anchors, 8, 1.0F, 2.0), "20 as 8");
}

TEST(FineGuidancePredictions, ZeroSourceScaleDividesByTheFloor) {
    const Predictions out =
        buildFineGuidancePredictions({keypoint(0, 0, 1)}, {anchor(0, 0, 0, 0, 0.0, 2.0)}, 1, 1.0F, 2.0);
    EXPECT_EQ(out[0].min_scale, static_cast<float>(2.0 / 1e-6 / 2.0));
    EXPECT_EQ(out[0].max_scale, static_cast<float>(2.0 / 1e-6 * 2.0));
}

TEST(FineGuidancePredictions, OrientationsWrapIntoTheHalfOpenCircle) {
    struct Case {
        const char* name;
        double source_orientation;
        double target_orientation;
        float keypoint_orientation;
        float expected;
    };
    const std::vector<Case> cases{
        {"turn -180 is stored as 180", 180.0, 0.0, 0.0F, 180.0F},
        {"sum 180 stays 180", 0.0, 90.0, 90.0F, 180.0F},
        {"sum -180 becomes 180", 0.0, -90.0, -90.0F, 180.0F},
        {"sum above 180", 10.0, 180.0, 350.0F, 160.0F},
        {"turn below -180", 350.0, 10.0, 0.0F, 20.0F},
        {"far outside the circle", 0.0, 36010.0, 0.0F, 10.0F},
    };
    for (const Case& c : cases) {
        const Predictions out = buildFineGuidancePredictions(
            {keypoint(0, 0, 1, c.keypoint_orientation)},
            {anchor(0, 0, 0, 0, 1.0, 1.0, c.source_orientation, c.target_orientation)}, 1, 1.0F, 2.0);
        EXPECT_EQ(out[0].angle_degrees, c.expected) << c.name;
    }
}

// A non-finite orientation must not hang the wrap (inf - 360 == inf).
TEST(FineGuidancePredictions, NonFiniteOrientationEndsWithoutAHang) {
    const double inf = std::numeric_limits<double>::infinity();
    const Predictions out = buildFineGuidancePredictions(
        {keypoint(0, 0, 1, 0)}, {anchor(0, 0, 7, 8, 1.0, 1.0, 0.0, inf)}, 1, 1.0F, 2.0);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].x, 7.0F);
    EXPECT_TRUE(std::isnan(out[0].angle_degrees));
}

// Turns of 179 and -179 lie 2 degrees apart: with the third voter at 0 they
// are the median (the nearer wins the tie), where a linear distance would
// pick 0.
TEST(FineGuidancePredictions, CircularMedianMeasuresAcrossTheSeam) {
    const std::vector<FineGuidanceAnchor> anchors{anchor(0, 0, 0, 0, 1, 1, 0, 179),
                                                  anchor(1, 0, 0, 0, 1, 1, 0, -179),
                                                  anchor(2, 0, 0, 0, 1, 1, 0, 0)};
    EXPECT_EQ(buildFineGuidancePredictions({keypoint(0, 0)}, anchors, 3, 1.0F, 2.0)[0].angle_degrees, 179.0F);
    EXPECT_EQ(buildFineGuidancePredictions({keypoint(1, 0)}, anchors, 3, 1.0F, 2.0)[0].angle_degrees, -179.0F);
}

// All sources in one point: a single cell; every keypoint gets the anchors
// in index order (all at one distance).
TEST(FineGuidancePredictions, AnchorsAtOneSourcePointAllVoteInIndexOrder) {
    std::vector<FineGuidanceAnchor> anchors;
    const double targets[] = {100, 0, 10, 1000, 30};
    for (int i = 0; i < 5; ++i) {
        anchors.push_back(anchor(40, 40, targets[i], 0, 1.0, 1.0 + i, 0.0, 5.0 * i));
    }
    const std::vector<SiftKeypoint> keypoints{keypoint(40, 40, 1, 0), keypoint(-300, 700, 2, 90)};
    const Predictions out = buildFineGuidancePredictions(keypoints, anchors, 8, 1.0F, 2.0);
    expectPredictions(out, referencePredictions(keypoints, anchors, 8, 1.0F, 2.0), "one point");
    EXPECT_EQ(out[0].x, 10.0F);  // 0, 10, 30 are the tight group; 10's second-nearest is 20
    EXPECT_EQ(out[0].radius, 20.0F);
    // With K = 1 only anchor 0 votes.
    EXPECT_EQ(buildFineGuidancePredictions(keypoints, anchors, 1, 1.0F, 2.0)[1].x, 100.0F);
}

// Two anchors far out on the x axis. With a few dozen anchors within a few
// hundred pixels of y, +-1e14 asks for several million cells in one row,
// beyond the million-cell cap, so the search is the linear scan; +-1e13
// stays just below the cap (about a million cells in one row).
std::vector<FineGuidanceAnchor> withFarAnchors(std::vector<FineGuidanceAnchor> anchors, double reach = 1e14) {
    anchors.push_back(anchor(-reach, 0, -1, -1));
    anchors.push_back(anchor(reach, 0, -2, -2));
    return anchors;
}

// Two anchors at one distance with K = 1: the lower index wins whatever
// order the search offers them in (the grid offers the lower row first).
TEST(FineGuidancePredictions, EquidistantAnchorsGoToTheLowerIndexWithGridAndLinearScan) {
    for (const bool lower_index_above : {false, true}) {
        std::vector<FineGuidanceAnchor> anchors;
        // Filler anchors spread the grid into many cells, far from the keypoint.
        for (int i = 0; i < 40; ++i) {
            anchors.push_back(anchor(600 + 10 * (i % 8), 400 + 10 * (i / 8), 9, 9));
        }
        const double upper = lower_index_above ? 100 - 60 : 100 + 60;
        const double lower = lower_index_above ? 100 + 60 : 100 - 60;
        anchors.insert(anchors.begin(), anchor(100 + 80, upper, 1, 1));  // index 0
        anchors.insert(anchors.begin() + 1, anchor(100 - 80, lower, 2, 2));  // index 1, same distance 100
        for (const bool linear : {false, true}) {
            const std::vector<FineGuidanceAnchor> input = linear ? withFarAnchors(anchors) : anchors;
            const Predictions out = buildFineGuidancePredictions({keypoint(100, 100)}, input, 1, 1.0F, 2.0);
            EXPECT_EQ(out[0].x, 1.0F) << "above=" << lower_index_above << " linear=" << linear;
        }
    }
}

// A grid of anchors whose targets encode their index.
std::vector<FineGuidanceAnchor> latticeAnchors(int columns, int rows, double step) {
    std::vector<FineGuidanceAnchor> anchors;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const double i = static_cast<double>(anchors.size());
            anchors.push_back(anchor(c * step, r * step, 1000 + 7 * i, 2000 - 3 * i, 1.0 + 0.01 * i, 1.0,
                                     0.0, 2.0 * i));
        }
    }
    return anchors;
}

TEST(FineGuidancePredictions, KeypointsFarOutsideTheAnchorsStillGetTheirNearestAnchors) {
    const std::vector<FineGuidanceAnchor> anchors = latticeAnchors(12, 9, 50.0);
    const std::vector<SiftKeypoint> keypoints{keypoint(5000, -3000), keypoint(-1e6F, 1e6F), keypoint(-0.5F, 200),
                                              keypoint(560, 430), keypoint(275, -90), keypoint(1e30F, 3)};
    for (const int k : {1, 3, 8}) {
        expectPredictions(buildFineGuidancePredictions(keypoints, anchors, k, 5.0F, 1.5),
                          referencePredictions(keypoints, anchors, k, 5.0F, 1.5), "K=" + std::to_string(k));
    }
}

// Beyond the cap through the linear scan, and just below it through a grid
// of a million cells in one row, where a keypoint far from every anchor
// walks hundreds of thousands of rings (each must cost only its own cells).
TEST(FineGuidancePredictions, SpreadNearOrBeyondTheCellCapGivesTheNearestAnchors) {
    const std::vector<SiftKeypoint> keypoints{keypoint(0, 0), keypoint(130, 77), keypoint(9e12F, 1),
                                              keypoint(-3e12F, -50)};
    for (const double reach : {1e14, 1e13}) {
        const std::vector<FineGuidanceAnchor> anchors = withFarAnchors(latticeAnchors(6, 5, 40.0), reach);
        for (const int k : {1, 5, 8}) {
            expectPredictions(buildFineGuidancePredictions(keypoints, anchors, k, 5.0F, 2.0),
                              referencePredictions(keypoints, anchors, k, 5.0F, 2.0),
                              "reach " + std::to_string(reach) + " K=" + std::to_string(k));
        }
    }
}

// Random fixtures against the sorted-list reference: anchors on a coarse
// integer lattice (many equal distances), keypoints inside and well outside
// the anchors' box, every neighbour count up to beyond the cap.
TEST(FineGuidancePredictions, RandomFixturesMatchTheReference) {
    std::mt19937_64 rng(20261217);
    for (int fixture = 0; fixture < 24; ++fixture) {
        std::uniform_int_distribution<int> count_dist(1, 300);
        const int anchor_count = count_dist(rng);
        const int span_x = 1 + static_cast<int>(rng() % 640);
        const int span_y = 1 + static_cast<int>(rng() % 480);
        const int lattice = 1 + static_cast<int>(rng() % 8);
        std::uniform_int_distribution<int> ax(0, span_x / lattice);
        std::uniform_int_distribution<int> ay(0, span_y / lattice);
        std::uniform_real_distribution<double> target(-100.0, 800.0);
        std::uniform_real_distribution<double> scale(0.5, 6.0);
        std::uniform_real_distribution<double> angle(-180.0, 360.0);
        std::vector<FineGuidanceAnchor> anchors;
        for (int j = 0; j < anchor_count; ++j) {
            anchors.push_back(anchor(ax(rng) * lattice, ay(rng) * lattice, std::round(target(rng)),
                                     std::round(target(rng)), scale(rng), scale(rng), angle(rng), angle(rng)));
        }
        std::uniform_int_distribution<int> kx(-200, span_x + 200);
        std::uniform_int_distribution<int> ky(-200, span_y + 200);
        std::vector<SiftKeypoint> keypoints;
        for (int q = 0; q < 200; ++q) {
            keypoints.push_back(keypoint(static_cast<float>(kx(rng)), static_cast<float>(ky(rng)),
                                         static_cast<float>(scale(rng)), static_cast<float>(angle(rng))));
        }
        const int k = 1 + static_cast<int>(rng() % 10);
        const float min_radius = static_cast<float>(rng() % 100) / 7.0F;
        expectPredictions(buildFineGuidancePredictions(keypoints, anchors, k, min_radius, 1.7),
                          referencePredictions(keypoints, anchors, k, min_radius, 1.7),
                          "fixture " + std::to_string(fixture) + " anchors " + std::to_string(anchor_count) +
                              " K " + std::to_string(k));
    }
}

// Two views related by a similarity (rotation, scale, shift) with exact
// anchors: every voter agrees on the turn and the scale ratio, and the
// window centre is the image of one of the K nearest anchors, so it lies
// within scale times the K-th neighbour distance of the true partner.
TEST(FineGuidancePredictions, SimilarityBetweenViewsGivesWindowsAroundTheTruePartner) {
    const double theta = 35.0;
    const double rad = theta * 3.14159265358979323846 / 180.0;
    const double sigma = 1.3;
    const double shift_x = 120.0;
    const double shift_y = -40.0;
    auto map = [&](double x, double y) {
        return std::pair<double, double>{sigma * (std::cos(rad) * x - std::sin(rad) * y) + shift_x,
                                         sigma * (std::sin(rad) * x + std::cos(rad) * y) + shift_y};
    };
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> px(0.0, 640.0);
    std::uniform_real_distribution<double> py(0.0, 480.0);
    std::uniform_real_distribution<double> scale(1.0, 8.0);
    std::uniform_real_distribution<double> angle(0.0, 360.0);
    std::vector<FineGuidanceAnchor> anchors;
    for (int j = 0; j < 150; ++j) {
        const double x = px(rng);
        const double y = py(rng);
        const double s = scale(rng);
        const double o = angle(rng);
        const auto [tx, ty] = map(x, y);
        anchors.push_back(anchor(x, y, tx, ty, s, s * sigma, o, o + theta));
    }
    std::vector<SiftKeypoint> keypoints;
    for (int q = 0; q < 500; ++q) {
        keypoints.push_back(keypoint(static_cast<float>(px(rng)), static_cast<float>(py(rng)),
                                     static_cast<float>(scale(rng)), static_cast<float>(angle(rng))));
    }
    const int k = 5;
    const float min_radius = 640.0F / 7.0F;
    const double tolerance = 1.25;
    const Predictions out = buildFineGuidancePredictions(keypoints, anchors, k, min_radius, tolerance);
    ASSERT_EQ(out.size(), keypoints.size());
    int contained = 0;
    for (std::size_t q = 0; q < keypoints.size(); ++q) {
        const SiftKeypoint& kp = keypoints[q];
        const auto [true_x, true_y] = map(kp.x, kp.y);
        const double true_scale = kp.scale * sigma;
        const double true_angle = referenceWrap(kp.orientation + theta);
        const CudaGuidedHammingPrediction& p = out[q];
        const double turn_error = std::fabs(referenceWrap(p.angle_degrees - true_angle));
        EXPECT_LT(turn_error, 1e-3) << q;
        EXPECT_LE(p.min_scale, true_scale * (1.0 + 1e-6)) << q;
        EXPECT_GE(p.max_scale, true_scale * (1.0 - 1e-6)) << q;
        EXPECT_NEAR(p.max_scale / p.min_scale, tolerance * tolerance, 1e-4) << q;

        std::vector<double> distances;
        for (const FineGuidanceAnchor& a : anchors) {
            distances.push_back(std::hypot(kp.x - a.source_x, kp.y - a.source_y));
        }
        std::nth_element(distances.begin(), distances.begin() + (k - 1), distances.end());
        const double offset = std::hypot(p.x - true_x, p.y - true_y);
        EXPECT_LE(offset, sigma * distances[k - 1] + 1e-3) << q;
        EXPECT_GE(p.radius, min_radius) << q;
        contained += offset <= p.radius ? 1 : 0;
    }
    // With 150 anchors over 640 x 480 and a radius of at least 91 pixels
    // most windows hold the true partner (481 of 500 with this seed); the
    // others are centred on a voter too far away for the local spread.
    EXPECT_GE(contained, 450) << contained;
}

}  // namespace
