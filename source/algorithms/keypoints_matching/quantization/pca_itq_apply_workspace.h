#pragma once

// The GPU form of the PCA-ITQ apply: a workspace keeps device buffers sized
// for the largest batch it will see, so that every image of a matching run
// reuses them. Back ends: CUDA (cuda_pca_itq_apply_workspace) and Vulkan
// (vulkan_pca_itq_apply_workspace).
//
// Workspaces never throw to their caller: a failure is one line on standard
// error ("ERROR [GPU quantize]: " for CUDA, "ERROR [VK quantize]: " for
// Vulkan) and a null workspace or an empty code list.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrivan::algorithms::detail {

class PcaItqApplyWorkspace {
public:
    virtual ~PcaItqApplyWorkspace() = default;

    // Packs `rows` codes of (bits + 7) / 8 bytes each, row after row: the
    // rows are centred with `mean`, projected onto the block_bit_count
    // components (component-major, block_bit_count x descriptor_dim), and
    // every rotation block (block_bit_count^2 floats, row-major) rotates that
    // same projection; bit j of a code is bit j % 8 of byte j / 8, set when
    // the rotated value is >= 0. Bits past the supplied blocks stay 0.
    // Empty on any failure (and when rows < 1).
    virtual std::vector<std::uint8_t> apply(const float* descriptors, int rows, int descriptor_dim,
                                            const float* mean, const float* components,
                                            const std::vector<std::vector<float>>& rotations,
                                            int block_bit_count, int bits) = 0;
};

// The bounds every workspace factory accepts: 1 <= rows <= 2^31 - 1,
// descriptor_dim and block_bit_count 1 to 128, bits 1 to 512.
bool pcaItqWorkspaceShapeFits(std::size_t rows, int descriptor_dim, int block_bit_count, int bits);

// Code bytes of one row for a bit count.
inline std::size_t pcaItqCodeBytes(int bits) {
    return static_cast<std::size_t>((bits + 7) / 8);
}

// The largest element count that one device buffer of a workspace indexes:
// rows times the widest row (descriptor_dim floats, block_bit_count floats or
// `code_units_per_row` code units). Kernels index elements with 32-bit
// integers, so a factory refuses shapes where this reaches its index limit.
inline std::uint64_t pcaItqLargestIndexedCount(std::size_t rows, int descriptor_dim, int block_bit_count,
                                               std::uint64_t code_units_per_row) {
    std::uint64_t widest = static_cast<std::uint64_t>(descriptor_dim > block_bit_count ? descriptor_dim
                                                                                       : block_bit_count);
    if (code_units_per_row > widest) {
        widest = code_units_per_row;
    }
    return static_cast<std::uint64_t>(rows) * widest;
}

}  // namespace kestrivan::algorithms::detail
