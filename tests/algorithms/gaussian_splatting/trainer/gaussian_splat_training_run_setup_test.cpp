// The GPU-free set-up of a training run: the checks in their order, target
// conversion, the streamed request plan, the initial scene, the active
// configuration lines, and the raster plan of a phase.

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_run_setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"
#include "support/scoped_environment.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

using base::gpu::GpuExecutionApi;
using base::image::Image;
using base::image::PixelFormat;

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition() + " | " + error.message();
    }
    return "";
}

GaussianSplatTrainingView view(std::size_t width, std::size_t height, PixelFormat format) {
    GaussianSplatTrainingView v;
    v.camera.image_id = "photo";
    v.camera.image_width = width;
    v.camera.image_height = height;
    auto image = std::make_shared<Image>(width, height, format);
    for (std::size_t i = 0; i < image->byteSize(); ++i) {
        image->data()[i] = static_cast<std::uint8_t>(i);
    }
    v.target_image = image;
    return v;
}

std::vector<GaussianSplatSparsePoint> points(std::size_t count) {
    std::vector<GaussianSplatSparsePoint> p(count);
    for (std::size_t i = 0; i < count; ++i) {
        p[i].position = Eigen::Vector3f(0.1F * static_cast<float>(i % 7), 0.2F * static_cast<float>(i % 5),
                                        2.0F + 0.01F * static_cast<float>(i));
    }
    return p;
}

GaussianSplatTrainingConfig phases(std::vector<std::uint32_t> iterations) {
    GaussianSplatTrainingConfig config;
    for (const std::uint32_t n : iterations) {
        GaussianSplatTrainingPhase phase;
        phase.total_iterations = n;
        phase.densification.max_splats = 100;
        config.phases.push_back(phase);
    }
    return config;
}

// A dataset with its storage.
struct Inputs {
    std::vector<GaussianSplatTrainingView> views{view(8, 6, PixelFormat::Rgb8)};
    std::vector<GaussianSplatSparsePoint> sparse = points(10);
    GaussianSplatTrainingDataset dataset() const {
        GaussianSplatTrainingDataset d;
        d.training_views = views;
        d.sparse_points = sparse;
        return d;
    }
};

GaussianSplatTrainingRunSetup setUp(const GaussianSplatTrainingDataset& dataset, const GaussianSplatTrainingConfig& config,
                                    const GaussianSplatTrainingCallbacks& callbacks = {}) {
    return setUpGaussianSplatTrainingRun(GpuExecutionApi::Vulkan, 0, dataset, config, callbacks);
}

TEST(TrainingRunSetup, BudgetsAndDegreesAreCheckedBeforeAnyWork) {
    const Inputs inputs;
    EXPECT_NE(failure([&] { setUp(inputs.dataset(), phases({0xFFFFFFFFU, 1U})); })
                  .find("total_iterations_u64 <= std::numeric_limits<std::uint32_t>::max()"),
              std::string::npos);
    GaussianSplatTrainingConfig late = phases({0xFFFFFFFFU});
    late.global_start_iteration = 1;
    EXPECT_NE(failure([&] { setUp(inputs.dataset(), late); }).find("global_end_u64"), std::string::npos);
    GaussianSplatTrainingConfig degree4 = phases({10});
    degree4.initialization.sh_degree = 4;
    EXPECT_NE(failure([&] { setUp(inputs.dataset(), degree4); }).find("current GPU trainers support SH degree range 0..3"),
              std::string::npos);
    GaussianSplatTrainingConfig tiny = phases({10});
    tiny.phases[0].densification.max_splats = 2;
    EXPECT_NE(failure([&] { setUp(inputs.dataset(), tiny); }).find("phase.densification.max_splats >= 3U"),
              std::string::npos);
    EXPECT_NE(failure([&] { setUpGaussianSplatTrainingRun(GpuExecutionApi::Cuda, -1, inputs.dataset(), tiny, {}); })
                  .find("gpu_api_ != base::gpu::GpuExecutionApi::Cuda || cuda_device_ >= 0"),
              std::string::npos);
}

TEST(TrainingRunSetup, TargetsBecomePackedRgbAndMaskedRgba) {
    Inputs inputs;
    inputs.views = {view(8, 6, PixelFormat::Rgba8), view(8, 6, PixelFormat::Rgba8)};
    inputs.views[1].alpha_mode = GaussianSplatTrainingAlphaMode::Masked;
    inputs.views[1].has_alpha = true;
    const GaussianSplatTrainingRunSetup setup = setUp(inputs.dataset(), phases({10}));
    EXPECT_EQ(setup.width, 8U);
    EXPECT_EQ(setup.height, 6U);
    ASSERT_EQ(setup.views.size(), 2U);
    ASSERT_EQ(setup.views[0].target_rgb.size(), 8U * 6U * 3U);
    EXPECT_TRUE(setup.views[0].masked_target_rgba.empty());
    // Pixel 1's RGB are RGBA bytes 4, 5, 6.
    EXPECT_EQ(setup.views[0].target_rgb[3], 4);
    EXPECT_EQ(setup.views[0].target_rgb[5], 6);
    ASSERT_EQ(setup.views[1].masked_target_rgba.size(), 8U * 6U * 4U);
    EXPECT_EQ(setup.views[1].masked_target_rgba[7], 7);

    inputs.views[1].has_alpha = false;
    EXPECT_NE(failure([&] { setUp(inputs.dataset(), phases({10})); }).find("view.has_alpha"), std::string::npos);
    inputs.views = {view(8, 6, PixelFormat::Gray8)};
    EXPECT_NE(failure([&] { setUp(inputs.dataset(), phases({10})); }).find("PixelFormat::Rgba8"), std::string::npos);
    inputs.views = {view(8, 6, PixelFormat::Rgb8), view(8, 5, PixelFormat::Rgb8)};
    EXPECT_NE(failure([&] { setUp(inputs.dataset(), phases({10})); }).find("view.camera.image_width == width"),
              std::string::npos);
    inputs.views = {view(8, 6, PixelFormat::Rgb8)};
    inputs.views[0].target_image = std::make_shared<Image>();
    EXPECT_NE(failure([&] { setUp(inputs.dataset(), phases({10})); }).find("first.target_image"), std::string::npos);
}

class RecordingSource final : public GaussianSplatTrainingTargetSource {
public:
    void prepare(const std::uint64_t* view_indices, std::size_t count) override {
        plan.assign(view_indices, view_indices + count);
    }
    GaussianSplatTrainingTarget take(std::uint64_t) override { return {}; }
    void cancel() override {}
    void finish() override {}
    std::vector<std::uint64_t> plan;
};

TEST(TrainingRunSetup, StreamedRunsTakeTheCameraSizeAndHandOverTheRequestPlan) {
    Inputs inputs;
    inputs.views = {view(8, 6, PixelFormat::Rgb8), view(8, 6, PixelFormat::Rgb8), view(8, 6, PixelFormat::Rgb8)};
    inputs.views[0].target_image = nullptr;
    inputs.views[2].target_image = nullptr;
    GaussianSplatTrainingDataset dataset = inputs.dataset();
    const auto source = std::make_shared<RecordingSource>();
    dataset.target_source = source;
    const GaussianSplatTrainingRunSetup setup = setUp(dataset, phases({5, 7}));
    EXPECT_TRUE(setup.streamed_targets);
    EXPECT_EQ(setup.width, 8U);
    EXPECT_TRUE(setup.views[1].target_rgb.empty()) << "a streamed view's own image is not used";
    EXPECT_EQ(source->plan.size(), 12U);
    EXPECT_EQ(setup.total_iterations, 12U);
}

TEST(TrainingRunSetup, PruningSettingsAreRefusedAsAWhole) {
    const Inputs inputs;
    struct Case {
        const char* what;
        std::function<void(GaussianSplatTrainingConfig&)> change;
        std::size_t phase_count;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"round without a later phase",
         [](auto& c) {
             c.sensitivity_pruning.enabled = true;
             c.sensitivity_pruning.rounds = {{0.5F, 0}};
         },
         1, false},
        {"round with a later phase",
         [](auto& c) {
             c.sensitivity_pruning.enabled = true;
             c.sensitivity_pruning.rounds = {{0.5F, 0}};
         },
         2, true},
        {"rounds not increasing",
         [](auto& c) {
             c.sensitivity_pruning.enabled = true;
             c.sensitivity_pruning.rounds = {{0.5F, 1}, {0.25F, 1}};
         },
         3, false},
        {"periodic PUP in the baseline mode", [](auto& c) { c.periodic_pup.placement = PeriodicPupPlacement::BeforeGrowth; }, 1,
         false},
        {"periodic PUP in a compressed mode",
         [](auto& c) {
             c.periodic_pup.placement = PeriodicPupPlacement::BeforeGrowth;
             c.vram_mode = GaussianSplatVramMode::Compressed;
         },
         1, true},
        {"pretraining PUP with a broken patch",
         [](auto& c) {
             c.sensitivity_pruning.pretraining_target_splats = 5;
             c.sensitivity_pruning.pretraining_score_method = 2;
             c.sensitivity_pruning.pup_patch_size = 17;
         },
         1, false},
    };
    for (const Case& c : cases) {
        GaussianSplatTrainingConfig config = phases(std::vector<std::uint32_t>(c.phase_count, 10U));
        c.change(config);
        const std::string failed = failure([&] { setUp(inputs.dataset(), config); });
        EXPECT_EQ(failed.empty(), c.passes) << c.what << ": " << failed;
        if (!c.passes) {
            EXPECT_NE(failed.find("Sensitivity methods must be valid"), std::string::npos) << c.what;
        }
    }
}

TEST(TrainingRunSetup, InitialSceneAndActiveConfigurationLines) {
    Inputs inputs;
    inputs.sparse = points(400);
    GaussianSplatTrainingConfig config = phases({10});
    config.initialization.sparse_poisson_cap = true;
    config.initialization.sh_degree = 1;
    config.seed = 5;
    std::vector<std::string> lines;
    GaussianSplatTrainingCallbacks callbacks;
    callbacks.log = [&](const std::string& line) { lines.push_back(line); };
    const GaussianSplatTrainingRunSetup setup = setUp(inputs.dataset(), config, callbacks);
    EXPECT_EQ(setup.scene.sh_degree, 1U);
    EXPECT_LE(setup.scene.splatCount(), 100U);
    EXPECT_GE(setup.scene.splatCount(), 3U);
    EXPECT_EQ(setup.optimizer_config.seed, 5U);
    const std::vector<std::string> heads = {
        "3DGS VRAM policy stage=start mode=legacy_fp32 compressed=0 ",
        "3DGS initialization simplification stage=complete source=sparse_alignment",
        "3DGS spherical harmonics active_config degree=1 coefficients_per_splat=4 rgb_scalars_per_splat=12 ",
        "3DGS photo brightness active_config enabled=1 ",
        "3DGS optimizer experiments active_config adam_epsilon=",
        "3DGS sensitivity pruning active_config any_enabled=0 ",
        "3DGS Opti3DGS active_config enabled=0 ",
        "3DGS Adam continuation active_config production_transport=legacy_device_handle_retained_overlap",
        "3DGS photo brightness trace active_config every_update=0 env=KESTRIVAN_TRACE_PHOTO_BRIGHTNESS_EVERY_UPDATE",
    };
    ASSERT_EQ(lines.size(), heads.size());
    for (std::size_t i = 0; i < heads.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(heads[i], 0), 0U) << lines[i];
    }
    EXPECT_NE(lines[6].find(" boundary_15_to_9=1000 boundary_9_to_5=4000 boundary_5_to_3=8000 blur_end=12000 "),
              std::string::npos);

    // Canceled while thinning: an empty, canceled set-up.
    callbacks.is_canceled = [] { return true; };
    EXPECT_TRUE(setUp(inputs.dataset(), config, callbacks).canceled);

    // Too few sparse points, or a scene given outright.
    inputs.sparse = points(2);
    EXPECT_NE(failure([&] { setUp(inputs.dataset(), phases({10})); }).find("dataset.sparse_points.size() >= 3U"),
              std::string::npos);
}

TEST(TrainingRunSetup, TraceIsOnOnlyForTheTextOne) {
    const Inputs inputs;
    for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{{"1", true}, {"true", false}, {"11", false}}) {
        const test_support::ScopedEnvironmentVariable trace("KESTRIVAN_TRACE_PHOTO_BRIGHTNESS_EVERY_UPDATE", value);
        EXPECT_EQ(setUp(inputs.dataset(), phases({10})).trace_every_update, on) << value;
    }
}

TEST(PhaseTrainingRasterPlan, DilationDividesTheRasterAndSingleTilesReportNoLimit) {
    GaussianSplatDensificationConfig dilated;
    dilated.dilated_rendering_enabled = true;
    dilated.dilated_rendering_factor = 3;
    EXPECT_NE(failure([&] { phaseRenderExtent(1000, dilated, Opti3dgsPixelReductionMode::FullResolution); })
                  .find("resize/crop training images to a multiple of dilation"),
              std::string::npos);
    EXPECT_EQ(phaseRenderExtent(999, dilated, Opti3dgsPixelReductionMode::FullResolution), 333U);
    EXPECT_EQ(phaseRenderExtent(1000, dilated, static_cast<Opti3dgsPixelReductionMode>(1)), 1000U);

    const PhaseTrainingRasterPlan single = makePhaseTrainingRasterPlan(999, 600, dilated, {}, {2048, 2048});
    EXPECT_EQ(single.active_width, 333U);
    EXPECT_EQ(single.tiles.tile_width, 0U);
    EXPECT_EQ(single.tile_pixel_fraction, 1.0);
    const PhaseTrainingRasterPlan tiled = makePhaseTrainingRasterPlan(2000, 1500, {}, {}, {1024, 1024});
    EXPECT_EQ(tiled.tiles.tile_width, 1024U);
    EXPECT_EQ(tiled.max_tile_width, 1010U);
    EXPECT_EQ(tiled.max_tile_height, 760U);
    EXPECT_DOUBLE_EQ(tiled.tile_pixel_fraction, 1010.0 * 760.0 / 3000000.0);
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
