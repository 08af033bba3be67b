#pragma once

// The marker-shape catalogue document: every marker, observation, shape,
// shape vertex and the scale constraint of a project, one element per line.

#include "project/project_domain/marker_shape_catalog.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrivan::format {

// Validates the catalogue first: an invalid one raises the validator's
// runtime check and nothing is written.
std::string writeMarkerShapeCatalogXml(const domain::MarkerShapeCatalog& catalog);

// Nothing for text that is not a valid catalogue document (its own checks
// or the validator's).
std::optional<domain::MarkerShapeCatalog> readMarkerShapeCatalogXml(std::string_view text);

} // namespace kestrivan::format
