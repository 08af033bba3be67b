#include "project/project_format/packs/gaussian_splat_pack.h"

#include "project/project_format/packs/binary_pack_header.h"
#include "project/project_format/packs/little_endian.h"
#include "project/project_format/packs/pack_file_input.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

namespace kestrivan::format {
namespace {

constexpr std::uint16_t kGaussianSplatPackVersion = 1;
constexpr std::uint32_t kGaussianSplatFormatWord = 1;
constexpr std::uint16_t kMaskPackVersion = 1;
constexpr std::uint32_t kMaskFormatWord = 1;
constexpr std::uint64_t kSplatPackPrefix = kBinaryPackHeaderSize + kGaussianSplatSubHeaderSize;  // 152
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kBelow2To63 = std::uint64_t{1} << 63;
constexpr std::size_t kCopyBufferSize = 1024 * 1024;

bool validSplatArguments(std::uint32_t splatCount, std::uint32_t shDegree) {
    return splatCount != 0 && shDegree <= kGaussianSplatMaximumShDegree;
}

// Header and sub-header of a pack around a PLY of `plySize` bytes.
std::array<std::uint8_t, kSplatPackPrefix> splatPackPrefix(std::uint64_t plySize, std::uint32_t splatCount,
                                                           std::uint32_t shDegree) {
    QuendrilBinaryHeader header =
        makeBinaryPackHeader(kGaussianSplatPackMagic, kGaussianSplatPackVersion, kGaussianSplatFormatWord);
    header.totalFileSize = plySize + kSplatPackPrefix;
    header.payloadOffset = kBinaryPackHeaderSize;
    header.payloadSize = plySize + kGaussianSplatSubHeaderSize;
    std::array<std::uint8_t, kSplatPackPrefix> prefix{};
    encodeBinaryPackHeader(header, prefix.data());
    std::uint8_t* sub = prefix.data() + kBinaryPackHeaderSize;
    std::memcpy(sub, kGaussianSplatPlyMagic, 6);
    le::storeU32(sub + 8, splatCount);
    le::storeU32(sub + 12, shDegree);
    le::storeU64(sub + 16, plySize);
    return prefix;
}

bool plyMagicMatches(const std::uint8_t* bytes) {
    static constexpr std::array<std::uint8_t, 8> expected{'B', 'R', 'P', 'L', 'Y', '1', 0, 0};
    return std::equal(expected.begin(), expected.end(), bytes);
}

}  // namespace

std::vector<std::uint8_t> encodeGaussianSplatPack(std::span<const std::uint8_t> plyBytes, std::uint32_t splatCount,
                                                  std::uint32_t shDegree) {
    if (plyBytes.empty() || !validSplatArguments(splatCount, shDegree) ||
        plyBytes.size() > kMaxU64 - kBinaryPackHeaderSize - kGaussianSplatSubHeaderSize) {
        return {};
    }
    std::vector<std::uint8_t> pack(plyBytes.size() + kSplatPackPrefix);
    const auto prefix = splatPackPrefix(plyBytes.size(), splatCount, shDegree);
    std::copy(prefix.begin(), prefix.end(), pack.begin());
    std::copy(plyBytes.begin(), plyBytes.end(), pack.begin() + kSplatPackPrefix);
    return pack;
}

bool writeGaussianSplatPack(const std::filesystem::path& plyPath, const std::filesystem::path& packPath,
                            std::uint32_t splatCount, std::uint32_t shDegree) {
    std::error_code error;
    const std::uint64_t plySize = std::filesystem::file_size(plyPath, error);
    if (error || plySize == 0 || plySize > kMaxU64 - kSplatPackPrefix || !validSplatArguments(splatCount, shDegree)) {
        return false;
    }
    // Creating the pack truncates it: one file under both names would lose
    // the PLY before a byte of it is read.
    std::error_code sameError;
    if (std::filesystem::equivalent(plyPath, packPath, sameError) && !sameError) {
        return false;
    }
    std::ifstream input(plyPath, std::ios::binary);
    if (!input.is_open()) {
        return false;
    }
    std::ofstream output(packPath, std::ios::binary | std::ios::trunc);
    if (!output.is_open()) {
        return false;
    }
    const auto prefix = splatPackPrefix(plySize, splatCount, shDegree);
    output.write(reinterpret_cast<const char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));

    std::vector<char> buffer(kCopyBufferSize, 0);
    while (input && output) {
        input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = input.gcount();
        if (got > 0) {
            output.write(buffer.data(), got);
        }
    }
    output.flush();
    return input.eof() && !input.bad() && output.good();
}

std::optional<GaussianSplatPackContents> readGaussianSplatPack(const std::filesystem::path& packPath) {
    PackFileInput input;
    if (!input.open(packPath) || input.size() < kSplatPackPrefix) {
        return std::nullopt;
    }
    const std::uint64_t fileSize = input.size();
    BinaryPackHeaderBytes headerBytes{};
    if (!input.readAt(0, headerBytes.data(), headerBytes.size())) {
        return std::nullopt;
    }
    const QuendrilBinaryHeader header = decodeBinaryPackHeader(headerBytes.data());
    if (!binaryPackMagicIs(header, kGaussianSplatPackMagic) || header.majorVersion != kGaussianSplatPackVersion ||
        header.byteOrderMark != kBinaryPackByteOrderMark || header.headerSize != kBinaryPackHeaderSize ||
        header.totalFileSize != fileSize || header.formatWord != kGaussianSplatFormatWord) {
        return std::nullopt;
    }
    if (!rangeWithin(header.payloadOffset, header.payloadSize, fileSize) ||
        header.payloadSize < kGaussianSplatSubHeaderSize) {
        return std::nullopt;
    }
    std::array<std::uint8_t, kGaussianSplatSubHeaderSize> sub{};
    if (!input.readAt(header.payloadOffset, sub.data(), sub.size())) {
        return std::nullopt;
    }
    GaussianSplatPackContents contents;
    contents.splatCount = le::loadU32(sub.data() + 8);
    contents.shDegree = le::loadU32(sub.data() + 12);
    const std::uint64_t plySize = le::loadU64(sub.data() + 16);
    if (!plyMagicMatches(sub.data()) || !validSplatArguments(contents.splatCount, contents.shDegree) ||
        plySize != header.payloadSize - kGaussianSplatSubHeaderSize || plySize >= kBelow2To63) {
        return std::nullopt;
    }
    // The PLY lies within the file (checked above), which bounds this.
    contents.plyBytes.resize(static_cast<std::size_t>(plySize));
    if (!input.readNext(contents.plyBytes.data(), contents.plyBytes.size())) {
        return std::nullopt;
    }
    return contents;
}

std::vector<std::uint8_t> writeSplatDeletedMaskPack(std::span<const std::uint8_t> mask) {
    if (mask.empty() || mask.size() > kMaxU64 - kBinaryPackHeaderSize ||
        std::any_of(mask.begin(), mask.end(), [](std::uint8_t value) { return value > 1U; })) {
        return {};
    }
    QuendrilBinaryHeader header = makeBinaryPackHeader(kSplatDeletedMaskPackMagic, kMaskPackVersion, kMaskFormatWord);
    header.totalFileSize = mask.size() + kBinaryPackHeaderSize;
    header.payloadOffset = kBinaryPackHeaderSize;
    header.payloadSize = mask.size();
    std::vector<std::uint8_t> pack(mask.size() + kBinaryPackHeaderSize);
    encodeBinaryPackHeader(header, pack.data());
    std::copy(mask.begin(), mask.end(), pack.begin() + kBinaryPackHeaderSize);
    return pack;
}

bool validateSplatMaskPack(std::span<const std::uint8_t> headerBytes, std::uint64_t fileSize) {
    if (headerBytes.size() < kBinaryPackHeaderSize || fileSize <= kBinaryPackHeaderSize) {
        return false;
    }
    const QuendrilBinaryHeader header = decodeBinaryPackHeader(headerBytes.data());
    return binaryPackMagicIs(header, kSplatDeletedMaskPackMagic) && header.majorVersion == kMaskPackVersion &&
           header.byteOrderMark == kBinaryPackByteOrderMark && header.headerSize == kBinaryPackHeaderSize &&
           header.formatWord == kMaskFormatWord && header.totalFileSize == fileSize &&
           header.payloadOffset == kBinaryPackHeaderSize && header.payloadSize == fileSize - kBinaryPackHeaderSize &&
           header.payloadSize < kBelow2To63;
}

std::optional<std::vector<std::uint8_t>> readSplatDeletedMaskBytes(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size <= kBinaryPackHeaderSize ||
        !validateSplatMaskPack(std::span<const std::uint8_t>(data, kBinaryPackHeaderSize), size)) {
        return std::nullopt;
    }
    const std::uint8_t* payload = data + kBinaryPackHeaderSize;
    const std::size_t length = size - kBinaryPackHeaderSize;
    if (std::any_of(payload, payload + length, [](std::uint8_t value) { return value > 1U; })) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(payload, payload + length);
}

std::optional<std::vector<std::uint8_t>> readSplatDeletedMask(const std::filesystem::path& packPath) {
    PackFileInput input;
    if (!input.open(packPath) || input.size() <= kBinaryPackHeaderSize) {
        return std::nullopt;
    }
    const std::uint64_t fileSize = input.size();
    BinaryPackHeaderBytes headerBytes{};
    if (!input.readAt(0, headerBytes.data(), headerBytes.size()) || !validateSplatMaskPack(headerBytes, fileSize) ||
        fileSize > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    // The header has been matched to the real file size before this
    // allocation.
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(fileSize));
    std::copy(headerBytes.begin(), headerBytes.end(), whole.begin());
    if (!input.readNext(whole.data() + kBinaryPackHeaderSize, whole.size() - kBinaryPackHeaderSize)) {
        return std::nullopt;
    }
    return readSplatDeletedMaskBytes(whole.data(), whole.size());
}

}  // namespace kestrivan::format
