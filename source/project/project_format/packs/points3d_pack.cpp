#include "project/project_format/packs/points3d_pack.h"

#include "base/rassert/rassert.h"
#include "project/project_format/packs/binary_pack_header.h"
#include "project/project_format/packs/little_endian.h"
#include "project/project_format/packs/pack_file_input.h"

#include <algorithm>
#include <array>
#include <bit>
#include <fstream>
#include <limits>
#include <ostream>
#include <system_error>

namespace kestrivan::format {
namespace {

constexpr std::uint64_t kHeaderSize = kBinaryPackHeaderSize;
// Columns in payload order: three float runs, then four byte runs (the
// valid run only in version 2).
constexpr int kFloatRuns = 3;
constexpr int kByteRunsVersion2 = 4;

std::uint64_t bytesPerPoint(std::uint16_t version) { return version == 1 ? kBytesPerPointVersion1 : kBytesPerPoint; }

int byteRunCount(std::uint16_t version) { return version == 1 ? 3 : kByteRunsVersion2; }

// Offset of the run `column` (0..6) for the point `first` inside the payload
// of `count` points.
std::uint64_t runOffset(int column, std::uint64_t count, std::uint64_t first) {
    if (column < kFloatRuns) {
        return 4 * (first + static_cast<std::uint64_t>(column) * count);
    }
    return (12 + static_cast<std::uint64_t>(column - kFloatRuns)) * count + first;
}

float& floatField(domain::Point3D& point, int column) {
    return column == 0 ? point.x : (column == 1 ? point.y : point.z);
}

std::uint8_t byteField(const domain::Point3D& point, int column) {
    switch (column) {
        case 3:
            return point.r;
        case 4:
            return point.g;
        case 5:
            return point.b;
        default:
            return point.valid ? 1 : 0;
    }
}

void setByteField(domain::Point3D& point, int column, std::uint8_t value) {
    switch (column) {
        case 3:
            point.r = value;
            break;
        case 4:
            point.g = value;
            break;
        case 5:
            point.b = value;
            break;
        default:
            point.valid = value != 0;
            break;
    }
}

// Decodes `count` values of one run from `bytes` into the records.
void decodeRun(int column, const std::uint8_t* bytes, domain::Point3D* points, std::uint64_t count) {
    if (column < kFloatRuns) {
        for (std::uint64_t i = 0; i < count; ++i) {
            floatField(points[i], column) = std::bit_cast<float>(le::loadU32(bytes + 4 * i));
        }
    } else {
        for (std::uint64_t i = 0; i < count; ++i) {
            setByteField(points[i], column, bytes[i]);
        }
    }
}

std::uint64_t runValueSize(int column) { return column < kFloatRuns ? 4 : 1; }

bool writeBytes(std::ostream& out, const std::uint8_t* data, std::uint64_t size) {
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return !out.fail();
}

std::optional<std::uint64_t> currentFileSize(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size);
}

}  // namespace

std::uint64_t writePoints3DPackFromChunks(std::ostream& out, std::uint64_t pointCount,
                                          const Points3DChunkReader& readChunk) {
    // On disk the header is 128 packed bytes (the in-memory record is padded).
    using QuendrilBinaryHeader = BinaryPackHeaderBytes;
    // clang-format off
    RASSERT(pointCount<=std::numeric_limits<std::uint32_t>::max() && pointCount<=(std::numeric_limits<std::uint64_t>::max()- sizeof(QuendrilBinaryHeader))/kBytesPerPoint && static_cast<bool>(readChunk), pointCount);
    // clang-format on
    const std::uint64_t total = kHeaderSize + kBytesPerPoint * pointCount;

    format::QuendrilBinaryHeader header =
        makeBinaryPackHeader(kPoints3DPackMagic, kPoints3DPackVersion, static_cast<std::uint32_t>(pointCount));
    header.totalFileSize = total;
    if (pointCount != 0) {
        header.payloadOffset = kHeaderSize;
        header.payloadSize = kBytesPerPoint * pointCount;
    }
    const BinaryPackHeaderBytes headerBytes = encodeBinaryPackHeader(header);
    if (!writeBytes(out, headerBytes.data(), headerBytes.size())) {
        return total;
    }

    std::vector<domain::Point3D> points(kPoints3DChunkSize);
    std::vector<std::uint8_t> block(kPoints3DChunkSize * 4);
    for (int column = 0; column < kFloatRuns + kByteRunsVersion2; ++column) {
        for (std::uint64_t first = 0; first < pointCount; first += kPoints3DChunkSize) {
            const std::uint64_t count = std::min(kPoints3DChunkSize, pointCount - first);
            readChunk(first, std::span<domain::Point3D>(points.data(), static_cast<std::size_t>(count)));
            if (column < kFloatRuns) {
                for (std::uint64_t i = 0; i < count; ++i) {
                    le::storeU32(block.data() + 4 * i, std::bit_cast<std::uint32_t>(floatField(points[i], column)));
                }
            } else {
                for (std::uint64_t i = 0; i < count; ++i) {
                    block[i] = byteField(points[i], column);
                }
            }
            if (!writeBytes(out, block.data(), count * runValueSize(column))) {
                return total;
            }
        }
    }
    return total;
}

std::uint64_t writePoints3DPack(std::ostream& out, std::span<const domain::Point3D> points) {
    return writePoints3DPackFromChunks(
        out, points.size(), [points](std::uint64_t first, std::span<domain::Point3D> chunk) {
            std::copy_n(points.begin() + static_cast<std::ptrdiff_t>(first), chunk.size(), chunk.begin());
        });
}

void Points3DColumns::append(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t isValid, float px,
                             float py, float pz) {
    x.push_back(px);
    y.push_back(py);
    z.push_back(pz);
    r.push_back(red);
    g.push_back(green);
    b.push_back(blue);
    valid.push_back(isValid);
}

std::vector<std::uint8_t> buildPoints3DPack(const Points3DColumns& columns) {
    const std::uint64_t n = columns.x.size();
    RASSERT(columns.y.size() == n && columns.z.size() == n && columns.r.size() == n && columns.g.size() == n &&
                columns.b.size() == n && columns.valid.size() == n,
            n);
    RASSERT(n <= std::numeric_limits<std::uint32_t>::max(), n);

    format::QuendrilBinaryHeader header =
        makeBinaryPackHeader(kPoints3DPackMagic, kPoints3DPackVersion, static_cast<std::uint32_t>(n));
    header.totalFileSize = kHeaderSize + kBytesPerPoint * n;
    if (n != 0) {
        header.payloadOffset = kHeaderSize;
        header.payloadSize = kBytesPerPoint * n;
    }
    std::vector<std::uint8_t> pack(static_cast<std::size_t>(header.totalFileSize));
    encodeBinaryPackHeader(header, pack.data());
    std::uint8_t* cursor = pack.data() + kHeaderSize;
    for (const std::vector<float>* run : {&columns.x, &columns.y, &columns.z}) {
        le::storeWords(cursor, run->data(), run->size());
        cursor += 4 * n;
    }
    for (const std::vector<std::uint8_t>* run : {&columns.r, &columns.g, &columns.b, &columns.valid}) {
        std::copy(run->begin(), run->end(), cursor);
        cursor += n;
    }
    return pack;
}

void Points3DPackReader::close() noexcept {
    open_ = false;
    pointCount_ = 0;
    payloadOffset_ = 0;
    totalSize_ = 0;
    formatVersion_ = 0;
}

bool Points3DPackReader::validateHeader(std::span<const std::uint8_t> headerBytes, std::uint64_t actualSize) {
    close();
    if (headerBytes.size() < kHeaderSize) {
        return false;
    }
    const format::QuendrilBinaryHeader header = decodeBinaryPackHeader(headerBytes.data());
    if (!binaryPackMagicIs(header, kPoints3DPackMagic) || (header.majorVersion != 1 && header.majorVersion != 2) ||
        header.byteOrderMark != kBinaryPackByteOrderMark || header.headerSize < kHeaderSize ||
        header.totalFileSize != actualSize) {
        return false;
    }
    std::uint64_t count = 0;
    std::uint64_t payloadOffset = 0;
    if (header.payloadSize == 0) {
        if (header.totalFileSize != kHeaderSize) {
            return false;
        }
    } else {
        const std::uint64_t perPoint = bytesPerPoint(header.majorVersion);
        if (header.payloadOffset < header.headerSize || header.payloadOffset > actualSize ||
            actualSize - header.payloadOffset < header.payloadSize || header.payloadSize % perPoint != 0) {
            return false;
        }
        count = header.payloadSize / perPoint;
        if (count > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        payloadOffset = header.payloadOffset;
    }
    pointCount_ = count;
    payloadOffset_ = payloadOffset;
    totalSize_ = actualSize;
    formatVersion_ = header.majorVersion;
    open_ = true;
    return true;
}

bool Points3DPackReader::open(const std::filesystem::path& path) {
    close();
    path_ = path;
    data_ = nullptr;
    dataSize_ = 0;
    PackFileInput input;
    if (!input.open(path) || input.size() < kHeaderSize) {
        return false;
    }
    BinaryPackHeaderBytes header{};
    if (!input.readAt(0, header.data(), header.size())) {
        return false;
    }
    return validateHeader(header, input.size());
}

bool Points3DPackReader::openMemory(const std::uint8_t* data, std::size_t size) {
    close();
    path_.clear();
    data_ = data;
    dataSize_ = size;
    if (data == nullptr || size < kHeaderSize) {
        return false;
    }
    return validateHeader(std::span<const std::uint8_t>(data, kHeaderSize), size);
}

bool Points3DPackReader::readRange(std::uint64_t first, domain::Point3D* out, std::uint64_t count) const {
    if (!open_ || first > pointCount_ || count > std::min(pointCount_ - first, kPoints3DChunkSize)) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    const bool fromMemory = path_.empty();
    PackFileInput input;
    if (!fromMemory) {
        if (currentFileSize(path_) != totalSize_ || !input.open(path_)) {
            return false;
        }
    }
    std::array<domain::Point3D, kPoints3DChunkSize> points{};
    std::fill_n(points.begin(), count, domain::Point3D{});
    std::array<std::uint8_t, kPoints3DChunkSize * 4> raw{};
    const int runs = kFloatRuns + byteRunCount(formatVersion_);
    for (int column = 0; column < runs; ++column) {
        const std::uint64_t offset = payloadOffset_ + runOffset(column, pointCount_, first);
        const std::uint64_t length = count * runValueSize(column);
        const std::uint8_t* bytes = nullptr;
        if (fromMemory) {
            if (!rangeWithin(offset, length, dataSize_)) {
                return false;
            }
            bytes = data_ + offset;
        } else {
            if (!input.readAt(offset, raw.data(), static_cast<std::size_t>(length))) {
                return false;
            }
            bytes = raw.data();
        }
        decodeRun(column, bytes, points.data(), count);
    }
    if (!fromMemory && currentFileSize(path_) != totalSize_) {
        return false;
    }
    std::copy_n(points.begin(), count, out);
    return true;
}

std::optional<std::vector<domain::Point3D>> readAllPoints3D(const Points3DPackReader& reader) {
    if (!reader.isOpen()) {
        return std::nullopt;
    }
    // The count was checked against the real size of the pack, so this
    // allocation is bounded by the file.
    std::vector<domain::Point3D> points(static_cast<std::size_t>(reader.pointCount()));
    for (std::uint64_t first = 0; first < reader.pointCount(); first += kPoints3DChunkSize) {
        const std::uint64_t count = std::min(kPoints3DChunkSize, reader.pointCount() - first);
        if (!reader.readRange(first, points.data() + first, count)) {
            return std::nullopt;
        }
    }
    return points;
}

Points3DPackFile::Points3DPackFile(std::filesystem::path path) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    if (!in) {
        return;
    }
    const std::streamoff end = in.tellg();
    if (!in || end < static_cast<std::streamoff>(kHeaderSize)) {
        return;
    }
    const auto size = static_cast<std::uint64_t>(end);
    // The header is checked before the whole file is read, so that a file
    // that is no points pack, however large, is refused without being
    // loaded.
    BinaryPackHeaderBytes headerBytes{};
    in.seekg(0, std::ios::beg);
    in.read(reinterpret_cast<char*>(headerBytes.data()), static_cast<std::streamsize>(headerBytes.size()));
    if (!in) {
        return;
    }
    const format::QuendrilBinaryHeader header = decodeBinaryPackHeader(headerBytes.data());
    if (!binaryPackMagicIs(header, kPoints3DPackMagic) || (header.majorVersion != 1 && header.majorVersion != 2) ||
        header.byteOrderMark != kBinaryPackByteOrderMark || header.headerSize < kHeaderSize ||
        header.totalFileSize != size) {
        return;
    }
    std::uint64_t pointCount = 0;
    if (header.payloadSize != 0) {
        const std::uint64_t perPoint = bytesPerPoint(header.majorVersion);
        if (!rangeWithin(header.payloadOffset, header.payloadSize, size) || header.payloadSize % perPoint != 0) {
            return;
        }
        pointCount = header.payloadSize / perPoint;
    }
    bytes_.resize(static_cast<std::size_t>(size));
    in.seekg(0, std::ios::beg);
    in.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(size));
    if (!in || static_cast<std::uint64_t>(in.gcount()) != size ||
        !std::equal(headerBytes.begin(), headerBytes.end(), bytes_.begin())) {
        bytes_.clear();
        return;
    }
    formatVersion_ = header.majorVersion;
    pointCount_ = pointCount;
    payloadOffset_ = header.payloadSize != 0 ? header.payloadOffset : 0;
    ok_ = true;
}

std::optional<std::vector<domain::Point3D>> Points3DPackFile::readAll() const {
    if (!ok_) {
        return std::nullopt;
    }
    std::vector<domain::Point3D> points(static_cast<std::size_t>(pointCount_));
    const int runs = kFloatRuns + byteRunCount(formatVersion_);
    for (int column = 0; column < runs && pointCount_ != 0; ++column) {
        decodeRun(column, bytes_.data() + payloadOffset_ + runOffset(column, pointCount_, 0), points.data(),
                  pointCount_);
    }
    return points;
}

}  // namespace kestrivan::format
