#include "project/project_format/packs/keypoint_pack.h"

#include "base/image/keypoint_semantics.h"
#include "base/rassert/rassert.h"
#include "project/project_format/packs/binary_pack_header.h"
#include "project/project_format/packs/little_endian.h"
#include "project/project_format/packs/pack_file_input.h"

#include <array>
#include <bit>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace kestrivan::format {
namespace {

constexpr std::uint64_t kIndexEntrySize = sizeof(KeypointIndexEntry);
constexpr std::size_t kSelectedChunkValues = 4096;

// Which optional columns a block holds, as its mask and the pack version
// allow; absent when the mask breaks the rules of that version.
struct BlockLayout {
    bool colours = false;
    bool octave = false;
    bool semanticFlags = false;

    [[nodiscard]] std::uint64_t bytesPerKeypoint() const noexcept {
        return 20U + (colours ? 12U : 0U) + (octave ? 4U : 0U) + (semanticFlags ? 4U : 0U);
    }
};

std::optional<BlockLayout> blockLayout(std::uint32_t mask, std::uint16_t majorVersion) {
    constexpr std::uint32_t required = kKeypointColumnX | kKeypointColumnY | kKeypointColumnScale |
                                       kKeypointColumnOrientation | kKeypointColumnResponse;
    constexpr std::uint32_t colourBits = kKeypointColumnRobustR | kKeypointColumnRobustG | kKeypointColumnRobustB;
    if ((mask & required) != required) {
        return std::nullopt;
    }
    const std::uint32_t colours = mask & colourBits;
    if (colours != 0U && colours != colourBits) {
        return std::nullopt;
    }
    BlockLayout layout;
    layout.colours = colours == colourBits;
    layout.octave = (mask & kKeypointColumnOctave) != 0U;
    layout.semanticFlags = (mask & kKeypointColumnSemanticFlags) != 0U;
    if (layout.semanticFlags && majorVersion < 3) {
        return std::nullopt;
    }
    if (!layout.colours && majorVersion >= 2) {
        return std::nullopt;
    }
    return layout;
}

bool validColour(float value) noexcept { return value >= 0.0F && value <= 1.0F; }

bool validStoredFlags(std::uint32_t value) noexcept { return base::validKeypointSemanticFlags(value); }

// Reads and checks the block header of `entry` and returns the layout the
// entry's block size must match exactly.
std::optional<BlockLayout> readBlockHeader(PackFileInput& input, const KeypointIndexEntry& entry,
                                           std::uint16_t majorVersion) {
    std::array<std::uint8_t, kKeypointBlockHeaderSize> header{};
    if (!input.readAt(entry.blockOffset, header.data(), header.size())) {
        return std::nullopt;
    }
    if (le::loadU32(header.data()) != entry.imageOrdinal || le::loadU32(header.data() + 4) != entry.keypointCount) {
        return std::nullopt;
    }
    const auto layout = blockLayout(le::loadU32(header.data() + 8), majorVersion);
    if (!layout) {
        return std::nullopt;
    }
    const std::uint64_t expected = kKeypointBlockHeaderSize + entry.keypointCount * layout->bytesPerKeypoint();
    if (entry.blockSize != expected) {
        return std::nullopt;
    }
    return layout;
}

template <typename Set>
void copyFloatColumn(const std::uint8_t* column, std::vector<domain::KeypointRecord>& out, Set set) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        set(out[i], std::bit_cast<float>(le::loadU32(column + 4 * i)));
    }
}

}  // namespace

// ---------------------------------------------------------------- builder

void KeypointPackBuilder::addImage(std::uint32_t imageOrdinal, std::span<const domain::KeypointRecord> keypoints) {
    const std::uint32_t lastOrdinal = m_images.empty() ? 0U : m_images.back().ordinal;
    RASSERT(keypoints.size() <= std::numeric_limits<std::uint32_t>::max() &&
                (m_images.empty() || m_images.back().ordinal < imageOrdinal),
            imageOrdinal, keypoints.size(), m_images.size(), lastOrdinal);

    bool imageHasSemanticFlags = false;
    for (std::size_t index = 0; index < keypoints.size(); ++index) {
        const domain::KeypointRecord& keypoint = keypoints[index];
        RASSERT(std::isfinite(keypoint.x) && std::isfinite(keypoint.y) && std::isfinite(keypoint.scale) &&
                    std::isfinite(keypoint.orientation) && std::isfinite(keypoint.response) &&
                    std::isfinite(keypoint.robustR) && std::isfinite(keypoint.robustG) &&
                    std::isfinite(keypoint.robustB) && base::validKeypointSemanticFlags(keypoint.semanticFlags) &&
                    keypoint.robustR >= 0.0F && keypoint.robustR <= 1.0F && keypoint.robustG >= 0.0F &&
                    keypoint.robustG <= 1.0F && keypoint.robustB >= 0.0F && keypoint.robustB <= 1.0F,
                imageOrdinal, index, keypoint.x, keypoint.y, keypoint.scale, keypoint.orientation, keypoint.response,
                keypoint.robustR, keypoint.robustG, keypoint.robustB);
        imageHasSemanticFlags = imageHasSemanticFlags || keypoint.semanticFlags != 0U;
    }

    const std::size_t n = keypoints.size();
    const std::uint32_t mask = imageHasSemanticFlags ? kKeypointColumnsWithSemantics : kKeypointColumnsPlain;
    const std::size_t bytesPerKeypoint = imageHasSemanticFlags ? 40 : 36;

    ImageBlock block;
    block.ordinal = imageOrdinal;
    block.keypointCount = static_cast<std::uint32_t>(n);
    block.payload.resize(kKeypointBlockHeaderSize + n * bytesPerKeypoint);
    std::uint8_t* out = block.payload.data();
    le::storeU32(out, imageOrdinal);
    le::storeU32(out + 4, static_cast<std::uint32_t>(n));
    le::storeU32(out + 8, mask);
    le::storeU32(out + 12, 0);
    std::uint8_t* column = out + kKeypointBlockHeaderSize;
    const auto writeColumn = [&](auto get) {
        for (std::size_t i = 0; i < n; ++i) {
            le::storeU32(column + 4 * i, std::bit_cast<std::uint32_t>(get(keypoints[i])));
        }
        column += 4 * n;
    };
    using K = domain::KeypointRecord;
    writeColumn([](const K& k) { return k.x; });
    writeColumn([](const K& k) { return k.y; });
    writeColumn([](const K& k) { return k.scale; });
    writeColumn([](const K& k) { return k.orientation; });
    writeColumn([](const K& k) { return k.response; });
    writeColumn([](const K& k) { return k.robustR; });
    writeColumn([](const K& k) { return k.robustG; });
    writeColumn([](const K& k) { return k.robustB; });
    writeColumn([](const K& k) { return k.octave; });
    if (imageHasSemanticFlags) {
        writeColumn([](const K& k) { return k.semanticFlags; });
    }

    m_images.push_back(std::move(block));
    // Only once the image is in: a refused image must not turn the pack into
    // a semantic-flags pack.
    m_hasSemanticFlags = m_hasSemanticFlags || imageHasSemanticFlags;
}

std::vector<std::uint8_t> KeypointPackBuilder::finish() const {
    RASSERT(m_images.size() <= std::numeric_limits<std::uint64_t>::max() / sizeof(KeypointIndexEntry),
            m_images.size(), sizeof(KeypointIndexEntry));
    const std::uint64_t indexSize = m_images.size() * kIndexEntrySize;
    const std::uint64_t payloadOffset = kBinaryPackHeaderSize;
    RASSERT(indexSize <= std::numeric_limits<std::uint64_t>::max() - payloadOffset, indexSize, payloadOffset);

    const std::uint64_t firstBlockOffset = payloadOffset + indexSize;
    std::uint64_t currentOffset = firstBlockOffset;
    std::vector<KeypointIndexEntry> index;
    index.reserve(m_images.size());
    for (const ImageBlock& img : m_images) {
        RASSERT(img.payload.size() <= std::numeric_limits<std::uint64_t>::max() - currentOffset, img.ordinal,
                img.payload.size(), currentOffset);
        index.push_back({img.ordinal, img.keypointCount, currentOffset, img.payload.size()});
        currentOffset += img.payload.size();
    }

    QuendrilBinaryHeader header = makeBinaryPackHeader(
        kKeypointPackMagic, m_hasSemanticFlags ? kKeypointPackSemanticVersion : kKeypointPackVersion, 0);
    header.totalFileSize = currentOffset;
    header.indexOffset = kBinaryPackHeaderSize;
    header.indexSize = indexSize;
    header.payloadOffset = firstBlockOffset;
    header.payloadSize = currentOffset - firstBlockOffset;

    // Appended rather than sized up front: the pack can be hundreds of
    // megabytes, and zero-filling it first would only be overwritten.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(currentOffset));
    const BinaryPackHeaderBytes headerBytes = encodeBinaryPackHeader(header);
    bytes.insert(bytes.end(), headerBytes.begin(), headerBytes.end());
    std::array<std::uint8_t, kIndexEntrySize> row{};
    for (const KeypointIndexEntry& entry : index) {
        le::storeU32(row.data(), entry.imageOrdinal);
        le::storeU32(row.data() + 4, entry.keypointCount);
        le::storeU64(row.data() + 8, entry.blockOffset);
        le::storeU64(row.data() + 16, entry.blockSize);
        bytes.insert(bytes.end(), row.begin(), row.end());
    }
    for (const ImageBlock& img : m_images) {
        bytes.insert(bytes.end(), img.payload.begin(), img.payload.end());
    }
    return bytes;
}

// ----------------------------------------------------------------- reader

bool KeypointPackReader::open(std::filesystem::path path, std::optional<std::uint64_t> maximumImageCount) {
    valid_ = false;
    path_ = std::move(path);
    maximumImageCount_ = maximumImageCount;
    entries_.clear();
    firstEntryByOrdinal_.clear();
    majorVersion_ = 0;
    fileSize_ = 0;
    payloadOffset_ = 0;
    payloadSize_ = 0;
    valid_ = openChecked();
    if (!valid_) {
        entries_.clear();
        firstEntryByOrdinal_.clear();
    }
    return valid_;
}

bool KeypointPackReader::openChecked() {
    PackFileInput input;
    if (!input.open(path_)) {
        return false;
    }
    const std::uint64_t fileSize = input.size();
    if (fileSize < kBinaryPackHeaderSize) {
        return false;
    }
    BinaryPackHeaderBytes headerBytes{};
    if (!input.readAt(0, headerBytes.data(), headerBytes.size())) {
        return false;
    }
    const QuendrilBinaryHeader header = decodeBinaryPackHeader(headerBytes.data());
    if (!binaryPackMagicIs(header, kKeypointPackMagic) || header.majorVersion < 1 || header.majorVersion > 3 ||
        header.byteOrderMark != kBinaryPackByteOrderMark || header.headerSize < kBinaryPackHeaderSize ||
        header.totalFileSize != fileSize) {
        return false;
    }
    if (!rangeWithin(header.indexOffset, header.indexSize, fileSize) || header.indexSize % kIndexEntrySize != 0) {
        return false;
    }
    if (!rangeWithin(header.payloadOffset, header.payloadSize, fileSize)) {
        return false;
    }
    payloadOffset_ = header.payloadOffset;
    payloadSize_ = header.payloadSize;
    majorVersion_ = header.majorVersion;
    fileSize_ = fileSize;
    const std::uint64_t entryCount = header.indexSize / kIndexEntrySize;
    if (maximumImageCount_ && entryCount > *maximumImageCount_) {
        return false;
    }

    // indexSize is within the file, so this allocation is bounded by it.
    std::vector<std::uint8_t> indexBytes(static_cast<std::size_t>(header.indexSize));
    if (!input.readAt(header.indexOffset, indexBytes.data(), indexBytes.size())) {
        return false;
    }
    entries_.reserve(static_cast<std::size_t>(entryCount));
    firstEntryByOrdinal_.reserve(static_cast<std::size_t>(entryCount));
    for (std::uint64_t i = 0; i < entryCount; ++i) {
        const std::uint8_t* row = indexBytes.data() + i * kIndexEntrySize;
        KeypointIndexEntry entry;
        entry.imageOrdinal = le::loadU32(row);
        entry.keypointCount = le::loadU32(row + 4);
        entry.blockOffset = le::loadU64(row + 8);
        entry.blockSize = le::loadU64(row + 16);
        if (!rangeWithin(entry.blockOffset, entry.blockSize, fileSize) || entry.blockOffset < payloadOffset_ ||
            entry.blockSize < kKeypointBlockHeaderSize) {
            return false;
        }
        firstEntryByOrdinal_.try_emplace(entry.imageOrdinal, entries_.size());
        entries_.push_back(entry);
    }
    return true;
}

const KeypointIndexEntry* KeypointPackReader::findImage(std::uint32_t imageOrdinal) const {
    if (!valid_) {
        return nullptr;
    }
    const auto it = firstEntryByOrdinal_.find(imageOrdinal);
    return it == firstEntryByOrdinal_.end() ? nullptr : &entries_[it->second];
}

bool KeypointPackReader::containsImage(std::uint32_t imageOrdinal) const { return findImage(imageOrdinal) != nullptr; }

std::optional<std::uint32_t> KeypointPackReader::imageKeypointCount(std::uint32_t imageOrdinal) const {
    const KeypointIndexEntry* entry = findImage(imageOrdinal);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entry->keypointCount;
}

// ------------------------------------------------------------------ reads

std::optional<std::vector<domain::KeypointRecord>> readKeypointPackImage(const KeypointPackReader& reader,
                                                                         std::uint32_t imageOrdinal) {
    const KeypointIndexEntry* entry = reader.findImage(imageOrdinal);
    if (entry == nullptr) {
        return std::nullopt;
    }
    PackFileInput input;
    if (!input.open(reader.path())) {
        return std::nullopt;
    }
    const auto layout = readBlockHeader(input, *entry, reader.majorVersion());
    if (!layout) {
        return std::nullopt;
    }
    const std::size_t n = entry->keypointCount;
    // Bounded by the block size, which open checked against the file size.
    std::vector<std::uint8_t> columns(static_cast<std::size_t>(entry->blockSize - kKeypointBlockHeaderSize));
    if (!input.readNext(columns.data(), columns.size())) {
        return std::nullopt;
    }

    std::vector<domain::KeypointRecord> keypoints(n);
    const std::uint8_t* column = columns.data();
    const auto next = [&]() {
        const std::uint8_t* current = column;
        column += 4 * n;
        return current;
    };
    using K = domain::KeypointRecord;
    copyFloatColumn(next(), keypoints, [](K& k, float v) { k.x = v; });
    copyFloatColumn(next(), keypoints, [](K& k, float v) { k.y = v; });
    copyFloatColumn(next(), keypoints, [](K& k, float v) { k.scale = v; });
    copyFloatColumn(next(), keypoints, [](K& k, float v) { k.orientation = v; });
    copyFloatColumn(next(), keypoints, [](K& k, float v) { k.response = v; });
    if (layout->colours) {
        bool coloursValid = true;
        const auto colour = [&coloursValid](float& field, float v) {
            field = v;
            coloursValid = coloursValid && validColour(v);
        };
        copyFloatColumn(next(), keypoints, [&](K& k, float v) { colour(k.robustR, v); });
        copyFloatColumn(next(), keypoints, [&](K& k, float v) { colour(k.robustG, v); });
        copyFloatColumn(next(), keypoints, [&](K& k, float v) { colour(k.robustB, v); });
        if (!coloursValid) {
            return std::nullopt;
        }
    }
    if (layout->octave) {
        const std::uint8_t* octaves = next();
        for (std::size_t i = 0; i < n; ++i) {
            keypoints[i].octave = static_cast<std::int32_t>(le::loadU32(octaves + 4 * i));
        }
    }
    if (layout->semanticFlags) {
        const std::uint8_t* flags = next();
        bool flagsValid = true;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t value = le::loadU32(flags + 4 * i);
            keypoints[i].semanticFlags = value;
            flagsValid = flagsValid && validStoredFlags(value);
        }
        if (!flagsValid) {
            return std::nullopt;
        }
    }
    return keypoints;
}

std::optional<std::vector<SelectedKeypointRow>> readSelectedKeypointRows(const KeypointPackReader& reader,
                                                                        std::uint32_t imageOrdinal,
                                                                        std::span<const std::uint32_t> rows) {
    if (!reader.valid()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i] <= rows[i - 1]) {
            return std::nullopt;
        }
    }
    const KeypointIndexEntry* entry = reader.findImage(imageOrdinal);
    if (entry == nullptr) {
        return std::nullopt;
    }
    if (!rows.empty() && rows.back() >= entry->keypointCount) {
        return std::nullopt;
    }
    PackFileInput input;
    if (!input.open(reader.path()) || input.size() != reader.fileSize()) {
        return std::nullopt;
    }
    const auto layout = readBlockHeader(input, *entry, reader.majorVersion());
    if (!layout) {
        return std::nullopt;
    }

    std::vector<SelectedKeypointRow> result(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        result[i].row = rows[i];
    }

    const std::uint64_t n = entry->keypointCount;
    const std::uint64_t columnsStart = entry->blockOffset + kKeypointBlockHeaderSize;
    // The one 16 KiB buffer of the whole read.
    std::vector<std::uint8_t> buffer(kSelectedChunkValues * 4);
    std::uint64_t columnOrdinal = 0;

    const auto readWords = [&](std::uint64_t column, std::uint64_t firstRow, std::size_t count) {
        return input.readAt(columnsStart + 4 * (column * n + firstRow), buffer.data(), count * 4);
    };
    const auto word = [&buffer](std::uint64_t i) { return le::loadU32(buffer.data() + 4 * i); };

    // Scans a whole column in chunks: every value must pass `check`, and the
    // requested rows receive theirs through `store`.
    const auto scanWhole = [&](auto check, auto store) {
        const std::uint64_t column = columnOrdinal++;
        std::size_t cursor = 0;
        for (std::uint64_t first = 0; first < n; first += kSelectedChunkValues) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kSelectedChunkValues, n - first));
            if (!readWords(column, first, count)) {
                return false;
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (!check(word(i))) {
                    return false;
                }
            }
            while (cursor < rows.size() && rows[cursor] < first + count) {
                store(result[cursor], word(rows[cursor] - first));
                ++cursor;
            }
        }
        return true;
    };

    // Reads only the stretches of an unchecked column that cover the
    // requested rows, each at most one buffer long.
    const auto readStretches = [&](auto store) {
        const std::uint64_t column = columnOrdinal++;
        std::size_t cursor = 0;
        while (cursor < rows.size()) {
            const std::uint64_t first = rows[cursor];
            std::size_t end = cursor + 1;
            while (end < rows.size() && rows[end] - first < kSelectedChunkValues) {
                ++end;
            }
            const auto count = static_cast<std::size_t>(rows[end - 1] - first + 1);
            if (!readWords(column, first, count)) {
                return false;
            }
            for (; cursor < end; ++cursor) {
                store(result[cursor], word(rows[cursor] - first));
            }
        }
        return true;
    };

    const auto finite = [](std::uint32_t bits) { return std::isfinite(std::bit_cast<float>(bits)); };
    const auto colour = [](std::uint32_t bits) { return validColour(std::bit_cast<float>(bits)); };
    const auto asFloat = [](std::uint32_t bits) { return std::bit_cast<float>(bits); };

    if (!scanWhole(finite, [&](SelectedKeypointRow& r, std::uint32_t v) { r.keypoint.x = asFloat(v); }) ||
        !scanWhole(finite, [&](SelectedKeypointRow& r, std::uint32_t v) { r.keypoint.y = asFloat(v); }) ||
        !scanWhole(finite, [&](SelectedKeypointRow& r, std::uint32_t v) { r.keypoint.scale = asFloat(v); }) ||
        !readStretches([&](SelectedKeypointRow& r, std::uint32_t v) { r.keypoint.orientation = asFloat(v); }) ||
        !scanWhole(finite, [&](SelectedKeypointRow& r, std::uint32_t v) { r.keypoint.response = asFloat(v); })) {
        return std::nullopt;
    }
    if (layout->colours &&
        (!scanWhole(colour, [&](SelectedKeypointRow& r, std::uint32_t v) { r.keypoint.robustR = asFloat(v); }) ||
         !scanWhole(colour, [&](SelectedKeypointRow& r, std::uint32_t v) { r.keypoint.robustG = asFloat(v); }) ||
         !scanWhole(colour, [&](SelectedKeypointRow& r, std::uint32_t v) { r.keypoint.robustB = asFloat(v); }))) {
        return std::nullopt;
    }
    if (layout->octave && !readStretches([](SelectedKeypointRow& r, std::uint32_t v) {
            r.keypoint.octave = static_cast<std::int32_t>(v);
        })) {
        return std::nullopt;
    }
    if (layout->semanticFlags &&
        !scanWhole(validStoredFlags, [](SelectedKeypointRow& r, std::uint32_t v) { r.keypoint.semanticFlags = v; })) {
        return std::nullopt;
    }
    return result;
}

}  // namespace kestrivan::format
