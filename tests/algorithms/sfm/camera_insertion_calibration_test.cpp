#include "algorithms/sfm/camera_insertion_calibration.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/sfm/camera_insertion_modes.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::failedCondition;

MetashapeFrameCalibration calibration(std::int32_t width, std::int32_t height, double f) {
    MetashapeFrameCalibration result;
    result.projection = CentralCameraProjection::Equisolid;
    result.width = width;
    result.height = height;
    result.f = f;
    result.cx = width * 0.5 + 1.25;
    result.cy = height * 0.5 - 2.5;
    result.k1 = -0.125;
    result.p4 = 1e-7;
    return result;
}

void expectSameCalibration(const MetashapeFrameCalibration& a, const MetashapeFrameCalibration& b) {
    EXPECT_EQ(a.projection, b.projection);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    const double av[] = {a.f, a.cx, a.cy, a.b1, a.b2, a.k1, a.k2, a.k3, a.k4, a.p1, a.p2, a.p3, a.p4};
    const double bv[] = {b.f, b.cx, b.cy, b.b1, b.b2, b.k1, b.k2, b.k3, b.k4, b.p1, b.p2, b.p3, b.p4};
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(av[i], bv[i]) << "intrinsic " << i;
    }
}

// Groups 5 and 2 (in that order); images 0, 1 owned by 5, image 2 by 2.
SfmCalibrationState twoGroupState() {
    SfmCalibrationState state;
    state.groups = {{5, calibration(640, 480, 700.0)}, {2, calibration(1024, 768, 900.0)}};
    state.group_by_image = {{0, 5}, {1, 5}, {2, 2}};
    state.image_extent_by_image = {{0, {640, 480}}, {1, {640, 480}}, {2, {1024, 768}}};
    return state;
}

TEST(CameraInsertionCalibrationTest, BuildsGroupsInSourceOrderWithOneMask) {
    IntrinsicsFreeMask free{};
    free[0] = true;   // f
    free[5] = true;   // k1
    const SfmCalibrationState source = twoGroupState();
    const CameraInsertionCalibrationState state = makeCameraInsertionCalibrationState(source, free);
    ASSERT_EQ(state.groups.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(state.groups[i].id, source.groups[i].group_id);
        expectSameCalibration(state.groups[i].calibration, source.groups[i].calibration);
        EXPECT_EQ(state.groups[i].free, free);
    }
    EXPECT_EQ(state.group_by_image, source.group_by_image);
}

TEST(CameraInsertionCalibrationTest, Lookups) {
    CameraInsertionCalibrationState state = makeCameraInsertionCalibrationState(twoGroupState(), {});
    state.group_by_image[7] = 3;  // owner missing from the groups
    struct Case {
        std::int32_t image_id;
        std::optional<std::int32_t> group_id;
    };
    const Case cases[] = {{0, 5}, {1, 5}, {2, 2}, {7, std::nullopt}, {3, std::nullopt}, {-1, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image_id);
        const CameraInsertionCalibrationGroup* group = groupForImage(state, c.image_id);
        ASSERT_EQ(group != nullptr, c.group_id.has_value());
        if (group != nullptr) {
            EXPECT_EQ(group->id, *c.group_id);
            EXPECT_EQ(group, findGroup(std::as_const(state), *c.group_id));
        }
    }
    EXPECT_EQ(findGroup(std::as_const(state), 3), nullptr);

    // A change through the writable lookup is seen by every image of the group.
    CameraInsertionCalibrationGroup* writable = findGroup(state, 5);
    ASSERT_NE(writable, nullptr);
    writable->calibration.f = 812.5;
    EXPECT_EQ(groupForImage(state, 0)->calibration.f, 812.5);
    EXPECT_EQ(groupForImage(state, 1)->calibration.f, 812.5);
    EXPECT_EQ(groupForImage(state, 2)->calibration.f, 900.0);

    const CameraInsertionCalibrationState empty = makeCameraInsertionCalibrationState({}, {});
    EXPECT_TRUE(empty.groups.empty());
    EXPECT_TRUE(empty.group_by_image.empty());
    EXPECT_EQ(groupForImage(empty, 0), nullptr);
    EXPECT_EQ(findGroup(empty, 0), nullptr);
}

TEST(CameraInsertionCalibrationTest, BackToTheRunState) {
    CameraInsertionCalibrationState state = makeCameraInsertionCalibrationState(twoGroupState(), {});
    state.group_by_image[7] = 3;  // no group 3
    // A second group 2 after the first: the first one's size wins.
    state.groups.push_back({2, calibration(320, 240, 300.0), {}});
    state.group_by_image[9] = 2;

    const SfmCalibrationState back = toSfmCalibrationState(state);
    ASSERT_EQ(back.groups.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.groups[i].group_id, state.groups[i].id);
        expectSameCalibration(back.groups[i].calibration, state.groups[i].calibration);
    }
    EXPECT_EQ(back.group_by_image, state.group_by_image);
    EXPECT_EQ(back.group_by_image.at(7), 3);
    const std::pair<std::int32_t, std::optional<std::pair<int, int>>> extents[] = {
        {0, std::pair{640, 480}}, {1, std::pair{640, 480}}, {2, std::pair{1024, 768}},
        {9, std::pair{1024, 768}}, {7, std::nullopt},
    };
    for (const auto& [image, extent] : extents) {
        SCOPED_TRACE(image);
        const auto found = back.image_extent_by_image.find(image);
        ASSERT_EQ(found != back.image_extent_by_image.end(), extent.has_value());
        if (extent) {
            EXPECT_EQ(found->second.width, extent->first);
            EXPECT_EQ(found->second.height, extent->second);
        }
    }
    EXPECT_EQ(back.image_extent_by_image.size(), 4U);

    // A state built from a valid run state converts back to it.
    const SfmCalibrationState source = twoGroupState();
    ASSERT_EQ(validateSfmCalibrationState(source, 3), "");
    const SfmCalibrationState round = toSfmCalibrationState(makeCameraInsertionCalibrationState(source, {}));
    EXPECT_EQ(validateSfmCalibrationState(round, 3), "");
    EXPECT_EQ(round.image_extent_by_image.size(), source.image_extent_by_image.size());
    EXPECT_EQ(round.group_by_image, source.group_by_image);
    for (const auto& [image, extent] : source.image_extent_by_image) {
        EXPECT_EQ(round.image_extent_by_image.at(image).width, extent.width);
        EXPECT_EQ(round.image_extent_by_image.at(image).height, extent.height);
    }
}

TEST(CameraInsertionRecordsTest, FreshInitializerHasNeutralStatistics) {
    const CameraInsertionInitializer initializer;
    EXPECT_EQ(initializer.rotation, (std::array<double, 4>{1.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(initializer.center, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_FALSE(initializer.available);
    for (const double statistic :
         {initializer.rotation_max_deg, initializer.line_median, initializer.line_p95,
          initializer.anchor_baseline_median, initializer.line_median_scene_scale_ratio,
          initializer.line_p95_scene_scale_ratio}) {
        EXPECT_EQ(statistic, -1.0);
    }
    EXPECT_EQ(initializer.bearing_workers_used, 1);
    EXPECT_EQ(initializer.pnp_diagnostics.median_inlier_error_px, -1.0);
    EXPECT_EQ(initializer.pnp_diagnostics.workers, 1);
}

TEST(CameraInsertionRecordsTest, TrackExclusion) {
    const std::vector<std::uint8_t> bytes = {0, 1, 0, 7};
    const std::vector<std::int32_t> sorted = {2, 5, 9};
    const std::vector<std::uint8_t> no_bytes;
    const std::vector<std::int32_t> no_ids;
    struct Case {
        const char* name;
        CameraInsertionTrackExclusion exclusion;
        std::size_t id;
        bool excluded;
        std::string condition;
    };
    const Case cases[] = {
        {"default", {}, 123456, false, ""},
        {"byte set", CameraInsertionTrackExclusion::denseOriginalIdBytes(bytes), 1, true, ""},
        {"byte any non-zero", CameraInsertionTrackExclusion::denseOriginalIdBytes(bytes), 3, true, ""},
        {"byte clear", CameraInsertionTrackExclusion::denseOriginalIdBytes(bytes), 2, false, ""},
        {"byte beyond", CameraInsertionTrackExclusion::denseOriginalIdBytes(bytes), 4, false, "original_id < bytes_.size()"},
        {"empty bytes", CameraInsertionTrackExclusion::denseOriginalIdBytes(no_bytes), 99, false, ""},
        {"listed", CameraInsertionTrackExclusion::sortedOriginalIds(sorted, 10), 5, true, ""},
        {"last listed", CameraInsertionTrackExclusion::sortedOriginalIds(sorted, 10), 9, true, ""},
        {"between", CameraInsertionTrackExclusion::sortedOriginalIds(sorted, 10), 4, false, ""},
        {"below the first", CameraInsertionTrackExclusion::sortedOriginalIds(sorted, 10), 0, false, ""},
        {"at the extent", CameraInsertionTrackExclusion::sortedOriginalIds(sorted, 10), 10, false,
         "original_id < original_extent_"},
        {"empty list", CameraInsertionTrackExclusion::sortedOriginalIds(no_ids, 0), 42, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool excluded = false;
        EXPECT_EQ(failedCondition([&] { excluded = c.exclusion.excludes(c.id); }), c.condition);
        EXPECT_EQ(excluded, c.excluded);
    }
}

TEST(CameraInsertionModesTest, Names) {
    const std::pair<std::int32_t, const char*> modes[] = {
        {0, "legacy_pnp"}, {1, "unified_bundle"}, {2, "unknown"}, {-1, "unknown"}};
    for (const auto& [value, name] : modes) {
        EXPECT_STREQ(toString(static_cast<CameraInsertionMode>(value)), name) << value;
    }
    const std::pair<std::int32_t, const char*> kinds[] = {
        {0, "metric_pnp"}, {1, "multi_edge_bearing"}, {2, "anchor_retriangulated_pnp"},
        {3, "unknown"},    {-1, "unknown"},           {std::numeric_limits<std::int32_t>::min(), "unknown"}};
    for (const auto& [value, name] : kinds) {
        EXPECT_STREQ(toString(static_cast<CameraInsertionInitializerKind>(value)), name) << value;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
