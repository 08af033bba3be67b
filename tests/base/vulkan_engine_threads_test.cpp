// One engine driven from several threads at once. Each thread uses the engine
// under one context mutex, as callers must, but drops its device buffers and
// images outside it, which callers may do on any thread: a release waits for
// the launch that still uses the buffer and retires it, freeing the launch's
// command buffer and descriptor set on the releasing thread while another
// thread allocates and records under the mutex.

#include <gtest/gtest.h>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/image/generic_image.h"
#include "kestrivan_base_tests_vk_programs.h"
#include "vulkan_kernel_context_fixture.h"

namespace {


using Buffer = gpu::shared_device_buffer_typed<std::uint32_t>;
// Float32 pixels: the buffer-to-image copy moves the bytes of the items unchanged.
using Image = gpu::shared_device_image_typed<float>;

constexpr std::uint32_t kSide = 16;
constexpr std::uint32_t kCount = kSide * kSide;
constexpr int kThreads = 4;
constexpr int kRounds = 8;

// What one round of one thread found wrong; empty when all was right.
std::string runRound(int thread, int round, std::mutex& context_mutex) {
    std::vector<std::uint32_t> input(kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        input[i] = static_cast<std::uint32_t>(thread) * 100003U + static_cast<std::uint32_t>(round) * 1009U + i;
    }
    struct Params {
        std::uint32_t count;
        std::uint32_t groups_x;
    };
    const gpu::WorkSize ws(8, 1, kCount, 1);
    avk2::KernelSource fold(avk2::programs::program_032_test_fold_1d_comp);

    std::optional<Buffer> staged;
    std::optional<Buffer> copied;
    std::optional<Buffer> output;
    std::optional<Image> image;
    {
        const std::lock_guard<std::mutex> lock(context_mutex);
        staged.emplace(kCount);
        staged->writeN(input.data(), kCount);
        // One-time transfers: a buffer copy, a fill, a buffer-to-image copy;
        // making the image moves it into the general layout.
        copied.emplace(kCount);
        staged->copyTo(*copied, kCount * sizeof(std::uint32_t));
        output.emplace(kCount);
        output->fill(0U);
        image.emplace(kSide, kSide);
        image->write(*copied, kSide, kSide, 0, 0, 0, false);
        fold.exec(avk2::PushConstant(Params{kCount, kCount / 8}), ws, *copied, *output);
    }
    // The launch still reads `copied`: its release waits for the launch and
    // retires it here, outside the mutex.
    copied.reset();
    staged.reset();

    std::vector<std::uint32_t> folded(kCount);
    kestrivan::base::image::GenericImage pixels;
    {
        const std::lock_guard<std::mutex> lock(context_mutex);
        output->readN(folded.data(), kCount);
        pixels = image->read();
    }
    output.reset();
    image.reset();

    std::size_t wrong_folded = 0;
    std::size_t wrong_pixels = 0;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        wrong_folded += folded[i] != input[i] * 3U + 1U ? 1 : 0;
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, pixels.data() + (i / kSide) * pixels.rowBytes() + (i % kSide) * sizeof(pixel),
                    sizeof(pixel));
        wrong_pixels += pixel != input[i] ? 1 : 0;
    }
    if (wrong_folded == 0 && wrong_pixels == 0) {
        return {};
    }
    return "thread " + std::to_string(thread) + " round " + std::to_string(round) + ": " +
           std::to_string(wrong_folded) + " wrong folded items, " + std::to_string(wrong_pixels) + " wrong pixels";
}

class EngineThreadsTest : public vulkan_test::KernelContextTest {};

TEST_P(EngineThreadsTest, LaunchesTransitionsAndOneTimeTransfersOnSeveralThreads) {
    std::mutex context_mutex;
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            gpu::Context context = *context_;
            context.activate();
            for (int round = 0; round < kRounds; ++round) {
                std::string failure;
                try {
                    failure = runRound(t, round, context_mutex);
                } catch (const std::exception& e) {
                    failure = "thread " + std::to_string(t) + " round " + std::to_string(round) + ": " + e.what();
                }
                if (!failure.empty()) {
                    const std::lock_guard<std::mutex> lock(failures_mutex);
                    failures.push_back(failure);
                }
            }
            engine_->flushPendingLaunches();
            gpu::Context::clearActive();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::string all;
    for (const std::string& failure : failures) {
        all += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << all;
}

INSTANTIATE_TEST_SUITE_P(Lavapipe, EngineThreadsTest, ::testing::Bool(), vulkan_test::validationName);

}  // namespace
