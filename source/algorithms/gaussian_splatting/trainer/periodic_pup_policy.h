#pragma once

// Where in a training phase periodic PUP pruning events fall.

#include <cstdint>

namespace kestrivan::algorithms::gaussian_splatting::trainer {

enum class PeriodicPupPlacement : std::uint32_t {
    Off = 0,
    BeforeGrowth = 1,
    BetweenGrowthEvents = 2,
    LevelStart = 3,
    LevelQuarter = 4,
    LevelMidpoint = 5,
};

constexpr const char* periodicPupPlacementName(PeriodicPupPlacement placement) noexcept {
    switch (placement) {
        case PeriodicPupPlacement::Off:
            return "off";
        case PeriodicPupPlacement::BeforeGrowth:
            return "before_growth";
        case PeriodicPupPlacement::BetweenGrowthEvents:
            return "between_growth_events";
        case PeriodicPupPlacement::LevelStart:
            return "level_start";
        case PeriodicPupPlacement::LevelQuarter:
            return "level_quarter";
        case PeriodicPupPlacement::LevelMidpoint:
            return "level_midpoint";
    }
    return "invalid";
}

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
