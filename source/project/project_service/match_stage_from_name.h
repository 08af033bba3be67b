#pragma once

// The stage names stored in match bundle documents and asked for by
// stage-scoped reads. Kept inline so the document readers below the service
// library can use it without linking it.

#include <optional>
#include <string_view>

#include "project/project_domain/match_bundle.h"

namespace kestrivan::service {

// "basic", "coarse" or "fine", byte for byte; any other text (other letter
// case, blanks, empty) names no stage.
inline std::optional<domain::MatchStage> matchStageFromName(std::string_view name) {
    if (name == "basic") {
        return domain::MatchStage::Basic;
    }
    if (name == "coarse") {
        return domain::MatchStage::Coarse;
    }
    if (name == "fine") {
        return domain::MatchStage::Fine;
    }
    return std::nullopt;
}

}  // namespace kestrivan::service
