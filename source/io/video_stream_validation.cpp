#include "io/video_stream_validation.h"

#include <array>
#include <stdexcept>

#include "base/rassert/rassert.h"
#include "io/system_video_backend_gstreamer.h"

namespace kestrivan::io {
namespace {

constexpr const char* kInstallInstructions =
    "On Ubuntu, close Kestrivan and run:\n\n"
    "sudo apt update\n"
    "sudo apt install gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-bad "
    "gstreamer1.0-plugins-ugly"
    "\n\nThen start Kestrivan and try the video again.";

struct FailurePhrase {
    std::string_view phrase;
    VideoDecodeFailureKind kind;
};

// Checked in this order; the first phrase found decides.
constexpr std::array<FailurePhrase, 9> kFailurePhrases = {{
    {"no system video backend", VideoDecodeFailureKind::BackendUnavailable},
    {"system video backend was built", VideoDecodeFailureKind::BackendUnavailable},
    {"missing plug-in", VideoDecodeFailureKind::DecoderMissing},
    {"missing a plug-in", VideoDecodeFailureKind::DecoderMissing},
    {"missing plugin", VideoDecodeFailureKind::DecoderMissing},
    {"missing a plugin", VideoDecodeFailureKind::DecoderMissing},
    {"no decoder", VideoDecodeFailureKind::DecoderMissing},
    {"decoder unavailable", VideoDecodeFailureKind::DecoderMissing},
    {"class not registered", VideoDecodeFailureKind::DecoderMissing},
}};

void decodeFirstFrame(const std::filesystem::path& path, const VideoStreamInfo& stream)
{
    bool gotPixels = false;
    const VideoDecodeStats stats = detail::decodeSystemVideoFrames(
        path, stream.stream_index, 1U, base::image::PixelFormat::Rgb8,
        [&gotPixels](DecodedVideoFrame&& frame) {
            gotPixels = !frame.image.empty();
            return false;
        },
        0.0, {});
    RASSERT(stats.backend_stream_id == stream.backend_stream_id, stream.stream_index, stats.backend_stream_id,
            stream.backend_stream_id, path, stats.backend);
    if (!gotPixels) {
        throw std::runtime_error("system decoder reached end of stream without an RGB frame");
    }
}

}  // namespace

VideoDecodeFailureKind classifyVideoDecodeFailure(std::string_view text) noexcept
{
    try {
        std::string lowered(text);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        for (const FailurePhrase& entry : kFailurePhrases) {
            if (lowered.find(entry.phrase) != std::string::npos) {
                return entry.kind;
            }
        }
    } catch (...) {
    }
    return VideoDecodeFailureKind::DecoderRejected;
}

std::string videoDecodeGuidance(const std::string& codec, VideoDecodeFailureKind kind)
{
    const std::string name = codec.empty() ? std::string("unknown") : codec;
    switch (kind) {
    case VideoDecodeFailureKind::BackendUnavailable:
        return std::string("This Kestrivan build has no usable system GStreamer video provider. Install the standard "
                           "Linux build with system video support. If that build is already installed, ") +
               kInstallInstructions;
    case VideoDecodeFailureKind::DecoderMissing:
        return "The system GStreamer decoder for " + name + " is not installed. " + kInstallInstructions;
    default:
        return "The installed GStreamer provider found " + name +
               " but rejected this stream. First update the system codec plug-ins using the package command "
               "documented in README_LINUX.txt. If the error remains, this machine's decoder does not support the "
               "stream profile or dimensions.";
    }
}

VideoStreamValidation validateVideoStreams(const std::filesystem::path& path, const VideoInfo& info)
{
    VideoStreamValidation validation;
    validation.backend = info.backend.empty() ? systemVideoBackendName() : info.backend;
    if (!systemVideoBackendAvailable()) {
        validation.failure.kind = VideoDecodeFailureKind::BackendUnavailable;
        validation.failure.backend = validation.backend;
        validation.failure.detail = "No system video backend was built.";
        validation.failure.guidance = videoDecodeGuidance({}, VideoDecodeFailureKind::BackendUnavailable);
        return validation;
    }
    for (const VideoStreamInfo& stream : info.video_streams) {
        const auto fail = [&](VideoDecodeFailureKind kind, std::string detail) {
            validation.failure.kind = kind;
            validation.failure.stream_index = stream.stream_index;
            validation.failure.codec = stream.codec;
            validation.failure.backend = validation.backend;
            validation.failure.detail = std::move(detail);
            validation.failure.guidance = videoDecodeGuidance(stream.codec, kind);
        };
        try {
            decodeFirstFrame(path, stream);
        } catch (const std::exception& error) {
            fail(classifyVideoDecodeFailure(error.what()), error.what());
            return validation;
        } catch (...) {
            fail(VideoDecodeFailureKind::DecoderRejected, "unknown system decoder failure");
            return validation;
        }
        ++validation.validated_streams;
    }
    validation.valid = validation.validated_streams == info.video_streams.size();
    return validation;
}

}  // namespace kestrivan::io
