#pragma once

// Point rows of the current alignment as readers hand them on: the deletion
// flag of every row comes from the alignment's point deletion mask.

#include "project/project_domain/alignment.h"
#include "project/project_domain/point3d.h"
#include "project/project_format/asset_location.h"

#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

namespace kestrivan::service {

// Sets the deletion flag of `count` consecutive rows, which hold the points
// from `first` on, from the alignment's mask (both ways: rows of kept points
// get false). Without a mask nothing changes. Throws std::invalid_argument
// "ALIGNMENT_DELETION_ROW_RANGE_INVALID", changing no row, when the mask's
// length is not the alignment's point count or the rows reach past it.
void markDeletedPointRows(const domain::Alignment& alignment, std::uint64_t first, domain::Point3D* rows,
                          std::uint64_t count);

} // namespace kestrivan::service

namespace kestrivan::store {

// Every point of the alignment's point pack in pack order, resolved at
// `location`, each with its deletion flag set from the alignment's mask.
// Nothing with `ec` set: invalid_argument when the pack path does not
// resolve inside its folder, io_error when the pack does not open or a read
// fails. A mask that does not fit the points throws as
// markDeletedPointRows.
std::optional<std::vector<domain::Point3D>> readAlignmentPoints(const domain::Alignment& alignment,
                                                                domain::AssetLocationKind location,
                                                                const AssetReadContext& context,
                                                                std::error_code& ec);

} // namespace kestrivan::store
