#pragma once

// A feature set: the product of feature detection over a project's images.
// Version 1 points to one keypoint pack (and optionally a descriptor index);
// version 2, the compact temporal form, has one compact coordinate pack per
// time moment and no keypoint pack or descriptors.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrivan::domain {

// The compact coordinate pack of one time moment.
struct CoordinatePackRef {
    std::uint32_t momentOrdinal = 0;  // equal to the pack's position
    std::string timeMomentId;
    std::string path;
    std::uint32_t formatVersion = 0;
    std::uint64_t sizeBytes = 0;
    std::string sha256;
    std::uint32_t imageCount = 0;        // images of this moment
    std::uint64_t retainedRowCount = 0;  // keypoint rows kept in the pack

    bool operator==(const CoordinatePackRef&) const = default;
};

struct ImageFeatures {
    std::string imageId;
    std::uint32_t imageOrdinal = 0;
    std::uint32_t keypointCount = 0;
    std::uint32_t momentOrdinal = 0;  // compact sets only
    std::string timeMomentId;         // compact sets only

    bool operator==(const ImageFeatures&) const = default;
};

struct FeatureSet {
    std::string id;
    std::uint32_t formatVersion = 0;  // 1 keypoint-pack set, 2 compact temporal set
    std::string algorithm;
    std::string algorithmVersion;
    std::string settingsHash;
    std::string inputFingerprint;
    std::uint32_t sfmRequiredKeypointFlags = 0;  // two flag bits, 0 to 3
    std::string keypointsPath;
    std::uint32_t keypointsFormatVersion = 0;
    std::string keypointsSha256;
    std::string descriptorIndexPath;
    std::string descriptorScalarType;
    std::uint32_t descriptorDim = 0;
    std::string descriptorsSha256;
    std::string mediaCatalogSha256;
    std::string sourceKeypointSha256;
    std::vector<CoordinatePackRef> coordinatePacks;  // in moment order
    std::vector<ImageFeatures> images;               // ascending imageOrdinal

    bool operator==(const FeatureSet&) const = default;
};

}  // namespace kestrivan::domain
