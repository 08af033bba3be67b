#include "algorithms/keypoints_matching/quantization/pca_itq_apply_workspace.h"

#include <limits>

namespace kestrivan::algorithms::detail {

bool pcaItqWorkspaceShapeFits(std::size_t rows, int descriptor_dim, int block_bit_count, int bits) {
    return rows >= 1 && rows <= static_cast<std::size_t>(std::numeric_limits<int>::max()) && descriptor_dim >= 1 &&
           descriptor_dim <= 128 && block_bit_count >= 1 && block_bit_count <= 128 && bits >= 1 && bits <= 512;
}

}  // namespace kestrivan::algorithms::detail
