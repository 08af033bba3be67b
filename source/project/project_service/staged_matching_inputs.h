#pragma once

// The inputs of one matching run, staged outside the project's current root:
// the project as the run found it (its source fence), a copy of the root
// that names privately written catalogues (new ignored masks, markers from
// fiducial detections), and what is needed to prove, before anything is
// published, that every file involved is still the one that was staged.

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/marker_shape_catalog.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_format/asset_closure.h"
#include "project/project_service/image_ignored_mask_update.h"
#include "project/project_service/project_service.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace kestrivan::fs {
class AssetWriteJournal;
}

namespace kestrivan::service {

struct PreparedMatchingInputs {
    // The service as the run found it; every later check compares against it.
    ProjectReadSnapshot sourceSnapshot;
    // The same snapshot whose root names the staged catalogues.
    ProjectReadSnapshot snapshot;
    // The catalogue the run uses, with the merged fiducial markers.
    domain::MarkerShapeCatalog markerShapeCatalog;
    // Format version 7, nothing but the borrowed catalogue references
    // ("media.catalog.current", "camera.catalog.current",
    // "annotations.current") of the source root, in root order.
    domain::RootManifest closureRoot;
    // Files this staging wrote that the borrowed closure does not already
    // hold; each must stay a final write of the task's journal.
    std::vector<store::AssetClosureEntry> receipts;
    // Images whose ignored masks were staged, in staging order.
    std::vector<std::string> maskedImageIds;
    std::optional<domain::AssetRef> mediaCatalogRef;
    std::optional<domain::AssetRef> annotationsRef;
};

// Stages the inputs of a matching run without committing anything. `journal`
// must be the calling thread's active journal; every staged file is written
// through it. On failure logs "service.matching.inputs.fail" and returns
// nothing with `ec` set (generic category).
std::optional<PreparedMatchingInputs> stageMatchingInputs(ProjectService& service,
                                                          const std::vector<domain::FiducialDetectionInput>& detections,
                                                          std::span<const ImageIgnoredMaskPngUpdate> masks,
                                                          fs::AssetWriteJournal* journal, std::error_code& ec,
                                                          const std::function<bool()>& canceled);

// A new staged input with further ignored masks on top of `prepared`, which
// is left unchanged. Logs nothing.
std::optional<PreparedMatchingInputs> extendStagedMatchingInputs(ProjectService& service,
                                                                 const PreparedMatchingInputs& prepared,
                                                                 std::span<const ImageIgnoredMaskPngUpdate> masks,
                                                                 fs::AssetWriteJournal* journal, std::error_code& ec,
                                                                 const std::function<bool()>& canceled);

} // namespace kestrivan::service
