#pragma once

// PUP scores: a splat's 6 x 6 Fisher information over its mean and stored
// log-scale, scored by the log-determinant, and the plan of a PUP
// simplification of an existing scene.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrivan::algorithms::gaussian_splatting::trainer {

enum class PupLogDetPolicy : std::uint32_t {
    // Singular values as they are; any value <= 0 makes the score invalid.
    OfficialSvdNoFloor = 0,
    // Every singular value raised to the floor.
    RegularizedSvd = 1,
    // Only singular values of exactly 0 replaced by the floor.
    SingularOnlySvdFloor = 2,
};

constexpr const char* pupLogDetPolicyName(PupLogDetPolicy policy) noexcept {
    switch (policy) {
        case PupLogDetPolicy::OfficialSvdNoFloor:
            return "official_svd_no_floor";
        case PupLogDetPolicy::RegularizedSvd:
            return "regularized_svd";
        case PupLogDetPolicy::SingularOnlySvdFloor:
            return "singular_only_svd_floor";
    }
    return "invalid";
}

// Floats per splat: the row-major upper triangle of the symmetric Fisher
// matrix over (mean x, y, z, log-scale x, y, z): lane 0 is (0,0), lane 5
// (0,5), lane 6 (1,1), ..., lane 20 (5,5).
inline constexpr std::size_t kPupFisherUpperTriangleLanes = 21;
// Floats per visible splat of a projected Jacobian record.
inline constexpr std::size_t kPupProjectedJacobianLanes = 33;

struct PupLogDetStatistics {
    std::uint64_t finite_score_count = 0;
    std::uint64_t non_finite_fisher_value_count = 0;  // per lane
    std::uint64_t singular_block_count = 0;
    std::uint64_t non_finite_score_count = 0;
    std::uint32_t worker_count = 1;
    float score_min = 0.0F;  // both 0 when no score is finite
    float score_max = 0.0F;
    float singular_min_positive = 0.0F;  // 0 when none was seen
    float singular_max = 0.0F;
};

struct PupLogDetScoreResult {
    // Row order; negative infinity where no valid score exists, so those
    // rows go first in an ascending prune.
    std::vector<float> scores;
    std::uint64_t splat_count = 0;
    PupLogDetStatistics statistics;
};

// log det F per splat from the singular values of Eigen's two-sided Jacobi
// SVD (single precision) under `policy`, with the floor
// max(relative floor x max(0, trace F / 6), absolute floor). Broken
// arguments are runtime check failures. The scores do not depend on the
// number of threads.
PupLogDetScoreResult computePupLogDetScores(std::span<const float> fisher_upper, std::uint64_t splat_count,
                                            PupLogDetPolicy policy, float relative_singular_value_floor,
                                            float absolute_singular_value_floor);

// The smallest target a PUP simplification of `source_splats` (>= 2) may ask
// for: 5 % of the source, rounded up.
std::uint32_t pupContextMinimumTargetSplats(std::uint32_t source_splats);

struct PupSimplificationStage {
    std::uint32_t target_splats = 0;
    std::uint32_t photo_passes = 0;
};

struct PupSimplificationPlan {
    std::uint32_t source_splats = 0;
    std::uint32_t exact_target_splats = 0;
    std::uint32_t total_photo_passes = 0;
    std::uint32_t stage_count = 0;
    std::array<PupSimplificationStage, 2> stages{};
    bool valid = false;  // when false, nothing else may be relied on
};

// One prune-and-fine-tune stage, or two when the target lies below a fifth
// of the source: first to that fifth with half the passes, then to the
// target with the rest.
PupSimplificationPlan makePupSimplificationPlan(std::uint32_t source_splats, std::uint32_t exact_target_splats,
                                                std::uint32_t total_photo_passes);

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
