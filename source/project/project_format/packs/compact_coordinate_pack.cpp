#include "project/project_format/packs/compact_coordinate_pack.h"

#include "project/project_format/packs/binary_pack_header.h"
#include "project/project_format/packs/little_endian.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace kestrivan::format {
namespace {

constexpr std::uint64_t kEntrySize = 32;
constexpr std::uint64_t kBlockHeaderSize = 16;
constexpr std::uint64_t kPlainRowSize = 40;
constexpr std::uint64_t kSemanticRowSize = 44;
constexpr std::uint64_t kMaxTotal = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool keypointUsable(const domain::KeypointRecord& k)
{
    for (const float value : {k.x, k.y, k.scale, k.orientation, k.response, k.robustR, k.robustG, k.robustB}) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    const auto unit = [](float value) { return value >= 0.0F && value <= 1.0F; };
    return unit(k.robustR) && unit(k.robustG) && unit(k.robustB) &&
           (k.semanticFlags == 0 || k.semanticFlags == 1 || k.semanticFlags == 3);
}

void encodeEntry(const CompactCoordinateIndexEntry& entry, std::uint8_t* out)
{
    le::storeU32(out, entry.imageId);
    le::storeU32(out + 4, entry.fullCount);
    le::storeU32(out + 8, entry.rowCount);
    le::storeU32(out + 12, entry.semanticMarker);
    le::storeU64(out + 16, entry.blockOffset);
    le::storeU64(out + 24, entry.blockSize);
}

CompactCoordinateIndexEntry decodeEntry(const std::uint8_t* in)
{
    return {le::loadU32(in), le::loadU32(in + 4), le::loadU32(in + 8), le::loadU32(in + 12), le::loadU64(in + 16),
            le::loadU64(in + 24)};
}

void encodeRow(const SelectedKeypointRow& row, bool semantic, std::uint8_t* out)
{
    const auto& k = row.keypoint;
    le::storeU32(out, row.row);
    const std::array<float, 8> values{k.x, k.y, k.scale, k.orientation, k.response, k.robustR, k.robustG, k.robustB};
    for (std::size_t i = 0; i < values.size(); ++i) {
        le::storeU32(out + 4 + 4 * i, std::bit_cast<std::uint32_t>(values[i]));
    }
    le::storeU32(out + 36, static_cast<std::uint32_t>(k.octave));
    if (semantic) {
        le::storeU32(out + 40, k.semanticFlags);
    }
}

SelectedKeypointRow decodeRow(const std::uint8_t* in, bool semantic)
{
    SelectedKeypointRow row;
    row.row = le::loadU32(in);
    auto& k = row.keypoint;
    float* fields[8] = {&k.x, &k.y, &k.scale, &k.orientation, &k.response, &k.robustR, &k.robustG, &k.robustB};
    for (std::size_t i = 0; i < 8; ++i) {
        *fields[i] = std::bit_cast<float>(le::loadU32(in + 4 + 4 * i));
    }
    k.octave = static_cast<std::int32_t>(le::loadU32(in + 36));
    k.semanticFlags = semantic ? le::loadU32(in + 40) : 0;
    return row;
}

} // namespace

CompactCoordinatePackWriter::CompactCoordinatePackWriter(std::ostream& out, std::uint32_t identifier,
                                                         std::uint64_t imageCount)
    : out_(out), identifier_(identifier), imageCount_(imageCount)
{
    if (!out_.good() || out_.tellp() != 0 || imageCount == 0 || imageCount > kCompactCoordinateMaxImages) {
        failed_ = true;
        throw std::invalid_argument("compact coordinate stream/image admission");
    }
    payloadOffset_ = kBinaryPackHeaderSize + kEntrySize * imageCount;
    entries_.reserve(imageCount);
    const std::array<std::uint8_t, 4096> zeros{};
    write(zeros.data(), kBinaryPackHeaderSize);
    for (std::uint64_t left = kEntrySize * imageCount; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, zeros.size());
        write(zeros.data(), n);
        left -= n;
    }
}

void CompactCoordinatePackWriter::write(const void* data, std::uint64_t size)
{
    if (failed_ || finished_ || !out_.good() || size > kMaxTotal - total_) {
        failed_ = true;
        throw std::runtime_error("compact coordinate writer capacity/stream");
    }
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out_) {
        failed_ = true;
        throw std::runtime_error("compact coordinate writer IO");
    }
    total_ += size;
}

void CompactCoordinatePackWriter::addImage(std::uint32_t imageId, std::uint32_t fullCount,
                                           std::span<const SelectedKeypointRow> rows)
{
    const bool semantic = std::any_of(rows.begin(), rows.end(),
                                      [](const SelectedKeypointRow& row) { return row.keypoint.semanticFlags != 0; });
    const std::uint64_t rowSize = semantic ? kSemanticRowSize : kPlainRowSize;
    const bool overflow = rows.size() > (std::numeric_limits<std::uint64_t>::max() - kBlockHeaderSize) / rowSize ||
                          kBlockHeaderSize + rows.size() * rowSize > std::numeric_limits<std::uint64_t>::max() - total_;
    if (failed_ || finished_ || entries_.size() >= imageCount_ ||
        (!entries_.empty() && entries_.back().imageId >= imageId) || fullCount < rows.size() || overflow) {
        failed_ = true;
        throw std::invalid_argument("compact coordinate image identity/capacity");
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].row >= fullCount || (i > 0 && rows[i].row <= rows[i - 1].row) || !keypointUsable(rows[i].keypoint)) {
            failed_ = true;
            throw std::invalid_argument("compact coordinate original row/color");
        }
    }
    semantic_ = semantic_ || semantic;
    const CompactCoordinateIndexEntry entry{imageId,
                                            fullCount,
                                            static_cast<std::uint32_t>(rows.size()),
                                            semantic ? 1U : 0U,
                                            total_,
                                            kBlockHeaderSize + rows.size() * rowSize};
    entries_.push_back(entry);
    std::array<std::uint8_t, kBlockHeaderSize> header{};
    le::storeU32(header.data(), entry.imageId);
    le::storeU32(header.data() + 4, entry.fullCount);
    le::storeU32(header.data() + 8, entry.rowCount);
    le::storeU32(header.data() + 12, entry.semanticMarker);
    write(header.data(), header.size());
    std::array<std::uint8_t, kSemanticRowSize> bytes{};
    for (const auto& row : rows) {
        encodeRow(row, semantic, bytes.data());
        write(bytes.data(), rowSize);
    }
}

void CompactCoordinatePackWriter::finish()
{
    if (failed_ || finished_ || entries_.size() != imageCount_ || total_ < payloadOffset_) {
        failed_ = true;
        throw std::runtime_error("compact coordinate incomplete/poisoned writer");
    }
    auto header = makeBinaryPackHeader(kCompactCoordinatePackMagic, semantic_ ? 2 : 1, identifier_);
    header.totalFileSize = total_;
    header.payloadOffset = payloadOffset_;
    header.payloadSize = total_ - payloadOffset_;
    header.indexOffset = kBinaryPackHeaderSize;
    header.indexSize = kEntrySize * entries_.size();
    std::vector<std::uint8_t> index(kEntrySize * entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        encodeEntry(entries_[i], index.data() + kEntrySize * i);
    }
    const auto headerBytes = encodeBinaryPackHeader(header);
    out_.seekp(static_cast<std::streamoff>(kBinaryPackHeaderSize));
    out_.write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size()));
    out_.seekp(0);
    out_.write(reinterpret_cast<const char*>(headerBytes.data()), static_cast<std::streamsize>(headerBytes.size()));
    out_.flush();
    if (!out_) {
        failed_ = true;
        throw std::runtime_error("compact coordinate index/header patch IO");
    }
    finished_ = true;
}

bool CompactCoordinatePackReader::open(std::filesystem::path path)
{
    valid_ = false;
    entries_.clear();
    path_ = std::move(path);
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    if (!in.good()) {
        return false;
    }
    const auto end = static_cast<std::streamoff>(in.tellg());
    if (end < static_cast<std::streamoff>(kBinaryPackHeaderSize)) {
        return false;
    }
    const auto size = static_cast<std::uint64_t>(end);
    BinaryPackHeaderBytes bytes{};
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
        return false;
    }
    const auto header = decodeBinaryPackHeader(bytes.data());
    const bool reservedZero = std::all_of(bytes.begin() + 60, bytes.end(), [](std::uint8_t b) { return b == 0; });
    if (!binaryPackMagicIs(header, kCompactCoordinatePackMagic) ||
        (header.majorVersion != 1 && header.majorVersion != 2) || header.minorVersion != 0 || !reservedZero ||
        header.byteOrderMark != kBinaryPackByteOrderMark || header.headerSize != kBinaryPackHeaderSize ||
        header.totalFileSize != size || header.indexOffset != kBinaryPackHeaderSize || header.indexSize < kEntrySize ||
        header.indexSize > kEntrySize * kCompactCoordinateMaxImages || header.indexSize % kEntrySize != 0 ||
        header.indexSize > size - kBinaryPackHeaderSize ||
        header.payloadOffset != kBinaryPackHeaderSize + header.indexSize ||
        header.payloadSize != size - header.payloadOffset) {
        return false;
    }
    std::vector<std::uint8_t> index(header.indexSize);
    if (!in.read(reinterpret_cast<char*>(index.data()), static_cast<std::streamsize>(index.size()))) {
        return false;
    }
    std::vector<CompactCoordinateIndexEntry> entries;
    std::uint64_t running = header.payloadOffset;
    for (std::uint64_t i = 0; i < header.indexSize / kEntrySize; ++i) {
        const auto entry = decodeEntry(index.data() + kEntrySize * i);
        const std::uint32_t maxMarker = header.majorVersion == 2 ? 1 : 0;
        const std::uint64_t rowSize = entry.semanticMarker == 1 ? kSemanticRowSize : kPlainRowSize;
        if ((!entries.empty() && entry.imageId <= entries.back().imageId) || entry.semanticMarker > maxMarker ||
            entry.rowCount > entry.fullCount || entry.blockOffset != running ||
            entry.blockSize != kBlockHeaderSize + std::uint64_t{entry.rowCount} * rowSize ||
            entry.blockSize > size - running) {
            return false;
        }
        running += entry.blockSize;
        entries.push_back(entry);
    }
    if (running != size) {
        return false;
    }
    entries_ = std::move(entries);
    fileSize_ = size;
    identifier_ = header.formatWord;
    majorVersion_ = header.majorVersion;
    valid_ = true;
    return true;
}

const CompactCoordinateIndexEntry* CompactCoordinatePackReader::findImage(std::uint32_t imageId) const
{
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), imageId,
                                     [](const CompactCoordinateIndexEntry& e, std::uint32_t id) { return e.imageId < id; });
    return it != entries_.end() && it->imageId == imageId ? &*it : nullptr;
}

bool CompactCoordinatePackReader::readImage(
    std::uint32_t imageId, const std::function<void(std::span<const SelectedKeypointRow>)>& visitor) const
{
    if (!valid_ || !visitor) {
        return false;
    }
    const auto* entry = findImage(imageId);
    if (entry == nullptr) {
        return false;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    if (ec || size != fileSize_) {
        return false;
    }
    std::ifstream in(path_, std::ios::binary);
    std::array<std::uint8_t, kBlockHeaderSize> header{};
    in.seekg(static_cast<std::streamoff>(entry->blockOffset));
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size()) || le::loadU32(header.data()) != entry->imageId ||
        le::loadU32(header.data() + 4) != entry->fullCount || le::loadU32(header.data() + 8) != entry->rowCount ||
        le::loadU32(header.data() + 12) != entry->semanticMarker) {
        return false;
    }
    const bool semantic = entry->semanticMarker == 1;
    const std::uint64_t rowSize = semantic ? kSemanticRowSize : kPlainRowSize;
    std::vector<std::uint8_t> raw(kCompactCoordinateChunkRows * rowSize);
    std::vector<SelectedKeypointRow> rows(kCompactCoordinateChunkRows);
    std::uint64_t previous = 0;
    for (std::uint64_t done = 0; done < entry->rowCount;) {
        const auto n = std::min<std::uint64_t>(kCompactCoordinateChunkRows, entry->rowCount - done);
        if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(n * rowSize))) {
            return false;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            rows[i] = decodeRow(raw.data() + i * rowSize, semantic);
            const bool first = done + i == 0;
            if (rows[i].row >= entry->fullCount || (!first && rows[i].row <= previous) ||
                !keypointUsable(rows[i].keypoint)) {
                return false;
            }
            previous = rows[i].row;
        }
        visitor(std::span<const SelectedKeypointRow>(rows.data(), n));
        done += n;
    }
    return true;
}

} // namespace kestrivan::format
