#include "algorithms/gaussian_splatting/trainer/periodic_pup_policy.h"

#include <algorithm>
#include <cmath>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

PeriodicPupPlan makePeriodicPupPlan(std::uint32_t total_iterations, std::uint32_t refine_every,
                                    std::uint32_t growth_stop_iteration, PeriodicPupPlacement placement,
                                    std::uint32_t event_stride) {
    RASSERT((placement == PeriodicPupPlacement::Off || placement == PeriodicPupPlacement::BeforeGrowth ||
             placement == PeriodicPupPlacement::BetweenGrowthEvents || periodicPupOncePerLevel(placement)) &&
                event_stride > 0U,
            static_cast<std::uint32_t>(placement), event_stride);
    const std::uint32_t t = total_iterations;
    const std::uint32_t r = refine_every;
    const std::uint32_t g = growth_stop_iteration;
    PeriodicPupPlan plan;
    plan.placement = placement;
    if (placement == PeriodicPupPlacement::Off || t <= 1U || r == 0U || g == 0U) {
        return plan;
    }
    // Growth stops in the last 5 % of a phase; 95 % of T without overflow.
    const std::uint32_t ninety_five = (t / 100U) * 95U + ((t % 100U) * 95U) / 100U;
    const std::uint32_t last = std::min({t - 1U, ninety_five, g - 1U});
    if (last == 0U) {
        return plan;
    }
    const std::uint32_t n = last / r; // growth at r, 2r, ..., n r
    if (n == 0U) {
        return plan;
    }
    plan.growth_event_count = n;
    const std::uint64_t last_growth = std::uint64_t{n} * r;

    if (placement == PeriodicPupPlacement::BeforeGrowth || placement == PeriodicPupPlacement::BetweenGrowthEvents) {
        if (n < 2U || (placement == PeriodicPupPlacement::BetweenGrowthEvents && r == 1U)) {
            return plan;
        }
        for (std::uint64_t h = 1; h < n; h += event_stride) {
            const std::uint64_t previous = h * r;
            const std::uint64_t growth = (h + 1U) * r;
            const std::uint64_t trigger =
                placement == PeriodicPupPlacement::BeforeGrowth ? growth : previous + r / 2U;
            RASSERT(trigger > previous && trigger <= growth &&
                        (placement != PeriodicPupPlacement::BetweenGrowthEvents || trigger < growth),
                    trigger, previous, growth, static_cast<std::uint32_t>(placement));
            plan.events.push_back({static_cast<std::uint32_t>(trigger), static_cast<std::uint32_t>(growth),
                                   static_cast<std::uint32_t>(n - h)});
        }
        return plan;
    }

    std::uint32_t trigger = 0;
    if (placement == PeriodicPupPlacement::LevelQuarter) {
        trigger = t / 4U;
    } else if (placement == PeriodicPupPlacement::LevelMidpoint) {
        trigger = t / 2U;
    }
    if (last_growth < trigger) {
        return plan; // no growth left after the trigger to refill the prune
    }
    const auto k = static_cast<std::uint32_t>(std::max<std::uint64_t>(1U, (std::uint64_t{trigger} + r - 1U) / r));
    plan.events.push_back({trigger, k * r, n - k + 1U});
    return plan;
}

std::uint32_t maximumReachableSplats(std::uint32_t start, std::uint32_t maximum_splats, std::uint32_t event_count,
                                     std::uint32_t max_event_append, float growth_select_fraction) {
    if (event_count == 0U || start >= maximum_splats || start == 0U || !(growth_select_fraction > 0.0F) ||
        !std::isfinite(growth_select_fraction)) {
        return start;
    }
    const double fraction = std::clamp(static_cast<double>(growth_select_fraction), 0.0, 1.0);
    std::uint64_t s = start;
    for (std::uint32_t event = 0; event < event_count && s < maximum_splats; ++event) {
        std::uint64_t add = static_cast<std::uint64_t>(std::floor(static_cast<double>(s) * fraction));
        add = std::min<std::uint64_t>(add, maximum_splats - s);
        if (max_event_append > 0U) {
            add = std::min<std::uint64_t>(add, max_event_append);
        }
        if (add == 0U) {
            break;
        }
        s += add;
    }
    return static_cast<std::uint32_t>(s);
}

PeriodicPupTargetDecision makePeriodicPupTargetDecision(std::uint32_t current_splats, std::uint32_t maximum_splats,
                                                        std::uint32_t remaining_growth_events,
                                                        std::uint32_t max_event_append, bool preserve_reachable_cap,
                                                        float retained_fraction_per_event,
                                                        float growth_select_fraction) {
    RASSERT(current_splats > 0U && current_splats <= maximum_splats && std::isfinite(retained_fraction_per_event) &&
                retained_fraction_per_event > 0.0F && retained_fraction_per_event < 1.0F &&
                std::isfinite(growth_select_fraction) && growth_select_fraction > 0.0F &&
                growth_select_fraction <= 1.0F,
            current_splats, maximum_splats, retained_fraction_per_event, growth_select_fraction);
    const std::uint32_t c = current_splats;
    const std::uint32_t m = maximum_splats;
    const std::uint32_t n = remaining_growth_events;
    const auto projection = [&](std::uint32_t s) {
        return maximumReachableSplats(s, m, n, max_event_append, growth_select_fraction);
    };
    PeriodicPupTargetDecision d;
    d.current_splats = c;
    d.remaining_growth_events = n;
    if (c == 1U) {
        d.desired_keep_splats = d.minimum_reachable_keep_splats = d.selected_keep_splats = 1U;
        d.maximum_reachable_after_splats = projection(1U);
        return d;
    }
    const long long rounded = std::llround(static_cast<double>(c) * static_cast<double>(retained_fraction_per_event));
    d.desired_keep_splats = static_cast<std::uint32_t>(std::clamp<long long>(rounded, 1, c - 1U));

    if (n == 0U) {
        d.minimum_reachable_keep_splats = c;
    } else if (!preserve_reachable_cap) {
        d.minimum_reachable_keep_splats = 1U;
    } else if (projection(c) < m) {
        d.minimum_reachable_keep_splats = c; // cap out of reach even without pruning
    } else {
        // The projection grows with its start, so the smallest start reaching the cap bisects.
        std::uint32_t lo = 1U;
        std::uint32_t hi = c;
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2U;
            if (projection(mid) < m) {
                lo = mid + 1U;
            } else {
                hi = mid;
            }
        }
        d.minimum_reachable_keep_splats = lo;
    }
    d.selected_keep_splats = std::min(c, std::max(d.desired_keep_splats, d.minimum_reachable_keep_splats));
    d.maximum_reachable_after_splats = projection(d.selected_keep_splats);
    d.prune = d.selected_keep_splats < c;
    return d;
}

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
