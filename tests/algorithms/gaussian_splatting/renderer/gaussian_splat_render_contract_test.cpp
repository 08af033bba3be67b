#include "algorithms/gaussian_splatting/renderer/gaussian_splat_render_contract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "algorithms/gaussian_splatting/gaussian_splat_camera.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_resident_scene.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

using test_support::failedCondition;

GaussianSplatCamera validCamera() {
    GaussianSplatCamera camera;
    camera.image_width = 640;
    camera.image_height = 480;
    camera.fx = 500.0;
    camera.fy = 500.0;
    camera.cx = 320.0;
    camera.cy = 240.0;
    return camera;
}

std::string cameraFailure(const std::function<void(GaussianSplatCamera&)>& edit) {
    GaussianSplatCamera camera = validCamera();
    edit(camera);
    return failedCondition([&] { rassertCameraContract(camera); });
}

TEST(GaussianSplatRenderContract, CameraChecksInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(GaussianSplatCamera&)> edit;
        std::string condition;
    };
    const std::string sizes =
        "camera.image_width <= std::numeric_limits<std::uint32_t>::max() && camera.image_height <= "
        "std::numeric_limits<std::uint32_t>::max() && camera.image_width <= std::numeric_limits<std::size_t>::max() "
        "/ camera.image_height";
    const std::string finite =
        "std::isfinite(camera.fx) && std::isfinite(camera.fy) && std::isfinite(camera.cx) && "
        "std::isfinite(camera.cy) && camera.camera_to_world.allFinite()";
    const Case cases[] = {
        {"valid", [](GaussianSplatCamera&) {}, ""},
        // Width 0 fails before fy or the model is looked at.
        {"width zero", [](GaussianSplatCamera& c) { c.image_width = 0; c.fy = -1; c.camera_model = 9; },
         "camera.image_width > 0"},
        {"height zero", [](GaussianSplatCamera& c) { c.image_height = 0; }, "camera.image_height > 0"},
        {"width beyond 32 bits", [](GaussianSplatCamera& c) { c.image_width = 1ULL << 32; }, sizes},
        {"fx zero", [](GaussianSplatCamera& c) { c.fx = 0.0; }, "camera.fx > 0"},
        {"fy negative", [](GaussianSplatCamera& c) { c.fy = -2.0; }, "camera.fy > 0"},
        {"cx NaN", [nan](GaussianSplatCamera& c) { c.cx = nan; }, finite},
        {"pose infinite", [](GaussianSplatCamera& c) { c.camera_to_world(0, 3) = INFINITY; }, finite},
        {"model 4", [](GaussianSplatCamera& c) { c.camera_model = 4; },
         "isSupportedGaussianSplatCameraModel(camera.camera_model)"},
        {"consumed radius negative", [](GaussianSplatCamera& c) { c.consumed_image_radius_pixels = -1.0; },
         "std::isfinite(camera.consumed_image_radius_pixels) && camera.consumed_image_radius_pixels >= 0.0"},
        {"distortion NaN", [nan](GaussianSplatCamera& c) { c.camera_model = 1; c.p4 = nan; },
         "std::isfinite(camera.b2) && std::isfinite(camera.k1) && std::isfinite(camera.k2) && "
         "std::isfinite(camera.k3) && std::isfinite(camera.k4) && std::isfinite(camera.p1) && "
         "std::isfinite(camera.p2) && std::isfinite(camera.p3) && std::isfinite(camera.p4)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cameraFailure(c.edit), c.condition) << c.name;
    }
}

TEST(GaussianSplatRenderContract, FisheyeDomainMustStayShortOfTheRearAxis) {
    const std::string rear =
        "maximumAngularRadius < kGaussianSplatPiRadians - 0.5 * kGaussianSplatFovValidationToleranceRadians";
    // Corners at a normalised radius of about 4: beyond pi for the equidistant model.
    const auto wide = [](GaussianSplatCamera& c) { c.fx = c.fy = 100.0; };
    EXPECT_EQ(cameraFailure([&](GaussianSplatCamera& c) { wide(c); c.camera_model = 2; }), rear);
    // The equisolid model reaches exactly pi from a normalised radius of 2 on.
    EXPECT_EQ(cameraFailure([&](GaussianSplatCamera& c) { wide(c); c.camera_model = 3; }), rear);
    // The same intrinsics as a pinhole camera are fine, as is a narrower fisheye.
    EXPECT_EQ(cameraFailure([&](GaussianSplatCamera& c) { wide(c); c.camera_model = 0; }), "");
    EXPECT_EQ(cameraFailure([](GaussianSplatCamera& c) { c.camera_model = 2; }), "");
}

TEST(GaussianSplatRenderContract, OptionChecks) {
    struct Case {
        const char* name;
        std::function<void(GaussianSplatRenderOptions&)> edit;
        bool accepted;
    };
    const Case cases[] = {
        {"defaults", [](GaussianSplatRenderOptions&) {}, true},
        {"background 0 and 1", [](GaussianSplatRenderOptions& o) { o.background_linear_rgb = {0.0F, 1.0F, 1.0F}; }, true},
        {"background 1.0001", [](GaussianSplatRenderOptions& o) { o.background_linear_rgb.z() = 1.0001F; }, false},
        {"background negative", [](GaussianSplatRenderOptions& o) { o.background_linear_rgb.x() = -0.01F; }, false},
        {"depth threshold 0", [](GaussianSplatRenderOptions& o) { o.depth_accumulated_opacity_threshold = 0.0F; }, false},
        {"depth threshold 1", [](GaussianSplatRenderOptions& o) { o.depth_accumulated_opacity_threshold = 1.0F; }, false},
        {"dilation 16 offsets 15",
         [](GaussianSplatRenderOptions& o) { o.dilation = 16; o.dilation_offset_x = 15; o.dilation_offset_y = 15; },
         true},
        {"dilation 17", [](GaussianSplatRenderOptions& o) { o.dilation = 17; }, false},
        {"dilation 0", [](GaussianSplatRenderOptions& o) { o.dilation = 0; }, false},
        {"offset equal to dilation", [](GaussianSplatRenderOptions& o) { o.dilation = 2; o.dilation_offset_y = 2; }, false},
        {"force opaque 0", [](GaussianSplatRenderOptions& o) { o.force_opaque_at_or_above_opacity = 0.0F; }, true},
        {"force opaque NaN",
         [](GaussianSplatRenderOptions& o) { o.force_opaque_at_or_above_opacity = std::nanf(""); }, false},
    };
    for (const Case& c : cases) {
        GaussianSplatRenderOptions options;
        c.edit(options);
        EXPECT_EQ(failedCondition([&] { rassertOptionsContract(options); }).empty(), c.accepted) << c.name;
    }
    GaussianSplatRenderOptions bad;
    bad.background_linear_rgb.y() = 2.0F;
    try {
        rassertOptionsContract(bad);
        FAIL();
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_NE(error.message().find("renderer: background RGB must be in [0,1] range"), std::string::npos);
    }
}

TEST(GaussianSplatRenderContract, RenderedGridExtent) {
    EXPECT_EQ(renderedGridExtent(5, 2, 1), 2U);
    EXPECT_EQ(renderedGridExtent(1, 2, 1), 0U);
    EXPECT_EQ(renderedGridExtent(100, 2, 1), 50U);
    EXPECT_EQ(renderedGridExtent(50, 2, 0), 25U);
    EXPECT_EQ(renderedGridExtent(640, 1, 0), 640U);
    EXPECT_EQ(renderedGridExtent(17, 16, 15), 1U);
}

TEST(GaussianSplatRenderContract, RefinementFields) {
    const GaussianSplatCamera camera = validCamera();
    struct Case {
        std::uint32_t ref_w, ref_h, crop_x, crop_y;
        bool accepted;
    };
    const Case cases[] = {
        {0, 0, 0, 0, true},      {640, 480, 0, 0, true},   {640, 480, 1, 0, false},
        {800, 600, 160, 120, true}, {800, 600, 161, 0, false}, {0, 0, 1, 0, false},
        {640, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        GaussianSplatRenderOptions options;
        options.refinement_reference_width = c.ref_w;
        options.refinement_reference_height = c.ref_h;
        options.refinement_crop_begin_x = c.crop_x;
        options.refinement_crop_begin_y = c.crop_y;
        const std::string condition = failedCondition([&] { rassertRefinementContract(camera, options); });
        EXPECT_EQ(condition.empty(), c.accepted) << c.ref_w << " " << c.ref_h << " " << c.crop_x << " " << c.crop_y;
        if (!c.accepted) {
            EXPECT_EQ(condition.rfind("(options.refinement_reference_width == 0U && "
                                      "options.refinement_reference_height == 0U",
                                      0),
                      0U);
        }
    }
}

TEST(GaussianSplatResidentScene, AdoptionOnlyByTheRendererThatMadeIt) {
    const int owner_token = 0;
    const int other_token = 0;
    const auto* owner = reinterpret_cast<const GaussianSplatRenderer*>(&owner_token);
    const auto* other = reinterpret_cast<const GaussianSplatRenderer*>(&other_token);
    renderer::ResidentSceneBuffers buffers;
    buffers.owner = owner;
    buffers.count = 3;
    EXPECT_EQ(&checkedResidentScene(buffers, owner), &buffers);
    const std::string condition = "buffers && buffers->owner == owner && buffers->count > 0";
    EXPECT_EQ(failedCondition([&] { checkedResidentScene(buffers, other); }), condition);
    buffers.count = 0;
    EXPECT_EQ(failedCondition([&] { checkedResidentScene(buffers, owner); }), condition);
    struct OtherScene final : GaussianSplatResidentScene {};
    EXPECT_EQ(failedCondition([&] { checkedResidentScene(OtherScene{}, owner); }), condition);
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting
