#pragma once

// Whether dropped folders form a temporal capture: one folder per time
// moment, each holding one image per physical camera.

#include "project/project_domain/media_catalog.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <stop_token>
#include <vector>

namespace kestrivan::gui {

struct TemporalImageGridCell {
    QString absolutePath;
    std::uint64_t momentIndex = 0;  // into grid.moments
    std::uint64_t cameraIndex = 0;  // into grid.cameras
};

struct TemporalImageGridDiscovery {
    bool accepted = false;
    // Empty when accepted; otherwise why the folders are not a temporal grid.
    QString declineReason;
    // How the images of the moments were matched (diagnostic).
    QString normalization;
    domain::TemporalCaptureGrid grid;
    // One cell per (moment, camera), moment-major.
    std::vector<TemporalImageGridCell> files;
};

// Synchronous; every ordinary failure and a stop request come back as a
// decline, never as an exception.
//
// This build recognises no temporal grids yet: every non-empty request is
// declined, so callers import the folders as ordinary photos.
TemporalImageGridDiscovery discoverTemporalImageGrid(const QStringList& paths, std::stop_token stopToken);

}  // namespace kestrivan::gui
