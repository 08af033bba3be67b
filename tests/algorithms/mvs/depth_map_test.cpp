// Depth map validation, level resizing and the diagnostics text with its
// ordered state hash.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/depth_map.h"
#include "support/runtime_check_condition.h"

namespace {

using kestrivan::algorithms::mvs::cumvs::DepthMap;
using kestrivan::algorithms::mvs::cumvs::DepthView;
using kestrivan::algorithms::mvs::cumvs::depthMapDiagnostics;
using kestrivan::algorithms::mvs::cumvs::resizeMap;
using kestrivan::algorithms::mvs::cumvs::validateMap;
using kestrivan::test_support::failedCondition;

DepthView viewOf(std::uint32_t width, std::uint32_t height) {
    DepthView view;
    view.camera.width = width;
    view.camera.height = height;
    view.camera.fx = view.camera.fy = 10.0;
    view.image_id = "img";
    return view;
}

// 2 x 1: pixel 0 admitted (depth 2, normal (0, 0, -1), cost 0.5), pixel 1
// excluded and zero.
DepthMap goodMap() {
    DepthMap map;
    map.width = 2;
    map.height = 1;
    map.depth = {2.0F, 0.0F};
    map.normals = {0.0F, 0.0F, -1.0F, 0.0F, 0.0F, 0.0F};
    map.costs = {0.5F, 0.0F};
    map.valid = {1, 0};
    return map;
}

TEST(DepthMapValidation, AcceptsCanonicalMapsAndNamesTheFirstFault) {
    const DepthView view = viewOf(2, 1);
    const std::string size_check =
        "map.width == view.camera.width && map.height == view.camera.height && map.depth.size() == n && "
        "map.normals.size() == 3 * n && (!costs || map.costs.size() == n) && (map.valid.empty() || "
        "map.valid.size()==n)";
    const std::string excluded_check = "map.depth[p]==0 && x==0 && y==0 && z==0";
    const std::string admitted_check =
        "std::isfinite(map.depth[p]) && map.depth[p] > 0 && std::isfinite(x) && std::isfinite(y) && "
        "std::isfinite(z) && std::abs(x*x + y*y + z*z - 1.0F) < 0.002F && (!costs || "
        "(std::isfinite(map.costs[p]) && map.costs[p] >= 0))";
    struct Case {
        const char* what;
        void (*edit)(DepthMap&);
        bool costs;
        std::string expected;
    };
    const Case cases[] = {
        {"canonical", [](DepthMap&) {}, true, ""},
        {"excluded normal (0, 0, 1)", [](DepthMap& m) { m.normals[5] = 1.0F; }, true, excluded_check},
        {"length^2 1.0019", [](DepthMap& m) { m.normals[2] = -std::sqrt(1.0019F); }, true, ""},
        {"length^2 1.0021", [](DepthMap& m) { m.normals[2] = -std::sqrt(1.0021F); }, true, admitted_check},
        {"depth -0", [](DepthMap& m) { m.depth[0] = -0.0F; }, true, admitted_check},
        {"NaN cost", [](DepthMap& m) { m.costs[0] = std::nanf(""); }, true, admitted_check},
        {"NaN cost, costs not expected", [](DepthMap& m) { m.costs[0] = std::nanf(""); }, false, ""},
        {"no costs, not expected", [](DepthMap& m) { m.costs.clear(); }, false, ""},
        {"no costs, expected", [](DepthMap& m) { m.costs.clear(); }, true, size_check},
        {"no flags: every pixel admitted", [](DepthMap& m) { m.valid.clear(); }, true, admitted_check},
        {"wrong width", [](DepthMap& m) { m.width = 3; }, true, size_check},
    };
    for (const Case& c : cases) {
        DepthMap map = goodMap();
        c.edit(map);
        EXPECT_EQ(failedCondition([&] { validateMap(map, view, c.costs); }), c.expected) << c.what;
    }
}

TEST(DepthMapResize, TakesTheNearestOlderPixelAndDropsCosts) {
    DepthMap old;
    old.width = 3;
    old.height = 2;
    old.depth = {1, 2, 3, 4, 5, 6};
    for (int p = 0; p < 6; ++p) {
        old.normals.insert(old.normals.end(), {0.0F, 0.0F, -static_cast<float>(p)});
    }
    old.costs.assign(6, 0.25F);
    old.valid = {1, 0, 1, 1, 1, 0};
    const DepthMap big = resizeMap(old, 5, 3);
    // Columns 0, 0, 1, 1, 2 of rows 0, 0, 1.
    EXPECT_EQ(big.depth, (std::vector<float>{1, 1, 2, 2, 3, 1, 1, 2, 2, 3, 4, 4, 5, 5, 6}));
    EXPECT_EQ(big.valid, (std::vector<std::uint8_t>{1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(big.normals[3 * 14 + 2], -5.0F);
    EXPECT_TRUE(big.costs.empty());
    const DepthMap same = resizeMap(old, 3, 2);
    EXPECT_EQ(same.depth, old.depth);
    EXPECT_EQ(same.normals, old.normals);
    EXPECT_EQ(same.valid, old.valid);
    old.valid.clear();
    EXPECT_TRUE(resizeMap(old, 2, 1).valid.empty());
    old.valid = {1};
    EXPECT_EQ(failedCondition([&] { resizeMap(old, 2, 1); }), "old.valid.empty() || old.valid.size()==old.depth.size()");
    EXPECT_NE(failedCondition([&] { resizeMap(DepthMap{}, 2, 1); }), "");
}

TEST(DepthMapDiagnostics, ReportsRangesCountsAndTheWordWiseHash) {
    EXPECT_EQ(depthMapDiagnostics(DepthMap{}),
              " pixels=0 depth_min=inf depth_max=0 ordered_state_hash=14695981039346656037 nonfinite=0 "
              "excluded_pixels=0 cost_scope=complete_raster_including_excluded_zero");
    DepthMap one;
    one.depth = {1.0F};
    EXPECT_NE(depthMapDiagnostics(one).find(" ordered_state_hash=3414781483884328927 "), std::string::npos);
    DepthMap map = goodMap();
    map.depth = {2.0F, 0.0F, 5.0F};
    map.costs = {0.5F, 3.0F, 1.0F};
    const std::string text = depthMapDiagnostics(map);
    EXPECT_NE(text.find(" pixels=3 depth_min=0 depth_max=5 "), std::string::npos) << text;
    EXPECT_NE(text.find(" excluded_pixels=1 "), std::string::npos) << text;
    EXPECT_NE(text.find(" mean_cost=1.5 cost_min=0.5 cost_max=3 cost_above_patch_max=1 patch_max=2"),
              std::string::npos)
        << text;
}

}  // namespace
