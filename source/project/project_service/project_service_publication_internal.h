#pragma once

// Shared steps of the depth-map and point cloud publications.

#include <set>
#include <string>

namespace kestrivan::service {

class ProjectService;

// The image ids of the aligned camera poses of the current alignment, and
// whether the root's "alignment.current" (of kind "alignment") is the
// alignment `alignmentId` with the SHA-256 `fingerprint`.
struct SourceAlignmentCheck {
    bool matches = false;
    std::set<std::string> alignedImages;
};

SourceAlignmentCheck checkSourceAlignment(ProjectService& service, const std::string& alignmentId,
                                          const std::string& fingerprint);

} // namespace kestrivan::service
