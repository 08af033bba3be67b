#include "algorithms/keypoints_detector/sift_stage_observer.h"

#include <algorithm>
#include <stdexcept>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

SiftStageCapture::SiftStageCapture(const SiftStageObserver* observer, std::int32_t width, std::int32_t height)
    : observer_(observer), width_(width), height_(height) {
    if (!enabled()) {
        return;
    }
    RASSERT(observer_->maximum_capture_bytes > 0U &&
                observer_->maximum_capture_bytes <= SiftStageObserver::kMaximumCaptureBytes &&
                observer_->fixed_input_repetitions >= 0 &&
                observer_->fixed_input_repetitions <= SiftStageObserver::kMaximumFixedInputRepetitions,
            observer_->maximum_capture_bytes, observer_->fixed_input_repetitions);
    RASSERT(validSiftHistogramReplaySchedule(observer_->histogram_schedule), observer_->histogram_schedule);
    const auto capacity = static_cast<std::size_t>(observer_->maximum_capture_bytes);
    download_.assign(capacity, std::byte{0});
    packed_.assign(capacity, std::byte{0});
    if (observer_->fixed_input_repetitions > 0) {
        frozen_.assign(capacity, std::byte{0});
    }
}

void SiftStageCapture::validate(std::size_t bytes, std::size_t row_bytes) const {
    RASSERT(enabled(), bytes, row_bytes);
    RASSERT(row_bytes > 0U && bytes % row_bytes == 0U && bytes <= observer_->maximum_capture_bytes, bytes, row_bytes,
            observer_->maximum_capture_bytes);
}

void SiftStageCapture::download(std::string_view stage, std::int32_t octave, std::int32_t level,
                                const SiftCaptureDeviceSource& source, std::size_t device_offset, std::size_t bytes,
                                std::size_t row_bytes, bool input_capture, std::int32_t repetition) {
    if (!enabled()) {
        return;
    }
    if (device_offset > source.allocated_bytes || bytes > source.allocated_bytes - device_offset) {
        throw std::runtime_error("SIFT diagnostic device extent");
    }
    validate(bytes, row_bytes);
    RASSERT(enabled() && bytes <= download_.size(), bytes, download_.size());
    if (bytes > 0U) {
        RASSERT(static_cast<bool>(source.copy_to_host), stage);
        source.copy_to_host(device_offset, download_.data(), bytes);
    }
    publish(stage, octave, level, std::span<const std::byte>(download_.data(), bytes), row_bytes, input_capture,
            repetition);
}

std::span<std::byte> SiftStageCapture::downloadArea(std::size_t bytes) {
    RASSERT(enabled() && bytes <= download_.size(), bytes, download_.size());
    return {download_.data(), bytes};
}

std::span<std::byte> SiftStageCapture::rows(std::size_t count, std::size_t row_bytes) {
    RASSERT(row_bytes > 0U && count <= packed_.size() / row_bytes, count, row_bytes, packed_.size());
    return {packed_.data(), count * row_bytes};
}

void SiftStageCapture::publish(std::string_view stage, std::int32_t octave, std::int32_t level,
                               std::span<const std::byte> data, std::size_t row_bytes, bool input_capture,
                               std::int32_t repetition) const {
    validate(data.size(), row_bytes);
    SiftStageCaptureEvent event;
    event.stage = stage;
    event.width = width_;
    event.height = height_;
    event.octave = octave;
    event.level = level;
    event.row_bytes = row_bytes;
    event.input_capture = input_capture;
    event.data = data.data();
    event.bytes = data.size();
    event.repetition = repetition;
    observer_->callback(event);
}

void SiftStageCapture::freeze(std::span<const std::byte> bytes) {
    RASSERT(repetitions() > 0 && bytes.size() <= frozen_.size(), repetitions(), bytes.size(), frozen_.size());
    std::copy(bytes.begin(), bytes.end(), frozen_.begin());
}

}  // namespace kestrivan::algorithms
