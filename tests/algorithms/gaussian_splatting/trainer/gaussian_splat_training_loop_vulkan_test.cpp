// Construction of the Vulkan training loop: every refused input is a
// runtime check naming its condition, the all-bfloat16 modes are refused
// with their message before anything is allocated, the photo-brightness
// execution flags follow the configuration, and the three configuration
// lines are printed with their fields in order.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_vulkan.h"
#include "base/gpu/libgpu/context.h"
#include "base/vulkan_test_support.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

struct LoopInputs {
    std::uint64_t width = 64;
    std::uint64_t height = 48;
    GaussianSplatOptimizerConfig config;
    GaussianSplatDensificationConfig dense;
    double reserve_scale = 1.0;
    GaussianSplatVramMode mode = GaussianSplatVramMode::Compressed;
    GaussianSplatTrainingTileConfig tiles;
};

class VulkanTrainingLoopConstruction : public ::testing::Test {
protected:
    void TearDown() override { gpu::Context::clearActive(); }

    static std::unique_ptr<VulkanGaussianSplatTrainingLoop> make(const LoopInputs& in) {
        return std::make_unique<VulkanGaussianSplatTrainingLoop>(in.width, in.height, in.config, in.dense,
                                                                 GaussianSplatSparseVisibility{}, in.reserve_scale,
                                                                 in.mode, in.tiles);
    }

    vulkan_test::ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
    vulkan_test::ScopedEnv mean_loss_{"KESTRIVAN_VK_COMPUTE_MEAN_LOSS", "1"};
    vulkan_test::ScopedEnv device_{"KESTRIVAN_VK_DEVICE", std::nullopt};
};

TEST_F(VulkanTrainingLoopConstruction, InputsAreAcceptedOrRefusedByTheirCondition) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string first =
        "width_ > 0U && height_ > 0U && dense_config_.solid_policy_version <= kSolid3dgsPolicyVersion && "
        "static_cast<std::uint32_t>(vram_mode_) <= 4U && std::isfinite(initial_intersection_reserve_scale_) && "
        "initial_intersection_reserve_scale_ > 0.0 && initial_intersection_reserve_scale_ <= 1.0 && "
        "isValidGaussianSplatTrainingTileConfig(training_tile_config_)";
    const std::string ranges_prefix = "finiteWithin(d.growth_fraction";
    const std::string dilation_prefix = "d.dilated_rendering_factor >= 1U";
    const std::string shrink_prefix = "finiteAtLeast(config_.needle_shrink_max_weight";
    const std::string bf16 = "!gaussianSplatUsesAllBfloat16Moments(vram_mode_)";
    struct Case {
        const char* name;
        std::function<void(LoopInputs&)> change;
        std::string condition_prefix;  // "" = accepted
    };
    const Case cases[] = {
        {"defaults", [](LoopInputs&) {}, ""},
        {"tiles 21x21", [](LoopInputs& in) { in.tiles = {21, 21}; }, ""},
        {"tiles 20x64", [](LoopInputs& in) { in.tiles = {20, 64}; }, first},
        {"tiles 0x64", [](LoopInputs& in) { in.tiles = {0, 64}; }, first},
        {"tiles 64x0", [](LoopInputs& in) { in.tiles = {64, 0}; }, first},
        {"reserve 0", [](LoopInputs& in) { in.reserve_scale = 0.0; }, first},
        {"reserve negative", [](LoopInputs& in) { in.reserve_scale = -0.5; }, first},
        {"reserve NaN", [](LoopInputs& in) { in.reserve_scale = std::nan(""); }, first},
        {"reserve 1.000001", [](LoopInputs& in) { in.reserve_scale = 1.000001; }, first},
        {"zero width", [](LoopInputs& in) { in.width = 0; }, first},
        {"policy version 2", [](LoopInputs& in) { in.dense.solid_policy_version = 2; }, first},
        {"mode 5", [](LoopInputs& in) { in.mode = static_cast<GaussianSplatVramMode>(5); }, first},
        {"mode 0", [](LoopInputs& in) { in.mode = GaussianSplatVramMode::LegacyBaseline; }, ""},
        {"mode 3", [](LoopInputs& in) { in.mode = GaussianSplatVramMode::DiagnosticTiledAccumulation; }, ""},
        {"mode 2", [](LoopInputs& in) { in.mode = GaussianSplatVramMode::StrongCompressed; }, bf16},
        {"mode 4", [](LoopInputs& in) { in.mode = GaussianSplatVramMode::DiagnosticTiledAllBf16Moments; }, bf16},
        {"1x1 raster", [](LoopInputs& in) { in.width = in.height = 1; }, ""},
        {"support views 2", [](LoopInputs& in) { in.dense.single_view_prune_max_support_views = 2; },
         ranges_prefix},
        {"needle ratio 1", [](LoopInputs& in) { in.dense.needle_split_ratio_threshold = 1.0F; }, ranges_prefix},
        {"depth tolerance 1", [](LoopInputs& in) { in.dense.single_view_prune_depth_tolerance = 1.0F; }, ""},
        {"depth tolerance 0.9", [](LoopInputs& in) { in.dense.single_view_prune_depth_tolerance = 0.9F; },
         ranges_prefix},
        {"growth fraction 1.5", [](LoopInputs& in) { in.dense.growth_fraction = 1.5F; }, ranges_prefix},
        {"damping NaN", [=](LoopInputs& in) { in.dense.child_momentum_inheritance_damping = nan; }, ranges_prefix},
        {"dilation 0", [](LoopInputs& in) { in.dense.dilated_rendering_factor = 0; }, dilation_prefix},
        {"dilation 17", [](LoopInputs& in) { in.dense.dilated_rendering_factor = 17; }, dilation_prefix},
        {"dilation 16 while off", [](LoopInputs& in) { in.dense.dilated_rendering_factor = 16; }, ""},
        {"appearance ratio 0", [](LoopInputs& in) { in.dense.appearance_threshold_ratio = 0.0F; },
         dilation_prefix},
        {"appearance probability 1.5",
         [](LoopInputs& in) { in.dense.appearance_activation_probability = 1.5F; }, dilation_prefix},
        {"shrink weight -1", [](LoopInputs& in) { in.config.needle_shrink_max_weight = -1.0F; }, shrink_prefix},
        {"shrink ratio 0.5", [](LoopInputs& in) { in.config.needle_shrink_ratio_threshold = 0.5F; }, shrink_prefix},
        {"brightness lr NaN", [=](LoopInputs& in) { in.config.photo_brightness_multiplier_lr = nan; },
         "photoBrightnessConfigValid(config)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopInputs in;
        c.change(in);
        vulkan_test::OutputCapture out(1);
        std::unique_ptr<VulkanGaussianSplatTrainingLoop> loop;
        const std::string condition = test_support::failedCondition([&] { loop = make(in); });
        if (c.condition_prefix.empty()) {
            EXPECT_EQ(condition, "");
            ASSERT_NE(loop, nullptr);
            EXPECT_EQ(loop->dummyRenderRgb().size(), in.width * in.height * 3U);
            EXPECT_EQ(loop->nextAdamTime(), 1U);
            EXPECT_EQ(loop->cachedMedianScale(), 1.0F);
        } else {
            EXPECT_EQ(condition.substr(0, c.condition_prefix.size()), c.condition_prefix);
            EXPECT_EQ(loop, nullptr);
        }
    }
}

TEST_F(VulkanTrainingLoopConstruction, AllBfloat16RefusalCarriesItsMessageAndPrintsNothing) {
    LoopInputs in;
    in.mode = GaussianSplatVramMode::StrongCompressed;
    vulkan_test::OutputCapture out(1);
    try {
        make(in);
        FAIL() << "mode 2 constructed";
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_NE(error.message().find(
                      "all-BF16 Adam refinement is currently CUDA-only and Vulkan fails closed before allocation"),
                  std::string::npos)
            << error.message();
    }
    // Refused before the configuration lines and before any renderer.
    EXPECT_EQ(out.text(), "");
}

TEST_F(VulkanTrainingLoopConstruction, PhotoBrightnessFlagsFollowTheConfiguration) {
    struct Case {
        bool e, u, g;
        const char* line_flags;  // enabled updates fused reduction d2h gmsd_separate
    };
    const Case cases[] = {
        {false, true, false, "enabled=0 updates=1 frozen_affine_fused_into_loss=0 parameter_gradient_reduction=0 "
                             "parameter_gradient_d2h=0 gmsd_fallback_separate=0"},
        {true, true, false, "enabled=1 updates=1 frozen_affine_fused_into_loss=0 parameter_gradient_reduction=1 "
                            "parameter_gradient_d2h=1 gmsd_fallback_separate=0"},
        {true, false, false, "enabled=1 updates=0 frozen_affine_fused_into_loss=1 parameter_gradient_reduction=0 "
                             "parameter_gradient_d2h=0 gmsd_fallback_separate=0"},
        {true, false, true, "enabled=1 updates=0 frozen_affine_fused_into_loss=0 parameter_gradient_reduction=0 "
                            "parameter_gradient_d2h=0 gmsd_fallback_separate=1"},
        {true, true, true, "enabled=1 updates=1 frozen_affine_fused_into_loss=0 parameter_gradient_reduction=1 "
                           "parameter_gradient_d2h=1 gmsd_fallback_separate=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line_flags);
        LoopInputs in;
        in.config.photo_brightness_compensation_enabled = c.e;
        in.config.photo_brightness_updates_enabled = c.u;
        in.config.gmsd_loss_buffers_enabled = c.g;
        vulkan_test::OutputCapture out(1);
        const auto loop = make(in);
        const std::string text = out.text();
        EXPECT_NE(text.find(std::string("[PHOTO-BRIGHTNESS-EXECUTION] backend=vulkan ") + c.line_flags + "\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(loop->photoBrightnessExecution().parameter_gradient_reduction, c.e && c.u);
    }
}

TEST_F(VulkanTrainingLoopConstruction, ConfigurationLinesCarryTheirFieldsInOrder) {
    LoopInputs in;
    in.config.seed = 12345678901234ULL;
    in.config.needle_shrink_enabled = true;
    in.config.needle_shrink_start = 7;
    in.config.needle_shrink_warmup = 9;
    in.config.needle_shrink_max_weight = 0.25F;
    in.config.needle_shrink_ratio_threshold = 6.5F;
    in.dense.abs_threshold = 0.0002F;
    in.dense.max_splats = 5000;
    in.dense.growth_fraction = 0.3F;
    in.dense.max_new_per_refine = 400;
    in.dense.pruning_score_method = GaussianSplatPruningScoreMethod::IntegratedProjectedAlpha;
    in.dense.integrated_alpha_prune_threshold = 0.5F;
    in.dense.dilated_rendering_enabled = true;
    in.dense.dilated_rendering_factor = 2;
    in.dense.appearance_densification_enabled = true;
    in.dense.appearance_threshold_ratio = 0.02F;
    in.dense.appearance_activation_probability = 0.5F;
    in.dense.d50_single_view_prune_enabled = true;
    in.dense.single_view_prune_depth_tolerance = 1.25F;
    vulkan_test::OutputCapture out(1);
    const auto loop = make(in);
    const std::string text = out.text();
    EXPECT_NE(text.find("[SOLID-3DGS-CONFIG] backend=vulkan version=1 seed=12345678901234 "
                        "densification_stat=per_pixel_gradient_magnitude threshold=0.0002 max_splats=5000 "
                        "growth_fraction=0.3 max_new_per_refine=400 "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" needle_shrink_enabled=1 needle_shrink_start=7 needle_shrink_warmup=9 "
                        "needle_shrink_max_weight=0.25 needle_shrink_ratio_threshold=6.5 "),
              std::string::npos);
    EXPECT_NE(text.find(" prune=integrated_projected_alpha prune_threshold=0.5 "), std::string::npos);
    EXPECT_NE(text.find(" d50_enabled=1 d50_opacity=0.5 d50_tolerance=1.25 "), std::string::npos);
    EXPECT_NE(text.find("[TURBO-GS-CONFIG] backend=vulkan seed=12345678901234 dilated_rendering=1 dilation=2 "
                        "appearance_densification=1 appearance_score=pre_sh_view_rgb_l2 "
                        "appearance_threshold_ratio=0.02 appearance_probability=0.5 "
                        "appearance_event_scope=one_per_refine_window position_or_appearance=1\n"),
              std::string::npos);
    // The execution line comes first, then the solid and the Turbo-GS lines.
    EXPECT_LT(text.find("[PHOTO-BRIGHTNESS-EXECUTION]"), text.find("[SOLID-3DGS-CONFIG]"));
    EXPECT_LT(text.find("[SOLID-3DGS-CONFIG]"), text.find("[TURBO-GS-CONFIG]"));
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
