// The Vulkan loop's Adam state across phases, the export of the trained
// scene and the loans of its gradient chunks.

#include <mutex>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/packed_directional_sh_storage.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

std::vector<float> readFloats(const gpu::shared_device_buffer_typed<float>& buffer, std::size_t count) {
    std::vector<float> values(count);
    if (count > 0U) {
        buffer.readN(values.data(), count);
    }
    return values;
}

}  // namespace

GaussianSplatOptimizerState VulkanGaussianSplatTrainingLoop::optimizerState() const {
    const std::size_t n = num_splats_;
    const std::size_t S = gaussianSplatShStorageLanes(vram_mode_, num_coeffs_);
    const std::size_t transformCount = n * 10U;
    const std::size_t shStorageCount = n * S;
    RASSERT(scene_ready_ && num_splats_ > 0U && num_coeffs_ > 0U && next_adam_time_ > 0U, num_splats_, num_coeffs_,
            next_adam_time_);
    RASSERT(d_m1_transforms_.number() >= transformCount && d_m2_transforms_.number() >= transformCount &&
                d_m1_sh_.number() >= shStorageCount && d_m2_sh_.number() >= num_splats_ &&
                d_m1_opac_.number() >= num_splats_ && d_m2_opac_.number() >= num_splats_,
            n, S);
    GaussianSplatOptimizerState state;
    state.row_count = num_splats_;
    state.coefficient_count = num_coeffs_;
    state.next_adam_time = next_adam_time_;
    state.m1_transforms = readFloats(d_m1_transforms_, transformCount);
    state.m2_transforms = readFloats(d_m2_transforms_, transformCount);
    if (gaussianSplatUsesPackedDirectionalSh(vram_mode_)) {
        state.m1_sh = unpackDirectionalShRowsFromFloatWords(readFloats(d_m1_sh_, shStorageCount), n, num_coeffs_,
                                                            PackedShWordFormat::Bf16);
    } else {
        state.m1_sh = readFloats(d_m1_sh_, n * num_coeffs_ * 3U);
    }
    state.m2_sh = readFloats(d_m2_sh_, n);
    state.m1_opacity = readFloats(d_m1_opac_, n);
    state.m2_opacity = readFloats(d_m2_opac_, n);
    return state;
}

void VulkanGaussianSplatTrainingLoop::setOptimizerState(const GaussianSplatOptimizerState& state) {
    const std::size_t n = num_splats_;
    const std::size_t transformCount = n * 10U;
    const std::size_t shCount = n * num_coeffs_ * 3U;
    RASSERT(scene_ready_ && state.row_count == num_splats_ && state.coefficient_count == num_coeffs_ &&
                state.next_adam_time > 0U && state.m1_transforms.size() == transformCount &&
                state.m2_transforms.size() == transformCount && state.m1_sh.size() == shCount &&
                state.m2_sh.size() == num_splats_ && state.m1_opacity.size() == num_splats_ &&
                state.m2_opacity.size() == num_splats_,
            state.row_count, state.coefficient_count, state.next_adam_time, state.m1_transforms.size(),
            state.m2_transforms.size(), state.m1_sh.size(), state.m2_sh.size(), state.m1_opacity.size(),
            state.m2_opacity.size(), num_splats_, num_coeffs_, transformCount, shCount);
    if (n == 0U) {
        next_adam_time_ = state.next_adam_time;
        return;
    }
    d_m1_transforms_.writeN(state.m1_transforms.data(), transformCount);
    d_m2_transforms_.writeN(state.m2_transforms.data(), transformCount);
    if (gaussianSplatUsesPackedDirectionalSh(vram_mode_)) {
        const std::vector<float> words =
            packDirectionalShRowsIntoFloatWords(state.m1_sh, n, num_coeffs_, PackedShWordFormat::Bf16);
        d_m1_sh_.writeN(words.data(), words.size());
    } else {
        d_m1_sh_.writeN(state.m1_sh.data(), shCount);
    }
    d_m2_sh_.writeN(state.m2_sh.data(), n);
    d_m1_opac_.writeN(state.m1_opacity.data(), n);
    d_m2_opac_.writeN(state.m2_opacity.data(), n);
    next_adam_time_ = state.next_adam_time;
}

GaussianSplatOptimizerDeviceState VulkanGaussianSplatTrainingLoop::optimizerDeviceState() const {
    const std::size_t n = num_splats_;
    const std::size_t transformCount = n * 10U;
    const std::size_t shCount = n * gaussianSplatShStorageLanes(vram_mode_, num_coeffs_);
    RASSERT(scene_ready_ && num_splats_ > 0U && num_coeffs_ > 0U && next_adam_time_ > 0U &&
                d_m1_transforms_.number() >= transformCount && d_m2_transforms_.number() >= transformCount &&
                d_m1_sh_.number() >= shCount && d_m2_sh_.number() >= num_splats_ &&
                d_m1_opac_.number() >= num_splats_ && d_m2_opac_.number() >= num_splats_,
            num_splats_, num_coeffs_, next_adam_time_);
    GaussianSplatOptimizerDeviceState state;
    state.gpu_api = base::gpu::GpuExecutionApi::Vulkan;
    state.vram_mode = vram_mode_;
    state.row_count = num_splats_;
    state.coefficient_count = num_coeffs_;
    state.next_adam_time = next_adam_time_;
    state.m1_transforms = d_m1_transforms_;
    state.m2_transforms = d_m2_transforms_;
    state.m1_sh = d_m1_sh_;
    state.m2_sh = d_m2_sh_;
    state.m1_opacity = d_m1_opac_;
    state.m2_opacity = d_m2_opac_;
    return state;
}

void VulkanGaussianSplatTrainingLoop::setOptimizerDeviceState(GaussianSplatOptimizerDeviceState& state) {
    const std::size_t n = num_splats_;
    const std::size_t transformCount = n * 10U;
    const std::size_t shCount = n * gaussianSplatShStorageLanes(vram_mode_, num_coeffs_);
    RASSERT(scene_ready_ && state.gpu_api == base::gpu::GpuExecutionApi::Vulkan && state.vram_mode == vram_mode_ &&
                state.row_count == num_splats_ && state.coefficient_count == num_coeffs_ &&
                state.next_adam_time > 0U && state.m1_transforms.number() >= transformCount &&
                state.m2_transforms.number() >= transformCount && state.m1_sh.number() >= shCount &&
                state.m2_sh.number() >= num_splats_ && state.m1_opacity.number() >= num_splats_ &&
                state.m2_opacity.number() >= num_splats_,
            static_cast<int>(state.gpu_api), static_cast<int>(state.vram_mode), state.row_count,
            state.coefficient_count, state.next_adam_time, num_splats_, num_coeffs_);
    d_m1_transforms_.swap(state.m1_transforms);
    d_m2_transforms_.swap(state.m2_transforms);
    d_m1_sh_.swap(state.m1_sh);
    d_m2_sh_.swap(state.m2_sh);
    d_m1_opac_.swap(state.m1_opacity);
    d_m2_opac_.swap(state.m2_opacity);
    next_adam_time_ = state.next_adam_time;
}

GaussianSplatScene VulkanGaussianSplatTrainingLoop::scene() {
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
    const avk2::SelectedVulkanContext& shared = avk2::acquireSharedVulkanContext();
    shared.context->activate();
    const renderer::VulkanTrainingBufferView fwd = renderer_->trainingBufferView();
    RASSERT(fwd.transforms != nullptr && fwd.raw_opacities != nullptr,
            "VK training scene export requires renderer scene buffers");
    RASSERT(scene_ready_ && num_splats_ > 0u && num_coeffs_ > 0u, "VK training scene export requires a non-empty scene",
            num_splats_, num_coeffs_);
    const std::size_t n = num_splats_;
    const std::size_t sh_stride = gaussianSplatShStorageLanes(vram_mode_, num_coeffs_);
    const std::vector<float> transforms = readFloats(*fwd.transforms, n * 10U);
    const std::vector<float> raw_opacities = readFloats(*fwd.raw_opacities, n);
    const std::vector<float> sh = readFloats(d_sh_coeffs_, n * sh_stride);
    RASSERT(transforms.size() == n * 10u && raw_opacities.size() == n && sh.size() == n * sh_stride,
            "VK training scene export downloaded unexpected buffer sizes", transforms.size(), raw_opacities.size(),
            sh.size());
    GaussianSplatScene scene;
    for (std::uint32_t degree = 0; degree <= 3U; ++degree) {
        if (shCoefficientsPerChannel(degree) == num_coeffs_) {
            scene.sh_degree = degree;
        }
    }
    scene.means.resize(n);
    scene.rotations.resize(n);
    scene.log_scales.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* row = transforms.data() + 10U * i;
        scene.means[i] = Eigen::Vector3f(row[0], row[1], row[2]);
        scene.rotations[i] = Eigen::Vector4f(row[3], row[4], row[5], row[6]);
        scene.log_scales[i] = Eigen::Vector3f(row[7], row[8], row[9]);
    }
    scene.opacity_logits = raw_opacities;
    scene.sh_coefficients = gaussianSplatUsesPackedDirectionalSh(vram_mode_)
                                ? unpackDirectionalShRowsFromFloatWords(sh, n, num_coeffs_, PackedShWordFormat::Fp16)
                                : sh;
    return scene;
}

std::optional<VulkanGaussianSplatTrainingLoop::FloatBufferHandle> VulkanGaussianSplatTrainingLoop::lendShGradientChunk(
    std::uint64_t minimum) const {
    if (minimum > 0U && d_sh_gradient_chunk_.number() >= minimum) {
        return d_sh_gradient_chunk_;
    }
    return std::nullopt;
}

std::optional<VulkanGaussianSplatTrainingLoop::FloatBufferHandle>
VulkanGaussianSplatTrainingLoop::lendTransformGradientChunk(std::uint64_t minimum) const {
    if (minimum > 0U && d_transform_gradient_chunk_.number() >= minimum) {
        return d_transform_gradient_chunk_;
    }
    return std::nullopt;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
