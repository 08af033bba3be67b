#include "project/project_format/documents/alignment_xml.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "project/project_format/documents/document_text.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using namespace document_text;

constexpr std::string_view kFileType = "quendril.alignment";
constexpr std::size_t kMaxSemanticPoints = 40;

bool isLowerHexSha256(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool isKnownProjection(std::string_view projection) {
    return projection == "frame" || projection == "equidistant" || projection == "equisolid";
}

// ---- writing ----------------------------------------------------------------

void appendFloatAttribute(std::string& out, std::string_view name, float value) {
    appendDoubleAttribute(out, name, static_cast<double>(value));
}

void writeCalibrationState(std::string& out, const domain::Alignment& alignment) {
    if (alignment.calibrationGroups.empty() && alignment.calibrationOwners.empty()) {
        return;
    }
    out += "    <CalibrationState principalPointConvention=\"absolute-image-pixels\">\n";
    for (const domain::AlignmentCalibrationGroup& group : alignment.calibrationGroups) {
        out += "        <CalibrationGroup";
        appendTextAttribute(out, "id", group.id);
        appendTextAttribute(out, "projection", group.projection);
        appendUnsignedAttribute(out, "width", group.width);
        appendUnsignedAttribute(out, "height", group.height);
        appendDoubleAttribute(out, "f", group.f);
        appendDoubleAttribute(out, "principalX", group.principalX);
        appendDoubleAttribute(out, "principalY", group.principalY);
        appendDoubleAttribute(out, "b1", group.b1);
        appendDoubleAttribute(out, "b2", group.b2);
        appendDoubleAttribute(out, "k1", group.k1);
        appendDoubleAttribute(out, "k2", group.k2);
        appendDoubleAttribute(out, "k3", group.k3);
        appendDoubleAttribute(out, "k4", group.k4);
        appendDoubleAttribute(out, "p1", group.p1);
        appendDoubleAttribute(out, "p2", group.p2);
        appendDoubleAttribute(out, "p3", group.p3);
        appendDoubleAttribute(out, "p4", group.p4);
        out += " />\n";
    }
    for (const domain::CalibrationOwner& owner : alignment.calibrationOwners) {
        out += "        <CalibrationOwner";
        appendTextAttribute(out, "imageId", owner.imageId);
        appendUnsignedAttribute(out, "imageOrdinal", owner.imageOrdinal);
        appendTextAttribute(out, "cameraGroupId", owner.cameraGroupId);
        out += " />\n";
    }
    out += "    </CalibrationState>\n\n";
}

void writeCameraPoses(std::string& out, const domain::Alignment& alignment) {
    out += "    <CameraPoses convention=\"world-to-camera\" quaternionOrder=\"qw-qx-qy-qz\">\n";
    for (const domain::CameraPose& pose : alignment.cameraPoses) {
        out += "        <CameraPose";
        appendTextAttribute(out, "imageId", pose.imageId);
        appendUnsignedAttribute(out, "imageOrdinal", pose.imageOrdinal);
        out += pose.aligned ? " aligned=\"true\"" : " aligned=\"false\"";
        appendTextAttribute(out, "cameraGroupId", pose.cameraGroupId);
        appendFloatAttribute(out, "qw", pose.qw);
        appendFloatAttribute(out, "qx", pose.qx);
        appendFloatAttribute(out, "qy", pose.qy);
        appendFloatAttribute(out, "qz", pose.qz);
        appendFloatAttribute(out, "tx", pose.tx);
        appendFloatAttribute(out, "ty", pose.ty);
        appendFloatAttribute(out, "tz", pose.tz);
        appendFloatAttribute(out, "reprojectionError", pose.reprojectionError);
        out += " />\n";
    }
    out += "    </CameraPoses>\n\n";
}

void writeFiducialGeometries(std::string& out, const domain::Alignment& alignment) {
    if (alignment.fiducialGeometries.empty()) {
        return;
    }
    static constexpr char kAxes[3] = {'x', 'y', 'z'};
    out += "    <FiducialGeometries source=\"final-ba-verified-tracks\" "
           "policy=\"square-mean-four-corners-circular-center-semantic-plane\">\n";
    std::string name;
    for (const domain::FiducialGeometry& geometry : alignment.fiducialGeometries) {
        out += "        <FiducialGeometry";
        appendTextAttribute(out, "markerId", geometry.markerId);
        appendTextAttribute(out, "timeMomentId", geometry.timeMomentId);
        appendUnsignedAttribute(out, "cornerMask", geometry.cornerMask);
        appendUnsignedAttribute(out, "semanticCount", geometry.semantics.size());
        appendDoubleAttribute(out, "cx", geometry.cx);
        appendDoubleAttribute(out, "cy", geometry.cy);
        appendDoubleAttribute(out, "cz", geometry.cz);
        for (std::size_t corner = 0; corner < geometry.corners.size(); ++corner) {
            const domain::FiducialCorner& point = geometry.corners[corner];
            const double values[3] = {point.x, point.y, point.z};
            for (std::size_t axis = 0; axis < 3; ++axis) {
                name = "c";
                appendUnsigned(name, corner);
                name += kAxes[axis];
                appendDoubleAttribute(out, name, values[axis]);
            }
        }
        for (std::size_t index = 0; index < geometry.semantics.size(); ++index) {
            const domain::FiducialSemanticPoint& point = geometry.semantics[index];
            name = "s";
            appendUnsigned(name, index);
            const std::size_t stem = name.size();
            name += 'i';
            appendUnsignedAttribute(out, name, point.id);
            const double values[3] = {point.x, point.y, point.z};
            for (std::size_t axis = 0; axis < 3; ++axis) {
                name.resize(stem);
                name += kAxes[axis];
                appendDoubleAttribute(out, name, values[axis]);
            }
        }
        out += " />\n";
    }
    out += "    </FiducialGeometries>\n\n";
}

// ---- reading ----------------------------------------------------------------

// An unsigned attribute of a 32-bit field. A value beyond 32 bits is refused
// rather than cut to its low bits, which would alias another ordinal or size.
enum class U32Read : std::uint8_t { Missing, Ok, TooLarge };

U32Read readU32(std::string_view tag, std::string_view name, std::uint32_t& value) {
    const std::optional<std::uint64_t> number = readXmlUnsignedAttribute(tag, name);
    if (!number) {
        return U32Read::Missing;
    }
    if (!fitsU32(*number)) {
        return U32Read::TooLarge;
    }
    value = static_cast<std::uint32_t>(*number);
    return U32Read::Ok;
}

bool readDouble(std::string_view tag, std::string_view name, double& value) {
    const std::optional<double> number = readXmlDoubleAttribute(tag, name);
    if (!number) {
        return false;
    }
    value = *number;
    return true;
}

// Keeps `value` when the attribute is missing or unreadable.
void readOptionalFloat(std::string_view tag, std::string_view name, float& value) {
    if (const std::optional<double> number = readXmlDoubleAttribute(tag, name)) {
        value = static_cast<float>(*number);
    }
}

std::optional<std::string_view> firstElement(std::string_view body, std::string_view name) {
    const std::vector<std::string_view> found = findSelfClosingXmlElements(body, name);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

bool readStats(std::string_view body, domain::Alignment& alignment) {
    const std::optional<std::string_view> tag = firstElement(body, "Stats");
    if (!tag) {
        return true;
    }
    if (readU32(*tag, "totalImages", alignment.totalImages) == U32Read::TooLarge ||
        readU32(*tag, "alignedImages", alignment.alignedImages) == U32Read::TooLarge) {
        return false;
    }
    alignment.points3d = readXmlUnsignedAttribute(*tag, "points3d").value_or(0);
    alignment.observations = readXmlUnsignedAttribute(*tag, "observations").value_or(0);
    readOptionalFloat(*tag, "averageReprojectionError", alignment.averageReprojectionError);
    readOptionalFloat(*tag, "medianReprojectionError", alignment.medianReprojectionError);
    readOptionalFloat(*tag, "p95ReprojectionError", alignment.p95ReprojectionError);
    return true;
}

bool readTemporalPointRanges(std::string_view body, domain::Alignment& alignment) {
    for (const std::string_view tag : findSelfClosingXmlElements(body, "TemporalPointRange")) {
        const std::optional<std::uint64_t> firstPoint = readXmlUnsignedAttribute(tag, "firstPoint");
        const std::optional<std::uint64_t> pointCount = readXmlUnsignedAttribute(tag, "pointCount");
        std::optional<std::string> timeMomentId = findXmlAttribute(tag, "timeMomentId");
        if (alignment.formatVersion < 3 || !firstPoint || !pointCount || !timeMomentId) {
            return false;
        }
        alignment.temporalPointRanges.push_back(
            domain::TemporalPointRange{*firstPoint, *pointCount, std::move(*timeMomentId)});
    }
    return domain::validAlignmentPointOwnership(alignment, alignment.points3d);
}

bool readTiming(std::string_view body, domain::Alignment& alignment) {
    const std::vector<std::string_view> found = findSelfClosingXmlElements(body, "Timing");
    if (found.empty()) {
        return true;
    }
    if (found.size() > 1) {
        return false;
    }
    const std::string_view tag = found.front();
    const std::optional<std::uint64_t> input = readXmlUnsignedAttribute(tag, "inputPreparationElapsedMs");
    const std::optional<std::uint64_t> calibration = readXmlUnsignedAttribute(tag, "calibrationElapsedMs");
    const std::optional<std::uint64_t> seed = readXmlUnsignedAttribute(tag, "seedInitializationElapsedMs");
    const std::optional<std::uint64_t> incremental =
        readXmlUnsignedAttribute(tag, "incrementalReconstructionElapsedMs");
    const std::optional<std::uint64_t> result = readXmlUnsignedAttribute(tag, "resultPreparationElapsedMs");
    const std::optional<std::uint64_t> total = readXmlUnsignedAttribute(tag, "totalElapsedMs");
    if (!input || !calibration || !seed || !incremental || !result || !total) {
        return false;
    }
    // Subtracting part by part never overflows, unlike adding the parts up.
    std::uint64_t remaining = *total;
    for (const std::uint64_t part : {*input, *calibration, *seed, *incremental, *result}) {
        if (part > remaining) {
            return false;
        }
        remaining -= part;
    }
    if (remaining != 0) {
        return false;
    }
    alignment.inputPreparationElapsedMs = *input;
    alignment.calibrationElapsedMs = *calibration;
    alignment.seedInitializationElapsedMs = *seed;
    alignment.incrementalReconstructionElapsedMs = *incremental;
    alignment.resultPreparationElapsedMs = *result;
    alignment.totalElapsedMs = *total;
    return true;
}

void readColorSource(std::string_view body, domain::Alignment& alignment) {
    const std::optional<std::string_view> tag = firstElement(body, "ColorSource");
    if (!tag) {
        return;
    }
    alignment.colorSourceType = findXmlAttribute(*tag, "type").value_or(std::string("unknown"));
    if (std::optional<std::string> asset = findXmlAttribute(*tag, "thumbnailIndexAsset")) {
        alignment.thumbnailIndexAsset = std::move(*asset);
    }
}

bool readPackRef(std::string_view body, std::string_view name, domain::AlignmentPackRef& pack) {
    const std::optional<std::string_view> tag = firstElement(body, name);
    if (!tag) {
        return true;
    }
    pack.path = findXmlAttribute(*tag, "path").value_or(std::string());
    pack.sha256 = findXmlAttribute(*tag, "sha256").value_or(std::string());
    pack.formatVersion = 1;
    return readU32(*tag, "formatVersion", pack.formatVersion) != U32Read::TooLarge;
}

bool readObservationCoordinates(std::string_view body, domain::Alignment& alignment) {
    const std::vector<std::string_view> found = findSelfClosingXmlElements(body, "ObservationCoordinates");
    if (found.size() > 1) {
        return false;
    }
    const bool required = alignment.formatVersion == 4;
    if (found.empty()) {
        return !required;
    }
    if (!required || !alignment.temporalPointRanges.empty()) {
        return false;
    }
    const std::string_view tag = found.front();
    domain::ObservationCoordinatesRef coordinates;
    std::optional<std::string> path = findXmlAttribute(tag, "path");
    std::optional<std::string> sha256 = findXmlAttribute(tag, "sha256");
    const std::optional<std::uint64_t> keypointCount = readXmlUnsignedAttribute(tag, "keypointCount");
    if (!path || path->empty() || !sha256 || !isLowerHexSha256(*sha256) || !keypointCount) {
        return false;
    }
    if (readU32(tag, "imageCount", coordinates.imageCount) != U32Read::Ok || coordinates.imageCount == 0 ||
        coordinates.imageCount > alignment.totalImages) {
        return false;
    }
    coordinates.path = std::move(*path);
    coordinates.sha256 = std::move(*sha256);
    coordinates.keypointCount = *keypointCount;
    alignment.observationCoordinates = std::move(coordinates);
    return true;
}

std::optional<domain::AlignmentCalibrationGroup> readCalibrationGroup(std::string_view tag) {
    domain::AlignmentCalibrationGroup group;
    std::optional<std::string> id = findXmlAttribute(tag, "id");
    std::optional<std::string> projection = findXmlAttribute(tag, "projection");
    if (!id || !projection || readU32(tag, "width", group.width) != U32Read::Ok ||
        readU32(tag, "height", group.height) != U32Read::Ok) {
        return std::nullopt;
    }
    const bool complete = readDouble(tag, "f", group.f) && readDouble(tag, "principalX", group.principalX) &&
                          readDouble(tag, "principalY", group.principalY) && readDouble(tag, "b1", group.b1) &&
                          readDouble(tag, "b2", group.b2) && readDouble(tag, "k1", group.k1) &&
                          readDouble(tag, "k2", group.k2) && readDouble(tag, "k3", group.k3) &&
                          readDouble(tag, "k4", group.k4) && readDouble(tag, "p1", group.p1) &&
                          readDouble(tag, "p2", group.p2) && readDouble(tag, "p3", group.p3) &&
                          readDouble(tag, "p4", group.p4);
    if (!complete) {
        return std::nullopt;
    }
    group.id = std::move(*id);
    group.projection = std::move(*projection);
    return group;
}

// Whether the document holds a CalibrationState element; its rows must all be
// complete, whatever the version.
std::optional<bool> readCalibrationState(std::string_view body, domain::Alignment& alignment) {
    const std::optional<std::string_view> content = findXmlElement(body, "CalibrationState");
    if (!content) {
        return false;
    }
    const std::vector<std::string_view> groupTags = findSelfClosingXmlElements(*content, "CalibrationGroup");
    alignment.calibrationGroups.reserve(groupTags.size());
    for (const std::string_view tag : groupTags) {
        std::optional<domain::AlignmentCalibrationGroup> group = readCalibrationGroup(tag);
        if (!group) {
            return std::nullopt;
        }
        alignment.calibrationGroups.push_back(std::move(*group));
    }
    const std::vector<std::string_view> ownerTags = findSelfClosingXmlElements(*content, "CalibrationOwner");
    alignment.calibrationOwners.reserve(ownerTags.size());
    for (const std::string_view tag : ownerTags) {
        domain::CalibrationOwner owner;
        std::optional<std::string> imageId = findXmlAttribute(tag, "imageId");
        std::optional<std::string> cameraGroupId = findXmlAttribute(tag, "cameraGroupId");
        if (!imageId || !cameraGroupId || readU32(tag, "imageOrdinal", owner.imageOrdinal) != U32Read::Ok) {
            return std::nullopt;
        }
        owner.imageId = std::move(*imageId);
        owner.cameraGroupId = std::move(*cameraGroupId);
        alignment.calibrationOwners.push_back(std::move(owner));
    }
    return true;
}

std::optional<domain::FiducialGeometry> readFiducialGeometry(std::string_view tag) {
    static constexpr char kAxes[3] = {'x', 'y', 'z'};
    domain::FiducialGeometry geometry;
    std::optional<std::string> markerId = findXmlAttribute(tag, "markerId");
    std::optional<std::string> timeMomentId = findXmlAttribute(tag, "timeMomentId");
    const std::optional<std::uint64_t> cornerMask = readXmlUnsignedAttribute(tag, "cornerMask");
    if (!markerId || !timeMomentId || !cornerMask || *cornerMask >= 16) {
        return std::nullopt;
    }
    const std::uint64_t semanticCount = readXmlUnsignedAttribute(tag, "semanticCount").value_or(0);
    if (semanticCount > kMaxSemanticPoints) {
        return std::nullopt;
    }
    if (!readDouble(tag, "cx", geometry.cx) || !readDouble(tag, "cy", geometry.cy) ||
        !readDouble(tag, "cz", geometry.cz)) {
        return std::nullopt;
    }
    std::string name;
    for (std::size_t corner = 0; corner < geometry.corners.size(); ++corner) {
        domain::FiducialCorner& point = geometry.corners[corner];
        double* values[3] = {&point.x, &point.y, &point.z};
        for (std::size_t axis = 0; axis < 3; ++axis) {
            name = "c";
            appendUnsigned(name, corner);
            name += kAxes[axis];
            if (!readDouble(tag, name, *values[axis])) {
                return std::nullopt;
            }
        }
    }
    geometry.semantics.resize(semanticCount);
    for (std::size_t index = 0; index < semanticCount; ++index) {
        domain::FiducialSemanticPoint& point = geometry.semantics[index];
        name = "s";
        appendUnsigned(name, index);
        const std::size_t stem = name.size();
        name += 'i';
        const std::optional<std::uint64_t> id = readXmlUnsignedAttribute(tag, name);
        if (!id || *id > 255) {
            return std::nullopt;
        }
        point.id = static_cast<std::uint8_t>(*id);
        double* values[3] = {&point.x, &point.y, &point.z};
        for (std::size_t axis = 0; axis < 3; ++axis) {
            name.resize(stem);
            name += kAxes[axis];
            if (!readDouble(tag, name, *values[axis])) {
                return std::nullopt;
            }
        }
    }
    geometry.markerId = std::move(*markerId);
    geometry.timeMomentId = std::move(*timeMomentId);
    geometry.cornerMask = static_cast<std::uint8_t>(*cornerMask);
    return geometry;
}

bool readFiducialGeometries(std::string_view body, domain::Alignment& alignment) {
    const std::optional<std::string_view> content = findXmlElement(body, "FiducialGeometries");
    if (!content) {
        return true;
    }
    for (const std::string_view tag : findSelfClosingXmlElements(*content, "FiducialGeometry")) {
        std::optional<domain::FiducialGeometry> geometry = readFiducialGeometry(tag);
        if (!geometry) {
            return false;
        }
        alignment.fiducialGeometries.push_back(std::move(*geometry));
    }
    return true;
}

// Poses without an image id or with an unreadable ordinal are skipped; an
// ordinal beyond 32 bits refuses the document.
bool readCameraPoses(std::string_view body, domain::Alignment& alignment) {
    const std::optional<std::string_view> content = findXmlElement(body, "CameraPoses");
    if (!content) {
        return true;
    }
    const std::vector<std::string_view> tags = findSelfClosingXmlElements(*content, "CameraPose");
    alignment.cameraPoses.reserve(tags.size());
    for (const std::string_view tag : tags) {
        domain::CameraPose pose;
        std::optional<std::string> imageId = findXmlAttribute(tag, "imageId");
        const U32Read ordinal = readU32(tag, "imageOrdinal", pose.imageOrdinal);
        if (ordinal == U32Read::TooLarge) {
            return false;
        }
        if (!imageId || ordinal == U32Read::Missing) {
            continue;
        }
        pose.imageId = std::move(*imageId);
        pose.aligned = readXmlBoolAttribute(tag, "aligned") == true;
        pose.cameraGroupId = findXmlAttribute(tag, "cameraGroupId").value_or(std::string());
        readOptionalFloat(tag, "qw", pose.qw);
        readOptionalFloat(tag, "qx", pose.qx);
        readOptionalFloat(tag, "qy", pose.qy);
        readOptionalFloat(tag, "qz", pose.qz);
        readOptionalFloat(tag, "tx", pose.tx);
        readOptionalFloat(tag, "ty", pose.ty);
        readOptionalFloat(tag, "tz", pose.tz);
        readOptionalFloat(tag, "reprojectionError", pose.reprojectionError);
        alignment.cameraPoses.push_back(std::move(pose));
    }
    return true;
}

bool calibrationIsConsistent(const domain::Alignment& alignment, bool hasCalibrationState) {
    if (!hasCalibrationState || alignment.calibrationGroups.empty() || alignment.calibrationOwners.empty() ||
        alignment.calibrationOwners.size() != alignment.totalImages) {
        return false;
    }
    std::unordered_set<std::string_view> groupIds;
    groupIds.reserve(alignment.calibrationGroups.size());
    for (const domain::AlignmentCalibrationGroup& group : alignment.calibrationGroups) {
        if (group.id.empty() || !groupIds.insert(group.id).second || !isKnownProjection(group.projection) ||
            group.width == 0 || group.height == 0 || !(group.f > 0.0)) {
            return false;
        }
        for (const double value : {group.f, group.principalX, group.principalY, group.b1, group.b2, group.k1,
                                   group.k2, group.k3, group.k4, group.p1, group.p2, group.p3, group.p4}) {
            if (!std::isfinite(value)) {
                return false;
            }
        }
    }
    std::unordered_set<std::string_view> ownerIds;
    std::unordered_set<std::uint32_t> ownerOrdinals;
    ownerIds.reserve(alignment.calibrationOwners.size());
    ownerOrdinals.reserve(alignment.calibrationOwners.size());
    for (const domain::CalibrationOwner& owner : alignment.calibrationOwners) {
        if (owner.imageId.empty() || !ownerIds.insert(owner.imageId).second ||
            !ownerOrdinals.insert(owner.imageOrdinal).second || !groupIds.contains(owner.cameraGroupId)) {
            return false;
        }
    }
    for (const domain::CameraPose& pose : alignment.cameraPoses) {
        if (pose.aligned && !groupIds.contains(pose.cameraGroupId)) {
            return false;
        }
    }
    return true;
}

bool fiducialsAreConsistent(const domain::Alignment& alignment) {
    std::unordered_set<std::string> keys;
    for (const domain::FiducialGeometry& geometry : alignment.fiducialGeometries) {
        if (geometry.markerId.empty() || geometry.cornerMask >= 16 ||
            geometry.semantics.size() > kMaxSemanticPoints) {
            return false;
        }
        if (!std::isfinite(geometry.cx) || !std::isfinite(geometry.cy) || !std::isfinite(geometry.cz)) {
            return false;
        }
        for (const domain::FiducialCorner& corner : geometry.corners) {
            if (!std::isfinite(corner.x) || !std::isfinite(corner.y) || !std::isfinite(corner.z)) {
                return false;
            }
        }
        bool seen[256] = {};
        for (const domain::FiducialSemanticPoint& point : geometry.semantics) {
            if (seen[point.id] || !std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) {
                return false;
            }
            seen[point.id] = true;
        }
        std::string key = geometry.markerId;
        key += '\x1F';
        key += geometry.timeMomentId;
        if (!keys.insert(std::move(key)).second) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string writeAlignmentXml(const domain::Alignment& alignment) {
    if (!domain::validAlignmentPointOwnership(alignment, alignment.points3d)) {
        throw std::invalid_argument("Invalid/versionless temporal point ownership");
    }
    std::string out;
    out.reserve(2048 + alignment.cameraPoses.size() * 360 + alignment.calibrationGroups.size() * 420 +
                alignment.calibrationOwners.size() * 100 + alignment.fiducialGeometries.size() * 1200 +
                alignment.temporalPointRanges.size() * 90);
    out += kXmlDeclaration;
    out += "<Alignment\n";
    appendTextLine(out, 4, "fileType", kFileType);
    appendUnsignedLine(out, 4, "formatVersion", alignment.formatVersion);
    appendTextLine(out, 4, "id", alignment.id, ">\n");
    out += '\n';

    out += "    <Provenance";
    appendTextAttribute(out, "algorithm", alignment.algorithm);
    appendTextAttribute(out, "algorithmVersion", alignment.algorithmVersion);
    appendTextAttribute(out, "settingsHash", alignment.settingsHash);
    appendTextAttribute(out, "inputFingerprint", alignment.inputFingerprint);
    out += " />\n\n";

    out += "    <Stats";
    appendUnsignedAttribute(out, "totalImages", alignment.totalImages);
    appendUnsignedAttribute(out, "alignedImages", alignment.alignedImages);
    appendUnsignedAttribute(out, "points3d", alignment.points3d);
    appendUnsignedAttribute(out, "observations", alignment.observations);
    appendFloatAttribute(out, "averageReprojectionError", alignment.averageReprojectionError);
    appendFloatAttribute(out, "medianReprojectionError", alignment.medianReprojectionError);
    appendFloatAttribute(out, "p95ReprojectionError", alignment.p95ReprojectionError);
    out += " />\n\n";

    out += "    <Timing";
    appendUnsignedAttribute(out, "inputPreparationElapsedMs", alignment.inputPreparationElapsedMs);
    appendUnsignedAttribute(out, "calibrationElapsedMs", alignment.calibrationElapsedMs);
    appendUnsignedAttribute(out, "seedInitializationElapsedMs", alignment.seedInitializationElapsedMs);
    appendUnsignedAttribute(out, "incrementalReconstructionElapsedMs", alignment.incrementalReconstructionElapsedMs);
    appendUnsignedAttribute(out, "resultPreparationElapsedMs", alignment.resultPreparationElapsedMs);
    appendUnsignedAttribute(out, "totalElapsedMs", alignment.totalElapsedMs);
    out += " />\n\n";

    writeCalibrationState(out, alignment);
    writeCameraPoses(out, alignment);
    writeFiducialGeometries(out, alignment);

    for (const domain::TemporalPointRange& range : alignment.temporalPointRanges) {
        out += "    <TemporalPointRange";
        appendUnsignedAttribute(out, "firstPoint", range.firstPoint);
        appendUnsignedAttribute(out, "pointCount", range.pointCount);
        appendTextAttribute(out, "timeMomentId", range.timeMomentId);
        out += " />\n";
    }

    out += "    <ColorSource";
    appendTextAttribute(out, "type", alignment.colorSourceType);
    if (!alignment.thumbnailIndexAsset.empty()) {
        appendTextAttribute(out, "thumbnailIndexAsset", alignment.thumbnailIndexAsset);
    }
    out += " />\n\n";

    out += "    <Points3D";
    appendTextAttribute(out, "path", alignment.pointsPack.path);
    appendUnsignedAttribute(out, "formatVersion", alignment.pointsPack.formatVersion);
    appendUnsignedAttribute(out, "pointCount", alignment.points3d);
    appendTextAttribute(out, "sha256", alignment.pointsPack.sha256);
    out += " />\n\n";

    out += "    <Tracks";
    appendTextAttribute(out, "path", alignment.tracksPack.path);
    appendUnsignedAttribute(out, "formatVersion", alignment.tracksPack.formatVersion);
    appendUnsignedAttribute(out, "observationCount", alignment.observations);
    appendTextAttribute(out, "sha256", alignment.tracksPack.sha256);
    out += " />\n";

    if (alignment.observationCoordinates) {
        const domain::ObservationCoordinatesRef& coordinates = *alignment.observationCoordinates;
        out += "    <ObservationCoordinates";
        appendTextAttribute(out, "path", coordinates.path);
        appendTextAttribute(out, "sha256", coordinates.sha256);
        appendUnsignedAttribute(out, "imageCount", coordinates.imageCount);
        appendUnsignedAttribute(out, "keypointCount", coordinates.keypointCount);
        out += " />\n";
    }
    out += "</Alignment>\n";
    return out;
}

std::optional<domain::Alignment> readAlignmentXml(std::string_view text) {
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    if (text.empty()) {
        return std::nullopt;
    }
    const std::optional<RootElement> root = findRootByOpenText(text, "<Alignment", "</Alignment>");
    if (!root) {
        return std::nullopt;
    }
    if (findXmlAttribute(root->startTag, "fileType") != kFileType) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> formatVersion = readXmlUnsignedAttribute(root->startTag, "formatVersion");
    if (!formatVersion || *formatVersion < 1 || *formatVersion > 4) {
        return std::nullopt;
    }
    std::optional<std::string> id = findXmlAttribute(root->startTag, "id");
    if (!id) {
        return std::nullopt;
    }
    const std::string_view body = root->body;

    domain::Alignment alignment;
    alignment.id = std::move(*id);
    alignment.formatVersion = static_cast<std::uint32_t>(*formatVersion);
    ProvenanceTexts provenance = readProvenance(body);
    alignment.algorithm = std::move(provenance.algorithm);
    alignment.algorithmVersion = std::move(provenance.algorithmVersion);
    alignment.settingsHash = std::move(provenance.settingsHash);
    alignment.inputFingerprint = std::move(provenance.inputFingerprint);

    if (!readStats(body, alignment) || !readTemporalPointRanges(body, alignment) || !readTiming(body, alignment)) {
        return std::nullopt;
    }
    readColorSource(body, alignment);
    if (!readPackRef(body, "Points3D", alignment.pointsPack) || !readPackRef(body, "Tracks", alignment.tracksPack) ||
        !readObservationCoordinates(body, alignment)) {
        return std::nullopt;
    }
    const std::optional<bool> hasCalibrationState = readCalibrationState(body, alignment);
    if (!hasCalibrationState || !readFiducialGeometries(body, alignment) || !readCameraPoses(body, alignment)) {
        return std::nullopt;
    }
    if (alignment.formatVersion >= 2 && !calibrationIsConsistent(alignment, *hasCalibrationState)) {
        return std::nullopt;
    }
    if (!fiducialsAreConsistent(alignment)) {
        return std::nullopt;
    }
    return alignment;
}

}  // namespace kestrivan::format
