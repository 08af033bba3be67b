#include "project/project_format/documents/descriptor_index_xml.h"

#include "xml_fixture_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kestrivan::format {
namespace {

using domain::DescriptorIndex;

using test::replaced;

DescriptorIndex smallIndex() {
    DescriptorIndex index;
    index.featureSetId = "fs&1";
    index.archives.push_back(domain::DescriptorArchiveRef{"a0", "assets/d/a0.zip", 1, 2, 4096, "d1"});
    domain::DescriptorIndexEntry entry;
    entry.imageId = "img<0>";
    entry.imageOrdinal = 3;
    entry.archiveId = "a0";
    entry.entry = "3.desc";
    entry.descriptorCount = 500;
    entry.descriptorDim = 128;
    entry.zipLocalHeaderOffset = 0;
    entry.zipDataOffset = 36;
    entry.zipCompressedSize = 128048;
    entry.zipUncompressedSize = 128048;
    entry.crc32 = 4294967295U;
    index.entries.push_back(entry);
    return index;
}

const char* const kSmallIndexText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DescriptorIndex\n"
    "    fileType=\"quendril.descriptor.index\"\n"
    "    formatVersion=\"1\"\n"
    "    featureSetId=\"fs&amp;1\"\n"
    "    scalarType=\"fp16\"\n"
    "    descriptorDim=\"128\">\n"
    "\n"
    "    <Archives>\n"
    "        <Archive\n"
    "            id=\"a0\"\n"
    "            path=\"assets/d/a0.zip\"\n"
    "            formatVersion=\"1\"\n"
    "            entryCount=\"2\"\n"
    "            sizeBytes=\"4096\"\n"
    "            sha256=\"d1\" />\n"
    "    </Archives>\n"
    "\n"
    "    <Entries>\n"
    "        <DescriptorEntry\n"
    "            imageId=\"img&lt;0&gt;\"\n"
    "            imageOrdinal=\"3\"\n"
    "            archiveId=\"a0\"\n"
    "            entry=\"3.desc\"\n"
    "            descriptorCount=\"500\"\n"
    "            descriptorDim=\"128\"\n"
    "            zipLocalHeaderOffset=\"0\"\n"
    "            zipDataOffset=\"36\"\n"
    "            zipCompressedSize=\"128048\"\n"
    "            zipUncompressedSize=\"128048\"\n"
    "            crc32=\"4294967295\" />\n"
    "    </Entries>\n"
    "\n"
    "</DescriptorIndex>\n";

TEST(DescriptorIndexXml, SmallIndexGivesExactTextAndReadsBack) {
    EXPECT_EQ(writeDescriptorIndexXml(smallIndex()), kSmallIndexText);
    EXPECT_EQ(readDescriptorIndexXml(kSmallIndexText), smallIndex());
}

TEST(DescriptorIndexXml, EmptyContainersAndRoundTrip) {
    DescriptorIndex empty;
    empty.descriptorDim = 64;
    const std::string text = writeDescriptorIndexXml(empty);
    EXPECT_NE(text.find("    <Archives>\n    </Archives>\n\n    <Entries>\n    </Entries>\n\n</DescriptorIndex>\n"),
              std::string::npos);
    EXPECT_EQ(readDescriptorIndexXml(text), empty);

    DescriptorIndex large = smallIndex();
    large.descriptorDim = std::numeric_limits<std::uint32_t>::max();
    large.archives.push_back(domain::DescriptorArchiveRef{"a\"1", "p'1", 7, std::numeric_limits<std::uint64_t>::max(),
                                                          std::numeric_limits<std::uint64_t>::max(), ""});
    domain::DescriptorIndexEntry second = large.entries[0];
    second.imageId = "";
    second.zipDataOffset = std::numeric_limits<std::uint64_t>::max();
    large.entries.push_back(second);
    EXPECT_EQ(readDescriptorIndexXml(writeDescriptorIndexXml(large)), large);
}

TEST(DescriptorIndexXml, WriterKeepsWhatTheReaderRefuses) {
    DescriptorIndex index = smallIndex();
    index.scalarType = "fp32";
    const std::string text = writeDescriptorIndexXml(index);
    EXPECT_NE(text.find("    scalarType=\"fp32\"\n"), std::string::npos);
    EXPECT_FALSE(readDescriptorIndexXml(text).has_value());
}

TEST(DescriptorIndexXml, RootRules) {
    struct Case {
        const char* name;
        std::string_view from;
        std::string_view to;
        bool readable;
    };
    const Case cases[] = {
        {"file type with trailing blank", "index\"", "index \"", false},
        {"file type missing", "fileType=", "type=", false},
        {"version 2", "formatVersion=\"1\"\n    feature", "formatVersion=\"2\"\n    feature", false},
        {"version missing", "    formatVersion=\"1\"\n    feature", "    feature", false},
        {"feature set id missing", "featureSetId=\"fs&amp;1\"", "", false},
        {"feature set id empty", "featureSetId=\"fs&amp;1\"", "featureSetId=\"\"", true},
        {"scalar type fp32", "\"fp16\"", "\"fp32\"", false},
        {"scalar type FP16", "\"fp16\"", "\"FP16\"", false},
        {"scalar type missing", "scalarType=\"fp16\"", "", false},
        {"dimension missing", "descriptorDim=\"128\">", ">", false},
        {"dimension unreadable", "descriptorDim=\"128\">", "descriptorDim=\"-1\">", false},
        {"dimension beyond 32 bits", "descriptorDim=\"128\">", "descriptorDim=\"4294967424\">", false},
        {"end tag missing", "</DescriptorIndex>", "</Descriptor>", false},
        {"no root", "<DescriptorIndex\n", "<Index\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readDescriptorIndexXml(replaced(kSmallIndexText, c.from, c.to)).has_value(), c.readable) << c.name;
    }
    EXPECT_FALSE(readDescriptorIndexXml("").has_value());
    const std::optional<DescriptorIndex> bare = readDescriptorIndexXml(
        "<DescriptorIndex fileType=\"quendril.descriptor.index\" formatVersion=\"1\" featureSetId=\"f\" "
        "scalarType=\"fp16\" descriptorDim=\"96\"></DescriptorIndex>");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->descriptorDim, 96U);
    EXPECT_TRUE(bare->archives.empty());
    EXPECT_TRUE(bare->entries.empty());
}

TEST(DescriptorIndexXml, IncompleteRowsAreDroppedAlone) {
    const std::string secondArchive =
        "        <Archive id=\"a1\" path=\"p\" formatVersion=\"1\" entryCount=\"1\" sizeBytes=\"9\" sha256=\"s\" />\n"
        "    </Archives>";
    struct Case {
        const char* name;
        std::string_view from;
        std::string_view to;
        std::size_t archives;
        std::size_t entries;
    };
    const Case cases[] = {
        {"archive without sha256", "            sha256=\"d1\" />", "            />", 1, 1},
        {"archive size unreadable", "sizeBytes=\"4096\"", "sizeBytes=\"big\"", 1, 1},
        {"archive version beyond 32 bits", "formatVersion=\"1\"\n            entryCount",
         "formatVersion=\"4294967297\"\n            entryCount", 1, 1},
        {"entry without image id", "imageId=\"img&lt;0&gt;\"", "", 2, 0},
        {"entry crc beyond 32 bits", "crc32=\"4294967295\"", "crc32=\"4294967297\"", 2, 0},
        {"entry ordinal beyond 32 bits", "imageOrdinal=\"3\"", "imageOrdinal=\"4294967299\"", 2, 0},
        {"entry offset unreadable", "zipDataOffset=\"36\"", "zipDataOffset=\"\"", 2, 0},
    };
    const std::string base = replaced(kSmallIndexText, "    </Archives>", secondArchive);
    for (const Case& c : cases) {
        const std::optional<DescriptorIndex> read = readDescriptorIndexXml(replaced(base, c.from, c.to));
        ASSERT_TRUE(read.has_value()) << c.name;
        EXPECT_EQ(read->archives.size(), c.archives) << c.name;
        EXPECT_EQ(read->entries.size(), c.entries) << c.name;
        EXPECT_EQ(read->archives.back().id, "a1") << c.name;
    }
}

}  // namespace
}  // namespace kestrivan::format
