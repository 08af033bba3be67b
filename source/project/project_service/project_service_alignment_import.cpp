// Publishing a complete alignment as the current one: it replaces any
// earlier alignment and resets what was computed from that one (point
// deletions, depth maps, point clouds, splats, coordinate-bound markers).

#include "project/project_service/project_service.h"

#include "project/project_domain/marker_shape_types.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_service/project_service_edit_frame.h"
#include "project/project_service/temporal_point_ranges.h"
#include "project/project_store/alignment_save_inputs.h"
#include "project/project_store/alignment_store.h"
#include "project/project_store/catalog_reads.h"
#include "project/project_store/marker_shape_catalog_store.h"

#include "base/rassert/rassert.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kestrivan::service {

bool ProjectService::importAlignmentSteps(const CurrentAlignmentData& data, std::error_code& ec,
                                          fs::AssetWriteJournal* taskJournal)
{
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t observationCount = 0;
    for (const auto& image : data.tracks) {
        observationCount += image.observations.size();
    }
    const std::string pointCount = std::to_string(data.points.size());
    const std::string trackImageCount = std::to_string(data.tracks.size());
    logEditEvent(*this, "info", "service.mutation.import_alignment.start",
                 {{"session_id", session_id_},
                  {"point_count", pointCount},
                  {"track_image_count", trackImageCount},
                  {"observation_count", std::to_string(observationCount)},
                  {"alignment_id", data.alignment.id}});
    const auto fail = [&](const std::string& reason) {
        logEditEvent(*this, "error", "service.mutation.import_alignment.fail",
                     {{"reason", reason}, {"error", ec.message()}, {"elapsed_seconds", formatElapsedSeconds(start)}});
        return false;
    };

    if (access_mode_ == kAccessClosed) {
        ec = genericError(std::errc::invalid_seek);
        return fail("project_not_open");
    }
    if (!data.alignment.temporalPointRanges.empty()) {
        const auto media = loadMediaCatalog(ec);
        if (ec) {
            return false;
        }
        try {
            gui::buildTemporalPointRanges(data.alignment, data.points.size(), data.tracks.data(), data.tracks.size(),
                                          media.catalog);
        } catch (const std::invalid_argument& rejected) {
            ec = genericError(std::errc::invalid_argument);
            logEditEvent(*this, "error", "service.mutation.import_alignment.fail",
                         {{"reason", rejected.what()}, {"asset_staging_started", "false"}});
            return false;
        }
    }

    const EditWriteTarget target = editWriteTarget(*this);
    const EditOperationJournal journal(target.folder / "assets", taskJournal);
    if (!journal.usable()) {
        ec = genericError(std::errc::invalid_argument);
        return fail("task_journal_not_passed");
    }

    // Streamed straight from the caller's data: a large alignment is not
    // copied once more.
    store::StreamedAlignmentInput input;
    input.alignment = data.alignment;
    // The earlier alignment's deletions never apply to a new point pack.
    input.alignment.pointDeletions.reset();
    input.alignment.pointDeletionsSha256.clear();
    input.pointCount = data.points.size();
    input.trackImages.reserve(data.tracks.size());
    for (const auto& image : data.tracks) {
        RASSERT(image.observations.size() <= std::numeric_limits<std::uint32_t>::max(), image.imageOrdinal);
        input.trackImages.emplace_back(image.imageOrdinal, static_cast<std::uint32_t>(image.observations.size()));
    }
    input.readPoints = [&data](std::uint64_t first, std::span<domain::Point3D> out) {
        std::copy_n(data.points.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
    };
    input.readTracks = [&data](std::uint64_t position, std::uint64_t first, std::span<domain::TrackObservation> out) {
        const auto& observations = data.tracks[static_cast<std::size_t>(position)].observations;
        std::copy_n(observations.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
    };
    auto alignmentRef = store::AlignmentStore(target.folder).saveAlignmentAssets(input, ec);
    if (alignmentRef.id.empty()) {
        if (!ec) {
            ec = genericError(std::errc::io_error);
        }
        return fail("save_alignment_assets");
    }
    alignmentRef.location = target.location;

    const auto loaded = readMarkerShapeCatalogOrEmpty(ec);
    if (ec) {
        return fail("load_marker_shape_catalog");
    }
    auto cleaned = loaded;
    const auto removal = domain::removeCoordinateBoundMarkers(cleaned);
    std::optional<domain::AssetRef> catalogRef;
    if (!(cleaned == loaded)) {
        catalogRef = store::writeMarkerShapeCatalogAsset(target.folder, cleaned, ec);
        if (catalogRef->id.empty()) {
            if (!ec) {
                ec = genericError(std::errc::io_error);
            }
            return fail("save_marker_shape_catalog");
        }
        catalogRef->location = target.location;
    }

    domain::RootManifest next = root_;
    const bool replacedExisting = findAssetRefById(next, alignmentRef.id) != nullptr;
    upsertAssetRef(next, alignmentRef);
    if (catalogRef) {
        upsertAssetRef(next, *catalogRef);
    }
    next.assets.erase(std::remove_if(next.assets.begin(), next.assets.end(),
                                     [](const domain::AssetRef& ref) {
                                         return ref.kind == store::kAlignmentPointDeletionsAssetKind;
                                     }),
                      next.assets.end());
    DependentProductReset counts;
    clearDependentProductRefs(counts, next, DependentProductScope::DenseProductsOnly);

    if (!commitMutation(next, "import_alignment", "alignment_publication", ec, journal.commitJournal())) {
        return false;
    }
    logEditEvent(*this, "info", "service.mutation.import_alignment.success",
                 {{"session_id", session_id_},
                  {"point_count", pointCount},
                  {"track_image_count", trackImageCount},
                  {"observation_count", std::to_string(observationCount)},
                  {"asset_ref", describeAssetRef(alignmentRef)},
                  {"asset_path", store::formatEventPathField(files_dir_ / alignmentRef.path)},
                  {"replaced_existing", boolText(replacedExisting)},
                  {"publication_policy", "alignment_replace_reset_descendants"},
                  {"removed_coordinate_markers", std::to_string(removal.removedMarkerIds.size())},
                  {"removed_coordinate_shapes", std::to_string(removal.removedShapeIds.size())},
                  {"removed_annotation_scale", boolText(removal.scaleRemoved)},
                  {"reset_asset_count", std::to_string(counts.removedAssetRefs)},
                  {"reset_depth_maps_count", std::to_string(counts.removedDepthMapSets)},
                  {"reset_point_cloud_count", std::to_string(counts.removedPointClouds)},
                  {"reset_splat_count", std::to_string(counts.removedSplats)},
                  {"dirty", "true"},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
    return true;
}

} // namespace kestrivan::service
