#include "project/project_service/alignment_pack_reads.h"

#include "project/project_service/alignment_point_rows.h"

namespace kestrivan::store {

std::optional<AlignmentPointsAndTracks> openPointsAndTracks(const domain::Alignment& alignment,
                                                            domain::AssetLocationKind location,
                                                            const AssetReadContext& context, std::error_code& ec)
{
    auto points = readAlignmentPoints(alignment, location, context, ec);
    if (!points) {
        return std::nullopt;
    }
    const auto trackPath = context.resolve(location, alignment.tracksPack.path);
    if (!trackPath) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    AlignmentPointsAndTracks result;
    if (!result.tracks.open(*trackPath)) {
        ec = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    result.points = std::move(*points);
    ec.clear();
    return result;
}

std::optional<std::vector<domain::TrackObservation>> readImageTracks(const domain::Alignment& alignment,
                                                                     std::uint32_t imageOrdinal,
                                                                     domain::AssetLocationKind location,
                                                                     const AssetReadContext& context,
                                                                     std::error_code& ec)
{
    const auto trackPath = context.resolve(location, alignment.tracksPack.path);
    if (!trackPath) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    format::TrackPackReader reader;
    if (!reader.open(*trackPath)) {
        ec = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    if (!reader.hasImage(imageOrdinal)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    return reader.readImageBlock(imageOrdinal, ec);
}

} // namespace kestrivan::store
