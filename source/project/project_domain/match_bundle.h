#pragma once

// A match bundle: the match packs of one matching run (one per stage), its
// timing, optional per-stage statistics and, for temporal captures, the
// temporal sampling that was used.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrivan::domain {

// The matching stage a match pack comes from, in pipeline order.
enum class MatchStage : std::uint8_t {
    Basic = 0,
    Coarse = 1,
    Fine = 2,
};

struct MatchPackRef {
    std::string stage;  // "basic", "coarse" or "fine"
    std::string path;
    std::uint32_t formatVersion = 0;
    std::uint64_t pairCount = 0;
    std::uint64_t totalMatchCount = 0;
    std::uint64_t sizeBytes = 0;
    std::string sha256;

    bool operator==(const MatchPackRef&) const = default;
};

struct MatchBundle {
    std::string id;
    std::uint32_t formatVersion = 1;
    std::string algorithm;
    std::string algorithmVersion;
    std::string settingsHash;
    std::string inputFingerprint;
    std::uint64_t detectionElapsedMs = 0;
    std::uint64_t quantizationElapsedMs = 0;
    std::uint64_t basicMatchingElapsedMs = 0;
    std::uint64_t coarseMatchingElapsedMs = 0;
    std::uint64_t fineMatchingElapsedMs = 0;
    std::uint64_t totalElapsedMs = 0;
    bool hasStatistics = false;
    std::uint64_t basicMedianKeypoints = 0;
    std::uint64_t coarseMedianKeypoints = 0;
    std::uint64_t fineMedianKeypoints = 0;
    std::uint64_t basicMedianWeakCameras = 0;
    std::uint64_t basicMedianStrongCameras = 0;
    std::uint64_t coarseMedianWeakCameras = 0;
    std::uint64_t coarseMedianStrongCameras = 0;
    std::uint64_t fineMedianWeakCameras = 0;
    std::uint64_t fineMedianStrongCameras = 0;
    std::uint32_t momentCount = 0;  // 0 when the bundle is not temporal
    std::vector<std::uint32_t> keyMoments;
    bool complete = false;
    std::vector<MatchPackRef> matchPacks;

    bool operator==(const MatchBundle&) const = default;
};

}  // namespace kestrivan::domain
