#include "algorithms/gaussian_splatting/trainer/kernels/vk/dispatch.h"

#include <cmath>
#include <cstring>

#include "algorithms/gaussian_splatting/renderer/kernels/vk/dispatch.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/rassert/rassert.h"
#include "kestrivan_gaussian_splatting_vk_programs.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk {

using renderer::vk::checkBindings;
using renderer::vk::groupGrid;
using renderer::vk::itemGrid;
using renderer::vk::requireVulkanContext;

namespace {

constexpr std::uint32_t kGroupSize = 256;

std::uint32_t groupsFor(std::uint64_t items) {
    return static_cast<std::uint32_t>((items + kGroupSize - 1U) / kGroupSize);
}

}  // namespace

void packTrainingTarget(const ByteBuffer& source, U32Buffer& target, std::uint32_t width, std::uint32_t height,
                        std::uint32_t channels) {
    const std::uint64_t count = static_cast<std::uint64_t>(width) * height;
    if (count == 0U) {
        return;
    }
    RASSERT(count <= 0xFFFFFFFFULL && (channels == 3U || channels == 4U) && source.number() % 4U == 0U &&
                source.number() >= count * channels && target.number() >= count,
            width, height, channels, source.number(), target.number());
    requireVulkanContext();
    checkBindings({&source, &target});
    static avk2::KernelSource kernel{avk2::programs::program_030_pack_training_target_comp};
    const std::uint32_t push[4] = {static_cast<std::uint32_t>(count), width, height, channels};
    kernel.exec(avk2::PushConstant(push, sizeof(push)), itemGrid(count), source, target);
}

void addGmsdLossGradient(const F32Buffer& prediction, const U32Buffer& target, F32Buffer& features,
                         F32Buffer& partial, F32Buffer& stats, F32Buffer& dl_dpred, float weight, std::uint32_t width,
                         std::uint32_t height, std::uint32_t channels, bool alpha_weight) {
    const std::uint64_t count64 = static_cast<std::uint64_t>(width) * height;
    const auto count = static_cast<std::uint32_t>(count64);
    const std::uint32_t groups = groupsFor(count64);
    RASSERT(width > 0U && height > 0U && count64 <= 0xFFFFFFFFULL && channels >= 3U && std::isfinite(weight) &&
                weight > 0.0F && prediction.number() >= static_cast<std::size_t>(count) * channels &&
                target.number() >= count && features.number() >= static_cast<std::size_t>(count) * 5U &&
                partial.number() >= static_cast<std::size_t>(groups) * 3U && stats.number() >= 3U &&
                dl_dpred.number() >= static_cast<std::size_t>(count) * channels,
            width, height, channels, weight);
    requireVulkanContext();
    checkBindings({&prediction, &target, &features, &partial, &stats, &dl_dpred});
    static avk2::KernelSource kernel{avk2::programs::program_036_gmsd_loss_comp};
    struct Push {
        std::uint32_t width, height, channels, alpha_weight, pass, groups;
        float weight;
    };
    for (std::uint32_t pass = 0; pass < 4U; ++pass) {
        const Push push{width, height, channels, alpha_weight ? 1U : 0U, pass, groups, weight};
        const gpu::WorkSize grid = pass == 1U   ? groupGrid(kGroupSize, groups)
                                   : pass == 2U ? groupGrid(kGroupSize, 1U)
                                                : itemGrid(count64);
        kernel.exec(avk2::PushConstant(push), grid, prediction, target, features, partial, stats, dl_dpred);
    }
}

void normalizeQuaternions(F32Buffer& transforms, std::uint32_t count) {
    if (count == 0U) {
        return;
    }
    requireVulkanContext();
    checkBindings({&transforms});
    static avk2::KernelSource kernel{avk2::programs::program_120_normalize_quaternions_comp};
    kernel.exec(avk2::PushConstant(count), itemGrid(count), transforms);
}

void zeroFloatBuffer(F32Buffer& buffer, std::uint32_t count) {
    if (count == 0U) {
        return;
    }
    requireVulkanContext();
    checkBindings({&buffer});
    static avk2::KernelSource kernel{avk2::programs::program_120_zero_float_buffer_comp};
    kernel.exec(avk2::PushConstant(count), itemGrid(count), buffer);
}

void fillFloatBuffer(F32Buffer& buffer, std::uint32_t count, float value) {
    if (count == 0U) {
        return;
    }
    requireVulkanContext();
    checkBindings({&buffer});
    static avk2::KernelSource kernel{avk2::programs::program_120_fill_float_buffer_comp};
    struct Push {
        std::uint32_t count;
        float value;
    };
    kernel.exec(avk2::PushConstant(Push{count, value}), itemGrid(count), buffer);
}

void rgbaToRgb(const F32Buffer& rgba, F32Buffer& rgb, std::uint32_t pixels) {
    if (pixels == 0U) {
        return;
    }
    requireVulkanContext();
    checkBindings({&rgba, &rgb});
    static avk2::KernelSource kernel{avk2::programs::program_120_rgba_to_rgb_comp};
    kernel.exec(avk2::PushConstant(pixels), itemGrid(pixels), rgba, rgb);
}

namespace {

struct LossPush {
    std::uint32_t height, width, loss_channels;
    float l1_weight, ssim_weight, background[3];
    std::uint32_t composite_background, weight_by_target_alpha, pred_channels, alpha_loss, begin_row, end_row;
    float affine_multiplier, affine_offset;
    std::uint32_t rect_a[4];
    std::uint32_t rect_b[4];
    std::uint32_t unused[8];
};
static_assert(sizeof(LossPush) == 128, "the loss block is the 128 bytes every device offers");

// The rectangle with its 0 ends defaulted to the image.
std::array<std::uint32_t, 4> defaulted(std::array<std::uint32_t, 4> rect, std::uint32_t width, std::uint32_t height) {
    if (rect[2] == 0U) {
        rect[2] = width;
    }
    if (rect[3] == 0U) {
        rect[3] = height;
    }
    return rect;
}

// False when the tile-row range is empty or beyond the image (nothing to launch).
bool lossPush(const ImageLossSettings& s, LossPush& push, std::uint64_t& groups) {
    if (s.width == 0U || s.height == 0U || s.loss_channels == 0U) {
        return false;
    }
    RASSERT(!s.frozen_affine ||
                (std::isfinite(s.affine_multiplier) && s.affine_multiplier > 0.0F && std::isfinite(s.affine_offset)),
            s.affine_multiplier, s.affine_offset);
    const std::uint32_t tile_rows = (s.height + 15U) / 16U;
    const std::uint32_t end_row = s.end_row == 0U ? tile_rows : s.end_row;
    if (end_row > tile_rows || s.begin_row >= end_row) {
        return false;
    }
    push = LossPush{};
    push.height = s.height;
    push.width = s.width;
    push.loss_channels = s.loss_channels;
    push.l1_weight = s.l1_weight;
    push.ssim_weight = s.ssim_weight;
    push.background[0] = s.background[0];
    push.background[1] = s.background[1];
    push.background[2] = s.background[2];
    push.composite_background = s.composite_background ? 1U : 0U;
    push.weight_by_target_alpha = s.weight_by_target_alpha ? 1U : 0U;
    push.pred_channels = s.pred_channels;
    push.alpha_loss = s.alpha_loss ? 1U : 0U;
    push.begin_row = s.begin_row;
    push.end_row = end_row;
    push.affine_multiplier = s.frozen_affine ? s.affine_multiplier : 0.0F;
    push.affine_offset = s.affine_offset;
    const std::uint32_t tiles_x = (s.width + 15U) / 16U;
    groups = static_cast<std::uint64_t>(s.loss_channels) * tiles_x * (end_row - s.begin_row);
    return true;
}

}  // namespace

void imageLossForward(const F32Buffer& prediction, const U32Buffer& target_packed, F32Buffer& loss_map,
                      const ImageLossSettings& settings) {
    LossPush push;
    std::uint64_t groups = 0;
    if (!lossPush(settings, push, groups)) {
        return;
    }
    const std::array<std::uint32_t, 4> objective =
        defaulted(settings.objective_or_loss_center, settings.width, settings.height);
    RASSERT(objective[0] < objective[2] && objective[1] < objective[3] && objective[2] <= settings.width &&
                objective[3] <= settings.height,
            objective[0], objective[1], objective[2], objective[3], settings.width, settings.height);
    std::memcpy(push.rect_a, objective.data(), sizeof(push.rect_a));
    requireVulkanContext();
    checkBindings({&prediction, &target_packed, &loss_map});
    static avk2::KernelSource kernel{avk2::programs::program_040_image_loss_forward_comp};
    kernel.exec(avk2::PushConstant(push), groupGrid(kGroupSize, groups), prediction, target_packed, loss_map);
}

void imageLossBackward(const F32Buffer& prediction, const U32Buffer& target_packed, const F32Buffer& dl_dmap,
                       F32Buffer& dl_dpred, const ImageLossSettings& settings) {
    LossPush push;
    std::uint64_t groups = 0;
    if (!lossPush(settings, push, groups)) {
        return;
    }
    const std::array<std::uint32_t, 4> centre =
        defaulted(settings.objective_or_loss_center, settings.width, settings.height);
    const std::array<std::uint32_t, 4> receive = defaulted(settings.prediction_rect, settings.width, settings.height);
    RASSERT(centre[0] <= receive[0] && centre[1] <= receive[1] && receive[0] < receive[2] && receive[1] < receive[3] &&
                receive[2] <= centre[2] && receive[3] <= centre[3] && centre[2] <= settings.width &&
                centre[3] <= settings.height,
            centre[0], centre[1], centre[2], centre[3], receive[0], receive[1], receive[2], receive[3]);
    std::memcpy(push.rect_a, centre.data(), sizeof(push.rect_a));
    std::memcpy(push.rect_b, receive.data(), sizeof(push.rect_b));
    requireVulkanContext();
    checkBindings({&prediction, &target_packed, &dl_dmap, &dl_dpred});
    static avk2::KernelSource kernel{avk2::programs::program_050_image_loss_backward_comp};
    kernel.exec(avk2::PushConstant(push), groupGrid(kGroupSize, groups), prediction, target_packed, dl_dmap,
                dl_dpred);
}

namespace {

void photoBrightness(const F32Buffer& raw, F32Buffer& values, const F32Buffer& third, std::uint32_t pixel_count,
                     std::uint32_t channels, std::uint32_t mode, float multiplier, float offset) {
    const std::uint64_t elements = static_cast<std::uint64_t>(pixel_count) * channels;
    RASSERT(pixel_count > 0U && (channels == 3U || channels == 4U) && elements <= 0xFFFFFFFFULL &&
                raw.number() >= elements && values.number() >= elements && (mode != 1U || third.number() >= 2U) &&
                std::isfinite(multiplier) && multiplier > 0.0F && std::isfinite(offset),
            pixel_count, channels, mode, multiplier, offset);
    requireVulkanContext();
    checkBindings({&raw, &values, &third});
    static avk2::KernelSource kernel{avk2::programs::program_035_photo_brightness_comp};
    struct Push {
        std::uint32_t pixel_count, channels, mode;
        float multiplier, offset;
    };
    kernel.exec(avk2::PushConstant(Push{pixel_count, channels, mode, multiplier, offset}), itemGrid(pixel_count), raw,
                values, third);
}

}  // namespace

void photoBrightnessForward(const F32Buffer& raw, F32Buffer& corrected, std::uint32_t pixel_count,
                            std::uint32_t channels, float multiplier, float offset) {
    photoBrightness(raw, corrected, corrected, pixel_count, channels, 0U, multiplier, offset);
}

void photoBrightnessBackwardFrozen(const F32Buffer& raw, F32Buffer& corrected_gradient, std::uint32_t pixel_count,
                                   std::uint32_t channels, float multiplier, float offset) {
    photoBrightness(raw, corrected_gradient, corrected_gradient, pixel_count, channels, 2U, multiplier, offset);
}

void photoBrightnessBackward(const F32Buffer& raw, F32Buffer& corrected_gradient, F32Buffer& parameter_gradient,
                             std::uint32_t pixel_count, std::uint32_t channels, float multiplier, float offset) {
    photoBrightness(raw, corrected_gradient, parameter_gradient, pixel_count, channels, 1U, multiplier, offset);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk
