#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_detector_backend.h"
#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using base::image::Image;
using base::image::PixelFormat;
using base::rassert::RuntimeAssertError;

// What the detector handed to its back end.
struct FakeRun {
    std::size_t width = 0;
    std::size_t height = 0;
    PixelFormat format = PixelFormat::Gray8;
    SiftDetectionRegion region;
    std::uint8_t first_pixel = 0;
    std::uint8_t last_pixel = 0;
};

struct FakeLog {
    int configures = 0;
    SiftDetectorConfig config;
    std::vector<std::pair<std::size_t, std::size_t>> preallocations;
    std::vector<FakeRun> runs;
};

// Returns what `respond` makes of each run (local positions) and records
// every call. Descriptor row i carries a tag of its keypoint so that the
// pairing of rows and keypoints can be checked after merging and cutting.
class FakeBackend final : public SiftDetectorBackend {
public:
    using Respond = std::function<std::vector<SiftKeypoint>(const Image&, const SiftDetectionRegion&)>;
    FakeBackend(std::shared_ptr<FakeLog> log, Respond respond) : log_(std::move(log)), respond_(std::move(respond)) {}

    void configure(const SiftDetectorConfig& config) override {
        ++log_->configures;
        log_->config = config;
    }
    void preallocate(std::size_t max_width, std::size_t max_height) override {
        log_->preallocations.emplace_back(max_width, max_height);
    }
    SiftDetectionResult run(const Image& image, SiftDetectionRegion region) override {
        FakeRun record{image.width(), image.height(), image.format(), region, image.data()[0],
                       image.data()[image.byteSize() - 1U]};
        log_->runs.push_back(record);
        SiftDetectionResult result;
        result.first = respond_ ? respond_(image, region) : std::vector<SiftKeypoint>{};
        for (const SiftKeypoint& keypoint : result.first) {
            result.second.push_back(tagOf(keypoint));
        }
        return result;
    }

    static SiftDescriptorRow tagOf(const SiftKeypoint& keypoint) {
        SiftDescriptorRow row{};
        row[0] = static_cast<std::uint16_t>(keypoint.octave);
        return row;
    }

private:
    std::shared_ptr<FakeLog> log_;
    Respond respond_;
};

SiftKeypoint keypointAt(float x, float y, std::int32_t tag, float scale = 2.0F) {
    SiftKeypoint keypoint;
    keypoint.x = x;
    keypoint.y = y;
    keypoint.scale = scale;
    keypoint.response = 0.5F;
    keypoint.octave = tag;  // the tag travels in a field the detector never reads
    return keypoint;
}

struct Fixture {
    std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
    SiftKeypointsDetector detector;

    explicit Fixture(FakeBackend::Respond respond, SiftDetectorConfig config = {})
        : detector(config, GpuExecutionApi::Vulkan, std::make_unique<FakeBackend>(log, std::move(respond))) {}
};

Image grayPattern(std::size_t width, std::size_t height) {
    Image image(width, height, PixelFormat::Gray8);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            image.data()[y * width + x] = static_cast<std::uint8_t>((x * 7U + y * 13U) % 251U);
        }
    }
    return image;
}

void expectRowsMatchKeypoints(const SiftDetectionResult& result) {
    ASSERT_EQ(result.first.size(), result.second.size());
    for (std::size_t i = 0; i < result.first.size(); ++i) {
        EXPECT_EQ(result.second[i], FakeBackend::tagOf(result.first[i])) << i;
    }
}

TEST(SiftImageTiling, AxisPlansOverlapByExactlyTheOverlap) {
    const struct {
        std::size_t extent;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
    } cases[] = {
        {1, {{0, 1}}},
        {3072, {{0, 3072}}},
        {3073, {{0, 1665}, {1409, 1664}}},
        {4000, {{0, 2128}, {1872, 2128}}},
        {5888, {{0, 3072}, {2816, 3072}}},
        {5889, {{0, 2134}, {1878, 2134}, {3756, 2133}}},
        {6000, {{0, 2171}, {1915, 2171}, {3830, 2170}}},
    };
    for (const auto& c : cases) {
        const std::vector<SiftImageTileSpan> spans = planTileAxis(c.extent);
        ASSERT_EQ(spans.size(), c.spans.size()) << c.extent;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].offset, c.spans[i].first) << c.extent << " span " << i;
            EXPECT_EQ(spans[i].extent, c.spans[i].second) << c.extent << " span " << i;
        }
    }
    EXPECT_THROW(planTileAxis(0), RuntimeAssertError);
    const SiftImageTilePlan plan = planSiftImageTiles(3073, 1000);
    EXPECT_EQ(plan.horizontal.size(), 2U);
    EXPECT_EQ(plan.vertical.size(), 1U);
}

TEST(SiftImageTiling, KeypointLimitFollowsDensityAndCap) {
    SiftDetectorConfig config;
    EXPECT_EQ(effectiveKeypointLimit(config, 1000, 1000), 600U);
    EXPECT_EQ(effectiveKeypointLimit(config, 4000, 3000), 7200U);
    EXPECT_EQ(effectiveKeypointLimit(config, 100000, 100000), 100000U);
    EXPECT_EQ(effectiveKeypointLimit(config, 3072, 3072), 5662U);
    EXPECT_EQ(effectiveKeypointLimit(config, 1, 1), 0U);
    config.keypoints_per_megapixel = 1;
    EXPECT_EQ(effectiveKeypointLimit(config, 500000, 1), 1U);  // 0.5 rounds away from zero
    EXPECT_THROW(effectiveKeypointLimit(config, 0, 1000), RuntimeAssertError);
    config.max_keypoints = 0;
    EXPECT_THROW(effectiveKeypointLimit(config, 1000, 1000), RuntimeAssertError);
}

TEST(SiftImageTiling, TilesOwnTheirHalfOfEveryInnerOverlap) {
    // Three columns (6000 wide), one row.
    const SiftImageTilePlan plan = planSiftImageTiles(6000, 1000);
    ASSERT_EQ(plan.horizontal.size(), 3U);
    const struct {
        std::size_t column;
        float x;
        bool owned;
    } cases[] = {
        {0, 0.0F, true},      {0, 2042.9F, true},  {0, 2043.0F, false},  // extent 2171 - 128
        {1, 127.9F, false},   {1, 128.0F, true},   {1, 2043.0F, false},
        {2, 128.0F, true},    {2, 2169.9F, true},  {2, 127.0F, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(siftImageTileOwnsLocalCoordinate(plan, c.column, 0, c.x, 999.5F), c.owned)
            << c.column << " " << c.x;
    }
    // Every image column is owned by exactly one tile.
    for (std::size_t x = 0; x < 6000; ++x) {
        int owners = 0;
        for (std::size_t column = 0; column < 3; ++column) {
            const SiftImageTileSpan& span = plan.horizontal[column];
            if (x >= span.offset && x < span.offset + span.extent &&
                siftImageTileOwnsLocalCoordinate(plan, column, 0, static_cast<float>(x - span.offset), 0.0F)) {
                ++owners;
            }
        }
        ASSERT_EQ(owners, 1) << x;
    }
    EXPECT_THROW(siftImageTileOwnsLocalCoordinate(plan, 3, 0, 0.0F, 0.0F), RuntimeAssertError);
    EXPECT_THROW(siftImageTileOwnsLocalCoordinate(plan, 0, 0, 2171.0F, 0.0F), RuntimeAssertError);
    EXPECT_THROW(siftImageTileOwnsLocalCoordinate(plan, 0, 0, std::nanf(""), 0.0F), RuntimeAssertError);
}

TEST(SiftDetectionRegion, MasksAreReadAtTheOffsetPosition) {
    Image ignored(8, 4, PixelFormat::Gray8);
    Image priority(8, 4, PixelFormat::Gray8);
    ignored.data()[2 * 8 + 5] = 255U;
    priority.data()[2 * 8 + 5] = 255U;
    const SiftDetectionRegion region{&ignored, 4, 1, &priority};
    EXPECT_FALSE(region.allows(1.9F, 1.2F));
    EXPECT_TRUE(region.prioritizes(1.9F, 1.2F));
    EXPECT_TRUE(region.allows(0.9F, 1.2F));
    EXPECT_FALSE(region.prioritizes(2.0F, 1.0F));
    const SiftDetectionRegion none;
    EXPECT_TRUE(none.allows(-5.0F, 1e9F));
    EXPECT_FALSE(none.prioritizes(-5.0F, 1e9F));
    // Outside the mask, negative, NaN, a non-binary pixel, a wrong format.
    EXPECT_THROW((void)region.allows(4.0F, 0.0F), RuntimeAssertError);
    EXPECT_THROW((void)region.prioritizes(0.0F, 3.0F), RuntimeAssertError);
    EXPECT_THROW((void)region.allows(-0.5F, 0.0F), RuntimeAssertError);
    EXPECT_THROW((void)region.allows(std::nanf(""), 0.0F), RuntimeAssertError);
    ignored.data()[0] = 128U;
    const SiftDetectionRegion non_binary{&ignored, 0, 0, nullptr};
    EXPECT_THROW((void)non_binary.allows(0.0F, 0.0F), RuntimeAssertError);
    const Image rgb(8, 4, PixelFormat::Rgb8);
    const SiftDetectionRegion wrong_format{nullptr, 0, 0, &rgb};
    EXPECT_THROW((void)wrong_format.prioritizes(0.0F, 0.0F), RuntimeAssertError);
}

TEST(SiftKeypointsDetector, ConfiguresOnceAndCapsPreallocationAtOneTile) {
    SiftDetectorConfig config;
    config.max_keypoints = 77;
    Fixture fixture(nullptr, config);
    EXPECT_EQ(fixture.log->configures, 1);
    EXPECT_EQ(fixture.log->config.max_keypoints, 77);
    EXPECT_EQ(fixture.detector.gpuApi(), GpuExecutionApi::Vulkan);
    EXPECT_EQ(fixture.detector.config().max_keypoints, 77);

    const Image small = grayPattern(4, 4);
    EXPECT_THROW(fixture.detector.detect(small), RuntimeAssertError);  // not preallocated
    EXPECT_THROW(fixture.detector.preallocate(0, 10), RuntimeAssertError);
    fixture.detector.preallocate(8000, 100);
    fixture.detector.preallocate(300, 200);
    ASSERT_EQ(fixture.log->preallocations.size(), 2U);
    EXPECT_EQ(fixture.log->preallocations[0], std::make_pair(std::size_t{3072}, std::size_t{100}));
    EXPECT_EQ(fixture.log->preallocations[1], std::make_pair(std::size_t{300}, std::size_t{200}));
    // One pixel beyond the requested maximum fails, even below a tile.
    const Image wide = grayPattern(301, 10);
    const Image tall = grayPattern(10, 201);
    EXPECT_THROW(fixture.detector.detect(wide), RuntimeAssertError);
    EXPECT_THROW(fixture.detector.detect(tall), RuntimeAssertError);
    EXPECT_TRUE(fixture.log->runs.empty());
}

TEST(SiftKeypointsDetector, RejectsInvalidApiAndUnbuiltBackEnds) {
    try {
        SiftKeypointsDetector detector(SiftDetectorConfig{}, static_cast<GpuExecutionApi>(2));
        FAIL() << "an invalid API was accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_NE(std::string(error.what()).find("SiftKeypointsDetector received an invalid GPU API"),
                  std::string::npos);
    }
    auto log = std::make_shared<FakeLog>();
    EXPECT_THROW(SiftKeypointsDetector(SiftDetectorConfig{}, static_cast<GpuExecutionApi>(2),
                                       std::make_unique<FakeBackend>(log, nullptr)),
                 RuntimeAssertError);
}

TEST(SiftKeypointsDetector, FailedConfigurePropagates) {
    class ThrowingBackend final : public SiftDetectorBackend {
    public:
        void configure(const SiftDetectorConfig&) override { throw std::runtime_error("no device"); }
        void preallocate(std::size_t, std::size_t) override {}
        SiftDetectionResult run(const Image&, SiftDetectionRegion) override { return {}; }
    };
    EXPECT_THROW(SiftKeypointsDetector(SiftDetectorConfig{}, GpuExecutionApi::Cuda, std::make_unique<ThrowingBackend>()),
                 std::runtime_error);
}

TEST(SiftKeypointsDetector, FailedPreallocationLeavesNoImageToRun) {
    // The back end fails to grow its workspace; the detector must not hand
    // it an image of the new, larger size as if it had.
    class FailingGrowth final : public SiftDetectorBackend {
    public:
        explicit FailingGrowth(int& runs) : runs_(runs) {}
        void configure(const SiftDetectorConfig&) override {}
        void preallocate(std::size_t max_width, std::size_t) override {
            if (max_width > 100U) {
                throw std::runtime_error("out of device memory");
            }
        }
        SiftDetectionResult run(const Image&, SiftDetectionRegion) override {
            ++runs_;
            return {};
        }

    private:
        int& runs_;
    };
    int runs = 0;
    SiftKeypointsDetector detector(SiftDetectorConfig{}, GpuExecutionApi::Cuda, std::make_unique<FailingGrowth>(runs));
    detector.preallocate(100, 100);
    EXPECT_THROW(detector.preallocate(200, 200), std::runtime_error);
    const Image image = grayPattern(150, 150);
    EXPECT_THROW(detector.detect(image), RuntimeAssertError);
    EXPECT_EQ(runs, 0);
    detector.preallocate(100, 100);
    const Image fits = grayPattern(100, 100);
    detector.detect(fits);
    EXPECT_EQ(runs, 1);
}

TEST(SiftKeypointsDetector, WholeImageGoesToTheBackEndUnchanged) {
    // Order, limit and priority of a whole image are the back end's.
    Fixture fixture([](const Image&, const SiftDetectionRegion&) {
        return std::vector<SiftKeypoint>{keypointAt(5.0F, 5.0F, 1), keypointAt(1.0F, 2.0F, 2)};
    });
    fixture.detector.preallocate(3072, 3072);
    const Image image = grayPattern(3072, 3072);
    const Image ignored(3072, 3072, PixelFormat::Gray8);
    const Image priority(3072, 3072, PixelFormat::Gray8);
    const SiftDetectionResult result = fixture.detector.detect(image, &ignored, &priority);
    ASSERT_EQ(fixture.log->runs.size(), 1U);
    const FakeRun& run = fixture.log->runs[0];
    EXPECT_EQ(run.width, 3072U);
    EXPECT_EQ(run.region.ignored, &ignored);
    EXPECT_EQ(run.region.priority_membership, &priority);
    EXPECT_EQ(run.region.offset_x, 0U);
    ASSERT_EQ(result.first.size(), 2U);
    EXPECT_EQ(result.first[0].octave, 1);
    expectRowsMatchKeypoints(result);
    const SiftDetectionStats& stats = fixture.detector.lastDetectionStats();
    EXPECT_EQ(stats.tile_count, 1U);
    EXPECT_EQ(stats.tile_keypoints_detected, 2U);
    EXPECT_EQ(stats.merged_keypoints_before_limit, 2U);
    EXPECT_EQ(stats.overlap_keypoints_rejected, 0U);
    EXPECT_EQ(stats.post_merge_limit_keypoints_rejected, 0U);
}

TEST(SiftKeypointsDetector, TwoTilesDropWhatTheNeighbourOwns) {
    // 3073 x 1000: columns {0, 1665} and {1409, 1664}.
    Fixture fixture([](const Image&, const SiftDetectionRegion& region) {
        if (region.offset_x == 0U) {
            return std::vector<SiftKeypoint>{keypointAt(10.0F, 10.0F, 1), keypointAt(1536.9F, 20.0F, 2),
                                             keypointAt(1537.0F, 30.0F, 3)};
        }
        return std::vector<SiftKeypoint>{keypointAt(127.9F, 40.0F, 4), keypointAt(128.0F, 50.0F, 5),
                                         keypointAt(1663.5F, 999.0F, 6)};
    });
    fixture.detector.preallocate(4000, 1000);
    const Image image = grayPattern(3073, 1000);
    const SiftDetectionResult result = fixture.detector.detect(image);

    ASSERT_EQ(fixture.log->runs.size(), 2U);
    const FakeRun& left = fixture.log->runs[0];
    const FakeRun& right = fixture.log->runs[1];
    EXPECT_EQ(left.width, 1665U);
    EXPECT_EQ(left.height, 1000U);
    EXPECT_EQ(right.width, 1664U);
    EXPECT_EQ(right.region.offset_x, 1409U);
    EXPECT_EQ(right.region.offset_y, 0U);
    // The tile copies hold the image's pixels.
    EXPECT_EQ(left.first_pixel, image.data()[0]);
    EXPECT_EQ(left.last_pixel, image.data()[999U * 3073U + 1664U]);
    EXPECT_EQ(right.first_pixel, image.data()[1409U]);
    EXPECT_EQ(right.last_pixel, image.data()[999U * 3073U + 3072U]);

    ASSERT_EQ(result.first.size(), 4U);
    EXPECT_EQ(result.first[0].octave, 1);
    EXPECT_EQ(result.first[1].octave, 2);
    EXPECT_EQ(result.first[2].octave, 5);
    EXPECT_FLOAT_EQ(result.first[2].x, 1409.0F + 128.0F);
    EXPECT_EQ(result.first[3].octave, 6);
    EXPECT_FLOAT_EQ(result.first[3].x, 1409.0F + 1663.5F);
    EXPECT_FLOAT_EQ(result.first[3].y, 999.0F);
    expectRowsMatchKeypoints(result);
    const SiftDetectionStats& stats = fixture.detector.lastDetectionStats();
    EXPECT_EQ(stats.tile_count, 2U);
    EXPECT_EQ(stats.tile_keypoints_detected, 6U);
    EXPECT_EQ(stats.overlap_keypoints_rejected, 2U);
    EXPECT_EQ(stats.merged_keypoints_before_limit, 4U);
    EXPECT_EQ(stats.post_merge_limit_keypoints_rejected, 0U);
}

TEST(SiftKeypointsDetector, TilesRunRowByRowWithTheirOffsets) {
    Fixture fixture(nullptr);
    fixture.detector.preallocate(3073, 3073);
    const SiftDetectionResult result = fixture.detector.detect(grayPattern(3073, 3073));
    EXPECT_TRUE(result.first.empty());
    ASSERT_EQ(fixture.log->runs.size(), 4U);
    const std::pair<std::size_t, std::size_t> offsets[] = {{0, 0}, {1409, 0}, {0, 1409}, {1409, 1409}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fixture.log->runs[i].region.offset_x, offsets[i].first) << i;
        EXPECT_EQ(fixture.log->runs[i].region.offset_y, offsets[i].second) << i;
    }
    EXPECT_EQ(fixture.detector.lastDetectionStats().tile_count, 4U);
}

TEST(SiftKeypointsDetector, MergedCountAtTheLimitIsNotCut) {
    SiftDetectorConfig config;
    config.max_keypoints = 5;
    Fixture fixture(
        [](const Image&, const SiftDetectionRegion& region) {
            if (region.offset_x == 0U) {
                return std::vector<SiftKeypoint>{keypointAt(900.0F, 1.0F, 1, 1.0F), keypointAt(10.0F, 1.0F, 2, 1.0F),
                                                 keypointAt(500.0F, 1.0F, 3, 9.0F)};
            }
            return std::vector<SiftKeypoint>{keypointAt(1000.0F, 1.0F, 4), keypointAt(200.0F, 1.0F, 5)};
        },
        config);
    fixture.detector.preallocate(3073, 1000);
    const SiftDetectionResult result = fixture.detector.detect(grayPattern(3073, 1000));
    ASSERT_EQ(result.first.size(), 5U);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(result.first[i].octave, static_cast<std::int32_t>(i + 1U));  // tile order, back-end order
    }
    EXPECT_EQ(fixture.detector.lastDetectionStats().post_merge_limit_keypoints_rejected, 0U);
}

TEST(SiftKeypointsDetector, CutKeepsPriorityKeypointsFirst) {
    SiftDetectorConfig config;
    config.max_keypoints = 5;
    // Five keypoints per tile, all owned; the right tile's first three lie
    // on priority pixels.
    Fixture fixture(
        [](const Image&, const SiftDetectionRegion& region) {
            std::vector<SiftKeypoint> keypoints;
            const std::int32_t base = region.offset_x == 0U ? 0 : 10;
            for (std::int32_t i = 0; i < 5; ++i) {
                keypoints.push_back(keypointAt(300.0F + 200.0F * static_cast<float>(i), 100.0F + 150.0F * i,
                                               base + i, 1.0F + static_cast<float>(i)));
            }
            return keypoints;
        },
        config);
    fixture.detector.preallocate(3073, 1000);
    Image priority(3073, 1000, PixelFormat::Gray8);
    for (std::int32_t i = 0; i < 3; ++i) {
        const std::size_t x = 1409U + 300U + 200U * static_cast<std::size_t>(i);
        const std::size_t y = 100U + 150U * static_cast<std::size_t>(i);
        priority.data()[y * 3073U + x] = 255U;
    }
    const SiftDetectionResult result = fixture.detector.detect(grayPattern(3073, 1000), nullptr, &priority);
    ASSERT_EQ(result.first.size(), 5U);
    EXPECT_EQ(result.first[0].octave, 10);
    EXPECT_EQ(result.first[1].octave, 11);
    EXPECT_EQ(result.first[2].octave, 12);
    for (std::size_t i = 3; i < 5; ++i) {
        EXPECT_TRUE(result.first[i].octave < 5 || result.first[i].octave > 12) << result.first[i].octave;
    }
    expectRowsMatchKeypoints(result);
    const SiftDetectionStats& stats = fixture.detector.lastDetectionStats();
    EXPECT_EQ(stats.merged_keypoints_before_limit, 10U);
    EXPECT_EQ(stats.post_merge_limit_keypoints_rejected, 5U);

    // A non-binary priority pixel under a merged keypoint fails the cut.
    priority.data()[100U * 3073U + 300U] = 128U;
    const Image again = grayPattern(3073, 1000);
    EXPECT_THROW(fixture.detector.detect(again, nullptr, &priority), RuntimeAssertError);
}

TEST(SiftKeypointsDetector, PriorityMaskIsCheckedBeforeAnyBackEndCall) {
    Fixture fixture(nullptr);
    fixture.detector.preallocate(4000, 1000);
    const Image image = grayPattern(3073, 1000);
    const Image smaller(3072, 1000, PixelFormat::Gray8);
    const Image rgb(3073, 1000, PixelFormat::Rgb8);
    EXPECT_THROW(fixture.detector.detect(image, nullptr, &smaller), RuntimeAssertError);
    EXPECT_THROW(fixture.detector.detect(image, nullptr, &rgb), RuntimeAssertError);
    EXPECT_TRUE(fixture.log->runs.empty());
}

TEST(SiftKeypointsDetector, TileAboveItsLimitIsABackEndFault) {
    SiftDetectorConfig config;
    config.max_keypoints = 2;
    Fixture fixture(
        [](const Image&, const SiftDetectionRegion&) {
            return std::vector<SiftKeypoint>{keypointAt(300.0F, 1.0F, 1), keypointAt(400.0F, 1.0F, 2),
                                             keypointAt(500.0F, 1.0F, 3)};
        },
        config);
    fixture.detector.preallocate(3073, 1000);
    const Image image = grayPattern(3073, 1000);
    EXPECT_THROW(fixture.detector.detect(image), RuntimeAssertError);
}

TEST(SiftKeypointsDetector, MovedFromDetectorHoldsNothing) {
    Fixture fixture(nullptr);
    SiftKeypointsDetector moved(std::move(fixture.detector));
    moved.preallocate(10, 10);
    EXPECT_EQ(fixture.log->preallocations.size(), 1U);
    EXPECT_THROW(fixture.detector.preallocate(10, 10), RuntimeAssertError);
}

}  // namespace
}  // namespace kestrivan::algorithms
