#pragma once

// Helpers shared by the source files of the project service.

#include "project/project_domain/root_manifest.h"

namespace kestrivan::service {

// The root a closed service holds: format version 7, generation 0, nothing
// referenced.
inline domain::RootManifest closedProjectRoot()
{
    domain::RootManifest root;
    root.formatVersion = 7;
    root.generation = 0;
    return root;
}

} // namespace kestrivan::service
