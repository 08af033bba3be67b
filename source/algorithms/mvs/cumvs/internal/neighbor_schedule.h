#pragma once
// The single-source pass sequence of one chunk (notes below the function).
#include "algorithms/mvs/cumvs/internal/kernel_interface.h"
#include "base/rassert/rassert.h"
namespace kestrivan::algorithms::mvs::cumvs::internal {
enum class NeighborMode { Initial, Propagation };
template <typename Prepare, typename Photo, typename Geometry, typename Finish>
void forEachNeighborPass(const SplitDispatch& q, const KernelParams& p, NeighborMode mode, Prepare&& prepare,
                         Photo&& photo, Geometry&& geometry, Finish&& finish) {
    const std::uint32_t sources = static_cast<std::uint32_t>(p.views - 1);
    RASSERT(p.views >= 2 && p.views <= kKernelMaximumViews, p.views);
    const auto phase = [&](std::uint32_t which, bool with_prepare) {
        const auto dispatch = [&](std::uint32_t source) {
            return NeighborDispatch{q.first_row, q.rows, q.color, q.offset, q.stride, source, which};
        };
        if (with_prepare) {
            prepare(dispatch(0));
        }
        for (std::uint32_t j = 0; j < sources; ++j) {
            photo(dispatch(j));
        }
        if (p.geometric == 1) {
            for (std::uint32_t j = 0; j < sources; ++j) {
                geometry(dispatch(j));
            }
        }
        finish(dispatch(0));
    };
    if (mode == NeighborMode::Initial) {
        phase(0, true);
        return;
    }
    phase(1, true);
    // Refinement reads the weights, the chosen hypothesis and the refinement
    // slots that the propagation finish left in the chunk's scratch.
    phase(CUMVS_NEIGHBOR_REFINEMENT, false);
}

// Initial mode (the initial cost): phase 0 with a prepare, the photometric
// pass of every source in ascending order, the geometric pass of every
// source when the pass is geometric, and the finish. Propagation mode: phase
// 1 likewise, then phase 2 on the same chunk without a prepare. Sources are
// visited in problem order; the passes of a chunk exchange their values
// through the chunk's scratch slots in the cost buffer.

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
