#pragma once

// Whether a product's temporal membership (series, grid, moment) names a
// time moment of a temporal capture grid of the media catalogue.

#include <string>

#include "project/project_domain/media_catalog.h"

namespace kestrivan::service {

// True when all three are empty; with a series, true only when the grid and
// the moment are set and the catalogue has that grid with that moment;
// false otherwise (a grid or moment without a series, say).
bool mediaCatalogHasTemporalMember(const std::string& temporalSeries, const std::string& temporalGrid,
                                   const std::string& timeMoment, const domain::MediaCatalog& catalog);

} // namespace kestrivan::service
