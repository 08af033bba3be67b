#include "project/project_format/documents/marker_shape_catalog_xml.h"

#include "base/rassert/rassert.h"
#include "project/project_domain/marker_shape_types.h"
#include "project/project_format/documents/document_text.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <tuple>

namespace kestrivan::format {
namespace {

using namespace document_text;

constexpr std::string_view kFileType = "kestrivan.marker-shape-catalog";

std::string hexOf(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

std::optional<std::string> bytesOfHex(std::string_view hex)
{
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

void appendRawAttribute(std::string& out, std::string_view name, std::string_view value)
{
    out += ' ';
    out += name;
    out += "=\"";
    out += value;
    out += '"';
}

void appendPoint(std::string& out, const std::string& prefix, const domain::ImagePoint& point)
{
    appendDoubleAttribute(out, prefix + "x", point.x);
    appendDoubleAttribute(out, prefix + "y", point.y);
}

// Every `<name` followed by a blank, ">" or "/", up to the first "/>" after
// the name, in document order.
std::vector<std::string_view> emptyElements(std::string_view text, std::string_view name)
{
    std::vector<std::string_view> found;
    const std::string open = "<" + std::string(name);
    std::size_t at = 0;
    while ((at = text.find(open, at)) != std::string_view::npos) {
        const std::size_t after = at + open.size();
        if (after < text.size() &&
            (std::isspace(static_cast<unsigned char>(text[after])) != 0 || text[after] == '>' || text[after] == '/')) {
            const std::size_t end = text.find("/>", after);
            if (end == std::string_view::npos) {
                break;
            }
            found.push_back(text.substr(at, end + 2 - at));
            at = end + 2;
        } else {
            at = after;
        }
    }
    return found;
}

std::optional<domain::ImagePoint> readPoint(std::string_view element, const std::string& prefix)
{
    const auto x = readXmlDoubleAttribute(element, prefix + "x");
    const auto y = readXmlDoubleAttribute(element, prefix + "y");
    if (!x || !y) {
        return std::nullopt;
    }
    return domain::ImagePoint{*x, *y};
}

std::optional<domain::MarkerShapeCatalog> parse(std::string_view text)
{
    const std::size_t name = text.find("MarkerShapeCatalog");
    if (name == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t open = text.rfind('<', name);
    const std::size_t close = text.find('>', name);
    if (open == std::string_view::npos || close == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view start = text.substr(open, close + 1 - open);
    const auto fileType = findXmlAttribute(start, "fileType");
    const auto version = readXmlUnsignedAttribute(start, "formatVersion");
    const auto nextMarker = readXmlUnsignedAttribute(start, "nextMarkerOrdinal");
    const auto nextShape = readXmlUnsignedAttribute(start, "nextShapeOrdinal");
    if (!fileType || *fileType != kFileType || !version || (*version != 1 && *version != 2) || !nextMarker ||
        *nextMarker == 0 || !nextShape || *nextShape == 0) {
        return std::nullopt;
    }
    domain::MarkerShapeCatalog catalog;
    catalog.formatVersion = domain::kMarkerShapeCatalogFormatVersion;
    catalog.nextMarkerOrdinal = *nextMarker;
    catalog.nextShapeOrdinal = *nextShape;

    for (const auto element : emptyElements(text, "Marker")) {
        domain::Marker marker;
        const auto id = findXmlAttribute(element, "id");
        const auto displayName = findXmlAttribute(element, "displayName");
        const auto kindName = findXmlAttribute(element, "kind");
        const auto parsedKind = kindName ? domain::parseMarkerKind(*kindName) : std::nullopt;
        if (!id || id->empty() || !displayName || !parsedKind.has_value()) {
            return std::nullopt;
        }
        const domain::MarkerKind kind = parsedKind.value_or(domain::MarkerKind::Fiducial);
        marker.id = *id;
        marker.displayName = *displayName;
        marker.kind = kind;
        if (kind == domain::MarkerKind::Fiducial) {
            const auto family = findXmlAttribute(element, "family");
            const auto tagId = readXmlUnsignedAttribute(element, "tagId");
            if (!family || family->empty() || !tagId || *tagId > std::numeric_limits<std::uint32_t>::max()) {
                return std::nullopt;
            }
            domain::MarkerFiducial fiducial{*family, static_cast<std::uint32_t>(*tagId), {}, {}};
            if (*family == "qr") {
                const auto hex = findXmlAttribute(element, "qrContentHex");
                const auto modules = findXmlAttribute(element, "qrModules");
                const auto content = hex ? bytesOfHex(*hex) : std::nullopt;
                if (!content || !modules) {
                    return std::nullopt;
                }
                fiducial.qrContent = *content;
                fiducial.qrModules = *modules;
            }
            if (findXmlAttribute(element, "excludedFromSfmDueToDuplicate")) {
                const auto excluded = readXmlUnsignedAttribute(element, "excludedFromSfmDueToDuplicate");
                if (!excluded || *excluded > 1) {
                    return std::nullopt;
                }
                marker.excludedFromSfmDueToDuplicate = *excluded == 1;
            }
            marker.fiducial = std::move(fiducial);
        } else {
            const auto x = readXmlDoubleAttribute(element, "x");
            const auto y = readXmlDoubleAttribute(element, "y");
            const auto z = readXmlDoubleAttribute(element, "z");
            const auto alignmentId = findXmlAttribute(element, "alignmentId");
            const auto fingerprint = findXmlAttribute(element, "alignmentFingerprint");
            if (!x || !y || !z || !alignmentId || !fingerprint) {
                return std::nullopt;
            }
            marker.coordinatePosition = domain::MarkerCoordinatePosition{*x, *y, *z, *alignmentId, *fingerprint};
        }
        catalog.markers.push_back(std::move(marker));
    }

    for (const auto element : emptyElements(text, "Observation")) {
        const auto markerId = findXmlAttribute(element, "markerId");
        const auto imageId = findXmlAttribute(element, "imageId");
        const auto ordinal = readXmlUnsignedAttribute(element, "imageOrdinal");
        const auto center = readPoint(element, "center");
        if (!markerId || !imageId || !ordinal || *ordinal > std::numeric_limits<std::uint32_t>::max() || !center) {
            return std::nullopt;
        }
        auto marker = std::find_if(catalog.markers.begin(), catalog.markers.end(),
                                   [&](const domain::Marker& candidate) { return candidate.id == *markerId; });
        if (marker == catalog.markers.end()) {
            return std::nullopt;
        }
        domain::MarkerObservation observation;
        observation.imageId = *imageId;
        observation.imageOrdinal = static_cast<std::uint32_t>(*ordinal);
        observation.center = *center;
        for (std::size_t i = 0; i < 4; ++i) {
            const auto corner = readPoint(element, "corner" + std::to_string(i));
            if (!corner) {
                return std::nullopt;
            }
            observation.corners[i] = *corner;
        }
        std::uint64_t codeCornerCount = 0;
        if (findXmlAttribute(element, "codeCornerCount")) {
            const auto count = readXmlUnsignedAttribute(element, "codeCornerCount");
            if (!count || *count > 255) {
                return std::nullopt;
            }
            codeCornerCount = *count;
        }
        for (std::uint64_t i = 0; i < codeCornerCount; ++i) {
            const std::string prefix = "codeCorner" + std::to_string(i);
            const auto semantic = readXmlUnsignedAttribute(element, prefix + "Semantic");
            const auto point = readPoint(element, prefix);
            const auto canonicalX = readXmlDoubleAttribute(element, prefix + "CanonicalX");
            const auto canonicalY = readXmlDoubleAttribute(element, prefix + "CanonicalY");
            if (!semantic || *semantic > 255 || !point || !canonicalX || !canonicalY) {
                return std::nullopt;
            }
            observation.codeCorners.push_back(
                {static_cast<std::uint8_t>(*semantic), *point, *canonicalX, *canonicalY});
        }
        marker->observations.push_back(std::move(observation));
    }

    for (const auto element : emptyElements(text, "Shape")) {
        const auto id = findXmlAttribute(element, "id");
        const auto displayName = findXmlAttribute(element, "displayName");
        const auto closed = readXmlBoolAttribute(element, "closed");
        if (!id || id->empty() || !displayName || displayName->empty() || !closed) {
            return std::nullopt;
        }
        catalog.shapes.push_back({*id, *displayName, *closed, {}});
    }
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> vertices;
    for (const auto element : emptyElements(text, "ShapeVertex")) {
        const auto shapeId = findXmlAttribute(element, "shapeId");
        const auto markerId = findXmlAttribute(element, "markerId");
        const auto ordinal = readXmlUnsignedAttribute(element, "ordinal");
        if (!shapeId || !markerId || !ordinal) {
            return std::nullopt;
        }
        vertices[*shapeId].emplace_back(*ordinal, *markerId);
    }
    for (auto& [shapeId, group] : vertices) {
        auto shape = std::find_if(catalog.shapes.begin(), catalog.shapes.end(),
                                  [&](const domain::Shape& candidate) { return candidate.id == shapeId; });
        if (shape == catalog.shapes.end()) {
            return std::nullopt;
        }
        std::sort(group.begin(), group.end());
        for (std::size_t k = 0; k < group.size(); ++k) {
            if (group[k].first != k) {
                return std::nullopt;
            }
            shape->markerIds.push_back(group[k].second);
        }
    }
    const auto scales = emptyElements(text, "Scale");
    if (scales.size() > 1) {
        return std::nullopt;
    }
    if (scales.size() == 1) {
        const auto shapeId = findXmlAttribute(scales[0], "shapeId");
        const auto length = readXmlDoubleAttribute(scales[0], "physicalLengthMeters");
        if (!shapeId || !length) {
            return std::nullopt;
        }
        catalog.scale = domain::ScaleConstraint{*shapeId, *length};
    }
    return catalog;
}

} // namespace

std::string writeMarkerShapeCatalogXml(const domain::MarkerShapeCatalog& catalog)
{
    domain::validateMarkerShapeCatalog(catalog);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<MarkerShapeCatalog fileType=\"kestrivan.marker-shape-catalog\"";
    appendUnsignedAttribute(out, "formatVersion", catalog.formatVersion);
    appendUnsignedAttribute(out, "nextMarkerOrdinal", catalog.nextMarkerOrdinal);
    appendUnsignedAttribute(out, "nextShapeOrdinal", catalog.nextShapeOrdinal);
    out += ">\n  <Markers>\n";
    for (const auto& marker : catalog.markers) {
        out += "    <Marker";
        appendTextAttribute(out, "id", marker.id);
        appendTextAttribute(out, "displayName", marker.displayName);
        appendRawAttribute(out, "kind", domain::markerKindName(marker.kind));
        if (marker.fiducial) {
            appendTextAttribute(out, "family", marker.fiducial->family);
            appendUnsignedAttribute(out, "tagId", marker.fiducial->id);
            appendRawAttribute(out, "excludedFromSfmDueToDuplicate", marker.excludedFromSfmDueToDuplicate ? "1" : "0");
            if (marker.fiducial->family == "qr") {
                appendRawAttribute(out, "qrContentHex", hexOf(marker.fiducial->qrContent));
                appendRawAttribute(out, "qrModules", marker.fiducial->qrModules);
            }
        }
        if (marker.coordinatePosition) {
            const auto& position = *marker.coordinatePosition;
            appendDoubleAttribute(out, "x", position.x);
            appendDoubleAttribute(out, "y", position.y);
            appendDoubleAttribute(out, "z", position.z);
            appendTextAttribute(out, "alignmentId", position.alignmentId);
            appendTextAttribute(out, "alignmentFingerprint", position.alignmentFingerprint);
        }
        out += " />\n";
    }
    out += "  </Markers>\n  <Observations>\n";
    for (const auto& marker : catalog.markers) {
        for (const auto& observation : marker.observations) {
            out += "    <Observation";
            appendTextAttribute(out, "markerId", marker.id);
            appendTextAttribute(out, "imageId", observation.imageId);
            appendUnsignedAttribute(out, "imageOrdinal", observation.imageOrdinal);
            appendPoint(out, "center", observation.center);
            for (std::size_t i = 0; i < 4; ++i) {
                appendPoint(out, "corner" + std::to_string(i), observation.corners[i]);
            }
            appendUnsignedAttribute(out, "codeCornerCount", observation.codeCorners.size());
            for (std::size_t i = 0; i < observation.codeCorners.size(); ++i) {
                const auto& corner = observation.codeCorners[i];
                const std::string prefix = "codeCorner" + std::to_string(i);
                appendUnsignedAttribute(out, prefix + "Semantic", corner.semantic);
                appendPoint(out, prefix, corner.point);
                appendDoubleAttribute(out, prefix + "CanonicalX", corner.canonicalX);
                appendDoubleAttribute(out, prefix + "CanonicalY", corner.canonicalY);
            }
            out += " />\n";
        }
    }
    out += "  </Observations>\n  <Shapes>\n";
    for (const auto& shape : catalog.shapes) {
        out += "    <Shape";
        appendTextAttribute(out, "id", shape.id);
        appendTextAttribute(out, "displayName", shape.displayName);
        appendRawAttribute(out, "closed", shape.closed ? "true" : "false");
        out += " />\n";
        for (std::size_t k = 0; k < shape.markerIds.size(); ++k) {
            out += "    <ShapeVertex";
            appendTextAttribute(out, "shapeId", shape.id);
            appendUnsignedAttribute(out, "ordinal", k);
            appendTextAttribute(out, "markerId", shape.markerIds[k]);
            out += " />\n";
        }
    }
    out += "  </Shapes>\n";
    if (catalog.scale) {
        out += "  <Scale";
        appendTextAttribute(out, "shapeId", catalog.scale->shapeId);
        appendDoubleAttribute(out, "physicalLengthMeters", catalog.scale->physicalLengthMeters);
        out += " />\n";
    }
    out += "</MarkerShapeCatalog>\n";
    return out;
}

std::optional<domain::MarkerShapeCatalog> readMarkerShapeCatalogXml(std::string_view text)
{
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    auto catalog = parse(text);
    if (!catalog) {
        return std::nullopt;
    }
    try {
        domain::validateMarkerShapeCatalog(*catalog);
    } catch (const base::rassert::RuntimeAssertError&) {
        return std::nullopt;
    }
    return catalog;
}

} // namespace kestrivan::format
