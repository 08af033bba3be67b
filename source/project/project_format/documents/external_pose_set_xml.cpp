#include "project/project_format/documents/external_pose_set_xml.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "project/project_format/documents/document_text.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using namespace document_text;

constexpr std::string_view kFileType = "quendril.external.pose.set";

// What printf's "%g" (a default output stream) writes: six significant digits.
void appendShortDoubleLine(std::string& out, std::size_t indent, std::string_view name, double value,
                           std::string_view ending = "\n") {
    char buffer[40];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    out.append(indent, ' ');
    out += name;
    out += "=\"";
    out.append(buffer, result.ptr);
    out += '"';
    out += ending;
}

void writePose(std::string& out, const domain::ExternalPose& pose) {
    out += "        <Pose\n";
    appendTextLine(out, 12, "imageId", pose.imageId);
    appendUnsignedLine(out, 12, "imageOrdinal", pose.imageOrdinal);
    appendTextLine(out, 12, "valid", pose.valid ? "true" : "false");
    appendTextLine(out, 12, "convention", pose.convention);
    appendTextLine(out, 12, "quaternionOrder", pose.quaternionOrder);
    appendShortDoubleLine(out, 12, "qw", pose.qw);
    appendShortDoubleLine(out, 12, "qx", pose.qx);
    appendShortDoubleLine(out, 12, "qy", pose.qy);
    appendShortDoubleLine(out, 12, "qz", pose.qz);
    appendShortDoubleLine(out, 12, "tx", pose.tx);
    appendShortDoubleLine(out, 12, "ty", pose.ty);
    appendShortDoubleLine(out, 12, "tz", pose.tz, " />\n");
}

std::optional<domain::ExternalPose> readPose(std::string_view row) {
    std::optional<std::string> imageId = findXmlAttribute(row, "imageId");
    const std::optional<std::uint64_t> imageOrdinal = readXmlUnsignedAttribute(row, "imageOrdinal");
    if (!imageId || !imageOrdinal) {
        return std::nullopt;
    }
    domain::ExternalPose pose;
    pose.imageId = std::move(*imageId);
    pose.imageOrdinal = static_cast<std::uint32_t>(*imageOrdinal);  // the low 32 bits, as always read
    pose.valid = findXmlAttribute(row, "valid") == "true";
    if (std::optional<std::string> convention = findXmlAttribute(row, "convention")) {
        pose.convention = std::move(*convention);
    }
    if (std::optional<std::string> order = findXmlAttribute(row, "quaternionOrder")) {
        pose.quaternionOrder = std::move(*order);
    }
    pose.qw = readXmlDoubleAttribute(row, "qw").value_or(0.0);
    pose.qx = readXmlDoubleAttribute(row, "qx").value_or(0.0);
    pose.qy = readXmlDoubleAttribute(row, "qy").value_or(0.0);
    pose.qz = readXmlDoubleAttribute(row, "qz").value_or(0.0);
    pose.tx = readXmlDoubleAttribute(row, "tx").value_or(0.0);
    pose.ty = readXmlDoubleAttribute(row, "ty").value_or(0.0);
    pose.tz = readXmlDoubleAttribute(row, "tz").value_or(0.0);
    return pose;
}

}  // namespace

std::string writeExternalPoseSetXml(const domain::ExternalPoseSet& poseSet) {
    std::string out;
    out.reserve(256 + poseSet.poses.size() * 360);
    out += kXmlDeclaration;
    out += "<ExternalPoseSet\n";
    appendTextLine(out, 4, "fileType", kFileType);
    appendUnsignedLine(out, 4, "formatVersion", poseSet.formatVersion);
    appendTextLine(out, 4, "role", poseSet.role, ">\n");
    out += '\n';
    out += "    <Poses>\n";
    for (const domain::ExternalPose& pose : poseSet.poses) {
        writePose(out, pose);
    }
    out += "    </Poses>\n\n";
    out += "</ExternalPoseSet>\n";
    return out;
}

std::optional<domain::ExternalPoseSet> readExternalPoseSetXml(std::string_view text) {
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const std::optional<RootElement> root = findRootByOpenText(text, "<ExternalPoseSet", "</ExternalPoseSet>");
    if (!root) {
        return std::nullopt;
    }
    if (findXmlAttribute(root->startTag, "fileType") != kFileType) {
        return std::nullopt;
    }
    if (readXmlUnsignedAttribute(root->startTag, "formatVersion") != 1U) {
        return std::nullopt;
    }
    std::optional<std::string> role = findXmlAttribute(root->startTag, "role");
    if (!role) {
        return std::nullopt;
    }
    domain::ExternalPoseSet poseSet;
    poseSet.role = std::move(*role);
    poseSet.formatVersion = 1;
    if (const std::optional<std::string_view> poses = findXmlElement(root->body, "Poses")) {
        for (const std::string_view row : findSelfClosingXmlElements(*poses, "Pose")) {
            if (std::optional<domain::ExternalPose> pose = readPose(row)) {
                poseSet.poses.push_back(std::move(*pose));
            }
        }
    }
    return poseSet;
}

}  // namespace kestrivan::format
