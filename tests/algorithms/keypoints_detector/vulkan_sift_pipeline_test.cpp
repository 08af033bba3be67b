// The Vulkan SIFT back end end to end on lavapipe: detection through the
// detector front end, repeatability, the environment switches, the storage
// range and keypoint limit checks, and a tiled image.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "algorithms/keypoints_detector/sift_stage_observer.h"
#include "algorithms/keypoints_detector/vulkan_sift_pipeline.h"
#include "algorithms/keypoints_detector/vulkan_sift_stage_statistics.h"
#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/rassert/rassert.h"
#include "vulkan_sift_test_support.h"

namespace vulkan_sift_test {
namespace {

using kestrivan::algorithms::SiftDetectionResult;
using kestrivan::algorithms::SiftDetectorConfig;
using kestrivan::algorithms::SiftExecutionProfile;
using kestrivan::algorithms::SiftKeypoint;
using kestrivan::algorithms::SiftKeypointsDetector;
using kestrivan::algorithms::VulkanSiftPipeline;
using kestrivan::base::gpu::GpuExecutionApi;
using kestrivan::base::image::Image;
using kestrivan::base::image::PixelFormat;
using kestrivan::base::rassert::RuntimeAssertError;

// A budget far above what a test image yields.
SiftDetectorConfig unlimited(SiftExecutionProfile profile = SiftExecutionProfile::RepeatableNativeV1) {
    SiftDetectorConfig config;
    config.keypoints_per_megapixel = 1000000;
    config.execution_profile = profile;
    return config;
}

SiftDetectionResult detect(const SiftDetectorConfig& config, const Image& image, const Image* ignored = nullptr,
                           const Image* priority = nullptr) {
    SiftKeypointsDetector detector(config, GpuExecutionApi::Vulkan);
    detector.preallocate(image.width(), image.height());
    return detector.detect(image, ignored, priority);
}

bool sameResult(const SiftDetectionResult& a, const SiftDetectionResult& b) {
    if (a.first.size() != b.first.size() || a.second != b.second) {
        return false;
    }
    for (std::size_t i = 0; i < a.first.size(); ++i) {
        const SiftKeypoint& p = a.first[i];
        const SiftKeypoint& q = b.first[i];
        if (std::memcmp(&p, &q, sizeof(SiftKeypoint)) != 0) {
            return false;
        }
    }
    return true;
}

// Keypoints lie in the image with sane scales, orientations and responses;
// every descriptor is a RootSIFT vector: non-negative, unit L2 norm (the
// square roots of an L1-normalised histogram), up to fp16 rounding.
TEST_F(VulkanSiftTest, DetectsKeypointsWithRootSiftDescriptors) {
    const Image image = texturedImage(160, 128, 7);
    const auto start = std::chrono::steady_clock::now();
    const SiftDetectionResult result = detect(unlimited(SiftExecutionProfile::LegacyNative), image);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("seconds_160x128", std::to_string(seconds));
    ASSERT_EQ(result.first.size(), result.second.size());
    ASSERT_GE(result.first.size(), 30U);
    int octave_one = 0;
    for (std::size_t i = 0; i < result.first.size(); ++i) {
        const SiftKeypoint& keypoint = result.first[i];
        SCOPED_TRACE("keypoint " + std::to_string(i));
        EXPECT_GE(keypoint.x, 0.0F);
        EXPECT_LT(keypoint.x, 160.0F);
        EXPECT_GE(keypoint.y, 0.0F);
        EXPECT_LT(keypoint.y, 128.0F);
        EXPECT_GT(keypoint.scale, 1.0F);
        EXPECT_LT(keypoint.scale, 40.0F);
        EXPECT_GE(keypoint.orientation, 0.0F);
        EXPECT_LT(keypoint.orientation, 360.0F);
        EXPECT_TRUE(std::isfinite(keypoint.response) && keypoint.response != 0.0F);
        EXPECT_GT(std::fabs(keypoint.response), 0.04F);
        EXPECT_TRUE(keypoint.octave == 0 || keypoint.octave == 1) << keypoint.octave;  // min side 128: two octaves
        octave_one += keypoint.octave == 1 ? 1 : 0;
        const std::vector<float> values = decoded(result.second[i]);
        double squares = 0.0;
        for (const float v : values) {
            EXPECT_GE(v, 0.0F);
            squares += static_cast<double>(v) * v;
        }
        EXPECT_NEAR(std::sqrt(squares), 1.0, 0.01);
    }
    EXPECT_GT(octave_one, 0);
}

// The repeatable profile gives the same keypoints and descriptors, bit for
// bit and in the same order, run after run and from a fresh detector.
TEST_F(VulkanSiftTest, RepeatableProfileGivesIdenticalResults) {
    const Image image = texturedImage(128, 128, 11);
    SiftKeypointsDetector detector(unlimited(), GpuExecutionApi::Vulkan);
    detector.preallocate(128, 128);
    const SiftDetectionResult first = detector.detect(image);
    const SiftDetectionResult second = detector.detect(image);
    const SiftDetectionResult fresh = detect(unlimited(), image);
    ASSERT_GE(first.first.size(), 30U);
    EXPECT_TRUE(sameResult(first, second));
    EXPECT_TRUE(sameResult(first, fresh));
}

// Detectors on two threads share the process-wide context: their runs are
// serialised by the Vulkan context mutex and give what a lone run gives.
TEST_F(VulkanSiftTest, DetectorsOnTwoThreadsShareTheContext) {
    const Image image = texturedImage(96, 80, 53);
    const SiftDetectionResult alone = detect(unlimited(), image);
    std::array<SiftDetectionResult, 2> results;
    std::array<std::string, 2> errors;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            try {
                SiftKeypointsDetector detector(unlimited(), GpuExecutionApi::Vulkan);
                detector.preallocate(96, 80);
                detector.detect(image);
                results[t] = detector.detect(image);
            } catch (const std::exception& error) {
                errors[t] = error.what();
            }
            gpu::Context::clearActive();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_FALSE(alone.first.empty());
    for (std::size_t t = 0; t < results.size(); ++t) {
        EXPECT_EQ(errors[t], "");
        EXPECT_TRUE(sameResult(results[t], alone)) << t;
    }
}

// The three emission and histogram choices find the same keypoints: the
// stable order of the legacy profile's diagnostic emission is the
// repeatable profile's order, and the row-atomic order is a permutation of
// it. Descriptors summed with atomics differ at most in their last bits.
TEST_F(VulkanSiftTest, ProfilesAgreeOnKeypoints) {
    const Image image = texturedImage(112, 96, 43);
    const SiftDetectionResult repeatable = detect(unlimited(), image);
    SiftDetectorConfig diagnostic = unlimited(SiftExecutionProfile::LegacyNative);
    diagnostic.diagnostic_emission = kestrivan::algorithms::SiftEmissionOrder::StableSourceRaster;
    const SiftDetectionResult stable_legacy = detect(diagnostic, image);
    const SiftDetectionResult legacy = detect(unlimited(SiftExecutionProfile::LegacyNative), image);
    ASSERT_GE(repeatable.first.size(), 20U);
    ASSERT_EQ(stable_legacy.first.size(), repeatable.first.size());
    ASSERT_EQ(legacy.first.size(), repeatable.first.size());
    const auto key = [](const SiftKeypoint& k) {
        return std::array<float, 6>{k.x, k.y, k.scale, k.orientation, k.response, static_cast<float>(k.octave)};
    };
    std::vector<std::array<float, 6>> want;
    std::vector<std::array<float, 6>> permuted;
    for (std::size_t i = 0; i < repeatable.first.size(); ++i) {
        EXPECT_EQ(key(stable_legacy.first[i]), key(repeatable.first[i])) << i;
        const std::vector<float> a = decoded(repeatable.second[i]);
        const std::vector<float> b = decoded(stable_legacy.second[i]);
        for (std::size_t k = 0; k < a.size(); ++k) {
            EXPECT_NEAR(a[k], b[k], 2e-3F) << i << " " << k;
        }
        want.push_back(key(repeatable.first[i]));
        permuted.push_back(key(legacy.first[i]));
    }
    std::sort(want.begin(), want.end());
    std::sort(permuted.begin(), permuted.end());
    EXPECT_EQ(permuted, want);
}

// An observer receives every stage's capture; replays on frozen inputs
// reproduce the normal pass under the fixed schedule, and the captures
// leave the result as it is without an observer.
TEST_F(VulkanSiftTest, ObserverReceivesStageCapturesAndReplays) {
    struct Capture {
        std::string stage;
        int octave;
        int level;
        std::uint64_t row_bytes;
        bool input;
        int repetition;
        std::vector<std::byte> data;
    };
    std::vector<Capture> captures;
    kestrivan::algorithms::SiftStageObserver observer;
    observer.maximum_capture_bytes = 1U << 20U;
    observer.fixed_input_repetitions = 2;
    observer.histogram_schedule = kestrivan::algorithms::kSiftHistogramLanePartitioned;
    observer.callback = [&captures](const kestrivan::algorithms::SiftStageCaptureEvent& event) {
        EXPECT_EQ(event.width, 64);
        EXPECT_EQ(event.bytes % event.row_bytes, 0U);
        captures.push_back({std::string(event.stage), event.octave, event.level, event.row_bytes,
                            event.input_capture, event.repetition,
                            std::vector<std::byte>(event.data, event.data + event.bytes)});
    };
    const Image image = texturedImage(64, 64, 47);
    SiftDetectorConfig config = unlimited();
    const SiftDetectionResult plain = detect(config, image);
    config.observer = &observer;
    const SiftDetectionResult observed = detect(config, image);
    EXPECT_TRUE(sameResult(plain, observed));
    ASSERT_FALSE(plain.first.empty());

    const auto find = [&captures](const std::string& stage, int repetition, int octave = 0) {
        std::vector<const Capture*> found;
        for (const Capture& capture : captures) {
            if (capture.stage == stage && capture.repetition == repetition && capture.octave == octave) {
                found.push_back(&capture);
            }
        }
        return found;
    };
    for (const char* stage :
         {"070_flags", "090_candidates", "100_refined", "120_compact", "130_magnitudes", "130_angles",
          "140_oriented", "150_jobs", "180_descriptors", "140_input_kp_before", "140_input_mag_after",
          "180_input_jobs_before", "180_input_ang_after"}) {
        EXPECT_FALSE(find(stage, 0).empty()) << stage;
    }
    const std::vector<const Capture*> flags = find("070_flags", 0);
    ASSERT_EQ(flags.size(), 3U);
    EXPECT_TRUE(flags[0]->input);
    EXPECT_EQ(flags[0]->data.size(), 64U * 64U * 4U);
    for (const char* stage : {"140_oriented", "180_descriptors"}) {
        const std::vector<const Capture*> normal = find(stage, 0);
        ASSERT_FALSE(normal.empty()) << stage;
        for (const int repetition : {1, 2, -1}) {
            const std::vector<const Capture*> replayed = find(stage, repetition);
            ASSERT_EQ(replayed.size(), normal.size()) << stage << " " << repetition;
            for (std::size_t k = 0; k < normal.size(); ++k) {
                EXPECT_EQ(replayed[k]->data, normal[k]->data) << stage << " " << repetition;
            }
        }
    }
    const std::vector<const Capture*> selected = find("170_selected", 0, -1);
    const std::vector<const Capture*> packed = find("190_fp16", 0, -1);
    ASSERT_EQ(selected.size(), 1U);
    ASSERT_EQ(packed.size(), 1U);
    EXPECT_EQ(selected[0]->data.size(), 24U * plain.first.size());
    ASSERT_EQ(packed[0]->data.size(), 256U * plain.second.size());
    EXPECT_EQ(std::memcmp(packed[0]->data.data(), plain.second.data(), packed[0]->data.size()), 0);
}

// KESTRIVAN_VK_SIFT_GRADIENT_GSS_PARITY: "0" is the default level, "1" the
// next Gaussian level (other descriptors, same keypoints), anything else
// fails the run. The choice is logged on every run.
TEST_F(VulkanSiftTest, GradientLevelSwitch) {
    const Image image = texturedImage(96, 96, 13);
    SiftKeypointsDetector detector(unlimited(), GpuExecutionApi::Vulkan);
    detector.preallocate(96, 96);
    std::string log;
    SiftDetectionResult unset;
    {
        vulkan_test::OutputCapture out(1);
        unset = detector.detect(image);
        log = out.text();
    }
    EXPECT_NE(log.find("[vulkan-sift] gradient_gss_policy=compatibility_fl source=default\n"), std::string::npos)
        << log;
    SiftDetectionResult zero;
    {
        const ScopedEnv env("KESTRIVAN_VK_SIFT_GRADIENT_GSS_PARITY", "0");
        zero = detector.detect(image);
    }
    SiftDetectionResult one;
    {
        const ScopedEnv env("KESTRIVAN_VK_SIFT_GRADIENT_GSS_PARITY", "1");
        vulkan_test::OutputCapture out(1);
        one = detector.detect(image);
        log = out.text();
    }
    EXPECT_NE(log.find("[vulkan-sift] gradient_gss_policy=cuda_parity_fl_plus_1 source=environment\n"),
              std::string::npos)
        << log;
    ASSERT_GE(unset.first.size(), 10U);
    EXPECT_TRUE(sameResult(unset, zero));
    EXPECT_NE(unset.second, one.second);
    for (const char* bad : {"2", "10", ""}) {
        const ScopedEnv env("KESTRIVAN_VK_SIFT_GRADIENT_GSS_PARITY", bad);
        EXPECT_THROW(detector.detect(image), RuntimeAssertError) << bad;
    }
}

std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> result;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, ',');) {
        result.push_back(field);
    }
    return result;
}

// KESTRIVAN_VK_STAGE_DUMP_CSV: one header, then four stage lines per level
// that found keypoints; the job lines count every oriented keypoint, so they
// add up to the unlimited result, and candidates carry no scale.
TEST_F(VulkanSiftTest, StageStatisticsFile) {
    const Image image = texturedImage(96, 96, 17);
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vk_sift_stages_" + std::to_string(::getpid()) + ".csv");
    std::filesystem::remove(path);
    SiftDetectionResult result;
    {
        const ScopedEnv env("KESTRIVAN_VK_STAGE_DUMP_CSV", path.string());
        result = detect(unlimited(), image);
        detect(unlimited(), image);
    }
    const std::vector<std::string> all = lines(path);
    std::filesystem::remove(path);
    ASSERT_GE(all.size(), 5U);
    EXPECT_EQ(all[0] + "\n", std::string(kestrivan::algorithms::kVulkanSiftStageStatisticsHeader));
    std::size_t jobs = 0;
    std::vector<std::string> stages;
    for (std::size_t i = 1; i < all.size(); ++i) {
        const std::vector<std::string> row = fields(all[i]);
        ASSERT_EQ(row.size(), 14U) << all[i];
        EXPECT_EQ(row[0], "96");
        EXPECT_EQ(row[1], "96");
        stages.push_back(row[4]);
        if (row[4] == "150_oriented_jobs_image_space") {
            jobs += std::stoul(row[5]);
        }
        if (row[4] == "090_candidates_image_space") {
            EXPECT_EQ(row[10], "nan");
            EXPECT_EQ(row[13], "nan");
        }
    }
    for (const char* stage : {"090_candidates_image_space", "100_refined_image_space",
                              "120_refined_compact_image_space", "150_oriented_jobs_image_space"}) {
        EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage;
    }
    EXPECT_EQ(jobs, 2U * result.first.size()) << "two runs, every job kept";
}

// KESTRIVAN_VK_KEYPOINT_SELECTION under a budget below the detected count:
// "cuda_bins" (default) and "top_response" return exactly the budget,
// "top_response" the strongest in detection order, "none" and unknown modes
// everything (the unknown one with a warning); a priority mask needs
// "cuda_bins".
TEST_F(VulkanSiftTest, SelectionModeSwitch) {
    const Image image = texturedImage(128, 128, 19);
    SiftDetectorConfig config = unlimited();
    config.keypoints_per_megapixel = 1200;  // budget llround(19.66) = 20
    SiftKeypointsDetector detector(config, GpuExecutionApi::Vulkan);
    detector.preallocate(128, 128);
    const auto run = [&](const char* mode, const Image* priority = nullptr) {
        const ScopedEnv env("KESTRIVAN_VK_KEYPOINT_SELECTION", mode);
        return detector.detect(image, nullptr, priority);
    };
    const SiftDetectionResult all = run("none");
    ASSERT_GT(all.first.size(), 40U);
    EXPECT_EQ(detector.detect(image).first.size(), 20U);
    EXPECT_EQ(run("cuda_bins").first.size(), 20U);

    const SiftDetectionResult top = run("top_response");
    ASSERT_EQ(top.first.size(), 20U);
    std::vector<float> magnitudes;
    for (const SiftKeypoint& keypoint : all.first) {
        magnitudes.push_back(std::fabs(keypoint.response));
    }
    std::vector<float> sorted = magnitudes;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    std::size_t cursor = 0;
    for (std::size_t k = 0; k < top.first.size(); ++k) {
        EXPECT_GE(std::fabs(top.first[k].response), sorted[19]);
        // A subsequence of the detection order, rows travelling along.
        while (cursor < all.first.size() && std::memcmp(&all.first[cursor], &top.first[k], sizeof(SiftKeypoint)) != 0) {
            ++cursor;
        }
        ASSERT_LT(cursor, all.first.size()) << k;
        EXPECT_EQ(all.second[cursor], top.second[k]);
        ++cursor;
    }

    std::string warnings;
    SiftDetectionResult unknown;
    {
        vulkan_test::OutputCapture err(2);
        unknown = run("strongest");
        warnings = err.text();
    }
    EXPECT_EQ(unknown.first.size(), all.first.size());
    EXPECT_NE(warnings.find("WARNING: unknown KESTRIVAN_VK_KEYPOINT_SELECTION='strongest', using 'none'"),
              std::string::npos)
        << warnings;

    Image priority(128, 128, PixelFormat::Gray8);
    std::fill(priority.data(), priority.data() + priority.byteSize(), std::uint8_t{0});
    EXPECT_THROW(run("top_response", &priority), RuntimeAssertError);
    EXPECT_EQ(run("cuda_bins", &priority).first.size(), 20U);
}

// Priority keypoints are served first and ignored pixels hold none.
TEST_F(VulkanSiftTest, MasksSteerTheBudget) {
    const Image image = texturedImage(128, 128, 23);
    SiftDetectorConfig config = unlimited();
    config.keypoints_per_megapixel = 1200;  // budget 20
    Image ignored(128, 128, PixelFormat::Gray8);
    Image priority(128, 128, PixelFormat::Gray8);
    for (std::size_t y = 0; y < 128; ++y) {
        for (std::size_t x = 0; x < 128; ++x) {
            ignored.data()[y * 128 + x] = y < 32 ? 255 : 0;  // top band ignored
            priority.data()[y * 128 + x] = x >= 96 ? 255 : 0;  // right band first
        }
    }
    const SiftDetectionResult all = detect(unlimited(), image, &ignored);
    std::size_t in_priority = 0;
    for (const SiftKeypoint& keypoint : all.first) {
        EXPECT_GE(keypoint.y, 32.0F);
        in_priority += keypoint.x >= 96.0F ? 1U : 0U;
    }
    ASSERT_GT(all.first.size(), 20U);
    const SiftDetectionResult cut = detect(config, image, &ignored, &priority);
    ASSERT_EQ(cut.first.size(), 20U);
    const std::size_t served = std::min<std::size_t>(in_priority, 20U);
    for (std::size_t k = 0; k < served; ++k) {
        EXPECT_GE(cut.first[k].x, 96.0F) << k;
    }
}

// Every buffer a launch binds must fit the device's maxStorageBufferRange.
// A preallocation whose grey image would not fit is refused with the
// buffer named, before anything is allocated; the pipeline stays usable.
TEST_F(VulkanSiftTest, BuffersMustFitTheStorageBufferRange) {
    const std::uint64_t range =
        avk2::acquireSharedVulkanContext().context->vk()->device().max_storage_buffer_range;
    // Four bytes per pixel of the grey image: the smallest square side over the range.
    const auto side = static_cast<std::size_t>(std::sqrt(static_cast<double>(range) / 4.0)) + 1U;
    if (side * side > range) {
        GTEST_SKIP() << "the input image would not fit either: range=" << range;
    }
    gpu::Context::clearActive();
    VulkanSiftPipeline pipeline;
    pipeline.configure(unlimited());
    try {
        pipeline.preallocate(side, side);
        ADD_FAILURE() << "a grey image beyond maxStorageBufferRange was accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "bound_bytes <= max_storage_buffer_range");
        EXPECT_NE(error.message().find("maxStorageBufferRange"), std::string::npos) << error.message();
        EXPECT_NE(error.message().find("gray"), std::string::npos) << error.message();
    }
    pipeline.preallocate(64, 64);
    EXPECT_FALSE(pipeline.run(texturedImage(64, 64, 29), {}).first.empty());

    // The check itself: guard bands widen the binding.
    using kestrivan::algorithms::requireSiftStorageBufferRange;
    EXPECT_NO_THROW(requireSiftStorageBufferRange("b", 1000, 1000, false));
    EXPECT_THROW(requireSiftStorageBufferRange("b", 1001, 1000, false), RuntimeAssertError);
    EXPECT_THROW(requireSiftStorageBufferRange("b", 1000, 1000 + 255, true), RuntimeAssertError);
    EXPECT_NO_THROW(requireSiftStorageBufferRange("b", 1000, 1000 + 256, true));
    EXPECT_NO_THROW(requireSiftStorageBufferRange("b", 200, 264, true));
}

// A run never returns more than the detector's keypoint limit of the image:
// a limit of 0 (tiny area, low density) returns nothing, not one keypoint,
// under the budgeted modes; "none" still returns everything.
TEST_F(VulkanSiftTest, ZeroKeypointLimitReturnsNothing) {
    const Image image = texturedImage(64, 64, 31);
    SiftDetectorConfig config = unlimited();
    config.keypoints_per_megapixel = 100;  // 64 x 64 -> 0.41 -> 0
    ASSERT_EQ(kestrivan::algorithms::effectiveKeypointLimit(config, 64, 64), 0U);
    VulkanSiftPipeline pipeline;
    pipeline.configure(config);
    pipeline.preallocate(64, 64);
    for (const char* mode : {"cuda_bins", "top_response"}) {
        const ScopedEnv env("KESTRIVAN_VK_KEYPOINT_SELECTION", mode);
        const SiftDetectionResult result = pipeline.run(image, {});
        EXPECT_TRUE(result.first.empty() && result.second.empty()) << mode << " " << result.first.size();
    }
    const ScopedEnv env("KESTRIVAN_VK_KEYPOINT_SELECTION", "none");
    EXPECT_FALSE(pipeline.run(image, {}).first.empty());
}

// Checks before any GPU work: a larger image than preallocated, an empty
// image, an unconfigured pipeline.
TEST_F(VulkanSiftTest, RunChecks) {
    VulkanSiftPipeline fresh;
    EXPECT_THROW(fresh.run(texturedImage(32, 32, 1), {}), RuntimeAssertError);
    gpu::Context::clearActive();
    VulkanSiftPipeline pipeline;
    pipeline.configure(unlimited());
    try {
        pipeline.run(texturedImage(32, 32, 1), {});
        ADD_FAILURE() << "ran without preallocation";
    } catch (const RuntimeAssertError& error) {
        EXPECT_NE(error.message().find("VulkanSiftPipeline not preallocated"), std::string::npos);
    }
    pipeline.preallocate(48, 40);
    EXPECT_THROW(pipeline.run(texturedImage(49, 40, 1), {}), RuntimeAssertError);
    try {
        pipeline.run(Image(0, 0, PixelFormat::Gray8), {});
        ADD_FAILURE() << "ran on an empty image";
    } catch (const RuntimeAssertError& error) {
        EXPECT_NE(error.message().find("Input image must have positive dimensions"), std::string::npos);
    }
    EXPECT_EQ(kestrivan::algorithms::vulkanSiftOctaveCount(63), 1);
    EXPECT_EQ(kestrivan::algorithms::vulkanSiftOctaveCount(128), 2);
    EXPECT_EQ(kestrivan::algorithms::vulkanSiftOctaveCount(1000), 4);
}

// An image one pixel wider than a tile goes through the detector in two
// tiles; each tile's run stays within the tile's limit, and the merged
// result within the image's. "none" ignores the limit, which a tiled
// detection refuses.
TEST_F(VulkanSiftTest, TiledImageThroughTheDetector) {
    const Image image = texturedImage(3073, 96, 37);
    SiftDetectorConfig config;  // 600 per megapixel: 177 for the image, 96 per tile
    config.execution_profile = SiftExecutionProfile::RepeatableNativeV1;
    SiftKeypointsDetector detector(config, GpuExecutionApi::Vulkan);
    detector.preallocate(3073, 96);
    const SiftDetectionResult result = detector.detect(image);
    const auto& stats = detector.lastDetectionStats();
    EXPECT_EQ(stats.tile_count, 2U);
    EXPECT_LE(stats.tile_keypoints_detected, 2U * 96U);
    EXPECT_GT(stats.overlap_keypoints_rejected, 0U);
    EXPECT_EQ(result.first.size(), result.second.size());
    EXPECT_LE(result.first.size(), 177U);
    EXPECT_GT(result.first.size(), 100U);
    std::size_t right_tile = 0;
    for (const SiftKeypoint& keypoint : result.first) {
        EXPECT_TRUE(keypoint.x >= 0.0F && keypoint.x < 3073.0F && keypoint.y >= 0.0F && keypoint.y < 96.0F);
        right_tile += keypoint.x >= 1537.0F ? 1U : 0U;
    }
    EXPECT_GT(right_tile, 30U);

    const ScopedEnv env("KESTRIVAN_VK_KEYPOINT_SELECTION", "none");
    EXPECT_THROW(detector.detect(image), RuntimeAssertError);
}

// One detection under the Vulkan validation layer (its own ctest entry sets
// KESTRIVAN_VK_VALIDATION=1, so the shared context carries the layer): the
// layer must stay silent.
TEST_F(VulkanSiftTest, ValidationLayerStaysSilent) {
    const std::uint64_t before = avk2::reportedDebugMessageCount();
    SiftDetectionResult result = detect(unlimited(), texturedImage(80, 72, 41));
    SiftDetectorConfig legacy = unlimited(SiftExecutionProfile::LegacyNative);
    legacy.keypoints_per_megapixel = 2000;
    SiftDetectionResult cut = detect(legacy, texturedImage(80, 72, 41));
    EXPECT_FALSE(result.first.empty());
    EXPECT_LE(cut.first.size(), 12U);
    EXPECT_EQ(avk2::reportedDebugMessageCount(), before);
}

}  // namespace
}  // namespace vulkan_sift_test
