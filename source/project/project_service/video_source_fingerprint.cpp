#include "project/project_service/video_source_fingerprint.h"

#include "project/project_fs/sha256.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace kestrivan::domain {
namespace {

constexpr std::uint64_t kWindowBytes = 65536;
constexpr std::uint64_t kWholeReadLimit = 9 * kWindowBytes;
constexpr std::uint64_t kSparseWindowCount = 9;

void feedPart(fs::Sha256& hash, std::string_view part)
{
    const std::string prefix = std::to_string(part.size()) + ":";
    hash.update(prefix.data(), prefix.size());
    hash.update(part.data(), part.size());
}

// Reads `length` bytes at `offset`; false when fewer arrive.
bool readWindow(std::ifstream& in, std::uint64_t offset, std::uint64_t length, std::vector<char>& buffer)
{
    buffer.resize(length);
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(buffer.data(), static_cast<std::streamsize>(length));
    return in.gcount() == static_cast<std::streamsize>(length);
}

} // namespace

std::vector<std::string> videoSourcePaths(const VideoRecord& video)
{
    std::vector<std::string> paths;
    if (!video.originalPath.empty()) {
        paths.push_back(video.originalPath);
    }
    for (const auto& stream : video.streams) {
        if (!stream.sourcePath.empty() &&
            std::find(paths.begin(), paths.end(), stream.sourcePath) == paths.end()) {
            paths.push_back(stream.sourcePath);
        }
    }
    return paths;
}

VideoSourceFingerprint computeSampledVideoFingerprint(const VideoRecord& video, std::error_code& ec)
{
    const auto sources = videoSourcePaths(video);
    if (sources.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    fs::Sha256 hash;
    feedPart(hash, kSampledVideoFingerprintAlgorithm);
    VideoSourceFingerprint result;
    std::vector<char> buffer;
    for (std::size_t position = 0; position < sources.size(); ++position) {
        const std::filesystem::path path(sources[position]);
        const auto size = std::filesystem::file_size(path, ec);
        if (ec) {
            return {};
        }
        const auto modified = std::filesystem::last_write_time(path, ec);
        if (ec) {
            return {};
        }
        feedPart(hash, std::to_string(position));
        feedPart(hash, sources[position]);
        feedPart(hash, std::to_string(size));
        feedPart(hash, std::to_string(modified.time_since_epoch().count()));

        std::ifstream in(path, std::ios::binary);
        if (!in) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            return {};
        }
        std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
        if (size <= kWholeReadLimit) {
            for (std::uint64_t offset = 0; offset < size; offset += kWindowBytes) {
                windows.emplace_back(offset, std::min(kWindowBytes, size - offset));
            }
        } else {
            for (std::uint64_t i = 0; i < kSparseWindowCount; ++i) {
                windows.emplace_back(i * (size - kWindowBytes) / (kSparseWindowCount - 1), kWindowBytes);
            }
        }
        for (const auto& [offset, length] : windows) {
            if (!readWindow(in, offset, length, buffer)) {
                ec = std::make_error_code(std::errc::io_error);
                return {};
            }
            feedPart(hash, std::to_string(offset));
            feedPart(hash, std::to_string(length));
            hash.update(buffer.data(), buffer.size());
            result.sampledBytes += length;
        }
        result.totalSourceBytes += size;
    }
    result.algorithm = kSampledVideoFingerprintAlgorithm;
    result.sha256 = hash.finalizeHex();
    result.sourceCount = static_cast<std::uint32_t>(sources.size());
    ec.clear();
    return result;
}

bool sameVideoFingerprint(const VideoRecord& video, const VideoSourceFingerprint& fingerprint)
{
    return !video.sourceFingerprintAlgorithm.empty() && video.sourceFingerprintAlgorithm == fingerprint.algorithm &&
           video.sourceFingerprintSha256 == fingerprint.sha256 &&
           video.sourceFingerprintSampledBytes == fingerprint.sampledBytes &&
           video.sourceFingerprintTotalSourceBytes == fingerprint.totalSourceBytes &&
           video.sourceFingerprintSourceCount == fingerprint.sourceCount;
}

void storeVideoFingerprint(VideoRecord& video, const VideoSourceFingerprint& fingerprint)
{
    video.sourceFingerprintAlgorithm = fingerprint.algorithm;
    video.sourceFingerprintSha256 = fingerprint.sha256;
    video.sourceFingerprintSampledBytes = fingerprint.sampledBytes;
    video.sourceFingerprintTotalSourceBytes = fingerprint.totalSourceBytes;
    video.sourceFingerprintSourceCount = fingerprint.sourceCount;
}

ExactVideoSourceHash computeExactVideoSourceHash(const VideoRecord& video, std::error_code& ec)
{
    const auto sources = videoSourcePaths(video);
    if (sources.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    fs::Sha256 hash;
    ExactVideoSourceHash result;
    std::vector<char> buffer(kWindowBytes);
    for (const auto& source : sources) {
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            return {};
        }
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto got = in.gcount();
            if (got > 0) {
                hash.update(buffer.data(), static_cast<std::size_t>(got));
                result.bytesRead += static_cast<std::uint64_t>(got);
            }
        }
        if (in.bad()) {
            ec = std::make_error_code(std::errc::io_error);
            return {};
        }
    }
    result.sha256 = hash.finalizeHex();
    result.sourceCount = static_cast<std::uint32_t>(sources.size());
    ec.clear();
    return result;
}

} // namespace kestrivan::domain
