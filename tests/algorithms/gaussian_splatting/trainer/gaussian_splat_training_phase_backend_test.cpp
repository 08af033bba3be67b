// The training phase back end's host side: the photo each update trains
// with and without sweep ordering, when a sweep's order is built and
// announced, and the factory's refusals.

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_phase_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_pyramid_policy.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

// "condition | message" of the runtime check the call fails, or "".
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition() + " | " + error.message();
    }
    return "";
}

std::string captureStdout(const std::function<void()>& call) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(GaussianSplatPhotoSweepCursor, UpdatesFollowTheSweepOrders) {
    const auto policy = GaussianSplatPhotoOrderPolicy::ShuffledCompleteSweeps;
    GaussianSplatPhotoSweepCursor cursor(42, true, policy);
    std::vector<GaussianSplatPhotoSweepCursor::Selection> picked;
    // Two updates of sweep 0 build and announce its order once; the first
    // update of sweep 1 announces the next.
    std::string printed = captureStdout([&] {
        for (std::uint32_t i = 0; i < 5; ++i) picked.push_back(cursor.select(3, i));
    });
    EXPECT_EQ(lines(printed), 2U) << printed;
    const std::vector<std::uint32_t> sweep0 = gaussianSplatPhotoSweepPermutation(3, 42, 0, 0, policy);
    const std::vector<std::uint32_t> sweep1 = gaussianSplatPhotoSweepPermutation(3, 42, 0, 1, policy);
    std::uint64_t hash = 1469598103934665603ULL;
    for (const std::uint32_t v : sweep0) hash = (hash ^ (std::uint64_t{v} + 1U)) * 1099511628211ULL;
    EXPECT_EQ(printed.substr(0, printed.find('\n') + 1),
              "[PHOTO-SWEEP-ORDER] backend=vulkan policy=0 sweep=0 selected_views=3 total_views=3 ordered_hash=" +
                  std::to_string(hash) + " camera_numbering=source_order_one_based\n");
    for (std::uint32_t i = 0; i < 5; ++i) {
        const auto& order = i < 3 ? sweep0 : sweep1;
        EXPECT_EQ(picked[i].view_index, order[i % 3]) << i;
        EXPECT_EQ(picked[i].sweep, i / 3U) << i;
    }
    // New views: the cached sweep is built and announced again.
    printed = captureStdout([&] { cursor.select(3, 5); });
    EXPECT_EQ(printed, "");
    cursor.reset();
    printed = captureStdout([&] { EXPECT_EQ(cursor.select(3, 5).view_index, sweep1[2]); });
    EXPECT_EQ(lines(printed), 1U);

    // One photo, or ordering off: i modulo n, nothing printed.
    const struct {
        bool shuffle;
        std::size_t views;
    } plain[] = {{true, 1}, {false, 4}};
    for (const auto& c : plain) {
        GaussianSplatPhotoSweepCursor simple(42, c.shuffle, policy);
        printed = captureStdout([&] {
            for (std::uint32_t i = 0; i < 9; ++i) {
                const auto s = simple.select(c.views, i);
                EXPECT_EQ(s.view_index, i % c.views);
                EXPECT_EQ(s.sweep, i / c.views);
            }
        });
        EXPECT_EQ(printed, "") << c.views;
    }
    EXPECT_EQ(failure([&] { GaussianSplatPhotoSweepCursor(1, true, policy).select(0, 0); }),
              "view_count > 0U | ");
}

TEST(GaussianSplatTrainingPhaseBackendFactory, RefusesWhatItCannotMake) {
    TrainingPhaseBackendRequest request;
    request.width = 64;
    request.height = 48;
    request.densification.max_splats = 100;
    const struct {
        base::gpu::GpuExecutionApi api;
        const char* message;
    } cases[] = {
        {static_cast<base::gpu::GpuExecutionApi>(2), "false | Gaussian splat trainer received an invalid GPU API"},
        {base::gpu::GpuExecutionApi::Cuda,
         "false | CUDA Gaussian splat training loop (CudaGaussianSplatTrainingLoop) is unavailable"},
    };
    for (const auto& c : cases) {
        request.api = c.api;
        const std::string failed = failure([&] { createTrainingPhaseBackend(request); });
        EXPECT_EQ(failed.rfind(c.message, 0), 0U) << failed;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
