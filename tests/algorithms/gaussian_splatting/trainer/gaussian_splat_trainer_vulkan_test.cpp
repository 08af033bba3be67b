// A whole training run on the Vulkan software device: a tiny scene whose
// colours start wrong learns from eight rendered 64 x 64 photos through
// the trainer's entry, its phases and the Vulkan back end; a canceled run
// returns the scene and the Adam state it reached.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_pretraining_simplification.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_scene_validation.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_continuations.h"
#include "base/gpu/libgpu/context.h"
#include "base/vulkan_test_support.h"

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

constexpr std::uint32_t kSide = 64;
constexpr int kViews = 8;

GaussianSplatScene randomScene(std::uint32_t seed, std::size_t count, bool grey) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0F, 1.0F);
    GaussianSplatScene scene;
    scene.sh_degree = 0;
    for (std::size_t i = 0; i < count; ++i) {
        scene.means.emplace_back(2.0F * u(rng) - 1.0F, 2.0F * u(rng) - 1.0F, 1.6F * u(rng) - 0.8F);
        Eigen::Vector4f q(1.0F + u(rng), u(rng) - 0.5F, u(rng) - 0.5F, u(rng) - 0.5F);
        scene.rotations.push_back(q.normalized());
        scene.log_scales.emplace_back(std::log(0.08F + 0.1F * u(rng)), std::log(0.08F + 0.1F * u(rng)),
                                      std::log(0.08F + 0.1F * u(rng)));
        scene.opacity_logits.push_back(0.5F + 2.0F * u(rng));
        for (int ch = 0; ch < 3; ++ch) {
            const float colour = 0.05F + 0.9F * u(rng);
            scene.sh_coefficients.push_back(grey ? 0.0F : (colour - 0.5F) / kGaussianSplatShC0);
        }
    }
    return scene;
}

GaussianSplatCamera orbitCamera(int index, int count) {
    const double azimuth = 2.0 * M_PI * index / count;
    const double elevation = (index % 2 == 0 ? 20.0 : 45.0) * M_PI / 180.0;
    const Eigen::Vector3d centre(4.0 * std::cos(elevation) * std::cos(azimuth),
                                 4.0 * std::cos(elevation) * std::sin(azimuth), 4.0 * std::sin(elevation));
    const Eigen::Vector3d forward = (-centre).normalized();
    const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ()).normalized();
    const Eigen::Vector3d down = forward.cross(right);
    GaussianSplatCamera camera;
    camera.image_id = "view" + std::to_string(index);
    camera.image_width = kSide;
    camera.image_height = kSide;
    camera.fx = camera.fy = 0.9 * kSide;
    camera.cx = camera.cy = 0.5 * kSide;
    camera.camera_to_world.topLeftCorner<3, 3>().col(0) = right;
    camera.camera_to_world.topLeftCorner<3, 3>().col(1) = down;
    camera.camera_to_world.topLeftCorner<3, 3>().col(2) = forward;
    camera.camera_to_world.topRightCorner<3, 1>() = centre;
    return camera;
}

class VulkanTrainerRun : public ::testing::Test {
protected:
    void SetUp() override {
        const GaussianSplatScene truth = randomScene(3, 120, false);
        renderer::VulkanGaussianSplatRenderer renderer;
        renderer.setScene(truth);
        for (int k = 0; k < kViews; ++k) {
            GaussianSplatTrainingView view;
            view.camera = orbitCamera(k, kViews);
            std::vector<float> rgb(kSide * kSide * 3U);
            renderer.renderRgbFloat(view.camera, GaussianSplatRenderOptions{},
                                    base::image::ImageView<float, 3>(rgb.data(), kSide, kSide, kSide * 12U));
            auto image = std::make_shared<base::image::Image>(kSide, kSide, base::image::PixelFormat::Rgb8);
            std::uint8_t* bytes = image->data();
            for (std::size_t i = 0; i < rgb.size(); ++i) {
                bytes[i] = static_cast<std::uint8_t>(std::lround(std::clamp(rgb[i], 0.0F, 1.0F) * 255.0F));
            }
            view.target_image = image;
            views_.push_back(view);
        }
        initial_ = std::make_shared<const GaussianSplatScene>(randomScene(3, 120, true));
    }
    void TearDown() override { gpu::Context::clearActive(); }

    GaussianSplatTrainingConfig config(std::uint32_t iterations) const {
        GaussianSplatTrainingConfig config;
        config.seed = 5;
        config.initialization.sh_degree = 0;
        config.export_optimizer_continuation = true;
        GaussianSplatOptimizerConfig& o = config.optimizer;
        o.photo_brightness_compensation_enabled = false;
        o.photo_brightness_updates_enabled = false;
        o.gradient_chunk_rows = 1048576;
        o.position_lr_initial = 1.0e-3;
        o.position_lr_final = 1.0e-4;
        o.scale_lr_initial = o.scale_lr_final = 5.0e-3;
        o.rotation_lr = 1.0e-3;
        o.opacity_lr = 5.0e-2;
        o.sh_lr = 5.0e-2;
        GaussianSplatTrainingPhase phase;
        phase.total_iterations = iterations;
        phase.ssim_weight = 0.0F;
        phase.densification.max_splats = 256;
        config.phases.push_back(phase);
        return config;
    }

    GaussianSplatTrainingDataset dataset() const {
        GaussianSplatTrainingDataset d;
        d.training_views = views_;
        d.initial_splats = initial_;
        return d;
    }

    std::vector<GaussianSplatTrainingView> views_;
    std::shared_ptr<const GaussianSplatScene> initial_;
    vulkan_test::ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
    vulkan_test::ScopedEnv mean_loss_{"KESTRIVAN_VK_COMPUTE_MEAN_LOSS", "1"};
    vulkan_test::ScopedEnv device_{"KESTRIVAN_VK_DEVICE", std::nullopt};
};

TEST_F(VulkanTrainerRun, TinySceneLearnsItsColours) {
    const auto trainer = createGaussianSplatTrainer(base::gpu::GpuExecutionApi::Vulkan);
    std::vector<float> losses;
    GaussianSplatTrainingCallbacks callbacks;
    callbacks.progress = [&](const GaussianSplatTrainingProgress& p) { losses.push_back(p.loss); };
    const std::uint32_t iterations = 32;
    const GaussianSplatTrainingResult result = trainer->train(dataset(), config(iterations), callbacks);
    ASSERT_EQ(losses.size(), iterations);
    EXPECT_EQ(result.final_progress.iteration, iterations);
    ASSERT_EQ(result.splats.splatCount(), 120U);
    EXPECT_NO_THROW(validateTrainingScene(result.splats, "result"));
    EXPECT_NE(result.splats.sh_coefficients, initial_->sh_coefficients);
    // Each sweep covers all eight photos once: compare the first and last sweeps.
    double first = 0.0;
    double last = 0.0;
    for (int k = 0; k < kViews; ++k) {
        first += losses[k];
        last += losses[iterations - kViews + k];
    }
    EXPECT_LT(last, 0.8 * first) << first << " " << last;
    ASSERT_NE(result.optimizer_continuation, nullptr);
    EXPECT_EQ(result.optimizer_continuation->rowCount(), 120U);
    EXPECT_EQ(result.optimizer_continuation->nextAdamTime(), iterations + 1U);
}

TEST_F(VulkanTrainerRun, CanceledRunReturnsWhatItReached) {
    const auto trainer = createGaussianSplatTrainer(base::gpu::GpuExecutionApi::Vulkan);
    int polls = 0;
    GaussianSplatTrainingCallbacks callbacks;
    callbacks.is_canceled = [&] { return ++polls > 3; };
    GaussianSplatTrainingConfig cfg = config(20);
    cfg.vram_mode = GaussianSplatVramMode::Compressed;
    const GaussianSplatTrainingResult result = trainer->train(dataset(), cfg, callbacks);
    EXPECT_EQ(result.final_progress.iteration, 3U);
    ASSERT_EQ(result.splats.splatCount(), 120U);
    ASSERT_NE(result.optimizer_continuation, nullptr);
    const GaussianSplatOptimizerState adam = result.optimizer_continuation->hostState();
    EXPECT_EQ(adam.row_count, 120U);
    EXPECT_EQ(adam.next_adam_time, 4U);
}

TEST_F(VulkanTrainerRun, TurboGsSensitivityPicksTheSplatsTheRunKeeps) {
    std::vector<trainer::GaussianSplatPreparedTrainingView> views(kViews);
    for (int k = 0; k < kViews; ++k) views[k].camera = views_[k].camera;

    // One splat of opacity 0.5 and colour (0.8, 0.6, 0.4) on black: every
    // pixel it covers adds (0.5 x (0.8 + 0.6 + 0.4))^2 = 0.81, so its score
    // is 0.81 times its covered pixels. A second splat far behind every
    // camera adds nothing.
    GaussianSplatScene pair = randomScene(9, 2, false);
    pair.means[0] = Eigen::Vector3f::Zero();
    pair.rotations[0] = Eigen::Vector4f(1.0F, 0.0F, 0.0F, 0.0F);
    pair.log_scales[0] = Eigen::Vector3f::Constant(std::log(0.15F));
    pair.opacity_logits[0] = 0.0F;
    const float colour[3] = {0.8F, 0.6F, 0.4F};
    for (int ch = 0; ch < 3; ++ch) pair.sh_coefficients[ch] = (colour[ch] - 0.5F) / kGaussianSplatShC0;
    pair.means[1] = Eigen::Vector3f(0.0F, 0.0F, 500.0F);
    std::vector<std::string> lines;
    GaussianSplatTrainingCallbacks callbacks;
    callbacks.log = [&](const std::string& line) { lines.push_back(line); };
    const std::vector<float> scores = trainer::computeTurboGsSensitivityScores(
        pair, views, kSide, kSide, base::gpu::GpuExecutionApi::Vulkan, 0, Eigen::Vector3f::Zero(), callbacks);
    ASSERT_EQ(scores.size(), 2U);
    const double pixels = scores[0] / 0.81;
    EXPECT_GT(pixels, kViews * 20.0);
    EXPECT_NEAR(pixels, std::round(pixels), 2e-3 * pixels);
    EXPECT_EQ(scores[1], 0.0F);
    // Logged for the first and the last view only (eight views).
    std::vector<std::string> view_lines;
    for (const std::string& line : lines) {
        if (line.rfind("3DGS Turbo-GS sensitivity stage=view", 0) == 0) view_lines.push_back(line.substr(0, 45));
    }
    EXPECT_EQ(view_lines, (std::vector<std::string>{"3DGS Turbo-GS sensitivity stage=view view=1/8",
                                                    "3DGS Turbo-GS sensitivity stage=view view=8/8"}));

    // The same scores again; none when canceled.
    EXPECT_EQ(trainer::computeTurboGsSensitivityScores(pair, views, kSide, kSide, base::gpu::GpuExecutionApi::Vulkan,
                                                       0, Eigen::Vector3f::Zero(), {}),
              scores);
    GaussianSplatTrainingCallbacks cancel;
    int polls = 0;
    cancel.is_canceled = [&] { return ++polls > 2; };
    EXPECT_TRUE(trainer::computeTurboGsSensitivityScores(pair, views, kSide, kSide,
                                                         base::gpu::GpuExecutionApi::Vulkan, 0,
                                                         Eigen::Vector3f::Zero(), cancel)
                    .empty());

    // A run asked for 100 of its 120 splats trains the 100 best-scored ones;
    // canceled during the scoring it returns the initial scene.
    const auto trainer = createGaussianSplatTrainer(base::gpu::GpuExecutionApi::Vulkan);
    GaussianSplatTrainingConfig cfg = config(2);
    cfg.sensitivity_pruning.pretraining_target_splats = 100;
    cfg.sensitivity_pruning.pretraining_score_method = 1;
    EXPECT_EQ(trainer->train(dataset(), cfg, {}).splats.splatCount(), 100U);
    polls = 0;
    const GaussianSplatTrainingResult canceled = trainer->train(dataset(), cfg, cancel);
    EXPECT_EQ(canceled.splats, *initial_);
    EXPECT_EQ(canceled.optimizer_continuation, nullptr);
    EXPECT_EQ(canceled.final_progress.iteration, 0U);
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting
