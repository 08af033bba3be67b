#pragma once

// Video reading as the rest of the system sees it: is video decoding possible
// here, what does a file hold, and frames at exact timestamps, at a regular
// rate or for playback. Every operation goes through the GStreamer backend.
//
// Timestamps are integer counts of time_base_numerator / time_base_denominator
// seconds; the backend always uses 1 / 1000000000 (nanoseconds).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/image/image.h"

namespace kestrivan::io {

struct VideoStreamInfo {
    std::int32_t stream_index = 0;
    // Identifier the backend gives the stream; a later decode reports it again.
    std::string backend_stream_id;
    std::string title;
    std::string codec;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t time_base_numerator = 0;
    std::int32_t time_base_denominator = 0;
    double frame_rate = 0.0;
    // Estimate from duration × frame rate, not a count of decoded frames.
    std::int64_t frame_count = 0;
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<double> focal_length_mm;
    std::optional<double> focal_length_35mm_equivalent;
};

struct VideoInfo {
    double duration_seconds = 0.0;
    std::uint64_t file_size_bytes = 0;
    std::string backend;
    std::vector<VideoStreamInfo> video_streams;
};

struct DecodedVideoFrame {
    std::int32_t stream_index = 0;
    // 1, 2, ... from the start of the stream; 0 when decoding began later.
    std::uint64_t source_frame_number = 0;
    std::int64_t pts = 0;
    std::int32_t time_base_numerator = 1;
    std::int32_t time_base_denominator = 1000000000;
    base::image::Image image;
};

struct VideoDecodeStats {
    std::string backend;
    std::string backend_stream_id;
    std::uint64_t decoded_frames = 0;
    std::uint64_t emitted_frames = 0;
    double elapsed_seconds = 0.0;
    double callback_seconds = 0.0;
};

using VideoFrameCallback = std::function<void(DecodedVideoFrame&&)>;
// Answers true when the operation must stop; an empty one never cancels.
using VideoCancelCallback = std::function<bool()>;

// Never throws.
bool systemVideoBackendAvailable() noexcept;
// "system_gstreamer" or "unavailable".
std::string systemVideoBackendName();

VideoInfo probeVideo(const std::filesystem::path& path);

// ordered_pts must be strictly increasing and hold timestamps exactly as an
// earlier decode of the same stream reported them; there is no tolerance.
VideoDecodeStats decodeVideoFramesAtPts(const std::filesystem::path& path,
                                        std::int32_t stream_index,
                                        const std::vector<std::int64_t>& ordered_pts,
                                        base::image::PixelFormat output_format,
                                        const VideoFrameCallback& callback,
                                        const VideoCancelCallback& cancel = {});

// For each slot k / frames_per_second, the first frame at most half a slot
// before it; never two frames for one slot.
VideoDecodeStats decodeVideoFramesAtRate(const std::filesystem::path& path,
                                         std::int32_t stream_index,
                                         double frames_per_second,
                                         std::uint64_t side_divisor,
                                         base::image::PixelFormat output_format,
                                         const VideoFrameCallback& callback,
                                         const VideoCancelCallback& cancel = {});

// Every frame from start_seconds on, in Rgb8.
VideoDecodeStats decodeVideoFramesForPlayback(const std::filesystem::path& path,
                                              std::int32_t stream_index,
                                              double start_seconds,
                                              std::uint64_t side_divisor,
                                              const VideoFrameCallback& callback,
                                              const VideoCancelCallback& cancel = {});

// One cleaned, case-insensitively unique display name per title, in order.
std::vector<std::string> videoStreamDisplayNames(const std::vector<std::string>& titles);

}  // namespace kestrivan::io
