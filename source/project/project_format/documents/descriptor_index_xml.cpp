#include "project/project_format/documents/descriptor_index_xml.h"

#include <cstdint>
#include <vector>

#include "project/project_format/documents/document_text.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using namespace document_text;

constexpr std::string_view kFileType = "quendril.descriptor.index";

std::optional<domain::DescriptorArchiveRef> readArchive(std::string_view tag) {
    std::optional<std::string> id = findXmlAttribute(tag, "id");
    std::optional<std::string> path = findXmlAttribute(tag, "path");
    const std::optional<std::uint64_t> formatVersion = readXmlUnsignedAttribute(tag, "formatVersion");
    const std::optional<std::uint64_t> entryCount = readXmlUnsignedAttribute(tag, "entryCount");
    const std::optional<std::uint64_t> sizeBytes = readXmlUnsignedAttribute(tag, "sizeBytes");
    std::optional<std::string> sha256 = findXmlAttribute(tag, "sha256");
    if (!id || !path || !formatVersion || !entryCount || !sizeBytes || !sha256 || !fitsU32(*formatVersion)) {
        return std::nullopt;
    }
    domain::DescriptorArchiveRef archive;
    archive.id = std::move(*id);
    archive.path = std::move(*path);
    archive.formatVersion = static_cast<std::uint32_t>(*formatVersion);
    archive.entryCount = *entryCount;
    archive.sizeBytes = *sizeBytes;
    archive.sha256 = std::move(*sha256);
    return archive;
}

std::optional<domain::DescriptorIndexEntry> readEntry(std::string_view tag) {
    std::optional<std::string> imageId = findXmlAttribute(tag, "imageId");
    const std::optional<std::uint64_t> imageOrdinal = readXmlUnsignedAttribute(tag, "imageOrdinal");
    std::optional<std::string> archiveId = findXmlAttribute(tag, "archiveId");
    std::optional<std::string> entryName = findXmlAttribute(tag, "entry");
    const std::optional<std::uint64_t> descriptorCount = readXmlUnsignedAttribute(tag, "descriptorCount");
    const std::optional<std::uint64_t> descriptorDim = readXmlUnsignedAttribute(tag, "descriptorDim");
    const std::optional<std::uint64_t> localHeader = readXmlUnsignedAttribute(tag, "zipLocalHeaderOffset");
    const std::optional<std::uint64_t> dataOffset = readXmlUnsignedAttribute(tag, "zipDataOffset");
    const std::optional<std::uint64_t> compressed = readXmlUnsignedAttribute(tag, "zipCompressedSize");
    const std::optional<std::uint64_t> uncompressed = readXmlUnsignedAttribute(tag, "zipUncompressedSize");
    const std::optional<std::uint64_t> crc32 = readXmlUnsignedAttribute(tag, "crc32");
    if (!imageId || !imageOrdinal || !archiveId || !entryName || !descriptorCount || !descriptorDim ||
        !localHeader || !dataOffset || !compressed || !uncompressed || !crc32) {
        return std::nullopt;
    }
    // A value that does not fit its 32-bit field would alias another image or
    // checksum if cut to its low bits; such a row is as unusable as a
    // malformed one.
    if (!fitsU32(*imageOrdinal) || !fitsU32(*descriptorCount) || !fitsU32(*descriptorDim) || !fitsU32(*crc32)) {
        return std::nullopt;
    }
    domain::DescriptorIndexEntry entry;
    entry.imageId = std::move(*imageId);
    entry.imageOrdinal = static_cast<std::uint32_t>(*imageOrdinal);
    entry.archiveId = std::move(*archiveId);
    entry.entry = std::move(*entryName);
    entry.descriptorCount = static_cast<std::uint32_t>(*descriptorCount);
    entry.descriptorDim = static_cast<std::uint32_t>(*descriptorDim);
    entry.zipLocalHeaderOffset = *localHeader;
    entry.zipDataOffset = *dataOffset;
    entry.zipCompressedSize = *compressed;
    entry.zipUncompressedSize = *uncompressed;
    entry.crc32 = static_cast<std::uint32_t>(*crc32);
    return entry;
}

}  // namespace

std::string writeDescriptorIndexXml(const domain::DescriptorIndex& index) {
    std::string out;
    out.reserve(512 + index.archives.size() * 320 + index.entries.size() * 480);
    out += kXmlDeclaration;
    out += "<DescriptorIndex\n";
    appendTextLine(out, 4, "fileType", kFileType);
    appendUnsignedLine(out, 4, "formatVersion", index.formatVersion);
    appendTextLine(out, 4, "featureSetId", index.featureSetId);
    appendTextLine(out, 4, "scalarType", index.scalarType);
    appendUnsignedLine(out, 4, "descriptorDim", index.descriptorDim, ">\n");
    out += '\n';

    out += "    <Archives>\n";
    for (const domain::DescriptorArchiveRef& archive : index.archives) {
        out += "        <Archive\n";
        appendTextLine(out, 12, "id", archive.id);
        appendTextLine(out, 12, "path", archive.path);
        appendUnsignedLine(out, 12, "formatVersion", archive.formatVersion);
        appendUnsignedLine(out, 12, "entryCount", archive.entryCount);
        appendUnsignedLine(out, 12, "sizeBytes", archive.sizeBytes);
        appendTextLine(out, 12, "sha256", archive.sha256, " />\n");
    }
    out += "    </Archives>\n\n";

    out += "    <Entries>\n";
    for (const domain::DescriptorIndexEntry& entry : index.entries) {
        out += "        <DescriptorEntry\n";
        appendTextLine(out, 12, "imageId", entry.imageId);
        appendUnsignedLine(out, 12, "imageOrdinal", entry.imageOrdinal);
        appendTextLine(out, 12, "archiveId", entry.archiveId);
        appendTextLine(out, 12, "entry", entry.entry);
        appendUnsignedLine(out, 12, "descriptorCount", entry.descriptorCount);
        appendUnsignedLine(out, 12, "descriptorDim", entry.descriptorDim);
        appendUnsignedLine(out, 12, "zipLocalHeaderOffset", entry.zipLocalHeaderOffset);
        appendUnsignedLine(out, 12, "zipDataOffset", entry.zipDataOffset);
        appendUnsignedLine(out, 12, "zipCompressedSize", entry.zipCompressedSize);
        appendUnsignedLine(out, 12, "zipUncompressedSize", entry.zipUncompressedSize);
        appendUnsignedLine(out, 12, "crc32", entry.crc32, " />\n");
    }
    out += "    </Entries>\n\n";
    out += "</DescriptorIndex>\n";
    return out;
}

std::optional<domain::DescriptorIndex> readDescriptorIndexXml(std::string_view text) {
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    if (text.empty()) {
        return std::nullopt;
    }
    const std::size_t open = text.find("<DescriptorIndex");
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t gt = text.find('>', open);
    if (gt == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view root = text.substr(open, gt + 1 - open);
    if (findXmlAttribute(root, "fileType") != kFileType) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> formatVersion = readXmlUnsignedAttribute(root, "formatVersion");
    if (formatVersion != 1U) {
        return std::nullopt;
    }
    std::optional<std::string> featureSetId = findXmlAttribute(root, "featureSetId");
    if (!featureSetId) {
        return std::nullopt;
    }
    if (findXmlAttribute(root, "scalarType") != "fp16") {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> descriptorDim = readXmlUnsignedAttribute(root, "descriptorDim");
    if (!descriptorDim || !fitsU32(*descriptorDim)) {
        return std::nullopt;
    }
    const std::size_t bodyEnd = text.find("</DescriptorIndex>", gt + 1);
    if (bodyEnd == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view body = text.substr(gt + 1, bodyEnd - gt - 1);

    domain::DescriptorIndex index;
    index.formatVersion = 1;
    index.featureSetId = std::move(*featureSetId);
    index.scalarType = "fp16";
    index.descriptorDim = static_cast<std::uint32_t>(*descriptorDim);
    if (const std::optional<std::string_view> archives = findXmlElement(body, "Archives")) {
        for (const std::string_view tag : findSelfClosingXmlElements(*archives, "Archive")) {
            if (std::optional<domain::DescriptorArchiveRef> archive = readArchive(tag)) {
                index.archives.push_back(std::move(*archive));
            }
        }
    }
    if (const std::optional<std::string_view> entries = findXmlElement(body, "Entries")) {
        const std::vector<std::string_view> tags = findSelfClosingXmlElements(*entries, "DescriptorEntry");
        index.entries.reserve(tags.size());
        for (const std::string_view tag : tags) {
            if (std::optional<domain::DescriptorIndexEntry> entry = readEntry(tag)) {
                index.entries.push_back(std::move(*entry));
            }
        }
    }
    return index;
}

}  // namespace kestrivan::format
