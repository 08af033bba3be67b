#include "project/project_format/documents/feature_set_xml.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "project/project_format/documents/document_text.h"
#include "project/project_format/valid_compact_feature_set.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using namespace document_text;

constexpr std::string_view kFileType = "quendril.feature.set";

void writeVersion2Body(std::string& out, const domain::FeatureSet& set) {
    out += "    <TemporalCoordinates";
    appendTextAttribute(out, "mediaCatalogSha256", set.mediaCatalogSha256);
    appendTextAttribute(out, "sourceKeypointSha256", set.sourceKeypointSha256);
    out += ">\n";
    for (const domain::CoordinatePackRef& pack : set.coordinatePacks) {
        out += "        <CoordinatePack";
        appendUnsignedAttribute(out, "momentOrdinal", pack.momentOrdinal);
        appendTextAttribute(out, "timeMomentId", pack.timeMomentId);
        appendTextAttribute(out, "path", pack.path);
        appendUnsignedAttribute(out, "formatVersion", pack.formatVersion);
        appendUnsignedAttribute(out, "sizeBytes", pack.sizeBytes);
        appendTextAttribute(out, "sha256", pack.sha256);
        appendUnsignedAttribute(out, "imageCount", pack.imageCount);
        appendUnsignedAttribute(out, "retainedRowCount", pack.retainedRowCount);
        out += " />\n";
    }
    out += "    </TemporalCoordinates>\n\n";
}

void writeKeypoints(std::string& out, const domain::FeatureSet& set) {
    out += "    <Keypoints\n";
    appendTextLine(out, 8, "path", set.keypointsPath);
    appendUnsignedLine(out, 8, "formatVersion", set.keypointsFormatVersion);
    out += "        keypointScalarType=\"float32\"\n";
    if (!set.keypointsSha256.empty()) {
        appendTextLine(out, 8, "sha256", set.keypointsSha256);
    }
    out += "        />\n\n";
}

void writeDescriptors(std::string& out, const domain::FeatureSet& set) {
    out += "    <Descriptors\n";
    appendTextLine(out, 8, "indexPath", set.descriptorIndexPath);
    appendTextLine(out, 8, "scalarType", set.descriptorScalarType);
    appendUnsignedLine(out, 8, "descriptorDim", set.descriptorDim);
    if (!set.descriptorsSha256.empty()) {
        appendTextLine(out, 8, "sha256", set.descriptorsSha256);
    }
    out += "        />\n\n";
}

std::optional<std::string_view> firstElement(std::string_view body, std::string_view name) {
    const std::vector<std::string_view> found = findSelfClosingXmlElements(body, name);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

std::optional<domain::CoordinatePackRef> readCoordinatePack(std::string_view tag) {
    const std::optional<std::uint64_t> momentOrdinal = readXmlUnsignedAttribute(tag, "momentOrdinal");
    const std::optional<std::uint64_t> formatVersion = readXmlUnsignedAttribute(tag, "formatVersion");
    const std::optional<std::uint64_t> sizeBytes = readXmlUnsignedAttribute(tag, "sizeBytes");
    const std::optional<std::uint64_t> imageCount = readXmlUnsignedAttribute(tag, "imageCount");
    const std::optional<std::uint64_t> retainedRowCount = readXmlUnsignedAttribute(tag, "retainedRowCount");
    if (!momentOrdinal || !formatVersion || !sizeBytes || !imageCount || !retainedRowCount ||
        !fitsU32(*momentOrdinal) || !fitsU32(*formatVersion) || !fitsU32(*imageCount)) {
        return std::nullopt;
    }
    domain::CoordinatePackRef pack;
    pack.momentOrdinal = static_cast<std::uint32_t>(*momentOrdinal);
    pack.timeMomentId = findXmlAttribute(tag, "timeMomentId").value_or(std::string());
    pack.path = findXmlAttribute(tag, "path").value_or(std::string());
    pack.formatVersion = static_cast<std::uint32_t>(*formatVersion);
    pack.sizeBytes = *sizeBytes;
    pack.sha256 = findXmlAttribute(tag, "sha256").value_or(std::string());
    pack.imageCount = static_cast<std::uint32_t>(*imageCount);
    pack.retainedRowCount = *retainedRowCount;
    return pack;
}

// Version 1 rows that lack a value are dropped (nothing); version 2 rows
// must be complete, so the caller refuses the document for them.
std::optional<domain::ImageFeatures> readImage(std::string_view tag, bool compact) {
    std::optional<std::string> imageId = findXmlAttribute(tag, "imageId");
    const std::optional<std::uint64_t> imageOrdinal = readXmlUnsignedAttribute(tag, "imageOrdinal");
    const std::optional<std::uint64_t> keypointCount = readXmlUnsignedAttribute(tag, "keypointCount");
    if (!imageId || !imageOrdinal || !keypointCount) {
        return std::nullopt;
    }
    domain::ImageFeatures image;
    image.imageId = std::move(*imageId);
    // Version 1 keeps the low 32 bits, as stored sets have always been read.
    image.imageOrdinal = static_cast<std::uint32_t>(*imageOrdinal);
    image.keypointCount = static_cast<std::uint32_t>(*keypointCount);
    if (compact) {
        const std::optional<std::uint64_t> momentOrdinal = readXmlUnsignedAttribute(tag, "momentOrdinal");
        if (!fitsU32(*imageOrdinal) || !fitsU32(*keypointCount) || !momentOrdinal || !fitsU32(*momentOrdinal)) {
            return std::nullopt;
        }
        image.momentOrdinal = static_cast<std::uint32_t>(*momentOrdinal);
        image.timeMomentId = findXmlAttribute(tag, "timeMomentId").value_or(std::string());
    }
    return image;
}

}  // namespace

std::string writeFeatureSetXml(const domain::FeatureSet& featureSet) {
    const bool compact = featureSet.formatVersion == 2;
    if (featureSet.sfmRequiredKeypointFlags > 3 || (compact && !store::validCompactFeatureSet(featureSet))) {
        return std::string();
    }
    std::string out;
    out.reserve(1024 + featureSet.images.size() * 160 + featureSet.coordinatePacks.size() * 320);
    out += kXmlDeclaration;
    out += "<FeatureSet\n";
    appendTextLine(out, 4, "fileType", kFileType);
    appendUnsignedLine(out, 4, "formatVersion", featureSet.formatVersion);
    appendTextLine(out, 4, "id", featureSet.id, ">\n");
    out += '\n';

    out += "    <Provenance\n";
    appendTextLine(out, 8, "algorithm", featureSet.algorithm);
    appendTextLine(out, 8, "algorithmVersion", featureSet.algorithmVersion);
    appendTextLine(out, 8, "settingsHash", featureSet.settingsHash);
    if (featureSet.sfmRequiredKeypointFlags != 0) {
        appendUnsignedLine(out, 8, "sfmRequiredKeypointFlags", featureSet.sfmRequiredKeypointFlags);
    }
    appendTextLine(out, 8, "inputFingerprint", featureSet.inputFingerprint, " />\n");
    out += '\n';

    if (compact) {
        writeVersion2Body(out, featureSet);
    } else {
        writeKeypoints(out, featureSet);
    }
    if (!featureSet.descriptorIndexPath.empty()) {
        writeDescriptors(out, featureSet);
    }

    out += "    <Images>\n";
    for (const domain::ImageFeatures& image : featureSet.images) {
        out += "        <ImageFeatures\n";
        appendTextLine(out, 12, "imageId", image.imageId);
        appendUnsignedLine(out, 12, "imageOrdinal", image.imageOrdinal);
        out.append(12, ' ');
        out += "keypointCount=\"";
        appendUnsigned(out, image.keypointCount);
        out += '"';
        if (compact) {
            appendUnsignedAttribute(out, "momentOrdinal", image.momentOrdinal);
            appendTextAttribute(out, "timeMomentId", image.timeMomentId);
        }
        out += " />\n";
    }
    out += "    </Images>\n\n";
    out += "</FeatureSet>\n";
    return out;
}

std::optional<domain::FeatureSet> readFeatureSetXml(std::string_view text) {
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const std::optional<RootElement> root = findRootByOpenText(text, "<FeatureSet", "</FeatureSet>");
    if (!root) {
        return std::nullopt;
    }
    if (findXmlAttribute(root->startTag, "fileType") != kFileType) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> formatVersion = readXmlUnsignedAttribute(root->startTag, "formatVersion");
    if (formatVersion != 1U && formatVersion != 2U) {
        return std::nullopt;
    }
    std::optional<std::string> id = findXmlAttribute(root->startTag, "id");
    if (!id) {
        return std::nullopt;
    }
    const std::string_view body = root->body;
    const bool compact = *formatVersion == 2;

    domain::FeatureSet set;
    set.id = std::move(*id);
    set.formatVersion = static_cast<std::uint32_t>(*formatVersion);
    set.keypointsFormatVersion = 2;

    if (const std::optional<std::string_view> provenance = firstElement(body, "Provenance")) {
        ProvenanceTexts texts = readProvenance(body);
        set.algorithm = std::move(texts.algorithm);
        set.algorithmVersion = std::move(texts.algorithmVersion);
        set.settingsHash = std::move(texts.settingsHash);
        set.inputFingerprint = std::move(texts.inputFingerprint);
        if (findXmlAttribute(*provenance, "sfmRequiredKeypointFlags")) {
            const std::optional<std::uint64_t> flags = readXmlUnsignedAttribute(*provenance, "sfmRequiredKeypointFlags");
            if (!flags || *flags > 3) {
                return std::nullopt;
            }
            set.sfmRequiredKeypointFlags = static_cast<std::uint32_t>(*flags);
        }
    }

    const std::optional<std::string_view> keypoints = firstElement(body, "Keypoints");
    if (keypoints) {
        set.keypointsPath = findXmlAttribute(*keypoints, "path").value_or(std::string());
        const std::optional<std::uint64_t> version = readXmlUnsignedAttribute(*keypoints, "formatVersion");
        set.keypointsFormatVersion = version ? static_cast<std::uint32_t>(*version) : 1U;
        set.keypointsSha256 = findXmlAttribute(*keypoints, "sha256").value_or(std::string());
    }

    const std::optional<std::string_view> descriptors = firstElement(body, "Descriptors");
    const std::vector<XmlElementParts> temporal = findXmlElementsWithContent(body, "TemporalCoordinates");
    if (compact) {
        if (keypoints || temporal.size() != 1 || descriptors ||
            findXmlElementsWithContent(body, "Images").size() != 1) {
            return std::nullopt;
        }
        set.keypointsFormatVersion = 0;
        const XmlElementParts& coordinates = temporal.front();
        set.mediaCatalogSha256 =
            findXmlAttribute(coordinates.startTag, "mediaCatalogSha256").value_or(std::string());
        set.sourceKeypointSha256 =
            findXmlAttribute(coordinates.startTag, "sourceKeypointSha256").value_or(std::string());
        for (const std::string_view tag : findSelfClosingXmlElements(coordinates.content, "CoordinatePack")) {
            std::optional<domain::CoordinatePackRef> pack = readCoordinatePack(tag);
            if (!pack) {
                return std::nullopt;
            }
            set.coordinatePacks.push_back(std::move(*pack));
        }
    } else if (!temporal.empty()) {
        return std::nullopt;
    }

    if (descriptors) {
        set.descriptorIndexPath = findXmlAttribute(*descriptors, "indexPath").value_or(std::string());
        set.descriptorScalarType = findXmlAttribute(*descriptors, "scalarType").value_or(std::string());
        set.descriptorsSha256 = findXmlAttribute(*descriptors, "sha256").value_or(std::string());
        set.descriptorDim =
            static_cast<std::uint32_t>(readXmlUnsignedAttribute(*descriptors, "descriptorDim").value_or(0));
    }

    if (const std::optional<std::string_view> images = findXmlElement(body, "Images")) {
        const std::vector<std::string_view> tags = findSelfClosingXmlElements(*images, "ImageFeatures");
        set.images.reserve(tags.size());
        for (const std::string_view tag : tags) {
            std::optional<domain::ImageFeatures> image = readImage(tag, compact);
            if (image) {
                set.images.push_back(std::move(*image));
            } else if (compact) {
                return std::nullopt;
            }
        }
    }

    if (compact && !store::validCompactFeatureSet(set)) {
        return std::nullopt;
    }
    return set;
}

}  // namespace kestrivan::format
