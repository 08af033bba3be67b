#include "project/project_format/packs/entry_archive.h"

#include "base/rassert/rassert.h"
#include "pack_test_support.h"

#include <functional>
#include <optional>

namespace kestrivan::format {
namespace {

using packtest::ByteWriter;
using packtest::Bytes;
using packtest::patch;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Assembles ZIP archives the way other software may write them, field by
// field from the published layout.
struct ZipEntrySpec {
    std::string name;
    Bytes data;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    Bytes localExtra;
    Bytes centralExtra;
    std::string comment;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint32_t> uncompressedSize;
};

// An entry with its name and data; `adjust` changes the other fields.
ZipEntrySpec entry(std::string name, Bytes data, const std::function<void(ZipEntrySpec&)>& adjust = {}) {
    ZipEntrySpec e;
    e.name = std::move(name);
    e.data = std::move(data);
    if (adjust) {
        adjust(e);
    }
    return e;
}

struct ZipSpec {
    std::vector<ZipEntrySpec> entries;
    std::string archiveComment;
    std::optional<std::uint16_t> totalEntries;
    std::optional<std::uint32_t> directorySize;
};

Bytes buildZip(const ZipSpec& spec) {
    ByteWriter w;
    std::vector<std::uint32_t> offsets;
    for (const ZipEntrySpec& e : spec.entries) {
        offsets.push_back(static_cast<std::uint32_t>(w.size()));
        const std::uint32_t crc = e.crc.value_or(zipCrc32(e.data));
        const auto size = static_cast<std::uint32_t>(e.data.size());
        w.u32(0x04034B50).u16(20).u16(e.flags).u16(e.method).u16(0).u16(0).u32(crc).u32(size);
        w.u32(e.uncompressedSize.value_or(size)).u16(static_cast<std::uint16_t>(e.name.size()));
        w.u16(static_cast<std::uint16_t>(e.localExtra.size())).text(e.name).raw(e.localExtra).raw(e.data);
    }
    const auto directoryOffset = static_cast<std::uint32_t>(w.size());
    for (std::size_t i = 0; i < spec.entries.size(); ++i) {
        const ZipEntrySpec& e = spec.entries[i];
        const std::uint32_t crc = e.crc.value_or(zipCrc32(e.data));
        const auto size = static_cast<std::uint32_t>(e.data.size());
        w.u32(0x02014B50).u16(20).u16(20).u16(e.flags).u16(e.method).u16(0).u16(0).u32(crc).u32(size);
        w.u32(e.uncompressedSize.value_or(size)).u16(static_cast<std::uint16_t>(e.name.size()));
        w.u16(static_cast<std::uint16_t>(e.centralExtra.size())).u16(static_cast<std::uint16_t>(e.comment.size()));
        w.u16(0).u16(0).u32(0).u32(offsets[i]).text(e.name).raw(e.centralExtra).text(e.comment);
    }
    const auto directorySize = static_cast<std::uint32_t>(w.size() - directoryOffset);
    const auto count = static_cast<std::uint16_t>(spec.entries.size());
    w.u32(0x06054B50).u16(0).u16(0).u16(count).u16(spec.totalEntries.value_or(count));
    w.u32(spec.directorySize.value_or(directorySize)).u32(directoryOffset);
    w.u16(static_cast<std::uint16_t>(spec.archiveComment.size())).text(spec.archiveComment);
    return w.bytes();
}

class EntryArchiveTest : public ::testing::Test {
protected:
    std::filesystem::path store(const Bytes& bytes, std::string_view name = "archive.zip") {
        const auto path = folder_ / name;
        packtest::writeFileBytes(path, bytes);
        return path;
    }

    packtest::TempFolder folder_;
};

TEST(EntryArchiveCrcTest, MatchesTheZipCheckValue) {
    EXPECT_EQ(zipCrc32(text("123456789")), 0xCBF43926U);
    EXPECT_EQ(zipCrc32({}), 0U);
    EXPECT_EQ(formatCrc32Hex(0xCBF43926U), "CBF43926");
    EXPECT_EQ(formatCrc32Hex(0x1AU), "0000001A");
}

TEST_F(EntryArchiveTest, WriterProducesTheExactStoredArchive) {
    EntryArchiveWriter writer;
    ASSERT_TRUE(writer.addEntry("check", text("123456789")));
    const Bytes archive = writer.finish();
    ByteWriter expected;
    expected.u32(0x04034B50).u16(20).u16(0).u16(0).u16(0).u16(0).u32(0xCBF43926).u32(9).u32(9).u16(5).u16(0);
    expected.text("check").text("123456789");
    expected.u32(0x02014B50).u16(20).u16(20).u16(0).u16(0).u16(0).u16(0).u32(0xCBF43926).u32(9).u32(9);
    expected.u16(5).u16(0).u16(0).u16(0).u16(0).u32(0).u32(0).text("check");
    expected.u32(0x06054B50).u16(0).u16(0).u16(1).u16(1).u32(51).u32(44).u16(0);
    EXPECT_EQ(archive, expected.bytes());
    // The writer is finished but builds the same bytes again.
    EXPECT_FALSE(writer.addEntry("late", text("x")));
    EXPECT_EQ(writer.finish(), archive);
}

TEST_F(EntryArchiveTest, EmptyArchiveIsTheEndRecordAlone) {
    EntryArchiveWriter writer;
    const Bytes archive = writer.finish();
    ByteWriter expected;
    expected.u32(0x06054B50).zeros(18);
    EXPECT_EQ(archive, expected.bytes());

    EntryArchiveReader reader(archive.data(), archive.size());
    EXPECT_TRUE(reader.valid());
    EXPECT_TRUE(reader.entries().empty());
    EXPECT_FALSE(readArchiveEntry(reader, "a"));
    EXPECT_EQ(reader.lastError(), "entry not found: \"a\"");

    EntryArchiveReader fromFile(store(archive));
    EXPECT_TRUE(fromFile.valid());
    EXPECT_TRUE(fromFile.entries().empty());
}

TEST_F(EntryArchiveTest, AddEntryRefusals) {
    EntryArchiveWriter writer;
    EXPECT_FALSE(writer.addEntry("", text("x")));
    EXPECT_TRUE(writer.addEntry("a", text("first")));
    EXPECT_FALSE(writer.addEntry("a", text("second")));
    const Bytes archive = writer.finish();
    EntryArchiveReader reader(archive.data(), archive.size());
    ASSERT_EQ(reader.entries().size(), 1U);
    EXPECT_EQ(readArchiveEntry(reader, "a"), text("first"));
}

TEST_F(EntryArchiveTest, WrittenArchivesReadBackFromMemoryAndFile) {
    EntryArchiveWriter writer;
    Bytes big(200000);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    ASSERT_TRUE(writer.addEntry("desc_0001.bin", big));
    ASSERT_TRUE(writer.addEntry("empty", {}));
    ASSERT_TRUE(writer.addEntry("thumb/ü.jpg", text("jpeg")));
    const Bytes archive = writer.finish();
    const auto path = store(archive);

    EntryArchiveReader memory(archive.data(), archive.size());
    EntryArchiveReader file(path);
    for (EntryArchiveReader* reader : {&memory, &file}) {
        ASSERT_TRUE(reader->valid());
        ASSERT_EQ(reader->entries().size(), 3U);
        reader->setVerifyCrc(true);
        std::uint64_t expectedOffset = 0;
        for (const EntryArchiveEntry& row : reader->entries()) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(row.localHeaderOffset, expectedOffset);
            EXPECT_EQ(row.dataOffset, row.localHeaderOffset + 30 + row.name.size());
            EXPECT_EQ(row.compressedSize, row.uncompressedSize);
            EXPECT_EQ(row.compressionMethod, 0);
            expectedOffset = row.dataOffset + row.compressedSize;
        }
        EXPECT_EQ(readArchiveEntry(*reader, "desc_0001.bin"), big);
        EXPECT_EQ(readArchiveEntry(*reader, "empty"), Bytes{});
        EXPECT_EQ(readArchiveEntry(*reader, "thumb/ü.jpg"), text("jpeg"));
        EXPECT_TRUE(reader->contains("empty"));
        const auto found = reader->find("thumb/ü.jpg");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->crc32, zipCrc32(text("jpeg")));
        EXPECT_FALSE(reader->find("absent"));
    }
    EXPECT_EQ(memory.bytesRead(), 0U);
    // Tail (the whole small file), central directory and three local headers.
    EXPECT_EQ(file.bytesRead(), std::min<std::uint64_t>(archive.size(), 65557) + (3 * 46 + 13 + 5 + 12) + 3 * 30);
}

TEST_F(EntryArchiveTest, VisitsStreamInChunksAndCheckTheCrc) {
    Bytes data(150000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i % 253);
    }
    EntryArchiveWriter writer;
    writer.addEntry("blob", data);
    writer.addEntry("zero", {});
    const Bytes archive = writer.finish();
    EntryArchiveReader memory(archive.data(), archive.size());
    EntryArchiveReader file(store(archive));

    for (EntryArchiveReader* reader : {&memory, &file}) {
        Bytes collected;
        std::vector<std::uint64_t> offsets;
        std::uint64_t counter = 99;
        EXPECT_TRUE(visitArchiveEntry(
            *reader, "blob",
            [&](std::uint64_t offset, std::span<const std::uint8_t> chunk) {
                offsets.push_back(offset);
                collected.insert(collected.end(), chunk.begin(), chunk.end());
                return true;
            },
            &counter));
        EXPECT_EQ(collected, data);
        EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 65536, 131072}));
        EXPECT_EQ(counter, reader == &file ? data.size() : 0U);

        int calls = 0;
        EXPECT_TRUE(visitArchiveEntry(*reader, "zero", [&](std::uint64_t, auto) { return ++calls > 0; }, nullptr));
        EXPECT_EQ(calls, 0);

        EXPECT_FALSE(visitArchiveEntry(*reader, "blob", [](std::uint64_t, auto) { return false; }, nullptr));
        EXPECT_EQ(reader->lastError(), "entry visitor rejected payload");
        EXPECT_FALSE(visitArchiveEntry(*reader, "absent", [](std::uint64_t, auto) { return true; }, nullptr));
        EXPECT_EQ(reader->lastError(), "invalid archive, entry or visitor");
        EXPECT_FALSE(visitArchiveEntry(*reader, "blob", EntryArchiveVisitor{}, nullptr));
        EXPECT_EQ(reader->lastError(), "invalid archive, entry or visitor");
    }
}

TEST_F(EntryArchiveTest, ChecksumMismatches) {
    ZipSpec spec;
    spec.entries.push_back(entry("a", text("payload"), [](ZipEntrySpec& e) { e.crc = 0x0000ABCD; }));
    const Bytes archive = buildZip(spec);
    EntryArchiveReader memory(archive.data(), archive.size());
    const auto path = store(archive);
    EntryArchiveReader file(path);
    ASSERT_TRUE(memory.valid());
    ASSERT_TRUE(file.valid());

    // Without verification the bytes come back anyway.
    EXPECT_EQ(readArchiveEntry(memory, "a"), text("payload"));
    const std::string actual = formatCrc32Hex(zipCrc32(text("payload")));
    memory.setVerifyCrc(true);
    EXPECT_FALSE(readArchiveEntry(memory, "a"));
    EXPECT_EQ(memory.lastError(), "CRC32 mismatch for entry \"a\": expected 0x0000ABCD actual 0x" + actual + " in <memory>");
    file.setVerifyCrc(true);
    EXPECT_FALSE(readArchiveEntry(file, "a"));
    EXPECT_EQ(file.lastError(),
              "CRC32 mismatch for entry \"a\": expected 0x0000ABCD actual 0x" + actual + " in " + path.string());

    EXPECT_FALSE(visitArchiveEntry(memory, "a", [](std::uint64_t, auto) { return true; }, nullptr));
    EXPECT_EQ(memory.lastError(), "entry CRC32 mismatch");
    // A later successful read clears the text.
    memory.setVerifyCrc(false);
    EXPECT_TRUE(readArchiveEntry(memory, "a"));
    EXPECT_EQ(memory.lastError(), "");
}

TEST_F(EntryArchiveTest, ReaderAcceptsWhatOtherSoftwareWrites) {
    ZipSpec spec;
    spec.entries.push_back(entry("one", text("1"), [](ZipEntrySpec& e) { e.localExtra = Bytes(7, 0xAA); e.comment = "c1"; }));
    spec.entries.push_back(entry("two", text("22"), [](ZipEntrySpec& e) { e.centralExtra = Bytes(4, 0xBB); }));
    spec.archiveComment = std::string(65535, 'z');
    const Bytes archive = buildZip(spec);
    for (bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile);
        EntryArchiveReader reader = fromFile ? EntryArchiveReader(store(archive)) : EntryArchiveReader(archive.data(), archive.size());
        ASSERT_TRUE(reader.valid());
        ASSERT_EQ(reader.entries().size(), 2U);
        EXPECT_EQ(reader.entries()[0].dataOffset, 30U + 3U + 7U);
        EXPECT_EQ(readArchiveEntry(reader, "one"), text("1"));
        EXPECT_EQ(readArchiveEntry(reader, "two"), text("22"));
    }
}

TEST_F(EntryArchiveTest, EndRecordNearestTheEndWins) {
    // The archive comment ends with what looks like an end record of an
    // empty archive: that one is taken.
    ZipSpec spec;
    spec.entries.push_back(entry("a", text("x")));
    ByteWriter fake;
    fake.u32(0x06054B50).zeros(18);
    spec.archiveComment = std::string(100, 'c') + std::string(fake.bytes().begin(), fake.bytes().end());
    const Bytes archive = buildZip(spec);
    EntryArchiveReader reader(archive.data(), archive.size());
    EXPECT_TRUE(reader.valid());
    EXPECT_TRUE(reader.entries().empty());
}

TEST_F(EntryArchiveTest, DuplicateNamesKeepBothRowsAndFindTheLater) {
    ZipSpec spec;
    spec.entries.push_back(entry("same", text("old")));
    spec.entries.push_back(entry("same", text("new!")));
    const Bytes archive = buildZip(spec);
    EntryArchiveReader reader(archive.data(), archive.size());
    ASSERT_TRUE(reader.valid());
    EXPECT_EQ(reader.entries().size(), 2U);
    EXPECT_EQ(reader.find("same")->compressedSize, 4U);
    EXPECT_EQ(readArchiveEntry(reader, "same"), text("new!"));
}

TEST_F(EntryArchiveTest, UnservableArchivesAreInvalidAsAWhole) {
    const auto withSecond = [](ZipEntrySpec second) {
        ZipSpec spec;
        spec.entries.push_back(entry("fine", text("ok")));
        spec.entries.push_back(std::move(second));
        return buildZip(spec);
    };
    struct Case {
        const char* what;
        Bytes archive;
    };
    ZipSpec tooMany;
    tooMany.entries.push_back(entry("a", text("a")));
    tooMany.totalEntries = 0xFFFF;
    ZipSpec markerSize;
    markerSize.entries.push_back(entry("a", text("a")));
    markerSize.directorySize = 0xFFFFFFFF;
    ZipSpec directoryPastTheEnd;
    directoryPastTheEnd.entries.push_back(entry("a", text("a")));
    directoryPastTheEnd.directorySize = 4096;
    ZipSpec moreThanListed;
    moreThanListed.entries.push_back(entry("a", text("a")));
    moreThanListed.totalEntries = 2;

    Bytes badLocal = withSecond(entry("b", text("b")));
    badLocal[30 + 4 + 2] = 'X';  // second local header signature
    Bytes dataPastEnd = withSecond(entry("b", text("b")));
    // Second entry's central sizes claim far more than the file holds.
    const std::size_t secondCentral = dataPastEnd.size() - 22 - (46 + 1);
    patch<std::uint32_t>(dataPastEnd, secondCentral + 20, 100000);
    patch<std::uint32_t>(dataPastEnd, secondCentral + 24, 100000);

    const std::vector<Case> cases{
        {"deflated entry", withSecond(entry("b", text("b"), [](ZipEntrySpec& e) { e.method = 8; }))},
        {"encrypted entry", withSecond(entry("b", text("b"), [](ZipEntrySpec& e) { e.flags = 1; }))},
        {"data descriptor", withSecond(entry("b", text("b"), [](ZipEntrySpec& e) { e.flags = 8; }))},
        {"sizes differ", withSecond(entry("b", text("b"), [](ZipEntrySpec& e) { e.uncompressedSize = 5; }))},
        {"size marker", withSecond(entry("b", text("b"), [](ZipEntrySpec& e) { e.uncompressedSize = 0xFFFFFFFF; }))},
        {"65,535 entries", buildZip(tooMany)},
        {"directory size marker", buildZip(markerSize)},
        {"directory past the end", buildZip(directoryPastTheEnd)},
        {"fewer headers than counted", buildZip(moreThanListed)},
        {"bad local header", badLocal},
        {"data past the end", dataPastEnd},
        {"no end record", text(std::string(100, 'x'))},
        {"shorter than an end record", text("PK\x05\x06")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EntryArchiveReader memory(c.archive.data(), c.archive.size());
        EXPECT_FALSE(memory.valid());
        EXPECT_FALSE(memory.find("fine"));
        EXPECT_FALSE(readArchiveEntry(memory, "fine"));
        EXPECT_EQ(memory.lastError(), "invalid archive: parse failed or unsupported features");
        EntryArchiveReader file(store(c.archive));
        EXPECT_FALSE(file.valid());
        EXPECT_FALSE(visitArchiveEntry(file, "fine", [](std::uint64_t, auto) { return true; }, nullptr));
    }
    EntryArchiveReader missing(folder_ / "absent.zip");
    EXPECT_FALSE(missing.valid());
}

TEST_F(EntryArchiveTest, FileReadFailuresNameTheArchiveAndTheEntry) {
    EntryArchiveWriter writer;
    writer.addEntry("e", text("0123456789"));
    const Bytes archive = writer.finish();
    const auto path = store(archive);
    EntryArchiveReader reader(path);
    ASSERT_TRUE(reader.valid());

    packtest::writeFileBytes(path, Bytes(archive.begin(), archive.begin() + 35));
    EXPECT_FALSE(readArchiveEntry(reader, "e"));
    EXPECT_EQ(reader.lastError(), "read failed for entry \"e\" expected 10 bytes from \"" + path.string() + "\"");
    EXPECT_FALSE(visitArchiveEntry(reader, "e", [](std::uint64_t, auto) { return true; }, nullptr));
    EXPECT_EQ(reader.lastError(), "truncated entry payload");

    std::filesystem::remove(path);
    EXPECT_FALSE(readArchiveEntry(reader, "e"));
    EXPECT_EQ(reader.lastError(), "failed to open archive: \"" + path.string() + "\" for entry \"e\"");
    EXPECT_FALSE(visitArchiveEntry(reader, "e", [](std::uint64_t, auto) { return true; }, nullptr));
    EXPECT_EQ(reader.lastError(), "cannot open entry archive");
}

TEST_F(EntryArchiveTest, FinishRefusesMoreEntriesThanTheFormatHolds) {
    EntryArchiveWriter fits;
    for (int i = 0; i < 65534; ++i) {
        ASSERT_TRUE(fits.addEntry(std::to_string(i), {}));
    }
    const Bytes archive = fits.finish();
    EntryArchiveReader reader(archive.data(), archive.size());
    EXPECT_TRUE(reader.valid());
    EXPECT_EQ(reader.entries().size(), 65534U);

    EntryArchiveWriter tooMany;
    for (int i = 0; i < 65535; ++i) {
        ASSERT_TRUE(tooMany.addEntry(std::to_string(i), {}));
    }
    EXPECT_THROW((void)tooMany.finish(), base::rassert::RuntimeAssertError);
}

TEST_F(EntryArchiveTest, FinishRefusesANameLongerThanItsField) {
    EntryArchiveWriter writer;
    ASSERT_TRUE(writer.addEntry(std::string(65536, 'n'), text("x")));
    EXPECT_THROW((void)writer.finish(), base::rassert::RuntimeAssertError);
}

}  // namespace
}  // namespace kestrivan::format
