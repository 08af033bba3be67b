#include "algorithms/sfm/calibration_group_scout_shadow_domain.h"

#include <algorithm>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr std::uint64_t kHashStart = 0x14650fb0739d0383ULL;
constexpr std::uint64_t kHashPrime = 0x100000001b3ULL;

std::uint64_t covisibilityOf(const CovisibilityReport& covisibility, std::int32_t a, std::int32_t b) {
    const auto first = static_cast<std::uint64_t>(a);
    const auto second = static_cast<std::uint64_t>(b);
    RASSERT(first < covisibility.image_count && second < covisibility.image_count, first, second,
            covisibility.image_count);
    return covisibility.covisibility_matrix.at(static_cast<std::size_t>(first * covisibility.image_count + second));
}

std::uint64_t componentWeight(const CovisibilityReport& covisibility, const std::vector<std::int32_t>& component) {
    std::uint64_t weight = 0;
    for (std::size_t i = 0; i < component.size(); ++i) {
        for (std::size_t j = i + 1; j < component.size(); ++j) {
            weight += covisibilityOf(covisibility, component[i], component[j]);
        }
    }
    return weight;
}

}  // namespace

std::uint64_t shadowImageOrderedHash(const std::vector<std::int32_t>& image_ids) {
    std::uint64_t hash = kHashStart;
    for (const std::int32_t id : image_ids) {
        hash ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(id));
        hash *= kHashPrime;
    }
    return hash;
}

std::vector<std::int32_t> denseConnectedShadowImagesImpl(const std::vector<std::int32_t>& sorted_image_ids,
                                                         const std::set<std::int32_t>& candidate_ids,
                                                         const CovisibilityReport& covisibility,
                                                         std::size_t maximum_cameras,
                                                         const std::vector<std::int32_t>& required_image_ids) {
    RASSERT(covisibility.covisibility_matrix.size() == covisibility.image_count * covisibility.image_count &&
                maximum_cameras >= 3U,
            covisibility.covisibility_matrix.size(), covisibility.image_count, maximum_cameras);
    std::vector<std::int32_t> candidates;
    for (const std::int32_t id : sorted_image_ids) {
        if (id >= 0 && static_cast<std::uint64_t>(id) < covisibility.image_count && candidate_ids.count(id) != 0) {
            candidates.push_back(id);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.size() < 2U) {
        return candidates;
    }

    // Components by depth-first search from the smallest remaining id.
    std::set<std::int32_t> remaining(candidates.begin(), candidates.end());
    std::vector<std::int32_t> best;
    std::uint64_t best_weight = 0;
    while (!remaining.empty()) {
        std::vector<std::int32_t> stack{*remaining.begin()};
        remaining.erase(remaining.begin());
        std::vector<std::int32_t> component;
        while (!stack.empty()) {
            const std::int32_t v = stack.back();
            stack.pop_back();
            component.push_back(v);
            std::vector<std::int32_t> linked;
            for (const std::int32_t w : remaining) {
                if (covisibilityOf(covisibility, v, w) > 0U) {
                    linked.push_back(w);
                }
            }
            for (const std::int32_t w : linked) {
                remaining.erase(w);
                stack.push_back(w);
            }
        }
        std::sort(component.begin(), component.end());
        const bool qualifies = std::all_of(required_image_ids.begin(), required_image_ids.end(), [&](std::int32_t id) {
            return std::binary_search(component.begin(), component.end(), id);
        });
        if (!qualifies) {
            continue;
        }
        const std::uint64_t weight = componentWeight(covisibility, component);
        const bool better = best.empty() || component.size() > best.size() ||
                            (component.size() == best.size() &&
                             (weight > best_weight || (weight == best_weight && component < best)));
        if (better) {
            best = std::move(component);
            best_weight = weight;
        }
    }
    if (best.size() <= maximum_cameras) {
        return best;
    }

    // Dense core: start from the required images or the strongest pair, then
    // add the image with the most links into the core, then the most shared
    // tracks, then the smallest id, until the cap or no link is left.
    std::vector<std::int32_t> selected;
    if (!required_image_ids.empty()) {
        selected = required_image_ids;
    } else {
        std::uint64_t strongest = 0;
        std::pair<std::int32_t, std::int32_t> pair{best[0], best[1]};
        for (std::size_t i = 0; i < best.size(); ++i) {
            for (std::size_t j = i + 1; j < best.size(); ++j) {
                const std::uint64_t count = covisibilityOf(covisibility, best[i], best[j]);
                if (count > strongest) {
                    strongest = count;
                    pair = {best[i], best[j]};
                }
            }
        }
        selected = {pair.first, pair.second};
    }
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    RASSERT(selected.size() >= 2U && selected.size() <= maximum_cameras, selected.size(), maximum_cameras);
    std::set<std::int32_t> rest;
    for (const std::int32_t id : best) {
        if (!std::binary_search(selected.begin(), selected.end(), id)) {
            rest.insert(id);
        }
    }
    while (selected.size() < maximum_cameras && !rest.empty()) {
        std::int32_t best_id = -1;
        std::size_t best_links = 0;
        std::uint64_t best_support = 0;
        for (const std::int32_t r : rest) {
            std::size_t links = 0;
            std::uint64_t support = 0;
            for (const std::int32_t s : selected) {
                const std::uint64_t count = covisibilityOf(covisibility, r, s);
                if (count > 0U) {
                    ++links;
                }
                support += count;
            }
            if (best_id < 0 || links > best_links || (links == best_links && support > best_support)) {
                best_id = r;
                best_links = links;
                best_support = support;
            }
        }
        if (best_links == 0U) {
            break;
        }
        selected.push_back(best_id);
        rest.erase(best_id);
    }
    std::sort(selected.begin(), selected.end());
    return selected;
}

ShadowImageDomain denseConnectedShadowImages(const std::vector<std::int32_t>& sorted_image_ids,
                                             const CovisibilityReport& covisibility,
                                             const std::vector<std::int32_t>& candidate_image_ids,
                                             std::size_t maximum_cameras) {
    const std::set<std::int32_t> candidates(candidate_image_ids.begin(), candidate_image_ids.end());
    ShadowImageDomain domain;
    domain.image_ids = denseConnectedShadowImagesImpl(sorted_image_ids, candidates, covisibility, maximum_cameras, {});
    domain.ordered_hash = shadowImageOrderedHash(domain.image_ids);
    return domain;
}

std::vector<std::int32_t> strongestCycleThirdImages(std::int32_t image_a,
                                                    std::int32_t image_b,
                                                    const std::vector<std::int32_t>& image_ids,
                                                    const CovisibilityReport& covisibility) {
    if (image_ids.empty()) {
        return {};
    }
    std::vector<std::pair<std::uint64_t, std::int32_t>> cycles;
    const auto a = static_cast<std::uint64_t>(image_a);
    const auto b = static_cast<std::uint64_t>(image_b);
    for (const std::int32_t id : image_ids) {
        if (id == image_a || id == image_b) {
            continue;
        }
        const auto c = static_cast<std::uint64_t>(id);
        RASSERT(a < covisibility.image_count && b < covisibility.image_count && c < covisibility.image_count, a, b,
                c, covisibility.image_count);
        const std::uint64_t weight = std::min({covisibilityOf(covisibility, image_a, image_b),
                                               covisibilityOf(covisibility, image_b, id),
                                               covisibilityOf(covisibility, id, image_a)});
        cycles.emplace_back(weight, id);
    }
    std::sort(cycles.begin(), cycles.end(), [](const auto& left, const auto& right) {
        return left.first != right.first ? left.first > right.first : left.second < right.second;
    });
    std::vector<std::int32_t> thirds;
    for (const auto& [weight, id] : cycles) {
        if (weight == 0U || thirds.size() == 3U) {
            break;
        }
        thirds.push_back(id);
    }
    return thirds;
}

}  // namespace kestrivan::algorithms::sfm
