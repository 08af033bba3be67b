#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "base/rassert/rassert.h"

#if KESTRIVAN_HAVE_CUDA
#include <cuda_runtime_api.h>

#include "algorithms/keypoints_detector/cuda/cuda_sift_pipeline.h"
#include "algorithms/keypoints_detector/sift_stage_observer.h"
#include "cuda_sift_test_support.h"
#endif

namespace kestrivan::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using base::image::Image;
using base::image::PixelFormat;
using base::rassert::RuntimeAssertError;

#if KESTRIVAN_HAVE_CUDA

using cuda_sift_test::hasCudaDevice;
using cuda_sift_test::noDeviceErrorText;

#define SKIP_WITHOUT_CUDA_DEVICE()                                                               \
    if (!hasCudaDevice()) {                                                                      \
        GTEST_SKIP() << "needs a CUDA device; the CUDA SIFT pipeline is only compiled here"; \
    }

// Smooth blobs on a ramp: enough extrema at every octave of a small image.
Image blobImage(std::size_t width, std::size_t height) {
    Image image(width, height, PixelFormat::Gray8);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const double u = static_cast<double>(x);
            const double v = static_cast<double>(y);
            const double value = 60.0 + 0.2 * u + 50.0 * std::sin(u * 0.21) * std::cos(v * 0.17) +
                                 40.0 * std::sin((u + v) * 0.07);
            image.data()[y * width + x] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
        }
    }
    return image;
}

Image toGray32f(const Image& gray8) {
    Image image(gray8.width(), gray8.height(), PixelFormat::Gray32f);
    auto* values = reinterpret_cast<float*>(image.data());
    for (std::size_t i = 0; i < gray8.byteSize(); ++i) {
        values[i] = static_cast<float>(gray8.data()[i]);
    }
    return image;
}

template <typename F>
std::string failureText(F&& f) {
    try {
        f();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

TEST(CudaSiftPipeline, WithoutDeviceTheDetectorFailsClearlyAndStaysUsable) {
    SKIP_WITH_CUDA_DEVICE();
    const std::string cuda_text = noDeviceErrorText();
    SiftKeypointsDetector detector(SiftDetectorConfig{}, GpuExecutionApi::Cuda);
    EXPECT_EQ(detector.gpuApi(), GpuExecutionApi::Cuda);

    // The first allocation names its buffer, its size and the runtime's reason.
    EXPECT_EQ(failureText([&] { detector.preallocate(64, 48); }),
              "CudaDeviceBuffer[input_u8] ensure(3072 bytes) failed: " + cuda_text);
    // The runtime's error is sticky: a second attempt fails the same way.
    EXPECT_EQ(failureText([&] { detector.preallocate(64, 48); }),
              "CudaDeviceBuffer[input_u8] ensure(3072 bytes) failed: " + cuda_text);
    // Nothing was preallocated, so detection is refused before any device work.
    const Image image = blobImage(64, 48);
    EXPECT_THROW(detector.detect(image), RuntimeAssertError);
}

TEST(CudaSiftPipeline, RunIsRefusedBeforeConfigurationAndPreallocation) {
    const Image image = blobImage(32, 32);
    CudaSiftPipeline pipeline;
    EXPECT_NE(failureText([&] { pipeline.run(image, {}); }).find("SIFT pipeline must be initialized before run"),
              std::string::npos);
    pipeline.configure(SiftDetectorConfig{});
    EXPECT_NE(failureText([&] { pipeline.run(image, {}); }).find("SIFT pipeline must be preallocated before run"),
              std::string::npos);
}

// Refused before any buffer is touched, so the same with or without a device.
TEST(CudaSiftPipeline, PreallocationRefusesBadExtentsProfilesAndObservers) {
    SiftStageObserver too_many_replays;
    too_many_replays.fixed_input_repetitions = 17;
    too_many_replays.callback = [](const SiftStageCaptureEvent&) {};
    SiftStageObserver unknown_schedule;
    unknown_schedule.histogram_schedule = 3;
    unknown_schedule.callback = [](const SiftStageCaptureEvent&) {};
    const auto config = [](auto&& change) {
        SiftDetectorConfig value;
        change(value);
        return value;
    };
    const struct {
        SiftDetectorConfig config;
        std::size_t width;
        const char* text;
    } cases[] = {
        {SiftDetectorConfig{}, 0, "SIFT preallocation size must be positive"},
        {config([](SiftDetectorConfig& c) { c.max_keypoints = 0; }), 32, "config.max_keypoints > 0"},
        {config([](SiftDetectorConfig& c) { c.execution_profile = static_cast<SiftExecutionProfile>(2); }), 32,
         "false"},
        {config([](SiftDetectorConfig& c) { c.diagnostic_emission = static_cast<SiftEmissionOrder>(2); }), 32,
         "diagnostic_emission == SiftEmissionOrder::LegacyRowAtomic"},
        {config([&](SiftDetectorConfig& c) { c.observer = &too_many_replays; }), 32,
         "observer_->fixed_input_repetitions <= SiftStageObserver::kMaximumFixedInputRepetitions"},
        {config([&](SiftDetectorConfig& c) { c.observer = &unknown_schedule; }), 32,
         "validSiftHistogramReplaySchedule(observer_->histogram_schedule)"},
    };
    for (const auto& c : cases) {
        CudaSiftPipeline pipeline;
        pipeline.configure(c.config);
        try {
            pipeline.preallocate(c.width, 32);
            ADD_FAILURE() << c.text << ": accepted";
        } catch (const RuntimeAssertError& error) {
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
        }
    }
}

TEST(CudaSiftPipeline, FailedPreallocationLeavesThePipelineNotPreallocated) {
    SKIP_WITH_CUDA_DEVICE();
    CudaSiftPipeline pipeline;
    pipeline.configure(SiftDetectorConfig{});
    EXPECT_THROW(pipeline.preallocate(32, 32), std::runtime_error);
    const Image image = blobImage(32, 32);
    EXPECT_NE(failureText([&] { pipeline.run(image, {}); }).find("SIFT pipeline must be preallocated before run"),
              std::string::npos);
}

TEST(CudaSiftPipeline, InputsOutsideTheWorkspaceAreRefusedBeforeDeviceWork) {
    SKIP_WITHOUT_CUDA_DEVICE();
    CudaSiftPipeline pipeline;
    pipeline.configure(SiftDetectorConfig{});
    pipeline.preallocate(64, 64);
    const struct {
        Image image;
        const char* text;
    } cases[] = {
        {Image(64, 0, PixelFormat::Gray8), "SIFT input image must not be empty"},
        {Image(65, 64, PixelFormat::Gray8), "SIFT input image exceeds preallocated workspace"},
        {Image(16, 16, PixelFormat::Rgb8), "SIFT supports only Gray8 and Gray32f input images"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(failureText([&] { pipeline.run(c.image, {}); }).find(c.text), std::string::npos) << c.text;
    }
}

TEST(CudaSiftPipeline, RepeatableProfileGivesIdenticalResultsForGray8AndGray32f) {
    SKIP_WITHOUT_CUDA_DEVICE();
    SiftDetectorConfig config;
    config.execution_profile = SiftExecutionProfile::RepeatableNativeV1;
    config.keypoints_per_megapixel = 20000;
    CudaSiftPipeline pipeline;
    pipeline.configure(config);
    pipeline.preallocate(256, 192);
    const Image gray8 = blobImage(256, 192);
    const SiftDetectionResult first = pipeline.run(gray8, {});
    const SiftDetectionResult again = pipeline.run(gray8, {});
    const SiftDetectionResult floats = pipeline.run(toGray32f(gray8), {});
    ASSERT_FALSE(first.first.empty());
    ASSERT_EQ(first.first.size(), first.second.size());
    EXPECT_LE(first.first.size(), effectiveKeypointLimit(config, 256, 192));
    for (const SiftDetectionResult* other : {&again, &floats}) {
        ASSERT_EQ(other->first.size(), first.first.size());
        for (std::size_t i = 0; i < first.first.size(); ++i) {
            EXPECT_EQ(other->first[i].x, first.first[i].x) << i;
            EXPECT_EQ(other->first[i].orientation, first.first[i].orientation) << i;
            EXPECT_EQ(other->second[i], first.second[i]) << i;
        }
    }
    // Ordered by octave, every response finite and non-zero.
    for (std::size_t i = 1; i < first.first.size(); ++i) {
        EXPECT_LE(first.first[i - 1].octave, first.first[i].octave) << i;
        EXPECT_TRUE(std::isfinite(first.first[i].response) && first.first[i].response != 0.0F) << i;
    }
}

TEST(CudaSiftPipeline, CapturesAndReplaysLeaveTheResultUnchanged) {
    SKIP_WITHOUT_CUDA_DEVICE();
    SiftDetectorConfig config;
    config.execution_profile = SiftExecutionProfile::RepeatableNativeV1;
    config.keypoints_per_megapixel = 20000;
    const Image image = blobImage(128, 96);
    CudaSiftPipeline plain;
    plain.configure(config);
    plain.preallocate(128, 96);
    const SiftDetectionResult expected = plain.run(image, {});
    ASSERT_FALSE(expected.first.empty());

    std::vector<std::pair<std::string, std::int32_t>> events;
    SiftStageObserver observer;
    observer.fixed_input_repetitions = 2;
    observer.histogram_schedule = 1;
    observer.callback = [&events](const SiftStageCaptureEvent& event) {
        EXPECT_EQ(event.bytes % event.row_bytes, 0U) << event.stage;
        events.emplace_back(std::string(event.stage), event.repetition);
    };
    config.observer = &observer;
    CudaSiftPipeline observed;
    observed.configure(config);
    observed.preallocate(128, 96);
    const SiftDetectionResult result = observed.run(image, {});
    ASSERT_EQ(result.first.size(), expected.first.size());
    for (std::size_t i = 0; i < result.first.size(); ++i) {
        EXPECT_EQ(result.first[i].x, expected.first[i].x) << i;
        EXPECT_EQ(result.second[i], expected.second[i]) << i;
    }
    const auto repetitions_of = [&events](const std::string& stage) {
        std::vector<std::int32_t> seen;
        for (const auto& [name, repetition] : events) {
            if (name == stage && (seen.empty() || seen.back() != repetition)) {
                seen.push_back(repetition);
            }
        }
        return seen;
    };
    EXPECT_FALSE(repetitions_of("070_flags").empty());
    const std::vector<std::int32_t> replayed{0, 1, 2, -1};
    const std::vector<std::int32_t> oriented = repetitions_of("140_oriented");
    const std::vector<std::int32_t> batch = repetitions_of("180_batch");
    ASSERT_GE(oriented.size(), 4U);
    ASSERT_GE(batch.size(), 4U);
    EXPECT_EQ(std::vector<std::int32_t>(oriented.begin(), oriented.begin() + 4), replayed);
    EXPECT_EQ(std::vector<std::int32_t>(batch.begin(), batch.begin() + 4), replayed);
    EXPECT_EQ(repetitions_of("190_fp16"), std::vector<std::int32_t>{0});
}

TEST(CudaSiftPipeline, BudgetRoundingToZeroReturnsNothing) {
    SKIP_WITHOUT_CUDA_DEVICE();
    SiftDetectorConfig config;
    config.keypoints_per_megapixel = 600;  // 32 x 32: llround(0.61) = 1; 16 x 16: 0
    CudaSiftPipeline pipeline;
    pipeline.configure(config);
    pipeline.preallocate(32, 32);
    EXPECT_TRUE(pipeline.run(blobImage(16, 16), {}).first.empty());
}

#else

TEST(CudaSiftPipeline, BuildWithoutCudaRefusesTheCudaBackEnd) {
    try {
        SiftKeypointsDetector detector(SiftDetectorConfig{}, GpuExecutionApi::Cuda);
        FAIL() << "a CUDA back end was created in a build without CUDA";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("the CUDA SIFT back end is not part of this build"),
                  std::string::npos);
    }
}

#endif

}  // namespace
}  // namespace kestrivan::algorithms
