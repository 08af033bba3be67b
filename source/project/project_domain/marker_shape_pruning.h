#pragma once

// Removal steps shared by the marker and shape edits and by the resets that
// drop coordinate-bound markers.

#include <set>
#include <string>

#include "project/project_domain/marker_shape_types.h"

namespace kestrivan::domain {

// Removes the shapes whose ids are in `ids` (and the scale on one of them).
void removeShapes(MarkerShapeCatalog& catalog, const std::set<std::string>& ids, MarkerShapeEditResult& result);

// Drops shape vertices no shape uses and fiducial markers that nothing
// observes or uses; standalone markers stay.
void pruneUnusedMarkers(MarkerShapeCatalog& catalog, MarkerShapeEditResult& result);

} // namespace kestrivan::domain
