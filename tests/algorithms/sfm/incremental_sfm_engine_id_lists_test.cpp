#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_id_lists.h"

namespace kestrivan::algorithms::sfm {
namespace {

RegisteredCamera camera(const std::int32_t image_id, const double x = 0.0, const double y = 0.0,
                        const double z = 0.0) {
    return RegisteredCamera{image_id, {1.0, 0.0, 0.0, 0.0, x, y, z}};
}

TriangulatedPoint point(const std::int32_t track_id) {
    TriangulatedPoint p;
    p.track_id = track_id;
    p.xyz = {1.0, 2.0, 3.0};
    return p;
}

CameraInsertionCalibrationGroup group(const std::int32_t id) {
    CameraInsertionCalibrationGroup g;
    g.id = id;
    g.calibration.width = 640;
    g.calibration.height = 480;
    g.calibration.f = 500.0;
    g.calibration.cx = 320.0;
    g.calibration.cy = 240.0;
    return g;
}

TEST(IncrementalSfmEngineIdListsTest, IdListsKeepOrSortAsDocumented) {
    const std::vector<RegisteredCamera> cameras = {camera(7), camera(2), camera(7), camera(5)};
    EXPECT_EQ(registeredImageIds(cameras), (std::vector<std::int32_t>{7, 2, 7, 5}));
    EXPECT_EQ(sortedCameraImageIds(cameras), (std::vector<std::int32_t>{2, 5, 7, 7}));
    EXPECT_EQ(sortedPointTrackIds(std::vector<TriangulatedPoint>{point(9), point(1), point(9)}),
              (std::vector<std::int32_t>{1, 9, 9}));
    EXPECT_TRUE(registeredImageIds({}).empty());

    std::vector<std::int32_t> ids = {5, 3, 5, 9};
    retainIdsInSet(ids, {3, 5});
    EXPECT_EQ(ids, (std::vector<std::int32_t>{3, 5}));
    ids = {4, 1, 4, 2};
    removeId(ids, 4);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2}));
    ids = {4, -1, 4, 0};
    sortAndUniqueIds(ids);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{-1, 0, 4}));
}

TEST(IncrementalSfmEngineIdListsTest, PointOrderChecksAndLookup) {
    const std::vector<TriangulatedPoint> ascending = {point(1), point(4), point(9)};
    EXPECT_EQ(firstNonIncreasingPoint(ascending), ascending.end());
    EXPECT_EQ(findPointByTrackId(ascending, 4), &ascending[1]);
    EXPECT_EQ(findPointByTrackId(ascending, 5), nullptr);
    EXPECT_EQ(findPointByTrackId(ascending, 10), nullptr);
    EXPECT_EQ(findPointByTrackId({}, 0), nullptr);

    const std::vector<TriangulatedPoint> repeated = {point(1), point(4), point(4)};
    EXPECT_EQ(firstNonIncreasingPoint(repeated), repeated.begin() + 1);
    const std::vector<TriangulatedPoint> negative = {point(-2), point(4)};
    EXPECT_EQ(firstNonIncreasingPoint(negative), negative.begin());
    // A negative id in last place has no successor to compare with.
    const std::vector<TriangulatedPoint> single = {point(-3)};
    EXPECT_EQ(firstNonIncreasingPoint(single), single.end());

    std::vector<TriangulatedPoint> shuffled = {point(8), point(2), point(5)};
    sortPointsByTrackId(shuffled);
    EXPECT_EQ(sortedPointTrackIds(shuffled), (std::vector<std::int32_t>{2, 5, 8}));
    EXPECT_EQ(shuffled.front().track_id, 2);
}

TEST(IncrementalSfmEngineIdListsTest, StructuralValidityOfSolvedStates) {
    const std::vector<RegisteredCamera> reference_cameras = {camera(0), camera(1), camera(4)};
    const std::vector<TriangulatedPoint> reference_points = {point(2), point(3)};
    const std::vector<CameraInsertionCalibrationGroup> reference_groups = {group(0), group(1)};
    const BaCandidateView reference{true, reference_cameras, reference_points, reference_groups};

    struct Case {
        const char* name;
        std::function<void(bool&, std::vector<RegisteredCamera>&, std::vector<TriangulatedPoint>&,
                           std::vector<CameraInsertionCalibrationGroup>&)>
            change;
        bool valid;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"unchanged", [](auto&, auto&, auto&, auto&) {}, true},
        {"cameras reordered", [](auto&, auto& c, auto&, auto&) { std::swap(c[0], c[2]); }, true},
        {"groups reordered", [](auto&, auto&, auto&, auto& g) { std::swap(g[0], g[1]); }, true},
        {"failed solve", [](bool& s, auto&, auto&, auto&) { s = false; }, false},
        {"camera missing", [](auto&, auto& c, auto&, auto&) { c.pop_back(); }, false},
        {"camera replaced", [](auto&, auto& c, auto&, auto&) { c[2].image_id = 5; }, false},
        {"point missing", [](auto&, auto&, auto& p, auto&) { p.pop_back(); }, false},
        {"point duplicated", [](auto&, auto&, auto& p, auto&) { p.push_back(p.back()); }, false},
        {"group missing", [](auto&, auto&, auto&, auto& g) { g.pop_back(); }, false},
        {"nan pose", [nan](auto&, auto& c, auto&, auto&) { c[1].pose[3] = nan; }, false},
        {"infinite point", [](auto&, auto&, auto& p, auto&) { p[0].xyz[2] = INFINITY; }, false},
        {"zero width", [](auto&, auto&, auto&, auto& g) { g[1].calibration.width = 0; }, false},
        {"nan p4", [nan](auto&, auto&, auto&, auto& g) { g[0].calibration.p4 = nan; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool success = true;
        std::vector<RegisteredCamera> cameras = reference_cameras;
        std::vector<TriangulatedPoint> points = reference_points;
        std::vector<CameraInsertionCalibrationGroup> groups = reference_groups;
        c.change(success, cameras, points, groups);
        EXPECT_EQ(isStructurallyValidBaCandidate(BaCandidateView{success, cameras, points, groups}, reference), c.valid);
    }
}

TEST(IncrementalSfmEngineIdListsTest, SeedBaselineIsTheCentreDistanceOrMinusOne) {
    EXPECT_DOUBLE_EQ(seedBaselineDistance({}, 0, 1), -1.0);
    const std::vector<RegisteredCamera> cameras = {camera(3, 1.0, 1.0, 1.0), camera(8, 4.0, 5.0, 1.0)};
    EXPECT_DOUBLE_EQ(seedBaselineDistance(cameras, 3, 8), 5.0);
    EXPECT_DOUBLE_EQ(seedBaselineDistance(cameras, 3, 9), -1.0);
    // A later camera of the same id replaces an earlier one.
    const std::vector<RegisteredCamera> repeated = {camera(3), camera(8, 0.0, 0.0, 2.0), camera(3, 0.0, 0.0, 7.0)};
    EXPECT_DOUBLE_EQ(seedBaselineDistance(repeated, 3, 8), 5.0);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
