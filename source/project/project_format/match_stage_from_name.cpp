#include "project/project_format/match_stage_from_name.h"

namespace kestrivan::service {

std::optional<domain::MatchStage> matchStageFromName(std::string_view name) {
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
