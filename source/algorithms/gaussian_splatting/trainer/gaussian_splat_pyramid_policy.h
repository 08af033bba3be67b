#pragma once

// Which photo every training update uses. The rule is deterministic so that
// both training loops, the streamed target loader and repeated runs with the
// same seed agree: photos are visited in sweeps, each sweep in an order
// drawn from an MT19937-64 generator seeded from (seed, stream, sweep).

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer_settings.h"

namespace kestrivan::algorithms::gaussian_splatting {

struct GaussianSplatPhotoIterationAddress {
    // Sweep since the start of the phase.
    std::uint32_t sweep = 0;
    // Position in that sweep's order.
    std::uint32_t offset = 0;
};

// The photo order of one sweep. Policy 0: every photo, shuffled. Policy 1:
// photo pairs (2p, 2p+1) shuffled, then the odd members of all pairs
// followed by the even members in the same pair order. Policy 2: half the
// photos, the odd ones in even sweeps and the even ones in odd sweeps,
// shuffled (an even sweep of one photo is empty).
std::vector<std::uint32_t> gaussianSplatPhotoSweepPermutation(std::uint32_t photo_count, std::uint64_t seed,
                                                              std::uint32_t stream, std::uint32_t sweep,
                                                              GaussianSplatPhotoOrderPolicy policy);

// Where update `iteration` of a phase falls; policy 2 sweeps are half sweeps.
GaussianSplatPhotoIterationAddress gaussianSplatPhotoIterationAddress(std::uint32_t photo_count,
                                                                      std::uint32_t iteration,
                                                                      GaussianSplatPhotoOrderPolicy policy);

// Updates that `photo_passes` passes over the photos take.
std::uint32_t gaussianSplatPhotoUpdatesForPasses(std::uint32_t photo_count, std::uint32_t photo_passes,
                                                 GaussianSplatPhotoOrderPolicy policy);

// The photo of every update of every phase, in order; each phase starts at
// sweep 0. Without shuffle (or with one photo) update i uses photo i mod n.
std::vector<std::uint64_t> gaussianSplatTrainingTargetRequestPlan(std::uint64_t photo_count,
                                                                  std::span<const std::uint32_t> phase_iterations,
                                                                  std::uint64_t seed,
                                                                  GaussianSplatPhotoOrderPolicy policy, bool shuffle);

} // namespace kestrivan::algorithms::gaussian_splatting
