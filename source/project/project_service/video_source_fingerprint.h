#pragma once

// Identity of a registered video's source files: a cheap sampled
// fingerprint (taken at registration and again around every full read) and
// the exact SHA-256 of all bytes (taken once, when frames are published).
// Both read the video's original file and then the distinct non-empty
// source files of its streams, in stream order.

#include "project/project_domain/media_catalog.h"

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace kestrivan::domain {

inline constexpr char kSampledVideoFingerprintAlgorithm[] = "sampled-sha256-v1";

struct VideoSourceFingerprint {
    std::string algorithm;
    std::string sha256;
    std::uint64_t sampledBytes = 0;
    std::uint64_t totalSourceBytes = 0;
    std::uint32_t sourceCount = 0;

    bool operator==(const VideoSourceFingerprint&) const = default;
};

struct ExactVideoSourceHash {
    std::string sha256;
    std::uint64_t bytesRead = 0;
    std::uint32_t sourceCount = 0;
};

// The files a video's identity covers, in order; empty when it names none.
std::vector<std::string> videoSourcePaths(const VideoRecord& video);

// One SHA-256 over the algorithm name and, per source, its position, path,
// size and modification time, then its sampled windows (offset, length,
// bytes). A source of at most 589,824 bytes is read whole in windows of
// 65,536 bytes, a larger one in nine windows spread evenly from its first
// to its last 65,536 bytes. A changed size, time or sampled byte changes the
// digest. On failure the result is empty and `ec` is set (invalid_argument
// without a source path, the file system's error otherwise); `ec` is
// cleared on success.
VideoSourceFingerprint computeSampledVideoFingerprint(const VideoRecord& video, std::error_code& ec);

// The video's record carries this fingerprint (algorithm set and all five
// values equal).
bool sameVideoFingerprint(const VideoRecord& video, const VideoSourceFingerprint& fingerprint);
void storeVideoFingerprint(VideoRecord& video, const VideoSourceFingerprint& fingerprint);

// SHA-256 of every byte of every source, in order, read in blocks of 65,536
// bytes. Errors: invalid_argument without a source path,
// no_such_file_or_directory when a source does not open, io_error when a
// read fails; the digest is then empty.
ExactVideoSourceHash computeExactVideoSourceHash(const VideoRecord& video, std::error_code& ec);

} // namespace kestrivan::domain
