#pragma once

// The point cloud document ("quendril.point-cloud"): one dense point cloud
// product, the pack that holds its points, its statistics and bounds, and
// what it was built from.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/point_cloud.h"

namespace kestrivan::format {

// The document text. Throws base::rassert::RuntimeAssertError for a record
// that is not writable (missing ids, fingerprints or digests of the wrong
// length, empty statistics, non-finite or inverted bounds, empty or repeated
// parameter keys); nothing is written then.
std::string toXml(const domain::PointCloud& pointCloud);

// The record, or nothing when the text is not a readable point cloud
// document (versions 1 and 2; the record always has version 2).
std::optional<domain::PointCloud> readPointCloudXml(std::string_view text);

}  // namespace kestrivan::format
