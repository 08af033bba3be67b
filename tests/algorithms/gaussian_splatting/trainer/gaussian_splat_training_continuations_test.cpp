// Continuations between training runs: the cached host copy of a device Adam
// state, the device hand-over, compatibility rules, exact brightness
// comparison and the assembly of a run's result.

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_continuations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/rassert/rassert.h"
#include "support/scoped_environment.h"

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

using base::gpu::GpuExecutionApi;
using trainer::PhotoBrightnessState;

bool fails(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError&) {
        return true;
    }
    return false;
}

std::vector<float> ramp(std::size_t count, float start) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), start);
    return values;
}

// 3 rows of degree 1 (4 coefficients), every moment a distinct ramp.
GaussianSplatOptimizerState hostState() {
    GaussianSplatOptimizerState state;
    state.row_count = 3;
    state.coefficient_count = 4;
    state.next_adam_time = 17;
    state.m1_transforms = ramp(30, 0.0F);
    state.m2_transforms = ramp(30, 100.0F);
    state.m1_sh = ramp(36, 200.0F);
    state.m2_sh = ramp(3, 300.0F);
    state.m1_opacity = ramp(3, 400.0F);
    state.m2_opacity = ramp(3, 500.0F);
    return state;
}

void expectSameState(const GaussianSplatOptimizerState& a, const GaussianSplatOptimizerState& b) {
    EXPECT_EQ(a.row_count, b.row_count);
    EXPECT_EQ(a.coefficient_count, b.coefficient_count);
    EXPECT_EQ(a.next_adam_time, b.next_adam_time);
    EXPECT_EQ(a.m1_transforms, b.m1_transforms);
    EXPECT_EQ(a.m2_transforms, b.m2_transforms);
    EXPECT_EQ(a.m1_sh, b.m1_sh);
    EXPECT_EQ(a.m2_sh, b.m2_sh);
    EXPECT_EQ(a.m1_opacity, b.m1_opacity);
    EXPECT_EQ(a.m2_opacity, b.m2_opacity);
}

// The device state of hostState() on the process's shared Vulkan context,
// with two spare floats in each buffer as a loop may keep.
class OptimizerDeviceContinuation : public ::testing::Test {
protected:
    void SetUp() override {
        const std::lock_guard lock(avk2::sharedVulkanContextMutex());
        avk2::acquireSharedVulkanContext();
        const GaussianSplatOptimizerState host = hostState();
        device_.gpu_api = GpuExecutionApi::Vulkan;
        device_.vram_mode = GaussianSplatVramMode::LegacyBaseline;
        device_.row_count = host.row_count;
        device_.coefficient_count = host.coefficient_count;
        device_.next_adam_time = host.next_adam_time;
        upload(device_.m1_transforms, host.m1_transforms);
        upload(device_.m2_transforms, host.m2_transforms);
        upload(device_.m1_sh, host.m1_sh);
        upload(device_.m2_sh, host.m2_sh);
        upload(device_.m1_opacity, host.m1_opacity);
        upload(device_.m2_opacity, host.m2_opacity);
    }
    void TearDown() override { gpu::Context::clearActive(); }

    static void upload(gpu::shared_device_buffer_typed<float>& buffer, std::vector<float> values) {
        values.push_back(-1.0F);
        values.push_back(-2.0F);
        buffer.resizeN(values.size());
        buffer.writeN(values.data(), values.size());
    }

    test_support::ScopedEnvironmentVariable allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
    GaussianSplatOptimizerDeviceState device_;
};

TEST_F(OptimizerDeviceContinuation, HostCopyIsDownloadedOnceAndCached) {
    const GaussianSplatOptimizerContinuation continuation(device_, {}, GaussianSplatVramMode::LegacyBaseline);
    const std::lock_guard lock(avk2::sharedVulkanContextMutex());
    const GaussianSplatOptimizerState first = continuation.hostState();
    expectSameState(first, hostState());
    // The continuation shares the buffers: a change on the device after the
    // first copy must not show, since the second call reads the cache.
    const std::vector<float> nines(3, 9.0F);
    device_.m1_opacity.writeN(nines.data(), nines.size());
    expectSameState(continuation.hostState(), first);
}

TEST_F(OptimizerDeviceContinuation, DeviceStateIsHandedOverOnceToTheSameApi) {
    const GaussianSplatOptimizerContinuation continuation(device_, {}, GaussianSplatVramMode::LegacyBaseline);
    EXPECT_FALSE(continuation.takeDeviceState(GpuExecutionApi::Cuda).has_value());
    const auto taken = continuation.takeDeviceState(GpuExecutionApi::Vulkan);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->m1_sh.cuptr(), device_.m1_sh.cuptr()) << "handed over by reference, not copied";
    EXPECT_EQ(taken->next_adam_time, 17U);
    EXPECT_FALSE(continuation.takeDeviceState(GpuExecutionApi::Vulkan).has_value());
    // Nothing cached before the hand-over: no host state either.
    EXPECT_TRUE(fails([&] { continuation.hostState(); }));
    EXPECT_EQ(continuation.rowCount(), 3U);

    // Cached first, the host copy survives the hand-over.
    const GaussianSplatOptimizerContinuation cached(device_, {}, GaussianSplatVramMode::LegacyBaseline);
    const std::lock_guard lock(avk2::sharedVulkanContextMutex());
    cached.hostState();
    ASSERT_TRUE(cached.takeDeviceState(GpuExecutionApi::Vulkan).has_value());
    expectSameState(cached.hostState(), hostState());
}

TEST_F(OptimizerDeviceContinuation, CompressedModesAreNeverReadBackFromTheDevice) {
    GaussianSplatOptimizerDeviceState compressed = device_;
    compressed.vram_mode = GaussianSplatVramMode::Compressed;
    const GaussianSplatOptimizerContinuation continuation(compressed, {}, GaussianSplatVramMode::Compressed);
    EXPECT_TRUE(fails([&] { continuation.hostState(); }));
    // A device state of another memory mode than the continuation's is not
    // handed over either.
    const GaussianSplatOptimizerContinuation mismatched(compressed, {}, GaussianSplatVramMode::LegacyBaseline);
    EXPECT_FALSE(mismatched.takeDeviceState(GpuExecutionApi::Vulkan).has_value());
}

TEST(OptimizerContinuation, HostStateOfAnyModeIsReturnedAsItWasExported) {
    for (const GaussianSplatVramMode mode : {GaussianSplatVramMode::LegacyBaseline, GaussianSplatVramMode::Compressed}) {
        GaussianSplatOptimizerState state = hostState();
        const GaussianSplatOptimizerContinuation continuation(std::move(state), {}, mode);
        expectSameState(continuation.hostState(), hostState());
        EXPECT_FALSE(continuation.takeDeviceState(GpuExecutionApi::Vulkan).has_value());
    }
}

TEST(OptimizerContinuation, CompatibilityComparesAdamConstantsDetachAndMemoryMode) {
    GaussianSplatOptimizerConfig base;
    const GaussianSplatOptimizerContinuation continuation(hostState(), base, GaussianSplatVramMode::LegacyBaseline);
    struct Case {
        const char* what;
        std::function<void(GaussianSplatOptimizerConfig&)> change;
        GaussianSplatVramMode mode;
        bool compatible;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"unchanged", [](auto&) {}, GaussianSplatVramMode::LegacyBaseline, true},
        {"learning rate", [](auto& c) { c.photo_brightness_offset_lr *= 2.0F; }, GaussianSplatVramMode::LegacyBaseline,
         true},
        {"epsilon one ulp", [](auto& c) { c.adam_epsilon = std::nextafter(c.adam_epsilon, 1.0F); },
         GaussianSplatVramMode::LegacyBaseline, false},
        {"beta1", [](auto& c) { c.adam_beta1 = 0.8F; }, GaussianSplatVramMode::LegacyBaseline, false},
        {"beta2 NaN", [nan](auto& c) { c.adam_beta2 = nan; }, GaussianSplatVramMode::LegacyBaseline, false},
        {"detach", [](auto& c) { c.projected_mean_depth_gradient_detach_enabled = !c.projected_mean_depth_gradient_detach_enabled; },
         GaussianSplatVramMode::LegacyBaseline, false},
        {"memory mode", [](auto&) {}, GaussianSplatVramMode::Compressed, false},
    };
    for (const Case& c : cases) {
        GaussianSplatOptimizerConfig config = base;
        c.change(config);
        EXPECT_EQ(continuation.compatibleWith(config, c.mode), c.compatible) << c.what;
    }
}

std::vector<PhotoBrightnessState> brightnessStates() {
    std::vector<PhotoBrightnessState> states(2);
    states[0].image_id = "a.jpg";
    states[0].log_multiplier = 0.1F;
    states[0].offset = -0.0F;
    states[0].update_count = 4;
    states[1].image_id = "b.jpg";
    states[1].offset_m2 = 1e-6F;
    states[1].offset_clamp_count = 1;
    return states;
}

TEST(PhotoBrightnessContinuation, CompatibilityNeedsCompensationAndTheSameBrightnessSettings) {
    GaussianSplatOptimizerConfig base;
    base.photo_brightness_compensation_enabled = true;
    const GaussianSplatPhotoBrightnessContinuation continuation(brightnessStates(), base, 0);
    struct Case {
        const char* what;
        std::function<void(GaussianSplatOptimizerConfig&)> change;
        bool compatible;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](auto&) {}, true},
        {"updates off", [](auto& c) { c.photo_brightness_updates_enabled = false; }, true},
        {"spatial learning rate", [](auto& c) { c.adam_epsilon *= 2.0F; }, true},
        {"compensation off", [](auto& c) { c.photo_brightness_compensation_enabled = false; }, false},
        {"offset prior", [](auto& c) { c.photo_brightness_offset_prior += 1.0F; }, false},
        {"joint start", [](auto& c) { c.photo_brightness_joint_start_iteration += 1; }, false},
        {"brightness epsilon", [](auto& c) { c.photo_brightness_adam_epsilon *= 2.0F; }, false},
        {"beta2", [](auto& c) { c.adam_beta2 = 0.99F; }, false},
    };
    for (const Case& c : cases) {
        GaussianSplatOptimizerConfig config = base;
        c.change(config);
        EXPECT_EQ(continuation.compatibleWith(config), c.compatible) << c.what;
    }
}

TEST(PhotoBrightnessContinuation, ExactEqualityComparesStatesBitForBitAsFloats) {
    using Pointer = std::shared_ptr<const GaussianSplatPhotoBrightnessContinuation>;
    const auto make = [](std::vector<PhotoBrightnessState> states, std::uint32_t base) {
        return std::make_shared<const GaussianSplatPhotoBrightnessContinuation>(std::move(states),
                                                                               GaussianSplatOptimizerConfig{}, base);
    };
    const Pointer a = make(brightnessStates(), 0);
    EXPECT_TRUE(gaussianSplatPhotoBrightnessExactStateEqual(a, make(brightnessStates(), 90)));
    EXPECT_FALSE(gaussianSplatPhotoBrightnessExactStateEqual(a, nullptr));
    EXPECT_FALSE(gaussianSplatPhotoBrightnessExactStateEqual(nullptr, nullptr));

    std::vector<PhotoBrightnessState> zero_sign = brightnessStates();
    zero_sign[0].offset = 0.0F;
    EXPECT_TRUE(gaussianSplatPhotoBrightnessExactStateEqual(a, make(zero_sign, 0)));
    std::vector<PhotoBrightnessState> with_nan = brightnessStates();
    with_nan[1].log_multiplier_m1 = std::numeric_limits<float>::quiet_NaN();
    const Pointer nan = make(with_nan, 0);
    EXPECT_FALSE(gaussianSplatPhotoBrightnessExactStateEqual(nan, nan));
    std::vector<PhotoBrightnessState> counter = brightnessStates();
    counter[1].offset_clamp_count = 2;
    EXPECT_FALSE(gaussianSplatPhotoBrightnessExactStateEqual(a, make(counter, 0)));
    std::vector<PhotoBrightnessState> renamed = brightnessStates();
    renamed[0].image_id = "a.JPG";
    EXPECT_FALSE(gaussianSplatPhotoBrightnessExactStateEqual(a, make(renamed, 0)));
    EXPECT_FALSE(gaussianSplatPhotoBrightnessExactStateEqual(a, make({brightnessStates()[0]}, 0)));
}

TEST(TrainingContinuations, ResultCarriesTheContinuationsTheRunAskedFor) {
    GaussianSplatTrainingConfig config;
    config.vram_mode = GaussianSplatVramMode::LegacyBaseline;
    GaussianSplatOptimizerConfig optimizer;
    GaussianSplatTrainingProgress progress;
    progress.iteration = 250;
    const std::vector<PhotoBrightnessState> states = brightnessStates();

    // Export off: no optimizer continuation, whatever was fetched.
    config.export_optimizer_continuation = false;
    GaussianSplatTrainingResult off = buildTrainingContinuations(
        states, optimizer, {hostState(), std::nullopt}, config, 1000, GaussianSplatScene{}, progress);
    EXPECT_EQ(off.optimizer_continuation, nullptr);
    ASSERT_NE(off.photo_brightness_continuation, nullptr);
    EXPECT_EQ(off.photo_brightness_continuation->iteration_base, 1250U);
    EXPECT_EQ(off.photo_brightness_values.size(), 2U);
    EXPECT_EQ(off.final_progress.iteration, 250U);

    config.export_optimizer_continuation = true;
    GaussianSplatOptimizerState empty = hostState();
    empty.row_count = 0;
    EXPECT_EQ(buildTrainingContinuations(states, optimizer, {empty, std::nullopt}, config, 0, GaussianSplatScene{},
                                         progress)
                  .optimizer_continuation,
              nullptr);

    // An Adam state of other rows than the scene (held from an earlier
    // phase's end) would fail the next run's import: it is dropped.
    GaussianSplatScene three_splats;
    three_splats.means.assign(3, Eigen::Vector3f::Zero());
    for (const std::size_t rows : {std::size_t{2}, std::size_t{4}}) {
        GaussianSplatScene other;
        other.means.assign(rows, Eigen::Vector3f::Zero());
        EXPECT_EQ(buildTrainingContinuations({}, optimizer, {hostState(), std::nullopt}, config, 0, std::move(other),
                                             progress)
                      .optimizer_continuation,
                  nullptr)
            << rows;
    }

    GaussianSplatTrainingResult on =
        buildTrainingContinuations({}, optimizer, {hostState(), std::nullopt}, config, 0, std::move(three_splats), progress);
    ASSERT_NE(on.optimizer_continuation, nullptr);
    EXPECT_EQ(on.optimizer_continuation->vramMode(), GaussianSplatVramMode::LegacyBaseline);
    EXPECT_EQ(on.optimizer_continuation->nextAdamTime(), 17U);
    expectSameState(on.optimizer_continuation->hostState(), hostState());
    // No brightness states: no brightness continuation and no values.
    EXPECT_EQ(on.photo_brightness_continuation, nullptr);
    EXPECT_TRUE(on.photo_brightness_values.empty());
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting
