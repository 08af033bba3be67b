#include "gui/temporal_presentation_policy.h"

#include "base/rassert/rassert.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace kestrivan::gui {
namespace {

// Grid, moment and camera joined by the unit separator, which no
// identifier contains.
std::string cellKey(const std::string& gridId, const std::string& momentId, const std::string& cameraId)
{
    std::string key;
    key.reserve(gridId.size() + momentId.size() + cameraId.size() + 2);
    key += gridId;
    key += '\x1F';
    key += momentId;
    key += '\x1F';
    key += cameraId;
    return key;
}

struct GridSortKey {
    std::uint32_t grid = 0;
    std::uint32_t moment = 0;
    std::uint32_t camera = 0;
    std::uint32_t ordinal = 0;

    bool operator<(const GridSortKey& other) const
    {
        return std::tie(grid, moment, camera, ordinal) < std::tie(other.grid, other.moment, other.camera, other.ordinal);
    }
};

}  // namespace

TemporalPresentationPolicy::TemporalPresentationPolicy(const domain::MediaCatalog& catalogue,
                                                       const domain::CameraCatalog* cameras)
    : catalogue_(catalogue), temporal_(!catalogue.temporalCaptureGrids.empty())
{
    std::size_t gridIndex = 0;
    for (const domain::TemporalCaptureGrid& grid : catalogue.temporalCaptureGrids) {
        RASSERT(gridIndex <= std::numeric_limits<std::uint32_t>::max(), gridIndex);
        const bool gridInserted = gridOrderById_.emplace(grid.id, static_cast<std::uint32_t>(gridIndex)).second;
        RASSERT(gridInserted, grid.id, gridOrderById_.size());
        for (const domain::TimeMoment& moment : grid.moments) {
            const bool inserted = momentNameById_.emplace(moment.id, moment.displayName).second;
            const bool orderInserted = momentOrderById_.emplace(moment.id, moment.ordinal).second;
            RASSERT(inserted && orderInserted, grid.id, moment.id, momentNameById_.size());
        }
        for (const domain::TemporalCamera& camera : grid.cameras) {
            const bool inserted = cameraPathById_.emplace(camera.id, camera.relativeImagePath).second;
            const bool orderInserted = cameraOrderById_.emplace(camera.id, camera.ordinal).second;
            RASSERT(inserted && orderInserted, grid.id, camera.id, cameraPathById_.size());
        }
        ++gridIndex;
    }
    for (const domain::ImageRecord& image : catalogue.images) {
        if (image.temporalGridId.empty()) {
            continue;
        }
        RASSERT(!image.timeMomentId.empty() && !image.temporalCameraId.empty(), image.id, image.temporalGridId,
                image.timeMomentId, image.temporalCameraId);
        const bool inserted =
            imageByCell_.emplace(cellKey(image.temporalGridId, image.timeMomentId, image.temporalCameraId), &image)
                .second;
        RASSERT(inserted, image.id, image.temporalGridId, image.timeMomentId, image.temporalCameraId);
    }
    if (cameras == nullptr) {
        return;
    }
    for (const domain::ImageCamera& assignment : cameras->imageAssignments) {
        const bool inserted = cameraGroupByImage_.emplace(assignment.imageId, assignment.cameraGroupId).second;
        RASSERT(inserted, assignment.imageId, assignment.cameraGroupId, cameraGroupByImage_.size());
    }
    for (const domain::ImageRecord& image : catalogue.images) {
        if (image.temporalCameraId.empty()) {
            continue;
        }
        const auto owner = cameraGroupByImage_.find(image.id);
        RASSERT(owner != cameraGroupByImage_.end(), image.id, image.temporalCameraId, cameraGroupByImage_.size());
        const auto [found, inserted] = temporalCameraByGroup_.emplace(owner->second, image.temporalCameraId);
        RASSERT(inserted || found->second == image.temporalCameraId, image.id, owner->second, found->second,
                image.temporalCameraId);
    }
}

std::string TemporalPresentationPolicy::imageLabel(const domain::ImageRecord& image) const
{
    if (image.timeMomentId.empty()) {
        return image.displayName;
    }
    const auto moment = momentNameById_.find(image.timeMomentId);
    RASSERT(moment != momentNameById_.end(), image.id, image.timeMomentId, momentNameById_.size());
    return moment->second;
}

std::string TemporalPresentationPolicy::imageTooltip(const domain::ImageRecord& image) const
{
    if (image.temporalCameraId.empty()) {
        return image.displayName;
    }
    const auto camera = cameraPathById_.find(image.temporalCameraId);
    RASSERT(camera != cameraPathById_.end(), image.id, image.temporalCameraId, cameraPathById_.size());
    return imageLabel(image) + " \xC2\xB7 " + camera->second;
}

std::optional<std::string> TemporalPresentationPolicy::cameraRelativePath(const domain::ImageRecord& image) const
{
    if (image.temporalCameraId.empty()) {
        return std::nullopt;
    }
    const auto camera = cameraPathById_.find(image.temporalCameraId);
    RASSERT(camera != cameraPathById_.end(), image.id, image.temporalCameraId, cameraPathById_.size());
    return camera->second;
}

std::optional<std::string> TemporalPresentationPolicy::cameraRelativePathForGroup(
    const domain::CameraGroup& group) const
{
    const auto camera = temporalCameraByGroup_.find(group.id);
    if (camera == temporalCameraByGroup_.end()) {
        return std::nullopt;
    }
    const auto path = cameraPathById_.find(camera->second);
    RASSERT(path != cameraPathById_.end(), group.id, camera->second, cameraPathById_.size());
    return path->second;
}

const domain::ImageRecord* TemporalPresentationPolicy::imageAtCell(const std::string& gridId,
                                                                   const std::string& momentId,
                                                                   const std::string& cameraId) const
{
    const auto image = imageByCell_.find(cellKey(gridId, momentId, cameraId));
    return image == imageByCell_.end() ? nullptr : image->second;
}

std::vector<std::string> TemporalPresentationPolicy::orderedImageIds(
    const std::unordered_set<std::string>& selectedGroups) const
{
    std::vector<const domain::ImageRecord*> taken;
    taken.reserve(catalogue_.images.size());
    for (const domain::ImageRecord& image : catalogue_.images) {
        if (!selectedGroups.empty()) {
            const auto group = cameraGroupByImage_.find(image.id);
            if (group == cameraGroupByImage_.end() || selectedGroups.find(group->second) == selectedGroups.end()) {
                continue;
            }
        }
        taken.push_back(&image);
    }
    const auto sortKey = [this](const domain::ImageRecord& image) {
        const auto grid = gridOrderById_.find(image.temporalGridId);
        const auto moment = momentOrderById_.find(image.timeMomentId);
        const auto camera = cameraOrderById_.find(image.temporalCameraId);
        RASSERT(grid != gridOrderById_.end() && moment != momentOrderById_.end() && camera != cameraOrderById_.end(),
                image.id, image.temporalGridId, image.timeMomentId, image.temporalCameraId, gridOrderById_.size(),
                momentOrderById_.size(), cameraOrderById_.size());
        return GridSortKey{grid->second, moment->second, camera->second, image.ordinal};
    };
    std::stable_sort(taken.begin(), taken.end(), [&sortKey](const domain::ImageRecord* a, const domain::ImageRecord* b) {
        const bool aGrid = !a->temporalGridId.empty();
        const bool bGrid = !b->temporalGridId.empty();
        if (aGrid != bGrid) {
            return aGrid;
        }
        if (!aGrid) {
            return a->ordinal < b->ordinal;
        }
        return sortKey(*a) < sortKey(*b);
    });
    std::vector<std::string> ids;
    ids.reserve(taken.size());
    for (const domain::ImageRecord* image : taken) {
        ids.push_back(image->id);
    }
    return ids;
}

}  // namespace kestrivan::gui
