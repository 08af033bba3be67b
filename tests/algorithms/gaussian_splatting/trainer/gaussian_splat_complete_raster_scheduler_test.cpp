// The complete raster scheduler: a photo that fits is one untouched step; a
// larger one becomes row-major tile steps whose cores cover the active
// raster once, whose controls mark only the last tile, whose results merge
// into the photo's step; the raster selection picks phase targets.

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_complete_raster_scheduler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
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

GaussianSplatPreparedTrainingView makeView(std::uint32_t width, std::uint32_t height) {
    GaussianSplatPreparedTrainingView view;
    view.camera.image_width = width;
    view.camera.image_height = height;
    view.camera.fx = view.camera.fy = 50.0;
    view.camera.cx = width / 2.0;
    view.camera.cy = height / 2.0;
    view.target_rgb.resize(std::size_t{width} * height * 3U);
    for (std::size_t i = 0; i < view.target_rgb.size(); ++i) {
        view.target_rgb[i] = static_cast<std::uint8_t>(i * 7U);
    }
    return view;
}

struct Call {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool has_phase = false;
    TurboGsDilatedPhase phase;
    bool has_control = false;
    GaussianSplatTiledStepControl control;
};

struct Recorder {
    std::vector<Call> calls;
    std::vector<GaussianSplatTrainingStepResult> results;  // handed out in turn

    GaussianSplatTileStep step() {
        return [this](const GaussianSplatCamera& camera, const std::vector<std::uint8_t>& target,
                      const std::vector<std::uint8_t>*, const TurboGsDilatedPhase* phase,
                      const GaussianSplatTiledStepControl* control) {
            // A dilated step renders the phase of the camera's raster.
            const std::uint64_t pixels = phase != nullptr ? std::uint64_t{phase->render_width} * phase->render_height
                                                          : camera.image_width * camera.image_height;
            EXPECT_EQ(target.size(), pixels * 3U);
            Call call{camera.image_width, camera.image_height, phase != nullptr, {}, control != nullptr, {}};
            if (phase != nullptr) call.phase = *phase;
            if (control != nullptr) call.control = *control;
            calls.push_back(call);
            return results.at(calls.size() - 1U);
        };
    }
};

std::string captureStdout(const std::function<void()>& call) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(GaussianSplatCompleteRasterScheduler, PhotoThatFitsIsOneUnchangedStep) {
    const GaussianSplatPreparedTrainingView view = makeView(64, 48);
    GaussianSplatTrainingStepResult only;
    only.loss = 0.3F;
    only.photo_brightness.regularization_loss = 0.01F;  // already counted by the step
    only.num_visible = 17;
    only.pruned_count = 4;
    for (const GaussianSplatTrainingTileConfig limit :
         {GaussianSplatTrainingTileConfig{0, 0}, GaussianSplatTrainingTileConfig{64, 48}}) {
        GaussianSplatCompleteRasterScheduler scheduler(limit, 64, 48);
        Recorder recorder;
        recorder.results = {only};
        GaussianSplatTrainingStepResult result;
        const std::string printed = captureStdout([&] {
            result = scheduler.execute(selectGaussianSplatTrainingRaster(view, 1, 9, 0), {"vulkan", 0, 0, 0, 0.5F},
                                       recorder.step());
        });
        ASSERT_EQ(recorder.calls.size(), 1U);
        EXPECT_FALSE(recorder.calls[0].has_control);
        EXPECT_FALSE(recorder.calls[0].has_phase);
        EXPECT_EQ(result.loss, 0.3F);
        EXPECT_EQ(result.num_visible, 17U);
        EXPECT_EQ(result.pruned_count, 4U);
        EXPECT_EQ(printed, "");
    }
}

TEST(GaussianSplatCompleteRasterScheduler, LargePhotoIsSteppedTileByTileWithOneUpdate) {
    const GaussianSplatPreparedTrainingView view = makeView(90, 50);
    const GaussianSplatTrainingTileConfig limit{40, 30};
    const auto plan = makeGaussianSplatTrainingTilePlan(90, 50, limit);
    ASSERT_GT(plan.size(), 2U);
    const auto largest = maximumGaussianSplatTrainingTileRasterExtent(90, 50, limit);
    GaussianSplatCompleteRasterScheduler scheduler(limit, largest.first, largest.second);
    Recorder recorder;
    recorder.results.resize(plan.size());
    for (auto& r : recorder.results) r.finite = true;
    std::string printed = captureStdout([&] {
        scheduler.execute(selectGaussianSplatTrainingRaster(view, 1, 3, 7), {"vulkan", 7, 2, 0, 0.0F},
                          recorder.step());
    });
    ASSERT_EQ(recorder.calls.size(), plan.size());
    std::uint64_t core_pixels = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const Call& call = recorder.calls[i];
        ASSERT_TRUE(call.has_control);
        EXPECT_FALSE(call.has_phase);
        EXPECT_EQ(call.control.tile_index, i);
        EXPECT_EQ(call.control.tile_count, plan.size());
        EXPECT_EQ(call.control.last(), i + 1U == plan.size());
        EXPECT_EQ(call.control.loss_normalization_pixel_count, 90U * 50U);
        EXPECT_EQ(call.control.active_core_begin_x, plan[i].core_begin_x);
        EXPECT_EQ(call.control.active_core_begin_y, plan[i].core_begin_y);
        EXPECT_EQ(call.width, plan[i].render_end_x - plan[i].render_begin_x);
        EXPECT_EQ(call.height, plan[i].render_end_y - plan[i].render_begin_y);
        core_pixels += std::uint64_t{call.control.active_core_end_x - call.control.active_core_begin_x} *
                       (call.control.active_core_end_y - call.control.active_core_begin_y);
    }
    EXPECT_EQ(core_pixels, 90U * 50U);
    EXPECT_NE(printed.find("[TILED-COMPLETE-RASTER-TRAINING] backend=vulkan iter=7 sweep=2 source=90x50 active=90x50 "
                           "dilation=1 phase=0,0 limit=40x30 tiles=" +
                           std::to_string(plan.size()) + " render_halo=10 ssim_radius=5 "),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("adam_updates_per_photo=1 brightness_updates_per_photo=1\n"), std::string::npos);

    // Other views print nothing; a GMSD term is refused before any tile runs.
    recorder.calls.clear();
    printed = captureStdout([&] {
        scheduler.execute(selectGaussianSplatTrainingRaster(view, 1, 3, 8), {"vulkan", 8, 2, 1, 0.0F},
                          recorder.step());
    });
    EXPECT_EQ(printed, "");
    recorder.calls.clear();
    EXPECT_NE(failure([&] {
                  scheduler.execute(selectGaussianSplatTrainingRaster(view, 1, 3, 9), {"vulkan", 9, 2, 1, 0.2F},
                                    recorder.step());
              }).find("context.gmsd_weight == 0.0F"),
              std::string::npos);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST(GaussianSplatCompleteRasterScheduler, TileResultsMerge) {
    struct Case {
        const char* name;
        bool second_valid;
        float expected_loss;
        bool expected_valid;
    };
    for (const Case& c : {Case{"both valid", true, 0.76F, true}, Case{"one without loss", false, 0.0F, false}}) {
        GaussianSplatTrainingStepResult a;
        a.loss = 0.25F;
        a.num_visible = 1000;
        a.num_intersections = 5000;
        a.finite = true;
        a.photo_brightness.regularization_loss = 0.5F;  // dropped: not the last tile
        a.added_count = 9;
        GaussianSplatTrainingStepResult b;
        b.loss = 0.5F;
        b.loss_available = c.second_valid;
        b.num_visible = 1200;
        b.num_intersections = 7000;
        b.finite = true;
        b.photo_brightness.regularization_loss = 0.01F;
        b.added_count = 3;
        b.view_index = 4;
        const GaussianSplatTrainingStepResult merged = mergeGaussianSplatTileStepResults({a, b});
        EXPECT_FLOAT_EQ(merged.loss, c.expected_loss) << c.name;
        EXPECT_EQ(merged.loss_available, c.expected_valid) << c.name;
        EXPECT_EQ(merged.num_visible, 1200U);
        EXPECT_EQ(merged.num_intersections, 12000U);
        EXPECT_TRUE(merged.finite);
        EXPECT_EQ(merged.added_count, 3U);
        EXPECT_EQ(merged.view_index, std::optional<std::uint64_t>(4));
        b.finite = false;
        EXPECT_FALSE(mergeGaussianSplatTileStepResults({a, b}).finite) << c.name;
    }
}

TEST(GaussianSplatCompleteRasterScheduler, DilatedSelectionUsesThePhaseTarget) {
    GaussianSplatPreparedTrainingView view = makeView(40, 30);
    const std::uint32_t dilation = 2;
    for (std::uint32_t oy = 0; oy < dilation; ++oy) {
        for (std::uint32_t ox = 0; ox < dilation; ++ox) {
            const std::size_t w = turboGsDilatedExtent(40, ox, dilation);
            const std::size_t h = turboGsDilatedExtent(30, oy, dilation);
            view.dilated_target_rgb.emplace_back(w * h * 3U, static_cast<std::uint8_t>(oy * dilation + ox));
        }
    }
    for (std::uint32_t iteration = 0; iteration < 6; ++iteration) {
        const auto selected = selectGaussianSplatTrainingRaster(view, dilation, 11, iteration);
        const TurboGsDilatedPhase phase = turboGsDilatedPhase(40, 30, dilation, 11, iteration);
        EXPECT_TRUE(selected.dilated);
        EXPECT_EQ(selected.phase, phase);
        EXPECT_EQ(selected.target_rgb, &view.dilated_target_rgb[phase.offset_y * dilation + phase.offset_x]);
        EXPECT_EQ(selected.masked_target_rgba, nullptr);
        EXPECT_EQ(selected.raster.active_width, phase.render_width);

        GaussianSplatCompleteRasterScheduler scheduler({0, 0}, 40, 30);
        Recorder recorder;
        recorder.results.resize(1);
        scheduler.execute(selected, {"cuda", iteration, 0, 0, 0.0F}, recorder.step());
        ASSERT_TRUE(recorder.calls.at(0).has_phase);
        EXPECT_EQ(recorder.calls[0].phase, phase);
    }
    // A view without its phase targets is refused.
    view.dilated_target_rgb.pop_back();
    EXPECT_NE(failure([&] { selectGaussianSplatTrainingRaster(view, dilation, 11, 0); })
                  .find("active_dilation == 1U || (view.dilated_target_rgb.size() == phase_count"),
              std::string::npos);
    // A streamed target is used in place at dilation 1; a short target is refused.
    GaussianSplatPreparedTrainingView streamed = makeView(20, 10);
    streamed.target_rgb.clear();
    streamed.shared_target_rgb = std::make_shared<const std::vector<std::uint8_t>>(20U * 10U * 3U, 5);
    EXPECT_EQ(selectGaussianSplatTrainingRaster(streamed, 1, 0, 0).target_rgb, streamed.shared_target_rgb.get());
    streamed.shared_target_rgb = std::make_shared<const std::vector<std::uint8_t>>(20U * 10U * 3U - 1U, 5);
    EXPECT_NE(failure([&] { selectGaussianSplatTrainingRaster(streamed, 1, 0, 0); })
                  .find("result.target_rgb != nullptr && result.target_rgb->size() == active_pixels * 3U"),
              std::string::npos);
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
