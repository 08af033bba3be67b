#pragma once

// The description of one Gaussian splat: where it came from, its Gaussian
// count, whether it is the project's active splat, the history of operations
// that changed it, and the files that make it up.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrivan::domain {

struct SplatImpactParameter {
    std::string key;  // non-empty, unique within one impact
    std::string value;

    bool operator==(const SplatImpactParameter&) const = default;
};

// One operation that changed the splat.
struct SplatImpact {
    std::string kind;
    std::string timestampUtc;
    std::uint32_t gaussianCountAfter = 0;
    std::vector<SplatImpactParameter> parameters;

    bool operator==(const SplatImpact&) const = default;
};

struct SplatFileRef {
    std::filesystem::path path;  // empty: no such file
    std::uint32_t formatVersion = 0;
    std::string sha256;

    bool operator==(const SplatFileRef&) const = default;
};

struct SplatMeta {
    std::string id;
    std::string name;
    std::string sourceAlignmentId;
    std::string sourceAlignmentFingerprint;
    std::string sourceDepthMapsId;           // empty when no depth maps were used
    std::string sourceDepthMapsFingerprint;  // empty exactly when sourceDepthMapsId is
    std::string initializationSource;
    std::string algorithm;
    std::string algorithmVersion;
    std::string settingsHash;
    std::uint32_t gaussianCount = 0;
    bool active = false;
    std::vector<SplatImpact> history;  // oldest first
    SplatFileRef gaussians;
    SplatFileRef deletedMask;
    SplatFileRef editLog;

    bool operator==(const SplatMeta&) const = default;
};

}  // namespace kestrivan::domain
