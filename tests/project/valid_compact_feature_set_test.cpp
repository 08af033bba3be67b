#include "project/project_format/valid_compact_feature_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace kestrivan::store {
namespace {

using domain::FeatureSet;

FeatureSet validSet() {
    FeatureSet set;
    set.id = "c1";
    set.formatVersion = 2;
    set.sfmRequiredKeypointFlags = 3;
    set.mediaCatalogSha256 = std::string(64, 'a');
    set.sourceKeypointSha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    set.coordinatePacks = {{0, "t0", "c0.bin", 1, 10, std::string(64, 'c'), 2, 150},
                           {1, "t1", "c1.bin", 2, 10, std::string(64, 'd'), 1, 10}};
    set.images = {{"i0", 0, 100, 0, "t0"}, {"i1", 4, 50, 0, "t0"}, {"i2", 9, 10, 1, "t1"}};
    return set;
}

TEST(ValidCompactFeatureSet, EachRuleRejects) {
    struct Case {
        const char* name;
        std::function<void(FeatureSet&)> change;
    };
    const Case cases[] = {
        {"flags 4", [](FeatureSet& s) { s.sfmRequiredKeypointFlags = 4; }},
        {"version 1", [](FeatureSet& s) { s.formatVersion = 1; }},
        {"empty id", [](FeatureSet& s) { s.id.clear(); }},
        {"no images", [](FeatureSet& s) { s.images.clear(); }},
        {"no packs", [](FeatureSet& s) { s.coordinatePacks.clear(); }},
        {"short media digest", [](FeatureSet& s) { s.mediaCatalogSha256.pop_back(); }},
        {"uppercase source digest", [](FeatureSet& s) { s.sourceKeypointSha256[10] = 'A'; }},
        {"keypoint path", [](FeatureSet& s) { s.keypointsPath = "k"; }},
        {"keypoint digest", [](FeatureSet& s) { s.keypointsSha256 = "k"; }},
        {"descriptor index", [](FeatureSet& s) { s.descriptorIndexPath = "d"; }},
        {"descriptor type", [](FeatureSet& s) { s.descriptorScalarType = "fp16"; }},
        {"descriptor digest", [](FeatureSet& s) { s.descriptorsSha256 = "d"; }},
        {"keypoint version", [](FeatureSet& s) { s.keypointsFormatVersion = 2; }},
        {"descriptor dimension", [](FeatureSet& s) { s.descriptorDim = 128; }},
        {"pack out of moment order", [](FeatureSet& s) { s.coordinatePacks[1].momentOrdinal = 2; }},
        {"pack without moment id", [](FeatureSet& s) { s.coordinatePacks[0].timeMomentId.clear(); }},
        {"pack without path", [](FeatureSet& s) { s.coordinatePacks[0].path.clear(); }},
        {"pack version 3", [](FeatureSet& s) { s.coordinatePacks[0].formatVersion = 3; }},
        {"empty pack", [](FeatureSet& s) { s.coordinatePacks[0].sizeBytes = 0; }},
        {"pack digest uppercase", [](FeatureSet& s) { s.coordinatePacks[1].sha256[0] = 'D'; }},
        {"two packs one moment", [](FeatureSet& s) { s.coordinatePacks[1].timeMomentId = "t0"; }},
        {"two packs one path", [](FeatureSet& s) { s.coordinatePacks[1].path = "c0.bin"; }},
        {"image without id", [](FeatureSet& s) { s.images[1].imageId.clear(); }},
        {"repeated image id", [](FeatureSet& s) { s.images[2].imageId = "i0"; }},
        {"ordinals not increasing", [](FeatureSet& s) { s.images[1].imageOrdinal = 0; }},
        {"moment beyond packs", [](FeatureSet& s) { s.images[2].momentOrdinal = 2; }},
        {"moment id of another pack", [](FeatureSet& s) { s.images[2].timeMomentId = "t0"; }},
        {"image count mismatch", [](FeatureSet& s) { s.coordinatePacks[1].imageCount = 2; }},
        {"retained rows above keypoints", [](FeatureSet& s) { s.coordinatePacks[0].retainedRowCount = 151; }},
    };
    ASSERT_TRUE(validCompactFeatureSet(validSet()));
    for (const Case& c : cases) {
        FeatureSet set = validSet();
        c.change(set);
        EXPECT_FALSE(validCompactFeatureSet(set)) << c.name;
    }
}

TEST(ValidCompactFeatureSet, LargeKeypointSumsAreExact) {
    FeatureSet set = validSet();
    set.images[0].keypointCount = std::numeric_limits<std::uint32_t>::max();
    set.images[1].keypointCount = std::numeric_limits<std::uint32_t>::max();
    set.coordinatePacks[0].retainedRowCount = 2ULL * std::numeric_limits<std::uint32_t>::max();
    EXPECT_TRUE(validCompactFeatureSet(set));
    set.coordinatePacks[0].retainedRowCount += 1;
    EXPECT_FALSE(validCompactFeatureSet(set));
}

}  // namespace
}  // namespace kestrivan::store
