#include "algorithms/gaussian_splatting/trainer/gaussian_splat_pyramid_policy.h"

#include <cstddef>
#include <limits>
#include <random>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

namespace {

constexpr bool validPolicy(GaussianSplatPhotoOrderPolicy policy) noexcept {
    return static_cast<std::uint32_t>(policy) <= 2U;
}

// Uniform in [0, m) by the multiply-and-reject method (Lemire): the high
// word of x * m, redrawing while the low word falls in the biased zone.
std::uint64_t boundedDraw(std::mt19937_64& generator, std::uint64_t m) {
    unsigned __int128 product = static_cast<unsigned __int128>(generator()) * m;
    auto low = static_cast<std::uint64_t>(product);
    if (low < m) {
        const std::uint64_t threshold = (0U - m) % m;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(generator()) * m;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64U);
}

// Fisher-Yates drawing two swap positions from one bounded number, so that
// the orders are the same with every standard library: position i swaps
// with u / (i + 2) and i + 1 with u mod (i + 2), u uniform below
// (i + 1)(i + 2). An even length first places a[1] by one bit.
void shuffleTwoPerDraw(std::vector<std::uint32_t>& a, std::mt19937_64& generator) {
    const std::size_t length = a.size();
    if (length < 2U) {
        return;
    }
    std::size_t i = 1;
    if (length % 2U == 0U) {
        const std::uint64_t x = generator();
        std::swap(a[1], a[static_cast<std::size_t>(x >> 63U)]);
        i = 2;
    }
    while (i < length) {
        const std::uint64_t r = i + 1U;
        const std::uint64_t u = boundedDraw(generator, r * (r + 1U));
        std::swap(a[i], a[static_cast<std::size_t>(u / (r + 1U))]);
        std::swap(a[i + 1U], a[static_cast<std::size_t>(u % (r + 1U))]);
        i += 2U;
    }
}

} // namespace

std::vector<std::uint32_t> gaussianSplatPhotoSweepPermutation(std::uint32_t photo_count, std::uint64_t seed,
                                                              std::uint32_t stream, std::uint32_t sweep,
                                                              GaussianSplatPhotoOrderPolicy policy) {
    RASSERT(photo_count > 0U && validPolicy(policy), photo_count, static_cast<std::uint32_t>(policy));
    // The SplitMix64 increment and multipliers spread stream and sweep over
    // the seed's bits.
    const std::uint64_t mixed = seed ^ (0x9E3779B97F4A7C15ULL + std::uint64_t{stream} * 0xBF58476D1CE4E5B9ULL +
                                        std::uint64_t{sweep} * 0x94D049BB133111EBULL);
    std::mt19937_64 generator(mixed);
    std::vector<std::uint32_t> order;
    switch (policy) {
        case GaussianSplatPhotoOrderPolicy::ShuffledCompleteSweeps:
            order.resize(photo_count);
            for (std::uint32_t i = 0; i < photo_count; ++i) {
                order[i] = i;
            }
            shuffleTwoPerDraw(order, generator);
            break;
        case GaussianSplatPhotoOrderPolicy::PairedEvenThenOddCompleteSweeps: {
            const std::uint32_t pairs = photo_count / 2U + photo_count % 2U;
            std::vector<std::uint32_t> pair_order(pairs);
            for (std::uint32_t p = 0; p < pairs; ++p) {
                pair_order[p] = p;
            }
            shuffleTwoPerDraw(pair_order, generator);
            order.reserve(photo_count);
            for (const std::uint32_t p : pair_order) {
                if (2U * p + 1U < photo_count) {
                    order.push_back(2U * p + 1U);
                }
            }
            for (const std::uint32_t p : pair_order) {
                order.push_back(2U * p);
            }
            break;
        }
        case GaussianSplatPhotoOrderPolicy::AlternatingParityHalfSweeps: {
            const std::uint32_t parity = sweep % 2U == 0U ? 1U : 0U;
            order.reserve(photo_count / 2U + 1U);
            for (std::uint32_t i = parity; i < photo_count; i += 2U) {
                order.push_back(i);
            }
            shuffleTwoPerDraw(order, generator);
            break;
        }
    }
    return order;
}

GaussianSplatPhotoIterationAddress gaussianSplatPhotoIterationAddress(std::uint32_t photo_count,
                                                                      std::uint32_t iteration,
                                                                      GaussianSplatPhotoOrderPolicy policy) {
    RASSERT(photo_count > 0U, photo_count);
    GaussianSplatPhotoIterationAddress address{iteration / photo_count, iteration % photo_count};
    if (policy == GaussianSplatPhotoOrderPolicy::AlternatingParityHalfSweeps) {
        // One pass over the photos is an even (odd photos) then an odd
        // (even photos) half sweep.
        const std::uint32_t half = photo_count / 2U;
        address.sweep = 2U * (iteration / photo_count);
        if (address.offset >= half) {
            address.sweep += 1U;
            address.offset -= half;
        }
    }
    return address;
}

std::uint32_t gaussianSplatPhotoUpdatesForPasses(std::uint32_t photo_count, std::uint32_t photo_passes,
                                                 GaussianSplatPhotoOrderPolicy policy) {
    RASSERT(photo_count > 0U && photo_passes > 0U, photo_count, photo_passes);
    std::uint64_t updates = 0;
    if (policy == GaussianSplatPhotoOrderPolicy::AlternatingParityHalfSweeps) {
        updates = std::uint64_t{photo_count} * (photo_passes / 2U) +
                  (photo_passes % 2U != 0U ? photo_count / 2U : 0U);
    } else {
        updates = std::uint64_t{photo_count} * photo_passes;
    }
    RASSERT(updates <= std::numeric_limits<std::uint32_t>::max(), photo_count, photo_passes, updates);
    return static_cast<std::uint32_t>(updates);
}

std::vector<std::uint64_t> gaussianSplatTrainingTargetRequestPlan(std::uint64_t photo_count,
                                                                  std::span<const std::uint32_t> phase_iterations,
                                                                  std::uint64_t seed,
                                                                  GaussianSplatPhotoOrderPolicy policy, bool shuffle) {
    RASSERT(photo_count > 0U && !phase_iterations.empty(), photo_count, phase_iterations.size());
    std::uint64_t total = 0;
    for (const std::uint32_t count : phase_iterations) {
        RASSERT(count > 0U && total <= std::numeric_limits<std::uint64_t>::max() - count, count, total);
        total += count;
    }
    const bool shuffled = shuffle && photo_count > 1U;
    if (shuffled) {
        // Sweep orders index photos with 32 bits.
        RASSERT(photo_count <= std::numeric_limits<std::uint32_t>::max(), photo_count);
    }
    std::vector<std::uint64_t> plan;
    plan.reserve(static_cast<std::size_t>(total));
    const auto n32 = static_cast<std::uint32_t>(photo_count);
    for (const std::uint32_t count : phase_iterations) {
        std::vector<std::uint32_t> order;
        bool have_order = false;
        std::uint32_t cached_sweep = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint64_t photo = i % photo_count;
            if (shuffled) {
                const GaussianSplatPhotoIterationAddress address = gaussianSplatPhotoIterationAddress(n32, i, policy);
                if (!have_order || address.sweep != cached_sweep) {
                    order = gaussianSplatPhotoSweepPermutation(n32, seed, 0U, address.sweep, policy);
                    cached_sweep = address.sweep;
                    have_order = true;
                }
                RASSERT(address.offset < order.size(), address.sweep, address.offset, order.size());
                photo = order[address.offset];
            }
            RASSERT(photo < photo_count, photo, photo_count);
            plan.push_back(photo);
        }
    }
    RASSERT(plan.size() == total, plan.size(), total);
    return plan;
}

} // namespace kestrivan::algorithms::gaussian_splatting
