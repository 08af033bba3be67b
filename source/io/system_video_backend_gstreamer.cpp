#include "io/system_video_backend_gstreamer.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <syncstream>
#include <system_error>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::io::detail {

using base::image::Image;
using base::image::PixelFormat;

struct StreamSelection {
    std::string expected_stream_id;
    GstElement* converter = nullptr;
    std::atomic<bool> selected{false};
    std::atomic<bool> linked{false};
    std::atomic<std::int32_t> pad_link_result{0};
};

namespace {

constexpr GstClockTime kStateWaitTimeout = 30 * GST_SECOND;
constexpr GstClockTime kDiscovererTimeout = 60 * GST_SECOND;
constexpr GstClockTime kPullTimeout = 100 * GST_MSECOND;
// A preroll that has not finished after this long has failed. Generous: on a
// busy machine a healthy small file can take many seconds.
constexpr GstClockTime kPrerollTimeout = 120 * GST_SECOND;
// Preroll is awaited in short steps so that a source that never offers its
// pad is noticed long before the preroll timeout.
constexpr GstClockTime kPrerollStep = 20 * GST_MSECOND;
// Far above the time a healthy preroll needs to offer its pad, even on a
// saturated machine; a stall costs this much before its retry.
constexpr double kDefaultPadStallSeconds = 10.0;
// Prerolls of one decode request: all but the last give up on a stall.
constexpr int kPrerollAttempts = 4;

std::atomic<std::uint64_t> gPrerollStalls{0};

// How long a preroll may go without the expected pad before it counts as
// stalled: KESTRIVAN_VIDEO_PAD_STALL_SECONDS (a positive number of seconds)
// replaces the default; read once.
std::chrono::nanoseconds padStallLimitFromEnvironment() {
    double seconds = kDefaultPadStallSeconds;
    if (const char* raw = std::getenv("KESTRIVAN_VIDEO_PAD_STALL_SECONDS"); raw != nullptr) {
        char* end = nullptr;
        const double parsed = std::strtod(raw, &end);
        if (end != raw && *end == '\0' && std::isfinite(parsed) && parsed > 0.0 && parsed <= 3600.0) {
            seconds = parsed;
        }
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

std::chrono::nanoseconds padStallLimit() {
    static const std::chrono::nanoseconds limit = padStallLimitFromEnvironment();
    return limit;
}

std::mutex gInitMutex;
bool gInitialised = false;

template <typename T>
struct GFreeDeleter {
    void operator()(T* value) const noexcept { g_free(value); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter<gchar>>;

struct GObjectDeleter {
    void operator()(gpointer value) const noexcept {
        if (value != nullptr) {
            g_object_unref(value);
        }
    }
};

struct GstObjectDeleter {
    void operator()(gpointer value) const noexcept {
        if (value != nullptr) {
            gst_object_unref(value);
        }
    }
};

struct MiniObjectDeleter {
    void operator()(gpointer value) const noexcept {
        if (value != nullptr) {
            gst_mini_object_unref(GST_MINI_OBJECT_CAST(value));
        }
    }
};

struct GErrorDeleter {
    void operator()(GError* error) const noexcept {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

std::string errorMessageOr(const GError* error, const char* fallback) {
    if (error != nullptr && error->message != nullptr) {
        return error->message;
    }
    return fallback;
}

bool elementFactoryExists(const char* name) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) {
        return false;
    }
    gst_object_unref(factory);
    return true;
}

// A value read as a double must be finite and > 0; otherwise the same tag
// read as an unsigned integer counts when non-zero.
void readPositiveFocal(const GstTagList* tags, const char* tag, std::optional<double>& target) {
    gdouble value = 0.0;
    if (gst_tag_list_get_double(tags, tag, &value) == TRUE && std::isfinite(value) && value > 0.0) {
        target = value;
        return;
    }
    guint integer = 0;
    if (gst_tag_list_get_uint(tags, tag, &integer) == TRUE && integer != 0U) {
        target = static_cast<double>(integer);
    }
}

void readNonEmptyString(const GstTagList* tags, const char* tag, std::optional<std::string>& target) {
    gchar* raw = nullptr;
    if (gst_tag_list_get_string(tags, tag, &raw) == TRUE) {
        GCharPtr owned(raw);
        if (owned != nullptr && owned.get()[0] != '\0') {
            target = std::string(owned.get());
        }
    }
}

void readCaptureTags(const GstTagList* tags, VideoStreamInfo& stream) {
    if (tags == nullptr) {
        return;
    }
    readNonEmptyString(tags, "device-manufacturer", stream.camera_make);
    readNonEmptyString(tags, "device-model", stream.camera_model);
    readPositiveFocal(tags, "capturing-focal-length", stream.focal_length_mm);
    readPositiveFocal(tags, "capturing-focal-length-35mm", stream.focal_length_35mm_equivalent);
}

std::string codecFromCaps(GstCaps* caps) {
    if (caps == nullptr || gst_caps_get_size(caps) == 0U) {
        return "unknown";
    }
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (structure == nullptr) {
        return "unknown";
    }
    const gchar* mediaType = gst_structure_get_name(structure);
    const std::string type = mediaType != nullptr ? mediaType : "";
    if (type == "video/x-h264") {
        return "h264";
    }
    if (type == "video/x-h265") {
        return "hevc";
    }
    if (type == "image/jpeg") {
        return "mjpeg";
    }
    GCharPtr description(gst_pb_utils_get_codec_description(caps));
    if (description != nullptr) {
        return description.get();
    }
    return type;
}

gint onSelectStream(GstElement* /*source*/, GstStreamCollection* /*collection*/, GstStream* stream, gpointer userData) {
    auto* selection = static_cast<StreamSelection*>(userData);
    if (selection == nullptr || stream == nullptr || selection->expected_stream_id.empty()) {
        return 0;
    }
    if ((gst_stream_get_stream_type(stream) & GST_STREAM_TYPE_VIDEO) == 0) {
        return 0;
    }
    const gchar* id = gst_stream_get_stream_id(stream);
    if (id == nullptr || selection->expected_stream_id != id) {
        return 0;
    }
    selection->selected.store(true, std::memory_order_release);
    return 1;
}

void onPadAdded(GstElement* /*source*/, GstPad* pad, gpointer userData) {
    auto* selection = static_cast<StreamSelection*>(userData);
    if (selection == nullptr || pad == nullptr || selection->converter == nullptr ||
        selection->expected_stream_id.empty()) {
        return;
    }
    GCharPtr id(gst_pad_get_stream_id(pad));
    if (id == nullptr || selection->expected_stream_id != id.get()) {
        return;
    }
    GstPad* converterSink = gst_element_get_static_pad(selection->converter, "sink");
    if (converterSink == nullptr) {
        selection->pad_link_result.store(GST_PAD_LINK_REFUSED, std::memory_order_release);
        return;
    }
    const GstPadLinkReturn code = gst_pad_link(pad, converterSink);
    gst_object_unref(converterSink);
    selection->pad_link_result.store(static_cast<std::int32_t>(code), std::memory_order_release);
    if (code == GST_PAD_LINK_OK || code == GST_PAD_LINK_WAS_LINKED) {
        selection->linked.store(true, std::memory_order_release);
    }
}

const char* gstFormatName(PixelFormat format) {
    return format == PixelFormat::Rgb8 ? "RGB" : "GRAY8";
}

struct PrerollOutcome {
    SystemVideoPipeline pipeline;
    bool stalled = false;
};

// Builds one pipeline and waits for preroll. With stall detection on, a
// source that has not offered the expected pad within the pad stall limit is
// reported as stalled instead of waiting out the full preroll timeout.
PrerollOutcome buildAndPreroll(const std::filesystem::path& path,
                               const std::string& expected_stream_id,
                               std::uint64_t width,
                               std::uint64_t height,
                               PixelFormat output_format,
                               bool detectStall) {
    PrerollOutcome outcome;
    SystemVideoPipeline& result = outcome.pipeline;
    result.expected_stream_id = expected_stream_id;

    GstElement* pipelineElement = gst_pipeline_new("kestrivan_video_pipeline");
    GstElement* sourceElement = gst_element_factory_make("uridecodebin3", "kestrivan_video_source");
    GstElement* converterElement = gst_element_factory_make("videoconvert", "kestrivan_video_convert");
    GstElement* scalerElement = gst_element_factory_make("videoscale", "kestrivan_video_scale");
    GstElement* sinkElement = gst_element_factory_make("appsink", "kestrivan_video_sink");
    if (pipelineElement != nullptr) {
        result.pipeline = GST_ELEMENT(gst_object_ref_sink(pipelineElement));
    }
    // Elements not yet in the bin are released here when a check fails.
    std::unique_ptr<GstElement, GstObjectDeleter> pendingSource(
        sourceElement != nullptr ? GST_ELEMENT(gst_object_ref_sink(sourceElement)) : nullptr);
    std::unique_ptr<GstElement, GstObjectDeleter> pendingConverter(
        converterElement != nullptr ? GST_ELEMENT(gst_object_ref_sink(converterElement)) : nullptr);
    std::unique_ptr<GstElement, GstObjectDeleter> pendingScaler(
        scalerElement != nullptr ? GST_ELEMENT(gst_object_ref_sink(scalerElement)) : nullptr);
    std::unique_ptr<GstElement, GstObjectDeleter> pendingSink(
        sinkElement != nullptr ? GST_ELEMENT(gst_object_ref_sink(sinkElement)) : nullptr);
    RASSERT(pipelineElement != nullptr && sourceElement != nullptr && converterElement != nullptr &&
                scalerElement != nullptr && sinkElement != nullptr,
            pipelineElement != nullptr, sourceElement != nullptr, converterElement != nullptr,
            scalerElement != nullptr, sinkElement != nullptr);

    std::unique_ptr<GstCaps, MiniObjectDeleter> caps(
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, gstFormatName(output_format), "width",
                            G_TYPE_INT, static_cast<gint>(width), "height", G_TYPE_INT, static_cast<gint>(height),
                            nullptr));
    RASSERT(caps != nullptr, width, height, gstFormatName(output_format));
    GstAppSink* appSink = GST_APP_SINK(sinkElement);
    gst_app_sink_set_caps(appSink, caps.get());
    gst_app_sink_set_max_buffers(appSink, 2);
    gst_app_sink_set_drop(appSink, FALSE);
    g_object_set(sinkElement, "sync", FALSE, "emit-signals", FALSE, nullptr);

    GCharPtr uri(gst_filename_to_uri(path.c_str(), nullptr));
    RASSERT(uri != nullptr, path);
    g_object_set(sourceElement, "uri", uri.get(), nullptr);

    for (auto* pending : {&pendingSource, &pendingConverter, &pendingScaler, &pendingSink}) {
        const bool added = gst_bin_add(GST_BIN(result.pipeline), pending->get()) == TRUE;
        RASSERT(added);
        // The bin holds its own reference now.
        pending->reset();
    }
    RASSERT(gst_element_link_many(converterElement, scalerElement, sinkElement, nullptr) == TRUE);

    result.sink = GST_ELEMENT(gst_object_ref(sinkElement));
    result.selection = new StreamSelection();
    result.selection->expected_stream_id = expected_stream_id;
    result.selection->converter = converterElement;
    result.source = sourceElement;
    result.select_handler =
        g_signal_connect_data(sourceElement, "select-stream", G_CALLBACK(onSelectStream), result.selection, nullptr,
                              static_cast<GConnectFlags>(0));
    result.pad_handler = g_signal_connect_data(sourceElement, "pad-added", G_CALLBACK(onPadAdded), result.selection,
                                               nullptr, static_cast<GConnectFlags>(0));
    const gulong selectHandler = result.select_handler;
    const gulong padHandler = result.pad_handler;
    RASSERT(selectHandler != 0U && padHandler != 0U);

    GstBus* rawBus = gst_element_get_bus(result.pipeline);
    RASSERT(rawBus != nullptr);
    result.bus = rawBus;

    const GstStateChangeReturn paused = gst_element_set_state(result.pipeline, GST_STATE_PAUSED);
    RASSERT(paused != GST_STATE_CHANGE_FAILURE);

    const auto waitStart = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds stallLimit = padStallLimit();
    GstStateChangeReturn waited = GST_STATE_CHANGE_ASYNC;
    GstClockTime waitedTotal = 0;
    while (true) {
        const GstClockTime step = detectStall ? kPrerollStep : kPrerollTimeout - waitedTotal;
        waited = gst_element_get_state(result.pipeline, nullptr, nullptr, step);
        waitedTotal += step;
        if (waited != GST_STATE_CHANGE_ASYNC || waitedTotal >= kPrerollTimeout) {
            break;
        }
        if (detectStall && !result.selection->linked.load(std::memory_order_acquire) &&
            std::chrono::steady_clock::now() - waitStart >= stallLimit) {
            outcome.stalled = true;
            return outcome;
        }
    }
    if (waited == GST_STATE_CHANGE_FAILURE) {
        std::unique_ptr<GstMessage, MiniObjectDeleter> message(gst_bus_pop_filtered(result.bus, GST_MESSAGE_ERROR));
        if (message != nullptr) {
            throw std::runtime_error(gstreamerErrorText(message.get()));
        }
        throw std::runtime_error("system GStreamer pipeline failed to preroll");
    }
    return outcome;
}

}  // namespace

std::uint64_t prerollStallCount() noexcept {
    return gPrerollStalls.load(std::memory_order_relaxed);
}

void ensureGstreamerInitialised() {
    const std::lock_guard<std::mutex> lock(gInitMutex);
    if (gInitialised) {
        return;
    }
    GError* rawError = nullptr;
    if (gst_init_check(nullptr, nullptr, &rawError) != TRUE) {
        GErrorPtr error(rawError);
        throw std::runtime_error(errorMessageOr(error.get(), "unknown GStreamer initialization failure"));
    }
    GErrorPtr ignored(rawError);
    gInitialised = true;
}

bool systemVideoBackendAvailable() noexcept {
    try {
        ensureGstreamerInitialised();
    } catch (...) {
        return false;
    }
    // Every factory is looked up (and released) even when one is missing.
    bool all = true;
    for (const char* name : {"uridecodebin3", "videoconvert", "videoscale", "appsink"}) {
        all = elementFactoryExists(name) && all;
    }
    return all;
}

std::string systemVideoBackendName() {
    return systemVideoBackendAvailable() ? kSystemVideoBackendName : kUnavailableVideoBackendName;
}

VideoInfo probeSystemVideo(const std::filesystem::path& path) {
    ensureGstreamerInitialised();

    GError* rawError = nullptr;
    std::unique_ptr<GstDiscoverer, GObjectDeleter> discoverer(gst_discoverer_new(kDiscovererTimeout, &rawError));
    if (discoverer == nullptr) {
        GErrorPtr error(rawError);
        throw std::runtime_error(errorMessageOr(error.get(), "failed to create GStreamer discoverer"));
    }
    GErrorPtr(rawError).reset();
    rawError = nullptr;

    GCharPtr uri(gst_filename_to_uri(path.c_str(), nullptr));
    RASSERT(uri != nullptr, path);

    std::unique_ptr<GstDiscovererInfo, GObjectDeleter> info(
        gst_discoverer_discover_uri(discoverer.get(), uri.get(), &rawError));
    GErrorPtr discoverError(rawError);
    if (info == nullptr) {
        throw std::runtime_error(errorMessageOr(discoverError.get(), "GStreamer could not inspect the media container"));
    }
    const GstDiscovererResult outcome = gst_discoverer_info_get_result(info.get());
    if (outcome != GST_DISCOVERER_OK && outcome != GST_DISCOVERER_MISSING_PLUGINS) {
        throw std::runtime_error(errorMessageOr(discoverError.get(), "GStreamer could not inspect the media container"));
    }
    discoverError.reset();

    VideoInfo result;
    result.backend = systemVideoBackendName();
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
    result.file_size_bytes = sizeError ? 0U : static_cast<std::uint64_t>(size);
    const GstClockTime duration = gst_discoverer_info_get_duration(info.get());
    if (duration != GST_CLOCK_TIME_NONE) {
        result.duration_seconds = static_cast<double>(duration) / 1e9;
    }

    const GstTagList* containerTags = gst_discoverer_info_get_tags(info.get());
    GList* streams = gst_discoverer_info_get_video_streams(info.get());
    std::unique_ptr<GList, void (*)(GList*)> streamList(streams, gst_discoverer_stream_info_list_free);
    std::int32_t ordinal = 0;
    for (GList* item = streams; item != nullptr; item = item->next, ++ordinal) {
        auto* streamInfo = static_cast<GstDiscovererStreamInfo*>(item->data);
        GstDiscovererVideoInfo* video =
            streamInfo != nullptr && GST_IS_DISCOVERER_VIDEO_INFO(streamInfo) ? GST_DISCOVERER_VIDEO_INFO(streamInfo)
                                                                              : nullptr;
        RASSERT(video != nullptr, ordinal, path);

        VideoStreamInfo stream;
        stream.stream_index = ordinal;
        const gchar* streamId = gst_discoverer_stream_info_get_stream_id(streamInfo);
        stream.backend_stream_id = streamId != nullptr ? streamId : "";

        const GstTagList* streamTags = gst_discoverer_stream_info_get_tags(streamInfo);
        if (streamTags != nullptr) {
            gchar* title = nullptr;
            if (gst_tag_list_get_string(streamTags, GST_TAG_TITLE, &title) == TRUE) {
                GCharPtr owned(title);
                stream.title = owned != nullptr ? owned.get() : "";
            }
        }

        std::unique_ptr<GstCaps, MiniObjectDeleter> caps(gst_discoverer_stream_info_get_caps(streamInfo));
        stream.codec = codecFromCaps(caps.get());

        readCaptureTags(containerTags, stream);
        readCaptureTags(streamTags, stream);

        stream.width = gst_discoverer_video_info_get_width(video);
        stream.height = gst_discoverer_video_info_get_height(video);
        stream.time_base_numerator = 1;
        stream.time_base_denominator = 1000000000;
        const guint rateNumerator = gst_discoverer_video_info_get_framerate_num(video);
        const guint rateDenominator = gst_discoverer_video_info_get_framerate_denom(video);
        stream.frame_rate =
            rateDenominator == 0U ? 0.0 : static_cast<double>(rateNumerator) / static_cast<double>(rateDenominator);
        if (result.duration_seconds > 0.0 && stream.frame_rate > 0.0) {
            stream.frame_count = std::llround(result.duration_seconds * stream.frame_rate);
        }
        result.video_streams.push_back(std::move(stream));
    }
    streamList.reset();
    RASSERT(!result.video_streams.empty(), path);
    return result;
}

bool decoderFactoryAvailable(const std::string& codec) {
    const char* mediaType = nullptr;
    if (codec == "h264") {
        mediaType = "video/x-h264";
    } else if (codec == "hevc") {
        mediaType = "video/x-h265";
    } else if (codec == "mjpeg") {
        mediaType = "image/jpeg";
    } else {
        return false;
    }
    ensureGstreamerInitialised();
    std::unique_ptr<GstCaps, MiniObjectDeleter> caps(gst_caps_new_empty_simple(mediaType));
    RASSERT(caps != nullptr, codec);
    GList* decoders = gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, GST_RANK_MARGINAL);
    GList* accepting = gst_element_factory_list_filter(decoders, caps.get(), GST_PAD_SINK, FALSE);
    const bool found = accepting != nullptr;
    gst_plugin_feature_list_free(accepting);
    gst_plugin_feature_list_free(decoders);
    return found;
}

SystemVideoPipeline::SystemVideoPipeline(SystemVideoPipeline&& other) noexcept
    : pipeline(std::exchange(other.pipeline, nullptr)),
      sink(std::exchange(other.sink, nullptr)),
      bus(std::exchange(other.bus, nullptr)),
      expected_stream_id(std::move(other.expected_stream_id)),
      selection(std::exchange(other.selection, nullptr)),
      source(std::exchange(other.source, nullptr)),
      select_handler(std::exchange(other.select_handler, 0UL)),
      pad_handler(std::exchange(other.pad_handler, 0UL)) {}

SystemVideoPipeline& SystemVideoPipeline::operator=(SystemVideoPipeline&& other) noexcept {
    if (this != &other) {
        release();
        pipeline = std::exchange(other.pipeline, nullptr);
        sink = std::exchange(other.sink, nullptr);
        bus = std::exchange(other.bus, nullptr);
        expected_stream_id = std::move(other.expected_stream_id);
        selection = std::exchange(other.selection, nullptr);
        source = std::exchange(other.source, nullptr);
        select_handler = std::exchange(other.select_handler, 0UL);
        pad_handler = std::exchange(other.pad_handler, 0UL);
    }
    return *this;
}

SystemVideoPipeline::~SystemVideoPipeline() {
    release();
}

void SystemVideoPipeline::release() noexcept {
    if (pipeline != nullptr) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_element_get_state(pipeline, nullptr, nullptr, kStateWaitTimeout);
    }
    if (source != nullptr) {
        if (select_handler != 0U) {
            g_signal_handler_disconnect(source, select_handler);
        }
        if (pad_handler != 0U) {
            g_signal_handler_disconnect(source, pad_handler);
        }
    }
    select_handler = 0;
    pad_handler = 0;
    source = nullptr;
    delete selection;
    selection = nullptr;
    if (bus != nullptr) {
        gst_object_unref(bus);
        bus = nullptr;
    }
    if (sink != nullptr) {
        gst_object_unref(sink);
        sink = nullptr;
    }
    if (pipeline != nullptr) {
        gst_object_unref(pipeline);
        pipeline = nullptr;
    }
}

SystemVideoPipeline openPipeline(const std::filesystem::path& path,
                                 std::int32_t stream_index,
                                 const std::string& expected_stream_id,
                                 std::uint64_t width,
                                 std::uint64_t height,
                                 PixelFormat output_format,
                                 double start_seconds) {
    constexpr std::uint64_t kMaxSide = 2147483647U;
    RASSERT(stream_index >= 0 && !expected_stream_id.empty() && width >= 1U && width <= kMaxSide && height >= 1U &&
                height <= kMaxSide,
            stream_index, expected_stream_id, width, height);

    // GStreamer 1.22's uridecodebin3 now and then keeps decodebin3's parsed
    // input blocked for good (with or without our stream selection), so no
    // pad is ever offered and preroll would sit out the whole preroll
    // timeout. The race behind it is timing dependent: about 1 preroll in
    // 4000 on an idle machine, up to 1 in 30 on a saturated one, and a fresh
    // pipeline usually gets through. A stalled preroll is therefore retried
    // with a new pipeline (the file is only read, so a retry is harmless);
    // the last attempt waits the full timeout, so a merely slow machine still
    // gets its frames.
    PrerollOutcome outcome;
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt == kPrerollAttempts;
        outcome = buildAndPreroll(path, expected_stream_id, width, height, output_format, !last);
        if (!outcome.stalled) {
            break;
        }
        gPrerollStalls.fetch_add(1, std::memory_order_relaxed);
        outcome.pipeline.release();
        std::osyncstream(std::cerr) << "video decode: stream " << stream_index << " of " << path
                                    << " offered no pad within "
                                    << std::chrono::duration<double>(padStallLimit()).count()
                                    << " s of preroll (attempt " << attempt << " of " << kPrerollAttempts
                                    << "); retrying with a new pipeline\n";
    }
    SystemVideoPipeline result = std::move(outcome.pipeline);

    const bool selected = result.selection->selected.load(std::memory_order_acquire);
    const bool linked = result.selection->linked.load(std::memory_order_acquire);
    const std::int32_t linkResult = result.selection->pad_link_result.load(std::memory_order_acquire);
    RASSERT(selected && linked && (linkResult == GST_PAD_LINK_OK || linkResult == GST_PAD_LINK_WAS_LINKED),
            stream_index, expected_stream_id, selected, linked, linkResult, path);

    const GstStateChangeReturn playing = gst_element_set_state(result.pipeline, GST_STATE_PLAYING);
    RASSERT(playing != GST_STATE_CHANGE_FAILURE);

    const gint64 target = static_cast<gint64>(std::llround(start_seconds * 1e9));
    RASSERT(gst_element_seek_simple(
                result.pipeline, GST_FORMAT_TIME,
                static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), target) == TRUE);
    return result;
}

Image copyConvertedFrame(GstSample* sample, PixelFormat output_format) {
    GstCaps* sampleCaps = sample != nullptr ? gst_sample_get_caps(sample) : nullptr;
    GstBuffer* buffer = sample != nullptr ? gst_sample_get_buffer(sample) : nullptr;
    RASSERT(sampleCaps != nullptr && buffer != nullptr);

    GstVideoInfo info;
    gst_video_info_init(&info);
    RASSERT(gst_video_info_from_caps(&info, sampleCaps) == TRUE);
    const GstVideoFormat expected = output_format == PixelFormat::Rgb8 ? GST_VIDEO_FORMAT_RGB : GST_VIDEO_FORMAT_GRAY8;
    RASSERT(GST_VIDEO_INFO_FORMAT(&info) == expected, static_cast<int>(GST_VIDEO_INFO_FORMAT(&info)),
            static_cast<int>(expected));
    const auto width = static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info));
    const auto height = static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info));
    RASSERT(width > 0U && height > 0U, width, height);

    Image result(width, height, output_format);
    GstVideoFrame mapped;
    RASSERT(gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ) == TRUE);
    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
    const auto* source = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
    if (!(stride >= 0 && source != nullptr && static_cast<std::size_t>(stride) >= result.rowBytes())) {
        gst_video_frame_unmap(&mapped);
        RASSERT(stride >= 0 && source != nullptr && static_cast<std::size_t>(stride) >= result.rowBytes(), stride,
                result.rowBytes(), source != nullptr);
    }
    const std::size_t rowBytes = result.rowBytes();
    std::uint8_t* destination = result.data();
    for (std::uint32_t row = 0; row < height; ++row) {
        std::memcpy(destination, source, rowBytes);
        source += stride;
        destination += rowBytes;
    }
    gst_video_frame_unmap(&mapped);
    return result;
}

std::string gstreamerErrorText(GstMessage* message) {
    GError* rawError = nullptr;
    gchar* rawDebug = nullptr;
    gst_message_parse_error(message, &rawError, &rawDebug);
    GErrorPtr error(rawError);
    GCharPtr debug(rawDebug);
    std::string text = errorMessageOr(error.get(), "unknown GStreamer error");
    if (debug != nullptr && debug.get()[0] != '\0') {
        text += " debug=";
        text += debug.get();
    }
    return text;
}

VideoDecodeStats decodeSystemVideoFrames(const std::filesystem::path& path,
                                         std::int32_t stream_index,
                                         std::uint64_t side_divisor,
                                         PixelFormat output_format,
                                         const VideoFrameConsumer& consumer,
                                         double start_seconds,
                                         const std::function<bool()>& cancel) {
    const auto started = std::chrono::steady_clock::now();
    const bool consumerSet = static_cast<bool>(consumer);
    RASSERT(stream_index >= 0 && side_divisor > 0U && std::isfinite(start_seconds) && start_seconds >= 0.0 &&
                consumerSet && (output_format == PixelFormat::Gray8 || output_format == PixelFormat::Rgb8),
            stream_index, side_divisor, start_seconds, consumerSet, static_cast<int>(output_format));

    const VideoInfo info = probeSystemVideo(path);
    const std::size_t streamCount = info.video_streams.size();
    RASSERT(static_cast<std::size_t>(stream_index) < streamCount, stream_index, streamCount, path);
    const VideoStreamInfo& stream = info.video_streams[static_cast<std::size_t>(stream_index)];

    if ((stream.codec == "h264" || stream.codec == "hevc" || stream.codec == "mjpeg") &&
        !decoderFactoryAvailable(stream.codec)) {
        throw std::runtime_error("no decoder available for codec " + stream.codec +
                                 "; GStreamer installation is missing a plug-in");
    }

    const std::uint64_t width = (side_divisor + stream.width - 1U) / side_divisor;
    const std::uint64_t height = (side_divisor + stream.height - 1U) / side_divisor;

    ensureGstreamerInitialised();
    SystemVideoPipeline pipeline =
        openPipeline(path, stream_index, stream.backend_stream_id, width, height, output_format, start_seconds);

    VideoDecodeStats stats;
    stats.backend = systemVideoBackendName();
    stats.backend_stream_id = pipeline.expected_stream_id;

    GstAppSink* appSink = GST_APP_SINK(pipeline.sink);
    std::uint64_t silentPolls = 0;
    bool firstSample = true;
    while (true) {
        if (cancel && cancel()) {
            break;
        }
        std::unique_ptr<GstSample, MiniObjectDeleter> sample(gst_app_sink_try_pull_sample(appSink, kPullTimeout));
        if (sample == nullptr) {
            std::unique_ptr<GstMessage, MiniObjectDeleter> message(
                gst_bus_pop_filtered(pipeline.bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
            if (message != nullptr) {
                if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
                    const std::string text = gstreamerErrorText(message.get());
                    message.reset();
                    gst_element_set_state(pipeline.pipeline, GST_STATE_NULL);
                    throw std::runtime_error(text);
                }
                break;
            }
            if (gst_app_sink_is_eos(appSink) == TRUE) {
                break;
            }
            ++silentPolls;
            RASSERT(silentPolls <= kMaximumSilentPolls, stream_index, path, silentPolls, kMaximumSilentPolls);
            continue;
        }
        silentPolls = 0;
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        RASSERT(buffer != nullptr, stream_index, path);

        if (firstSample) {
            firstSample = false;
            std::string actualStreamId;
            GstPad* sinkPad = gst_element_get_static_pad(pipeline.sink, "sink");
            if (sinkPad != nullptr) {
                GCharPtr id(gst_pad_get_stream_id(sinkPad));
                gst_object_unref(sinkPad);
                if (id != nullptr) {
                    actualStreamId = id.get();
                }
            }
            RASSERT(actualStreamId == pipeline.expected_stream_id, stream_index, actualStreamId,
                    pipeline.expected_stream_id, path);
        }

        GstClockTime pts = GST_BUFFER_PTS(buffer);
        const GstSegment* segment = gst_sample_get_segment(sample.get());
        if (segment != nullptr) {
            RASSERT(GST_CLOCK_TIME_IS_VALID(pts), stream_index, path, pts);
            const guint64 streamTime = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts);
            if (GST_CLOCK_TIME_IS_VALID(streamTime)) {
                pts = streamTime;
            }
        }
        RASSERT(GST_CLOCK_TIME_IS_VALID(pts) && pts <= static_cast<GstClockTime>(
                                                           std::numeric_limits<std::int64_t>::max()),
                stream_index, path, pts);

        if (start_seconds > static_cast<double>(pts) / 1e9 + 1e-9) {
            continue;
        }

        Image image = copyConvertedFrame(sample.get(), output_format);
        ++stats.decoded_frames;
        DecodedVideoFrame frame;
        frame.stream_index = stream_index;
        frame.source_frame_number = start_seconds == 0.0 ? stats.decoded_frames : 0U;
        frame.pts = static_cast<std::int64_t>(pts);
        frame.time_base_numerator = 1;
        frame.time_base_denominator = 1000000000;
        frame.image = std::move(image);
        const bool more = consumer(std::move(frame));
        sample.reset();
        if (!more) {
            break;
        }
    }

    gst_element_set_state(pipeline.pipeline, GST_STATE_NULL);
    stats.elapsed_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    pipeline.release();
    return stats;
}

}  // namespace kestrivan::io::detail
