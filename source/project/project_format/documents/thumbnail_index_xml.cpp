#include "project/project_format/documents/thumbnail_index_xml.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "project/project_format/documents/document_text.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using namespace document_text;

constexpr std::string_view kFileType = "quendril.thumbnail.index";
constexpr std::uint32_t kDefaultThumbnailMaxSide = 320;
constexpr std::uint32_t kDefaultJpegQuality = 82;

std::optional<ThumbnailArchiveRef> readArchive(std::string_view tag) {
    std::optional<std::string> id = findXmlAttribute(tag, "id");
    std::optional<std::string> path = findXmlAttribute(tag, "path");
    std::optional<std::string> sha256 = findXmlAttribute(tag, "sha256");
    const std::optional<std::uint64_t> formatVersion = readXmlUnsignedAttribute(tag, "formatVersion");
    const std::optional<std::uint64_t> entryCount = readXmlUnsignedAttribute(tag, "entryCount");
    const std::optional<std::uint64_t> sizeBytes = readXmlUnsignedAttribute(tag, "sizeBytes");
    if (!id || !path || !sha256 || !formatVersion || !entryCount || !sizeBytes || !fitsU32(*formatVersion) ||
        !fitsU32(*entryCount)) {
        return std::nullopt;
    }
    ThumbnailArchiveRef archive;
    archive.id = std::move(*id);
    archive.path = std::move(*path);
    archive.formatVersion = static_cast<std::uint32_t>(*formatVersion);
    archive.entryCount = static_cast<std::uint32_t>(*entryCount);
    archive.sizeBytes = *sizeBytes;
    archive.sha256 = std::move(*sha256);
    return archive;
}

// A missing or unreadable optional number reads as 0; one beyond 32 bits
// makes the row unusable.
bool readOptionalU32(std::string_view tag, std::string_view name, std::uint32_t& value) {
    const std::optional<std::uint64_t> number = readXmlUnsignedAttribute(tag, name);
    if (number && !fitsU32(*number)) {
        return false;
    }
    value = number ? static_cast<std::uint32_t>(*number) : 0U;
    return true;
}

std::optional<ThumbnailEntry> readThumbnail(std::string_view tag) {
    std::optional<std::string> imageId = findXmlAttribute(tag, "imageId");
    std::optional<std::string> archiveId = findXmlAttribute(tag, "archiveId");
    std::optional<std::string> entryName = findXmlAttribute(tag, "entry");
    const std::optional<std::uint64_t> imageOrdinal = readXmlUnsignedAttribute(tag, "imageOrdinal");
    if (!imageId || !archiveId || !entryName || !imageOrdinal || !fitsU32(*imageOrdinal)) {
        return std::nullopt;
    }
    ThumbnailEntry entry;
    if (!readOptionalU32(tag, "width", entry.width) || !readOptionalU32(tag, "height", entry.height) ||
        !readOptionalU32(tag, "crc32", entry.crc32)) {
        return std::nullopt;
    }
    entry.imageId = std::move(*imageId);
    entry.imageOrdinal = static_cast<std::uint32_t>(*imageOrdinal);
    entry.archiveId = std::move(*archiveId);
    entry.entry = std::move(*entryName);
    entry.sourceImageHash = findXmlAttribute(tag, "sourceImageHash").value_or(std::string());
    entry.zipLocalHeaderOffset = readXmlUnsignedAttribute(tag, "zipLocalHeaderOffset").value_or(0);
    entry.zipDataOffset = readXmlUnsignedAttribute(tag, "zipDataOffset").value_or(0);
    entry.zipCompressedSize = readXmlUnsignedAttribute(tag, "zipCompressedSize").value_or(0);
    entry.zipUncompressedSize = readXmlUnsignedAttribute(tag, "zipUncompressedSize").value_or(0);
    return entry;
}

}  // namespace

std::string writeThumbnailIndexXml(const ThumbnailIndex& index) {
    std::string out;
    out.reserve(512 + index.archives.size() * 320 + index.thumbnails.size() * 520);
    out += kXmlDeclaration;
    out += "<ThumbnailIndex\n";
    appendTextLine(out, 4, "fileType", kFileType);
    appendUnsignedLine(out, 4, "formatVersion", index.formatVersion);
    appendUnsignedLine(out, 4, "thumbnailMaxSide", index.thumbnailMaxSide);
    appendUnsignedLine(out, 4, "jpegQuality", index.jpegQuality, ">\n");
    out += '\n';

    out += "    <Archives>\n";
    for (const ThumbnailArchiveRef& archive : index.archives) {
        out += "        <Archive\n";
        appendTextLine(out, 12, "id", archive.id);
        appendTextLine(out, 12, "path", archive.path);
        appendUnsignedLine(out, 12, "formatVersion", archive.formatVersion);
        appendUnsignedLine(out, 12, "entryCount", archive.entryCount);
        appendUnsignedLine(out, 12, "sizeBytes", archive.sizeBytes);
        appendTextLine(out, 12, "sha256", archive.sha256, " />\n");
    }
    out += "    </Archives>\n\n";

    out += "    <Thumbnails>\n";
    for (const ThumbnailEntry& thumbnail : index.thumbnails) {
        out += "        <Thumbnail\n";
        appendTextLine(out, 12, "imageId", thumbnail.imageId);
        appendUnsignedLine(out, 12, "imageOrdinal", thumbnail.imageOrdinal);
        appendTextLine(out, 12, "archiveId", thumbnail.archiveId);
        appendTextLine(out, 12, "entry", thumbnail.entry);
        appendUnsignedLine(out, 12, "width", thumbnail.width);
        appendUnsignedLine(out, 12, "height", thumbnail.height);
        appendTextLine(out, 12, "sourceImageHash", thumbnail.sourceImageHash);
        appendUnsignedLine(out, 12, "zipLocalHeaderOffset", thumbnail.zipLocalHeaderOffset);
        appendUnsignedLine(out, 12, "zipDataOffset", thumbnail.zipDataOffset);
        appendUnsignedLine(out, 12, "zipCompressedSize", thumbnail.zipCompressedSize);
        appendUnsignedLine(out, 12, "zipUncompressedSize", thumbnail.zipUncompressedSize);
        appendUnsignedLine(out, 12, "crc32", thumbnail.crc32, " />\n");
    }
    out += "    </Thumbnails>\n\n";
    out += "</ThumbnailIndex>\n";
    return out;
}

std::optional<ThumbnailIndex> readThumbnailIndexXml(std::string_view text) {
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const std::optional<RootElement> root = findRootByOpenText(text, "<ThumbnailIndex", "</ThumbnailIndex>");
    if (!root) {
        return std::nullopt;
    }
    if (findXmlAttribute(root->startTag, "fileType") != kFileType ||
        readXmlUnsignedAttribute(root->startTag, "formatVersion") != 1U) {
        return std::nullopt;
    }
    ThumbnailIndex index;
    index.formatVersion = 1;
    const std::optional<std::uint64_t> maxSide = readXmlUnsignedAttribute(root->startTag, "thumbnailMaxSide");
    const std::optional<std::uint64_t> quality = readXmlUnsignedAttribute(root->startTag, "jpegQuality");
    // Settings beyond 32 bits are refused rather than cut to their low bits.
    if ((maxSide && !fitsU32(*maxSide)) || (quality && !fitsU32(*quality))) {
        return std::nullopt;
    }
    index.thumbnailMaxSide = maxSide ? static_cast<std::uint32_t>(*maxSide) : kDefaultThumbnailMaxSide;
    index.jpegQuality = quality ? static_cast<std::uint32_t>(*quality) : kDefaultJpegQuality;

    const std::string_view body = root->body;
    if (const std::optional<std::string_view> archives = findXmlElement(body, "Archives")) {
        for (const std::string_view tag : findSelfClosingXmlElements(*archives, "Archive")) {
            if (std::optional<ThumbnailArchiveRef> archive = readArchive(tag)) {
                index.archives.push_back(std::move(*archive));
            }
        }
    }
    if (const std::optional<std::string_view> thumbnails = findXmlElement(body, "Thumbnails")) {
        const std::vector<std::string_view> tags = findSelfClosingXmlElements(*thumbnails, "Thumbnail");
        index.thumbnails.reserve(tags.size());
        for (const std::string_view tag : tags) {
            if (std::optional<ThumbnailEntry> entry = readThumbnail(tag)) {
                index.thumbnails.push_back(std::move(*entry));
            }
        }
    }
    return index;
}

}  // namespace kestrivan::format
