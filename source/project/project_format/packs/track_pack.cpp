#include "project/project_format/packs/track_pack.h"

#include "base/rassert/rassert.h"
#include "project/project_format/packs/binary_pack_header.h"
#include "project/project_format/packs/little_endian.h"
#include "project/project_format/packs/pack_file_input.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <limits>
#include <ostream>

namespace kestrivan::format {
namespace {

constexpr std::uint64_t kHeaderSize = kBinaryPackHeaderSize;
constexpr std::uint64_t kIndexEntrySize = sizeof(TrackIndexEntry);
constexpr std::uint64_t kBlockHeaderSize = sizeof(TrackBlockHeader);
constexpr std::uint64_t kObservationSize = sizeof(domain::TrackObservation);

void encodeIndexEntry(const TrackIndexEntry& entry, std::uint8_t* out) {
    le::storeU32(out, entry.imageOrdinal);
    le::storeU32(out + 4, entry.observationCount);
    le::storeU64(out + 8, entry.blockOffset);
    le::storeU64(out + 16, entry.blockSize);
}

TrackIndexEntry decodeIndexEntry(const std::uint8_t* bytes) {
    return TrackIndexEntry{le::loadU32(bytes), le::loadU32(bytes + 4), le::loadU64(bytes + 8), le::loadU64(bytes + 16)};
}

std::array<std::uint8_t, kBlockHeaderSize> encodeBlockHeader(std::uint32_t ordinal, std::uint32_t count) {
    std::array<std::uint8_t, kBlockHeaderSize> bytes{};
    le::storeU32(bytes.data(), ordinal);
    le::storeU32(bytes.data() + 4, count);
    return bytes;
}

void encodeObservations(const domain::TrackObservation* observations, std::uint64_t count, std::uint8_t* out) {
    for (std::uint64_t i = 0; i < count; ++i) {
        le::storeU32(out + 8 * i, observations[i].point3dIndex);
        le::storeU32(out + 8 * i + 4, observations[i].keypointIndex);
    }
}

void decodeObservations(const std::uint8_t* bytes, std::uint64_t count, domain::TrackObservation* out) {
    for (std::uint64_t i = 0; i < count; ++i) {
        out[i].point3dIndex = le::loadU32(bytes + 8 * i);
        out[i].keypointIndex = le::loadU32(bytes + 8 * i + 4);
    }
}

bool writeBytes(std::ostream& out, const void* data, std::uint64_t size) {
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return !out.fail();
}

// Header and index of a finished layout, as one byte run.
std::vector<std::uint8_t> encodeHeaderAndIndex(const std::vector<TrackIndexEntry>& entries, std::uint64_t total) {
    const std::uint64_t indexSize = kIndexEntrySize * entries.size();
    QuendrilBinaryHeader header = makeBinaryPackHeader(kTrackPackMagic, kTrackPackVersion, 0);
    header.totalFileSize = total;
    header.payloadOffset = kHeaderSize + indexSize;
    header.payloadSize = total - header.payloadOffset;
    header.indexOffset = kHeaderSize;
    header.indexSize = indexSize;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kHeaderSize + indexSize));
    encodeBinaryPackHeader(header, bytes.data());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        encodeIndexEntry(entries[i], bytes.data() + kHeaderSize + kIndexEntrySize * i);
    }
    return bytes;
}

std::error_code errnoOrIo() {
    const int error = errno;
    return std::error_code(error != 0 ? error : EIO, std::generic_category());
}

}  // namespace

std::uint64_t writeTrackPackFromChunks(std::ostream& out, std::span<const TrackPackImage> images,
                                       const TrackChunkReader& readChunk) {
    // On disk the header is 128 packed bytes (the in-memory record is padded).
    using QuendrilBinaryHeader = BinaryPackHeaderBytes;
    // clang-format off
    RASSERT(static_cast<bool>(readChunk) && images.size()<= (std::numeric_limits<std::uint64_t>::max()-sizeof(QuendrilBinaryHeader))/ sizeof(TrackIndexEntry), images.size());
    // clang-format on
    std::vector<TrackIndexEntry> entries;
    entries.reserve(images.size());
    std::uint64_t offset = kHeaderSize + kIndexEntrySize * images.size();
    for (const TrackPackImage& image : images) {
        const std::uint64_t count = image.observationCount;
        // clang-format off
        RASSERT(offset<=std::numeric_limits<std::uint64_t>::max()-sizeof(TrackBlockHeader) && count<=(std::numeric_limits<std::uint64_t>::max()-offset- sizeof(TrackBlockHeader))/sizeof(domain::TrackObservation), count, offset);
        // clang-format on
        const std::uint64_t size = kBlockHeaderSize + kObservationSize * count;
        entries.push_back(TrackIndexEntry{image.imageOrdinal, image.observationCount, offset, size});
        offset += size;
    }
    const std::uint64_t total = offset;

    const std::vector<std::uint8_t> head = encodeHeaderAndIndex(entries, total);
    if (!writeBytes(out, head.data(), head.size())) {
        return total;
    }
    // Zeroed once; the reader fills what it is asked for.
    std::vector<domain::TrackObservation> observations(kTrackChunkSize);
    std::vector<std::uint8_t> block(kTrackChunkSize * kObservationSize);
    for (std::size_t position = 0; position < images.size(); ++position) {
        const TrackPackImage& image = images[position];
        const auto blockHeader = encodeBlockHeader(image.imageOrdinal, image.observationCount);
        if (!writeBytes(out, blockHeader.data(), blockHeader.size())) {
            return total;
        }
        for (std::uint64_t first = 0; first < image.observationCount; first += kTrackChunkSize) {
            const std::uint64_t count = std::min<std::uint64_t>(kTrackChunkSize, image.observationCount - first);
            readChunk(position, first,
                      std::span<domain::TrackObservation>(observations.data(), static_cast<std::size_t>(count)));
            encodeObservations(observations.data(), count, block.data());
            if (!writeBytes(out, block.data(), count * kObservationSize)) {
                return total;
            }
        }
    }
    return total;
}

std::uint64_t writeTrackPack(std::ostream& out, std::span<const domain::ImageTracks> images) {
    // On disk the header is 128 packed bytes (the in-memory record is padded).
    using QuendrilBinaryHeader = BinaryPackHeaderBytes;
    // clang-format off
    RASSERT(images.size()<= (std::numeric_limits<std::uint64_t>::max()-sizeof(QuendrilBinaryHeader))/ sizeof(TrackIndexEntry), images.size());
    // clang-format on
    std::vector<TrackIndexEntry> entries;
    entries.reserve(images.size());
    std::uint64_t offset = kHeaderSize + kIndexEntrySize * images.size();
    for (const domain::ImageTracks& image : images) {
        const std::uint64_t count = image.observations.size();
        // clang-format off
        RASSERT(count<=std::numeric_limits<std::uint32_t>::max() && offset<=std::numeric_limits<std::uint64_t>::max()-sizeof(TrackBlockHeader) && count<=(std::numeric_limits<std::uint64_t>::max()-offset- sizeof(TrackBlockHeader))/sizeof(domain::TrackObservation), count, offset);
        // clang-format on
        const std::uint64_t size = kBlockHeaderSize + kObservationSize * count;
        entries.push_back(TrackIndexEntry{image.imageOrdinal, static_cast<std::uint32_t>(count), offset, size});
        offset += size;
    }
    const std::uint64_t total = offset;

    const std::vector<std::uint8_t> head = encodeHeaderAndIndex(entries, total);
    writeBytes(out, head.data(), head.size());
    std::vector<std::uint8_t> block;
    for (const domain::ImageTracks& image : images) {
        const auto blockHeader =
            encodeBlockHeader(image.imageOrdinal, static_cast<std::uint32_t>(image.observations.size()));
        writeBytes(out, blockHeader.data(), blockHeader.size());
        block.resize(image.observations.size() * kObservationSize);
        encodeObservations(image.observations.data(), image.observations.size(), block.data());
        writeBytes(out, block.data(), block.size());
    }
    return total;
}

void appendTrackBlock(std::vector<TrackBlock>& blocks, std::uint32_t imageOrdinal,
                      const domain::TrackObservation* observations, std::uint64_t count) {
    RASSERT(count <= std::numeric_limits<std::uint32_t>::max(), count);
    RASSERT(count == 0 || observations != nullptr, count);
    TrackBlock block;
    block.imageOrdinal = imageOrdinal;
    block.words.resize(static_cast<std::size_t>(2 + count));
    block.words[0] = static_cast<std::uint64_t>(imageOrdinal) | (count << 32);
    block.words[1] = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        block.words[static_cast<std::size_t>(2 + i)] =
            static_cast<std::uint64_t>(observations[i].point3dIndex) |
            (static_cast<std::uint64_t>(observations[i].keypointIndex) << 32);
    }
    blocks.push_back(std::move(block));
}

std::vector<std::uint8_t> buildTrackPack(const std::vector<TrackBlock>& blocks) {
    std::vector<TrackIndexEntry> entries;
    entries.reserve(blocks.size());
    std::uint64_t offset = kHeaderSize + kIndexEntrySize * blocks.size();
    for (const TrackBlock& block : blocks) {
        RASSERT(block.words.size() >= 2, block.words.size());
        const std::uint64_t size = 8 * static_cast<std::uint64_t>(block.words.size());
        const std::uint64_t count = (size - kBlockHeaderSize) / kObservationSize;
        RASSERT(count <= std::numeric_limits<std::uint32_t>::max(), count);
        entries.push_back(TrackIndexEntry{block.imageOrdinal, static_cast<std::uint32_t>(count), offset, size});
        offset += size;
    }
    std::vector<std::uint8_t> pack = encodeHeaderAndIndex(entries, offset);
    pack.reserve(static_cast<std::size_t>(offset));
    for (const TrackBlock& block : blocks) {
        for (const std::uint64_t word : block.words) {
            std::array<std::uint8_t, 8> bytes{};
            le::storeU64(bytes.data(), word);
            pack.insert(pack.end(), bytes.begin(), bytes.end());
        }
    }
    return pack;
}

void TrackPackReader::close() noexcept {
    open_ = false;
    entries_.clear();
    positionByOrdinal_.clear();
    payloadOffset_ = 0;
    fileSize_ = 0;
}

bool TrackPackReader::open(const std::filesystem::path& path) {
    close();
    path_ = path;
    PackFileInput input;
    if (!input.open(path) || input.size() < kHeaderSize) {
        return false;
    }
    const std::uint64_t size = input.size();
    BinaryPackHeaderBytes headerBytes{};
    if (!input.readAt(0, headerBytes.data(), headerBytes.size())) {
        return false;
    }
    const QuendrilBinaryHeader header = decodeBinaryPackHeader(headerBytes.data());
    if (!binaryPackMagicIs(header, kTrackPackMagic) || header.majorVersion != kTrackPackVersion ||
        header.byteOrderMark != kBinaryPackByteOrderMark || header.headerSize < kHeaderSize ||
        header.totalFileSize != size || !rangeWithin(header.indexOffset, header.indexSize, size) ||
        header.indexSize % kIndexEntrySize != 0) {
        return false;
    }
    // The index lies inside the file, so its size bounds the allocation.
    std::vector<std::uint8_t> index(static_cast<std::size_t>(header.indexSize));
    if (!index.empty() && !input.readAt(header.indexOffset, index.data(), index.size())) {
        return false;
    }
    const std::size_t count = index.size() / kIndexEntrySize;
    std::vector<TrackIndexEntry> entries;
    entries.reserve(count);
    std::unordered_map<std::uint32_t, std::size_t> positions;
    positions.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const TrackIndexEntry entry = decodeIndexEntry(index.data() + kIndexEntrySize * i);
        if (!rangeWithin(entry.blockOffset, entry.blockSize, size) || entry.blockOffset < header.payloadOffset ||
            entry.blockSize < kBlockHeaderSize) {
            return false;
        }
        std::array<std::uint8_t, kBlockHeaderSize> blockHeader{};
        if (!input.readAt(entry.blockOffset, blockHeader.data(), blockHeader.size())) {
            return false;
        }
        if (le::loadU32(blockHeader.data()) != entry.imageOrdinal ||
            le::loadU32(blockHeader.data() + 4) != entry.observationCount ||
            entry.blockSize != kBlockHeaderSize + kObservationSize * entry.observationCount) {
            return false;
        }
        if (!positions.emplace(entry.imageOrdinal, i).second) {
            return false;
        }
        entries.push_back(entry);
    }
    entries_ = std::move(entries);
    positionByOrdinal_ = std::move(positions);
    payloadOffset_ = header.payloadOffset;
    fileSize_ = size;
    open_ = true;
    return true;
}

const TrackIndexEntry* TrackPackReader::findImage(std::uint32_t imageOrdinal) const {
    if (!open_) {
        return nullptr;
    }
    const auto found = positionByOrdinal_.find(imageOrdinal);
    return found == positionByOrdinal_.end() ? nullptr : &entries_[found->second];
}

bool TrackPackReader::hasImage(std::uint32_t imageOrdinal) const { return findImage(imageOrdinal) != nullptr; }

bool TrackPackReader::readImageBlockAt(std::uint32_t imageOrdinal, std::uint64_t first, domain::TrackObservation* out,
                                       std::uint64_t count) const {
    const TrackIndexEntry* entry = findImage(imageOrdinal);
    if (entry == nullptr || first > entry->observationCount || count > kTrackChunkSize ||
        count > entry->observationCount - first) {
        return false;
    }
    PackFileInput input;
    if (!input.open(path_)) {
        return false;
    }
    std::array<std::uint8_t, kTrackChunkSize * kObservationSize> bytes{};
    const std::uint64_t offset = entry->blockOffset + kBlockHeaderSize + kObservationSize * first;
    if (!input.readAt(offset, bytes.data(), static_cast<std::size_t>(count * kObservationSize))) {
        return false;
    }
    decodeObservations(bytes.data(), count, out);
    return true;
}

std::optional<std::vector<domain::TrackObservation>> TrackPackReader::readImageBlock(std::uint32_t imageOrdinal,
                                                                                     std::error_code& ec) const {
    ec.clear();
    if (!open_) {
        ec = std::error_code(EBADMSG, std::generic_category());
        return std::nullopt;
    }
    const TrackIndexEntry* entry = findImage(imageOrdinal);
    if (entry == nullptr) {
        ec = std::error_code(ENOENT, std::generic_category());
        return std::nullopt;
    }
    errno = 0;
    PackFileInput input;
    if (!input.open(path_)) {
        ec = errnoOrIo();
        return std::nullopt;
    }
    // The block was checked to lie inside the file at open.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kObservationSize * entry->observationCount));
    errno = 0;
    if (!input.readAt(entry->blockOffset + kBlockHeaderSize, bytes.data(), bytes.size())) {
        ec = errnoOrIo();
        return std::nullopt;
    }
    std::vector<domain::TrackObservation> observations(entry->observationCount);
    decodeObservations(bytes.data(), entry->observationCount, observations.data());
    return observations;
}

std::optional<std::vector<domain::TrackObservation>> TrackPackReader::readImageBlockOrEmpty(
    std::uint32_t imageOrdinal) const {
    std::error_code ignored;
    return readImageBlock(imageOrdinal, ignored);
}

}  // namespace kestrivan::format
