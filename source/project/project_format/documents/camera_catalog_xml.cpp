#include "project/project_format/documents/camera_catalog_xml.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "project/project_format/documents/document_text.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using namespace document_text;

constexpr std::string_view kFileType = "quendril.camera.catalog";

void appendDoubleLine(std::string& out, std::size_t indent, std::string_view name, double value,
                      std::string_view ending = "\n") {
    out.append(indent, ' ');
    out += name;
    out += "=\"";
    appendDouble(out, value);
    out += '"';
    out += ending;
}

void appendBoolLine(std::string& out, std::size_t indent, std::string_view name, bool value,
                    std::string_view ending = "\n") {
    appendTextLine(out, indent, name, value ? "true" : "false", ending);
}

void writeGroup(std::string& out, const domain::CameraGroup& group) {
    out += "        <CameraGroup\n";
    appendTextLine(out, 12, "id", group.id);
    appendTextLine(out, 12, "name", group.name);
    appendTextLine(out, 12, "lineageId", group.lineageId);
    appendTextLine(out, 12, "lineageBaseName", group.lineageBaseName);
    appendTextLine(out, 12, "sourceVideoId", group.sourceVideoId);
    appendUnsignedLine(out, 12, "splitIndex", group.splitIndex);
    appendTextLine(out, 12, "cameraModel", group.cameraModel);
    appendUnsignedLine(out, 12, "width", group.width);
    appendUnsignedLine(out, 12, "height", group.height);
    appendTextLine(out, 12, "source", group.source);
    appendUnsignedLine(out, 12, "automaticGroupingPolicyVersion", group.automaticGroupingPolicyVersion);
    appendTextLine(out, 12, "automaticGroupingKey", group.automaticGroupingKey);
    appendTextLine(out, 12, "automaticGroupingEvidence", group.automaticGroupingEvidence);
    appendUnsignedLine(out, 12, "detectedFisheyeRadiusPixels", group.detectedFisheyeRadiusPixels);
    appendBoolLine(out, 12, "locked", group.locked, ">\n");
    out += '\n';

    out += "            <Intrinsics\n";
    appendDoubleLine(out, 16, "fx", group.fx);
    appendDoubleLine(out, 16, "fy", group.fy);
    appendDoubleLine(out, 16, "cx", group.cx);
    appendDoubleLine(out, 16, "cy", group.cy);
    appendDoubleLine(out, 16, "b2", group.b2, " />\n");
    out += '\n';

    out += "            <Distortion\n";
    appendDoubleLine(out, 16, "k1", group.k1);
    appendDoubleLine(out, 16, "k2", group.k2);
    appendDoubleLine(out, 16, "p1", group.p1);
    appendDoubleLine(out, 16, "p2", group.p2);
    appendDoubleLine(out, 16, "k3", group.k3);
    appendDoubleLine(out, 16, "k4", group.k4);
    appendDoubleLine(out, 16, "p3", group.p3);
    appendDoubleLine(out, 16, "p4", group.p4, " />\n");
    out += "        </CameraGroup>\n\n";
}

std::optional<std::uint32_t> readU32(std::string_view tag, std::string_view name) {
    const std::optional<std::uint64_t> value = readXmlUnsignedAttribute(tag, name);
    if (!value || !fitsU32(*value)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

// An optional u32 attribute: absent or unreadable gives `fallback`, a number
// above 32 bits makes the document unreadable (nothing).
std::optional<std::uint32_t> readOptionalU32(std::string_view tag, std::string_view name, std::uint32_t fallback) {
    const std::optional<std::uint64_t> value = readXmlUnsignedAttribute(tag, name);
    if (!value) {
        return fallback;
    }
    if (!fitsU32(*value)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::string_view> firstSelfClosing(std::string_view text, std::string_view name) {
    const std::vector<std::string_view> found = findSelfClosingXmlElements(text, name);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

double readDoubleOrZero(std::string_view tag, std::string_view name) {
    return readXmlDoubleAttribute(tag, name).value_or(0.0);
}

std::optional<domain::CameraGroup> readGroup(const XmlElementParts& element) {
    const std::string_view tag = element.startTag;
    std::optional<std::string> id = findXmlAttribute(tag, "id");
    const std::optional<std::uint32_t> width = readU32(tag, "width");
    const std::optional<std::uint32_t> height = readU32(tag, "height");
    const std::optional<std::uint32_t> splitIndex = readOptionalU32(tag, "splitIndex", 1);
    const std::optional<std::uint32_t> policy = readOptionalU32(tag, "automaticGroupingPolicyVersion", 0);
    const std::optional<std::uint32_t> radius = readOptionalU32(tag, "detectedFisheyeRadiusPixels", 0);
    if (!id || !width || !height || !splitIndex || !policy || !radius) {
        return std::nullopt;
    }

    domain::CameraGroup group;
    group.id = std::move(*id);
    group.name = findXmlAttribute(tag, "name").value_or(std::string());
    group.lineageId = findXmlAttribute(tag, "lineageId").value_or(group.id);
    group.lineageBaseName = findXmlAttribute(tag, "lineageBaseName").value_or(group.name);
    group.sourceVideoId = findXmlAttribute(tag, "sourceVideoId").value_or(std::string());
    group.splitIndex = *splitIndex;
    group.cameraModel = findXmlAttribute(tag, "cameraModel").value_or(std::string("frame"));
    // Older documents named the perspective model after its distortion terms.
    if (group.cameraModel == "pinhole" || group.cameraModel == "brown-conrady") {
        group.cameraModel = "frame";
    }
    group.width = *width;
    group.height = *height;
    group.source = findXmlAttribute(tag, "source").value_or(std::string("exif"));
    group.automaticGroupingPolicyVersion = *policy;
    group.automaticGroupingKey = findXmlAttribute(tag, "automaticGroupingKey").value_or(std::string());
    group.automaticGroupingEvidence = findXmlAttribute(tag, "automaticGroupingEvidence").value_or(std::string());
    group.locked = findXmlAttribute(tag, "locked") == "true";
    group.detectedFisheyeRadiusPixels = *radius;

    if (const std::optional<std::string_view> intrinsics = firstSelfClosing(element.content, "Intrinsics")) {
        group.fx = readDoubleOrZero(*intrinsics, "fx");
        group.fy = readDoubleOrZero(*intrinsics, "fy");
        group.cx = readDoubleOrZero(*intrinsics, "cx");
        group.cy = readDoubleOrZero(*intrinsics, "cy");
        group.b2 = readDoubleOrZero(*intrinsics, "b2");
    }
    if (const std::optional<std::string_view> distortion = firstSelfClosing(element.content, "Distortion")) {
        group.k1 = readDoubleOrZero(*distortion, "k1");
        group.k2 = readDoubleOrZero(*distortion, "k2");
        group.p1 = readDoubleOrZero(*distortion, "p1");
        group.p2 = readDoubleOrZero(*distortion, "p2");
        group.k3 = readDoubleOrZero(*distortion, "k3");
        group.k4 = readDoubleOrZero(*distortion, "k4");
        group.p3 = readDoubleOrZero(*distortion, "p3");
        group.p4 = readDoubleOrZero(*distortion, "p4");
    }
    return group;
}

std::optional<domain::CameraRig> readRig(const XmlElementParts& element) {
    std::optional<std::string> id = findXmlAttribute(element.startTag, "id");
    if (!id || id->empty()) {
        return std::nullopt;
    }
    domain::CameraRig rig;
    rig.name = findXmlAttribute(element.startTag, "name").value_or(*id);
    rig.id = std::move(*id);
    for (const std::string_view member : findSelfClosingXmlElements(element.content, "RigCameraGroup")) {
        std::optional<std::string> groupId = findXmlAttribute(member, "groupId");
        if (!groupId || groupId->empty()) {
            return std::nullopt;
        }
        rig.groupIds.push_back(std::move(*groupId));
    }
    return rig;
}

std::optional<domain::ImageCamera> readAssignment(std::string_view row, std::uint64_t version) {
    std::optional<std::string> imageId = findXmlAttribute(row, "imageId");
    const std::optional<std::uint32_t> imageOrdinal = readU32(row, "imageOrdinal");
    std::optional<std::string> cameraGroupId = findXmlAttribute(row, "cameraGroupId");
    if (!imageId || !imageOrdinal || !cameraGroupId) {
        return std::nullopt;
    }
    const std::optional<bool> enabled = readXmlBoolAttribute(row, "enabled");
    if (!enabled && version == 3) {
        return std::nullopt;
    }
    domain::ImageCamera assignment;
    assignment.imageId = std::move(*imageId);
    assignment.imageOrdinal = *imageOrdinal;
    assignment.cameraGroupId = std::move(*cameraGroupId);
    assignment.enabled = enabled.value_or(true);
    return assignment;
}

}  // namespace

std::string writeCameraCatalogXml(const domain::CameraCatalog& catalog) {
    std::string out;
    out.reserve(512 + catalog.cameraGroups.size() * 1200 + catalog.imageAssignments.size() * 160 +
                catalog.cameraRigs.size() * 200);
    out += kXmlDeclaration;
    out += "<CameraCatalog\n";
    appendTextLine(out, 4, "fileType", kFileType);
    // Always the current layout, whatever version the record was loaded from.
    appendUnsignedLine(out, 4, "formatVersion", domain::kCameraCatalogFormatVersion);
    appendUnsignedLine(out, 4, "nextGroupOrdinal", catalog.nextGroupOrdinal);
    appendUnsignedLine(out, 4, "nextRigOrdinal", catalog.nextRigOrdinal, ">\n");
    out += '\n';

    out += "    <CameraGroups>\n";
    for (const domain::CameraGroup& group : catalog.cameraGroups) {
        writeGroup(out, group);
    }
    out += "    </CameraGroups>\n\n";

    out += "    <Assignments>\n";
    for (const domain::ImageCamera& assignment : catalog.imageAssignments) {
        out += "        <ImageCamera\n";
        appendTextLine(out, 12, "imageId", assignment.imageId);
        appendUnsignedLine(out, 12, "imageOrdinal", assignment.imageOrdinal);
        appendTextLine(out, 12, "cameraGroupId", assignment.cameraGroupId);
        appendBoolLine(out, 12, "enabled", assignment.enabled, " />\n");
    }
    out += "    </Assignments>\n\n";

    out += "    <CameraRigs>\n";
    for (const domain::CameraRig& rig : catalog.cameraRigs) {
        out += "        <CameraRig\n";
        appendTextLine(out, 12, "id", rig.id);
        appendTextLine(out, 12, "name", rig.name, ">\n");
        for (const std::string& groupId : rig.groupIds) {
            out += "            <RigCameraGroup";
            appendTextAttribute(out, "groupId", groupId);
            out += " />\n";
        }
        out += "        </CameraRig>\n";
    }
    out += "    </CameraRigs>\n\n";
    out += "</CameraCatalog>\n";
    return out;
}

std::optional<domain::CameraCatalog> readCameraCatalogXml(std::string_view text) {
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    if (text.empty()) {
        return std::nullopt;
    }
    const std::optional<RootElement> root = findRootByOpenText(text, "<CameraCatalog", "</CameraCatalog>");
    if (!root) {
        return std::nullopt;
    }
    if (findXmlAttribute(root->startTag, "fileType") != kFileType) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> version = readXmlUnsignedAttribute(root->startTag, "formatVersion");
    if (!version || *version < 1 || *version > 3) {
        return std::nullopt;
    }

    domain::CameraCatalog catalog;
    catalog.formatVersion = domain::kCameraCatalogFormatVersion;
    const std::optional<std::uint64_t> nextGroup = readXmlUnsignedAttribute(root->startTag, "nextGroupOrdinal");
    if (nextGroup) {
        catalog.nextGroupOrdinal = *nextGroup;
    } else if (*version != 1) {
        return std::nullopt;
    }
    catalog.nextRigOrdinal = readXmlUnsignedAttribute(root->startTag, "nextRigOrdinal").value_or(1);

    const std::string_view body = root->body;
    if (const std::optional<std::string_view> groups = findXmlElement(body, "CameraGroups")) {
        for (const XmlElementParts& element : findXmlElementsWithContent(*groups, "CameraGroup")) {
            std::optional<domain::CameraGroup> group = readGroup(element);
            if (!group) {
                return std::nullopt;
            }
            catalog.cameraGroups.push_back(std::move(*group));
            // The counter must stay ahead of every group already handed out.
            const std::uint64_t minimumNext = static_cast<std::uint64_t>(catalog.cameraGroups.size()) + 1;
            if (catalog.nextGroupOrdinal < minimumNext) {
                catalog.nextGroupOrdinal = minimumNext;
            }
        }
    }

    if (const std::optional<std::string_view> rigs = findXmlElement(body, "CameraRigs")) {
        for (const XmlElementParts& element : findXmlElementsWithContent(*rigs, "CameraRig")) {
            std::optional<domain::CameraRig> rig = readRig(element);
            if (!rig) {
                return std::nullopt;
            }
            catalog.cameraRigs.push_back(std::move(*rig));
        }
    }

    if (const std::optional<std::string_view> assignments = findXmlElement(body, "Assignments")) {
        for (const std::string_view rowName : {std::string_view("ImageCamera"), std::string_view("Assignment")}) {
            for (const std::string_view row : findSelfClosingXmlElements(*assignments, rowName)) {
                std::optional<domain::ImageCamera> assignment = readAssignment(row, *version);
                if (!assignment) {
                    return std::nullopt;
                }
                catalog.imageAssignments.push_back(std::move(*assignment));
            }
        }
    }
    return catalog;
}

}  // namespace kestrivan::format
