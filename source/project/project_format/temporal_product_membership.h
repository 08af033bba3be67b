#pragma once

// Consistency of the temporal membership of one product list of a root (its
// point clouds, or its splats).

#include <vector>

#include "project/project_domain/root_manifest.h"

namespace kestrivan::format {

// True when every entry is either outside any series (all three texts empty)
// or fully inside one (all three set), no two entries share a series and a
// time moment, and all entries of a series name the grid of its first entry.
bool validateTemporalProductMembership(const std::vector<domain::PointCloudEntry>& pointClouds);
bool validateTemporalProductMembership(const std::vector<domain::SplatEntry>& splats);

}  // namespace kestrivan::format
