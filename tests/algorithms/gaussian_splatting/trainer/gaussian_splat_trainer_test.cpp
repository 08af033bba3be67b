// The trainer's entry and run records: factory arguments, the checks a run
// makes before any work, the back end that is not available yet, the setting
// records' validity and names, and the training-scene gate.

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_scene_validation.h"

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

using base::gpu::GpuExecutionApi;

// "condition | message" of the runtime check the call fails, or "".
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition() + " | " + error.message();
    }
    return "";
}

GaussianSplatTrainingView viewWithImage(std::size_t width, std::size_t height) {
    GaussianSplatTrainingView view;
    view.camera.image_id = "photo";
    view.camera.image_width = width;
    view.camera.image_height = height;
    view.target_image = std::make_shared<base::image::Image>(width, height, base::image::PixelFormat::Rgb8);
    return view;
}

GaussianSplatTrainingConfig onePhase() {
    GaussianSplatTrainingConfig config;
    GaussianSplatTrainingPhase phase;
    phase.total_iterations = 10;
    phase.densification.max_splats = 100;
    config.phases.push_back(phase);
    return config;
}

TEST(GaussianSplatTrainerEntry, FactoryRefusesNegativeDeviceAndRunsRefuseMissingLoops) {
    EXPECT_EQ(failure([] { createGaussianSplatTrainer(-1); }),
              "preferred_cuda_device >= 0 | -1");

    const std::vector<GaussianSplatTrainingView> views{viewWithImage(8, 8)};
    std::vector<GaussianSplatSparsePoint> points(4);
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].position = Eigen::Vector3f(static_cast<float>(i), static_cast<float>(i % 2), 2.0F);
    }
    GaussianSplatTrainingDataset dataset;
    dataset.training_views = views;
    dataset.sparse_points = points;
    const GaussianSplatTrainingConfig config = onePhase();

    struct Case {
        std::unique_ptr<GaussianSplatTrainer> trainer;
        std::string backend;
    };
    Case cases[] = {
        {createGaussianSplatTrainer(), "false | CUDA Gaussian splat training loop (CudaGaussianSplatTrainingLoop) "
                                       "is unavailable 0 "},
        {createGaussianSplatTrainer(3), "false | CUDA Gaussian splat training loop (CudaGaussianSplatTrainingLoop) "
                                        "is unavailable 3 "},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.trainer, nullptr);
        EXPECT_EQ(failure([&] { c.trainer->train(dataset, config, {}); }).rfind(c.backend, 0), 0U) << c.backend;
    }
}

TEST(GaussianSplatTrainerEntry, RunRefusesEmptyInputsAndInvalidMemoryModeFirst) {
    const auto trainer = createGaussianSplatTrainer(GpuExecutionApi::Vulkan);
    const std::vector<GaussianSplatTrainingView> views{viewWithImage(8, 8)};
    const std::string condition =
        "!dataset.training_views.empty() && !config.phases.empty() && "
        "isValidGaussianSplatVramMode(config.vram_mode) | ";

    GaussianSplatTrainingDataset empty_views;
    EXPECT_EQ(failure([&] { trainer->train(empty_views, onePhase(), {}); }), condition + "0 1 0");

    GaussianSplatTrainingDataset dataset;
    dataset.training_views = views;
    EXPECT_EQ(failure([&] { trainer->train(dataset, GaussianSplatTrainingConfig{}, {}); }), condition + "1 0 0");

    GaussianSplatTrainingConfig mode5 = onePhase();
    mode5.vram_mode = static_cast<GaussianSplatVramMode>(5);
    bool progressed = false;
    GaussianSplatTrainingCallbacks callbacks;
    callbacks.progress = [&](const GaussianSplatTrainingProgress&) { progressed = true; };
    EXPECT_EQ(failure([&] { trainer->train(dataset, mode5, callbacks); }), condition + "1 1 5");
    EXPECT_FALSE(progressed);
}

TEST(GaussianSplatTrainerSettings, TileLimitValidity) {
    struct Case {
        GaussianSplatTrainingTileConfig config;
        bool valid;
        bool enabled;
    };
    const Case cases[] = {
        {{0, 0}, true, false},       {{21, 21}, true, true},  {{2048, 2048}, true, true},
        {{0, 2048}, false, true},    {{20, 2048}, false, true}, {{2048, 0}, false, true},
        {{2048, 20}, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidGaussianSplatTrainingTileConfig(c.config), c.valid)
            << c.config.tile_width << "x" << c.config.tile_height;
        EXPECT_EQ(gaussianSplatTrainingTilingEnabled(c.config), c.enabled)
            << c.config.tile_width << "x" << c.config.tile_height;
    }
}

TEST(GaussianSplatTrainerSettings, EnumerationNamesAndDefaults) {
    using namespace trainer;
    const Opti3dgsFrequencyCurriculumConfig defaults;
    EXPECT_FALSE(defaults.enabled);
    EXPECT_STREQ(opti3dgsScheduleModeName(defaults.schedule_mode), "paper_fixed_30000");
    EXPECT_STREQ(opti3dgsBorderModeName(defaults.border_mode), "replicate");
    EXPECT_STREQ(opti3dgsPixelReductionModeName(defaults.pixel_reduction_mode), "full_resolution");
    EXPECT_STREQ(opti3dgsResizeVariantName(defaults.resize_variant), "balanced");
    EXPECT_EQ(defaults.schedule_duration, 0U);

    EXPECT_STREQ(opti3dgsScheduleModeName(static_cast<Opti3dgsScheduleMode>(1)), "scaled_to_training_duration");
    EXPECT_STREQ(opti3dgsScheduleModeName(static_cast<Opti3dgsScheduleMode>(2)), "invalid");
    EXPECT_STREQ(opti3dgsBorderModeName(static_cast<Opti3dgsBorderMode>(0)), "zero");
    EXPECT_STREQ(opti3dgsBorderModeName(static_cast<Opti3dgsBorderMode>(2)), "invalid");
    EXPECT_STREQ(opti3dgsPixelReductionModeName(static_cast<Opti3dgsPixelReductionMode>(1)), "dilated_phase");
    EXPECT_STREQ(opti3dgsPixelReductionModeName(static_cast<Opti3dgsPixelReductionMode>(2)), "resized_image");
    EXPECT_STREQ(opti3dgsPixelReductionModeName(static_cast<Opti3dgsPixelReductionMode>(3)), "invalid");
    const char* const variants[] = {"invalid", "mild", "moderate", "balanced", "strong", "aggressive", "invalid"};
    for (std::uint32_t v = 0; v <= 6; ++v) {
        EXPECT_STREQ(opti3dgsResizeVariantName(static_cast<Opti3dgsResizeVariant>(v)), variants[v]) << v;
    }
    const char* const policies[] = {"shuffled_complete", "paired_even_then_odd_complete", "alternating_parity_half",
                                    "invalid"};
    for (std::uint32_t p = 0; p <= 3; ++p) {
        EXPECT_STREQ(gaussianSplatPhotoOrderPolicyName(static_cast<GaussianSplatPhotoOrderPolicy>(p)), policies[p]);
    }
    EXPECT_STREQ(pupLogDetPolicyName(static_cast<PupLogDetPolicy>(2)), "singular_only_svd_floor");
    EXPECT_STREQ(pupLogDetPolicyName(static_cast<PupLogDetPolicy>(3)), "invalid");
    EXPECT_STREQ(periodicPupPlacementName(static_cast<PeriodicPupPlacement>(5)), "level_midpoint");
    EXPECT_STREQ(periodicPupPlacementName(static_cast<PeriodicPupPlacement>(6)), "invalid");
}

GaussianSplatScene validScene(std::size_t count, std::uint32_t degree) {
    GaussianSplatScene scene;
    scene.sh_degree = degree;
    scene.means.assign(count, Eigen::Vector3f(1.0F, 2.0F, 3.0F));
    scene.rotations.assign(count, Eigen::Vector4f(1.0F, 0.0F, 0.0F, 0.0F));
    scene.log_scales.assign(count, Eigen::Vector3f::Constant(-2.0F));
    scene.opacity_logits.assign(count, 0.0F);
    scene.sh_coefficients.assign(count * shScalarsPerSplat(degree), 0.1F);
    return scene;
}

TEST(GaussianSplatTrainingSceneValidation, RefusesBrokenScenesNamingTheLabel) {
    EXPECT_EQ(failure([] { validateTrainingScene(validScene(3, 1), "initial_splats"); }), "");
    // A quaternion need not be unit length, only clearly non-zero.
    GaussianSplatScene tiny_rotation = validScene(2, 0);
    tiny_rotation.rotations[1] = Eigen::Vector4f(1.0e-9F, 0.0F, 0.0F, 0.0F);
    EXPECT_EQ(failure([&] { validateTrainingScene(tiny_rotation, "checkpoint"); }), "");

    const std::string step1 =
        "count > 0U && count <= std::numeric_limits<std::uint32_t>::max() && "
        "isSupportedSphericalHarmonicsDegree(scene.sh_degree) | ";
    EXPECT_EQ(failure([] { validateTrainingScene(GaussianSplatScene{}, "initial_splats"); }),
              step1 + "initial_splats 0 3");
    GaussianSplatScene degree4 = validScene(1, 3);
    degree4.sh_degree = 4;
    EXPECT_EQ(failure([&] { validateTrainingScene(degree4, "x"); }), step1 + "x 1 4");

    GaussianSplatScene short_sh = validScene(2, 1);
    short_sh.sh_coefficients.pop_back();
    EXPECT_NE(failure([&] { validateTrainingScene(short_sh, "phase_output"); })
                  .find("| phase_output 2 2 2 2 23 12"),
              std::string::npos);

    const std::string step3 = "finite && std::isfinite(norm) && norm > 1.0e-20 | ";
    const std::string tail = " invalid Gaussian training scene; no partial output may be published";
    GaussianSplatScene nan_sh = validScene(3, 1);
    nan_sh.sh_coefficients[2 * 12 + 11] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(failure([&] { validateTrainingScene(nan_sh, "phase_output"); }), step3 + "phase_output 2 3 1" + tail);
    GaussianSplatScene zero_rotation = validScene(3, 0);
    zero_rotation.rotations[0] = Eigen::Vector4f::Zero();
    EXPECT_EQ(failure([&] { validateTrainingScene(zero_rotation, "checkpoint"); }), step3 + "checkpoint 0 3 0" + tail);
    GaussianSplatScene inf_mean = validScene(2, 0);
    inf_mean.means[1].x() = std::numeric_limits<float>::infinity();
    EXPECT_EQ(failure([&] { validateTrainingScene(inf_mean, "mixed_sparse"); }), step3 + "mixed_sparse 1 2 1" + tail);
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting
