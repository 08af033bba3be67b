#pragma once

// The raw kernel launches behind the checked launch functions of launch.h:
// device addresses, the stream and the records by value. Each queues its
// kernel with 16 x 16 blocks and returns; the callers check the inputs
// before and the launch status after.
//
// Plain C++: no CUDA header is needed to call them.

#include "algorithms/mvs/cumvs/internal/kernel_interface.h"

struct CUstream_st;

namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda {

using internal::KernelParams;
using internal::KernelScene;
using internal::NeighborDispatch;
using internal::SplitDispatch;

void launchInitialize(CUstream_st* stream, const KernelScene* scene, float* z, float* n, KernelParams p);
void launchInitialCost(CUstream_st* stream, int variant, const KernelScene* scene, const float* z, const float* n,
                       float* c, KernelParams p);
void launchPropagate(CUstream_st* stream, int color, int variant, const KernelScene* scene, float* z, float* n,
                     float* c, KernelParams p);
void launchPhotoPropagation(CUstream_st* stream, const KernelScene* scene, const float* z, const float* n, float* c,
                            KernelParams p, SplitDispatch q);
void launchGeometryPropagation(CUstream_st* stream, const KernelScene* scene, float* c, KernelParams p,
                               SplitDispatch q);
void launchPhotoRefinement(CUstream_st* stream, const KernelScene* scene, float* c, KernelParams p, SplitDispatch q);
void launchGeometryRefinement(CUstream_st* stream, const KernelScene* scene, float* z, float* n, float* c,
                              KernelParams p, SplitDispatch q);
void launchNeighborPrepare(CUstream_st* stream, const KernelScene* scene, const float* z, const float* n, float* c,
                           KernelParams p, NeighborDispatch q);
void launchNeighborPhoto(CUstream_st* stream, const KernelScene* scene, float* c, KernelParams p, NeighborDispatch q);
void launchNeighborGeometry(CUstream_st* stream, const KernelScene* scene, float* c, KernelParams p,
                            NeighborDispatch q);
void launchNeighborFinish(CUstream_st* stream, const KernelScene* scene, float* z, float* n, float* c,
                          KernelParams p, NeighborDispatch q);

}  // namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda
