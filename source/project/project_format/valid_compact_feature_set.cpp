#include "project/project_format/valid_compact_feature_set.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestrivan::store {

bool validCompactFeatureSet(const domain::FeatureSet& set) {
    const auto isLowerHexSha256 = [](std::string_view text) {
        if (text.size() != 64) {
            return false;
        }
        for (const char c : text) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
                return false;
            }
        }
        return true;
    };
    if (set.sfmRequiredKeypointFlags > 3 || set.formatVersion != 2 || set.id.empty() || set.images.empty() ||
        set.coordinatePacks.empty()) {
        return false;
    }
    if (!isLowerHexSha256(set.mediaCatalogSha256) || !isLowerHexSha256(set.sourceKeypointSha256)) {
        return false;
    }
    if (!set.keypointsPath.empty() || !set.keypointsSha256.empty() || !set.descriptorIndexPath.empty() ||
        !set.descriptorScalarType.empty() || !set.descriptorsSha256.empty() || set.keypointsFormatVersion != 0 ||
        set.descriptorDim != 0) {
        return false;
    }

    const std::size_t packCount = set.coordinatePacks.size();
    std::unordered_set<std::string_view> momentIds;
    std::unordered_set<std::string_view> paths;
    momentIds.reserve(packCount);
    paths.reserve(packCount);
    for (std::size_t k = 0; k < packCount; ++k) {
        const domain::CoordinatePackRef& pack = set.coordinatePacks[k];
        if (pack.momentOrdinal != k || pack.timeMomentId.empty() || pack.path.empty() ||
            (pack.formatVersion != 1 && pack.formatVersion != 2) || pack.sizeBytes == 0 || pack.imageCount == 0 ||
            !isLowerHexSha256(pack.sha256)) {
            return false;
        }
        if (!momentIds.insert(pack.timeMomentId).second || !paths.insert(pack.path).second) {
            return false;
        }
    }

    std::vector<std::uint64_t> imagesPerPack(packCount, 0);
    std::vector<std::uint64_t> keypointsPerPack(packCount, 0);
    std::unordered_set<std::string_view> imageIds;
    imageIds.reserve(set.images.size());
    for (std::size_t i = 0; i < set.images.size(); ++i) {
        const domain::ImageFeatures& image = set.images[i];
        if (image.imageId.empty() || !imageIds.insert(image.imageId).second) {
            return false;
        }
        if (i > 0 && image.imageOrdinal <= set.images[i - 1].imageOrdinal) {
            return false;
        }
        if (image.momentOrdinal >= packCount ||
            image.timeMomentId != set.coordinatePacks[image.momentOrdinal].timeMomentId) {
            return false;
        }
        std::uint64_t& keypoints = keypointsPerPack[image.momentOrdinal];
        if (keypoints > UINT64_MAX - image.keypointCount) {
            return false;
        }
        keypoints += image.keypointCount;
        ++imagesPerPack[image.momentOrdinal];
    }
    for (std::size_t k = 0; k < packCount; ++k) {
        const domain::CoordinatePackRef& pack = set.coordinatePacks[k];
        if (imagesPerPack[k] != pack.imageCount || keypointsPerPack[k] < pack.retainedRowCount) {
            return false;
        }
    }
    return true;
}

}  // namespace kestrivan::store
