#pragma once

// The one place that reads video through GStreamer: process-wide
// initialisation, availability, discoverer probe and one decode pipeline per
// request (uridecodebin3 -> videoconvert -> videoscale -> appsink). Only the
// public video operations include this header.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/image/image.h"
#include "io/video_io.h"

typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstSample GstSample;
typedef struct _GstMessage GstMessage;

namespace kestrivan::io::detail {

inline constexpr const char* kSystemVideoBackendName = "system_gstreamer";
inline constexpr const char* kUnavailableVideoBackendName = "unavailable";

// Consecutive empty 100 ms sample polls tolerated without end of stream.
inline constexpr std::uint64_t kMaximumSilentPolls = 300;

// Never throws; looks the elements up again on every call.
bool systemVideoBackendAvailable() noexcept;
std::string systemVideoBackendName();

// Initialises GStreamer once per process; a failure throws and the next call
// tries again.
void ensureGstreamerInitialised();

VideoInfo probeSystemVideo(const std::filesystem::path& path);

// Returns true to continue, false to stop.
using VideoFrameConsumer = std::function<bool(DecodedVideoFrame&&)>;

VideoDecodeStats decodeSystemVideoFrames(const std::filesystem::path& path,
                                         std::int32_t stream_index,
                                         std::uint64_t side_divisor,
                                         base::image::PixelFormat output_format,
                                         const VideoFrameConsumer& consumer,
                                         double start_seconds,
                                         const std::function<bool()>& cancel);

// Whether a video decoder exists for "h264", "hevc" or "mjpeg".
bool decoderFactoryAvailable(const std::string& codec);

// Shared between one decode request and the signal handlers of its source.
struct StreamSelection;

// Owns one prerolled, playing pipeline; releasing stops it (NULL state),
// disconnects the handlers and drops every reference.
class SystemVideoPipeline {
public:
    SystemVideoPipeline() = default;
    SystemVideoPipeline(const SystemVideoPipeline&) = delete;
    SystemVideoPipeline& operator=(const SystemVideoPipeline&) = delete;
    SystemVideoPipeline(SystemVideoPipeline&& other) noexcept;
    SystemVideoPipeline& operator=(SystemVideoPipeline&& other) noexcept;
    ~SystemVideoPipeline();

    void release() noexcept;

    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;
    GstBus* bus = nullptr;
    std::string expected_stream_id;
    StreamSelection* selection = nullptr;
    GstElement* source = nullptr;
    unsigned long select_handler = 0;
    unsigned long pad_handler = 0;
};

SystemVideoPipeline openPipeline(const std::filesystem::path& path,
                                 std::int32_t stream_index,
                                 const std::string& expected_stream_id,
                                 std::uint64_t width,
                                 std::uint64_t height,
                                 base::image::PixelFormat output_format,
                                 double start_seconds);

// Prerolls given up as stalled and retried since the process started (a
// decode request makes up to four attempts; the last waits the full preroll
// timeout).
std::uint64_t prerollStallCount() noexcept;

// Copies one converted sample into a packed image of the given format.
base::image::Image copyConvertedFrame(GstSample* sample, base::image::PixelFormat output_format);

std::string gstreamerErrorText(GstMessage* message);

}  // namespace kestrivan::io::detail
