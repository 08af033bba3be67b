#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_stage_observer.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::rassert::RuntimeAssertError;

struct Seen {
    std::string stage;
    SiftStageCaptureEvent event;
    std::vector<std::byte> data;
};

SiftStageObserver recordingObserver(std::vector<Seen>& seen, std::uint64_t capture_bytes, std::int32_t repetitions) {
    SiftStageObserver observer;
    observer.maximum_capture_bytes = capture_bytes;
    observer.fixed_input_repetitions = repetitions;
    observer.callback = [&seen](const SiftStageCaptureEvent& event) {
        seen.push_back({std::string(event.stage), event, std::vector<std::byte>(event.data, event.data + event.bytes)});
    };
    return observer;
}

// A device buffer stand-in: host bytes behind the capture's source record.
SiftCaptureDeviceSource sourceOver(const std::vector<std::byte>& device) {
    return {device.size(), [&device](std::size_t offset, std::byte* host, std::size_t bytes) {
                std::memcpy(host, device.data() + offset, bytes);
            }};
}

TEST(SiftStageCapture, DisabledCaptureHoldsNothingAndDownloadsNothing) {
    const SiftStageCapture none(nullptr, 10, 10);
    EXPECT_FALSE(none.enabled());
    EXPECT_EQ(none.repetitions(), 0);
    SiftStageObserver silent;  // no callback
    SiftStageCapture capture(&silent, 10, 10);
    EXPECT_FALSE(capture.enabled());
    EXPECT_TRUE(capture.downloaded().empty());
    EXPECT_TRUE(capture.frozen().empty());
    capture.download("070_flags", 0, 0, SiftCaptureDeviceSource{}, 0, 1000, 1, true, 0);  // no-op
}

TEST(SiftStageCapture, ObserverLimitsAreValidated) {
    std::vector<Seen> seen;
    const struct {
        std::uint64_t bytes;
        std::int32_t repetitions;
        std::int32_t schedule;
    } failures[] = {{0, 0, 0}, {SiftStageObserver::kMaximumCaptureBytes + 1U, 0, 0}, {16, -1, 0}, {16, 17, 0}, {16, 0, 3}};
    for (const auto& f : failures) {
        SiftStageObserver observer = recordingObserver(seen, f.bytes, f.repetitions);
        observer.histogram_schedule = f.schedule;
        EXPECT_THROW(SiftStageCapture(&observer, 1, 1), RuntimeAssertError) << f.bytes << " " << f.repetitions;
    }
    SiftStageObserver observer = recordingObserver(seen, 64, 16);
    observer.histogram_schedule = 1;
    const SiftStageCapture capture(&observer, 1, 1);
    EXPECT_EQ(capture.repetitions(), 16);
    EXPECT_EQ(capture.histogramSchedule(), 1);
    EXPECT_EQ(capture.frozen().size(), 64U);
    EXPECT_EQ(capture.downloaded().size(), 64U);
}

TEST(SiftStageCapture, DownloadHandsTheDeviceBytesToTheObserver) {
    std::vector<Seen> seen;
    const SiftStageObserver observer = recordingObserver(seen, 48, 0);
    SiftStageCapture capture(&observer, 3072, 3072);
    capture.setExtent(640, 480);
    std::vector<std::byte> device(40);
    for (std::size_t i = 0; i < device.size(); ++i) {
        device[i] = static_cast<std::byte>(i);
    }
    capture.download("090_candidates", 2, 1, sourceOver(device), 4, 24, 12, false, 0);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].stage, "090_candidates");
    EXPECT_EQ(seen[0].event.width, 640);
    EXPECT_EQ(seen[0].event.height, 480);
    EXPECT_EQ(seen[0].event.octave, 2);
    EXPECT_EQ(seen[0].event.level, 1);
    EXPECT_EQ(seen[0].event.row_bytes, 12U);
    EXPECT_FALSE(seen[0].event.input_capture);
    EXPECT_EQ(seen[0].event.repetition, 0);
    ASSERT_EQ(seen[0].data.size(), 24U);
    EXPECT_EQ(seen[0].data.front(), std::byte{4});
    EXPECT_EQ(seen[0].data.back(), std::byte{27});

    // Beyond the device buffer; partial rows; beyond the observer's limit.
    EXPECT_THROW(capture.download("x", 0, 0, sourceOver(device), 20, 24, 12, false, 0), std::runtime_error);
    EXPECT_THROW(capture.download("x", 0, 0, sourceOver(device), 0, 10, 12, false, 0), RuntimeAssertError);
    std::vector<std::byte> large(100);
    EXPECT_THROW(capture.download("x", 0, 0, sourceOver(large), 0, 60, 12, false, 0), RuntimeAssertError);
    EXPECT_EQ(seen.size(), 1U);
}

TEST(SiftStageCapture, HostRowsAndFrozenReplays) {
    std::vector<Seen> seen;
    const SiftStageObserver observer = recordingObserver(seen, 72, 2);
    SiftStageCapture capture(&observer, 8, 8);
    const std::span<std::byte> rows = capture.rows(2, 36);
    ASSERT_EQ(rows.size(), 72U);
    rows[0] = std::byte{7};
    capture.publish("140_oriented", 0, 1, rows, 36, false, -1);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].event.repetition, -1);
    EXPECT_EQ(seen[0].data[0], std::byte{7});
    EXPECT_THROW(capture.rows(3, 36), RuntimeAssertError);
    EXPECT_THROW(capture.rows(1, 0), RuntimeAssertError);

    const std::vector<std::byte> batch(40, std::byte{9});
    capture.freeze(batch);
    EXPECT_EQ(capture.frozen()[39], std::byte{9});
    EXPECT_THROW(capture.freeze(std::vector<std::byte>(73)), RuntimeAssertError);

    // Without replays there is nothing to freeze into.
    const SiftStageObserver plain = recordingObserver(seen, 72, 0);
    SiftStageCapture no_replays(&plain, 8, 8);
    EXPECT_THROW(no_replays.freeze(batch), RuntimeAssertError);
}

}  // namespace
}  // namespace kestrivan::algorithms
