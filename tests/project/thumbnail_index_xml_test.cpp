#include "project/project_format/documents/thumbnail_index_xml.h"

#include "xml_fixture_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kestrivan::format {
namespace {

using test::replaced;

ThumbnailIndex smallIndex() {
    ThumbnailIndex index;
    index.thumbnailMaxSide = 256;
    index.jpegQuality = 90;
    index.archives.push_back(ThumbnailArchiveRef{"t0", "assets/t/t0.zip", 1, 1, 9000, "a1"});
    ThumbnailEntry entry;
    entry.imageId = "img\"0";
    entry.imageOrdinal = 0;
    entry.archiveId = "t0";
    entry.entry = "0.jpg";
    entry.width = 256;
    entry.height = 171;
    entry.sourceImageHash = "h0";
    entry.zipLocalHeaderOffset = 0;
    entry.zipDataOffset = 35;
    entry.zipCompressedSize = 8900;
    entry.zipUncompressedSize = 8900;
    entry.crc32 = 123456789;
    index.thumbnails.push_back(entry);
    return index;
}

const char* const kSmallIndexText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ThumbnailIndex\n"
    "    fileType=\"quendril.thumbnail.index\"\n"
    "    formatVersion=\"1\"\n"
    "    thumbnailMaxSide=\"256\"\n"
    "    jpegQuality=\"90\">\n"
    "\n"
    "    <Archives>\n"
    "        <Archive\n"
    "            id=\"t0\"\n"
    "            path=\"assets/t/t0.zip\"\n"
    "            formatVersion=\"1\"\n"
    "            entryCount=\"1\"\n"
    "            sizeBytes=\"9000\"\n"
    "            sha256=\"a1\" />\n"
    "    </Archives>\n"
    "\n"
    "    <Thumbnails>\n"
    "        <Thumbnail\n"
    "            imageId=\"img&quot;0\"\n"
    "            imageOrdinal=\"0\"\n"
    "            archiveId=\"t0\"\n"
    "            entry=\"0.jpg\"\n"
    "            width=\"256\"\n"
    "            height=\"171\"\n"
    "            sourceImageHash=\"h0\"\n"
    "            zipLocalHeaderOffset=\"0\"\n"
    "            zipDataOffset=\"35\"\n"
    "            zipCompressedSize=\"8900\"\n"
    "            zipUncompressedSize=\"8900\"\n"
    "            crc32=\"123456789\" />\n"
    "    </Thumbnails>\n"
    "\n"
    "</ThumbnailIndex>\n";

TEST(ThumbnailIndexXml, SmallIndexGivesExactTextAndReadsBack) {
    EXPECT_EQ(writeThumbnailIndexXml(smallIndex()), kSmallIndexText);
    EXPECT_EQ(readThumbnailIndexXml(kSmallIndexText), smallIndex());

    ThumbnailIndex empty;
    const std::string emptyText = writeThumbnailIndexXml(empty);
    EXPECT_NE(emptyText.find("    <Archives>\n    </Archives>\n\n    <Thumbnails>\n    </Thumbnails>\n\n"),
              std::string::npos);
    EXPECT_EQ(readThumbnailIndexXml(emptyText), empty);

    ThumbnailIndex wide = smallIndex();
    wide.thumbnails[0].crc32 = std::numeric_limits<std::uint32_t>::max();
    wide.thumbnails[0].zipDataOffset = std::numeric_limits<std::uint64_t>::max();
    wide.archives[0].entryCount = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(readThumbnailIndexXml(writeThumbnailIndexXml(wide)), wide);
}

TEST(ThumbnailIndexXml, RootRules) {
    struct Case {
        const char* name;
        std::string_view from;
        std::string_view to;
        bool readable;
    };
    const Case cases[] = {
        {"version 2", "formatVersion=\"1\"\n    thumb", "formatVersion=\"2\"\n    thumb", false},
        {"version 0", "formatVersion=\"1\"\n    thumb", "formatVersion=\"0\"\n    thumb", false},
        {"file type with trailing text", "quendril.thumbnail.index\"", "quendril.thumbnail.index.v2\"", false},
        {"end tag missing", "</ThumbnailIndex>", "", false},
        {"max side beyond 32 bits", "thumbnailMaxSide=\"256\"", "thumbnailMaxSide=\"4294967296\"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readThumbnailIndexXml(replaced(kSmallIndexText, c.from, c.to)).has_value(), c.readable) << c.name;
    }
    EXPECT_FALSE(readThumbnailIndexXml("").has_value());

    const std::optional<ThumbnailIndex> defaults = readThumbnailIndexXml(
        "<ThumbnailIndex fileType=\"quendril.thumbnail.index\" formatVersion=\"1\" jpegQuality=\"q\">"
        "</ThumbnailIndex>");
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->thumbnailMaxSide, 320U);
    EXPECT_EQ(defaults->jpegQuality, 82U);
    EXPECT_TRUE(defaults->archives.empty());
    EXPECT_TRUE(defaults->thumbnails.empty());
}

TEST(ThumbnailIndexXml, RowRules) {
    struct Case {
        const char* name;
        std::string_view from;
        std::string_view to;
        std::size_t archives;
        std::size_t thumbnails;
    };
    const Case cases[] = {
        {"archive without sha256", "            sha256=\"a1\" />", "            />", 0, 1},
        {"archive size unreadable", "sizeBytes=\"9000\"", "sizeBytes=\"n\"", 0, 1},
        {"archive entry count beyond 32 bits", "entryCount=\"1\"", "entryCount=\"4294967296\"", 0, 1},
        {"thumbnail without entry", "            entry=\"0.jpg\"\n", "", 1, 0},
        {"thumbnail ordinal unreadable", "imageOrdinal=\"0\"", "imageOrdinal=\"\"", 1, 0},
        {"thumbnail width beyond 32 bits", "width=\"256\"", "width=\"4294967296\"", 1, 0},
        {"thumbnail crc beyond 32 bits", "crc32=\"123456789\"", "crc32=\"4294967296\"", 1, 0},
    };
    for (const Case& c : cases) {
        const std::optional<ThumbnailIndex> read = readThumbnailIndexXml(replaced(kSmallIndexText, c.from, c.to));
        ASSERT_TRUE(read.has_value()) << c.name;
        EXPECT_EQ(read->archives.size(), c.archives) << c.name;
        EXPECT_EQ(read->thumbnails.size(), c.thumbnails) << c.name;
    }

    const std::optional<ThumbnailIndex> sparse = readThumbnailIndexXml(replaced(
        kSmallIndexText, "<Thumbnails>\n",
        "<Thumbnails>\n        <Thumbnail imageId=\"i\" imageOrdinal=\"4\" archiveId=\"nowhere\" entry=\"e\" />\n"));
    ASSERT_TRUE(sparse.has_value());
    ASSERT_EQ(sparse->thumbnails.size(), 2U);
    ThumbnailEntry expected;
    expected.imageId = "i";
    expected.imageOrdinal = 4;
    expected.archiveId = "nowhere";
    expected.entry = "e";
    EXPECT_EQ(sparse->thumbnails[0], expected);
}

}  // namespace
}  // namespace kestrivan::format
