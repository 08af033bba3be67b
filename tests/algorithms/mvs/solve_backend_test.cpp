// The solve back ends: the factory, the shared read-back rule, the CUDA back
// end's no-device path, and complete Vulkan solves on lavapipe held against
// the CPU reference of the same passes and against the rendered true depth.

#include "algorithms/mvs/cumvs/internal/solve_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/rassert/rassert.h"
#include "cumvs_test_support.h"
#include "depth_solve_scene.h"
#include "support/runtime_check_condition.h"
#include "support/scoped_environment.h"

namespace cumvs_test {
namespace {

namespace internal = kestrivan::algorithms::mvs::cumvs::internal;
using kestrivan::base::rassert::RuntimeAssertError;
using kestrivan::test_support::failedCondition;
using kestrivan::test_support::ScopedEnvironmentVariable;

cumvs::DepthEstimatorOptions vulkanOptions() {
    cumvs::DepthEstimatorOptions options;
    options.backend = cumvs::DepthBackend::Vulkan;
    return options;
}

std::string assertValues(const std::function<void()>& call) {
    try {
        call();
    } catch (const RuntimeAssertError& error) {
        return error.message();
    }
    return "";
}

TEST(SolveBackendFactory, UnknownBackendIsRefused) {
    cumvs::DepthEstimatorOptions options;
    options.backend = static_cast<cumvs::DepthBackend>(2);
    try {
        (void)internal::makeSolveBackend(cumvs::DepthMemoryPlan{}, options);
        FAIL() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(std::string(error.condition()), "options.backend == DepthBackend::Cuda");
        EXPECT_EQ(error.message(), "invalid depth backend");
    }
}

TEST(SolveBackendFactory, CudaBackendWithoutDriverFailsToLoadIt) {
    int devices = 0;
    gpu::Context probe;
    try {
        probe.initCuda(0, gpu::Context::CudaContextRuntime);
        devices = 1;
    } catch (const gpu::gpu_exception&) {
    }
    if (devices != 0) {
        GTEST_SKIP() << "the CUDA driver library is installed; the CUDA back end needs a device test";
    }
    cumvs::DepthMemoryPlan plan;
    plan.maximum_width = plan.maximum_height = 4;
    plan.maximum_pixels = 16;
    plan.maximum_views_per_problem = 2;
    try {
        (void)internal::makeSolveBackend(plan, cumvs::DepthEstimatorOptions{});
        FAIL() << "no exception";
    } catch (const gpu::gpu_exception& error) {
        EXPECT_EQ(std::string(error.what()), "Can't load nvcuda library");
    }
}

TEST(SolveBackendReadBack, FlagsComeFromTheMaskOrTheRaysAndZeroExcludedPixels) {
    const std::vector<std::uint8_t> mask = {1, 0, 1};
    const std::vector<float> rays = {0, 0, 1, 0, 0, 0, 0.1F, 0, 1};
    const struct {
        const char* name;
        std::vector<std::uint8_t> valid;
        std::vector<float> rays;
        bool costs;
        std::vector<std::uint8_t> flags;
    } cases[] = {
        {"mask", mask, {}, true, {1, 0, 1}},
        {"mask wins over rays", {0, 1, 1}, rays, true, {0, 1, 1}},
        {"rays without mask", {}, rays, false, {1, 0, 1}},
        {"classic without mask", {}, {}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cumvs::DepthMap map;
        map.width = 3;
        map.height = 1;
        map.depth = {2, 3, 4};
        map.normals = {0, 0, -1, 0, 0.6F, -0.8F, 0, 0, -1};
        if (c.costs) {
            map.costs = {0.5F, 0.25F, 1};
        }
        internal::applyReadBackFlags(map, c.valid, c.rays);
        EXPECT_EQ(map.valid, c.flags);
        for (std::size_t i = 0; i < 3; ++i) {
            const bool excluded = !c.flags.empty() && c.flags[i] == 0;
            EXPECT_EQ(map.depth[i] == 0.0F, excluded) << i;
            EXPECT_EQ(map.normals[3 * i + 1] == 0.0F && map.normals[3 * i + 2] == 0.0F, excluded) << i;
            if (c.costs) {
                EXPECT_EQ(map.costs[i] == 0.0F, excluded) << i;
            }
        }
    }
}

// lavapipe through the process's shared Vulkan context, as the estimator
// reaches it.
class VulkanSolveBackend : public ::testing::Test {
protected:
    void TearDown() override { gpu::Context::clearActive(); }

    ScopedEnvironmentVariable allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
};

struct SolveCase {
    const char* name;
    cumvs::DepthKernelSchedule schedule;
    std::uint32_t chunk_rows;
    std::uint32_t pass;  // 0 photometric; geometric passes read the true source maps
    bool native;
    bool mask;
    std::uint32_t pm_iterations;
    // Least fraction of pixels within 5% of the true depth (measured: about
    // 0.5 classic, 0.3 native, which converges more slowly on these views).
    double near_truth;
};

class VulkanCompleteSolve : public VulkanSolveBackend, public ::testing::WithParamInterface<SolveCase> {};

// A complete solve of view 0 on the back end of `options`, against the CPU
// reference of the same passes and against the rendered truth.
void expectCompleteSolve(const SolveCase& c, cumvs::DepthEstimatorOptions options) {
    SolveScene scene;
    renderSolveScene({{{32, 24}}, 3, true, c.mask}, scene);
    options.kernel_schedule = c.schedule;
    options.split_chunk_rows = c.chunk_rows;
    options.pm_iterations = c.pm_iterations;
    cumvs::DepthMemoryPlan plan = cumvs::planDepthMemory(scene.levels, scene.problems, options);
    std::vector<float> rays;
    if (c.native) {
        // Pinhole views solved through their rays, so the rendered truth
        // still holds: the plan of a run with a fisheye somewhere.
        const auto cache = cumvs::buildBearingCache(scene.levels, {}, {});
        ASSERT_TRUE(cache.has_value());
        rays = (*cache)[0][0];
        plan.reference_ray_elements = rays.size();
    }
    const std::vector<cumvs::DepthMap> maps = truthMaps(scene, 0);
    const internal::SolveInput input =
        internal::prepare(scene.levels[0], scene.problems[0], options, c.pass, maps, rays, nullptr);

    auto backend = internal::makeSolveBackend(plan, options);
    backend->prepare(input);
    backend->initialize();
    backend->initialCost();
    for (std::uint32_t j = 0; j < c.pm_iterations; ++j) {
        backend->propagateBlack();
        backend->propagateRed();
    }
    const cumvs::DepthMap gpu = backend->read(true);
    backend.reset();

    const cumvs::DepthMap cpu = cpuSolve(input, plan, c.pm_iterations);
    EXPECT_NO_THROW(cumvs::validateMap(gpu, scene.levels[0].views[0], true));
    EXPECT_EQ(gpu.valid, cpu.valid);
    const std::size_t n = gpu.depth.size();
    ASSERT_EQ(n, 32U * 24U);
    // Near-ties may resolve differently on the device and spread a little
    // through propagation; a systematic fault moves most pixels.
    EXPECT_GE(agreeingFraction(gpu.depth, cpu.depth, n, 1, 1e-3F), 0.9) << "depths";
    EXPECT_GE(agreeingFraction(gpu.normals, cpu.normals, n, 3, 1e-3F), 0.9) << "normals";
    EXPECT_GE(agreeingFraction(gpu.costs, cpu.costs, n, 1, 1e-3F), 0.9) << "costs";
    // A random depth in [2, 14] lands within 5% of the truth for about one
    // pixel in twenty.
    EXPECT_GE(fractionNearTruth(gpu, scene.truth[0][0], 0.05), c.near_truth) << "solved depth within 5% of the truth";
}

TEST_P(VulkanCompleteSolve, MatchesTheCpuReferenceAndFindsTheSurface) {
    expectCompleteSolve(GetParam(), vulkanOptions());
}

// The same solves on a CUDA device, where there is one.
class CudaCompleteSolve : public ::testing::TestWithParam<SolveCase> {
protected:
    void TearDown() override { gpu::Context::clearActive(); }
};

TEST_P(CudaCompleteSolve, MatchesTheCpuReferenceAndFindsTheSurface) {
    try {
        gpu::Context probe;
        probe.initCuda(0, gpu::Context::CudaContextRuntime);
        probe.switchTo();
        gpu::Context::clearActive();
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no CUDA device on this machine: " << error.what();
    }
    expectCompleteSolve(GetParam(), cumvs::DepthEstimatorOptions{});
}

const SolveCase kSolveCases[] = {
    SolveCase{"monolithic_photometric", cumvs::DepthKernelSchedule::Monolithic, 64, 0, false, false, 3, 0.4},
    SolveCase{"monolithic_geometric_masked", cumvs::DepthKernelSchedule::Monolithic, 64, 1, false, true, 2, 0.4},
    SolveCase{"native_photometric", cumvs::DepthKernelSchedule::Monolithic, 64, 0, true, false, 3, 0.25},
    SolveCase{"split_photo_geometry", cumvs::DepthKernelSchedule::SplitPhotoGeometry, 8, 1, false, false, 2, 0.4},
    SolveCase{"split_single_source", cumvs::DepthKernelSchedule::SplitSingleSource, 8, 0, false, true, 3, 0.4}};
const auto kCaseName = [](const ::testing::TestParamInfo<SolveCase>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Schedules, VulkanCompleteSolve, ::testing::ValuesIn(kSolveCases), kCaseName);
INSTANTIATE_TEST_SUITE_P(Schedules, CudaCompleteSolve, ::testing::ValuesIn(kSolveCases), kCaseName);

TEST_F(VulkanSolveBackend, ContinuingFromAMapRedrawsOnlyUnusableDepthsUnderAMask) {
    SolveScene scene;
    renderSolveScene({{{32, 24}}, 3, true, true}, scene);
    cumvs::DepthEstimatorOptions options = vulkanOptions();
    options.pm_iterations = 1;
    const cumvs::DepthMemoryPlan plan = cumvs::planDepthMemory(scene.levels, scene.problems, options);
    std::vector<cumvs::DepthMap> maps = truthMaps(scene, 0);
    // The existing map: the truth with a band of missing depths, which the
    // redraw must fill while it keeps the rest.
    cumvs::DepthMap existing = maps[0];
    for (std::size_t i = 0; i < existing.depth.size(); i += 5) {
        existing.depth[i] = 0.0F;
    }
    const internal::SolveInput input =
        internal::prepare(scene.levels[0], scene.problems[0], options, 0, maps, {}, &existing);
    auto backend = internal::makeSolveBackend(plan, options);
    backend->prepare(input);
    const cumvs::DepthMap prepared = backend->read(false);
    EXPECT_TRUE(prepared.costs.empty());
    std::size_t kept = 0;
    std::size_t redrawn = 0;
    for (std::size_t i = 0; i < existing.depth.size(); ++i) {
        if (prepared.valid[i] == 0) {
            EXPECT_EQ(prepared.depth[i], 0.0F);
            continue;
        }
        if (existing.depth[i] > 0.0F) {
            kept += prepared.depth[i] == existing.depth[i] ? 1 : 0;
        } else {
            redrawn += prepared.depth[i] >= 2.0F && prepared.depth[i] <= 14.0F ? 1 : 0;
        }
    }
    std::size_t admitted_existing = 0;
    std::size_t admitted_missing = 0;
    for (std::size_t i = 0; i < existing.depth.size(); ++i) {
        if (prepared.valid[i] != 0) {
            (existing.depth[i] > 0.0F ? admitted_existing : admitted_missing) += 1;
        }
    }
    EXPECT_EQ(kept, admitted_existing);
    EXPECT_EQ(redrawn, admitted_missing);

    backend->initialCost();
    backend->propagateBlack();
    backend->propagateRed();
    const cumvs::DepthMap gpu = backend->read(true);
    const cumvs::DepthMap cpu = cpuSolve(input, plan, 1);
    EXPECT_GE(agreeingFraction(gpu.depth, cpu.depth, gpu.depth.size(), 1, 1e-3F), 0.85);
}

TEST_F(VulkanSolveBackend, ConstructionAndPrepareRefuseWhatDoesNotFit) {
    SolveScene scene;
    renderSolveScene({{{32, 24}}, 3, true, false}, scene);
    const cumvs::DepthEstimatorOptions options = vulkanOptions();
    const cumvs::DepthMemoryPlan plan = cumvs::planDepthMemory(scene.levels, scene.problems, options);
    const std::string capacity_check =
        "plan.vulkan_pixel_stride>=plan.maximum_pixels && "
        "plan.vulkan_pixel_stride*plan.maximum_views_per_problem<=std::numeric_limits<std::uint32_t>::max()";

    cumvs::DepthMemoryPlan narrow = plan;
    narrow.maximum_pixels = 5000;
    narrow.vulkan_pixel_stride = 4992;
    EXPECT_EQ(failedCondition([&] { (void)internal::makeSolveBackend(narrow, options); }), capacity_check);
    cumvs::DepthMemoryPlan wide = plan;
    wide.vulkan_pixel_stride = 1ULL << 31;
    EXPECT_EQ(failedCondition([&] { (void)internal::makeSolveBackend(wide, options); }), capacity_check);

    // Packed per-view buffers beyond the device's storage buffer range
    // (lavapipe: 128 MiB) would be bound with an invalid range.
    cumvs::DepthMemoryPlan huge = plan;
    huge.maximum_width = huge.maximum_height = 2048;
    huge.maximum_pixels = huge.vulkan_pixel_stride = 2048ULL * 2048;
    huge.maximum_views_per_problem = 9;
    const std::string range = assertValues([&] { (void)internal::makeSolveBackend(huge, options); });
    EXPECT_NE(range.find("maxStorageBufferRange"), std::string::npos) << range;
    EXPECT_NE(range.find("gray_images"), std::string::npos) << range;

    auto backend = internal::makeSolveBackend(plan, options);
    const std::vector<cumvs::DepthMap> maps(3);
    internal::SolveInput input = internal::prepare(scene.levels[0], scene.problems[0], options, 0, maps, {}, nullptr);
    // A view whose image does not match its camera, named by its index.
    cumvs::DepthView short_view = *input.views[2];
    short_view.gray = short_view.gray.first(short_view.gray.size() - 1);
    input.views[2] = &short_view;
    EXPECT_EQ(assertValues([&] { backend->prepare(input); }), "2 767");
    // A geometric pass without the source's map.
    internal::SolveInput geometric =
        internal::prepare(scene.levels[0], scene.problems[0], options, 1, maps, {}, nullptr);
    EXPECT_EQ(assertValues([&] { backend->prepare(geometric); }), "1 768");
    // The back end stays usable after a refused prepare.
    const std::vector<cumvs::DepthMap> truth = truthMaps(scene, 0);
    geometric = internal::prepare(scene.levels[0], scene.problems[0], options, 1, truth, {}, nullptr);
    backend->prepare(geometric);
    backend->initialize();
    EXPECT_EQ(backend->read(false).depth.size(), 768U);
}

// Two Vulkan objects of one thread on the shared context (a remapper and an
// estimator of a runner's worker, say) share the hold on the context mutex
// instead of locking it twice.
TEST_F(VulkanSolveBackend, TwoBackEndsOnOneThreadDoNotDeadlock) {
    SolveScene scene;
    renderSolveScene({{{16, 12}}, 2, true, false}, scene);
    const cumvs::DepthEstimatorOptions options = vulkanOptions();
    const cumvs::DepthMemoryPlan plan = cumvs::planDepthMemory(scene.levels, scene.problems, options);
    auto first = internal::makeSolveBackend(plan, options);
    auto second = internal::makeSolveBackend(plan, options);
    first.reset();
    const std::vector<cumvs::DepthMap> maps(2);
    const internal::SolveInput input =
        internal::prepare(scene.levels[0], scene.problems[0], options, 0, maps, {}, nullptr);
    second->prepare(input);
    second->initialize();
    EXPECT_EQ(second->read(false).depth.size(), 16U * 12U);
    second.reset();
    // Released: another thread can take the mutex now.
    bool ran = false;
    std::thread other([&] {
        auto backend = internal::makeSolveBackend(plan, options);
        ran = true;
    });
    other.join();
    EXPECT_TRUE(ran);
}

// A back end on a worker thread that names its device works in the
// thread's own worker context and holds that context's mutex, not the
// process-wide one that users of the shared context hold meanwhile.
TEST_F(VulkanSolveBackend, NamedDeviceHoldsTheWorkerMutexNotTheSharedOne) {
    SolveScene scene;
    renderSolveScene({{{16, 12}}, 2, true, false}, scene);
    cumvs::DepthEstimatorOptions options = vulkanOptions();
    options.vulkan_device_id = avk2::acquireSharedVulkanContext().device_id;
    gpu::Context::clearActive();
    const cumvs::DepthMemoryPlan plan = cumvs::planDepthMemory(scene.levels, scene.problems, options);
    std::size_t pixels = 0;
    {
        const std::lock_guard<avk2::VulkanContextMutex> shared_user(avk2::sharedVulkanContextMutex());
        std::thread worker([&] {
            auto backend = internal::makeSolveBackend(plan, options);
            const std::vector<cumvs::DepthMap> maps(2);
            backend->prepare(internal::prepare(scene.levels[0], scene.problems[0], options, 0, maps, {}, nullptr));
            backend->initialize();
            pixels = backend->read(false).depth.size();
        });
        worker.join();
    }
    EXPECT_EQ(pixels, 16U * 12U);
}

}  // namespace
}  // namespace cumvs_test
