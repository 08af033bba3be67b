#pragma once

// Diagnostic stage captures of the SIFT back ends. An observer, supplied by
// the caller through the detector configuration, receives host copies of
// intermediate buffers named after the pipeline stages ("070_flags",
// "140_oriented", "180_batch", ...) and may ask the orientation and
// descriptor stages to be replayed on frozen inputs. Captures never change
// results: replays restore the device buffers of the normal pass.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrivan::algorithms {

struct SiftStageCaptureEvent {
    std::string_view stage;
    std::int32_t width = 0;  // extent of the current run's image (octave 0)
    std::int32_t height = 0;
    std::int32_t octave = -1;  // -1 and -1 for whole-image captures
    std::int32_t level = -1;
    std::uint64_t row_bytes = 0;
    bool input_capture = false;  // flags, gradients and replay inputs
    const std::byte* data = nullptr;
    std::uint64_t bytes = 0;  // a multiple of row_bytes
    // 0 for the normal pass, 1 .. fixed_input_repetitions for replays, -1
    // for the pass after the device buffers were restored.
    std::int32_t repetition = 0;
};

[[nodiscard]] constexpr bool validSiftHistogramReplaySchedule(std::int32_t schedule) noexcept {
    return schedule >= 0 && schedule <= 2;
}

struct SiftStageObserver {
    static constexpr std::uint64_t kMaximumCaptureBytes = 64ULL * 1024ULL * 1024ULL;
    static constexpr std::int32_t kMaximumFixedInputRepetitions = 16;

    std::uint64_t maximum_capture_bytes = kMaximumCaptureBytes;  // 1 .. kMaximumCaptureBytes
    std::int32_t fixed_input_repetitions = 0;                    // 0 .. 16
    std::int32_t histogram_schedule = 0;                         // schedule of the replays
    // Runs synchronously on the back end's thread, inside the run.
    std::function<void(const SiftStageCaptureEvent&)> callback;
};

// What a capture needs of a device buffer: its allocated size and a
// synchronous copy to the host. Each back end wraps its own buffer type
// (a CUDA allocation, a Vulkan buffer) in one of these.
struct SiftCaptureDeviceSource {
    std::size_t allocated_bytes = 0;
    std::function<void(std::size_t device_offset, std::byte* host, std::size_t bytes)> copy_to_host;
};

// A back end's capture state, rebuilt at each preallocation. Without an
// observer, or with one whose callback is empty, every operation but the
// accessors is a no-op or a failed check, and no memory is held.
class SiftStageCapture {
public:
    SiftStageCapture() = default;
    // Validates the observer's limits and sizes the host areas:
    // maximum_capture_bytes each for the download and the packing area, and
    // as much again for the frozen copy when replays are asked for.
    SiftStageCapture(const SiftStageObserver* observer, std::int32_t width, std::int32_t height);

    [[nodiscard]] bool enabled() const noexcept { return observer_ != nullptr && static_cast<bool>(observer_->callback); }
    [[nodiscard]] std::int32_t repetitions() const noexcept { return enabled() ? observer_->fixed_input_repetitions : 0; }
    [[nodiscard]] std::int32_t histogramSchedule() const noexcept { return enabled() ? observer_->histogram_schedule : 0; }

    // The run's image extent, set at the start of each run.
    void setExtent(std::int32_t width, std::int32_t height) noexcept {
        width_ = width;
        height_ = height;
    }
    [[nodiscard]] std::int32_t width() const noexcept { return width_; }
    [[nodiscard]] std::int32_t height() const noexcept { return height_; }

    // Whole rows within the observer's limit.
    void validate(std::size_t bytes, std::size_t row_bytes) const;

    // Copies `bytes` from the device source at `device_offset` into the
    // download area and hands them to the observer. Nothing happens when the
    // capture is disabled.
    void download(std::string_view stage, std::int32_t octave, std::int32_t level,
                  const SiftCaptureDeviceSource& source, std::size_t device_offset, std::size_t bytes,
                  std::size_t row_bytes, bool input_capture, std::int32_t repetition);

    // The first `bytes` of the download area, for stages that assemble a
    // capture from several device reads.
    std::span<std::byte> downloadArea(std::size_t bytes);
    // The packing area for `count` host-built rows of `row_bytes` each.
    std::span<std::byte> rows(std::size_t count, std::size_t row_bytes);
    // Hands host data (a packed area, a host copy of records) to the
    // observer after the same validation as a download.
    void publish(std::string_view stage, std::int32_t octave, std::int32_t level, std::span<const std::byte> data,
                 std::size_t row_bytes, bool input_capture, std::int32_t repetition) const;

    // Keeps the first `bytes` of the last download, so a replayed stage can
    // be reset to the normal pass; frozen() reads them back.
    void freeze(std::span<const std::byte> bytes);
    [[nodiscard]] std::span<const std::byte> frozen() const noexcept { return frozen_; }
    [[nodiscard]] std::span<const std::byte> downloaded() const noexcept { return download_; }

private:
    const SiftStageObserver* observer_ = nullptr;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::vector<std::byte> download_;
    std::vector<std::byte> packed_;
    std::vector<std::byte> frozen_;
};

}  // namespace kestrivan::algorithms
