// Marker and shape edits: each reads the catalogue, changes a copy and
// commits it as a new catalogue asset through the one commit path. A failed
// check or read leaves the root and the project folder as they were.

#include "project/project_service/project_service.h"

#include "base/rassert/rassert.h"
#include "project/project_domain/marker_shape_edits.h"
#include "project/project_store/marker_shape_catalog_store.h"

#include <algorithm>

namespace kestrivan::service {
namespace {

template <typename Summary>
void copySummary(MarkerShapeDeletionResult& result, const Summary& summary)
{
    result.removedMarkerIds = summary.removedMarkerIds;
    result.removedMarkerLabels = summary.removedMarkerLabels;
    result.removedShapeIds = summary.removedShapeIds;
    result.removedShapeNames = summary.removedShapeNames;
    result.removedObservationCount = summary.removedObservationCount;
    result.scaleRemoved = summary.scaleRemoved;
}

} // namespace

domain::MarkerShapeCatalog ProjectService::readMarkerShapeCatalogOrEmpty(std::error_code& ec)
{
    auto catalog = store::loadCurrentMarkerShapeCatalog(root_, assetReadContext(), ec);
    if (catalog) {
        ec.clear();
        return std::move(*catalog);
    }
    // No catalogue yet is the empty one; anything else is the caller's error.
    if (ec == std::errc::no_such_file_or_directory) {
        ec.clear();
    }
    return domain::MarkerShapeCatalog{};
}

std::optional<domain::MarkerShapeCatalog> ProjectService::loadMarkerShapeCatalog(std::error_code& ec)
{
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return std::nullopt;
    }
    auto catalog = readMarkerShapeCatalogOrEmpty(ec);
    if (ec) {
        return std::nullopt;
    }
    return catalog;
}

bool ProjectService::renameMarker(const std::string& markerId, const std::string& displayName, std::error_code& ec)
{
    if (displayName.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    auto catalog = readMarkerShapeCatalogOrEmpty(ec);
    if (ec) {
        return false;
    }
    // Shape vertices are named through their shape only.
    const auto marker = std::find_if(catalog.markers.begin(), catalog.markers.end(), [&](const domain::Marker& m) {
        return m.id == markerId && m.kind != domain::MarkerKind::ShapeVertex3d;
    });
    if (marker == catalog.markers.end()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    marker->displayName = displayName;
    return commitMarkerShapeEdit(catalog, "rename_marker", ec);
}

bool ProjectService::renameShape(const std::string& shapeId, const std::string& displayName, std::error_code& ec)
{
    if (displayName.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    auto catalog = readMarkerShapeCatalogOrEmpty(ec);
    if (ec) {
        return false;
    }
    const auto shape = std::find_if(catalog.shapes.begin(), catalog.shapes.end(),
                                    [&](const domain::Shape& s) { return s.id == shapeId; });
    if (shape == catalog.shapes.end()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    shape->displayName = displayName;
    return commitMarkerShapeEdit(catalog, "rename_shape", ec);
}

MarkerShapeDeletionResult ProjectService::deleteMarker(const std::string& markerId, std::error_code& ec)
{
    MarkerShapeDeletionResult result;
    auto catalog = readMarkerShapeCatalogOrEmpty(ec);
    if (!ec && domain::findMarker(catalog, markerId) == nullptr) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (ec) {
        result.error = ec.message();
        return result;
    }
    copySummary(result, domain::deleteMarkerAndDependentShapes(catalog, markerId));
    result.succeeded = commitMarkerShapeEdit(catalog, "delete_marker", ec);
    if (!result.succeeded) {
        result.error = ec.message();
    }
    return result;
}

MarkerShapeDeletionResult ProjectService::deleteShape(const std::string& shapeId, std::error_code& ec)
{
    MarkerShapeDeletionResult result;
    auto catalog = readMarkerShapeCatalogOrEmpty(ec);
    if (!ec && domain::findShape(catalog, shapeId) == nullptr) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (ec) {
        result.error = ec.message();
        return result;
    }
    copySummary(result, domain::deleteShapeAndUnreferencedMarkers(catalog, shapeId));
    result.succeeded = commitMarkerShapeEdit(catalog, "delete_shape", ec);
    if (!result.succeeded) {
        result.error = ec.message();
    }
    return result;
}

bool ProjectService::setShapeScale(const std::string& shapeId, double physicalLengthMeters, std::error_code& ec)
{
    auto catalog = readMarkerShapeCatalogOrEmpty(ec);
    if (ec) {
        return false;
    }
    try {
        domain::setScaleConstraint(catalog, shapeId, physicalLengthMeters);
    } catch (const base::rassert::RuntimeAssertError&) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    return commitMarkerShapeEdit(catalog, "set_scale_shape", ec);
}

CoordinateAnnotationResetPreview ProjectService::previewCoordinateAnnotationReset(std::error_code& ec)
{
    auto catalog = readMarkerShapeCatalogOrEmpty(ec);
    if (ec) {
        return {};
    }
    const auto removed = domain::removeCoordinateBoundMarkers(catalog);
    return {removed.removedMarkerLabels, removed.removedShapeNames};
}

CameraDeletionAnnotationImpact ProjectService::previewCameraDeletionAnnotationImpact(
    const std::vector<std::string>& imageIds, std::error_code& ec)
{
    auto catalog = readMarkerShapeCatalogOrEmpty(ec);
    if (ec) {
        return {};
    }
    const auto removed = domain::removeMarkerObservationsForImages(catalog, imageIds);
    return {removed.removedObservationCount, removed.removedShapeNames, removed.scaleRemoved};
}

bool ProjectService::commitMarkerShapeEditSteps(const domain::MarkerShapeCatalog& catalog, const std::string& operation,
                                                std::error_code& ec)
{
    if (access_mode_ == kAccessClosed) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return false;
    }
    domain::validateMarkerShapeCatalog(catalog);
    auto ref = store::writeMarkerShapeCatalogAsset(working_session_ ? working_session_->sessionDir : files_dir_,
                                                   catalog, ec);
    if (ref.id.empty()) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        return false;
    }
    if (working_session_) {
        ref.location = domain::AssetLocationKind::TempWorkingSession;
    }
    auto next = root_;
    upsertAssetRef(next, std::move(ref));
    return commitMutation(next, operation, "marker_shape_edit", ec, nullptr);
}

} // namespace kestrivan::service
