#pragma once

// Where in a training phase periodic PUP pruning events fall, and how many
// splats an event keeps so that the growth still to come can reach the cap.

#include <cstdint>
#include <vector>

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

// The level placements hold at most one event per phase.
constexpr bool periodicPupOncePerLevel(PeriodicPupPlacement placement) noexcept {
    return placement == PeriodicPupPlacement::LevelStart || placement == PeriodicPupPlacement::LevelQuarter ||
           placement == PeriodicPupPlacement::LevelMidpoint;
}

struct PeriodicPupEvent {
    std::uint32_t trigger_iteration = 0;           // phase-local iteration the event fires at
    std::uint32_t associated_growth_iteration = 0; // first growth event at or after the trigger
    std::uint32_t remaining_growth_events = 0;     // from that growth event to the last, both included

    friend bool operator==(const PeriodicPupEvent&, const PeriodicPupEvent&) = default;
};

struct PeriodicPupPlan {
    PeriodicPupPlacement placement = PeriodicPupPlacement::Off;
    std::uint32_t growth_event_count = 0;
    std::vector<PeriodicPupEvent> events; // increasing trigger order
};

struct PeriodicPupTargetDecision {
    std::uint32_t current_splats = 0;
    std::uint32_t desired_keep_splats = 0;
    std::uint32_t minimum_reachable_keep_splats = 0;
    std::uint32_t selected_keep_splats = 0;
    std::uint32_t remaining_growth_events = 0;
    std::uint32_t maximum_reachable_after_splats = 0;
    bool prune = false;
};

// Events sit only where later growth can refill what they prune: never after
// the last scheduled growth, and periodic ones never before the first.
PeriodicPupPlan makePeriodicPupPlan(std::uint32_t total_iterations, std::uint32_t refine_every,
                                    std::uint32_t growth_stop_iteration, PeriodicPupPlacement placement,
                                    std::uint32_t event_stride);

// Upper bound of the splat count after `event_count` growth events from `start`,
// assuming every event appends all it selects (growth_select_fraction of the
// live splats, at most max_event_append when that is > 0, never past the cap).
std::uint32_t maximumReachableSplats(std::uint32_t start, std::uint32_t maximum_splats, std::uint32_t event_count,
                                     std::uint32_t max_event_append, float growth_select_fraction);

PeriodicPupTargetDecision makePeriodicPupTargetDecision(std::uint32_t current_splats, std::uint32_t maximum_splats,
                                                        std::uint32_t remaining_growth_events,
                                                        std::uint32_t max_event_append, bool preserve_reachable_cap,
                                                        float retained_fraction_per_event,
                                                        float growth_select_fraction);

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
