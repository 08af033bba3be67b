#include "project/project_service/alignment_point_rows.h"

#include "project/project_format/packs/points3d_pack.h"

#include <algorithm>
#include <stdexcept>

namespace kestrivan::service {

void markDeletedPointRows(const domain::Alignment& alignment, std::uint64_t first, domain::Point3D* rows,
                          std::uint64_t count)
{
    if (!alignment.pointDeletions) {
        return;
    }
    const auto& mask = *alignment.pointDeletions;
    const std::uint64_t length = mask.size();
    if (length != alignment.points3d || first > length || count > length - first) {
        throw std::invalid_argument("ALIGNMENT_DELETION_ROW_RANGE_INVALID");
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        rows[i].deleted = mask[first + i] != 0 ? 1 : 0;
    }
}

} // namespace kestrivan::service

namespace kestrivan::store {

std::optional<std::vector<domain::Point3D>> readAlignmentPoints(const domain::Alignment& alignment,
                                                                domain::AssetLocationKind location,
                                                                const AssetReadContext& context,
                                                                std::error_code& ec)
{
    const auto path = resolveContainedAssetPath(context, location, alignment.pointsPack.path);
    if (!path) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    format::Points3DPackReader reader;
    if (!reader.open(*path)) {
        ec = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    constexpr std::uint64_t kChunk = 4096;
    std::vector<domain::Point3D> points(reader.pointCount());
    for (std::uint64_t first = 0; first < points.size(); first += kChunk) {
        const std::uint64_t count = std::min<std::uint64_t>(kChunk, points.size() - first);
        if (!reader.readRange(first, points.data() + first, count)) {
            ec = std::make_error_code(std::errc::io_error);
            return std::nullopt;
        }
        service::markDeletedPointRows(alignment, first, points.data() + first, count);
    }
    ec.clear();
    return points;
}

} // namespace kestrivan::store
