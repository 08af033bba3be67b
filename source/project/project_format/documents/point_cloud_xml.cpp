#include "project/project_format/documents/point_cloud_xml.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/rassert/rassert.h"
#include "project/project_format/documents/document_text.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using namespace document_text;
using domain::kPointCloudFormatVersion;

constexpr std::string_view kFileType = "quendril.point-cloud";
constexpr std::string_view kSourceKind = "depth_maps";
constexpr std::uint64_t kDeterministicSeed = 2391;
constexpr std::size_t kDigestLength = 64;

constexpr std::array<std::string_view, 3> kMinimumNames = {"minX", "minY", "minZ"};
constexpr std::array<std::string_view, 3> kMaximumNames = {"maxX", "maxY", "maxZ"};

bool hasDigestLength(const std::optional<std::string>& text) {
    return text && text->size() == kDigestLength;
}

bool hasText(const std::optional<std::string>& text) {
    return text && !text->empty();
}

std::optional<std::string_view> onlyElement(std::string_view body, std::string_view name) {
    const std::vector<std::string_view> found = findSelfClosingXmlElements(body, name);
    if (found.size() != 1) {
        return std::nullopt;
    }
    return found.front();
}

}  // namespace

std::string toXml(const domain::PointCloud& pointCloud) {
    const bool depthSource =
        !pointCloud.sourceDepthMapsId.empty() && pointCloud.sourceDepthMapsFingerprint.size() == 64U;
    RASSERT(pointCloud.formatVersion == kPointCloudFormatVersion && !pointCloud.id.empty() &&
                !pointCloud.name.empty() && depthSource && !pointCloud.sourceAlignmentId.empty() &&
                pointCloud.sourceAlignmentFingerprint.size() == 64U && !pointCloud.packPath.empty() &&
                pointCloud.packFormatVersion > 0U && pointCloud.packSha256.size() == 64U &&
                pointCloud.packSizeBytes > 0U && pointCloud.finestPointCount > 0U &&
                pointCloud.storedPointCount >= pointCloud.finestPointCount && pointCloud.nodeCount > 0U &&
                pointCloud.deterministicSeed == 2391U && !pointCloud.gpuBackend.empty() &&
                !pointCloud.gpuDevice.empty(),
            pointCloud.id, pointCloud.formatVersion, pointCloud.packSizeBytes, pointCloud.finestPointCount,
            pointCloud.storedPointCount, pointCloud.nodeCount, pointCloud.deterministicSeed);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        RASSERT(std::isfinite(pointCloud.boundsMinimum[axis]) && std::isfinite(pointCloud.boundsMaximum[axis]) &&
                    pointCloud.boundsMinimum[axis] <= pointCloud.boundsMaximum[axis],
                axis, pointCloud.boundsMinimum[axis], pointCloud.boundsMaximum[axis]);
    }
    std::unordered_set<std::string> keys;
    for (const domain::PointCloudParameter& parameter : pointCloud.parameters) {
        RASSERT(!parameter.key.empty() && keys.insert(parameter.key).second, parameter.key,
                pointCloud.parameters.size());
    }
    std::string out;
    out.reserve(1536 + pointCloud.parameters.size() * 96);
    out += "<PointCloud";
    appendTextAttribute(out, "fileType", kFileType);
    appendUnsignedAttribute(out, "formatVersion", pointCloud.formatVersion);
    appendTextAttribute(out, "id", pointCloud.id);
    appendTextAttribute(out, "name", pointCloud.name);
    appendTextAttribute(out, "sourceKind", kSourceKind);
    appendTextAttribute(out, "sourceDepthMapsId", pointCloud.sourceDepthMapsId);
    appendTextAttribute(out, "sourceDepthMapsFingerprint", pointCloud.sourceDepthMapsFingerprint);
    appendTextAttribute(out, "sourceAlignmentId", pointCloud.sourceAlignmentId);
    appendTextAttribute(out, "sourceAlignmentFingerprint", pointCloud.sourceAlignmentFingerprint);
    appendUnsignedAttribute(out, "deterministicSeed", pointCloud.deterministicSeed);
    appendTextAttribute(out, "gpuBackend", pointCloud.gpuBackend);
    appendTextAttribute(out, "gpuDevice", pointCloud.gpuDevice);
    out += ">\n";

    out += "  <Pack";
    appendTextAttribute(out, "path", pointCloud.packPath.generic_string());
    appendUnsignedAttribute(out, "formatVersion", pointCloud.packFormatVersion);
    appendTextAttribute(out, "sha256", pointCloud.packSha256);
    appendUnsignedAttribute(out, "sizeBytes", pointCloud.packSizeBytes);
    out += " />\n";

    out += "  <Statistics";
    appendUnsignedAttribute(out, "finestPoints", pointCloud.finestPointCount);
    appendUnsignedAttribute(out, "storedPoints", pointCloud.storedPointCount);
    appendUnsignedAttribute(out, "nodes", pointCloud.nodeCount);
    out += " />\n";

    out += "  <Bounds";
    for (std::size_t axis = 0; axis < 3; ++axis) {
        appendDoubleAttribute(out, kMinimumNames[axis], pointCloud.boundsMinimum[axis]);
    }
    for (std::size_t axis = 0; axis < 3; ++axis) {
        appendDoubleAttribute(out, kMaximumNames[axis], pointCloud.boundsMaximum[axis]);
    }
    out += " />\n";

    out += "  <Parameters>\n";
    for (const domain::PointCloudParameter& parameter : pointCloud.parameters) {
        out += "    <Parameter";
        appendTextAttribute(out, "key", parameter.key);
        appendTextAttribute(out, "value", parameter.value);
        out += " />\n";
    }
    out += "  </Parameters>\n";
    out += "</PointCloud>\n";
    return out;
}

std::optional<domain::PointCloud> readPointCloudXml(std::string_view text) {
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const std::optional<RootElement> root = findRootByName(text, "PointCloud", "</PointCloud>");
    if (!root) {
        return std::nullopt;
    }
    const std::string_view tag = root->startTag;
    const std::optional<std::uint64_t> formatVersion = readXmlUnsignedAttribute(tag, "formatVersion");
    if (findXmlAttribute(tag, "fileType") != kFileType || (formatVersion != 1U && formatVersion != 2U)) {
        return std::nullopt;
    }
    std::optional<std::string> id = findXmlAttribute(tag, "id");
    std::optional<std::string> name = findXmlAttribute(tag, "name");
    std::optional<std::string> gpuBackend = findXmlAttribute(tag, "gpuBackend");
    std::optional<std::string> gpuDevice = findXmlAttribute(tag, "gpuDevice");
    std::optional<std::string> depthMapsId = findXmlAttribute(tag, "sourceDepthMapsId");
    std::optional<std::string> depthMapsFingerprint = findXmlAttribute(tag, "sourceDepthMapsFingerprint");
    if (!hasText(id) || !hasText(name) || readXmlUnsignedAttribute(tag, "deterministicSeed") != kDeterministicSeed ||
        !hasText(gpuBackend) || !hasText(gpuDevice) || !hasText(depthMapsId) ||
        !hasDigestLength(depthMapsFingerprint)) {
        return std::nullopt;
    }
    std::optional<std::string> alignmentId = findXmlAttribute(tag, "sourceAlignmentId");
    std::optional<std::string> alignmentFingerprint = findXmlAttribute(tag, "sourceAlignmentFingerprint");
    if (*formatVersion == 2 && (findXmlAttribute(tag, "sourceKind") != kSourceKind || !hasText(alignmentId) ||
                                !hasDigestLength(alignmentFingerprint))) {
        return std::nullopt;
    }

    const std::string_view body = root->body;
    const std::optional<std::string_view> pack = onlyElement(body, "Pack");
    const std::optional<std::string_view> statistics = onlyElement(body, "Statistics");
    const std::optional<std::string_view> bounds = onlyElement(body, "Bounds");
    if (!pack || !statistics || !bounds) {
        return std::nullopt;
    }

    domain::PointCloud pointCloud;
    std::optional<std::string> packPath = findXmlAttribute(*pack, "path");
    const std::optional<std::uint64_t> packFormatVersion = readXmlUnsignedAttribute(*pack, "formatVersion");
    std::optional<std::string> packSha256 = findXmlAttribute(*pack, "sha256");
    const std::optional<std::uint64_t> packSizeBytes = readXmlUnsignedAttribute(*pack, "sizeBytes");
    // A pack version beyond 32 bits does not read as the field's type.
    if (!hasText(packPath) || !packFormatVersion || *packFormatVersion == 0 || !fitsU32(*packFormatVersion) ||
        !hasDigestLength(packSha256) || !packSizeBytes || *packSizeBytes == 0) {
        return std::nullopt;
    }

    const std::optional<std::uint64_t> finest = readXmlUnsignedAttribute(*statistics, "finestPoints");
    const std::optional<std::uint64_t> stored = readXmlUnsignedAttribute(*statistics, "storedPoints");
    const std::optional<std::uint64_t> nodes = readXmlUnsignedAttribute(*statistics, "nodes");
    if (!finest || *finest == 0 || !stored || *stored < *finest || !nodes || *nodes == 0) {
        return std::nullopt;
    }

    for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::optional<double> minimum = readXmlDoubleAttribute(*bounds, kMinimumNames[axis]);
        if (!minimum || !std::isfinite(*minimum)) {
            return std::nullopt;
        }
        pointCloud.boundsMinimum[axis] = *minimum;
    }
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::optional<double> maximum = readXmlDoubleAttribute(*bounds, kMaximumNames[axis]);
        if (!maximum || !std::isfinite(*maximum) || !(pointCloud.boundsMinimum[axis] <= *maximum)) {
            return std::nullopt;
        }
        pointCloud.boundsMaximum[axis] = *maximum;
    }

    std::unordered_set<std::string> keys;
    for (const std::string_view parameterTag : findSelfClosingXmlElements(body, "Parameter")) {
        std::optional<std::string> key = findXmlAttribute(parameterTag, "key");
        std::optional<std::string> value = findXmlAttribute(parameterTag, "value");
        if (!hasText(key) || !value || !keys.insert(*key).second) {
            return std::nullopt;
        }
        pointCloud.parameters.push_back(domain::PointCloudParameter{std::move(*key), std::move(*value)});
    }

    pointCloud.id = std::move(*id);
    pointCloud.name = std::move(*name);
    pointCloud.formatVersion = kPointCloudFormatVersion;
    pointCloud.sourceDepthMapsId = std::move(*depthMapsId);
    pointCloud.sourceDepthMapsFingerprint = std::move(*depthMapsFingerprint);
    pointCloud.sourceAlignmentId = std::move(alignmentId).value_or(std::string());
    pointCloud.sourceAlignmentFingerprint = std::move(alignmentFingerprint).value_or(std::string());
    pointCloud.packPath = std::move(*packPath);
    pointCloud.packFormatVersion = static_cast<std::uint32_t>(*packFormatVersion);
    pointCloud.packSha256 = std::move(*packSha256);
    pointCloud.packSizeBytes = *packSizeBytes;
    pointCloud.finestPointCount = *finest;
    pointCloud.storedPointCount = *stored;
    pointCloud.nodeCount = *nodes;
    pointCloud.deterministicSeed = kDeterministicSeed;
    pointCloud.gpuBackend = std::move(*gpuBackend);
    pointCloud.gpuDevice = std::move(*gpuDevice);
    return pointCloud;
}

}  // namespace kestrivan::format
