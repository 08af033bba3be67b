#include "algorithms/sfm/calibration_group_scout_focal_sweep_domain.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

// Read through the matrix's own bounds check, dense or sparse alike.
std::uint64_t covisibilityAt(const CovisibilityReport& covisibility, std::int32_t a, std::int32_t b) {
    const auto first = static_cast<std::uint64_t>(a);
    const auto second = static_cast<std::uint64_t>(b);
    return covisibility.covisibility_matrix.at(static_cast<std::size_t>(first * covisibility.image_count + second));
}

ShadowImageDomain hashed(std::vector<std::int32_t> ids) {
    ShadowImageDomain domain;
    domain.image_ids = std::move(ids);
    domain.ordered_hash = shadowImageOrderedHash(domain.image_ids);
    return domain;
}

// Visits every k-subset of positions 0 .. n - 1 in lexicographic order.
template <typename Visit>
void forEachSubset(std::size_t n, std::size_t k, Visit&& visit) {
    std::vector<std::size_t> positions(k);
    for (std::size_t i = 0; i < k; ++i) {
        positions[i] = i;
    }
    while (true) {
        visit(positions);
        std::size_t i = k;
        while (i > 0 && positions[i - 1] == n - k + (i - 1)) {
            --i;
        }
        if (i == 0) {
            return;
        }
        ++positions[i - 1];
        for (std::size_t j = i; j < k; ++j) {
            positions[j] = positions[j - 1] + 1;
        }
    }
}

std::vector<std::int32_t> ownersWithout(const std::vector<std::int32_t>& owners, const std::set<std::int32_t>& excluded) {
    std::vector<std::int32_t> kept;
    for (const std::int32_t id : owners) {
        if (excluded.count(id) == 0U) {
            kept.push_back(id);
        }
    }
    return kept;
}

}  // namespace

bool validOwnerDomainInput(const std::vector<std::int32_t>& sorted_image_ids,
                           const CovisibilityReport& covisibility,
                           const std::vector<std::int32_t>& owner_image_ids,
                           std::size_t maximum_cameras) {
    if (maximum_cameras < 3U || sorted_image_ids.empty() ||
        sorted_image_ids.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        sorted_image_ids.size() != covisibility.image_count) {
        return false;
    }
    for (std::size_t i = 0; i < sorted_image_ids.size(); ++i) {
        // Ascending without repeats from 0 to size - 1 means id i at position i.
        if (sorted_image_ids[i] != static_cast<std::int32_t>(i)) {
            return false;
        }
    }
    if (covisibility.covisibility_matrix.size() != covisibility.image_count * covisibility.image_count) {
        return false;
    }
    if (owner_image_ids.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < owner_image_ids.size(); ++i) {
        if (i > 0 && owner_image_ids[i] <= owner_image_ids[i - 1]) {
            return false;
        }
        if (!std::binary_search(sorted_image_ids.begin(), sorted_image_ids.end(), owner_image_ids[i])) {
            return false;
        }
    }
    return true;
}

ShadowImageDomain ownerFocalSweepDomainCore(const std::vector<std::int32_t>& sorted_image_ids,
                                            const CovisibilityReport& covisibility,
                                            const std::vector<std::int32_t>& owner_image_ids,
                                            std::size_t maximum_cameras) {
    const ShadowImageDomain shadow =
        denseConnectedShadowImages(sorted_image_ids, covisibility, owner_image_ids, maximum_cameras);
    const std::size_t k = maximum_cameras;
    const std::size_t n = owner_image_ids.size();
    if (!(k < n && k != 0U && n <= 16U)) {
        return shadow;
    }
    std::vector<std::int32_t> best;
    std::uint64_t best_total = 0;
    std::uint64_t best_weakest = 0;
    std::vector<std::int32_t> subset(k);
    forEachSubset(n, k, [&](const std::vector<std::size_t>& positions) {
        for (std::size_t i = 0; i < k; ++i) {
            subset[i] = owner_image_ids[positions[i]];
        }
        std::uint64_t total = 0;
        std::uint64_t weakest = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t i = 0; i < k; ++i) {
            std::uint64_t row = 0;
            for (std::size_t j = 0; j < k; ++j) {
                if (j != i) {
                    const std::uint64_t count = covisibilityAt(covisibility, subset[i], subset[j]);
                    row += count;
                    if (i < j) {
                        total += count;
                    }
                }
            }
            weakest = std::min(weakest, row);
        }
        if (weakest == 0U) {
            return;
        }
        // Ties on total and weakest link go to the larger id list; the
        // enumeration ascends, so of fully tied subsets the last one wins.
        if (best.empty() || total > best_total || (total == best_total && weakest > best_weakest) ||
            (total == best_total && weakest == best_weakest && subset > best)) {
            best = subset;
            best_total = total;
            best_weakest = weakest;
        }
    });
    return best.empty() ? shadow : hashed(std::move(best));
}

ShadowImageDomain selectCalibrationOwnerFocalSweepDomain(const std::vector<std::int32_t>& sorted_image_ids,
                                                         const CovisibilityReport& covisibility,
                                                         const std::vector<std::int32_t>& owner_image_ids,
                                                         std::size_t maximum_cameras) {
    // The condition text keeps the break after the call's parenthesis.
    RASSERT(validOwnerDomainInput(
                sorted_image_ids, covisibility, owner_image_ids, maximum_cameras),
            sorted_image_ids.size(), covisibility.covisibility_matrix.size(), owner_image_ids.size(), maximum_cameras);
    return ownerFocalSweepDomainCore(sorted_image_ids, covisibility, owner_image_ids, maximum_cameras);
}

std::vector<ShadowImageDomain> selectDiversifiedCalibrationOwnerFocalSweepDomains(
    const std::vector<std::int32_t>& sorted_image_ids,
    const CovisibilityReport& covisibility,
    const std::vector<std::int32_t>& owner_image_ids,
    std::size_t requested_domains,
    std::size_t maximum_cameras) {
    RASSERT(requested_domains >= 1U && requested_domains <= 3U &&
                validOwnerDomainInput(
                    sorted_image_ids, covisibility, owner_image_ids, maximum_cameras),
            requested_domains, maximum_cameras, sorted_image_ids.size(), covisibility.image_count);
    const std::size_t k = maximum_cameras;
    const std::size_t r = requested_domains;
    const std::size_t owner_count = owner_image_ids.size();
    std::vector<ShadowImageDomain> result;
    ShadowImageDomain primary = ownerFocalSweepDomainCore(sorted_image_ids, covisibility, owner_image_ids, k);
    if (primary.image_ids.size() < 3U) {
        return result;
    }
    result.push_back(primary);
    if (r == 1U || owner_count <= k) {
        return result;
    }

    if (r * k <= owner_count) {
        // Enough owners for disjoint domains.
        std::set<std::int32_t> excluded(primary.image_ids.begin(), primary.image_ids.end());
        while (result.size() < r) {
            const std::vector<std::int32_t> remaining = ownersWithout(owner_image_ids, excluded);
            if (remaining.size() < k) {
                break;
            }
            ShadowImageDomain domain = ownerFocalSweepDomainCore(sorted_image_ids, covisibility, remaining, k);
            if (domain.image_ids.size() != k) {
                break;
            }
            excluded.insert(domain.image_ids.begin(), domain.image_ids.end());
            result.push_back(std::move(domain));
        }
        return result;
    }

    // Overlapping domains: leave out a window of the primary's first, then
    // its last, w ids so that a different domain can form.
    const std::size_t w = std::min(owner_count - k, primary.image_ids.size() / 2U);
    for (int attempt = 0; attempt < 2 && result.size() < r; ++attempt) {
        const std::size_t begin = attempt == 0 ? 0U : primary.image_ids.size() - w;
        const std::size_t end = attempt == 0 ? w : primary.image_ids.size();
        RASSERT(begin <= end && end <= primary.image_ids.size(), begin, end, primary.image_ids.size());
        std::set<std::int32_t> excluded(primary.image_ids.begin() + static_cast<std::ptrdiff_t>(begin),
                                        primary.image_ids.begin() + static_cast<std::ptrdiff_t>(end));
        while (owner_count - excluded.size() >= k) {
            ShadowImageDomain domain =
                ownerFocalSweepDomainCore(sorted_image_ids, covisibility, ownersWithout(owner_image_ids, excluded), k);
            if (domain.image_ids.size() < 3U) {
                break;
            }
            const bool repeated = std::any_of(result.begin(), result.end(), [&](const ShadowImageDomain& existing) {
                return existing.image_ids == domain.image_ids;
            });
            if (repeated) {
                excluded.insert(*std::min_element(domain.image_ids.begin(), domain.image_ids.end()));
                continue;
            }
            result.push_back(std::move(domain));
            break;
        }
    }
    return result;
}

}  // namespace kestrivan::algorithms::sfm
