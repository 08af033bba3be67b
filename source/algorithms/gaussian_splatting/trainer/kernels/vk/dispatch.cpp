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

AdamStep adamStepAt(float lr, float beta1, float beta2, float epsilon, std::uint32_t t) {
    AdamStep step;
    step.lr = lr;
    step.beta1 = beta1;
    step.beta2 = beta2;
    step.epsilon = epsilon;
    step.bias_correction1 = 1.0F / (1.0F - std::pow(beta1, static_cast<float>(t)));
    step.bias_correction2 = 1.0F / (1.0F - std::pow(beta2, static_cast<float>(t)));
    return step;
}

namespace {

struct AdamPush {
    std::uint32_t rows, width;
    float lr, beta1, beta2, epsilon, bias_correction1, bias_correction2, one_minus_beta1, one_minus_beta2;
};

AdamPush adamPush(const AdamStep& step, std::uint32_t rows, std::uint32_t width) {
    return {rows,          width,         step.lr, step.beta1, step.beta2, step.epsilon, step.bias_correction1,
            step.bias_correction2, 1.0F - step.beta1, 1.0F - step.beta2};
}

// Groups of 8 rows for the 32-invocations-per-row programs.
gpu::WorkSize rowBlockGrid(std::uint32_t rows) {
    return groupGrid(kGroupSize, (static_cast<std::uint64_t>(rows) + 7U) / 8U);
}

}  // namespace

void adamScaledUpdateTransforms(const F32Buffer& tensor_in, const F32Buffer& grad, const F32Buffer& m1_in,
                                const F32Buffer& m2_in, const F32Buffer& scale, F32Buffer& tensor_out,
                                F32Buffer& m1_out, F32Buffer& m2_out, const AdamStep& step, std::uint32_t rows,
                                std::uint32_t width) {
    const std::uint64_t elements = static_cast<std::uint64_t>(rows) * width;
    if (elements == 0U) {
        return;
    }
    RASSERT(elements <= 0xFFFFFFFFULL, rows, width);
    requireVulkanContext();
    checkBindings({&tensor_in, &grad, &m1_in, &m2_in, &scale, &tensor_out, &m1_out, &m2_out});
    static avk2::KernelSource kernel{avk2::programs::program_090_adam_scaled_update_transforms_comp};
    kernel.exec(avk2::PushConstant(adamPush(step, rows, width)), itemGrid(elements), tensor_in, grad, m1_in, m2_in,
                scale, tensor_out, m1_out, m2_out);
}

void adamScaledUpdateSH(const F32Buffer& tensor_in, const F32Buffer& grad, const F32Buffer& m1_in,
                        const F32Buffer& m2_in, const F32Buffer& scale, F32Buffer& tensor_out, F32Buffer& m1_out,
                        F32Buffer& m2_out, const AdamStep& step, std::uint32_t rows, std::uint32_t width) {
    if (rows == 0U) {
        return;
    }
    requireVulkanContext();
    checkBindings({&tensor_in, &grad, &m1_in, &m2_in, &scale, &tensor_out, &m1_out, &m2_out});
    static avk2::KernelSource kernel{avk2::programs::program_100_adam_scaled_update_sh_comp};
    kernel.exec(avk2::PushConstant(adamPush(step, rows, width)), rowBlockGrid(rows), tensor_in, grad, m1_in, m2_in,
                scale, tensor_out, m1_out, m2_out);
}

void adamScaledUpdatePackedSh(F32Buffer& tensor, const F32Buffer& grad, F32Buffer& m1, F32Buffer& m2,
                              const F32Buffer& scale, const AdamStep& step, std::uint32_t rows,
                              std::uint32_t coefficients, bool factorized_gradients) {
    if (rows == 0U) {
        return;
    }
    requireVulkanContext();
    checkBindings({&tensor, &grad, &m1, &m2, &scale});
    static avk2::KernelSource kernel{avk2::programs::program_100b_adam_scaled_update_packed_sh_comp};
    struct Push {
        AdamPush adam;
        std::uint32_t factorized;
    };
    const Push push{adamPush(step, rows, coefficients), factorized_gradients ? 1U : 0U};
    kernel.exec(avk2::PushConstant(push), rowBlockGrid(rows), tensor, grad, m1, m2, scale);
}

void adamScaledUpdateOpacity(const F32Buffer& tensor_in, const F32Buffer& grad, const F32Buffer& m1_in,
                             const F32Buffer& m2_in, F32Buffer& tensor_out, F32Buffer& m1_out, F32Buffer& m2_out,
                             float lr, float beta1, float beta2, float epsilon, std::uint32_t rows, std::uint32_t t) {
    if (rows == 0U) {
        return;
    }
    requireVulkanContext();
    checkBindings({&tensor_in, &grad, &m1_in, &m2_in, &tensor_out, &m1_out, &m2_out});
    static avk2::KernelSource kernel{avk2::programs::program_110_adam_scaled_update_opacity_comp};
    struct Push {
        std::uint32_t rows;
        float lr, beta1, beta2, epsilon;
        std::uint32_t step, unused;
        float one_minus_beta1, one_minus_beta2;
    };
    const Push push{rows, lr, beta1, beta2, epsilon, t, 0U, 1.0F - beta1, 1.0F - beta2};
    kernel.exec(avk2::PushConstant(push), itemGrid(rows), tensor_in, grad, m1_in, m2_in, tensor_out, m1_out, m2_out);
}

namespace {

enum class Bf16Kind : std::uint32_t { Transforms = 0, PackedSh = 1, Opacity = 2, ExpandFactorized = 3 };

// The one host routine of the bfloat16-moment program.
void adamAllBf16Moments(const gpu::shared_device_buffer& b0, const gpu::shared_device_buffer& b1,
                        const gpu::shared_device_buffer& b2, const gpu::shared_device_buffer& b3,
                        const gpu::shared_device_buffer& b4, Bf16Kind kind, const AdamStep& step, std::uint32_t rows,
                        std::uint32_t coefficients, std::uint32_t gradient_mode) {
    requireVulkanContext();
    checkBindings({&b0, &b1, &b2, &b3, &b4});
    static avk2::KernelSource kernel{avk2::programs::program_100c_adam_all_bf16_moments_comp};
    struct Push {
        std::uint32_t rows, coefficients, kind;
        float lr, beta1, beta2, epsilon, bias_correction1, bias_correction2;
        std::uint32_t gradient_mode;
    };
    const Push push{rows,         coefficients, static_cast<std::uint32_t>(kind), step.lr, step.beta1, step.beta2,
                    step.epsilon, step.bias_correction1, step.bias_correction2, gradient_mode};
    gpu::WorkSize grid = itemGrid(rows);
    switch (kind) {
        case Bf16Kind::Transforms:
            grid = itemGrid(static_cast<std::uint64_t>(rows) * 10U);
            break;
        case Bf16Kind::PackedSh:
            grid = rowBlockGrid(rows);
            break;
        case Bf16Kind::Opacity:
            break;
        case Bf16Kind::ExpandFactorized:
            grid = itemGrid(static_cast<std::uint64_t>(rows) * 3U * coefficients);
            break;
    }
    kernel.exec(avk2::PushConstant(push), grid, b0, b1, b2, b3, b4);
}

std::uint64_t packedLanes(std::uint32_t coefficients) {
    return 3U + (3U * (coefficients - 1U) + 1U) / 2U;
}

}  // namespace

void adamScaledUpdateTransformsAllBf16Moments(F32Buffer& tensor, const F32Buffer& grad, U32Buffer& m1, U32Buffer& m2,
                                              const F32Buffer& scale, const AdamStep& step, std::uint32_t rows) {
    if (rows == 0U) {
        return;
    }
    AdamStep unit = step;
    unit.lr = 1.0F;
    adamAllBf16Moments(tensor, grad, m1, m2, scale, Bf16Kind::Transforms, unit, rows, 0U, 0U);
}

void adamScaledUpdateOpacityAllBf16Moments(F32Buffer& tensor, const F32Buffer& grad, U32Buffer& m1, U32Buffer& m2,
                                           const AdamStep& step, std::uint32_t rows) {
    if (rows == 0U) {
        return;
    }
    adamAllBf16Moments(tensor, grad, m1, m2, grad, Bf16Kind::Opacity, step, rows, 0U, 0U);
}

void adamScaledUpdatePackedShAllBf16Moments(F32Buffer& tensor, const F32Buffer& grad, U32Buffer& m1, U32Buffer& m2,
                                            const F32Buffer& scale, const AdamStep& step, std::uint32_t rows,
                                            std::uint32_t coefficients, bool dc_only_gradients,
                                            bool factorized_gradients) {
    if (rows == 0U) {
        return;
    }
    const std::uint64_t r = rows;
    const std::uint64_t grad_width = dc_only_gradients ? 3U : (factorized_gradients ? coefficients + 2U : 3U * coefficients);
    RASSERT(coefficients >= 1U && coefficients <= 16U && !(dc_only_gradients && factorized_gradients) &&
                grad.number() >= r * grad_width && scale.number() >= coefficients &&
                tensor.number() >= r * packedLanes(coefficients) && m1.number() * 2U >= r * 3U * coefficients &&
                m2.number() * 2U >= r,
            rows, coefficients, dc_only_gradients, factorized_gradients);
    const std::uint32_t mode = dc_only_gradients ? 1U : (factorized_gradients ? 2U : 0U);
    adamAllBf16Moments(tensor, grad, m1, m2, scale, Bf16Kind::PackedSh, step, rows, coefficients, mode);
}

void expandFactorizedShGradients(F32Buffer& dense, const F32Buffer& compact, std::uint32_t rows,
                                 std::uint32_t coefficients) {
    const std::uint64_t elements = static_cast<std::uint64_t>(rows) * coefficients * 3U;
    RASSERT(rows > 0U && coefficients >= 1U && coefficients <= 16U && elements <= 0xFFFFFFFFULL &&
                compact.number() >= static_cast<std::uint64_t>(rows) * (coefficients + 2U) &&
                dense.number() >= elements,
            rows, coefficients);
    adamAllBf16Moments(dense, compact, compact, compact, compact, Bf16Kind::ExpandFactorized, AdamStep{}, rows,
                       coefficients, 2U);
}

void roundTripShGradientPrecision(F32Buffer& gradients, U32Buffer& diagnostics, std::uint32_t rows,
                                  std::uint32_t coefficients, std::uint32_t mode, bool collect_diagnostics) {
    const std::uint64_t elements = static_cast<std::uint64_t>(rows) * coefficients * 3U;
    RASSERT(rows > 0U && coefficients >= 1U && coefficients <= 16U && mode >= 1U && mode <= 3U &&
                diagnostics.number() >= 4U && elements <= 0xFFFFFFFFULL && gradients.number() >= elements,
            rows, coefficients, mode);
    requireVulkanContext();
    checkBindings({&gradients, &diagnostics});
    static avk2::KernelSource kernel{avk2::programs::program_075_sh_gradient_precision_probe_comp};
    for (const std::uint32_t phase : {1U, 0U}) {
        const std::uint32_t push[5] = {rows, coefficients, mode, collect_diagnostics ? 1U : 0U, phase};
        kernel.exec(avk2::PushConstant(push, sizeof(push)), itemGrid(rows), gradients, diagnostics);
    }
}

void zeroShRestGradients(F32Buffer& gradients, std::uint32_t rows, std::uint32_t coefficients) {
    const std::uint64_t elements = static_cast<std::uint64_t>(rows) * coefficients * 3U;
    if (elements == 0U) {
        return;
    }
    RASSERT(elements <= 0xFFFFFFFFULL && gradients.number() >= elements, rows, coefficients);
    requireVulkanContext();
    checkBindings({&gradients});
    static avk2::KernelSource kernel{avk2::programs::program_120_zero_sh_rest_gradients_comp};
    const std::uint32_t push[3] = {rows, coefficients, 0U};
    kernel.exec(avk2::PushConstant(push, sizeof(push)), itemGrid(elements), gradients);
}

void rasterizeBackward(const U32Buffer& compact_gid_from_isect, const U32Buffer& tile_offsets,
                       const F32Buffer& projected, const F32Buffer& rendered_rgba, const F32Buffer& dl_dpred,
                       F32Buffer& v_combined, F32Buffer* sensitivity, const RasterizeBackwardSettings& s) {
    if (s.tile_count == 0U) {
        return;
    }
    const float appearance_threshold_ratio = s.appearance_threshold_ratio;
    const std::uint32_t dilation = s.dilation;
    const std::uint32_t dilation_offset_x = s.dilation_offset_x;
    const std::uint32_t dilation_offset_y = s.dilation_offset_y;
    RASSERT(std::isfinite(appearance_threshold_ratio) && appearance_threshold_ratio > 0.0F && dilation >= 1U &&
                dilation <= 16U && dilation_offset_x < dilation && dilation_offset_y < dilation,
            appearance_threshold_ratio, dilation, dilation_offset_x, dilation_offset_y);
    requireVulkanContext();
    F32Buffer& sense = sensitivity != nullptr ? *sensitivity : v_combined;
    checkBindings({&compact_gid_from_isect, &tile_offsets, &projected, &rendered_rgba, &dl_dpred, &v_combined, &sense});
    static avk2::KernelSource kernel{avk2::programs::program_060_rasterize_backward_comp};
    struct Push {
        std::uint32_t tiles_x, width, height;
        float background[3];
        std::uint32_t gradient_channels, densification_off, parameter_gradients_off, tile_count, appearance_branch;
        float appearance_threshold_ratio;
        std::uint32_t reference_width, reference_height, dilation, dilation_offset_x, dilation_offset_y,
            sensitivity_on;
    };
    static_assert(sizeof(Push) == 72, "18 words");
    const Push push{(s.width + 15U) / 16U,
                    s.width,
                    s.height,
                    {s.background[0], s.background[1], s.background[2]},
                    s.gradient_channels,
                    s.densification_statistic_off ? 1U : 0U,
                    s.parameter_gradients_off ? 1U : 0U,
                    s.tile_count,
                    s.appearance_branch ? 1U : 0U,
                    appearance_threshold_ratio,
                    s.reference_width == 0U ? s.width : s.reference_width,
                    s.reference_height == 0U ? s.height : s.reference_height,
                    dilation,
                    dilation_offset_x,
                    dilation_offset_y,
                    sensitivity != nullptr ? 1U : 0U};
    kernel.exec(avk2::PushConstant(push), groupGrid(kGroupSize, s.tile_count), compact_gid_from_isect, tile_offsets,
                projected, rendered_rgba, dl_dpred, v_combined, sense);
}

void addGlobalNeedleShrinkGradient(const F32Buffer& transforms, F32Buffer& transform_gradients,
                                   std::uint32_t live_rows, float weight, float log_ratio_threshold) {
    if (live_rows == 0U || !(weight > 0.0F)) {
        return;
    }
    RASSERT(transforms.number() >= static_cast<std::uint64_t>(live_rows) * 10U &&
                transform_gradients.number() >= static_cast<std::uint64_t>(live_rows) * 10U &&
                std::isfinite(weight) && std::isfinite(log_ratio_threshold),
            live_rows, weight, log_ratio_threshold);
    requireVulkanContext();
    checkBindings({&transforms, &transform_gradients});
    static avk2::KernelSource kernel{avk2::programs::program_085_global_needle_shrink_gradient_comp};
    struct Push {
        std::uint32_t live_rows;
        float scaled_weight, log_ratio_threshold;
    };
    const Push push{live_rows, 2.0F * weight / static_cast<float>(live_rows), log_ratio_threshold};
    kernel.exec(avk2::PushConstant(push), itemGrid(live_rows), transforms, transform_gradients);
}

void projectBackward(const F32Buffer& transforms, const F32Buffer& opacity_logits,
                     const U32Buffer& global_from_compact_gid, const F32Buffer& v_combined,
                     F32Buffer& transform_gradients, F32Buffer& v_coeffs, F32Buffer& opacity_gradients,
                     F32Buffer& densification, const U32Buffer& camera_projection, const RenderUniforms& uniforms,
                     std::uint32_t visible, std::uint32_t begin_global_gid, std::uint32_t end_global_gid,
                     bool factorized_sh_gradients) {
    if (factorized_sh_gradients) {
        const std::uint32_t degree = uniforms.data[24];
        const std::uint64_t lanes = static_cast<std::uint64_t>(degree + 1U) * (degree + 1U) + 2U;
        const std::uint64_t rows = end_global_gid > begin_global_gid ? end_global_gid - begin_global_gid : 0U;
        RASSERT(degree <= 3U && end_global_gid > begin_global_gid && rows * lanes <= 0xFFFFFFFFULL &&
                    transforms.number() >= static_cast<std::uint64_t>(end_global_gid) * 10U &&
                    v_coeffs.number() >= rows * lanes,
                degree, begin_global_gid, end_global_gid, transforms.number(), v_coeffs.number());
    }
    if (visible == 0U) {
        return;
    }
    RASSERT(uniforms.data[24] <= 3U && camera_projection.number() >= 15U && v_combined.number() >= visible * 10ULL &&
                global_from_compact_gid.number() >= visible,
            uniforms.data[24], visible);
    requireVulkanContext();
    checkBindings({&transforms, &opacity_logits, &global_from_compact_gid, &v_combined, &transform_gradients,
                   &v_coeffs, &opacity_gradients, &densification, &camera_projection});
    static avk2::KernelSource kernel{avk2::programs::program_070_project_backward_comp};
    std::uint32_t push[32];
    std::memcpy(push, uniforms.data, sizeof(push));
    push[25] = visible;
    push[28] = begin_global_gid;
    push[29] = end_global_gid;
    push[31] = factorized_sh_gradients ? 1U : 0U;
    kernel.exec(avk2::PushConstant(push, sizeof(push)), itemGrid(visible), transforms, opacity_logits,
                global_from_compact_gid, v_combined, transform_gradients, v_coeffs, opacity_gradients, densification,
                camera_projection);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk
