#include "io/video_io.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/rassert/rassert.h"
#include "io/system_video_backend_gstreamer.h"

namespace kestrivan::io {

using base::image::PixelFormat;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool supportedOutput(PixelFormat format) {
    return format == PixelFormat::Gray8 || format == PixelFormat::Rgb8;
}

// Runs the callback and adds its wall time to the statistics.
void timedCall(const VideoFrameCallback& callback, DecodedVideoFrame&& frame, double& callbackSeconds) {
    const auto start = Clock::now();
    callback(std::move(frame));
    callbackSeconds += secondsSince(start);
}

std::string cleanTitle(std::string_view title) {
    std::string cleaned;
    std::string word;
    const auto flush = [&]() {
        if (!word.empty()) {
            if (!cleaned.empty()) {
                cleaned += ' ';
            }
            cleaned += word;
            word.clear();
        }
    };
    for (const char c : title) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ' || (byte >= 9U && byte <= 13U)) {
            flush();
        } else if (byte < 32U || byte == 127U) {
            continue;
        } else {
            word += c;
        }
    }
    flush();
    return cleaned;
}

std::string lowerAscii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

}  // namespace

bool systemVideoBackendAvailable() noexcept {
    return detail::systemVideoBackendAvailable();
}

std::string systemVideoBackendName() {
    return detail::systemVideoBackendName();
}

VideoInfo probeVideo(const std::filesystem::path& path) {
    RASSERT(!path.empty());
    RASSERT(detail::systemVideoBackendAvailable(), path);

    VideoInfo info = detail::probeSystemVideo(path);
    RASSERT(!info.video_streams.empty(), path, info.backend);

    std::vector<std::string> backendStreamIds;
    for (std::size_t ordinal = 0; ordinal < info.video_streams.size(); ++ordinal) {
        const VideoStreamInfo& stream = info.video_streams[ordinal];
        const bool focalValid =
            !stream.focal_length_mm || (std::isfinite(*stream.focal_length_mm) && *stream.focal_length_mm > 0.0);
        const bool focal35Valid = !stream.focal_length_35mm_equivalent ||
                                  (std::isfinite(*stream.focal_length_35mm_equivalent) &&
                                   *stream.focal_length_35mm_equivalent > 0.0);
        RASSERT(stream.stream_index == static_cast<std::int32_t>(ordinal) && !stream.backend_stream_id.empty() &&
                    stream.width > 0U && stream.height > 0U && stream.time_base_numerator > 0 &&
                    stream.time_base_denominator > 0 && focalValid && focal35Valid,
                ordinal, stream.stream_index, stream.backend_stream_id, stream.width, stream.height,
                stream.time_base_numerator, stream.time_base_denominator, focalValid, focal35Valid);
        RASSERT(std::find(backendStreamIds.begin(), backendStreamIds.end(), stream.backend_stream_id) ==
                    backendStreamIds.end(),
                ordinal, stream.backend_stream_id, info.backend);
        backendStreamIds.push_back(stream.backend_stream_id);
    }
    return info;
}

VideoDecodeStats decodeVideoFramesAtPts(const std::filesystem::path& path,
                                        std::int32_t stream_index,
                                        const std::vector<std::int64_t>& ordered_pts,
                                        PixelFormat output_format,
                                        const VideoFrameCallback& callback,
                                        const VideoCancelCallback& cancel) {
    const auto started = Clock::now();
    const bool callbackSet = static_cast<bool>(callback);
    const bool strictlyIncreasing =
        std::adjacent_find(ordered_pts.begin(), ordered_pts.end(), std::greater_equal<>()) == ordered_pts.end();
    RASSERT(!ordered_pts.empty() && strictlyIncreasing && callbackSet && supportedOutput(output_format),
            ordered_pts.size(), callbackSet, static_cast<int>(output_format));

    std::size_t requestedIndex = 0;
    double callbackSeconds = 0.0;
    VideoDecodeStats stats = detail::decodeSystemVideoFrames(
        path, stream_index, 1U, output_format,
        [&](DecodedVideoFrame&& frame) {
            if (requestedIndex >= ordered_pts.size()) {
                return false;
            }
            if (frame.pts < ordered_pts[requestedIndex]) {
                return true;
            }
            RASSERT(frame.pts == ordered_pts.at(requestedIndex), stream_index, requestedIndex, frame.pts,
                    ordered_pts.at(requestedIndex));
            timedCall(callback, std::move(frame), callbackSeconds);
            ++requestedIndex;
            return requestedIndex < ordered_pts.size();
        },
        0.0, cancel);

    if (!(cancel && cancel())) {
        RASSERT(requestedIndex == ordered_pts.size(), stream_index, requestedIndex, ordered_pts.size(), path);
    }
    stats.emitted_frames = requestedIndex;
    stats.callback_seconds = callbackSeconds;
    stats.elapsed_seconds = secondsSince(started);
    return stats;
}

VideoDecodeStats decodeVideoFramesAtRate(const std::filesystem::path& path,
                                         std::int32_t stream_index,
                                         double frames_per_second,
                                         std::uint64_t side_divisor,
                                         PixelFormat output_format,
                                         const VideoFrameCallback& callback,
                                         const VideoCancelCallback& cancel) {
    const auto started = Clock::now();
    const bool callbackSet = static_cast<bool>(callback);
    RASSERT(std::isfinite(frames_per_second) && frames_per_second > 0.0 && side_divisor > 0U && callbackSet &&
                supportedOutput(output_format),
            frames_per_second, side_divisor, callbackSet, static_cast<int>(output_format));

    const double slot = 1.0 / frames_per_second;
    double next = 0.0;
    std::int64_t lastDelivered = std::numeric_limits<std::int64_t>::min();
    std::uint64_t emitted = 0;
    double callbackSeconds = 0.0;
    VideoDecodeStats stats = detail::decodeSystemVideoFrames(
        path, stream_index, side_divisor, output_format,
        [&](DecodedVideoFrame&& frame) {
            RASSERT(frame.time_base_numerator > 0 && frame.time_base_denominator > 0, stream_index,
                    frame.time_base_numerator, frame.time_base_denominator);
            const double t = static_cast<double>(frame.pts) * static_cast<double>(frame.time_base_numerator) /
                                 static_cast<double>(frame.time_base_denominator) +
                             0.5 / frames_per_second;
            if (next > t || frame.pts == lastDelivered) {
                return !(cancel && cancel());
            }
            const std::int64_t pts = frame.pts;
            timedCall(callback, std::move(frame), callbackSeconds);
            ++emitted;
            lastDelivered = pts;
            while (t >= next) {
                next += slot;
            }
            return !(cancel && cancel());
        },
        0.0, cancel);

    stats.emitted_frames = emitted;
    stats.callback_seconds = callbackSeconds;
    stats.elapsed_seconds = secondsSince(started);
    return stats;
}

VideoDecodeStats decodeVideoFramesForPlayback(const std::filesystem::path& path,
                                              std::int32_t stream_index,
                                              double start_seconds,
                                              std::uint64_t side_divisor,
                                              const VideoFrameCallback& callback,
                                              const VideoCancelCallback& cancel) {
    const bool callbackSet = static_cast<bool>(callback);
    RASSERT(std::isfinite(start_seconds) && start_seconds >= 0.0 && side_divisor > 0U && static_cast<bool>(callback),
            start_seconds, side_divisor, callbackSet);

    std::uint64_t emitted = 0;
    double callbackSeconds = 0.0;
    VideoDecodeStats stats = detail::decodeSystemVideoFrames(
        path, stream_index, side_divisor, PixelFormat::Rgb8,
        [&](DecodedVideoFrame&& frame) {
            timedCall(callback, std::move(frame), callbackSeconds);
            ++emitted;
            return !(cancel && cancel());
        },
        start_seconds, cancel);

    stats.emitted_frames = emitted;
    stats.callback_seconds = callbackSeconds;
    return stats;
}

std::vector<std::string> videoStreamDisplayNames(const std::vector<std::string>& titles) {
    std::vector<std::string> names;
    std::vector<std::string> takenLower;
    names.reserve(titles.size());
    for (std::size_t position = 0; position < titles.size(); ++position) {
        std::string cleaned = cleanTitle(titles[position]);
        if (cleaned == "." || cleaned == "..") {
            cleaned.clear();
        }
        if (cleaned.empty()) {
            cleaned = "stream" + std::to_string(position);
        }
        const auto taken = [&takenLower](const std::string& candidate) {
            return std::find(takenLower.begin(), takenLower.end(), lowerAscii(candidate)) != takenLower.end();
        };
        std::string name = cleaned;
        for (std::uint64_t number = 2; taken(name); ++number) {
            name = cleaned + " (" + std::to_string(number) + ")";
        }
        takenLower.push_back(lowerAscii(name));
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace kestrivan::io
