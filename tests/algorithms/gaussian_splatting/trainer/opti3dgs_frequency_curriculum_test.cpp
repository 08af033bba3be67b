// The Opti3DGS curriculum: schedules and kernels, pixel plans, the box blur
// against a direct window-sum reference, the bilinear resize, and prepared
// views stepping through the schedule's breakpoints.

#include "algorithms/gaussian_splatting/trainer/opti3dgs_frequency_curriculum.h"

#include <gtest/gtest.h>

#include <algorithm>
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
        return error.function() + ": " + error.condition();
    }
    return "";
}

Opti3dgsFrequencyCurriculumConfig scaledConfig() {
    Opti3dgsFrequencyCurriculumConfig config;
    config.enabled = true;
    config.schedule_mode = Opti3dgsScheduleMode::ScaledToTrainingDuration;
    return config;
}

TEST(Opti3dgsCurriculum, ScheduleAndKernels) {
    const Opti3dgsFrequencyCurriculumConfig scaled = scaledConfig();
    struct Case {
        std::uint32_t duration;
        Opti3dgsScheduleBoundaries boundaries;
    };
    const Case cases[] = {{30000, {1000, 4000, 8000, 12000}}, {7000, {233, 933, 1866, 2800}},
                          {60, {2, 8, 16, 24}},               {59, {1, 7, 15, 23}},
                          {10, {1, 1, 2, 4}},                 {1, {1, 1, 1, 1}}};
    for (const Case& c : cases) {
        EXPECT_EQ(opti3dgsScheduleBoundaries(scaled, c.duration), c.boundaries) << c.duration;
    }
    Opti3dgsFrequencyCurriculumConfig fixed_duration = scaled;
    fixed_duration.schedule_duration = 60;
    EXPECT_EQ(opti3dgsScheduleBoundaries(fixed_duration, 7000), (Opti3dgsScheduleBoundaries{2, 8, 16, 24}));
    Opti3dgsFrequencyCurriculumConfig paper;
    paper.enabled = true;
    EXPECT_EQ(opti3dgsScheduleBoundaries(paper, 0), (Opti3dgsScheduleBoundaries{1000, 4000, 8000, 12000}));

    const std::uint32_t d10[] = {15, 5, 3, 3, 1, 1};
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(opti3dgsKernelForIteration(scaled, i, 10), d10[i]) << i;
    }
    EXPECT_EQ(opti3dgsKernelForIteration(scaled, 0, 1), 15U);
    EXPECT_EQ(opti3dgsKernelForIteration(scaled, 1, 1), 1U);
    // The paper schedule in a run of 7000 never reaches the unfiltered target.
    EXPECT_EQ(opti3dgsKernelForIteration(paper, 6999, 7000), 5U);
    EXPECT_EQ(opti3dgsKernelForIteration(paper, 999, 7000), 15U);
    EXPECT_EQ(opti3dgsKernelForIteration(paper, 1000, 7000), 9U);
    EXPECT_EQ(opti3dgsKernelForIteration(paper, 12000, 7000), 1U);
    EXPECT_EQ(opti3dgsKernelForIteration(Opti3dgsFrequencyCurriculumConfig{}, 0, 0), 1U);

    EXPECT_EQ(failure([&] { opti3dgsScheduleBoundaries(scaled, 0); }).substr(0, 28), "opti3dgsScheduleBoundaries: ");
    Opti3dgsFrequencyCurriculumConfig bad_mode = scaled;
    bad_mode.schedule_mode = static_cast<Opti3dgsScheduleMode>(2);
    EXPECT_NE(failure([&] { opti3dgsKernelForIteration(bad_mode, 0, 100); }), "");
}

TEST(Opti3dgsCurriculum, ExtentsAndPixelPlans) {
    const std::uint32_t extents[][3] = {{1000, 67, 670}, {1001, 67, 671}, {1920, 40, 768},
                                        {1080, 25, 270}, {6, 25, 2},      {5, 25, 1}};
    for (const auto& e : extents) {
        EXPECT_EQ(opti3dgsScaledExtent(e[0], e[1]), e[2]) << e[0] << " " << e[1];
    }
    EXPECT_NE(failure([] { opti3dgsScaledExtent(0, 50); }), "");
    EXPECT_NE(failure([] { opti3dgsScaledExtent(10, 101); }), "");

    Opti3dgsFrequencyCurriculumConfig config = scaledConfig();
    config.pixel_reduction_mode = Opti3dgsPixelReductionMode::DilatedPhase;
    const std::uint32_t kernels[] = {15, 9, 5, 3, 1};
    const std::uint32_t dilations[] = {4, 3, 2, 1, 1};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(opti3dgsPixelPlan(config, kernels[k]), (Opti3dgsPixelPlan{kernels[k], dilations[k], 100}));
    }
    config.pixel_reduction_mode = Opti3dgsPixelReductionMode::ResizedImage;
    const std::uint8_t percents[5][5] = {{80, 85, 90, 95, 100},
                                         {67, 75, 83, 92, 100},
                                         {50, 60, 70, 85, 100},
                                         {40, 50, 63, 80, 100},
                                         {25, 34, 50, 75, 100}};
    for (std::uint32_t v = 1; v <= 5; ++v) {
        config.resize_variant = static_cast<Opti3dgsResizeVariant>(v);
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(opti3dgsPixelPlan(config, kernels[k]), (Opti3dgsPixelPlan{kernels[k], 1, percents[v - 1][k]}));
        }
    }
    config.enabled = false;
    EXPECT_EQ(opti3dgsPixelPlan(config, 15), (Opti3dgsPixelPlan{15, 1, 100}));
    config.pixel_reduction_mode = Opti3dgsPixelReductionMode::FullResolution;
    config.resize_variant = static_cast<Opti3dgsResizeVariant>(0);
    EXPECT_NE(failure([&] { opti3dgsPixelPlan(config, 1); }), "");
    config.resize_variant = Opti3dgsResizeVariant::Balanced;
    EXPECT_NE(failure([&] { opti3dgsPixelPlan(config, 7); }), "");
}

// Direct k x k window mean under the border rule.
std::vector<std::uint8_t> referenceBlur(const std::vector<std::uint8_t>& source, std::size_t width,
                                        std::size_t height, std::uint32_t k, Opti3dgsBorderMode mode) {
    std::vector<std::uint8_t> out(source.size());
    const int r = static_cast<int>(k / 2U);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                std::uint32_t sum = 0;
                for (int j = -r; j <= r; ++j) {
                    for (int i = -r; i <= r; ++i) {
                        int sx = static_cast<int>(x) + i;
                        int sy = static_cast<int>(y) + j;
                        const bool inside = sx >= 0 && sy >= 0 && sx < static_cast<int>(width) &&
                                            sy < static_cast<int>(height);
                        if (!inside && mode == Opti3dgsBorderMode::Zero) {
                            continue;
                        }
                        sx = std::clamp(sx, 0, static_cast<int>(width) - 1);
                        sy = std::clamp(sy, 0, static_cast<int>(height) - 1);
                        sum += source[(static_cast<std::size_t>(sy) * width + static_cast<std::size_t>(sx)) * 3 + c];
                    }
                }
                out[(y * width + x) * 3 + c] = static_cast<std::uint8_t>((sum + k * k / 2U) / (k * k));
            }
        }
    }
    return out;
}

std::vector<std::uint8_t> texture(std::size_t width, std::size_t height, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(width * height * 3);
    std::uint32_t state = seed;
    for (std::uint8_t& b : bytes) {
        state = state * 1664525U + 1013904223U;
        b = static_cast<std::uint8_t>(state >> 24U);
    }
    return bytes;
}

std::vector<std::uint8_t> blur(const std::vector<std::uint8_t>& source, std::size_t width, std::size_t height,
                               std::uint32_t k, Opti3dgsBorderMode mode) {
    std::vector<std::uint8_t> out(source.size(), 7);
    opti3dgsBoxBlurRgb8Same(source, width, height, k, mode, out);
    return out;
}

TEST(Opti3dgsCurriculum, BoxBlurMatchesDirectWindowSums) {
    const std::vector<std::uint8_t> corner{255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto grey = [](std::initializer_list<int> values) {
        std::vector<std::uint8_t> out;
        for (const int v : values) {
            out.insert(out.end(), 3, static_cast<std::uint8_t>(v));
        }
        return out;
    };
    EXPECT_EQ(blur(corner, 3, 3, 3, Opti3dgsBorderMode::Zero), grey({28, 28, 0, 28, 28, 0, 0, 0, 0}));
    EXPECT_EQ(blur(corner, 3, 3, 3, Opti3dgsBorderMode::Replicate), grey({113, 57, 0, 57, 28, 0, 0, 0, 0}));
    const auto row = grey({10, 20, 30, 40, 50});
    EXPECT_EQ(blur(row, 5, 1, 3, Opti3dgsBorderMode::Zero), grey({3, 7, 10, 13, 10}));
    EXPECT_EQ(blur(row, 5, 1, 3, Opti3dgsBorderMode::Replicate), grey({13, 20, 30, 40, 47}));
    EXPECT_EQ(blur(grey({255}), 1, 1, 15, Opti3dgsBorderMode::Zero), grey({1}));
    EXPECT_EQ(blur(grey({255}), 1, 1, 15, Opti3dgsBorderMode::Replicate), grey({255}));

    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1}, {2, 9}, {17, 13}, {40, 3}};
    for (const auto& [w, h] : sizes) {
        const std::vector<std::uint8_t> source = texture(w, h, static_cast<std::uint32_t>(w * 31 + h));
        for (const std::uint32_t k : {1U, 3U, 5U, 7U, 9U, 15U}) {
            for (const Opti3dgsBorderMode mode : {Opti3dgsBorderMode::Zero, Opti3dgsBorderMode::Replicate}) {
                EXPECT_EQ(blur(source, w, h, k, mode), referenceBlur(source, w, h, k, mode))
                    << w << "x" << h << " k " << k << " mode " << static_cast<int>(mode);
            }
        }
    }
    std::vector<std::uint8_t> same = texture(4, 4, 1);
    EXPECT_NE(failure([&] { opti3dgsBoxBlurRgb8Same(same, 4, 4, 3, Opti3dgsBorderMode::Zero, same); }), "");
    std::vector<std::uint8_t> out(same.size());
    EXPECT_NE(failure([&] { opti3dgsBoxBlurRgb8Same(same, 4, 4, 4, Opti3dgsBorderMode::Zero, out); }), "");
    EXPECT_NE(failure([&] { opti3dgsBoxBlurRgb8Same(same, 4, 4, 17, Opti3dgsBorderMode::Zero, out); }), "");
    EXPECT_NE(failure([&] {
                  opti3dgsBoxBlurRgb8Same(same, 4, 4, 3, static_cast<Opti3dgsBorderMode>(2), out);
              }),
              "");
}

TEST(Opti3dgsCurriculum, BilinearResize) {
    const std::vector<std::uint8_t> row{10, 10, 10, 20, 20, 20, 30, 30, 30, 41, 41, 41};
    std::vector<std::uint8_t> out(6);
    opti3dgsResizeRgb8Bilinear(row, 4, 1, 2, 1, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{15, 15, 15, 36, 36, 36}));
    // Same size is an exact copy; upsampling a constant stays constant.
    const std::vector<std::uint8_t> source = texture(5, 4, 3);
    std::vector<std::uint8_t> copy(source.size());
    opti3dgsResizeRgb8Bilinear(source, 5, 4, 5, 4, copy);
    EXPECT_EQ(copy, source);
    const std::vector<std::uint8_t> flat(3 * 3 * 3, 90);
    std::vector<std::uint8_t> large(7 * 5 * 3);
    opti3dgsResizeRgb8Bilinear(flat, 3, 3, 7, 5, large);
    EXPECT_TRUE(std::all_of(large.begin(), large.end(), [](std::uint8_t b) { return b == 90; }));
    EXPECT_NE(failure([&] { opti3dgsResizeRgb8Bilinear(source, 5, 4, 2, 2, copy); }), "");
}

GaussianSplatPreparedTrainingView makeView(std::size_t width, std::size_t height, bool masked) {
    GaussianSplatPreparedTrainingView view;
    view.camera.image_id = "photo";
    view.camera.image_width = width;
    view.camera.image_height = height;
    view.camera.fx = view.camera.fy = 100.0;
    view.camera.cx = static_cast<double>(width) / 2.0;
    view.camera.cy = static_cast<double>(height) / 2.0;
    view.target_rgb = texture(width, height, 11);
    if (masked) {
        view.masked_target_rgba.resize(width * height * 4);
        for (std::size_t i = 0; i < width * height; ++i) {
            std::copy_n(view.target_rgb.begin() + static_cast<std::ptrdiff_t>(i * 3), 3,
                        view.masked_target_rgba.begin() + static_cast<std::ptrdiff_t>(i * 4));
            // A hard-edged mask: the left third is masked out.
            view.masked_target_rgba[i * 4 + 3] = (i % width) < width / 3 ? 0 : 255;
        }
    }
    return view;
}

TEST(Opti3dgsCurriculum, ViewsFollowTheScheduleBreakpoints) {
    for (const bool masked : {false, true}) {
        const std::size_t w = 24;
        const std::size_t h = 18;
        GaussianSplatPreparedTrainingView view = makeView(w, h, masked);
        const std::vector<std::uint8_t> original = view.target_rgb;
        Opti3dgsFrequencyCurriculumConfig config = scaledConfig();
        config.border_mode = Opti3dgsBorderMode::Zero;
        // Duration 300: kernels change at 10, 40, 80 and 120.
        const std::uint32_t duration = 300;
        prepareOpti3dgsTrainingTarget(view, w, h, opti3dgsKernelForIteration(config, 0, duration), config);
        EXPECT_EQ(view.opti3dgs_original_rgb, original);
        const std::uint32_t breakpoints[] = {0, 9, 10, 39, 40, 79, 80, 119, 120, 299};
        const std::uint32_t expected_kernels[] = {15, 15, 9, 9, 5, 5, 3, 3, 1, 1};
        for (int b = 0; b < 10; ++b) {
            const std::uint32_t kernel = opti3dgsKernelForIteration(config, breakpoints[b], duration);
            ASSERT_EQ(kernel, expected_kernels[b]) << breakpoints[b];
            setOpti3dgsTrainingTargetKernel(view, kernel);
            EXPECT_EQ(view.opti3dgs_active_kernel, kernel);
            EXPECT_EQ(view.opti3dgs_active_dilation, 1U);
            EXPECT_EQ(view.target_rgb, referenceBlur(original, w, h, kernel, Opti3dgsBorderMode::Zero))
                << "iteration " << breakpoints[b];
            if (masked) {
                for (std::size_t i = 0; i < w * h; ++i) {
                    ASSERT_EQ(view.masked_target_rgba[i * 4 + 3], (i % w) < w / 3 ? 0 : 255);
                    ASSERT_EQ(view.masked_target_rgba[i * 4 + 1], view.target_rgb[i * 3 + 1]);
                }
            }
        }
        EXPECT_EQ(view.target_rgb, original);
        // Kernel 1 is final; a larger kernel or 0 fails, the active one is a no-op.
        EXPECT_NE(failure([&] { setOpti3dgsTrainingTargetKernel(view, 3); }), "");
        EXPECT_NE(failure([&] { setOpti3dgsTrainingTargetKernel(view, 0); }), "");
        EXPECT_EQ(failure([&] { setOpti3dgsTrainingTargetKernel(view, 1); }), "");
        // Preparing twice fails.
        EXPECT_NE(failure([&] { prepareOpti3dgsTrainingTarget(view, w, h, 1, config); }), "");
    }
}

TEST(Opti3dgsCurriculum, ResizedAndDilatedStages) {
    const std::size_t w = 40;
    const std::size_t h = 24;
    GaussianSplatPreparedTrainingView view = makeView(w, h, true);
    const std::vector<std::uint8_t> original = view.target_rgb;
    const GaussianSplatCamera source_camera = view.camera;
    Opti3dgsFrequencyCurriculumConfig config = scaledConfig();
    config.pixel_reduction_mode = Opti3dgsPixelReductionMode::ResizedImage;
    config.resize_variant = Opti3dgsResizeVariant::Aggressive;
    prepareOpti3dgsTrainingTarget(view, w, h, 15, config);
    // 25 % of 40 x 24.
    EXPECT_EQ(view.camera.image_width, 10U);
    EXPECT_EQ(view.camera.image_height, 6U);
    EXPECT_DOUBLE_EQ(view.camera.fx, 25.0);
    EXPECT_DOUBLE_EQ(view.camera.cy, 3.0);
    std::vector<std::uint8_t> expected(10 * 6 * 3);
    opti3dgsResizeRgb8Bilinear(referenceBlur(original, w, h, 15, Opti3dgsBorderMode::Replicate), w, h, 10, 6,
                               expected);
    EXPECT_EQ(view.target_rgb, expected);
    ASSERT_EQ(view.masked_target_rgba.size(), 10U * 6U * 4U);
    for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t c = 0; c < 10; ++c) {
            // Nearest source alpha at (r * 24 / 6, c * 40 / 10).
            EXPECT_EQ(view.masked_target_rgba[(r * 10 + c) * 4 + 3], (c * 4) < w / 3 ? 0 : 255);
        }
    }
    const std::size_t capacity = view.target_rgb.capacity();
    setOpti3dgsTrainingTargetKernel(view, 9);
    EXPECT_EQ(view.camera.image_width, 14U);  // 34 % of 40 = 13.6
    EXPECT_EQ(view.camera.image_height, 8U);  // 34 % of 24 = 8.16
    setOpti3dgsTrainingTargetKernel(view, 1);
    EXPECT_EQ(view.target_rgb, original);
    EXPECT_EQ(view.target_rgb.capacity(), capacity);
    EXPECT_EQ(view.camera.image_width, source_camera.image_width);
    EXPECT_DOUBLE_EQ(view.camera.fx, source_camera.fx);

    GaussianSplatPreparedTrainingView dilated = makeView(w, h, false);
    config.pixel_reduction_mode = Opti3dgsPixelReductionMode::DilatedPhase;
    prepareOpti3dgsTrainingTarget(dilated, w, h, 15, config);
    const std::uint32_t kernels[] = {15, 9, 5, 3, 1};
    const std::uint32_t dilations[] = {4, 3, 2, 1, 1};
    for (int k = 0; k < 5; ++k) {
        setOpti3dgsTrainingTargetKernel(dilated, kernels[k]);
        EXPECT_EQ(dilated.camera.image_width, w);
        EXPECT_EQ(dilated.target_rgb.size(), w * h * 3);
        EXPECT_EQ(dilated.opti3dgs_active_dilation, dilations[k]);
    }
}

TEST(Opti3dgsCurriculum, CurriculumOffAndRefusedPreparations) {
    GaussianSplatPreparedTrainingView view = makeView(8, 6, false);
    const std::vector<std::uint8_t> original = view.target_rgb;
    prepareOpti3dgsTrainingTarget(view, 8, 6, 1, Opti3dgsFrequencyCurriculumConfig{});
    EXPECT_EQ(view.opti3dgs_active_kernel, 1U);
    EXPECT_TRUE(view.opti3dgs_original_rgb.empty());
    EXPECT_TRUE(view.opti3dgs_scratch_rgb.empty());
    EXPECT_EQ(view.target_rgb, original);
    setOpti3dgsTrainingTargetKernel(view, 1);
    EXPECT_NE(failure([&] { setOpti3dgsTrainingTargetKernel(view, 3); }), "");

    GaussianSplatPreparedTrainingView fresh = makeView(8, 6, false);
    EXPECT_NE(failure([&] { prepareOpti3dgsTrainingTarget(fresh, 8, 6, 3, Opti3dgsFrequencyCurriculumConfig{}); }), "");
    EXPECT_NE(failure([&] { prepareOpti3dgsTrainingTarget(fresh, 8, 5, 1, scaledConfig()); }), "");
    EXPECT_NE(failure([&] { prepareOpti3dgsTrainingTarget(fresh, 8, 6, 7, scaledConfig()); }), "");
    EXPECT_EQ(failure([&] { prepareOpti3dgsTrainingTarget(fresh, 8, 6, 9, scaledConfig()); }), "");
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::trainer
