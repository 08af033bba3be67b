#include "render_kernel_emulation.h"

#include <algorithm>
#include <stdexcept>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/prefix_sum_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/radix_sort_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/rasterize_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_colour_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_projection_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/tile_mapping_math.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::test {

using namespace kernels;

void emulateRadixPass(std::uint32_t n, const std::vector<std::uint32_t>& keys_in,
                      const std::vector<std::uint32_t>& values_in, std::vector<std::uint32_t>& keys_out,
                      std::vector<std::uint32_t>& values_out, std::uint32_t shift) {
    const std::uint32_t blocks = radixBlockCount(n);
    const std::uint32_t groups = radixReduceGroupCount(blocks);
    std::vector<std::uint32_t> counts(kRadixDigits * blocks, 0U);
    // Count.
    for (std::uint32_t b = 0; b < blocks; ++b) {
        std::uint32_t histogram[kRadixDigits] = {};
        for (std::uint32_t t = 0; t < kRadixThreads; ++t) {
            for (std::uint32_t r = 0; r < kRadixKeysPerThread; ++r) {
                const std::uint32_t i = radixCountKeyIndex(b, t, r);
                if (i < n) {
                    ++histogram[radixDigit(keys_in[i], shift)];
                }
            }
        }
        for (std::uint32_t d = 0; d < kRadixDigits; ++d) {
            counts[d * blocks + b] = histogram[d];
        }
    }
    // Reduce.
    std::vector<std::uint32_t> reduced(kRadixDigits * groups, 0U);
    for (std::uint32_t g = 0; g < kRadixDigits * groups; ++g) {
        const std::uint32_t d = g / groups;
        const std::uint32_t j = g % groups;
        for (std::uint32_t t = 0; t < kRadixThreads; ++t) {
            for (std::uint32_t r = 0; r < kRadixKeysPerThread; ++r) {
                const std::uint32_t block = j * kRadixKeysPerBlock + t + kRadixThreads * r;
                if (block < blocks) {
                    reduced[g] += counts[d * blocks + block];
                }
            }
        }
    }
    // Scan (exclusive).
    std::uint32_t carry = 0U;
    for (std::uint32_t& value : reduced) {
        const std::uint32_t own = value;
        value = carry;
        carry += own;
    }
    // Scan-add.
    for (std::uint32_t g = 0; g < kRadixDigits * groups; ++g) {
        const std::uint32_t d = g / groups;
        const std::uint32_t j = g % groups;
        std::uint32_t running = reduced[g];
        for (std::uint32_t t = 0; t < kRadixThreads; ++t) {
            for (std::uint32_t r = 0; r < kRadixKeysPerThread; ++r) {
                const std::uint32_t block = j * kRadixKeysPerBlock + kRadixKeysPerThread * t + r;
                if (block < blocks) {
                    const std::uint32_t own = counts[d * blocks + block];
                    counts[d * blocks + block] = running;
                    running += own;
                }
            }
        }
    }
    // Scatter.
    for (std::uint32_t b = 0; b < blocks; ++b) {
        std::uint32_t starts[kRadixDigits];
        for (std::uint32_t d = 0; d < kRadixDigits; ++d) {
            starts[d] = counts[d * blocks + b];
        }
        for (std::uint32_t r = 0; r < kRadixKeysPerThread; ++r) {
            std::vector<std::uint32_t> keys(kRadixThreads);
            std::vector<std::uint32_t> values(kRadixThreads);
            for (std::uint32_t t = 0; t < kRadixThreads; ++t) {
                const std::uint32_t i = b * kRadixKeysPerBlock + kRadixThreads * r + t;
                keys[t] = i < n ? keys_in[i] : kRadixFillerKey;
                values[t] = i < n ? values_in[i] : 0U;
            }
            for (std::uint32_t step = 0; step < 4U; step += 2U) {
                std::vector<std::uint32_t> inclusive(kRadixThreads);
                std::uint32_t running = 0U;
                for (std::uint32_t t = 0; t < kRadixThreads; ++t) {
                    running += splitFlag(splitValue(radixDigit(keys[t], shift), step));
                    inclusive[t] = running;
                }
                std::vector<std::uint32_t> moved_keys(kRadixThreads);
                std::vector<std::uint32_t> moved_values(kRadixThreads);
                for (std::uint32_t t = 0; t < kRadixThreads; ++t) {
                    const std::uint32_t v = splitValue(radixDigit(keys[t], shift), step);
                    const std::uint32_t to = splitDestination(v, inclusive[t] - splitFlag(v), inclusive.back());
                    moved_keys.at(to) = keys[t];
                    moved_values.at(to) = values[t];
                }
                keys.swap(moved_keys);
                values.swap(moved_values);
            }
            std::uint32_t batch_counts[kRadixDigits] = {};
            for (std::uint32_t t = 0; t < kRadixThreads; ++t) {
                if (keys[t] != kRadixFillerKey) {
                    ++batch_counts[radixDigit(keys[t], shift)];
                }
            }
            std::uint32_t smaller[kRadixDigits];
            std::uint32_t sum = 0U;
            for (std::uint32_t d = 0; d < kRadixDigits; ++d) {
                smaller[d] = sum;
                sum += batch_counts[d];
            }
            for (std::uint32_t t = 0; t < kRadixThreads; ++t) {
                const std::uint32_t digit = radixDigit(keys[t], shift);
                const std::uint32_t to = scatterDestination(starts[digit], t, smaller[digit]);
                if (keys[t] != kRadixFillerKey && to < n) {
                    keys_out.at(to) = keys[t];
                    values_out.at(to) = values[t];
                }
            }
            for (std::uint32_t d = 0; d < kRadixDigits; ++d) {
                starts[d] += batch_counts[d];
            }
        }
    }
}

void emulateRadixSortPairs(std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& values,
                           std::uint32_t passes) {
    const auto n = static_cast<std::uint32_t>(keys.size());
    std::vector<std::uint32_t> keys_b(n);
    std::vector<std::uint32_t> values_b(n);
    for (std::uint32_t pass = 0; pass < passes; ++pass) {
        if (pass % 2U == 0U) {
            emulateRadixPass(n, keys, values, keys_b, values_b, kRadixBitsPerPass * pass);
        } else {
            emulateRadixPass(n, keys_b, values_b, keys, values, kRadixBitsPerPass * pass);
        }
    }
    if (passes % 2U == 1U) {
        keys = keys_b;
        values = values_b;
    }
}

namespace {

// prefix_sum_scan_kernel / prefix_sum_scan_sums_kernel over whole blocks.
std::vector<std::uint32_t> blockScan(const std::vector<std::uint32_t>& input) {
    std::vector<std::uint32_t> out(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        out[i] = (i % kPrefixSumBlock == 0U ? 0U : out[i - 1]) + input[i];
    }
    return out;
}

std::vector<std::uint32_t> scanSums(const std::vector<std::uint32_t>& below) {
    const auto below_length = static_cast<std::uint32_t>(below.size());
    std::vector<std::uint32_t> inputs(prefixSumLevelLength(below_length));
    for (std::uint32_t j = 0; j < inputs.size(); ++j) {
        inputs[j] = prefixSumLevelInput(below.data(), below_length, j);
    }
    return blockScan(inputs);
}

void addScannedSums(const std::vector<std::uint32_t>& sums, std::vector<std::uint32_t>& output) {
    for (std::size_t i = 0; i < output.size(); ++i) {
        output[i] += sums[i / kPrefixSumBlock];
    }
}

} // namespace

std::vector<std::uint32_t> emulatePrefixSum(const std::vector<std::uint32_t>& input) {
    std::vector<std::uint32_t> output = blockScan(input);
    if (prefixSumLevelLength(static_cast<std::uint32_t>(input.size())) <= 1U) {
        return output;
    }
    std::vector<std::uint32_t> block_sums = scanSums(output);
    if (block_sums.size() > kPrefixSumBlock) {
        std::vector<std::uint32_t> mid_sums = scanSums(block_sums);
        if (mid_sums.size() > kPrefixSumBlock) {
            const std::vector<std::uint32_t> top_sums = scanSums(mid_sums);
            if (top_sums.size() > kPrefixSumBlock) {
                throw std::runtime_error("prefix sum needs more than three levels");
            }
            addScannedSums(top_sums, mid_sums);
        }
        addScannedSums(mid_sums, block_sums);
    }
    addScannedSums(block_sums, output);
    return output;
}

EmulatedRender emulateRender(const RenderUniforms& camera_uniforms, const std::vector<float>& transforms,
                             const std::vector<float>& raw_opacities, const std::vector<float>& sh,
                             std::uint32_t sh_degree, bool packed, bool sort_all, const float* background,
                             float depth_threshold, float force_opaque_threshold) {
    EmulatedRender result;
    const auto n = static_cast<std::uint32_t>(raw_opacities.size());
    RenderUniforms u = camera_uniforms;
    const std::uint32_t tiles_x = u.data[slot::kTilesX];
    const std::uint32_t tiles_y = u.data[slot::kTilesY];
    const std::uint32_t tiles = tiles_x * tiles_y;
    const std::uint32_t d = uniformDilation(u);
    const std::uint32_t cam_w = u.data[slot::kImageWidth];
    const std::uint32_t cam_h = u.data[slot::kImageHeight];
    const std::uint32_t ox = u.data[slot::kDilationOffsetX];
    const std::uint32_t oy = u.data[slot::kDilationOffsetY];
    const std::uint32_t width = cam_w > ox ? (cam_w - 1U - ox) / d + 1U : 0U;
    const std::uint32_t height = cam_h > oy ? (cam_h - 1U - oy) / d + 1U : 0U;

    // init + projectForward.
    std::vector<std::uint32_t> ids(n, 0U);
    std::vector<float> depths(n, 0.0F);
    std::vector<std::uint32_t> tile_counts(n, 0U);
    if (sort_all) {
        for (std::uint32_t i = 0; i < n; ++i) {
            ids[i] = i;
            depths[i] = kCulledSortDepth;
        }
    }
    u.data[slot::kSplatCountOrBackgroundR] = n;
    u.data[slot::kSortAllOrShOrBackgroundG] = sort_all ? 1U : 0U;
    u.data[slot::kAntialiasOrVisibleOrBackgroundB] = 0U;
    setUniformFloat(u, slot::kForceOpaqueOrTrustOrOutputMode, -force_opaque_threshold);
    std::uint32_t visible = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const ForwardProjection p = projectSplatForward(u, transforms.data() + 10U * i, raw_opacities[i]);
        if (!p.visible) {
            continue;
        }
        tile_counts[i] = p.tile_count;
        if (sort_all) {
            depths[i] = p.depth;
        } else {
            ids[visible] = i;
            depths[visible] = p.depth;
        }
        ++visible;
    }
    result.visible = visible;
    if (visible == 0U) {
        return result;
    }
    // Depth sort.
    const std::uint32_t keys_count = sort_all ? n : visible;
    std::vector<std::uint32_t> keys(keys_count);
    std::vector<std::uint32_t> sorted(ids.begin(), ids.begin() + keys_count);
    for (std::uint32_t i = 0; i < keys_count; ++i) {
        keys[i] = bitsFromFloat(depths[i]);
    }
    emulateRadixSortPairs(keys, sorted, kRadixMaximumPasses);
    std::vector<float> depth_per_visible(visible);
    for (std::uint32_t i = 0; i < visible; ++i) {
        depth_per_visible[i] = sort_all ? depths[sorted[i]] : floatFromBits(keys[i]);
    }
    // Counts in depth order and their prefix sum.
    std::vector<std::uint32_t> counts(visible);
    for (std::uint32_t i = 0; i < visible; ++i) {
        counts[i] = tile_counts[sorted[i]];
    }
    const std::vector<std::uint32_t> prefix = emulatePrefixSum(counts);
    const std::uint32_t intersections = prefix[visible - 1U];
    result.intersections = intersections;
    // Records and tile mapping.
    u.data[slot::kSplatCountOrBackgroundR] = 0U;
    u.data[slot::kSortAllOrShOrBackgroundG] = sh_degree + (packed ? 256U : 0U);
    u.data[slot::kAntialiasOrVisibleOrBackgroundB] = visible;
    const std::uint32_t coefficients = (sh_degree + 1U) * (sh_degree + 1U);
    const std::uint32_t lanes = packed ? packedDirectionalShLanes(coefficients) : 3U * coefficients;
    std::vector<float> projected(kProjectedRecordLanes * visible, 0.0F);
    for (std::uint32_t k = 0; k < visible; ++k) {
        const std::uint32_t g = sorted[k];
        projectVisibleRecord(u, transforms.data() + 10U * g, sh.data() + lanes * g, raw_opacities[g],
                             projected.data() + kProjectedRecordLanes * k);
    }
    result.projected = projected;
    u.data[slot::kForceOpaqueOrTrustOrOutputMode] = 1U;
    std::vector<std::uint32_t> tile_ids(intersections);
    std::vector<std::uint32_t> compact_ids(intersections);
    for (std::uint32_t k = 0; k < visible; ++k) {
        mapSplatToTiles(u, projected.data() + kProjectedRecordLanes * k, prefix.data(), k, tile_ids.data(),
                        compact_ids.data());
    }
    result.rgba.assign(4U * width * height, 0.0F);
    result.depth.assign(static_cast<std::size_t>(width) * height, kUnsetDepth);
    std::vector<std::uint32_t> offsets(2U * tiles, 0U);
    if (intersections > 0U) {
        emulateRadixSortPairs(tile_ids, compact_ids, radixPassesForBitLength(tiles));
        for (std::uint32_t i = 0; i < intersections; ++i) {
            tileOffsetsAt(tile_ids.data(), offsets.data(), i, intersections, tiles);
        }
    }
    result.tile_offsets = offsets;
    // Rasterise every tile.
    for (std::uint32_t tile = 0; tile < tiles; ++tile) {
        for (std::uint32_t t = 0; t < 256U; ++t) {
            const std::uint32_t px = (tile % tiles_x) * kTileSize + mortonLocalX(t);
            const std::uint32_t py = (tile / tiles_x) * kTileSize + mortonLocalY(t);
            if (px >= width || py >= height) {
                continue;
            }
            const float sx = static_cast<float>(d * px + ox) + 0.5F;
            const float sy = static_cast<float>(d * py + oy) + 0.5F;
            PixelBlend state = startPixelBlend();
            for (std::uint32_t i = offsets[2U * tile]; i < offsets[2U * tile + 1U] && !state.finished; ++i) {
                const std::uint32_t k = compact_ids[i];
                blendRecord(state, projected.data() + kProjectedRecordLanes * k, sx, sy, true, depth_per_visible[k],
                            depth_threshold);
            }
            const std::size_t pixel = static_cast<std::size_t>(py) * width + px;
            finishPixel(state, background, result.rgba.data() + 4U * pixel);
            result.depth[pixel] = finishedDepth(state);
        }
    }
    return result;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::test
