#include "project/project_format/documents/depth_maps_xml.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/rassert/rassert.h"
#include "project/project_format/documents/document_text.h"
#include "project/project_format/packs/depth_map_pack_layout.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using namespace document_text;
using domain::kDepthMapsFormatVersion;

constexpr std::string_view kFileType = "quendril.depth-maps.v1";
constexpr double kRotationTolerance = 1e-6;

constexpr std::array<std::string_view, 9> kRotationNames = {"r0", "r1", "r2", "r3", "r4",
                                                            "r5", "r6", "r7", "r8"};

void writeCamera(std::string& out, const domain::DepthMapCamera& camera) {
    const domain::DepthMapRaster& raster = camera.raster;
    out += "    <Camera";
    appendTextAttribute(out, "id", camera.id);
    appendTextAttribute(out, "name", camera.name);
    appendTextAttribute(out, "packPath", camera.packPath.generic_string());
    appendUnsignedAttribute(out, "packFormatVersion", camera.packFormatVersion);
    appendTextAttribute(out, "packSha256", camera.packSha256);
    appendUnsignedAttribute(out, "packSizeBytes", camera.packSizeBytes);
    appendTextAttribute(out, "projection", raster.projection);
    appendTextAttribute(out, "rasterSampling", raster.rasterSampling);
    appendTextAttribute(out, "depthSemantics", raster.depthSemantics);
    appendDoubleAttribute(out, "b2", raster.b2);
    appendDoubleAttribute(out, "k1", raster.k1);
    appendDoubleAttribute(out, "k2", raster.k2);
    appendDoubleAttribute(out, "k3", raster.k3);
    appendDoubleAttribute(out, "k4", raster.k4);
    appendDoubleAttribute(out, "p1", raster.p1);
    appendDoubleAttribute(out, "p2", raster.p2);
    appendDoubleAttribute(out, "p3", raster.p3);
    appendDoubleAttribute(out, "p4", raster.p4);
    for (std::size_t i = 0; i < kRotationNames.size(); ++i) {
        appendDoubleAttribute(out, kRotationNames[i], camera.rotation[i]);
    }
    appendDoubleAttribute(out, "centerX", camera.center[0]);
    appendDoubleAttribute(out, "centerY", camera.center[1]);
    appendDoubleAttribute(out, "centerZ", camera.center[2]);
    out += ">\n";
    for (const domain::DepthMapLevel& level : camera.levels) {
        out += "      <Lod";
        appendUnsignedAttribute(out, "level", level.level);
        appendUnsignedAttribute(out, "width", level.width);
        appendUnsignedAttribute(out, "height", level.height);
        appendDoubleAttribute(out, "fx", level.fx);
        appendDoubleAttribute(out, "fy", level.fy);
        appendDoubleAttribute(out, "cx", level.cx);
        appendDoubleAttribute(out, "cy", level.cy);
        appendUnsignedAttribute(out, "validPixelCount", level.validPixelCount);
        out += " />\n";
    }
    out += "    </Camera>\n";
}

bool readU32(std::string_view tag, std::string_view name, std::uint32_t& value) {
    const std::optional<std::uint64_t> number = readXmlUnsignedAttribute(tag, name);
    if (!number || !fitsU32(*number)) {
        return false;
    }
    value = static_cast<std::uint32_t>(*number);
    return true;
}

bool readDouble(std::string_view tag, std::string_view name, double& value) {
    const std::optional<double> number = readXmlDoubleAttribute(tag, name);
    if (!number) {
        return false;
    }
    value = *number;
    return true;
}

bool readFiniteDouble(std::string_view tag, std::string_view name, double& value) {
    return readDouble(tag, name, value) && std::isfinite(value);
}

// R * R^T within the tolerance of the identity and det R within the tolerance
// of 1: a proper rotation, not a reflection.
bool isProperRotation(const std::array<double, 9>& r) {
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t column = 0; column < 3; ++column) {
            double dot = 0.0;
            for (std::size_t k = 0; k < 3; ++k) {
                dot += r[row * 3 + k] * r[column * 3 + k];
            }
            const double expected = row == column ? 1.0 : 0.0;
            if (!(std::fabs(dot - expected) <= kRotationTolerance)) {
                return false;
            }
        }
    }
    const double determinant = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                               r[2] * (r[3] * r[7] - r[4] * r[6]);
    return std::fabs(determinant - 1.0) <= kRotationTolerance;
}

std::optional<domain::DepthMapLevel> readLevel(std::string_view tag, std::size_t position) {
    domain::DepthMapLevel level;
    if (!readU32(tag, "level", level.level) || level.level != position || !readU32(tag, "width", level.width) ||
        !readU32(tag, "height", level.height) || level.width == 0 || level.height == 0) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> validPixels = readXmlUnsignedAttribute(tag, "validPixelCount");
    if (!readFiniteDouble(tag, "fx", level.fx) || !readFiniteDouble(tag, "fy", level.fy) ||
        !readFiniteDouble(tag, "cx", level.cx) || !readFiniteDouble(tag, "cy", level.cy) || !validPixels) {
        return std::nullopt;
    }
    if (!(level.fx > 0.0) || !(level.fy > 0.0) ||
        *validPixels > static_cast<std::uint64_t>(level.width) * level.height) {
        return std::nullopt;
    }
    level.validPixelCount = *validPixels;
    return level;
}

// Every coarser level halves the finer one's size (rounding up) and its
// intrinsics.
bool followsPyramid(const domain::DepthMapLevel& finer, const domain::DepthMapLevel& level) {
    return level.width == depthMapHalfSide(finer.width) && level.height == depthMapHalfSide(finer.height) &&
           nearlyEqual(level.fx, finer.fx * 0.5) && nearlyEqual(level.fy, finer.fy * 0.5) &&
           nearlyEqual(level.cx, finer.cx * 0.5) && nearlyEqual(level.cy, finer.cy * 0.5);
}

std::optional<domain::DepthMapCamera> readCamera(const XmlElementParts& element, std::uint32_t formatVersion) {
    const std::string_view tag = element.startTag;
    domain::DepthMapCamera camera;
    std::optional<std::string> id = findXmlAttribute(tag, "id");
    std::optional<std::string> name = findXmlAttribute(tag, "name");
    std::optional<std::string> packPath = findXmlAttribute(tag, "packPath");
    std::optional<std::string> packSha256 = findXmlAttribute(tag, "packSha256");
    const std::optional<std::uint64_t> packSizeBytes = readXmlUnsignedAttribute(tag, "packSizeBytes");
    if (!id || id->empty() || !name || !packPath || packPath->empty() || !packSha256 || packSha256->empty() ||
        !packSizeBytes || *packSizeBytes == 0) {
        return std::nullopt;
    }
    if (!readU32(tag, "packFormatVersion", camera.packFormatVersion) || camera.packFormatVersion < 1 ||
        camera.packFormatVersion > 3) {
        return std::nullopt;
    }
    camera.id = std::move(*id);
    camera.name = std::move(*name);
    camera.packPath = std::move(*packPath);
    camera.packSha256 = std::move(*packSha256);
    camera.packSizeBytes = *packSizeBytes;

    if (formatVersion == 4) {
        domain::DepthMapRaster& raster = camera.raster;
        std::optional<std::string> projection = findXmlAttribute(tag, "projection");
        std::optional<std::string> sampling = findXmlAttribute(tag, "rasterSampling");
        std::optional<std::string> semantics = findXmlAttribute(tag, "depthSemantics");
        if (!projection || !sampling || !semantics) {
            return std::nullopt;
        }
        raster.projection = std::move(*projection);
        raster.rasterSampling = std::move(*sampling);
        raster.depthSemantics = std::move(*semantics);
        const bool coefficients = readDouble(tag, "b2", raster.b2) && readDouble(tag, "k1", raster.k1) &&
                                  readDouble(tag, "k2", raster.k2) && readDouble(tag, "k3", raster.k3) &&
                                  readDouble(tag, "k4", raster.k4) && readDouble(tag, "p1", raster.p1) &&
                                  readDouble(tag, "p2", raster.p2) && readDouble(tag, "p3", raster.p3) &&
                                  readDouble(tag, "p4", raster.p4);
        if (!coefficients) {
            return std::nullopt;
        }
    }
    if (!domain::validDepthMapRasterContract(camera.raster)) {
        return std::nullopt;
    }

    for (std::size_t i = 0; i < kRotationNames.size(); ++i) {
        if (!readFiniteDouble(tag, kRotationNames[i], camera.rotation[i])) {
            return std::nullopt;
        }
    }
    if (!isProperRotation(camera.rotation)) {
        return std::nullopt;
    }
    if (!readFiniteDouble(tag, "centerX", camera.center[0]) || !readFiniteDouble(tag, "centerY", camera.center[1]) ||
        !readFiniteDouble(tag, "centerZ", camera.center[2])) {
        return std::nullopt;
    }

    const std::vector<std::string_view> lods = findSelfClosingXmlElements(element.content, "Lod");
    if (lods.empty()) {
        return std::nullopt;
    }
    camera.levels.reserve(lods.size());
    for (std::size_t position = 0; position < lods.size(); ++position) {
        std::optional<domain::DepthMapLevel> level = readLevel(lods[position], position);
        if (!level || (position > 0 && !followsPyramid(camera.levels.back(), *level))) {
            return std::nullopt;
        }
        camera.levels.push_back(*level);
    }
    if (camera.levels.back().width != 1 || camera.levels.back().height != 1) {
        return std::nullopt;
    }
    return camera;
}

}  // namespace

std::string toXml(const domain::DepthMaps& depthMaps) {
    RASSERT(depthMaps.formatVersion == kDepthMapsFormatVersion, depthMaps.formatVersion, kDepthMapsFormatVersion);
    std::string out;
    out.reserve(1024 + depthMaps.parameters.size() * 96 + depthMaps.cameras.size() * 2400);
    out += kXmlDeclaration;
    out += "<DepthMaps";
    appendTextAttribute(out, "fileType", kFileType);
    appendUnsignedAttribute(out, "formatVersion", depthMaps.formatVersion);
    appendTextAttribute(out, "id", depthMaps.id);
    appendTextAttribute(out, "name", depthMaps.name);
    appendUnsignedAttribute(out, "maximumDepthMapSide", depthMaps.maximumDepthMapSide);
    out += ">\n";

    out += "  <SourceAlignment";
    appendTextAttribute(out, "id", depthMaps.sourceAlignmentId);
    appendTextAttribute(out, "fingerprint", depthMaps.sourceAlignmentFingerprint);
    out += " />\n";

    out += "  <Algorithm";
    appendTextAttribute(out, "name", depthMaps.algorithm);
    appendTextAttribute(out, "version", depthMaps.algorithmVersion);
    appendTextAttribute(out, "settingsHash", depthMaps.settingsHash);
    appendUnsignedAttribute(out, "seed", depthMaps.seed);
    out += " />\n";

    out += "  <Parameters>\n";
    for (const domain::DepthMapParameter& parameter : depthMaps.parameters) {
        out += "    <Parameter";
        appendTextAttribute(out, "key", parameter.key);
        appendTextAttribute(out, "value", parameter.value);
        out += " />\n";
    }
    out += "  </Parameters>\n";

    out += "  <Cameras>\n";
    for (const domain::DepthMapCamera& camera : depthMaps.cameras) {
        RASSERT(domain::validDepthMapRasterContract(camera.raster), camera.id, camera.raster.projection,
                camera.raster.rasterSampling, camera.raster.depthSemantics);
        writeCamera(out, camera);
    }
    out += "  </Cameras>\n";
    out += "</DepthMaps>\n";
    return out;
}

std::optional<domain::DepthMaps> readDepthMapsXml(std::string_view text) {
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    if (text.empty()) {
        return std::nullopt;
    }
    const std::optional<RootElement> root = findRootByName(text, "DepthMaps", "</DepthMaps>");
    if (!root) {
        return std::nullopt;
    }
    const std::string_view tag = root->startTag;
    if (findXmlAttribute(tag, "fileType") != kFileType) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> formatVersion = readXmlUnsignedAttribute(tag, "formatVersion");
    if (!formatVersion || *formatVersion < 1 || *formatVersion > kDepthMapsFormatVersion) {
        return std::nullopt;
    }
    std::optional<std::string> id = findXmlAttribute(tag, "id");
    std::optional<std::string> name = findXmlAttribute(tag, "name");
    if (!id || id->empty() || !name) {
        return std::nullopt;
    }
    domain::DepthMaps depthMaps;
    depthMaps.formatVersion = static_cast<std::uint32_t>(*formatVersion);
    depthMaps.id = std::move(*id);
    depthMaps.name = std::move(*name);
    const bool sideOptional = depthMaps.formatVersion == 1 && !findXmlAttribute(tag, "maximumDepthMapSide");
    if (!sideOptional && !readU32(tag, "maximumDepthMapSide", depthMaps.maximumDepthMapSide)) {
        return std::nullopt;
    }

    const std::string_view body = root->body;
    const std::vector<std::string_view> sources = findSelfClosingXmlElements(body, "SourceAlignment");
    if (sources.size() != 1) {
        return std::nullopt;
    }
    std::optional<std::string> sourceId = findXmlAttribute(sources.front(), "id");
    std::optional<std::string> fingerprint = findXmlAttribute(sources.front(), "fingerprint");
    if (!sourceId || sourceId->empty() || !fingerprint || fingerprint->empty()) {
        return std::nullopt;
    }
    depthMaps.sourceAlignmentId = std::move(*sourceId);
    depthMaps.sourceAlignmentFingerprint = std::move(*fingerprint);

    const std::vector<std::string_view> algorithms = findSelfClosingXmlElements(body, "Algorithm");
    if (algorithms.size() != 1) {
        return std::nullopt;
    }
    std::optional<std::string> algorithm = findXmlAttribute(algorithms.front(), "name");
    std::optional<std::string> version = findXmlAttribute(algorithms.front(), "version");
    std::optional<std::string> settingsHash = findXmlAttribute(algorithms.front(), "settingsHash");
    const std::optional<std::uint64_t> seed = readXmlUnsignedAttribute(algorithms.front(), "seed");
    if (!algorithm || !version || !settingsHash || !seed) {
        return std::nullopt;
    }
    depthMaps.algorithm = std::move(*algorithm);
    depthMaps.algorithmVersion = std::move(*version);
    depthMaps.settingsHash = std::move(*settingsHash);
    depthMaps.seed = *seed;

    const std::vector<XmlElementParts> parameterLists = findXmlElementsWithContent(body, "Parameters");
    if (depthMaps.formatVersion >= 3 && parameterLists.size() != 1) {
        return std::nullopt;
    }
    if (!parameterLists.empty()) {
        std::unordered_set<std::string> keys;
        for (const std::string_view parameterTag :
             findSelfClosingXmlElements(parameterLists.front().content, "Parameter")) {
            std::optional<std::string> key = findXmlAttribute(parameterTag, "key");
            std::optional<std::string> value = findXmlAttribute(parameterTag, "value");
            if (!key || key->empty() || !value || !keys.insert(*key).second) {
                return std::nullopt;
            }
            depthMaps.parameters.push_back(domain::DepthMapParameter{std::move(*key), std::move(*value)});
        }
    }

    const std::optional<std::string_view> cameras = findXmlElement(body, "Cameras");
    if (!cameras) {
        return std::nullopt;
    }
    const std::vector<XmlElementParts> cameraElements = findXmlElementsWithContent(*cameras, "Camera");
    if (cameraElements.empty()) {
        return std::nullopt;
    }
    std::unordered_set<std::string> cameraIds;
    depthMaps.cameras.reserve(cameraElements.size());
    for (const XmlElementParts& element : cameraElements) {
        std::optional<domain::DepthMapCamera> camera = readCamera(element, depthMaps.formatVersion);
        if (!camera || !cameraIds.insert(camera->id).second) {
            return std::nullopt;
        }
        depthMaps.cameras.push_back(std::move(*camera));
    }
    return depthMaps;
}

}  // namespace kestrivan::format
