// The two destructive resets of computed products: the alignment with
// everything built from it, or also the features and matches. Markers bound
// to alignment coordinates go with them. One commit, no undo.

#include "project/project_service/project_service.h"

#include "project/project_domain/marker_shape_types.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_service/project_service_edit_frame.h"
#include "project/project_store/marker_shape_catalog_store.h"

namespace kestrivan::service {

bool ProjectService::resetAlignment(std::error_code& ec, fs::AssetWriteJournal* taskJournal)
{
    return resetAlignmentAndMatches(false, ec, taskJournal);
}

bool ProjectService::resetMatches(std::error_code& ec, fs::AssetWriteJournal* taskJournal)
{
    return resetAlignmentAndMatches(true, ec, taskJournal);
}

bool ProjectService::resetAlignmentAndMatchesSteps(bool resetMatches, std::error_code& ec,
                                                   fs::AssetWriteJournal* taskJournal)
{
    ec.clear();
    const auto start = std::chrono::steady_clock::now();
    if (access_mode_ == kAccessClosed) {
        ec = genericError(std::errc::invalid_seek);
        return false;
    }
    const EditWriteTarget target = editWriteTarget(*this);
    const EditOperationJournal journal(target.folder / "assets", taskJournal);
    if (!journal.usable()) {
        ec = genericError(std::errc::invalid_argument);
        return false;
    }

    const auto loaded = readMarkerShapeCatalogOrEmpty(ec);
    if (ec) {
        return false;
    }
    auto cleaned = loaded;
    const auto removal = domain::removeCoordinateBoundMarkers(cleaned);

    domain::RootManifest next = root_;
    if (!(cleaned == loaded)) {
        auto ref = store::writeMarkerShapeCatalogAsset(target.folder, cleaned, ec);
        if (ref.id.empty()) {
            if (!ec) {
                ec = genericError(std::errc::io_error);
            }
            return false;
        }
        ref.location = target.location;
        upsertAssetRef(next, ref);
    }
    DependentProductReset counts;
    clearDependentProductRefs(counts, next,
                              resetMatches ? DependentProductScope::FeaturesAndLater
                                           : DependentProductScope::AlignmentAndLater);

    const std::string operation = resetMatches ? "reset_matches" : "reset_alignment";
    if (!commitMutation(next, operation, resetMatches ? "matches_reset" : "alignment_reset", ec,
                        journal.commitJournal())) {
        return false;
    }
    logEditEvent(*this, "info", "service.mutation." + operation + ".success",
                 {{"depth_maps", std::to_string(counts.removedDepthMapSets)},
                  {"point_clouds", std::to_string(counts.removedPointClouds)},
                  {"splats", std::to_string(counts.removedSplats)},
                  {"markers", std::to_string(removal.removedMarkerIds.size())},
                  {"shapes", std::to_string(removal.removedShapeIds.size())},
                  {"preserved", resetMatches ? "media_masks_initial" : "media_masks_initial_features_matches"},
                  {"removed_features_matches", boolText(resetMatches)},
                  {"undo", "disabled"},
                  {"elapsed_seconds", formatElapsedSeconds(start)}});
    return true;
}

} // namespace kestrivan::service
