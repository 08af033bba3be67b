#pragma once

// How images of temporal capture grids are shown: labels and tooltips, the
// temporal camera behind an image or a calibration group, the image in a
// grid cell, and the browsing order (grid, moment, camera; plain images
// after all grid images, by ordinal).
//
// Short-lived: it borrows the media catalogue (a reference and pointers to
// its records), so it must not outlive it and the catalogue must not change
// while it is used. A catalogue that breaks the rules of its grids fails a
// runtime check; nothing is caught here.

#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/media_catalog.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrivan::gui {

class TemporalPresentationPolicy {
public:
    // cameras may be null; then no camera group is known.
    TemporalPresentationPolicy(const domain::MediaCatalog& catalogue, const domain::CameraCatalog* cameras);

    bool hasTemporalGrids() const noexcept { return temporal_; }
    // The moment's display name for a grid image, else the image's name.
    std::string imageLabel(const domain::ImageRecord& image) const;
    // "<moment> · <camera path>" for a grid image, else the image's name.
    std::string imageTooltip(const domain::ImageRecord& image) const;
    std::optional<std::string> cameraRelativePath(const domain::ImageRecord& image) const;
    std::optional<std::string> cameraRelativePathForGroup(const domain::CameraGroup& group) const;
    // Null when no image sits in the cell.
    const domain::ImageRecord* imageAtCell(const std::string& gridId,
                                           const std::string& momentId,
                                           const std::string& cameraId) const;
    // Images of the selected camera groups (every image when the set is
    // empty) in presentation order.
    std::vector<std::string> orderedImageIds(const std::unordered_set<std::string>& selectedGroups) const;

private:
    const domain::MediaCatalog& catalogue_;
    bool temporal_ = false;
    std::unordered_map<std::string, std::string> momentNameById_;
    std::unordered_map<std::string, std::uint32_t> momentOrderById_;
    std::unordered_map<std::string, std::string> cameraPathById_;
    std::unordered_map<std::string, std::uint32_t> cameraOrderById_;
    std::unordered_map<std::string, std::uint32_t> gridOrderById_;
    std::unordered_map<std::string, const domain::ImageRecord*> imageByCell_;
    std::unordered_map<std::string, std::string> cameraGroupByImage_;
    std::unordered_map<std::string, std::string> temporalCameraByGroup_;
};

}  // namespace kestrivan::gui
