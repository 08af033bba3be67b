#pragma once

// Launches that remove splat rows: the prune mask and the in-place,
// order-keeping compaction of every per-row buffer, on the frame of the
// trainer's dispatch (dispatch.h). Compaction waits for the device once (the
// per-block survivor counts) and submits its launches itself.

#include <cstdint>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_compaction_workspace.h"
#include "algorithms/gaussian_splatting/trainer/kernels/vk/dispatch.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk {

// mask[r] = 1 (remove) or 0 for r < rows; centre holds 3 floats. The two
// statistics are read only with the integrated-alpha score.
void pruneMask(const F32Buffer& transforms, const F32Buffer& raw_opacities, const F32Buffer& sh_coeffs,
               const F32Buffer& centre, const F32Buffer& accumulated_visibility,
               const F32Buffer& maximum_screen_radius, ByteBuffer& mask, float world_bound,
               float integrated_alpha_threshold, std::uint32_t rows, std::uint32_t coefficients,
               bool use_integrated_projected_alpha, bool packed_sh);

struct CompactedRows {
    F32Buffer* transforms;
    F32Buffer* sh_coeffs;
    F32Buffer* raw_opacities;
    F32Buffer* m1_transforms;
    F32Buffer* m2_transforms;
    F32Buffer* m1_sh;
    F32Buffer* m2_sh;
    F32Buffer* m1_opacity;
    F32Buffer* m2_opacity;
    F32Buffer* refine_gradient;
    F32Buffer* accumulated_visibility;
    F32Buffer* maximum_screen_radius;
};

// Moves the rows whose mask byte is 0 to the front of every buffer, in
// their order, and returns how many there are. Without a workspace a
// temporary one for `capacity` rows in one chunk is made.
std::uint32_t compactSplats(const ByteBuffer& mask, const CompactedRows& buffers, std::uint32_t rows,
                            std::uint32_t capacity, std::uint32_t coefficients,
                            GaussianSplatCompactionWorkspace* workspace, bool packed_sh);

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk
