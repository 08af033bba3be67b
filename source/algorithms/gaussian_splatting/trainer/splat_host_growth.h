#pragma once

// Growth of selected splats on the host: each listed parent is split, cloned
// or split along its long axis into itself and one appended child; the child
// inherits damped Adam moments. Pure host arithmetic over caller-owned arrays,
// so the refinement only moves rows down and up around it.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace kestrivan::algorithms::gaussian_splatting::trainer {

// The refinement's needle seed: (iteration x 0x9e3779b1) xor 42 in 64 bits.
std::uint64_t needleSeedForIteration(std::uint32_t iteration) noexcept;

// Uniform floats in [0, 1) and polar-method standard normals from MT19937.
class HostGrowthNormalSampler {
public:
    explicit HostGrowthNormalSampler(std::uint32_t seed);
    float uniform();
    float normal();

private:
    std::mt19937 engine_;
    bool has_spare_ = false;
    float spare_ = 0.0F;
};

struct HostGrowthRows {
    std::vector<float> transforms;  // 10 floats a row: mean, rotation w x y z, log scales
    std::vector<float> sh;          // sh_lanes floats (or packed words) a row
    std::vector<float> opacities;   // one logit a row
};

struct HostGrowthMoments {
    std::vector<float> m1_transforms, m2_transforms;  // 10 a row
    std::vector<float> m1_sh, m2_sh;                  // sh_lanes a row
    std::vector<float> m1_opacity, m2_opacity;        // 1 a row
};

struct HostGrowthSettings {
    std::uint32_t iteration = 0;
    float split_scale_threshold = 0.0F;  // clone at or below it; 0 turns cloning off
    bool needle_split_enabled = false;
    std::uint32_t needle_split_start = 0;
    float needle_split_ratio_threshold = 5.0F;
    float child_momentum_inheritance_damping = 1.0F;
    std::uint32_t sh_lanes = 3;
    bool packed_sh = false;  // m1 SH rows: 3 floats then bfloat16 pairs
};

struct HostGrowthCounts {
    std::uint32_t split = 0;  // needle splits included
    std::uint32_t clone = 0;
    std::uint32_t needle_split = 0;
};

// rows hold `kept` rows; they grow to kept + split_list.size() rows, child k
// at kept + k. Every split_list entry must be below kept.
HostGrowthCounts growSplatRowsOnHost(HostGrowthRows& rows, std::uint32_t kept,
                                     std::span<const std::uint32_t> split_list, const HostGrowthSettings& settings);

// moments hold at least `kept` rows; they are resized to kept + list size
// rows (zero beyond kept) and each child gets its parent's row times the
// damping. Parents do not change.
void inheritChildMomentsOnHost(HostGrowthMoments& moments, std::uint32_t kept,
                               std::span<const std::uint32_t> split_list, const HostGrowthSettings& settings);

// Rows a reallocated moment buffer gets after growth to n_grown rows: headroom
// of max(2 n_grown, 1,000,000) so later growth rarely reallocates, but never
// beyond the scene's maximum splat count (growth cannot exceed it, and a
// million-row SH moment buffer overruns small devices' storage buffer range).
std::uint64_t momentBufferRowsAfterGrowth(std::uint64_t n_grown, std::uint64_t max_splats) noexcept;

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
