#pragma once

// One launch function per compute program of the Vulkan splat trainer, on
// the frame the renderer's dispatch uses (renderer/kernels/vk/dispatch.h):
// each returns at once for an empty launch, checks its arguments, requires
// the calling thread's active context to be Vulkan, pushes its parameters
// (never more than the 128 bytes every device offers) and records one
// launch over groups of 256 invocations, folded into rows of at most 65,535
// groups. None takes the shared context mutex (the caller holds it for its
// whole sequence of launches) and none waits: launches on one engine run in
// issue order and read-backs wait for them.
//
// Kernels accumulate into their gradient outputs and never clear them; the
// caller zeroes them first (zeroFloatBuffer).

#include <array>
#include <cstdint>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_uniforms.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk {

using U32Buffer = gpu::shared_device_buffer_typed<std::uint32_t>;
using F32Buffer = gpu::shared_device_buffer_typed<float>;
using ByteBuffer = gpu::shared_device_buffer_typed<std::uint8_t>;
using renderer::kernels::RenderUniforms;

// Workgroup memory of the SSIM programs: the forward keeps a 26 x 26 patch
// of three values and the 26 x 16 horizontal window sums of five; the
// backward a 36 x 36 patch of two values and 36 x 26 sums of five (reused
// for the three products of the second pass).
inline constexpr std::uint32_t kImageLossForwardSharedMemoryBytes = (26U * 26U * 3U + 26U * 16U * 5U) * 4U;
inline constexpr std::uint32_t kImageLossBackwardSharedMemoryBytes = (36U * 36U * 2U + 36U * 26U * 5U) * 4U;

// ---- target packing, GMSD and buffer utilities ----

// target[i] = r | g << 8 | b << 16 | a << 24 of source pixel i (a = 255 for
// 3 channels); the byte source is read by words, so its byte size must be a
// whole number of words.
void packTrainingTarget(const ByteBuffer& source, U32Buffer& target, std::uint32_t width, std::uint32_t height,
                        std::uint32_t channels);
// Adds weight x d(GMSD)/d(prediction) to dl_dpred in four launches: Prewitt
// features, per-group sums, the view's mean/deviation/weight sum (left in
// stats[0..2]) and the gradient. features: 5 floats a pixel; partial: 3 a
// group of 256 pixels; stats: 3.
void addGmsdLossGradient(const F32Buffer& prediction, const U32Buffer& target, F32Buffer& features,
                         F32Buffer& partial, F32Buffer& stats, F32Buffer& dl_dpred, float weight, std::uint32_t width,
                         std::uint32_t height, std::uint32_t channels, bool alpha_weight);
// Divides lanes 3..6 of every 10-float row by their length; a zero or
// non-finite quaternion stays as it is.
void normalizeQuaternions(F32Buffer& transforms, std::uint32_t count);
void zeroFloatBuffer(F32Buffer& buffer, std::uint32_t count);
void fillFloatBuffer(F32Buffer& buffer, std::uint32_t count, float value);
void rgbaToRgb(const F32Buffer& rgba, F32Buffer& rgb, std::uint32_t pixels);

// ---- image loss and photo brightness ----

// Rectangles are [begin, end) in pixels; an end of 0 means the width or
// height. Rows of 16-pixel tiles [begin_row, end_row) are computed; an
// end_row of 0 means all of them, and a range beyond the image or an empty
// one launches nothing.
struct ImageLossSettings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pred_channels = 4;
    std::uint32_t loss_channels = 3;
    float l1_weight = 1.0F;
    // Weight of the SSIM value in the map; negative to minimise dissimilarity.
    float ssim_weight = 0.0F;
    std::array<float, 3> background{};
    bool composite_background = false;
    bool weight_by_target_alpha = false;
    bool alpha_loss = false;
    std::uint32_t begin_row = 0;
    std::uint32_t end_row = 0;
    // Prediction corrected by clamp(m p + o, 0, 1) inside the loss.
    bool frozen_affine = false;
    float affine_multiplier = 1.0F;
    float affine_offset = 0.0F;
    // Forward: pixels whose loss is written (others get 0). Backward: pixels
    // whose SSIM value feeds the gradient.
    std::array<std::uint32_t, 4> objective_or_loss_center{};  // begin x, begin y, end x, end y
    // Backward only: pixels that receive a gradient.
    std::array<std::uint32_t, 4> prediction_rect{};
};

void imageLossForward(const F32Buffer& prediction, const U32Buffer& target_packed, F32Buffer& loss_map,
                      const ImageLossSettings& settings);
// dl_dmap has the loss map's layout; writes dl_dpred (pred_channels a pixel)
// for every pixel inside the image.
void imageLossBackward(const F32Buffer& prediction, const U32Buffer& target_packed, const F32Buffer& dl_dmap,
                       F32Buffer& dl_dpred, const ImageLossSettings& settings);

// corrected = clamp(m raw + o, 0, 1) per colour; alpha copied.
void photoBrightnessForward(const F32Buffer& raw, F32Buffer& corrected, std::uint32_t pixel_count,
                            std::uint32_t channels, float multiplier, float offset);
// In place: gradient x m where the correction did not clamp, else 0; alpha 0.
void photoBrightnessBackwardFrozen(const F32Buffer& raw, F32Buffer& corrected_gradient, std::uint32_t pixel_count,
                                   std::uint32_t channels, float multiplier, float offset);
// As the frozen form, and adds d/d(log m) and d/d(offset) into
// parameter_gradient[0] and [1] (zeroed by the caller).
void photoBrightnessBackward(const F32Buffer& raw, F32Buffer& corrected_gradient, F32Buffer& parameter_gradient,
                             std::uint32_t pixel_count, std::uint32_t channels, float multiplier, float offset);

// ---- rasterise and project backward ----

struct RasterizeBackwardSettings {
    std::array<float, 3> background{};
    float appearance_threshold_ratio = 0.01F;
    std::uint32_t tile_count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool densification_statistic_off = false;
    bool parameter_gradients_off = false;
    std::uint32_t gradient_channels = 4;
    bool appearance_branch = false;
    // 0 = width / height.
    std::uint32_t reference_width = 0;
    std::uint32_t reference_height = 0;
    std::uint32_t dilation = 1;
    std::uint32_t dilation_offset_x = 0;
    std::uint32_t dilation_offset_y = 0;
};

// Adds into v_combined (10 floats a visible splat) and, when given, into
// the per-visible sensitivity.
void rasterizeBackward(const U32Buffer& compact_gid_from_isect, const U32Buffer& tile_offsets,
                       const F32Buffer& projected, const F32Buffer& rendered_rgba, const F32Buffer& dl_dpred,
                       F32Buffer& v_combined, F32Buffer* sensitivity, const RasterizeBackwardSettings& settings);
// Per-visible 2D gradients to per-row parameter gradients; rows outside
// [begin_global_gid, end_global_gid) are skipped when end_global_gid > 0
// and outputs are then indexed from begin_global_gid.
void projectBackward(const F32Buffer& transforms, const F32Buffer& opacity_logits,
                     const U32Buffer& global_from_compact_gid, const F32Buffer& v_combined,
                     F32Buffer& transform_gradients, F32Buffer& v_coeffs, F32Buffer& opacity_gradients,
                     F32Buffer& densification, const U32Buffer& camera_projection, const RenderUniforms& uniforms,
                     std::uint32_t visible, std::uint32_t begin_global_gid, std::uint32_t end_global_gid,
                     bool factorized_sh_gradients);
void addGlobalNeedleShrinkGradient(const F32Buffer& transforms, F32Buffer& transform_gradients,
                                   std::uint32_t live_rows, float weight, float log_ratio_threshold);

// ---- Adam ----

// Learning-rate multiplier, betas, epsilon and the bias-correction factors
// 1 / (1 - beta^t) of the step.
struct AdamStep {
    float lr = 1.0F;
    float beta1 = 0.9F;
    float beta2 = 0.999F;
    float epsilon = 1.0e-15F;
    float bias_correction1 = 1.0F;
    float bias_correction2 = 1.0F;
};
AdamStep adamStepAt(float lr, float beta1, float beta2, float epsilon, std::uint32_t t);

// Float moments; the in and out buffers may be the same.
void adamScaledUpdateTransforms(const F32Buffer& tensor_in, const F32Buffer& grad, const F32Buffer& m1_in,
                                const F32Buffer& m2_in, const F32Buffer& scale, F32Buffer& tensor_out,
                                F32Buffer& m1_out, F32Buffer& m2_out, const AdamStep& step, std::uint32_t rows,
                                std::uint32_t width);
// Full SH rows of width 3c; one second moment per row.
void adamScaledUpdateSH(const F32Buffer& tensor_in, const F32Buffer& grad, const F32Buffer& m1_in,
                        const F32Buffer& m2_in, const F32Buffer& scale, F32Buffer& tensor_out, F32Buffer& m1_out,
                        F32Buffer& m2_out, const AdamStep& step, std::uint32_t rows, std::uint32_t width);
// Packed SH rows (fp16 directional halves, bf16 m1 halves) in place; grad
// dense (3c a row) or factorized (c + 2 a row).
void adamScaledUpdatePackedSh(F32Buffer& tensor, const F32Buffer& grad, F32Buffer& m1, F32Buffer& m2,
                              const F32Buffer& scale, const AdamStep& step, std::uint32_t rows,
                              std::uint32_t coefficients, bool factorized_gradients);
// Works out its bias corrections from the step t itself.
void adamScaledUpdateOpacity(const F32Buffer& tensor_in, const F32Buffer& grad, const F32Buffer& m1_in,
                             const F32Buffer& m2_in, F32Buffer& tensor_out, F32Buffer& m1_out, F32Buffer& m2_out,
                             float lr, float beta1, float beta2, float epsilon, std::uint32_t rows, std::uint32_t t);

// bfloat16 moments (u16 values, two a word). Transforms take lr from scale.
void adamScaledUpdateTransformsAllBf16Moments(F32Buffer& tensor, const F32Buffer& grad, U32Buffer& m1, U32Buffer& m2,
                                              const F32Buffer& scale, const AdamStep& step, std::uint32_t rows);
void adamScaledUpdateOpacityAllBf16Moments(F32Buffer& tensor, const F32Buffer& grad, U32Buffer& m1, U32Buffer& m2,
                                           const AdamStep& step, std::uint32_t rows);
void adamScaledUpdatePackedShAllBf16Moments(F32Buffer& tensor, const F32Buffer& grad, U32Buffer& m1, U32Buffer& m2,
                                            const F32Buffer& scale, const AdamStep& step, std::uint32_t rows,
                                            std::uint32_t coefficients, bool dc_only_gradients,
                                            bool factorized_gradients);
// dense[row 3c + 3k + ch] = compact[row (c+2) + ch] x (k = 0 ? Y0 : compact[row (c+2) + 2 + k]).
void expandFactorizedShGradients(F32Buffer& dense, const F32Buffer& compact, std::uint32_t rows,
                                 std::uint32_t coefficients);

// Encodes then decodes the directional SH gradients in mode 1 (fp16),
// 2 (bf16) or 3 (fp16 scaled per row), counting into diagnostics[0..3].
void roundTripShGradientPrecision(F32Buffer& gradients, U32Buffer& diagnostics, std::uint32_t rows,
                                  std::uint32_t coefficients, std::uint32_t mode, bool collect_diagnostics);
// Zeroes every SH gradient but the three DC values of each row.
void zeroShRestGradients(F32Buffer& gradients, std::uint32_t rows, std::uint32_t coefficients);

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk
