// The current alignment read whole: its document, every point and, on
// request, the track observations of every posed image.

#include "project/project_service/project_service.h"

#include "project/project_format/packs/track_pack.h"
#include "project/project_service/alignment_point_rows.h"
#include "project/project_service/project_service_edit_frame.h"
#include "project/project_store/alignment_store.h"

#include <unordered_set>

namespace kestrivan::service {

std::optional<CurrentAlignmentData> ProjectService::readAlignment(std::error_code& ec, bool withTracks)
{
    const auto start = std::chrono::steady_clock::now();
    logEditEvent(*this, "info", "service.read_alignment.start", {{"session_id", session_id_}});

    const auto fail = [&](EditEventFields fields) {
        fields.emplace_back("error", ec.message());
        fields.emplace_back("elapsed_seconds", formatElapsedSeconds(start));
        logEditEvent(*this, "error", "service.read_alignment.fail", fields);
        return std::nullopt;
    };

    if (access_mode_ == kAccessClosed) {
        ec = genericError(std::errc::invalid_seek);
        return fail({{"reason", "project_not_open"}});
    }
    const auto context = assetReadContext();
    const auto location =
        currentAssetLocation(*this, store::kCurrentAlignmentAssetId, domain::AssetLocationKind::ProjectFiles);

    auto alignment = store::loadCurrentAlignment(root_, context, ec);
    if (!alignment) {
        if (!ec) {
            ec = genericError(std::errc::no_such_file_or_directory);
        }
        return fail({{"reason", "load_alignment"}});
    }
    auto points = store::readAlignmentPoints(*alignment, location, context, ec);
    if (!points) {
        return fail({{"reason", "read_points"}, {"alignment_id", alignment->id}});
    }
    if (alignment->points3d != points->size()) {
        ec = genericError(std::errc::invalid_argument);
        return fail({{"reason", "point_count_mismatch"},
                     {"alignment_id", alignment->id},
                     {"metadata_point_count", std::to_string(alignment->points3d)},
                     {"payload_point_count", std::to_string(points->size())}});
    }

    std::vector<domain::ImageTracks> tracks;
    if (withTracks) {
        tracks.reserve(alignment->cameraPoses.size());
        std::unordered_set<std::uint32_t> seen;
        format::TrackPackReader reader;
        bool opened = false;
        for (const auto& pose : alignment->cameraPoses) {
            if (!seen.insert(pose.imageOrdinal).second) {
                ec = genericError(std::errc::invalid_argument);
                return std::nullopt;
            }
            if (!opened) {
                const auto path = store::resolveContainedAssetPath(context, location, alignment->tracksPack.path);
                if (!path) {
                    ec = genericError(std::errc::invalid_argument);
                    return std::nullopt;
                }
                if (!reader.open(*path)) {
                    ec = genericError(std::errc::io_error);
                    return std::nullopt;
                }
                opened = true;
            }
            if (!reader.hasImage(pose.imageOrdinal)) {
                continue;
            }
            auto block = reader.readImageBlock(pose.imageOrdinal, ec);
            if (!block) {
                return std::nullopt;
            }
            tracks.push_back({pose.imageId, pose.imageOrdinal, std::move(*block)});
        }
    }

    CurrentAlignmentData data{std::move(*alignment), std::move(*points), std::move(tracks)};
    ec.clear();
    logEditEvent(*this, "info", "service.read_alignment.success",
                 {{"alignment_id", data.alignment.id},
                  {"camera_pose_count", std::to_string(data.alignment.cameraPoses.size())},
                  {"aligned_image_count", std::to_string(data.alignment.alignedImages)},
                  {"point_count", std::to_string(data.points.size())},
                  {"tracks_loaded", boolText(withTracks)},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
    return data;
}

} // namespace kestrivan::service
