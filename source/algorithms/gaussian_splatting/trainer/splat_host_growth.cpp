#include "algorithms/gaussian_splatting/trainer/splat_host_growth.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "algorithms/gaussian_splatting/trainer/needle_diagnostics.h"
#include "algorithms/gaussian_splatting/trainer/packed_directional_sh_storage.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

std::uint64_t needleSeedForIteration(std::uint32_t iteration) noexcept {
    return (static_cast<std::uint64_t>(iteration) * 2654435761ULL) ^ 42ULL;
}

HostGrowthNormalSampler::HostGrowthNormalSampler(std::uint32_t seed) : engine_(seed) {}

float HostGrowthNormalSampler::uniform() {
    const float u = static_cast<float>(engine_()) * 2.3283064e-10F;  // 2^-32
    return u >= 1.0F ? 0.99999994F : u;
}

float HostGrowthNormalSampler::normal() {
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    float a = 0.0F;
    float b = 0.0F;
    float s = 0.0F;
    do {
        a = 2.0F * uniform() - 1.0F;
        b = 2.0F * uniform() - 1.0F;
        s = a * a + b * b;
    } while (s > 1.0F || s == 0.0F);
    const float f = std::sqrt(-2.0F * std::log(s) / s);
    spare_ = a * f;
    has_spare_ = true;
    return b * f;
}

namespace {

// Halves the opacity in composite terms: two layers of a' = 1 - sqrt(1 - a)
// cover what the parent covered. Odds are clamped so the logit stays usable.
float splitChildLogit(float logit) {
    float alpha = 0.0F;
    if (logit < -80.0F) {
        alpha = 0.0F;
    } else if (logit > 80.0F) {
        alpha = 1.0F;
    } else {
        alpha = 1.0F / (1.0F + std::exp(-logit));
    }
    const float child = 1.0F - std::sqrt(1.0F - alpha);
    float odds = child / (1.0F - child);
    if (child < 0.003921568859368563F) {
        odds = 0.003937008325010538F;
    } else if (child > 0.9960784316062927F) {
        odds = 254.00001525878906F;
    }
    return std::log(odds);
}

// Homogeneous rotation form: equal to the unit-quaternion matrix for unit q,
// and zero for a zero quaternion, so a degenerate parent gets no offset.
void rotate(const float q[4], const float local[3], float world[3]) {
    const float w = q[0], x = q[1], y = q[2], z = q[3];
    const float r[3][3] = {
        {w * w + x * x - y * y - z * z, 2.0F * (x * y - w * z), 2.0F * (x * z + w * y)},
        {2.0F * (x * y + w * z), w * w - x * x + y * y - z * z, 2.0F * (y * z - w * x)},
        {2.0F * (x * z - w * y), 2.0F * (y * z + w * x), w * w - x * x - y * y + z * z},
    };
    for (int i = 0; i < 3; ++i) {
        world[i] = r[i][0] * local[0] + r[i][1] * local[1] + r[i][2] * local[2];
    }
}

void checkList(std::uint32_t kept, std::span<const std::uint32_t> split_list) {
    const std::uint64_t n_grown = static_cast<std::uint64_t>(kept) + split_list.size();
    for (std::size_t k = 0; k < split_list.size(); ++k) {
        const std::uint64_t source = split_list[k];
        const std::uint64_t destination = static_cast<std::uint64_t>(kept) + k;
        const std::uint64_t n_kept = kept;
        RASSERT(source < n_kept && destination < n_grown, source, destination, n_kept, n_grown);
    }
}

}  // namespace

HostGrowthCounts growSplatRowsOnHost(HostGrowthRows& rows, std::uint32_t kept,
                                     std::span<const std::uint32_t> split_list, const HostGrowthSettings& settings) {
    const std::size_t lanes = settings.sh_lanes;
    RASSERT(rows.transforms.size() >= static_cast<std::size_t>(kept) * 10U && rows.opacities.size() >= kept &&
                rows.sh.size() >= static_cast<std::size_t>(kept) * lanes,
            rows.transforms.size(), rows.opacities.size(), rows.sh.size(), kept, lanes);
    checkList(kept, split_list);
    const std::size_t n_grown = static_cast<std::size_t>(kept) + split_list.size();
    rows.transforms.resize(static_cast<std::size_t>(kept) * 10U);
    rows.transforms.resize(n_grown * 10U, 0.0F);
    rows.sh.resize(static_cast<std::size_t>(kept) * lanes);
    rows.sh.resize(n_grown * lanes, 0.0F);
    rows.opacities.resize(kept);
    rows.opacities.resize(n_grown, 0.0F);

    HostGrowthNormalSampler sampler(static_cast<std::uint32_t>(needleSeedForIteration(settings.iteration)));
    const float T = settings.split_scale_threshold;
    HostGrowthCounts counts;
    for (std::size_t k = 0; k < split_list.size(); ++k) {
        const std::size_t p = split_list[k];
        const std::size_t c = kept + k;
        float* parent = rows.transforms.data() + p * 10U;
        float* child = rows.transforms.data() + c * 10U;
        const float norm =
            std::sqrt(parent[3] * parent[3] + parent[4] * parent[4] + parent[5] * parent[5] + parent[6] * parent[6]);
        const float inverse = norm < 1e-32F ? 9.99999936467288e31F : 1.0F / norm;
        const float q[4] = {parent[3] * inverse, parent[4] * inverse, parent[5] * inverse, parent[6] * inverse};
        // Drawn for every listed splat so the result depends only on seed, rows and list.
        const float z[3] = {sampler.normal(), sampler.normal(), sampler.normal()};
        const NeedleShape shape = measureNeedleShape(parent[7], parent[8], parent[9]);
        float log_scale[3] = {parent[7], parent[8], parent[9]};
        float local[3] = {0.0F, 0.0F, 0.0F};
        const float sigma_max = std::exp(std::max({log_scale[0], log_scale[1], log_scale[2]}));
        if (settings.needle_split_enabled && settings.iteration >= settings.needle_split_start &&
            shape.ratio >= settings.needle_split_ratio_threshold) {
            const std::uint32_t axis = shape.dominant_axis;
            local[axis] = 0.70710677F * std::exp(log_scale[axis]);
            log_scale[axis] -= 0.3465736F;
            ++counts.split;
            ++counts.needle_split;
        } else if (T > 0.0F && std::isfinite(T) && std::isfinite(sigma_max) && sigma_max <= T) {
            ++counts.clone;
        } else {
            for (int j = 0; j < 3; ++j) {
                local[j] = 0.70710677F * z[j] * std::exp(log_scale[j]);
                log_scale[j] -= 0.3465736F;
            }
            ++counts.split;
        }
        float world[3];
        rotate(q, local, world);
        const float logit = splitChildLogit(rows.opacities[p]);
        for (int i = 0; i < 3; ++i) {
            child[i] = parent[i] + world[i];
            parent[i] -= world[i];
            child[7 + i] = log_scale[i];
            parent[7 + i] = log_scale[i];
        }
        for (int i = 0; i < 4; ++i) {
            child[3 + i] = q[i];
        }
        rows.opacities[p] = logit;
        rows.opacities[c] = logit;
        std::copy_n(rows.sh.begin() + static_cast<std::ptrdiff_t>(p * lanes), lanes,
                    rows.sh.begin() + static_cast<std::ptrdiff_t>(c * lanes));
    }
    return counts;
}

namespace {

void inheritFloatRows(std::vector<float>& values, std::size_t width, std::uint32_t kept,
                      std::span<const std::uint32_t> split_list, float damping) {
    RASSERT(values.size() >= static_cast<std::size_t>(kept) * width, values.size(), kept, width);
    values.resize(static_cast<std::size_t>(kept) * width);
    values.resize((static_cast<std::size_t>(kept) + split_list.size()) * width, 0.0F);
    for (std::size_t k = 0; k < split_list.size(); ++k) {
        const std::size_t parent = static_cast<std::size_t>(split_list[k]) * width;
        const std::size_t child = (kept + k) * width;
        for (std::size_t i = 0; i < width; ++i) {
            values[child + i] = values[parent + i] * damping;
        }
    }
}

float scaleBfloat16Pair(float word, float damping) {
    const auto bits = std::bit_cast<std::uint32_t>(word);
    const auto scale = [&](std::uint32_t half) {
        // floatToBfloat16Bits rounds to nearest even and maps NaN to 0x7fc0.
        return static_cast<std::uint32_t>(
            floatToBfloat16Bits(bfloat16BitsToFloat(static_cast<std::uint16_t>(half)) * damping));
    };
    return std::bit_cast<float>(scale(bits & 0xFFFFU) | (scale(bits >> 16) << 16));
}

}  // namespace

void inheritChildMomentsOnHost(HostGrowthMoments& moments, std::uint32_t kept,
                               std::span<const std::uint32_t> split_list, const HostGrowthSettings& settings) {
    checkList(kept, split_list);
    const float damping = settings.child_momentum_inheritance_damping;
    const std::size_t lanes = settings.sh_lanes;
    inheritFloatRows(moments.m1_transforms, 10U, kept, split_list, damping);
    inheritFloatRows(moments.m2_transforms, 10U, kept, split_list, damping);
    inheritFloatRows(moments.m2_sh, lanes, kept, split_list, damping);
    inheritFloatRows(moments.m1_opacity, 1U, kept, split_list, damping);
    inheritFloatRows(moments.m2_opacity, 1U, kept, split_list, damping);
    if (!settings.packed_sh) {
        inheritFloatRows(moments.m1_sh, lanes, kept, split_list, damping);
        return;
    }
    // Packed first moments: scale the halves, never the words' raw bits.
    inheritFloatRows(moments.m1_sh, lanes, kept, split_list, 1.0F);
    for (std::size_t k = 0; k < split_list.size(); ++k) {
        float* child = moments.m1_sh.data() + (kept + k) * lanes;
        for (std::size_t i = 0; i < lanes; ++i) {
            child[i] = i < 3U ? child[i] * damping : scaleBfloat16Pair(child[i], damping);
        }
    }
}

std::uint64_t momentBufferRowsAfterGrowth(std::uint64_t n_grown, std::uint64_t max_splats) noexcept {
    const std::uint64_t headroom = std::max<std::uint64_t>(2U * n_grown, 1000000U);
    return std::max(n_grown, std::min(headroom, max_splats));
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
