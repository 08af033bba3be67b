#include "project/project_format/temporal_product_membership.h"

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kestrivan::format {

namespace {

template <typename Entry>
bool membershipIsConsistent(const std::vector<Entry>& entries) {
    std::unordered_map<std::string_view, std::string_view> gridOfSeries;
    std::set<std::pair<std::string_view, std::string_view>> seriesMoments;
    for (const Entry& entry : entries) {
        const domain::TemporalMembership& t = entry.temporal;
        if (t.temporalSeries.empty()) {
            if (!t.temporalGrid.empty() || !t.timeMoment.empty()) {
                return false;
            }
            continue;
        }
        if (t.temporalGrid.empty() || t.timeMoment.empty()) {
            return false;
        }
        if (!seriesMoments.emplace(t.temporalSeries, t.timeMoment).second) {
            return false;
        }
        const auto [it, inserted] = gridOfSeries.emplace(t.temporalSeries, t.temporalGrid);
        if (!inserted && it->second != t.temporalGrid) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool validateTemporalProductMembership(const std::vector<domain::PointCloudEntry>& pointClouds) {
    return membershipIsConsistent(pointClouds);
}

bool validateTemporalProductMembership(const std::vector<domain::SplatEntry>& splats) {
    return membershipIsConsistent(splats);
}

}  // namespace kestrivan::format
