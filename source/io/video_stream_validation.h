#pragma once

// Proof that this machine's system video provider decodes every video stream
// of a file, and the plain-words guidance shown when it cannot.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "io/video_io.h"

namespace kestrivan::io {

enum class VideoDecodeFailureKind : std::uint8_t {
    None = 0,
    BackendUnavailable = 1,
    DecoderMissing = 2,
    // A decoder exists but failed on the stream, or the failure is not recognised.
    DecoderRejected = 3,
};

struct VideoDecodeFailure {
    VideoDecodeFailureKind kind = VideoDecodeFailureKind::None;
    // -1 when no stream was tried.
    std::int32_t stream_index = -1;
    std::string codec;
    std::string backend;
    std::string detail;
    std::string guidance;
};

struct VideoStreamValidation {
    bool valid = false;
    std::string backend;
    // Streams that passed, in order, before the first failure.
    std::uint64_t validated_streams = 0;
    VideoDecodeFailure failure;
};

// Decodes the first frame of every stream of `info` (as probeVideo gave it)
// and stops at the first stream that yields none. Decode failures come back
// in the result; nothing is thrown for them. An info without streams is valid.
VideoStreamValidation validateVideoStreams(const std::filesystem::path& path, const VideoInfo& info);

// Sorts a decoder failure text by the phrases it contains (ASCII letter case
// ignored); unrecognised texts are DecoderRejected. Never throws.
VideoDecodeFailureKind classifyVideoDecodeFailure(std::string_view text) noexcept;

// What the user can do about a failure of `kind` for `codec` ("unknown" when empty).
std::string videoDecodeGuidance(const std::string& codec, VideoDecodeFailureKind kind);

}  // namespace kestrivan::io
