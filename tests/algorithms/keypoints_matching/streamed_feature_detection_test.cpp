// Streamed detection: the entry checks and the start line on the host, and
// whole runs on lavapipe against one plain detector over the same pictures.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../keypoints_detector/vulkan_sift_test_support.h"
#include "algorithms/keypoints_detector/keypoint_semantics.h"
#include "algorithms/keypoints_detector/robust_keypoint_color.h"
#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "algorithms/keypoints_matching/feature_matching_pipeline.h"
#include "algorithms/keypoints_matching/streamed_feature_detection.h"
#include "base/parallel/exception_dispatcher.h"
#include "matching/runtime_check_condition.h"

namespace kestrivan::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using base::image::Image;
using base::image::PixelFormat;
using matching_test::runtimeCheckCondition;

FeatureMatchingPipelineConfig lavapipeConfig(std::uint32_t workers_per_device) {
    FeatureMatchingPipelineConfig config = makeDefaultFeatureMatchingPipelineConfig();
    config.gpu_workers.devices = {{GpuExecutionApi::Vulkan, 0, "lavapipe", 1}};
    config.gpu_workers.gpu_workers_per_device = workers_per_device;
    // Repeatable emission: a streamed run and a plain run must agree row by row.
    config.detector.execution_profile = SiftExecutionProfile::RepeatableNativeV1;
    config.detector.keypoints_per_megapixel = 20000;
    return config;
}

const FeatureDetectionSource kNoSource = [](std::uint64_t) -> FeatureDetectionInput {
    throw std::logic_error("the source must not be called");
};
const DetectedFeaturesSink kNoSink = [](std::uint64_t, DetectedImageFeatures) {
    throw std::logic_error("the sink must not be called");
};

TEST(FeatureMatchingPipelineConfig, DefaultsAreTheDocumentedOnes) {
    const FeatureMatchingPipelineConfig config = makeDefaultFeatureMatchingPipelineConfig();
    EXPECT_EQ(config.gpu_api, GpuExecutionApi::Cuda);
    EXPECT_EQ(config.detector.max_keypoints, 100000);
    EXPECT_EQ(config.detector.keypoints_per_megapixel, 2000);
    EXPECT_EQ(config.detector.execution_profile, SiftExecutionProfile::LegacyNative);
    EXPECT_EQ(config.detector.diagnostic_emission, SiftEmissionOrder::LegacyRowAtomic);
    EXPECT_TRUE(config.gpu_workers.devices.empty());
    EXPECT_EQ(config.gpu_workers.gpu_workers_per_device, 1U);
    EXPECT_EQ(config.gpu_workers.queue_capacity_per_worker, 4U);
    EXPECT_EQ(config.matching_gpu_workers_per_device, 2U);
    EXPECT_EQ(config.deterministic_seed, 2391U);
    EXPECT_EQ(config.robust_keypoint_color_workers, 5);
    EXPECT_FALSE(config.source_rgb_for_robust_colors);
    EXPECT_EQ(config.basic_color_bucket_config.hue_n_bins, 0);
    EXPECT_FALSE(config.basic_color_bucket_config.dog_response_sign_bins);
    EXPECT_EQ(config.sfm_required_keypoint_flags, 0U);
}

TEST(DetectFeaturesFromSource, EntryChecksFailBeforeAnySourceCallOrLogLine) {
    const std::string entry =
        "!sizes.empty() && static_cast<bool>(source) && static_cast<bool>(sink) && config.deterministic_seed == "
        "kFeatureMatchingSeed && !config.gpu_workers.devices.empty() && config.ignored_pixel_masks.empty() && "
        "config.priority_pixel_masks.empty() && (config.matching_image_sizes.empty() || "
        "config.matching_image_sizes.size() == sizes.size()) && (config.detector_row_limit_by_image.empty() || "
        "config.detector_row_limit_by_image.size() == sizes.size())";
    const std::vector<FeatureImageSize> two{{64, 64}, {32, 48}};
    const struct {
        const char* name;
        std::vector<FeatureImageSize> sizes;
        bool source;
        bool sink;
        void (*edit)(FeatureMatchingPipelineConfig&);
        std::string condition;
    } cases[] = {
        {"no images", {}, true, true, [](FeatureMatchingPipelineConfig&) {}, entry},
        {"no source", two, false, true, [](FeatureMatchingPipelineConfig&) {}, entry},
        {"no sink", two, true, false, [](FeatureMatchingPipelineConfig&) {}, entry},
        {"other seed", two, true, true, [](FeatureMatchingPipelineConfig& c) { c.deterministic_seed = 2392; }, entry},
        {"default configuration: no device", two, true, true,
         [](FeatureMatchingPipelineConfig& c) { c.gpu_workers.devices.clear(); }, entry},
        {"a null ignored mask entry", two, true, true,
         [](FeatureMatchingPipelineConfig& c) { c.ignored_pixel_masks = {nullptr, nullptr}; }, entry},
        {"a priority mask entry", two, true, true,
         [](FeatureMatchingPipelineConfig& c) {
             c.priority_pixel_masks = {std::make_shared<const Image>(64, 64, PixelFormat::Gray8), nullptr};
         },
         entry},
        {"matching sizes for one image of two", two, true, true,
         [](FeatureMatchingPipelineConfig& c) { c.matching_image_sizes = {{64, 64}}; }, entry},
        {"row limits for one image of two", two, true, true,
         [](FeatureMatchingPipelineConfig& c) { c.detector_row_limit_by_image = {100}; }, entry},
        {"width 0", {{64, 64}, {0, 48}}, true, true, [](FeatureMatchingPipelineConfig&) {},
         "width > 0 && height > 0"},
        {"negative height", {{64, -1}}, true, true, [](FeatureMatchingPipelineConfig&) {},
         "width > 0 && height > 0"},
        {"emission order 7", two, true, true,
         [](FeatureMatchingPipelineConfig& c) { c.detector.diagnostic_emission = static_cast<SiftEmissionOrder>(7); },
         "diagnostic_emission == SiftEmissionOrder::LegacyRowAtomic || diagnostic_emission == "
         "SiftEmissionOrder::StableSourceRaster"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureMatchingPipelineConfig config = lavapipeConfig(1);
        c.edit(config);
        std::vector<std::string> lines;
        const FeatureDetectionLog log = [&](std::string_view line) { lines.emplace_back(line); };
        EXPECT_EQ(runtimeCheckCondition([&] {
                      detectFeaturesFromSource(c.sizes, c.source ? kNoSource : FeatureDetectionSource{},
                                               c.sink ? kNoSink : DetectedFeaturesSink{}, config, log, 2, 4);
                  }),
                  c.condition);
        EXPECT_TRUE(lines.empty());
    }
}

// The start line is written before the pipeline starts; I/O threads 0 then
// stop the run there, so these cases need no device.
TEST(DetectFeaturesFromSource, StartLineDescribesThePlan) {
    const auto start_line = [](const std::vector<FeatureImageSize>& sizes, const FeatureMatchingPipelineConfig& config,
                               std::uint64_t maximum_in_flight) {
        std::vector<std::string> lines;
        EXPECT_THROW(detectFeaturesFromSource(
                         sizes, kNoSource, kNoSink, config, [&](std::string_view line) { lines.emplace_back(line); },
                         0, maximum_in_flight),
                     base::rassert::RuntimeAssertError);
        EXPECT_EQ(lines.size(), 1U);
        return lines.empty() ? std::string() : lines.front();
    };

    FeatureMatchingPipelineConfig legacy = makeDefaultFeatureMatchingPipelineConfig();
    legacy.gpu_workers.devices = {{GpuExecutionApi::Cuda, 0, "A", 1}, {GpuExecutionApi::Cuda, 1, "B", 2}};
    legacy.gpu_workers.gpu_workers_per_device = 2;
    EXPECT_EQ(start_line({{4000, 3000}, {3000, 5000}}, legacy, 8),
              "stage=streamed_detection start images=2 seed=2391 detector_profile=legacy_native detector_emission=0 "
              "detector_histogram=0 io_threads_hint=0 max_in_flight=8 gpu_workers=4 workers_per_device=2 "
              "max_processing_width=4000 max_processing_height=5000 workspace_width=3072 workspace_height=3072 "
              "max_gray_mask_bytes_per_item=45000000 max_original_rgb_bytes_per_item=0 "
              "detector_output_keypoint_cap=100000 per_image_persisted_row_caps=disabled "
              "detector_output_row_bytes=292 robust_rgb_io_effective_workers=0 robust_rgb_retention=legacy_provider "
              "coordinate_callback=ordered_sink payload_retention=admission_window");

    const struct {
        const char* name;
        void (*edit)(FeatureMatchingPipelineConfig&);
        std::vector<std::string> fields;
    } cases[] = {
        {"repeatable, legacy emission requested",
         [](FeatureMatchingPipelineConfig& c) {
             c.detector.execution_profile = SiftExecutionProfile::RepeatableNativeV1;
         },
         {" detector_profile=repeatable_native_v1 detector_emission=1 detector_histogram=2 "}},
        {"repeatable, stable emission requested",
         [](FeatureMatchingPipelineConfig& c) {
             c.detector.execution_profile = SiftExecutionProfile::RepeatableNativeV1;
             c.detector.diagnostic_emission = SiftEmissionOrder::StableSourceRaster;
         },
         {" detector_profile=repeatable_native_v1 detector_emission=1 detector_histogram=2 "}},
        {"legacy with stable emission",
         [](FeatureMatchingPipelineConfig& c) { c.detector.diagnostic_emission = SiftEmissionOrder::StableSourceRaster; },
         {" detector_profile=legacy_native_emission_diagnostic detector_emission=1 detector_histogram=0 "}},
        {"row caps",
         [](FeatureMatchingPipelineConfig& c) { c.detector_row_limit_by_image = {0, 10, 20}; },
         {" per_image_persisted_row_caps=enabled "}},
        {"colour provider",
         [](FeatureMatchingPipelineConfig& c) {
             c.robust_keypoint_color_provider = [](std::size_t, const std::vector<SiftKeypoint>&) {
                 return std::vector<RobustKeypointColorRgb>{};
             };
         },
         {" robust_rgb_io_effective_workers=1 robust_rgb_retention=legacy_provider "}},
        // min(3 images, 0 I/O threads, window 2); the colour rasters are the
        // matching sizes, larger than the detection sizes.
        {"colours from the source",
         [](FeatureMatchingPipelineConfig& c) {
             c.source_rgb_for_robust_colors = true;
             c.matching_image_sizes = {{200, 100}, {100, 400}, {10, 10}};
         },
         {" max_gray_mask_bytes_per_item=30000 max_original_rgb_bytes_per_item=120000 ",
          " robust_rgb_io_effective_workers=0 robust_rgb_retention=admission_window "}},
        {"keypoint cap", [](FeatureMatchingPipelineConfig& c) { c.detector.max_keypoints = 8192; },
         {" detector_output_keypoint_cap=8192 "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureMatchingPipelineConfig config = makeDefaultFeatureMatchingPipelineConfig();
        config.gpu_workers.devices = {{GpuExecutionApi::Vulkan, 0, "V", 1}};
        c.edit(config);
        const std::string line = start_line({{100, 100}, {50, 60}, {10, 10}}, config, 2);
        for (const std::string& field : c.fields) {
            EXPECT_NE(line.find(field), std::string::npos) << line;
        }
    }
}

TEST(DetectFeaturesFromSource, StopRequestedBeforeTheRunCallsNoSource) {
    FeatureMatchingPipelineConfig config = lavapipeConfig(1);
    std::stop_source stop;
    stop.request_stop();
    config.gpu_workers.cancellation = stop.get_token();
    EXPECT_THROW(detectFeaturesFromSource({{64, 64}}, kNoSource, kNoSink, config, {}, 1, 1),
                 base::parallel::CooperativeCancellationError);
}

// ---------------------------------------------------------------- lavapipe

class StreamedDetectionTest : public vulkan_sift_test::VulkanSiftTest {};

Image grayTexture(const FeatureImageSize& size, std::uint64_t seed) {
    return vulkan_sift_test::texturedImage(size.first, size.second, seed);
}

// A colour raster whose channels differ, so a swapped channel shows.
Image colourTexture(const FeatureImageSize& size, std::uint64_t seed) {
    const Image r = grayTexture(size, seed + 100);
    const Image g = grayTexture(size, seed + 200);
    Image rgb(r.width(), r.height(), PixelFormat::Rgb8);
    for (std::size_t p = 0; p < r.width() * r.height(); ++p) {
        rgb.data()[3 * p] = r.data()[p];
        rgb.data()[3 * p + 1] = g.data()[p];
        rgb.data()[3 * p + 2] = static_cast<std::uint8_t>(255 - r.data()[p]);
    }
    return rgb;
}

// Gray8 mask: 255 where inside(x, y), else 0.
template <typename Inside>
std::shared_ptr<const Image> maskWhere(const FeatureImageSize& size, Inside inside) {
    auto mask = std::make_shared<Image>(size.first, size.second, PixelFormat::Gray8);
    for (int y = 0; y < size.second; ++y) {
        for (int x = 0; x < size.first; ++x) {
            mask->data()[static_cast<std::size_t>(y) * size.first + x] = inside(x, y) ? 255 : 0;
        }
    }
    return mask;
}

void expectSameRows(const DetectedImageFeatures& actual, const DetectedImageFeatures& expected) {
    ASSERT_EQ(actual.keypoints.size(), expected.keypoints.size());
    ASSERT_EQ(actual.descriptors.size(), expected.descriptors.size());
    EXPECT_EQ(actual.semantic_flags, expected.semantic_flags);
    for (std::size_t k = 0; k < expected.keypoints.size(); ++k) {
        SCOPED_TRACE(k);
        const SiftKeypoint& a = actual.keypoints[k];
        const SiftKeypoint& e = expected.keypoints[k];
        EXPECT_EQ(std::tie(a.x, a.y, a.scale, a.orientation, a.response, a.octave),
                  std::tie(e.x, e.y, e.scale, e.orientation, e.response, e.octave));
        EXPECT_EQ(a.robust_color_rgb, e.robust_color_rgb);
        EXPECT_TRUE(actual.descriptors[k] == expected.descriptors[k]);
    }
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST_F(StreamedDetectionTest, TwoWorkersDeliverInImageOrderWhatOneDetectorFinds) {
    const std::vector<FeatureImageSize> sizes{{128, 96}, {96, 128}, {128, 128}};
    std::vector<Image> grays;
    std::vector<Image> colours;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        grays.push_back(grayTexture(sizes[i], 11 + i));
        colours.push_back(colourTexture(sizes[i], 11 + i));
    }
    FeatureMatchingPipelineConfig config = lavapipeConfig(2);
    config.source_rgb_for_robust_colors = true;
    std::vector<std::tuple<GpuWorkerProgressStage, std::uint64_t, std::uint64_t>> progress;
    config.gpu_workers.progress = [&](GpuWorkerProgressStage stage, std::uint64_t done, std::uint64_t total) {
        progress.emplace_back(stage, done, total);
    };
    std::vector<std::size_t> observed;
    config.detected_keypoints_observer = [&](std::size_t index, const std::vector<SiftKeypoint>&) {
        observed.push_back(index);
    };

    std::vector<std::uint64_t> delivered_order;
    std::vector<DetectedImageFeatures> delivered(sizes.size());
    std::vector<std::string> lines;
    const StreamedDetectionResult result = detectFeaturesFromSource(
        sizes,
        [&](std::uint64_t index) {
            FeatureDetectionInput input;
            input.gray = grays[index];
            input.original_rgb = colours[index];
            input.source_bytes = 1000 + index;
            return input;
        },
        [&](std::uint64_t index, DetectedImageFeatures features) {
            delivered_order.push_back(index);
            delivered[index] = std::move(features);
        },
        config, [&](std::string_view line) { lines.emplace_back(line); }, 2, 8);

    EXPECT_EQ(delivered_order, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(observed, (std::vector<std::size_t>{0, 1, 2}));

    SiftKeypointsDetector detector(config.detector, GpuExecutionApi::Vulkan);
    detector.preallocate(128, 128);
    std::uint64_t pixels = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(i);
        SiftDetectionResult plain = detector.detect(grays[i]);
        ASSERT_GE(plain.first.size(), 20U);
        const std::vector<RobustKeypointColor> rgb =
            collectRobustKeypointColorRows(plain.first, std::as_const(colours[i]).view<std::uint8_t, 3>());
        for (std::size_t k = 0; k < plain.first.size(); ++k) {
            plain.first[k].robust_color_rgb = rgb[k];
        }
        expectSameRows(delivered[i], DetectedImageFeatures{plain.first, plain.second, {}});
        EXPECT_EQ(result.keypoint_counts[i], plain.first.size());
        pixels += static_cast<std::uint64_t>(sizes[i].first) * sizes[i].second;
    }

    EXPECT_EQ(progress, (std::vector<std::tuple<GpuWorkerProgressStage, std::uint64_t, std::uint64_t>>{
                            {GpuWorkerProgressStage::Detection, 1, 3},
                            {GpuWorkerProgressStage::Detection, 2, 3},
                            {GpuWorkerProgressStage::Detection, 3, 3}}));
    ASSERT_EQ(result.workers.size(), 2U);
    EXPECT_EQ(result.workers[0].completed_items + result.workers[1].completed_items, 3U);
    EXPECT_EQ(result.workers[0].completed_work_units + result.workers[1].completed_work_units, pixels);
    EXPECT_EQ(result.io_source_bytes, 3003U);
    EXPECT_EQ(result.io_threads, 2U);
    EXPECT_EQ(result.maximum_in_flight, 3U);

    ASSERT_GE(lines.size(), 6U);
    EXPECT_EQ(lines.front(),
              "stage=streamed_detection start images=3 seed=2391 detector_profile=repeatable_native_v1 "
              "detector_emission=1 detector_histogram=2 io_threads_hint=2 max_in_flight=8 gpu_workers=2 "
              "workers_per_device=2 max_processing_width=128 max_processing_height=128 workspace_width=128 "
              "workspace_height=128 max_gray_mask_bytes_per_item=49152 max_original_rgb_bytes_per_item=49152 "
              "detector_output_keypoint_cap=100000 per_image_persisted_row_caps=disabled "
              "detector_output_row_bytes=292 robust_rgb_io_effective_workers=2 robust_rgb_retention=admission_window "
              "coordinate_callback=ordered_sink payload_retention=admission_window");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string& line = lines[1 + i];
        EXPECT_TRUE(startsWith(line, "stage=streamed_detection image=" + std::to_string(i) + " worker=")) << line;
        EXPECT_NE(line.find(" processing_width=" + std::to_string(sizes[i].first) + " processing_height=" +
                            std::to_string(sizes[i].second) + " keypoints=" +
                            std::to_string(result.keypoint_counts[i]) +
                            " masked_keypoints=0 pre_budget_roi=0 people_first_budget=0 priority_row_flags=0 "
                            "roi_budget_policy=full_raster_quota_no_background_fallback tile_detected="),
                  std::string::npos)
            << line;
    }
    EXPECT_TRUE(startsWith(lines[4], "stage=gpu_worker_summary")) << lines[4];
    EXPECT_TRUE(startsWith(lines.back(), "stage=streamed_detection done elapsed_ms=")) << lines.back();
    EXPECT_NE(lines.back().find(" io_threads=2 io_source_bytes=3003 io_wall_active_seconds="), std::string::npos);
    EXPECT_NE(lines.back().find(" maximum_in_flight=3"), std::string::npos);
}

TEST_F(StreamedDetectionTest, MasksFlagsAndRowLimitsFollowThePlainDetector) {
    const FeatureImageSize size{128, 128};
    std::vector<Image> grays;
    for (std::uint64_t i = 0; i < 3; ++i) {
        grays.push_back(grayTexture(size, 31 + i));
    }
    // 0: ignored right half, filtered after detection only. 1: person on the
    // left, ignored top quarter handed to the detector as its region. 2:
    // ignored bottom half restricting the detector's budget.
    std::vector<FeatureDetectionInput> inputs(3);
    inputs[0].ignored_mask = maskWhere(size, [](int x, int) { return x >= 64; });
    inputs[1].ignored_mask = maskWhere(size, [](int, int y) { return y < 32; });
    inputs[1].priority_membership_mask = maskWhere(size, [](int x, int) { return x < 64; });
    inputs[2].ignored_mask = maskWhere(size, [](int, int y) { return y >= 64; });
    inputs[2].restrict_detection_budget_to_mask = true;

    FeatureMatchingPipelineConfig config = lavapipeConfig(1);
    // A budget that binds, so that whether the detector saw a region shows.
    config.detector.keypoints_per_megapixel = 4000;
    config.matching.priority_required_flags = 3;
    config.detector_row_limit_by_image = {0, 10, 0};
    std::vector<std::size_t> provider_calls;
    config.keypoint_semantic_flags_provider = [&](std::size_t index, std::span<const SiftKeypoint> keypoints) {
        provider_calls.push_back(index);
        return std::vector<std::uint32_t>(keypoints.size(), 1U);
    };
    // Told of the rows left by the ignored mask, before retention cuts them.
    std::vector<std::size_t> observed_rows;
    config.detected_keypoints_observer = [&](std::size_t, const std::vector<SiftKeypoint>& keypoints) {
        observed_rows.push_back(keypoints.size());
    };
    // A colour that names the image and the retained row it was given to.
    const auto colour_of = [](std::size_t index, std::size_t row) {
        return RobustKeypointColorRgb{static_cast<float>(index) / 4.0F, static_cast<float>(row) / 1000.0F, 0.5F};
    };
    config.robust_keypoint_color_provider = [&](std::size_t index, const std::vector<SiftKeypoint>& keypoints) {
        std::vector<RobustKeypointColorRgb> colours;
        for (std::size_t row = 0; row < keypoints.size(); ++row) {
            colours.push_back(colour_of(index, row));
        }
        return colours;
    };

    std::vector<DetectedImageFeatures> delivered(3);
    std::vector<std::string> lines;
    detectFeaturesFromSource(
        {size, size, size},
        [&](std::uint64_t index) {
            FeatureDetectionInput input;
            input.gray = grays[index];
            input.ignored_mask = inputs[index].ignored_mask;
            input.priority_membership_mask = inputs[index].priority_membership_mask;
            input.restrict_detection_budget_to_mask = inputs[index].restrict_detection_budget_to_mask;
            return input;
        },
        [&](std::uint64_t index, DetectedImageFeatures features) { delivered[index] = std::move(features); }, config,
        [&](std::string_view line) { lines.emplace_back(line); }, 2, 2);

    EXPECT_EQ(provider_calls, (std::vector<std::size_t>{0, 2}));
    SiftKeypointsDetector detector(config.detector, GpuExecutionApi::Vulkan);
    detector.preallocate(128, 128);
    const Image* regions[] = {nullptr, inputs[1].ignored_mask.get(), inputs[2].ignored_mask.get()};
    const char* budgets[] = {"pre_budget_roi=0 people_first_budget=0", "pre_budget_roi=0 people_first_budget=1",
                             "pre_budget_roi=1 people_first_budget=0"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        SiftDetectionResult plain = detector.detect(grays[i], regions[i], inputs[i].priority_membership_mask.get());
        const std::size_t masked = filterSiftFeaturesByIgnoredMask(
            plain.first, plain.second, inputs[i].ignored_mask->view<std::uint8_t, 1>());
        DetectedImageFeatures expected{plain.first, plain.second, {}};
        expected.semantic_flags =
            inputs[i].priority_membership_mask
                ? classifyPersonKeypointCenters(expected.keypoints,
                                                inputs[i].priority_membership_mask->view<std::uint8_t, 1>())
                : std::vector<std::uint32_t>(expected.keypoints.size(), 1U);
        const std::size_t before = expected.keypoints.size();
        expected = retainSpatialDetectorRows(std::move(expected), 128, 128, config.detector_row_limit_by_image[i], 3U);
        for (std::size_t row = 0; row < expected.keypoints.size(); ++row) {
            expected.keypoints[row].robust_color_rgb = colour_of(i, row);
        }
        expectSameRows(delivered[i], expected);
        ASSERT_EQ(observed_rows.size(), 3U);
        EXPECT_EQ(observed_rows[i], before);
        for (const SiftKeypoint& keypoint : delivered[i].keypoints) {
            const std::size_t pixel = static_cast<std::size_t>(keypoint.y) * 128 + static_cast<std::size_t>(keypoint.x);
            EXPECT_EQ(inputs[i].ignored_mask->data()[pixel], 0);
        }
        if (i == 0) {
            EXPECT_GT(masked, 0U);  // the filter really had work
            // With the mask as region more keypoints would survive the filter.
            std::vector<SiftKeypoint> regional = detector.detect(grays[0], inputs[0].ignored_mask.get()).first;
            EXPECT_GT(regional.size(), expected.keypoints.size());
        }
        if (i == 1) {
            EXPECT_GT(before, 10U);
            EXPECT_EQ(delivered[i].semantic_flags, std::vector<std::uint32_t>(10, 3U));
        }
        const std::string retained = "stage=streamed_detection_retained_rows image=" + std::to_string(i) +
                                     " before=" + std::to_string(before) +
                                     " after=" + std::to_string(expected.keypoints.size()) +
                                     " limit=" + std::to_string(config.detector_row_limit_by_image[i]) +
                                     " policy=spatial_stage_order";
        const std::string detected_prefix = "stage=streamed_detection image=" + std::to_string(i) + " worker=0 ";
        const std::string detected_fields = " keypoints=" + std::to_string(expected.keypoints.size()) +
                                            " masked_keypoints=" + std::to_string(masked) + " " + budgets[i] +
                                            " priority_row_flags=3 ";
        ASSERT_GE(lines.size(), 3 + 2 * i);
        EXPECT_EQ(lines[1 + 2 * i], retained);
        EXPECT_TRUE(startsWith(lines[2 + 2 * i], detected_prefix)) << lines[2 + 2 * i];
        EXPECT_NE(lines[2 + 2 * i].find(detected_fields), std::string::npos) << lines[2 + 2 * i];
    }
}

TEST_F(StreamedDetectionTest, BrokenInputsAndFailingCallbacksStopTheRun) {
    const FeatureImageSize size{64, 64};
    const Image gray = grayTexture(size, 5);
    const std::string gray_check =
        "input.gray.format() == base::image::PixelFormat::Gray8 && input.gray.width() == "
        "static_cast<std::size_t>(width) && input.gray.height() == static_cast<std::size_t>(height)";
    const std::string rgb_check =
        "!config.robust_keypoint_color_provider && input.original_rgb && "
        "input.original_rgb->format() == base::image::PixelFormat::Rgb8 && "
        "input.original_rgb->width() == static_cast<std::size_t>(original.first) && "
        "input.original_rgb->height() == static_cast<std::size_t>(original.second)";
    const struct {
        const char* name;
        void (*edit_input)(FeatureDetectionInput&);
        void (*edit_config)(FeatureMatchingPipelineConfig&);
        std::string failure;  // a runtime check's condition, or an exception's message
        // A fault of the configuration stops the run at image 0 already.
        bool image_zero_faults = false;
    } cases[] = {
        {"gray one pixel narrower",
         [](FeatureDetectionInput& in) { in.gray = Image(63, 64, PixelFormat::Gray8); },
         [](FeatureMatchingPipelineConfig&) {}, gray_check},
        {"gray in colour",
         [](FeatureDetectionInput& in) { in.gray = Image(64, 64, PixelFormat::Rgb8); },
         [](FeatureMatchingPipelineConfig&) {}, gray_check},
        {"colours from the source without a raster", [](FeatureDetectionInput& in) { in.original_rgb.reset(); },
         [](FeatureMatchingPipelineConfig& c) { c.source_rgb_for_robust_colors = true; }, rgb_check},
        {"colours from the source and a provider",
         [](FeatureDetectionInput& in) { in.original_rgb = Image(64, 64, PixelFormat::Rgb8); },
         [](FeatureMatchingPipelineConfig& c) {
             c.source_rgb_for_robust_colors = true;
             c.robust_keypoint_color_provider = [](std::size_t, const std::vector<SiftKeypoint>&) {
                 return std::vector<RobustKeypointColorRgb>{};
             };
         },
         rgb_check, true},
        {"budget restricted without a mask",
         [](FeatureDetectionInput& in) { in.restrict_detection_budget_to_mask = true; },
         [](FeatureMatchingPipelineConfig&) {}, "!input.restrict_detection_budget_to_mask || input.ignored_mask"},
        {"ignored mask of another size",
         [](FeatureDetectionInput& in) { in.ignored_mask = std::make_shared<Image>(64, 63, PixelFormat::Gray8); },
         [](FeatureMatchingPipelineConfig&) {},
         "input.ignored_mask->format() == base::image::PixelFormat::Gray8 && input.ignored_mask->width() == "
         "input.gray.width() && input.ignored_mask->height() == input.gray.height()"},
        {"required flags and nothing to classify with", [](FeatureDetectionInput&) {},
         [](FeatureMatchingPipelineConfig& c) { c.matching.priority_required_flags = 1; },
         "flags.size() == row_count && (required_flags & ~kKnownKeypointSemanticFlags) == 0U", true},
        {"background-only flags for class-separated matching", [](FeatureDetectionInput&) {},
         [](FeatureMatchingPipelineConfig& c) {
             c.matching.matcher.same_class = true;
             c.keypoint_semantic_flags_provider = [](std::size_t, std::span<const SiftKeypoint> keypoints) {
                 return std::vector<std::uint32_t>(keypoints.size(), 0U);
             };
         },
         "(value & kKeypointPersonClassified) != 0U", true},
        {"a colour provider one colour over", [](FeatureDetectionInput&) {},
         [](FeatureMatchingPipelineConfig& c) {
             c.robust_keypoint_color_provider = [](std::size_t, const std::vector<SiftKeypoint>& keypoints) {
                 return std::vector<RobustKeypointColorRgb>(keypoints.size() + 1);
             };
         },
         "colors->size() == features.keypoints.size()", true},
        {"the source fails", [](FeatureDetectionInput&) { throw std::runtime_error("disk unplugged"); },
         [](FeatureMatchingPipelineConfig&) {}, "disk unplugged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureMatchingPipelineConfig config = lavapipeConfig(1);
        c.edit_config(config);
        std::vector<std::uint64_t> delivered;
        // Image 0 is always good; image 1 carries the fault.
        const auto run = [&] {
            detectFeaturesFromSource(
                {size, size},
                [&](std::uint64_t index) {
                    FeatureDetectionInput input;
                    input.gray = gray;
                    if (config.source_rgb_for_robust_colors) {
                        input.original_rgb = Image(64, 64, PixelFormat::Rgb8);
                    }
                    if (index == 1) {
                        c.edit_input(input);
                    }
                    return input;
                },
                [&](std::uint64_t index, DetectedImageFeatures) { delivered.push_back(index); }, config, {}, 1, 1);
        };
        std::string failure = "(no failure)";
        try {
            failure = runtimeCheckCondition(run);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, c.failure);
        // The window of one keeps image 1 from loading before image 0 was
        // delivered.
        EXPECT_EQ(delivered, c.image_zero_faults ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{0});
    }
}

TEST_F(StreamedDetectionTest, StopRequestedFromTheSinkEndsTheRunAfterThatImage) {
    const FeatureImageSize size{64, 64};
    const Image gray = grayTexture(size, 9);
    FeatureMatchingPipelineConfig config = lavapipeConfig(1);
    std::stop_source stop;
    config.gpu_workers.cancellation = stop.get_token();
    std::vector<std::uint64_t> delivered;
    EXPECT_THROW(detectFeaturesFromSource(
                     {size, size, size},
                     [&](std::uint64_t) {
                         FeatureDetectionInput input;
                         input.gray = gray;
                         return input;
                     },
                     [&](std::uint64_t index, DetectedImageFeatures) {
                         delivered.push_back(index);
                         stop.request_stop();
                     },
                     config, {}, 1, 1),
                 base::parallel::CooperativeCancellationError);
    EXPECT_EQ(delivered, std::vector<std::uint64_t>{0});
}

}  // namespace
}  // namespace kestrivan::algorithms
