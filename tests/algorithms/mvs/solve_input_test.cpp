// Solve input preparation: camera records, inverse intrinsics, the relative
// geometry of classic and native scenes, and the bearing cache.

#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/internal/solve_input.h"
#include "support/runtime_check_condition.h"

namespace {

namespace cumvs = kestrivan::algorithms::mvs::cumvs;
using cumvs::DepthLevel;
using cumvs::DepthMap;
using cumvs::DepthProblem;
using cumvs::DepthView;
using kestrivan::algorithms::mvs::depth_maps::DepthSemantics;
using kestrivan::algorithms::sfm::CentralCameraProjection;
using kestrivan::test_support::failedCondition;

DepthView frameView(double cx_world, const std::string& id) {
    DepthView view;
    view.camera.width = 4;
    view.camera.height = 3;
    view.camera.fx = view.camera.fy = 2.0;
    view.camera.cx = 2.0;
    view.camera.cy = 1.5;
    view.camera_to_world = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    view.center = {cx_world, 0.0, 0.0};
    view.image_id = id;
    return view;
}

DepthView fisheyeView(double cx_world) {
    DepthView view = frameView(cx_world, "fish");
    view.camera.projection = CentralCameraProjection::Equidistant;
    view.camera.depth_semantics = DepthSemantics::RayDistance;
    return view;
}

struct Inputs {
    DepthLevel level;
    std::vector<DepthMap> maps;
    DepthProblem problem{0, {1}, 1.0F, 5.0F};
};

Inputs twoFrames() {
    Inputs run;
    run.level.views = {frameView(0.0, "a"), frameView(1.0, "b")};
    run.maps.resize(2);
    return run;
}

TEST(SolveInputPrepare, ClassicSceneCarriesPixelHomographies) {
    Inputs run = twoFrames();
    cumvs::DepthEstimatorOptions options;
    options.patch_warp = cumvs::PatchWarp::AffineThreeAnchor;
    const auto input = cumvs::internal::prepare(run.level, run.problem, options, 1, run.maps, {}, nullptr);
    EXPECT_EQ(input.scene.native, 0U);
    EXPECT_EQ(input.scene.patch_warp, 1U);
    EXPECT_EQ(input.scene.seed, 2391U);
    EXPECT_EQ(input.params.views, 2);
    EXPECT_EQ(input.params.geometric, 1);
    EXPECT_EQ(input.params.width, 4);
    EXPECT_FLOAT_EQ(input.scene.cameras[0].cx, 1.5F);
    EXPECT_FLOAT_EQ(input.scene.cameras[0].cy, 1.0F);
    const float inv_k[4] = {0.5F, 0.5F, -0.75F, -0.5F};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(input.scene.inv_k[i], inv_k[i]);
    }
    for (int k = 0; k < 9; ++k) {
        EXPECT_NEAR(input.scene.r21[0][k], k % 4 == 0 ? 1.0F : 0.0F, 1e-7F) << k;
    }
    EXPECT_FLOAT_EQ(input.scene.t21[0][0], -2.0F);
    EXPECT_FLOAT_EQ(input.scene.t12[0][0], 2.0F);
    ASSERT_EQ(input.views.size(), 2U);
    EXPECT_EQ(input.views[1], &run.level.views[1]);
    EXPECT_EQ(input.source_maps[1], &run.maps[1]);
    EXPECT_TRUE(input.reference_rays.empty());
}

TEST(SolveInputPrepare, NativeSceneCarriesRigidMotionsAndRays) {
    Inputs run;
    run.level.views = {frameView(0.0, "a"), frameView(1.0, "b"), fisheyeView(2.0)};
    run.maps.resize(3);
    const std::vector<DepthLevel> levels = {run.level};
    std::vector<std::string> lines;
    const auto cache = cumvs::buildBearingCache(levels, {}, [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(cache.has_value());
    const std::vector<float>& rays = (*cache)[0][0];
    ASSERT_EQ(rays.size(), 36U);
    for (std::size_t p = 0; p < 12; ++p) {
        EXPECT_NEAR(rays[3 * p + 2], 1.0F, 1e-6F) << "Frame rays have z = 1";
    }
    const std::vector<float>& fisheye = (*cache)[0][2];
    EXPECT_NEAR(fisheye[0] * fisheye[0] + fisheye[1] * fisheye[1] + fisheye[2] * fisheye[2], 1.0F, 1e-6F);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "stage=native_bearing_cache image=a level=0 pixels=12 excluded=0 rear_rays=0 inverse_failures=0");
    const auto input = cumvs::internal::prepare(run.level, run.problem, {}, 0, run.maps, rays, nullptr);
    EXPECT_EQ(input.scene.native, 1U);
    EXPECT_EQ(input.params.geometric, 0);
    EXPECT_EQ(input.reference_rays.data(), rays.data());
    EXPECT_FLOAT_EQ(input.scene.t21[0][0], -1.0F);
    EXPECT_FLOAT_EQ(input.scene.r21[0][0], 1.0F);
}

TEST(SolveInputPrepare, SlotsOfTwentySourcesAndUnrepresentableValues) {
    Inputs run;
    for (int v = 0; v < 21; ++v) {
        run.level.views.push_back(frameView(v, "v" + std::to_string(v)));
    }
    run.maps.resize(21);
    run.problem.sources.clear();
    for (std::size_t s = 1; s <= 20; ++s) {
        run.problem.sources.push_back(s);
    }
    const auto input = cumvs::internal::prepare(run.level, run.problem, {}, 0, run.maps, {}, nullptr);
    EXPECT_FLOAT_EQ(input.scene.cameras[20].fx, 2.0F);
    EXPECT_FLOAT_EQ(input.scene.t21[19][0], -40.0F);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(input.scene.r21[20][k], 0.0F);
    }

    Inputs tiny = twoFrames();
    tiny.level.views[0].camera.fx = 1e-40;
    EXPECT_EQ(failedCondition([&] { cumvs::internal::prepare(tiny.level, tiny.problem, {}, 0, tiny.maps, {}, nullptr); }),
              "prepared.scene.inv_k[0] > 0 && prepared.scene.inv_k[1] > 0 && "
              "std::all_of(std::begin(prepared.scene.inv_k), std::end(prepared.scene.inv_k), [](float x) { return "
              "std::isfinite(x); })");
    Inputs huge = twoFrames();
    huge.level.views[1].camera.fx = 1e39;
    EXPECT_EQ(failedCondition([&] { cumvs::internal::prepare(huge.level, huge.problem, {}, 0, huge.maps, {}, nullptr); }),
              "std::isfinite(value)");
    Inputs short_maps = twoFrames();
    short_maps.maps.resize(1);
    EXPECT_EQ(failedCondition([&] {
                  cumvs::internal::prepare(short_maps.level, short_maps.problem, {}, 0, short_maps.maps, {}, nullptr);
              }),
              "ref < level.views.size() && maps.size() == level.views.size()");
    Inputs far = twoFrames();
    far.problem.sources = {5};
    EXPECT_EQ(failedCondition([&] { cumvs::internal::prepare(far.level, far.problem, {}, 0, far.maps, {}, nullptr); }),
              "s < level.views.size()");
}

TEST(SolveInputBearingCache, MaskedPixelsAreZeroRearRaysCountedAndStopsHonoured) {
    DepthLevel level;
    level.views = {fisheyeView(0.0)};
    level.views[0].camera.fx = level.views[0].camera.fy = 1.0;  // wide: corners look backwards
    std::vector<std::uint8_t> mask(12, 1);
    mask[5] = 0;
    level.views[0].valid = mask;
    const std::vector<DepthLevel> levels = {level};
    std::vector<std::string> lines;
    const auto cache = cumvs::buildBearingCache(levels, {}, [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(cache.has_value());
    const std::vector<float>& rays = (*cache)[0][0];
    EXPECT_EQ(rays[15], 0.0F);
    EXPECT_EQ(rays[16], 0.0F);
    EXPECT_EQ(rays[17], 0.0F);
    int rear = 0;
    for (std::size_t p = 0; p < 12; ++p) {
        rear += rays[3 * p + 2] <= 0.0F && p != 5 ? 1 : 0;
    }
    EXPECT_GT(rear, 0);
    EXPECT_EQ(lines.at(0), "stage=native_bearing_cache image=fish level=0 pixels=12 excluded=1 rear_rays=" +
                               std::to_string(rear) + " inverse_failures=0");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(cumvs::buildBearingCache(levels, stop.get_token(), {}).has_value());
}

}  // namespace
