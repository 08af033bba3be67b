#pragma once

#include "project/project_service/application_paths.h"

namespace kestrivan::gui {

// Reads the three user-movable folders from the "paths" settings group, with
// defaults under the standard per-user locations. Writes no setting, creates
// no folder, and neither normalises the paths nor checks that they exist.
ApplicationPaths readApplicationPaths();

} // namespace kestrivan::gui
