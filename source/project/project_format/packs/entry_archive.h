#pragma once

// Entry archive: a ZIP file whose entries are all stored uncompressed. The
// project store keeps thumbnails and descriptor shards in such archives; the
// reader also serves stored members of ZIP files made by other software and
// refuses only what it cannot serve (compression, encryption, data
// descriptors, ZIP64).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrivan::format {

// Limits of the format as used here: a count of 65,535 or a size or offset
// of 0xFFFFFFFF would read as a ZIP64 marker.
inline constexpr std::uint64_t kEntryArchiveMaximumEntries = 65534;
inline constexpr std::uint64_t kEntryArchiveMaximumSize = 0xFFFFFFFEULL;
inline constexpr std::uint64_t kEntryArchiveMaximumNameLength = 65535;

// ZIP CRC-32 (reflected 0xEDB88320, initial 0xFFFFFFFF, final complement);
// 0 for no bytes.
[[nodiscard]] std::uint32_t zipCrc32(std::span<const std::uint8_t> bytes) noexcept;

// Exactly eight upper-case hexadecimal digits.
[[nodiscard]] std::string formatCrc32Hex(std::uint32_t crc);

class EntryArchiveWriter {
public:
    // Copies one entry; false for a finished writer, an empty name or a
    // name already added (the first entry of a name stays).
    bool addEntry(std::string_view name, std::span<const std::uint8_t> data);

    // The whole archive: local headers and data in the order added, the
    // central directory, the end record. Ends the writer; may be called
    // again and builds the same bytes. Entries beyond the limits of the
    // format throw RuntimeAssertError instead of being cut to 16 or 32 bits.
    [[nodiscard]] std::vector<std::uint8_t> finish();

private:
    struct Entry {
        std::string name;
        std::vector<std::uint8_t> data;
        std::uint32_t crc32 = 0;
    };

    std::vector<Entry> m_entries;
    std::unordered_set<std::string> m_names;
    bool m_finished = false;
};

// One row of the reader's table.
struct EntryArchiveEntry {
    std::string name;
    std::uint64_t localHeaderOffset = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t crc32 = 0;
    std::uint16_t compressionMethod = 0;
};

class EntryArchiveReader;

using EntryArchiveVisitor = std::function<bool(std::uint64_t offset, std::span<const std::uint8_t> chunk)>;

// One entry's bytes; nothing on failure, with the reason in lastError().
[[nodiscard]] std::optional<std::vector<std::uint8_t>> readArchiveEntry(EntryArchiveReader& reader,
                                                                       std::string_view name);

// Streams one entry in chunks of at most 64 KiB (views into the caller's
// bytes for a reader over memory) and checks its CRC-32 at the end; the
// visitor answers false to stop. Keep what was built from the chunks only
// when this returns true.
bool visitArchiveEntry(EntryArchiveReader& reader, std::string_view name, const EntryArchiveVisitor& visitor,
                       std::uint64_t* bytesCounter);

// Fixed once constructed; a bad archive gives a reader that is not valid.
// Used by one thread at a time (every read rewrites lastError()).
class EntryArchiveReader {
public:
    explicit EntryArchiveReader(const std::filesystem::path& path);
    // Views the caller's bytes, which must outlive the reader.
    EntryArchiveReader(const std::uint8_t* data, std::size_t size);

    [[nodiscard]] bool valid() const noexcept { return valid_; }
    [[nodiscard]] const std::vector<EntryArchiveEntry>& entries() const noexcept { return entries_; }
    [[nodiscard]] std::uint64_t bytesRead() const noexcept { return bytesRead_; }
    [[nodiscard]] const std::string& lastError() const noexcept { return lastError_; }
    [[nodiscard]] bool verifyCrc() const noexcept { return verifyCrc_; }
    // When set, readArchiveEntry compares each entry's CRC-32.
    void setVerifyCrc(bool verify) noexcept { verifyCrc_ = verify; }

    [[nodiscard]] std::optional<EntryArchiveEntry> find(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const;

private:
    friend std::optional<std::vector<std::uint8_t>> readArchiveEntry(EntryArchiveReader&, std::string_view);
    friend bool visitArchiveEntry(EntryArchiveReader&, std::string_view, const EntryArchiveVisitor&, std::uint64_t*);

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };

    bool parseFile(const std::filesystem::path& path);
    bool parseBuffer();
    [[nodiscard]] const EntryArchiveEntry* lookup(std::string_view name) const;
    void addRow(EntryArchiveEntry row);
    [[nodiscard]] bool overFile() const noexcept { return !path_.empty(); }
    [[nodiscard]] std::string archiveLabel() const;

    std::uint64_t bytesRead_ = 0;
    bool valid_ = false;
    std::filesystem::path path_;
    std::vector<std::uint8_t> centralDirectory_;
    const std::uint8_t* viewData_ = nullptr;
    std::size_t viewSize_ = 0;
    std::vector<EntryArchiveEntry> entries_;
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> positionByName_;
    bool verifyCrc_ = false;
    std::string lastError_;
};

}  // namespace kestrivan::format
