// Phase targets of prepared views and views built from streamed targets.

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_view_preparation.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition();
    }
    return "";
}

// Byte i of the RGB target is i (mod 256), so a phase's bytes tell which
// pixels it took.
GaussianSplatPreparedTrainingView view(std::size_t width, std::size_t height, bool masked) {
    GaussianSplatPreparedTrainingView v;
    v.camera.image_id = "photo";
    v.camera.image_width = width;
    v.camera.image_height = height;
    v.target_rgb.resize(width * height * 3);
    std::iota(v.target_rgb.begin(), v.target_rgb.end(), std::uint8_t{0});
    if (masked) {
        v.masked_target_rgba.resize(width * height * 4);
        std::iota(v.masked_target_rgba.begin(), v.masked_target_rgba.end(), std::uint8_t{7});
    }
    return v;
}

GaussianSplatDensificationConfig fixedDilation(std::uint32_t factor) {
    GaussianSplatDensificationConfig config;
    config.dilated_rendering_enabled = true;
    config.dilated_rendering_factor = factor;
    return config;
}

TEST(PreparePhaseViews, DilationOneLeavesNoPhaseTargets) {
    GaussianSplatPreparedTrainingView v = view(4, 4, true);
    v.dilated_target_rgb.assign(3, {1, 2, 3});  // stale phases are dropped
    const auto prepared = preparePhaseViews({v}, GaussianSplatDensificationConfig{});
    EXPECT_TRUE(prepared[0].dilated_target_rgb.empty());
    EXPECT_TRUE(prepared[0].dilated_masked_target_rgba.empty());
}

TEST(PreparePhaseViews, MaskedViewGetsEveryPhaseInRowMajorOffsetOrder) {
    const auto prepared = preparePhaseViews({view(6, 6, true)}, fixedDilation(3));
    const GaussianSplatPreparedTrainingView& v = prepared[0];
    ASSERT_EQ(v.dilated_target_rgb.size(), 9U);
    ASSERT_EQ(v.dilated_masked_target_rgba.size(), 9U);
    for (std::uint32_t p = 0; p < 9; ++p) {
        const std::uint32_t ox = p % 3;
        const std::uint32_t oy = p / 3;
        ASSERT_EQ(v.dilated_target_rgb[p].size(), 2U * 2U * 3U);
        ASSERT_EQ(v.dilated_masked_target_rgba[p].size(), 2U * 2U * 4U);
        // Phase pixel (1, 1) is source pixel (3 + ox, 3 + oy).
        const std::size_t source = (3 + oy) * 6 + 3 + ox;
        EXPECT_EQ(v.dilated_target_rgb[p][3 * 3], v.target_rgb[source * 3]) << p;
        EXPECT_EQ(v.dilated_masked_target_rgba[p][3 * 4 + 3], v.masked_target_rgba[source * 4 + 3]) << p;
    }
}

TEST(PreparePhaseViews, OnlyAFixedDilationMustDivideTheRaster) {
    EXPECT_NE(failure([] { preparePhaseViews({view(5, 4, false)}, fixedDilation(2)); }).find("% dilation == 0U"),
              std::string::npos);
    GaussianSplatPreparedTrainingView own = view(5, 4, false);
    own.opti3dgs_active_dilation = 2;
    const auto prepared = preparePhaseViews({own}, GaussianSplatDensificationConfig{});
    ASSERT_EQ(prepared[0].dilated_target_rgb.size(), 4U);
    EXPECT_EQ(prepared[0].dilated_target_rgb[0].size(), 3U * 2U * 3U);  // offset x 0: width 3
    EXPECT_EQ(prepared[0].dilated_target_rgb[1].size(), 2U * 2U * 3U);  // offset x 1: width 2

    GaussianSplatPreparedTrainingView reduced = view(4, 4, false);
    reduced.opti3dgs_config.pixel_reduction_mode = static_cast<Opti3dgsPixelReductionMode>(1);
    EXPECT_NE(failure([&] { preparePhaseViews({reduced}, fixedDilation(2)); }).find("FullResolution"),
              std::string::npos);
}

GaussianSplatTrainingTarget streamed(std::size_t width, std::size_t height, GaussianSplatTrainingAlphaMode mode,
                                     bool with_mask) {
    GaussianSplatTrainingTarget target;
    target.width = width;
    target.height = height;
    target.alpha_mode = mode;
    auto rgb = std::make_shared<std::vector<std::uint8_t>>(width * height * 3);
    std::iota(rgb->begin(), rgb->end(), std::uint8_t{1});
    target.target_rgb = rgb;
    if (with_mask) {
        target.masked_target_rgba = std::make_shared<const std::vector<std::uint8_t>>(width * height * 4, 200);
    }
    return target;
}

TEST(PrepareStreamedBackendView, PlainTargetsAreUsedInPlace) {
    GaussianSplatPreparedTrainingView metadata;
    metadata.camera.image_id = "a";
    metadata.camera.image_width = 4;
    metadata.camera.image_height = 2;
    const GaussianSplatTrainingTarget target = streamed(4, 2, GaussianSplatTrainingAlphaMode::Ignore, false);
    const GaussianSplatPreparedTrainingView v =
        prepareStreamedBackendView(target, metadata, 1, {}, GaussianSplatDensificationConfig{});
    EXPECT_TRUE(v.target_rgb.empty());
    EXPECT_EQ(v.shared_target_rgb.get(), target.target_rgb.get());
    EXPECT_EQ(v.opti3dgs_source_camera.image_id, "a");

    // Phases cut from a streamed target need own bytes.
    const GaussianSplatPreparedTrainingView cut =
        prepareStreamedBackendView(target, metadata, 1, {}, fixedDilation(2));
    EXPECT_EQ(cut.shared_target_rgb, nullptr);
    EXPECT_EQ(cut.target_rgb, *target.target_rgb);
    EXPECT_EQ(cut.dilated_target_rgb.size(), 4U);
}

TEST(PrepareStreamedBackendView, MismatchedTargetsFail) {
    GaussianSplatPreparedTrainingView metadata;
    metadata.camera.image_width = 4;
    metadata.camera.image_height = 2;
    struct Case {
        const char* what;
        GaussianSplatTrainingTarget target;
        bool fails;
    };
    GaussianSplatTrainingTarget short_rgb = streamed(4, 2, GaussianSplatTrainingAlphaMode::Ignore, false);
    short_rgb.target_rgb = std::make_shared<const std::vector<std::uint8_t>>(23, 0);
    const std::vector<Case> cases = {
        {"masked without mask", streamed(4, 2, GaussianSplatTrainingAlphaMode::Masked, false), true},
        {"masked with mask", streamed(4, 2, GaussianSplatTrainingAlphaMode::Masked, true), false},
        {"opaque with a sized mask", streamed(4, 2, GaussianSplatTrainingAlphaMode::Opaque, true), false},
        {"short rgb", short_rgb, true},
        {"other size", streamed(2, 4, GaussianSplatTrainingAlphaMode::Ignore, false), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!failure([&] {
                       prepareStreamedBackendView(c.target, metadata, 1, {}, GaussianSplatDensificationConfig{});
                   }).empty(),
                  c.fails)
            << c.what;
    }
    GaussianSplatPreparedTrainingView empty_camera;
    EXPECT_FALSE(failure([&] {
                     prepareStreamedBackendView(streamed(4, 2, GaussianSplatTrainingAlphaMode::Ignore, false),
                                                empty_camera, 1, {}, GaussianSplatDensificationConfig{});
                 }).empty());
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
