#pragma once

// Reading the packs of an alignment: every point with its deletion flag and
// the track pack opened for per-image reads, or one image's track block.

#include "project/project_domain/alignment.h"
#include "project/project_domain/point3d.h"
#include "project/project_domain/track_observation.h"
#include "project/project_format/asset_location.h"
#include "project/project_format/packs/track_pack.h"

#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

namespace kestrivan::store {

struct AlignmentPointsAndTracks {
    std::vector<domain::Point3D> points;  // pack order, deletion flags from the alignment's mask
    format::TrackPackReader tracks;       // open, its block index loaded
};

// The alignment's points and its opened track pack, both resolved at
// `location`. EINVAL when a pack path does not resolve, EIO when a pack does
// not open or a point read fails. A deletion mask that does not fit the
// points throws std::invalid_argument "ALIGNMENT_DELETION_ROW_RANGE_INVALID".
std::optional<AlignmentPointsAndTracks> openPointsAndTracks(const domain::Alignment& alignment,
                                                            domain::AssetLocationKind location,
                                                            const AssetReadContext& context, std::error_code& ec);

// The observations of one image's track block. EINVAL when the track pack
// does not resolve, EIO when it does not open, ENOENT when the image has no
// block; the block read's own codes otherwise. `ec` cleared on success.
std::optional<std::vector<domain::TrackObservation>> readImageTracks(const domain::Alignment& alignment,
                                                                     std::uint32_t imageOrdinal,
                                                                     domain::AssetLocationKind location,
                                                                     const AssetReadContext& context,
                                                                     std::error_code& ec);

} // namespace kestrivan::store
