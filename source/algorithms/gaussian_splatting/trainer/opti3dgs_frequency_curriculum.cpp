#include "algorithms/gaussian_splatting/trainer/opti3dgs_frequency_curriculum.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_camera_conversion.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

constexpr std::size_t kMaximumSize = std::numeric_limits<std::size_t>::max();

constexpr bool isCurriculumKernel(std::uint32_t kernel) noexcept {
    return kernel == 1U || kernel == 3U || kernel == 5U || kernel == 9U || kernel == 15U;
}

// Index of a coordinate under the border rule; -1 means "outside, counts 0".
std::ptrdiff_t borderIndex(std::ptrdiff_t at, std::size_t extent, Opti3dgsBorderMode mode) {
    const auto last = static_cast<std::ptrdiff_t>(extent) - 1;
    if (at >= 0 && at <= last) {
        return at;
    }
    if (mode == Opti3dgsBorderMode::Zero) {
        return -1;
    }
    return std::clamp<std::ptrdiff_t>(at, 0, last);
}

} // namespace

Opti3dgsScheduleBoundaries opti3dgsScheduleBoundaries(const Opti3dgsFrequencyCurriculumConfig& config,
                                                      std::uint32_t duration) {
    const auto mode = static_cast<std::uint32_t>(config.schedule_mode);
    const std::uint32_t used = config.schedule_duration != 0U ? config.schedule_duration : duration;
    RASSERT(mode <= 1U && (config.schedule_mode != Opti3dgsScheduleMode::ScaledToTrainingDuration || used > 0U),
            mode, config.schedule_duration, duration);
    if (config.schedule_mode == Opti3dgsScheduleMode::PaperFixed30000) {
        return {1000U, 4000U, 8000U, 12000U};
    }
    const auto scaled = [used](std::uint64_t boundary) {
        return static_cast<std::uint32_t>(std::max<std::uint64_t>(1U, std::uint64_t{used} * boundary / 30000U));
    };
    const Opti3dgsScheduleBoundaries result{scaled(1000U), scaled(4000U), scaled(8000U), scaled(12000U)};
    RASSERT(result.kernel_15_end <= result.kernel_9_end && result.kernel_9_end <= result.kernel_5_end &&
                result.kernel_5_end <= result.blur_end && result.blur_end <= used,
            result.kernel_15_end, result.kernel_9_end, result.kernel_5_end, result.blur_end, used);
    return result;
}

std::uint32_t opti3dgsKernelForIteration(const Opti3dgsFrequencyCurriculumConfig& config,
                                         std::uint32_t global_iteration, std::uint32_t duration) {
    if (!config.enabled) {
        return 1U;
    }
    const Opti3dgsScheduleBoundaries b = opti3dgsScheduleBoundaries(config, duration);
    if (global_iteration < b.kernel_15_end) {
        return 15U;
    }
    if (global_iteration < b.kernel_9_end) {
        return 9U;
    }
    if (global_iteration < b.kernel_5_end) {
        return 5U;
    }
    if (global_iteration < b.blur_end) {
        return 3U;
    }
    return 1U;
}

std::uint32_t opti3dgsScaledExtent(std::uint32_t reference_extent, std::uint32_t resize_percent) {
    RASSERT(reference_extent > 0U && resize_percent >= 1U && resize_percent <= 100U, reference_extent,
            resize_percent);
    const std::uint64_t scaled = (std::uint64_t{reference_extent} * resize_percent + 50U) / 100U;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1U, scaled));
}

Opti3dgsPixelPlan opti3dgsPixelPlan(const Opti3dgsFrequencyCurriculumConfig& config, std::uint32_t kernel_size) {
    const auto mode = static_cast<std::uint32_t>(config.pixel_reduction_mode);
    const auto variant = static_cast<std::uint32_t>(config.resize_variant);
    RASSERT(mode <= 2U && variant >= 1U && variant <= 5U && isCurriculumKernel(kernel_size), mode, variant,
            kernel_size);
    Opti3dgsPixelPlan plan{kernel_size, 1U, 100U};
    if (!config.enabled || kernel_size == 1U) {
        return plan;
    }
    // Kernel 15, 9, 5, 3 in that column order.
    const std::size_t column = kernel_size == 15U ? 0U : kernel_size == 9U ? 1U : kernel_size == 5U ? 2U : 3U;
    switch (config.pixel_reduction_mode) {
        case Opti3dgsPixelReductionMode::FullResolution:
            break;
        case Opti3dgsPixelReductionMode::DilatedPhase: {
            constexpr std::uint32_t dilations[] = {4U, 3U, 2U, 1U};
            plan.dilation = dilations[column];
            break;
        }
        case Opti3dgsPixelReductionMode::ResizedImage: {
            constexpr std::uint8_t percents[5][4] = {
                {80, 85, 90, 95}, {67, 75, 83, 92}, {50, 60, 70, 85}, {40, 50, 63, 80}, {25, 34, 50, 75}};
            plan.resize_percent = percents[variant - 1U][column];
            break;
        }
    }
    return plan;
}

void opti3dgsBoxBlurRgb8Same(std::span<const std::uint8_t> source_rgb, std::size_t width, std::size_t height,
                             std::uint32_t kernel_size, Opti3dgsBorderMode border_mode,
                             std::span<std::uint8_t> destination_rgb) {
    RASSERT(width > 0U && height > 0U && width <= kMaximumSize / height / kRgbChannels, width, height);
    const std::size_t bytes = width * height * kRgbChannels;
    RASSERT(source_rgb.size() == bytes && destination_rgb.size() == bytes &&
                source_rgb.data() != destination_rgb.data(),
            source_rgb.size(), destination_rgb.size(), bytes);
    RASSERT(kernel_size % 2U == 1U && kernel_size >= 1U && kernel_size <= kOpti3dgsMaximumKernelSize, kernel_size);
    RASSERT(border_mode == Opti3dgsBorderMode::Zero || border_mode == Opti3dgsBorderMode::Replicate,
            static_cast<std::uint32_t>(border_mode));
    if (kernel_size == 1U) {
        std::copy(source_rgb.begin(), source_rgb.end(), destination_rgb.begin());
        return;
    }
    const auto r = static_cast<std::ptrdiff_t>(kernel_size / 2U);
    std::vector<std::uint32_t> horizontal(bytes, 0U);
    const auto sample = [&](std::size_t y, std::ptrdiff_t x, std::size_t c) -> std::uint32_t {
        const std::ptrdiff_t at = borderIndex(x, width, border_mode);
        return at < 0 ? 0U : source_rgb[(y * width + static_cast<std::size_t>(at)) * kRgbChannels + c];
    };
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t c = 0; c < kRgbChannels; ++c) {
            std::uint32_t sum = 0;
            for (std::ptrdiff_t i = -r; i <= r; ++i) {
                sum += sample(y, i, c);
            }
            horizontal[y * width * kRgbChannels + c] = sum;
            for (std::size_t x = 1; x < width; ++x) {
                const auto sx = static_cast<std::ptrdiff_t>(x);
                sum = sum - sample(y, sx - r - 1, c) + sample(y, sx + r, c);
                horizontal[(y * width + x) * kRgbChannels + c] = sum;
            }
        }
    }
    const std::uint32_t area = kernel_size * kernel_size;
    const auto partial = [&](std::ptrdiff_t y, std::size_t x, std::size_t c) -> std::uint32_t {
        const std::ptrdiff_t at = borderIndex(y, height, border_mode);
        return at < 0 ? 0U : horizontal[(static_cast<std::size_t>(at) * width + x) * kRgbChannels + c];
    };
    for (std::size_t x = 0; x < width; ++x) {
        for (std::size_t c = 0; c < kRgbChannels; ++c) {
            std::uint32_t sum = 0;
            for (std::ptrdiff_t j = -r; j <= r; ++j) {
                sum += partial(j, x, c);
            }
            for (std::size_t y = 0; y < height; ++y) {
                if (y > 0U) {
                    const auto sy = static_cast<std::ptrdiff_t>(y);
                    sum = sum - partial(sy - r - 1, x, c) + partial(sy + r, x, c);
                }
                destination_rgb[(y * width + x) * kRgbChannels + c] =
                    static_cast<std::uint8_t>((sum + area / 2U) / area);
            }
        }
    }
}

void opti3dgsResizeRgb8Bilinear(std::span<const std::uint8_t> source_rgb, std::size_t source_width,
                                std::size_t source_height, std::size_t destination_width,
                                std::size_t destination_height, std::span<std::uint8_t> destination_rgb) {
    RASSERT(source_width > 0U && source_height > 0U && destination_width > 0U && destination_height > 0U &&
                source_width <= kMaximumSize / source_height / kRgbChannels &&
                destination_width <= kMaximumSize / destination_height / kRgbChannels,
            source_width, source_height, destination_width, destination_height);
    RASSERT(source_rgb.size() == source_width * source_height * kRgbChannels &&
                destination_rgb.size() == destination_width * destination_height * kRgbChannels &&
                source_rgb.data() != destination_rgb.data(),
            source_rgb.size(), destination_rgb.size());
    const double scale_x = static_cast<double>(source_width) / static_cast<double>(destination_width);
    const double scale_y = static_cast<double>(source_height) / static_cast<double>(destination_height);
    // Lower neighbour and weight of the upper one along one axis.
    const auto axis = [](std::size_t at, double scale, std::size_t extent, std::size_t& i0, std::size_t& i1,
                         double& w) {
        const double s = (static_cast<double>(at) + 0.5) * scale - 0.5;
        if (s < 0.0) {
            i0 = 0U;
            w = 0.0;
        } else if (s > static_cast<double>(extent - 1U)) {
            i0 = extent - 1U;
            w = 0.0;
        } else {
            i0 = static_cast<std::size_t>(std::floor(s));
            w = s - static_cast<double>(i0);
        }
        i1 = std::min(i0 + 1U, extent - 1U);
    };
    for (std::size_t y = 0; y < destination_height; ++y) {
        std::size_t y0 = 0;
        std::size_t y1 = 0;
        double wy = 0.0;
        axis(y, scale_y, source_height, y0, y1, wy);
        for (std::size_t x = 0; x < destination_width; ++x) {
            std::size_t x0 = 0;
            std::size_t x1 = 0;
            double wx = 0.0;
            axis(x, scale_x, source_width, x0, x1, wx);
            for (std::size_t c = 0; c < kRgbChannels; ++c) {
                const auto p = [&](std::size_t row, std::size_t column) {
                    return static_cast<double>(source_rgb[(row * source_width + column) * kRgbChannels + c]);
                };
                const double top = p(y0, x0) + (p(y0, x1) - p(y0, x0)) * wx;
                const double bottom = p(y1, x0) + (p(y1, x1) - p(y1, x0)) * wx;
                const double value = std::clamp(std::round((bottom - top) * wy + top), 0.0, 255.0);
                destination_rgb[(y * destination_width + x) * kRgbChannels + c] = static_cast<std::uint8_t>(value);
            }
        }
    }
}

void prepareOpti3dgsTrainingTarget(GaussianSplatPreparedTrainingView& view, std::size_t width, std::size_t height,
                                   std::uint32_t initial_kernel, const Opti3dgsFrequencyCurriculumConfig& config) {
    RASSERT(width > 0U && height > 0U && width <= kMaximumSize / height / kRgbaChannels &&
                view.camera.image_width == width && view.camera.image_height == height &&
                view.target_rgb.size() == width * height * kRgbChannels &&
                (view.masked_target_rgba.empty() || view.masked_target_rgba.size() == width * height * kRgbaChannels) &&
                view.opti3dgs_original_rgb.empty() && view.opti3dgs_scratch_rgb.empty() &&
                view.opti3dgs_original_alpha.empty() && isCurriculumKernel(initial_kernel) &&
                (config.enabled || initial_kernel == 1U),
            width, height, view.camera.image_width, view.camera.image_height, view.target_rgb.size(),
            view.masked_target_rgba.size(), view.opti3dgs_original_rgb.size(), initial_kernel, config.enabled);
    view.opti3dgs_source_camera = view.camera;
    view.opti3dgs_config = config;
    if (!config.enabled) {
        view.opti3dgs_active_kernel = 1U;
        return;
    }
    const std::size_t pixels = width * height;
    view.opti3dgs_original_rgb = view.target_rgb;
    view.opti3dgs_scratch_rgb.resize(view.opti3dgs_original_rgb.size());
    // Reduced stages shrink the target; its capacity stays for the return
    // to full size.
    view.target_rgb.reserve(pixels * kRgbChannels);
    if (!view.masked_target_rgba.empty()) {
        view.opti3dgs_original_alpha.resize(pixels);
        for (std::size_t i = 0; i < pixels; ++i) {
            view.opti3dgs_original_alpha[i] = view.masked_target_rgba[i * kRgbaChannels + 3U];
        }
        view.masked_target_rgba.reserve(pixels * kRgbaChannels);
    }
    view.opti3dgs_active_kernel = 0U;
    setOpti3dgsTrainingTargetKernel(view, initial_kernel);
}

void setOpti3dgsTrainingTargetKernel(GaussianSplatPreparedTrainingView& view, std::uint32_t kernel) {
    if (kernel == view.opti3dgs_active_kernel) {
        return;
    }
    const std::uint64_t width = view.opti3dgs_source_camera.image_width;
    const std::uint64_t height = view.opti3dgs_source_camera.image_height;
    RASSERT(width > 0U && height > 0U && width <= kMaximumSize / height / kRgbaChannels, width, height);
    const std::size_t pixels = static_cast<std::size_t>(width * height);
    const std::uint32_t active = view.opti3dgs_active_kernel;
    RASSERT((active == 0U || (active > 1U && kernel >= 1U && kernel < active)) &&
                view.opti3dgs_original_rgb.size() == pixels * kRgbChannels &&
                view.opti3dgs_scratch_rgb.size() == view.opti3dgs_original_rgb.size() &&
                (view.opti3dgs_original_alpha.empty() || view.opti3dgs_original_alpha.size() == pixels),
            active, kernel, view.opti3dgs_original_rgb.size(), view.opti3dgs_scratch_rgb.size(),
            view.opti3dgs_original_alpha.size(), pixels);
    // Every stage is blurred from the full-resolution target, never from
    // the previous stage.
    opti3dgsBoxBlurRgb8Same(view.opti3dgs_original_rgb, static_cast<std::size_t>(width),
                            static_cast<std::size_t>(height), kernel, view.opti3dgs_config.border_mode,
                            view.opti3dgs_scratch_rgb);
    const Opti3dgsPixelPlan plan = opti3dgsPixelPlan(view.opti3dgs_config, kernel);
    const std::uint32_t w = opti3dgsScaledExtent(static_cast<std::uint32_t>(width), plan.resize_percent);
    const std::uint32_t h = opti3dgsScaledExtent(static_cast<std::uint32_t>(height), plan.resize_percent);
    const std::size_t active_pixels = std::size_t{w} * h;
    RASSERT(active_pixels <= pixels, w, h, width, height);
    view.target_rgb.resize(active_pixels * kRgbChannels);
    if (active_pixels == pixels) {
        std::copy(view.opti3dgs_scratch_rgb.begin(), view.opti3dgs_scratch_rgb.end(), view.target_rgb.begin());
    } else {
        opti3dgsResizeRgb8Bilinear(view.opti3dgs_scratch_rgb, static_cast<std::size_t>(width),
                                   static_cast<std::size_t>(height), w, h, view.target_rgb);
    }
    view.camera = rescaleCameraResolution(view.opti3dgs_source_camera, w, h);
    if (!view.opti3dgs_original_alpha.empty()) {
        // Alpha is sampled, never blurred or interpolated: mask edges stay hard.
        view.masked_target_rgba.resize(active_pixels * kRgbaChannels);
        for (std::size_t r = 0; r < h; ++r) {
            const std::size_t source_row = std::min<std::size_t>(r * height / h, height - 1U);
            for (std::size_t c = 0; c < w; ++c) {
                const std::size_t source_column = std::min<std::size_t>(c * width / w, width - 1U);
                std::uint8_t* to = view.masked_target_rgba.data() + (r * w + c) * kRgbaChannels;
                const std::uint8_t* rgb = view.target_rgb.data() + (r * w + c) * kRgbChannels;
                to[0] = rgb[0];
                to[1] = rgb[1];
                to[2] = rgb[2];
                to[3] = view.opti3dgs_original_alpha[source_row * width + source_column];
            }
        }
    }
    view.opti3dgs_active_kernel = kernel;
    view.opti3dgs_active_dilation = plan.dilation;
}

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
