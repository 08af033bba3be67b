#include "project/project_domain/marker_shape_edits.h"
#include "project/project_domain/marker_shape_pruning.h"

#include "base/rassert/rassert.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace kestrivan::domain {

MarkerShapeEditResult deleteMarkerAndDependentShapes(MarkerShapeCatalog& catalog, const std::string& markerId)
{
    validateMarkerShapeCatalog(catalog);
    const Marker* marker = findMarker(catalog, markerId);
    RASSERT(marker != nullptr, markerId, catalog.markers.size());
    MarkerShapeEditResult result;
    result.removedMarkerIds.push_back(marker->id);
    if (marker->kind != MarkerKind::ShapeVertex3d) {
        result.removedMarkerLabels.push_back(markerDisplayLabel(*marker));
    }
    std::set<std::string> shapes;
    for (const auto& shape : catalog.shapes) {
        if (std::find(shape.markerIds.begin(), shape.markerIds.end(), markerId) != shape.markerIds.end()) {
            shapes.insert(shape.id);
        }
    }
    removeShapes(catalog, shapes, result);
    std::erase_if(catalog.markers, [&](const Marker& m) { return m.id == markerId; });
    pruneUnusedMarkers(catalog, result);
    validateMarkerShapeCatalog(catalog);
    return result;
}

MarkerShapeEditResult deleteShapeAndUnreferencedMarkers(MarkerShapeCatalog& catalog, const std::string& shapeId)
{
    validateMarkerShapeCatalog(catalog);
    RASSERT(findShape(catalog, shapeId) != nullptr, shapeId, catalog.shapes.size());
    MarkerShapeEditResult result;
    removeShapes(catalog, {shapeId}, result);
    pruneUnusedMarkers(catalog, result);
    validateMarkerShapeCatalog(catalog);
    return result;
}

void setScaleConstraint(MarkerShapeCatalog& catalog, const std::string& shapeId, double physicalLengthMeters)
{
    validateMarkerShapeCatalog(catalog);
    const Shape* shape = findShape(catalog, shapeId);
    RASSERT(shape != nullptr && !shape->closed && shape->markerIds.size() == 2U, shapeId);
    RASSERT(std::isfinite(physicalLengthMeters) && physicalLengthMeters > 0.0, physicalLengthMeters);
    catalog.scale = ScaleConstraint{shapeId, physicalLengthMeters};
    validateMarkerShapeCatalog(catalog);
}

MarkerShapeEditResult removeMarkerObservationsForImages(MarkerShapeCatalog& catalog,
                                                        const std::vector<std::string>& imageIds)
{
    validateMarkerShapeCatalog(catalog);
    const std::set<std::string> images(imageIds.begin(), imageIds.end());
    MarkerShapeEditResult result;
    std::set<std::string> touched;
    for (auto& marker : catalog.markers) {
        if (marker.kind != MarkerKind::Fiducial) {
            continue;
        }
        const auto before = marker.observations.size();
        std::erase_if(marker.observations,
                      [&](const MarkerObservation& observation) { return images.count(observation.imageId) != 0; });
        if (marker.observations.size() != before) {
            touched.insert(marker.id);
            result.removedObservationCount += before - marker.observations.size();
        }
    }
    std::set<std::string> shapes;
    for (const auto& shape : catalog.shapes) {
        for (const auto& markerId : shape.markerIds) {
            if (touched.count(markerId) == 0) {
                continue;
            }
            const Marker* marker = findMarker(catalog, markerId);
            RASSERT(marker != nullptr, shape.id, markerId);
            if (distinctImageCount(*marker) < 2) {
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

} // namespace kestrivan::domain
