#include "project/project_format/packs/entry_archive.h"

#include "base/rassert/rassert.h"
#include "project/project_format/packs/little_endian.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <utility>

namespace kestrivan::format {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr std::uint32_t kEndRecordSignature = 0x06054B50;
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kMaximumCommentLength = 65535;
constexpr std::uint64_t kTailSearchLength = kEndRecordSize + kMaximumCommentLength;  // 65,557
constexpr std::uint16_t kZipVersion = 20;
constexpr std::uint16_t kCountMarker = 0xFFFF;
constexpr std::uint32_t kSizeMarker = 0xFFFFFFFF;
constexpr std::uint16_t kFlagEncrypted = 1U << 0;
constexpr std::uint16_t kFlagDataDescriptor = 1U << 3;
constexpr std::size_t kVisitChunkSize = 65536;
constexpr char kMemoryLabel[] = "<memory>";

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1U) != 0U ? (value >> 1) ^ 0xEDB88320U : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = makeCrcTable();

// Running state is the complemented CRC: start at 0xFFFFFFFF, complement
// at the end.
std::uint32_t updateCrc(std::uint32_t state, std::span<const std::uint8_t> bytes) noexcept {
    for (const std::uint8_t byte : bytes) {
        state = kCrcTable[(state ^ byte) & 0xFFU] ^ (state >> 8);
    }
    return state;
}

std::string inQuotes(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 2);
    result.push_back('"');
    result.append(text);
    result.push_back('"');
    return result;
}

// Fields of one central directory header.
struct CentralHeader {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
    std::uint16_t commentLength = 0;
    std::uint32_t localHeaderOffset = 0;
};

CentralHeader decodeCentralHeader(const std::uint8_t* bytes) {
    CentralHeader header;
    header.flags = le::loadU16(bytes + 8);
    header.method = le::loadU16(bytes + 10);
    header.crc32 = le::loadU32(bytes + 16);
    header.compressedSize = le::loadU32(bytes + 20);
    header.uncompressedSize = le::loadU32(bytes + 24);
    header.nameLength = le::loadU16(bytes + 28);
    header.extraLength = le::loadU16(bytes + 30);
    header.commentLength = le::loadU16(bytes + 32);
    header.localHeaderOffset = le::loadU32(bytes + 42);
    return header;
}

bool servable(const CentralHeader& header) {
    return header.compressedSize != kSizeMarker && header.uncompressedSize != kSizeMarker &&
           header.localHeaderOffset != kSizeMarker && header.method == 0 &&
           (header.flags & (kFlagEncrypted | kFlagDataDescriptor)) == 0;
}

// Fields of the end record that matter here.
struct EndRecord {
    std::uint16_t entriesOnDisk = 0;
    std::uint16_t totalEntries = 0;
    std::uint32_t directorySize = 0;
    std::uint32_t directoryOffset = 0;
};

// The end record nearest the end of `tail`, searched from tail length - 22
// down to `lowest`.
std::optional<EndRecord> findEndRecord(const std::uint8_t* tail, std::size_t length, std::size_t lowest) {
    if (length < kEndRecordSize) {
        return std::nullopt;
    }
    for (std::size_t position = length - kEndRecordSize + 1; position-- > lowest;) {
        if (le::loadU32(tail + position) == kEndRecordSignature) {
            const std::uint8_t* record = tail + position;
            EndRecord end;
            end.entriesOnDisk = le::loadU16(record + 8);
            end.totalEntries = le::loadU16(record + 10);
            end.directorySize = le::loadU32(record + 12);
            end.directoryOffset = le::loadU32(record + 16);
            return end;
        }
    }
    return std::nullopt;
}

bool zip64Marked(const EndRecord& end) {
    return end.entriesOnDisk == kCountMarker || end.totalEntries == kCountMarker || end.directorySize == kSizeMarker ||
           end.directoryOffset == kSizeMarker;
}

bool readExactly(std::ifstream& stream, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) {
        return false;
    }
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (!stream) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    stream.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length));
    return static_cast<bool>(stream) && static_cast<std::size_t>(stream.gcount()) == length;
}

}  // namespace

std::uint32_t zipCrc32(std::span<const std::uint8_t> bytes) noexcept {
    return ~updateCrc(0xFFFFFFFFU, bytes);
}

std::string formatCrc32Hex(std::uint32_t crc) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = kDigits[crc & 0xFU];
        crc >>= 4;
    }
    return text;
}

// ----------------------------------------------------------------- writer

bool EntryArchiveWriter::addEntry(std::string_view name, std::span<const std::uint8_t> data) {
    if (m_finished || name.empty()) {
        return false;
    }
    std::string key(name);
    if (m_names.contains(key)) {
        return false;
    }
    Entry entry;
    entry.name = key;
    entry.data.assign(data.begin(), data.end());
    entry.crc32 = zipCrc32(data);
    // Room first, so that once the name is in the set the append cannot fail.
    if (m_entries.size() == m_entries.capacity()) {
        m_entries.reserve(std::max<std::size_t>(16, 2 * m_entries.size()));
    }
    m_names.insert(std::move(key));
    m_entries.push_back(std::move(entry));
    return true;
}

std::vector<std::uint8_t> EntryArchiveWriter::finish() {
    m_finished = true;

    // Every count, size and offset must fit its field; cutting them to 16 or
    // 32 bits would write an archive that reads back wrong.
    RASSERT(m_entries.size() <= kEntryArchiveMaximumEntries, m_entries.size());
    std::uint64_t offset = 0;
    std::uint64_t directorySize = 0;
    for (const Entry& entry : m_entries) {
        RASSERT(entry.name.size() <= kEntryArchiveMaximumNameLength && entry.data.size() <= kEntryArchiveMaximumSize &&
                    offset <= kEntryArchiveMaximumSize,
                entry.name.size(), entry.data.size(), offset);
        offset += kLocalHeaderSize + entry.name.size() + entry.data.size();
        directorySize += kCentralHeaderSize + entry.name.size();
    }
    const std::uint64_t directoryOffset = offset;
    RASSERT(directoryOffset <= kEntryArchiveMaximumSize && directorySize <= kEntryArchiveMaximumSize, directoryOffset,
            directorySize);

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(directoryOffset + directorySize + kEndRecordSize));
    const auto put16 = [&out](std::uint16_t value) {
        out.push_back(static_cast<std::uint8_t>(value));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
    };
    const auto put32 = [&out](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };

    std::vector<std::uint32_t> localOffsets;
    localOffsets.reserve(m_entries.size());
    for (const Entry& entry : m_entries) {
        localOffsets.push_back(static_cast<std::uint32_t>(out.size()));
        const auto size = static_cast<std::uint32_t>(entry.data.size());
        put32(kLocalHeaderSignature);
        put16(kZipVersion);
        put16(0);  // flags
        put16(0);  // stored
        put16(0);  // time
        put16(0);  // date
        put32(entry.crc32);
        put32(size);
        put32(size);
        put16(static_cast<std::uint16_t>(entry.name.size()));
        put16(0);  // extra length
        out.insert(out.end(), entry.name.begin(), entry.name.end());
        out.insert(out.end(), entry.data.begin(), entry.data.end());
    }
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const Entry& entry = m_entries[i];
        const auto size = static_cast<std::uint32_t>(entry.data.size());
        put32(kCentralHeaderSignature);
        put16(kZipVersion);  // made by
        put16(kZipVersion);  // needed
        put16(0);            // flags
        put16(0);            // stored
        put16(0);            // time
        put16(0);            // date
        put32(entry.crc32);
        put32(size);
        put32(size);
        put16(static_cast<std::uint16_t>(entry.name.size()));
        put16(0);  // extra length
        put16(0);  // comment length
        put16(0);  // disk number start
        put16(0);  // internal attributes
        put32(0);  // external attributes
        put32(localOffsets[i]);
        out.insert(out.end(), entry.name.begin(), entry.name.end());
    }
    const auto count = static_cast<std::uint16_t>(m_entries.size());
    put32(kEndRecordSignature);
    put16(0);
    put16(0);
    put16(count);
    put16(count);
    put32(static_cast<std::uint32_t>(directorySize));
    put32(static_cast<std::uint32_t>(directoryOffset));
    put16(0);  // comment length
    return out;
}

// ----------------------------------------------------------------- reader

EntryArchiveReader::EntryArchiveReader(const std::filesystem::path& path) { valid_ = parseFile(path); }

EntryArchiveReader::EntryArchiveReader(const std::uint8_t* data, std::size_t size) : viewData_(data), viewSize_(size) {
    valid_ = parseBuffer();
}

void EntryArchiveReader::addRow(EntryArchiveEntry row) {
    const std::size_t position = entries_.size();
    entries_.push_back(std::move(row));
    // A name listed twice maps to its later row; both rows stay.
    positionByName_.insert_or_assign(entries_.back().name, position);
}

bool EntryArchiveReader::parseFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary | std::ios::ate);
    if (!stream.is_open()) {
        return false;
    }
    const std::streamoff end = stream.tellg();
    if (!stream || end < static_cast<std::streamoff>(kEndRecordSize)) {
        return false;
    }
    const auto fileSize = static_cast<std::uint64_t>(end);
    const std::uint64_t tailLength = std::min(fileSize, kTailSearchLength);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tailLength));
    if (!readExactly(stream, fileSize - tailLength, tail.data(), tail.size())) {
        return false;
    }
    bytesRead_ += tailLength;
    const std::optional<EndRecord> endRecord = findEndRecord(tail.data(), tail.size(), 0);
    if (!endRecord || std::uint64_t{endRecord->directoryOffset} + endRecord->directorySize > fileSize) {
        return false;
    }
    if (endRecord->totalEntries == 0) {
        return true;
    }
    if (zip64Marked(*endRecord)) {
        return false;
    }
    // Within the file (checked above), which bounds the allocation.
    centralDirectory_.resize(endRecord->directorySize);
    if (!readExactly(stream, endRecord->directoryOffset, centralDirectory_.data(), centralDirectory_.size())) {
        return false;
    }
    bytesRead_ += centralDirectory_.size();
    entries_.clear();
    positionByName_.clear();

    const std::uint64_t directorySize = centralDirectory_.size();
    std::uint64_t position = 0;
    for (std::uint32_t i = 0; i < endRecord->totalEntries; ++i) {
        if (position + kCentralHeaderSize > directorySize ||
            le::loadU32(centralDirectory_.data() + position) != kCentralHeaderSignature) {
            return false;
        }
        const CentralHeader header = decodeCentralHeader(centralDirectory_.data() + position);
        if (!servable(header) || position + kCentralHeaderSize + header.nameLength > directorySize) {
            return false;
        }
        const auto* nameStart = reinterpret_cast<const char*>(centralDirectory_.data() + position + kCentralHeaderSize);
        std::array<std::uint8_t, kLocalHeaderSize> local{};
        if (!readExactly(stream, header.localHeaderOffset, local.data(), local.size())) {
            return false;
        }
        bytesRead_ += kLocalHeaderSize;
        if (le::loadU32(local.data()) != kLocalHeaderSignature || header.compressedSize != header.uncompressedSize) {
            return false;
        }
        EntryArchiveEntry row;
        row.name.assign(nameStart, header.nameLength);
        row.localHeaderOffset = header.localHeaderOffset;
        row.dataOffset = row.localHeaderOffset + kLocalHeaderSize + le::loadU16(local.data() + 26) +
                         le::loadU16(local.data() + 28);
        row.compressedSize = header.compressedSize;
        row.uncompressedSize = header.uncompressedSize;
        row.crc32 = header.crc32;
        row.compressionMethod = 0;
        if (row.dataOffset > fileSize || row.compressedSize > fileSize - row.dataOffset) {
            return false;
        }
        addRow(std::move(row));
        position += kCentralHeaderSize + header.nameLength + header.extraLength + header.commentLength;
    }
    path_ = path;
    return true;
}

bool EntryArchiveReader::parseBuffer() {
    entries_.clear();
    positionByName_.clear();
    if (viewData_ == nullptr || viewSize_ < kEndRecordSize) {
        return false;
    }
    const std::uint64_t size = viewSize_;
    const std::size_t lowest = viewSize_ > kTailSearchLength ? viewSize_ - kTailSearchLength : 0;
    const std::optional<EndRecord> endRecord = findEndRecord(viewData_, viewSize_, lowest);
    if (!endRecord || std::uint64_t{endRecord->directoryOffset} + endRecord->directorySize > size) {
        return false;
    }
    if (endRecord->totalEntries == 0) {
        return true;
    }
    if (zip64Marked(*endRecord)) {
        return false;
    }
    // Headers are read in place, bounded by the buffer.
    std::uint64_t position = endRecord->directoryOffset;
    for (std::uint32_t i = 0; i < endRecord->totalEntries; ++i) {
        if (position + kCentralHeaderSize > size || le::loadU32(viewData_ + position) != kCentralHeaderSignature) {
            return false;
        }
        const CentralHeader header = decodeCentralHeader(viewData_ + position);
        if (!servable(header) || position + kCentralHeaderSize + header.nameLength > size) {
            return false;
        }
        const std::uint64_t localOffset = header.localHeaderOffset;
        if (localOffset + kLocalHeaderSize + header.nameLength + header.extraLength > size) {
            return false;
        }
        const std::uint8_t* local = viewData_ + localOffset;
        if (le::loadU32(local) != kLocalHeaderSignature || header.compressedSize != header.uncompressedSize) {
            return false;
        }
        EntryArchiveEntry row;
        row.name.assign(reinterpret_cast<const char*>(viewData_ + position + kCentralHeaderSize), header.nameLength);
        row.localHeaderOffset = localOffset;
        row.dataOffset = localOffset + kLocalHeaderSize + le::loadU16(local + 26) + le::loadU16(local + 28);
        row.compressedSize = header.compressedSize;
        row.uncompressedSize = header.uncompressedSize;
        row.crc32 = header.crc32;
        row.compressionMethod = 0;
        if (row.dataOffset > size || row.compressedSize > size - row.dataOffset) {
            return false;
        }
        addRow(std::move(row));
        position += kCentralHeaderSize + header.nameLength + header.extraLength + header.commentLength;
    }
    return true;
}

const EntryArchiveEntry* EntryArchiveReader::lookup(std::string_view name) const {
    const auto it = positionByName_.find(name);
    return it == positionByName_.end() ? nullptr : &entries_[it->second];
}

std::optional<EntryArchiveEntry> EntryArchiveReader::find(std::string_view name) const {
    if (!valid_) {
        return std::nullopt;
    }
    const EntryArchiveEntry* row = lookup(name);
    if (row == nullptr) {
        return std::nullopt;
    }
    return *row;
}

bool EntryArchiveReader::contains(std::string_view name) const { return lookup(name) != nullptr; }

std::string EntryArchiveReader::archiveLabel() const { return overFile() ? path_.string() : std::string(kMemoryLabel); }

// ------------------------------------------------------------------ reads

std::optional<std::vector<std::uint8_t>> readArchiveEntry(EntryArchiveReader& reader, std::string_view name) {
    reader.lastError_.clear();
    if (!reader.valid_) {
        reader.lastError_ = "invalid archive: parse failed or unsupported features";
        return std::nullopt;
    }
    const EntryArchiveEntry* row = reader.lookup(name);
    if (row == nullptr) {
        reader.lastError_ = "entry not found: " + inQuotes(name);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    if (reader.overFile()) {
        std::ifstream stream(reader.path_, std::ios::binary);
        if (!stream.is_open()) {
            reader.lastError_ =
                "failed to open archive: " + inQuotes(reader.archiveLabel()) + " for entry " + inQuotes(name);
            return std::nullopt;
        }
        if (row->dataOffset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max()) ||
            !stream.seekg(static_cast<std::streamoff>(row->dataOffset), std::ios::beg)) {
            reader.lastError_ = "seek failed for entry " + inQuotes(name) + " at offset " +
                                std::to_string(row->dataOffset) + " in " + inQuotes(reader.archiveLabel());
            return std::nullopt;
        }
        // Opening checked the entry against the file size.
        bytes.resize(static_cast<std::size_t>(row->compressedSize));
        if (!bytes.empty()) {
            stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        if (!stream || static_cast<std::size_t>(stream.gcount()) != bytes.size()) {
            reader.lastError_ = "read failed for entry " + inQuotes(name) + " expected " +
                                std::to_string(row->compressedSize) + " bytes from " + inQuotes(reader.archiveLabel());
            return std::nullopt;
        }
    } else {
        const std::uint64_t size = reader.viewSize_;
        if (row->dataOffset > size || row->compressedSize > size - row->dataOffset) {
            reader.lastError_ = "out-of-bounds read for entry " + inQuotes(name) + ": offset " +
                                std::to_string(row->dataOffset) + " + size " + std::to_string(row->compressedSize) +
                                " exceeds buffer size " + std::to_string(size);
            return std::nullopt;
        }
        const std::uint8_t* start = reader.viewData_ + row->dataOffset;
        bytes.assign(start, start + row->compressedSize);
    }
    if (reader.verifyCrc_) {
        const std::uint32_t actual = zipCrc32(bytes);
        if (actual != row->crc32) {
            reader.lastError_ = "CRC32 mismatch for entry " + inQuotes(name) + ": expected 0x" +
                                formatCrc32Hex(row->crc32) + " actual 0x" + formatCrc32Hex(actual) + " in " +
                                reader.archiveLabel();
            return std::nullopt;
        }
    }
    return bytes;
}

bool visitArchiveEntry(EntryArchiveReader& reader, std::string_view name, const EntryArchiveVisitor& visitor,
                       std::uint64_t* bytesCounter) {
    if (bytesCounter != nullptr) {
        *bytesCounter = 0;
    }
    reader.lastError_.clear();
    const EntryArchiveEntry* row = reader.valid_ ? reader.lookup(name) : nullptr;
    if (row == nullptr || !visitor) {
        reader.lastError_ = "invalid archive, entry or visitor";
        return false;
    }
    if (row->uncompressedSize != row->compressedSize || row->compressionMethod != 0 ||
        row->dataOffset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        reader.lastError_ = "unsupported entry layout";
        return false;
    }
    std::ifstream stream;
    std::vector<std::uint8_t> buffer;
    if (reader.overFile()) {
        stream.open(reader.path_, std::ios::binary);
        if (!stream.is_open()) {
            reader.lastError_ = "cannot open entry archive";
            return false;
        }
        if (!stream.seekg(static_cast<std::streamoff>(row->dataOffset), std::ios::beg)) {
            reader.lastError_ = "cannot seek entry archive";
            return false;
        }
        buffer.resize(kVisitChunkSize);
    } else if (row->dataOffset > reader.viewSize_ || row->compressedSize > reader.viewSize_ - row->dataOffset) {
        reader.lastError_ = "entry memory bounds changed";
        return false;
    }

    std::uint32_t crc = 0xFFFFFFFFU;
    std::uint64_t offset = 0;
    while (offset < row->compressedSize) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(row->compressedSize - offset, kVisitChunkSize));
        std::span<const std::uint8_t> chunk;
        if (reader.overFile()) {
            stream.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(length));
            if (!stream || static_cast<std::size_t>(stream.gcount()) != length) {
                reader.lastError_ = "truncated entry payload";
                return false;
            }
            if (bytesCounter != nullptr) {
                *bytesCounter += length;
            }
            chunk = std::span<const std::uint8_t>(buffer.data(), length);
        } else {
            chunk = std::span<const std::uint8_t>(reader.viewData_ + row->dataOffset + offset, length);
        }
        crc = updateCrc(crc, chunk);
        if (!visitor(offset, chunk)) {
            reader.lastError_ = "entry visitor rejected payload";
            return false;
        }
        offset += length;
    }
    if (~crc != row->crc32) {
        reader.lastError_ = "entry CRC32 mismatch";
        return false;
    }
    return true;
}

}  // namespace kestrivan::format
