// The Vulkan training loop end to end on the software device: the gradient
// chunk budget, the scene set-up and export, the Adam state hand-over, the
// step's loss against a host reference (also when a caller reuses the same
// target bytes for another photo), and a tiny scene that learns.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/packed_directional_sh_storage.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/vulkan_test_support.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

using test_support::failedCondition;

constexpr std::uint32_t kSide = 32;

// Splats in [-1, 1]^2 x [-0.8, 0.8], degree `degree`, colours in (0, 1).
GaussianSplatScene randomScene(std::uint32_t seed, std::size_t count, std::uint32_t degree) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0F, 1.0F);
    GaussianSplatScene scene;
    scene.sh_degree = degree;
    const std::uint32_t c = shCoefficientsPerChannel(degree);
    for (std::size_t i = 0; i < count; ++i) {
        scene.means.emplace_back(2.0F * u(rng) - 1.0F, 2.0F * u(rng) - 1.0F, 1.6F * u(rng) - 0.8F);
        Eigen::Vector4f q(1.0F + u(rng), u(rng) - 0.5F, u(rng) - 0.5F, u(rng) - 0.5F);
        scene.rotations.push_back(q.normalized());
        scene.log_scales.emplace_back(std::log(0.06F + 0.1F * u(rng)), std::log(0.06F + 0.1F * u(rng)),
                                      std::log(0.06F + 0.1F * u(rng)));
        scene.opacity_logits.push_back(0.5F + 2.0F * u(rng));
        for (std::uint32_t k = 0; k < c; ++k) {
            for (int ch = 0; ch < 3; ++ch) {
                scene.sh_coefficients.push_back(k == 0 ? (0.05F + 0.9F * u(rng) - 0.5F) / kGaussianSplatShC0
                                                       : 0.2F * (u(rng) - 0.5F));
            }
        }
    }
    return scene;
}

// Orbit of radius 4 around the origin, looking at it (x right, y down, z forward).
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

struct LoopSettings {
    GaussianSplatVramMode mode = GaussianSplatVramMode::LegacyBaseline;
    std::uint32_t max_splats = 256;
    std::uint32_t resident_capacity = 0;
    bool frozen = false;  // every learning rate 0
};

GaussianSplatOptimizerConfig optimizerConfig(const LoopSettings& s) {
    GaussianSplatOptimizerConfig config;
    config.photo_brightness_compensation_enabled = false;
    config.photo_brightness_updates_enabled = false;
    config.gradient_chunk_rows = 1048576;
    // Rates that show learning within a hundred iterations.
    config.position_lr_initial = s.frozen ? 0.0 : 1.0e-3;
    config.position_lr_final = s.frozen ? 0.0 : 1.0e-4;
    config.scale_lr_initial = config.scale_lr_final = s.frozen ? 0.0 : 5.0e-3;
    config.rotation_lr = s.frozen ? 0.0 : 1.0e-3;
    config.opacity_lr = s.frozen ? 0.0 : 5.0e-2;
    config.sh_lr = s.frozen ? 0.0 : 2.0e-2;
    return config;
}

// The last forward image of the loop's renderer (4 floats a pixel).
std::vector<float> lastRenderRgba(VulkanGaussianSplatTrainingLoop& loop) {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    avk2::acquireSharedVulkanContext().context->activate();
    std::vector<float> rgba(4U * kSide * kSide);
    loop.renderer().trainingBufferView().out_img_f32->readN(rgba.data(), rgba.size());
    return rgba;
}

class VulkanTrainingLoopStep : public ::testing::Test {
protected:
    void TearDown() override { gpu::Context::clearActive(); }

    static std::unique_ptr<VulkanGaussianSplatTrainingLoop> makeLoop(const LoopSettings& s) {
        GaussianSplatDensificationConfig dense;
        dense.max_splats = s.max_splats;
        dense.resident_splat_capacity = s.resident_capacity;
        return std::make_unique<VulkanGaussianSplatTrainingLoop>(kSide, kSide, optimizerConfig(s), dense,
                                                                 GaussianSplatSparseVisibility{}, 1.0, s.mode,
                                                                 GaussianSplatTrainingTileConfig{});
    }

    // Renders the ground truth into 8-bit targets with the project's renderer.
    static std::vector<GaussianSplatPreparedTrainingView> renderViews(const GaussianSplatScene& truth, int count) {
        renderer::VulkanGaussianSplatRenderer renderer;
        renderer.setScene(truth);
        std::vector<GaussianSplatPreparedTrainingView> views;
        for (int k = 0; k < count; ++k) {
            GaussianSplatPreparedTrainingView view;
            view.camera = orbitCamera(k, count);
            std::vector<float> rgb(kSide * kSide * 3U);
            renderer.renderRgbFloat(view.camera, GaussianSplatRenderOptions{},
                                    base::image::ImageView<float, 3>(rgb.data(), kSide, kSide, kSide * 12U));
            for (float v : rgb) {
                view.target_rgb.push_back(static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0F, 1.0F) * 255.0F)));
            }
            views.push_back(std::move(view));
        }
        return views;
    }

    static GaussianSplatTrainingStepResult stepOn(VulkanGaussianSplatTrainingLoop& loop, const GaussianSplatCamera& camera,
                                                  const std::vector<std::uint8_t>& target, std::uint32_t iteration,
                                                  std::uint32_t total, float ssim_weight,
                                                  std::optional<std::uint64_t> view = std::nullopt) {
        return loop.step(camera, target, iteration, total, 1.0F, ssim_weight, 0.0F, 0.0F, {0.0F, 0.0F, 0.0F}, nullptr,
                         view);
    }

    vulkan_test::ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
    vulkan_test::ScopedEnv mean_loss_{"KESTRIVAN_VK_COMPUTE_MEAN_LOSS", "1"};
    vulkan_test::ScopedEnv device_{"KESTRIVAN_VK_DEVICE", std::nullopt};
    vulkan_test::ScopedEnv chunk_rows_{"KESTRIVAN_SINGLE_GPU_GRADIENT_CHUNK_ROWS", std::nullopt};
};

TEST(GaussianSplatGradientChunkRows, BoundedRequestsRoundDownToTheAlignment) {
    struct Case {
        std::uint32_t capacity, requested;
        bool bounded;
        std::uint32_t expected;  // 0: refused
        const char* condition;
    };
    const Case cases[] = {
        {1000, 31, true, 0, "rows >= row_alignment"},
        {1000, 100, true, 96, ""},
        {1000, 999, true, 992, ""},
        {1000, 1000, true, 1000, ""},
        {1000, 5000, true, 1000, ""},
        {1000, 31, false, 1000, ""},
        {1000, 0, true, 0, "capacity > 0U && requested_rows > 0U && row_alignment > 0U"},
        {0, 64, false, 0, "capacity > 0U && requested_rows > 0U && row_alignment > 0U"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " " + std::to_string(c.requested));
        std::uint32_t rows = 0;
        EXPECT_EQ(failedCondition([&] { rows = gaussianSplatGradientChunkRows(c.capacity, c.requested, 32U, c.bounded); }),
                  c.condition);
        EXPECT_EQ(rows, c.expected);
    }
}

TEST_F(VulkanTrainingLoopStep, SceneSetUpExportsTheSceneAndHandsTheAdamStateOver) {
    for (const GaussianSplatVramMode mode : {GaussianSplatVramMode::LegacyBaseline, GaussianSplatVramMode::Compressed}) {
        SCOPED_TRACE(static_cast<int>(mode));
        LoopSettings settings;
        settings.mode = mode;
        settings.max_splats = 100;
        settings.resident_capacity = 64;
        auto loop = makeLoop(settings);
        const GaussianSplatScene scene = randomScene(3, 40, 1);
        loop->setScene(scene);
        EXPECT_EQ(loop->residentCapacity(), 64U);
        EXPECT_EQ(loop->splatCount(), 40U);
        EXPECT_EQ(loop->chunkedWorldGradients(), mode == GaussianSplatVramMode::Compressed);

        // Export: the renderer's rows and the loop's SH rows (directional
        // coefficients pass through half precision in the packed mode).
        const GaussianSplatScene exported = loop->scene();
        EXPECT_EQ(exported.sh_degree, 1U);
        EXPECT_EQ(exported.means, scene.means);
        EXPECT_EQ(exported.rotations, scene.rotations);
        EXPECT_EQ(exported.log_scales, scene.log_scales);
        EXPECT_EQ(exported.opacity_logits, scene.opacity_logits);
        ASSERT_EQ(exported.sh_coefficients.size(), scene.sh_coefficients.size());
        for (std::size_t k = 0; k < scene.sh_coefficients.size(); ++k) {
            EXPECT_NEAR(exported.sh_coefficients[k], scene.sh_coefficients[k], 1e-3F) << k;
        }

        // Fresh moments, then a host state that comes back unchanged (values
        // exact in bfloat16, the packed first moment's storage).
        GaussianSplatOptimizerState state = loop->optimizerState();
        EXPECT_EQ(state.next_adam_time, 1U);
        EXPECT_TRUE(std::all_of(state.m1_sh.begin(), state.m1_sh.end(), [](float v) { return v == 0.0F; }));
        const auto fillWith = [](std::vector<float>& values, float base) {
            for (std::size_t k = 0; k < values.size(); ++k) {
                values[k] = base + 0.0078125F * static_cast<float>(k % 64U);
            }
        };
        fillWith(state.m1_transforms, 1.0F);
        fillWith(state.m2_transforms, 2.0F);
        fillWith(state.m1_sh, -1.0F);
        fillWith(state.m2_sh, 3.0F);
        fillWith(state.m1_opacity, 4.0F);
        fillWith(state.m2_opacity, 5.0F);
        state.next_adam_time = 17;
        loop->setOptimizerState(state);
        const GaussianSplatOptimizerState back = loop->optimizerState();
        EXPECT_EQ(back.next_adam_time, 17U);
        EXPECT_EQ(back.m1_transforms, state.m1_transforms);
        EXPECT_EQ(back.m2_transforms, state.m2_transforms);
        EXPECT_EQ(back.m1_sh, state.m1_sh);
        EXPECT_EQ(back.m2_sh, state.m2_sh);
        EXPECT_EQ(back.m1_opacity, state.m1_opacity);
        EXPECT_EQ(back.m2_opacity, state.m2_opacity);

        // Refused host states leave the loop as it was.
        GaussianSplatOptimizerState zero_time = state;
        zero_time.next_adam_time = 0;
        EXPECT_NE(failedCondition([&] { loop->setOptimizerState(zero_time); }), "");
        if (mode != GaussianSplatVramMode::LegacyBaseline) {
            // The host record always holds full SH rows.
            GaussianSplatOptimizerState packed_length = state;
            packed_length.m1_sh.resize(40U * gaussianSplatShStorageLanes(mode, 4U));
            EXPECT_NE(failedCondition([&] { loop->setOptimizerState(packed_length); }), "");
        }
        EXPECT_EQ(loop->optimizerState().next_adam_time, 17U);

        // The device record shares the loop's memory; handing it back keeps it.
        GaussianSplatOptimizerDeviceState device = loop->optimizerDeviceState();
        const avk2::BufferData* before = device.m1_transforms.vkBuffer();
        GaussianSplatOptimizerDeviceState copy = device;
        loop->setOptimizerDeviceState(copy);
        EXPECT_EQ(loop->optimizerDeviceState().m1_transforms.vkBuffer(), before);
        GaussianSplatOptimizerDeviceState foreign = device;
        foreign.gpu_api = base::gpu::GpuExecutionApi::Cuda;
        EXPECT_NE(failedCondition([&] { loop->setOptimizerDeviceState(foreign); }), "");

        // No gradient chunk is lent for nothing.
        EXPECT_FALSE(loop->lendShGradientChunk(0).has_value());
        EXPECT_TRUE(loop->lendTransformGradientChunk(10).has_value());
    }
}

TEST_F(VulkanTrainingLoopStep, ASingleSplatKeepsAPositiveSceneScale) {
    auto loop = makeLoop(LoopSettings{});
    loop->setScene(randomScene(2, 1, 0));
    EXPECT_GT(loop->cachedMedianScale(), 0.0F);
    // and it trains.
    const GaussianSplatCamera camera = orbitCamera(0, 8);
    const std::vector<std::uint8_t> target(kSide * kSide * 3U, 255U);
    for (std::uint32_t i = 0; i < 2U; ++i) {
        EXPECT_TRUE(stepOn(*loop, camera, target, i, 10, 0.0F).finite);
    }
}

TEST(VulkanRefineWorldBound, IsLiftedForAScaleWithoutSpread) {
    EXPECT_FLOAT_EQ(refineWorldBound({0.5, 2.0, 1.0}), 200.0F);
    EXPECT_EQ(refineWorldBound({0.0, 0.0, 0.0}), std::numeric_limits<float>::max());
    EXPECT_EQ(refineWorldBound({std::nan(""), 0.0, 0.0}), std::numeric_limits<float>::max());
}

// A refine boundary prunes the transparent splats; the result reports the
// removed rows, the loop and its export shrink to the survivors, in order,
// with their Adam moments, and training goes on. A two-splat scene (no
// spread, so a zero bound) keeps its healthy splat.
TEST_F(VulkanTrainingLoopStep, RefineBoundaryPrunesAndReportsTheCounts) {
    struct Case {
        const char* name;
        std::size_t splats;
        std::vector<std::size_t> transparent;
        GaussianSplatVramMode mode;
    };
    const Case cases[] = {
        {"many splats, full rows", 90, {3, 10, 11, 40, 89}, GaussianSplatVramMode::LegacyBaseline},
        {"many splats, packed rows", 90, {0, 64, 65}, GaussianSplatVramMode::Compressed},
        {"two splats", 2, {1}, GaussianSplatVramMode::LegacyBaseline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopSettings settings;
        settings.mode = c.mode;
        settings.frozen = true;
        GaussianSplatDensificationConfig dense;
        dense.max_splats = 256;
        dense.refine_every = 4;
        dense.growth_stop_iteration = 100;
        auto loop = std::make_unique<VulkanGaussianSplatTrainingLoop>(kSide, kSide, optimizerConfig(settings), dense,
                                                                      GaussianSplatSparseVisibility{}, 1.0, c.mode,
                                                                      GaussianSplatTrainingTileConfig{});
        GaussianSplatScene scene = randomScene(21, c.splats, 1);
        for (std::size_t row : c.transparent) {
            scene.opacity_logits[row] = -9.0F;
        }
        loop->setScene(scene);
        GaussianSplatOptimizerState state = loop->optimizerState();
        std::iota(state.m2_opacity.begin(), state.m2_opacity.end(), 1.0F);
        loop->setOptimizerState(state);
        const GaussianSplatCamera camera = orbitCamera(1, 8);
        const std::vector<std::uint8_t> target(kSide * kSide * 3U, 128U);
        for (std::uint32_t i = 0; i < 4U; ++i) {
            const GaussianSplatTrainingStepResult result = stepOn(*loop, camera, target, i, 40, 0.0F);
            EXPECT_FALSE(result.refine_due) << i;
            EXPECT_EQ(result.pruned_count, 0U);
        }
        const GaussianSplatTrainingStepResult result = stepOn(*loop, camera, target, 4, 40, 0.0F);
        EXPECT_TRUE(result.refine_due);
        EXPECT_TRUE(result.refined);
        EXPECT_EQ(result.pruned_count, c.transparent.size());
        EXPECT_EQ(result.added_count, 0U);
        ASSERT_EQ(loop->splatCount(), c.splats - c.transparent.size());

        std::vector<std::size_t> survivors;
        for (std::size_t row = 0; row < c.splats; ++row) {
            if (std::find(c.transparent.begin(), c.transparent.end(), row) == c.transparent.end()) {
                survivors.push_back(row);
            }
        }
        const GaussianSplatScene exported = loop->scene();
        const GaussianSplatOptimizerState moments = loop->optimizerState();
        ASSERT_EQ(exported.means.size(), survivors.size());
        for (std::size_t k = 0; k < survivors.size(); ++k) {
            EXPECT_EQ(exported.means[k], scene.means[survivors[k]]) << k;
            EXPECT_EQ(exported.opacity_logits[k], scene.opacity_logits[survivors[k]]) << k;
            EXPECT_NEAR(exported.sh_coefficients[12U * k + 5U], scene.sh_coefficients[12U * survivors[k] + 5U], 1e-3F);
            // Five Adam steps decayed each second moment by beta2^5 (their
            // small gradients add next to nothing); rows differ by at least 1.
            const double expected = static_cast<double>(survivors[k] + 1U) * std::pow(0.999, 5.0);
            EXPECT_NEAR(moments.m2_opacity[k], expected, 0.01) << k;
        }
        EXPECT_TRUE(stepOn(*loop, camera, target, 5, 40, 0.0F).finite);
    }
}

// With brightness compensation on, each step updates the state of the photo
// it names (and only that one); a step that names a photo of another image
// is refused.
TEST_F(VulkanTrainingLoopStep, PhotoBrightnessFollowsTheNamedView) {
    LoopSettings settings;
    GaussianSplatOptimizerConfig config = optimizerConfig(settings);
    config.photo_brightness_compensation_enabled = true;
    config.photo_brightness_updates_enabled = true;
    GaussianSplatDensificationConfig dense;
    dense.max_splats = 256;
    VulkanGaussianSplatTrainingLoop loop(kSide, kSide, config, dense, GaussianSplatSparseVisibility{}, 1.0,
                                         GaussianSplatVramMode::LegacyBaseline, GaussianSplatTrainingTileConfig{});
    loop.setScene(randomScene(31, 100, 0));
    loop.setViews(renderViews(randomScene(32, 100, 0), 2), {}, 0);
    ASSERT_EQ(loop.photoBrightnessStates().size(), 2U);
    // A much brighter target pulls the multiplier of view 1 up.
    const GaussianSplatPreparedTrainingView view = loop.views()[1];
    std::vector<std::uint8_t> bright = view.target_rgb;
    for (std::uint8_t& v : bright) {
        v = static_cast<std::uint8_t>(std::min(255, v + 60));
    }
    for (std::uint32_t i = 0; i < 3U; ++i) {
        const GaussianSplatTrainingStepResult result = stepOn(loop, view.camera, bright, i, 10, 0.0F, 1U);
        EXPECT_TRUE(result.finite);
        EXPECT_TRUE(result.photo_brightness.update_applied);
        EXPECT_EQ(result.photo_brightness.update_count, i + 1U);
    }
    EXPECT_EQ(loop.photoBrightnessStates()[0].update_count, 0U);
    EXPECT_GT(loop.photoBrightnessStates()[1].offset, 0.0F);
    EXPECT_NE(failedCondition([&] { stepOn(loop, view.camera, bright, 3, 10, 0.0F, 0U); }), "");
    EXPECT_NE(failedCondition([&] { stepOn(loop, view.camera, bright, 3, 10, 0.0F, std::nullopt); }), "");
}

TEST_F(VulkanTrainingLoopStep, DiagnosticChunkRowsMustBeACompleteNumber) {
    const std::string refused = "complete && parsed >= 1ULL && parsed <= 0xFFFFFFFFULL";
    const struct {
        const char* value;
        std::uint32_t rows;  // 0: refused
    } cases[] = {{"100", 96}, {"4294967295", 256}, {"12x", 0}, {"", 0}, {"0", 0}, {"4294967296", 0}, {"-5", 0},
                 {" 64", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        vulkan_test::ScopedEnv rows("KESTRIVAN_SINGLE_GPU_GRADIENT_CHUNK_ROWS", std::string(c.value));
        LoopSettings settings;
        settings.mode = GaussianSplatVramMode::Compressed;
        auto loop = makeLoop(settings);
        const std::string condition = failedCondition([&] { loop->setScene(randomScene(4, 20, 0)); });
        EXPECT_EQ(condition, c.rows == 0U ? refused : "");
        if (c.rows != 0U) {
            EXPECT_EQ(loop->gradientChunkRows(), c.rows);
        }
    }
}

TEST_F(VulkanTrainingLoopStep, RefusedScenesLeaveNoSteppableLoop) {
    LoopSettings settings;
    settings.max_splats = 50;
    settings.resident_capacity = 60;  // above the maximum
    auto loop = makeLoop(settings);
    EXPECT_EQ(failedCondition([&] { loop->setScene(randomScene(1, 10, 0)); }),
              "resident_capacity_ >= num_splats_ && resident_capacity_ <= dense_config_.max_splats");
    const GaussianSplatCamera camera = orbitCamera(0, 8);
    const std::vector<std::uint8_t> target(kSide * kSide * 3U, 100U);
    EXPECT_EQ(failedCondition([&] { stepOn(*loop, camera, target, 0, 10, 0.0F); }), "scene_ready_");
    EXPECT_NE(failedCondition([&] { (void)loop->scene(); }), "");
}

// With every rate 0 the scene stays as it is, so each step's loss must be
// the mean absolute difference between the same render and the target the
// caller passes now, whatever bytes were at that address before.
TEST_F(VulkanTrainingLoopStep, LossMatchesTheHostReferenceAndTargetsAreNeverStale) {
    LoopSettings settings;
    settings.frozen = true;
    auto loop = makeLoop(settings);
    const GaussianSplatScene scene = randomScene(5, 120, 0);
    loop->setScene(scene);
    std::vector<GaussianSplatPreparedTrainingView> views = renderViews(randomScene(6, 120, 0), 2);
    const GaussianSplatCamera camera = views[0].camera;
    loop->setViews(std::move(views), {}, 0);

    const auto hostLoss = [&](const std::vector<std::uint8_t>& target) {
        const std::vector<float> rgba = lastRenderRgba(*loop);
        double sum = 0.0;
        for (std::size_t p = 0; p < kSide * kSide; ++p) {
            for (int ch = 0; ch < 3; ++ch) {
                sum += std::fabs(static_cast<double>(rgba[4U * p + ch]) - target[3U * p + ch] / 255.0);
            }
        }
        return sum / (3.0 * kSide * kSide);
    };

    // A caller-owned buffer refilled with another photo between steps.
    std::vector<std::uint8_t> transient(kSide * kSide * 3U);
    const std::uint8_t fills[] = {0U, 255U, 90U};
    for (std::uint32_t i = 0; i < 3U; ++i) {
        std::fill(transient.begin(), transient.end(), fills[i]);
        const GaussianSplatTrainingStepResult result = stepOn(*loop, camera, transient, i, 10, 0.0F, 1U);
        ASSERT_TRUE(result.loss_available);
        EXPECT_TRUE(result.finite);
        EXPECT_GT(result.num_visible, 0U);
        EXPECT_EQ(result.view_index, std::optional<std::uint64_t>(1U));
        EXPECT_NEAR(result.loss, hostLoss(transient), 2e-4) << "fill " << int(fills[i]);
    }
    EXPECT_EQ(loop->cachedTargetCount(), 0U);
    // Unchunked: every step advanced the Adam time.
    EXPECT_EQ(loop->nextAdamTime(), 4U);

    // The views' own targets are cached once each, and a new set of views
    // drops them.
    for (std::uint32_t i = 0; i < 3U; ++i) {
        const GaussianSplatPreparedTrainingView& view = loop->views()[i % 2U];
        const GaussianSplatTrainingStepResult result = stepOn(*loop, view.camera, view.target_rgb, 3U + i, 10, 0.0F);
        EXPECT_NEAR(result.loss, hostLoss(view.target_rgb), 2e-4);
    }
    EXPECT_EQ(loop->cachedTargetCount(), 2U);
    loop->setViews(renderViews(scene, 2), {}, 0);
    EXPECT_EQ(loop->cachedTargetCount(), 0U);
}

// A step that sees no splat has no gradient: the chunked optimiser runs no
// update and keeps its Adam time, while the unchunked one keeps its
// zero-gradient update.
TEST_F(VulkanTrainingLoopStep, AStepWithNothingVisibleKeepsTheChunkedAdamTime) {
    struct Case {
        GaussianSplatVramMode mode;
        std::uint32_t time_after;
    };
    for (const Case c : {Case{GaussianSplatVramMode::LegacyBaseline, 2U}, Case{GaussianSplatVramMode::Compressed, 1U}}) {
        LoopSettings settings;
        settings.mode = c.mode;
        settings.frozen = true;
        auto loop = makeLoop(settings);
        loop->setScene(randomScene(7, 60, 0));
        // Turned around (x and z flipped, still right-handed): the scene lies
        // behind the camera.
        GaussianSplatCamera away = orbitCamera(0, 8);
        away.camera_to_world.topLeftCorner<3, 3>().col(0) *= -1.0;
        away.camera_to_world.topLeftCorner<3, 3>().col(2) *= -1.0;
        const std::vector<std::uint8_t> target(kSide * kSide * 3U, 128U);
        ASSERT_EQ(loop->nextAdamTime(), 1U);
        const GaussianSplatTrainingStepResult result = stepOn(*loop, away, target, 0, 10, 0.0F);
        EXPECT_EQ(result.num_visible, 0U) << static_cast<int>(c.mode);
        EXPECT_EQ(loop->nextAdamTime(), c.time_after) << static_cast<int>(c.mode);
    }
}

TEST_F(VulkanTrainingLoopStep, TinySceneLearnsFromItsViews) {
    const GaussianSplatScene truth = randomScene(11, 200, 0);
    std::vector<GaussianSplatPreparedTrainingView> views = renderViews(truth, 8);
    for (const GaussianSplatVramMode mode : {GaussianSplatVramMode::LegacyBaseline, GaussianSplatVramMode::Compressed}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Start from jittered centres, round grey splats at half opacity.
        std::mt19937 rng(12);
        std::normal_distribution<float> jitter(0.0F, 0.05F);
        GaussianSplatScene start = truth;
        for (std::size_t i = 0; i < start.means.size(); ++i) {
            start.means[i] += Eigen::Vector3f(jitter(rng), jitter(rng), jitter(rng));
            start.rotations[i] = Eigen::Vector4f(1.0F, 0.0F, 0.0F, 0.0F);
            start.log_scales[i] = Eigen::Vector3f::Constant(std::log(0.1F));
            start.opacity_logits[i] = 0.0F;
            for (int ch = 0; ch < 3; ++ch) {
                start.sh_coefficients[3U * i + ch] = 0.0F;
            }
        }
        LoopSettings settings;
        settings.mode = mode;
        auto loop = makeLoop(settings);
        loop->setScene(start);
        loop->setViews(views, {}, 0);
        constexpr std::uint32_t kIterations = 80;
        constexpr float kSsimWeight = 0.2F;
        std::vector<float> losses;
        for (std::uint32_t i = 0; i < kIterations; ++i) {
            const GaussianSplatPreparedTrainingView& view = loop->views()[(i * 5U) % 8U];
            const GaussianSplatTrainingStepResult result = stepOn(*loop, view.camera, view.target_rgb, i, kIterations, kSsimWeight);
            ASSERT_TRUE(result.finite) << i;
            // The mean loss is 0.8 L1 - 0.2 SSIM; adding 0.2 gives the
            // dissimilarity 0.8 L1 + 0.2 (1 - SSIM), which is 0 at a match.
            losses.push_back(result.loss + kSsimWeight);
        }
        const float first = std::accumulate(losses.begin(), losses.begin() + 8, 0.0F) / 8.0F;
        const float last = std::accumulate(losses.end() - 8, losses.end(), 0.0F) / 8.0F;
        EXPECT_LT(last, 0.5F * first) << "first " << first << " last " << last;
        EXPECT_EQ(loop->nextAdamTime(), kIterations + 1U);
        const GaussianSplatScene trained = loop->scene();
        ASSERT_EQ(trained.means.size(), truth.means.size());
        for (std::size_t i = 0; i < trained.means.size(); ++i) {
            ASSERT_TRUE(trained.means[i].allFinite() && trained.rotations[i].allFinite()) << i;
            EXPECT_NEAR(trained.rotations[i].norm(), 1.0F, 1e-4F) << i;
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
