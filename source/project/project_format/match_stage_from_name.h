#pragma once

// The stage names stored in match bundle documents and asked for by
// stage-scoped reads in the store and the service.

#include <optional>
#include <string_view>

#include "project/project_domain/match_bundle.h"

namespace kestrivan::service {

// "basic", "coarse" or "fine", byte for byte; any other text (other letter
// case, blanks, empty) names no stage.
std::optional<domain::MatchStage> matchStageFromName(std::string_view name);

}  // namespace kestrivan::service
