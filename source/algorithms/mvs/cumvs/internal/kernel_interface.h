#pragma once

// The binary records between the host side of the depth solve and its device
// passes (CUDA kernels and Vulkan programs). These are GPU ABI layouts: the
// offsets asserted below are what the kernels and the GLSL programs index, so
// a field may never move. Little-endian, IEEE single precision.
//
// Plain C++17 with fixed-width members only: nvcc compiles this header too.

#include <cstddef>
#include <cstdint>

// Scratch words per scheduled pixel of the split and neighbour passes.
#define CUMVS_SPLIT_WORDS 269
// The neighbour pass phase that scores the refinement hypotheses.
#define CUMVS_NEIGHBOR_REFINEMENT 2

namespace kestrivan_cumvs_cuda_detail {

// Element of the normal buffer: three packed floats.
template <typename T, int N>
struct Vec_ {
    T v[N];
};

}  // namespace kestrivan_cumvs_cuda_detail

namespace kestrivan::algorithms::mvs::cumvs::internal {

// Reference plus at most 20 sources.
inline constexpr int kKernelMaximumViews = 21;
inline constexpr int kKernelMaximumSources = kKernelMaximumViews - 1;

// Passed by value to every depth kernel, and the head of every Vulkan push
// block of the depth programs.
struct KernelParams {
    std::int32_t width;
    std::int32_t height;
    std::int32_t views;
    std::int32_t geometric;
    float depth_min;
    float depth_max;
    std::int32_t use_existing;
};

// One camera: projection 0 Frame, 1 Equidistant, 2 Equisolid; a distorted
// normalised coordinate (xd, yd) lands at (fx xd + b2 yd + cx, fy yd + cy).
// The kernels put pixel centres at integer coordinates.
struct KernelCamera {
    std::uint32_t projection;
    float fx;
    float fy;
    float cx;
    float cy;
    float b2;
    float k1;
    float k2;
    float k3;
    float k4;
    float p1;
    float p2;
    float p3;
    float p4;
};

// A per-view slot: a texture handle (CUDA images; 0 on Vulkan) or a device
// address (0 = none), then the raster size.
struct KernelSlot {
    std::uint64_t handle;
    std::uint32_t width;
    std::uint32_t height;
};

// One depth problem, uploaded once. Cameras and slots by view (0 the
// reference); the relative geometry by source s = view - 1, slot 20 unused.
// Classic scenes (native 0) carry pixel-to-pixel homography parts, native
// scenes the rigid motions X_source = r21 X_reference + t21.
struct KernelScene {
    KernelCamera cameras[kKernelMaximumViews];
    std::uint64_t reference_rays;
    std::uint32_t native;
    std::uint32_t patch_warp;
    KernelSlot images[kKernelMaximumViews];
    KernelSlot source_maps[kKernelMaximumViews];
    KernelSlot masks[kKernelMaximumViews];
    float r21[kKernelMaximumViews][9];
    float r12[kKernelMaximumViews][9];
    float t21[kKernelMaximumViews][3];
    float t12[kKernelMaximumViews][3];
    // ray(x, y) = (inv_k[0] x + inv_k[2], inv_k[1] y + inv_k[3], 1)
    float inv_k[4];
    std::uint32_t seed;
    std::uint32_t patch_checkerboard;
};

// One chunk of rows of one checkerboard colour and where its scratch lies in
// the cost buffer: word w of entry e is element offset + w * stride + e.
struct SplitDispatch {
    std::uint32_t first_row;
    std::uint32_t rows;
    std::uint32_t color;
    std::uint32_t offset;
    std::uint32_t stride;
};

// A split dispatch plus the source treated and the phase (0 initial cost,
// 1 propagation, CUMVS_NEIGHBOR_REFINEMENT refinement).
struct NeighborDispatch {
    std::uint32_t first_row;
    std::uint32_t rows;
    std::uint32_t color;
    std::uint32_t offset;
    std::uint32_t stride;
    std::uint32_t source;
    std::uint32_t phase;
};

// The image remap record: a device buffer on CUDA, the whole push block on
// Vulkan.
struct RemapUniform {
    KernelCamera source;
    KernelCamera target;
    std::uint32_t source_width;
    std::uint32_t source_height;
    std::uint32_t target_width;
    std::uint32_t target_height;
};

static_assert(sizeof(KernelParams) == 28);
static_assert(offsetof(KernelParams, use_existing) == 24);
static_assert(sizeof(KernelCamera) == 56);
static_assert(offsetof(KernelCamera, k1) == 24 && offsetof(KernelCamera, p1) == 40);
static_assert(sizeof(KernelSlot) == 16);
static_assert(offsetof(KernelScene, reference_rays) == 1176);
static_assert(offsetof(KernelScene, native) == 1184);
static_assert(offsetof(KernelScene, patch_warp) == 1188);
static_assert(offsetof(KernelScene, images) == 1192);
static_assert(offsetof(KernelScene, source_maps) == 1528);
static_assert(offsetof(KernelScene, masks) == 1864);
static_assert(offsetof(KernelScene, r21) == 2200);
static_assert(offsetof(KernelScene, r12) == 2956);
static_assert(offsetof(KernelScene, t21) == 3712);
static_assert(offsetof(KernelScene, t12) == 3964);
static_assert(offsetof(KernelScene, inv_k) == 4216);
static_assert(offsetof(KernelScene, seed) == 4232);
static_assert(offsetof(KernelScene, patch_checkerboard) == 4236);
static_assert(sizeof(KernelScene) == 4240);
static_assert(sizeof(SplitDispatch) == 20);
static_assert(sizeof(NeighborDispatch) == 28);
static_assert(sizeof(RemapUniform) == 128);
static_assert(sizeof(kestrivan_cumvs_cuda_detail::Vec_<float, 3>) == 12);

// Word offsets inside the scene that the Vulkan push block hands its programs.
inline constexpr std::uint32_t kSceneWordR21 = offsetof(KernelScene, r21) / 4;
inline constexpr std::uint32_t kSceneWordR12 = offsetof(KernelScene, r12) / 4;
inline constexpr std::uint32_t kSceneWordT21 = offsetof(KernelScene, t21) / 4;
inline constexpr std::uint32_t kSceneWordT12 = offsetof(KernelScene, t12) / 4;
inline constexpr std::uint32_t kSceneWordInvK = offsetof(KernelScene, inv_k) / 4;
inline constexpr std::uint32_t kSceneWordImages = offsetof(KernelScene, images) / 4;
static_assert(kSceneWordR21 == 550 && kSceneWordR12 == 739 && kSceneWordT21 == 928 && kSceneWordT12 == 991 &&
              kSceneWordInvK == 1054 && kSceneWordImages == 298);

// The push block of the depth programs: KernelParams, then the words the
// programs cannot read from the scene on Vulkan (the scene's slot addresses
// stay 0 there), then the scene word offsets. The split programs append a
// SplitDispatch (100 bytes), the neighbour programs a NeighborDispatch (108).
struct VulkanDepthPush {
    KernelParams params;
    std::uint32_t native;
    // 1 when the packed mask buffer is bound (1 where a view has no mask).
    std::uint32_t masks;
    std::uint32_t seed;
    // Elements per view in the packed gray, mask and source depth buffers.
    std::uint32_t view_capacity;
    std::uint32_t reserved;
    std::uint32_t word_r21;
    std::uint32_t word_r12;
    std::uint32_t word_t21;
    std::uint32_t word_t12;
    std::uint32_t word_inv_k;
    std::uint32_t word_images;
    std::uint32_t patch_warp;
    std::uint32_t patch_checkerboard;
};
static_assert(sizeof(VulkanDepthPush) == 80);
static_assert(offsetof(VulkanDepthPush, seed) == 36 && offsetof(VulkanDepthPush, view_capacity) == 40 &&
              offsetof(VulkanDepthPush, word_r21) == 48 && offsetof(VulkanDepthPush, patch_warp) == 72);

struct VulkanSplitPush {
    VulkanDepthPush depth;
    SplitDispatch dispatch;
};
struct VulkanNeighborPush {
    VulkanDepthPush depth;
    NeighborDispatch dispatch;
};
static_assert(sizeof(VulkanSplitPush) == 100 && sizeof(VulkanNeighborPush) == 108);

// A push block with the construction defaults: the scene word offsets, the
// fixed seed until a problem is prepared.
inline VulkanDepthPush defaultVulkanDepthPush(std::uint32_t view_capacity) {
    VulkanDepthPush push{};
    push.seed = 2391;
    push.view_capacity = view_capacity;
    push.word_r21 = kSceneWordR21;
    push.word_r12 = kSceneWordR12;
    push.word_t21 = kSceneWordT21;
    push.word_t12 = kSceneWordT12;
    push.word_inv_k = kSceneWordInvK;
    push.word_images = kSceneWordImages;
    return push;
}

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
