#pragma once

#include "gui/fisheye_initial_mask.h"
#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/media_catalog.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace kestrivan::service {
class ProjectService;
}

namespace kestrivan::gui {

// Encoded masks of one run, keyed by (radius, height, width).
using InitialFisheyeMaskCache = std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, InitialFisheyeMask>;

// How the completion talks back: log lines and, when it runs as a task on a
// worker, the started and finished announcements. `runOnWorker` is set when
// the caller owns an interface that must stay responsive.
struct CameraCatalogCompletionReport {
    std::function<void(const QString&)> log;
    std::function<void(const QString&)> started;
    std::function<void(bool, const QString&)> finished;
    bool runOnWorker = false;
};

// Gives every image of `media` a camera assignment, writes the catalogue
// back when it changed, and (with `publishInitialMasks`) publishes initial
// fisheye masks, reloading `media` afterwards. False after a logged failure.
bool completeCameraCatalogAndMasks(service::ProjectService& service, domain::MediaCatalog& media,
                                   const std::optional<domain::CameraCatalog>& stored, bool publishInitialMasks,
                                   const CameraCatalogCompletionReport& report, domain::CameraCatalog& completed);

} // namespace kestrivan::gui
