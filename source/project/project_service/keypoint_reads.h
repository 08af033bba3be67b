#pragma once

// Keypoint reads that need no service: the image ordinal lookup and the
// keypoint row read over a frozen snapshot of the project.

#include "project/project_domain/media_catalog.h"
#include "project/project_service/project_service.h"
#include "project/project_store/feature_set_reads.h"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace kestrivan::service {

// The ordinal of the first catalogue image whose id is exactly `imageId`.
std::optional<std::uint32_t> findImageOrdinal(const domain::MediaCatalog& catalog, const std::string& imageId);

// The image's keypoint rows with their original detector ids, within
// `rowBudget` rows, read through the snapshot only. The media catalogue and
// feature set documents must match the snapshot root's references before
// and after the read. Failures are logged into the snapshot's event folder
// and give EBADMSG unless a reader set a more precise code.
std::optional<store::KeypointRows> readKeypointRows(const ProjectReadSnapshot& snapshot, const std::string& imageId,
                                                    std::uint64_t rowBudget, std::error_code& ec);

} // namespace kestrivan::service
