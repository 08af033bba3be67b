// 1080p H.264 decoding to RGB frames: our pipeline (probe, uridecodebin3,
// videoconvert, videoscale, appsink, packed copies) against the plain
// GStreamer graph "filesrc ! decodebin ! videoconvert ! video/x-raw,format=RGB
// ! fakesink" on the same generated file. Both report frames per second.

#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "io/system_video_backend_gstreamer.h"
#include "io/video_io.h"

namespace {

namespace fs = std::filesystem;
using kestrivan::base::image::PixelFormat;

constexpr int kFrames = 150;

// Runs a launch description to end of stream; the element named "file"
// gets `location`. Returns the number of seconds it took.
double runToEos(const std::string& description, const fs::path& location) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        const std::string text = error != nullptr ? error->message : "parse failed";
        if (error != nullptr) {
            g_error_free(error);
        }
        throw std::runtime_error(text);
    }
    GstElement* file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
    g_object_set(file, "location", location.c_str(), nullptr);
    gst_object_unref(file);
    const auto start = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool eos = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message != nullptr) {
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!eos) {
        throw std::runtime_error("pipeline did not reach end of stream: " + description);
    }
    return seconds;
}

const fs::path& testVideo() {
    static const fs::path path = [] {
        kestrivan::io::detail::ensureGstreamerInitialised();
        const fs::path target =
            fs::temp_directory_path() / ("kestrivan_video_decode_bench_" + std::to_string(::getpid()) + ".mp4");
        runToEos("videotestsrc pattern=ball num-buffers=" + std::to_string(kFrames) +
                     " ! video/x-raw,width=1920,height=1080,framerate=30/1 ! "
                     "x264enc speed-preset=veryfast ! video/x-h264,profile=baseline ! mp4mux ! filesink name=file",
                 target);
        std::atexit([] { fs::remove(fs::temp_directory_path() / ("kestrivan_video_decode_bench_" +
                                                                   std::to_string(::getpid()) + ".mp4")); });
        return target;
    }();
    return path;
}

void BM_KestrivanDecodeRgb(benchmark::State& state) {
    const fs::path& path = testVideo();
    std::uint64_t frames = 0;
    for (auto _ : state) {
        const auto stats = kestrivan::io::decodeVideoFramesAtRate(
            path, 0, 1000.0, 1U, PixelFormat::Rgb8,
            [](kestrivan::io::DecodedVideoFrame&& frame) { benchmark::DoNotOptimize(frame.image.data()); });
        frames += stats.emitted_frames;
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KestrivanDecodeRgb)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_GstLaunchDecodeRgb(benchmark::State& state) {
    const fs::path& path = testVideo();
    std::uint64_t frames = 0;
    for (auto _ : state) {
        runToEos("filesrc name=file ! decodebin ! videoconvert ! video/x-raw,format=RGB ! fakesink", path);
        frames += kFrames;
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GstLaunchDecodeRgb)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
