#pragma once

// The user's edits of a marker-shape catalogue: deleting a marker or a
// shape with what depends on it, setting the scale constraint, and dropping
// the observations of photos that go away. Each validates the catalogue
// before and after; a broken rule raises the runtime check (callers edit a
// copy and drop it on failure).

#include "project/project_domain/marker_shape_types.h"

#include <string>
#include <vector>

namespace kestrivan::domain {

MarkerShapeEditResult deleteMarkerAndDependentShapes(MarkerShapeCatalog& catalog, const std::string& markerId);
MarkerShapeEditResult deleteShapeAndUnreferencedMarkers(MarkerShapeCatalog& catalog, const std::string& shapeId);
void setScaleConstraint(MarkerShapeCatalog& catalog, const std::string& shapeId, double physicalLengthMeters);
MarkerShapeEditResult removeMarkerObservationsForImages(MarkerShapeCatalog& catalog,
                                                        const std::vector<std::string>& imageIds);

} // namespace kestrivan::domain
