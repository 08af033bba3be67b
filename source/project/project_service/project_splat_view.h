#pragma once

// A splat as the service hands it out: its meta document, checked against
// the project root and the disk, with the files it names as absolute paths.

#include "project/project_domain/splat_meta.h"

#include <filesystem>

namespace kestrivan::service {

struct ProjectSplatView {
    domain::SplatMeta meta;
    std::filesystem::path gaussianPackPath;
    std::filesystem::path deletedMaskPath; // empty without a deleted mask
    std::filesystem::path editLogPath;     // empty without an edit log
};

} // namespace kestrivan::service
