#include "project/project_service/media_temporal_membership.h"

#include <algorithm>

namespace kestrivan::service {

bool mediaCatalogHasTemporalMember(const std::string& temporalSeries, const std::string& temporalGrid,
                                   const std::string& timeMoment, const domain::MediaCatalog& catalog)
{
    if (temporalSeries.empty()) {
        return temporalGrid.empty() && timeMoment.empty();
    }
    if (temporalGrid.empty() || timeMoment.empty()) {
        return false;
    }
    return std::any_of(catalog.temporalCaptureGrids.begin(), catalog.temporalCaptureGrids.end(),
                       [&](const domain::TemporalCaptureGrid& grid) {
                           return grid.id == temporalGrid &&
                                  std::any_of(grid.moments.begin(), grid.moments.end(),
                                              [&](const domain::TimeMoment& moment) { return moment.id == timeMoment; });
                       });
}

} // namespace kestrivan::service
