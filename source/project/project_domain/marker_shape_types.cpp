#include "project/project_domain/marker_shape_types.h"

#include "base/rassert/rassert.h"
#include "project/project_domain/marker_shape_pruning.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace kestrivan::domain {

// Removes the shapes whose ids are in `ids` (and the scale on one of them).
void removeShapes(MarkerShapeCatalog& catalog, const std::set<std::string>& ids, MarkerShapeEditResult& result)
{
    for (const auto& shape : catalog.shapes) {
        if (ids.count(shape.id) != 0) {
            result.removedShapeIds.push_back(shape.id);
            result.removedShapeNames.push_back(shape.displayName);
        }
    }
    if (catalog.scale && ids.count(catalog.scale->shapeId) != 0) {
        catalog.scale.reset();
        result.scaleRemoved = true;
    }
    std::erase_if(catalog.shapes, [&](const Shape& shape) { return ids.count(shape.id) != 0; });
}

// Drops shape vertices no shape uses and fiducial markers that nothing
// observes or uses.
void pruneUnusedMarkers(MarkerShapeCatalog& catalog, MarkerShapeEditResult& result)
{
    std::unordered_set<std::string> referenced;
    for (const auto& shape : catalog.shapes) {
        referenced.insert(shape.markerIds.begin(), shape.markerIds.end());
    }
    std::erase_if(catalog.markers, [&](const Marker& marker) {
        const bool unused = referenced.count(marker.id) == 0 &&
                            (marker.kind == MarkerKind::ShapeVertex3d ||
                             (marker.kind == MarkerKind::Fiducial && marker.observations.empty()));
        if (unused) {
            result.removedMarkerIds.push_back(marker.id);
        }
        return unused;
    });
}


const Marker* findMarker(const MarkerShapeCatalog& catalog, std::string_view markerId)
{
    for (const auto& marker : catalog.markers) {
        if (marker.id == markerId) {
            return &marker;
        }
    }
    return nullptr;
}

const Shape* findShape(const MarkerShapeCatalog& catalog, std::string_view shapeId)
{
    for (const auto& shape : catalog.shapes) {
        if (shape.id == shapeId) {
            return &shape;
        }
    }
    return nullptr;
}

const char* markerKindName(MarkerKind kind)
{
    switch (kind) {
    case MarkerKind::Fiducial:
        return "fiducial";
    case MarkerKind::Standalone3d:
        return "standalone-3d";
    case MarkerKind::ShapeVertex3d:
        return "shape-vertex-3d";
    }
    return "invalid";
}

std::optional<MarkerKind> parseMarkerKind(std::string_view name)
{
    for (const auto kind : {MarkerKind::Fiducial, MarkerKind::Standalone3d, MarkerKind::ShapeVertex3d}) {
        if (name == markerKindName(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

bool validFamilyName(std::string_view family)
{
    return !family.empty() && std::all_of(family.begin(), family.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool finitePoint(const ImagePoint& point)
{
    return std::isfinite(point.x) && std::isfinite(point.y);
}

bool validCodeCorners(const std::vector<MarkerCodeCorner>& codeCorners)
{
    std::set<std::uint8_t> semantics;
    for (const auto& corner : codeCorners) {
        if (!finitePoint(corner.point) || !std::isfinite(corner.canonicalX) || !std::isfinite(corner.canonicalY) ||
            !semantics.insert(corner.semantic).second) {
            return false;
        }
    }
    return true;
}

std::uint64_t distinctImageCount(const Marker& marker)
{
    std::unordered_set<std::string> images;
    for (const auto& observation : marker.observations) {
        images.insert(observation.imageId);
    }
    return images.size();
}

std::string markerDisplayLabel(const Marker& marker)
{
    if (marker.kind == MarkerKind::Fiducial && marker.fiducial) {
        const std::string digits = std::to_string(marker.fiducial->id);
        if (marker.displayName.empty() || marker.displayName == marker.fiducial->family + ":" + digits) {
            return digits;
        }
    }
    return marker.displayName.empty() ? marker.id : marker.displayName;
}

void validateMarkerShapeCatalog(const MarkerShapeCatalog& catalog)
{
    RASSERT(catalog.formatVersion == kMarkerShapeCatalogFormatVersion, catalog.formatVersion,
            kMarkerShapeCatalogFormatVersion);
    RASSERT(catalog.nextMarkerOrdinal > 0U && catalog.nextShapeOrdinal > 0U, catalog.nextMarkerOrdinal,
            catalog.nextShapeOrdinal);
    std::unordered_set<std::string> markerIds;
    std::set<std::string> qrContents;
    std::set<std::pair<std::string, std::uint32_t>> fiducialKeys;
    std::unordered_map<std::string, std::uint32_t> ordinalByImage;
    std::unordered_map<std::uint32_t, std::string> imageByOrdinal;
    for (const auto& marker : catalog.markers) {
        RASSERT(!marker.id.empty() && markerIds.insert(marker.id).second, marker.id, markerIds.size());
        RASSERT(marker.kind == MarkerKind::ShapeVertex3d || !marker.displayName.empty(), marker.id,
                marker.displayName);
        if (marker.kind == MarkerKind::Fiducial) {
            RASSERT(marker.fiducial.has_value() && !marker.coordinatePosition.has_value(), marker.id);
            RASSERT(validFamilyName(marker.fiducial->family), marker.id, marker.fiducial->family);
            if (marker.fiducial->family == "qr") {
                const std::string& bits = marker.fiducial->qrModules;
                const auto side = static_cast<std::size_t>(std::sqrt(static_cast<double>(bits.size())));
                RASSERT(side >= 21 && side <= 177 && side % 4 == 1 && side * side == bits.size() &&
                            std::all_of(bits.begin(), bits.end(), [](char bit) { return bit == '0' || bit == '1'; }) &&
                            qrContents.insert(marker.fiducial->qrContent).second,
                        marker.id, bits.size());
            }
            RASSERT(fiducialKeys.insert({marker.fiducial->family, marker.fiducial->id}).second,
                    marker.fiducial->family, marker.fiducial->id);
            for (const auto& observation : marker.observations) {
                RASSERT(!observation.imageId.empty() && finitePoint(observation.center) &&
                            std::all_of(observation.corners.cbegin(), observation.corners.cend(), finitePoint) &&
                            validCodeCorners(observation.codeCorners),
                        marker.id, observation.imageId, observation.center.x, observation.center.y,
                        observation.codeCorners.size());
                const auto [imageIt, insertedImage] =
                    ordinalByImage.emplace(observation.imageId, observation.imageOrdinal);
                RASSERT(insertedImage || imageIt->second == observation.imageOrdinal, observation.imageId,
                        observation.imageOrdinal, imageIt->second);
                const auto [ordinalIt, insertedOrdinal] =
                    imageByOrdinal.emplace(observation.imageOrdinal, observation.imageId);
                RASSERT(insertedOrdinal || ordinalIt->second == observation.imageId, observation.imageOrdinal,
                        observation.imageId, ordinalIt->second);
            }
        } else {
            RASSERT(!marker.excludedFromSfmDueToDuplicate, marker.id, markerKindName(marker.kind));
            RASSERT(!marker.fiducial.has_value() && marker.coordinatePosition.has_value(), marker.id,
                    markerKindName(marker.kind));
            const auto& point = *marker.coordinatePosition;
            RASSERT(std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z) &&
                        !point.alignmentId.empty() && !point.alignmentFingerprint.empty(),
                    marker.id, point.x, point.y, point.z, point.alignmentId, point.alignmentFingerprint);
            RASSERT(marker.observations.empty(), marker.id, marker.observations.size());
        }
    }
    std::unordered_set<std::string> shapeIds;
    for (const auto& shape : catalog.shapes) {
        RASSERT(!shape.id.empty() && !shape.displayName.empty() && shapeIds.insert(shape.id).second, shape.id,
                shape.displayName);
        RASSERT(shape.markerIds.size() >= (shape.closed ? 3U : 2U), shape.id, shape.markerIds.size(), shape.closed);
        for (const auto& markerId : shape.markerIds) {
            RASSERT(findMarker(catalog, markerId) != nullptr, shape.id, markerId);
        }
    }
    if (catalog.scale) {
        const Shape* shape = findShape(catalog, catalog.scale->shapeId);
        RASSERT(shape != nullptr && !shape->closed && shape->markerIds.size() == 2U &&
                    std::isfinite(catalog.scale->physicalLengthMeters) && catalog.scale->physicalLengthMeters > 0.0,
                catalog.scale->shapeId, catalog.scale->physicalLengthMeters);
    }
}

MarkerShapeEditResult removeCoordinateBoundMarkers(MarkerShapeCatalog& catalog)
{
    validateMarkerShapeCatalog(catalog);
    MarkerShapeEditResult result;
    std::unordered_set<std::string> removed;
    for (const auto& marker : catalog.markers) {
        if (marker.kind != MarkerKind::Fiducial) {
            removed.insert(marker.id);
            result.removedMarkerIds.push_back(marker.id);
            if (marker.kind == MarkerKind::Standalone3d) {
                result.removedMarkerLabels.push_back(markerDisplayLabel(marker));
            }
        }
    }
    std::erase_if(catalog.markers, [&](const Marker& marker) { return removed.count(marker.id) != 0; });
    std::set<std::string> shapes;
    for (const auto& shape : catalog.shapes) {
        for (const auto& markerId : shape.markerIds) {
            const Marker* marker = findMarker(catalog, markerId);
            if (removed.count(markerId) != 0 || marker == nullptr || distinctImageCount(*marker) < 2) {
                shapes.insert(shape.id);
                break;
            }
        }
    }
    removeShapes(catalog, shapes, result);
    pruneUnusedMarkers(catalog, result);
    validateMarkerShapeCatalog(catalog);
    return result;
}

void assignQrFiducialIds(const MarkerShapeCatalog& catalog, std::vector<FiducialDetectionInput>& detections)
{
    std::map<std::string, std::uint32_t> ids;
    std::set<std::uint32_t> used;
    for (const auto& marker : catalog.markers) {
        if (marker.fiducial && marker.fiducial->family == "qr") {
            RASSERT(ids.emplace(marker.fiducial->qrContent, marker.fiducial->id).second &&
                        used.insert(marker.fiducial->id).second,
                    marker.id);
        }
    }
    std::set<std::string> payloads;
    for (const auto& detection : detections) {
        if (detection.family == "qr" && ids.count(detection.qrContent) == 0) {
            payloads.insert(detection.qrContent);
        }
    }
    std::uint64_t next = 0;
    for (const auto& payload : payloads) {
        while (used.count(static_cast<std::uint32_t>(next)) != 0 && next <= std::numeric_limits<std::uint32_t>::max()) {
            ++next;
        }
        RASSERT(next <= std::numeric_limits<std::uint32_t>::max(), next);
        ids.emplace(payload, static_cast<std::uint32_t>(next));
        ++next;
    }
    for (auto& detection : detections) {
        if (detection.family == "qr") {
            detection.id = ids.at(detection.qrContent);
        }
    }
}

FiducialMergeSummary mergeFiducialDetections(MarkerShapeCatalog& catalog,
                                             const std::vector<FiducialDetectionInput>& detections)
{
    validateMarkerShapeCatalog(catalog);
    std::vector<FiducialDetectionInput> copies = detections;
    assignQrFiducialIds(catalog, copies);
    using Key = std::tuple<std::string, std::uint32_t, std::string>;
    std::map<Key, std::vector<const FiducialDetectionInput*>> groups;
    for (const auto& detection : copies) {
        RASSERT(validFamilyName(detection.family) && !detection.imageId.empty() && finitePoint(detection.center) &&
                    std::all_of(detection.corners.cbegin(), detection.corners.cend(), finitePoint) &&
                    validCodeCorners(detection.codeCorners),
                detection.family, detection.id, detection.imageId, detection.codeCorners.size());
        groups[Key{detection.family, detection.id, detection.imageId}].push_back(&detection);
    }
    FiducialMergeSummary summary;
    for (const auto& [key, group] : groups) {
        const auto& [family, id, imageId] = key;
        RASSERT(!group.empty() && group.front() != nullptr, family, id, imageId, group.size());
        const std::uint32_t imageOrdinal = group.front()->imageOrdinal;
        RASSERT(std::all_of(group.cbegin(), group.cend(),
                            [&](const FiducialDetectionInput* detection) {
                                return detection != nullptr && detection->imageOrdinal == imageOrdinal;
                            }),
                family, id, imageId, imageOrdinal, group.size());
        auto marker = std::find_if(catalog.markers.begin(), catalog.markers.end(), [&](const Marker& candidate) {
            return candidate.kind == MarkerKind::Fiducial && candidate.fiducial &&
                   candidate.fiducial->family == family && candidate.fiducial->id == id;
        });
        if (marker == catalog.markers.end()) {
            Marker created;
            created.id = "fiducial:" + family + ":" + std::to_string(id);
            created.displayName = family == "qr" ? "QR " + std::to_string(id) : std::to_string(id);
            created.kind = MarkerKind::Fiducial;
            created.fiducial = MarkerFiducial{family, id, group.front()->qrContent, group.front()->qrModules};
            catalog.markers.push_back(std::move(created));
            marker = std::prev(catalog.markers.end());
            ++summary.createdMarkers;
        }
        auto existing = std::find_if(marker->observations.begin(), marker->observations.end(),
                                     [&](const MarkerObservation& observation) { return observation.imageId == imageId; });
        const bool hadObservation = existing != marker->observations.end();
        if (group.size() > 1) {
            marker->excludedFromSfmDueToDuplicate = true;
            summary.duplicateGroups.push_back({family, id, imageId, group.size(), hadObservation});
        }
        if (!hadObservation) {
            for (const FiducialDetectionInput* detection : group) {
                RASSERT(detection != nullptr);
                marker->observations.push_back(
                    {imageId, imageOrdinal, detection->center, detection->corners, detection->codeCorners});
                ++summary.appendedObservations;
            }
        } else {
            ++summary.skippedExistingImageGroups;
            summary.skippedDetections += group.size();
            if (group.size() == 1 && existing->codeCorners.empty() && !group.front()->codeCorners.empty()) {
                existing->codeCorners = group.front()->codeCorners;
                ++summary.enrichedSemanticCornerObservations;
            }
        }
    }
    validateMarkerShapeCatalog(catalog);
    return summary;
}

} // namespace kestrivan::domain
