#include "cumvs_test_support.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/work_size.h"
#include "kestrivan_mvs_vk_programs.h"
#include "support/synthetic_scene.h"

namespace cumvs_test {

namespace kernels = kestrivan::algorithms::mvs::cumvs::kernels;
namespace internal = kestrivan::algorithms::mvs::cumvs::internal;
using kestrivan::test_support::SceneCamera;

int HostAccess::texel(int view, int x, int y) const {
    const int w = width(view);
    const int h = height(view);
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return problem->gray[static_cast<std::size_t>(view)][static_cast<std::size_t>(y * w + x)];
}

float HostAccess::referenceIntensity(int x, int y) const { return static_cast<float>(texel(0, x, y)) / 255.0F; }

float HostAccess::sourceIntensity(int view, float u, float v) const {
    return kernels::sampleGray8([&](int x, int y) { return texel(view, x, y); }, width(view), height(view), u, v);
}

bool HostAccess::maskAdmits(int view, int x, int y) const {
    const std::vector<std::uint8_t>& mask = problem->masks[static_cast<std::size_t>(view)];
    if (mask.empty()) {
        return true;
    }
    if (x < 0 || y < 0 || x >= width(view) || y >= height(view)) {
        return false;
    }
    return mask[static_cast<std::size_t>(y * width(view) + x)] != 0;
}

bool HostAccess::sourceDepth(int view, int x, int y, float& depth) const {
    const std::vector<float>& map = problem->source_depths[static_cast<std::size_t>(view)];
    if (map.empty() || x < 0 || y < 0 || x >= width(view) || y >= height(view)) {
        return false;
    }
    depth = map[static_cast<std::size_t>(y * width(view) + x)];
    return true;
}

Vec3 HostAccess::storedRay(int x, int y) const {
    if (problem->rays.empty()) {
        return kernels::makeVec3(0.0F, 0.0F, 0.0F);
    }
    const int w = width(0);
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, height(0) - 1);
    const std::size_t i = 3 * static_cast<std::size_t>(x + y * w);
    return kernels::makeVec3(problem->rays[i], problem->rays[i + 1], problem->rays[i + 2]);
}

SplitLayout splitLayout(const KernelParams& p, std::uint32_t chunk_rows) {
    SplitLayout layout;
    layout.chunk_rows = chunk_rows;
    const std::uint32_t slots = static_cast<std::uint32_t>((p.width + 1) / 2) * chunk_rows;
    layout.stride = (slots + 15) / 16 * 16;
    layout.offset = (static_cast<std::uint32_t>(p.width * p.height) + 15) / 16 * 16;
    return layout;
}

DepthState emptyState(const KernelParams& p, const SplitLayout& layout) {
    const std::size_t pixels = static_cast<std::size_t>(p.width) * p.height;
    DepthState state;
    state.z.assign(pixels, 0.0F);
    state.n.assign(3 * pixels, 0.0F);
    state.c.assign(layout.stride > 0 ? layout.offset + static_cast<std::size_t>(layout.stride) * CUMVS_SPLIT_WORDS
                                     : pixels,
                   0.0F);
    return state;
}

std::vector<SplitDispatch> splitChunks(const KernelParams& p, const SplitLayout& layout, std::uint32_t color) {
    std::vector<SplitDispatch> chunks;
    for (std::uint32_t first = 0; first < static_cast<std::uint32_t>(p.height); first += layout.chunk_rows) {
        const std::uint32_t rows = std::min(layout.chunk_rows, static_cast<std::uint32_t>(p.height) - first);
        chunks.push_back({first, rows, color, layout.offset, layout.stride});
    }
    return chunks;
}

void cpuInitialize(const HostProblem& problem, DepthState& state) {
    const HostAccess access{&problem};
    for (int y = 0; y < problem.params.height; ++y) {
        for (int x = 0; x < problem.params.width; ++x) {
            kernels::initializePixel(access, problem.scene, problem.params, state.z.data(), state.n.data(), x, y);
        }
    }
}

void cpuInitialCost(const HostProblem& problem, DepthState& state) {
    const HostAccess access{&problem};
    const KernelParams& p = problem.params;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            state.c[static_cast<std::size_t>(x + y * p.width)] = kernels::initialCostPixel(
                access, problem.scene, p, state.z.data(), state.n.data(), x, y, p.geometric == 1);
        }
    }
}

void cpuPropagate(const HostProblem& problem, DepthState& state, int color) {
    const HostAccess access{&problem};
    const KernelParams& p = problem.params;
    for (int gy = 0; gy < p.height; ++gy) {
        for (int gx = 0; gx < (p.width + 1) / 2; ++gx) {
            int x = 0;
            int y = 0;
            if (kernels::checkerboardPixel(p, 0, static_cast<std::uint32_t>(p.height), static_cast<std::uint32_t>(color),
                                           gx, gy, x, y)) {
                kernels::propagatePixel(access, problem.scene, p, state.z.data(), state.n.data(), state.c.data(), x, y);
            }
        }
    }
}

namespace {

// Calls fn(x, y, scratch) for every pixel of a chunk.
template <typename Fn>
void forChunkPixels(const KernelParams& p, DepthState& state, std::uint32_t first_row, std::uint32_t rows,
                    std::uint32_t color, std::uint32_t offset, std::uint32_t stride, Fn&& fn) {
    for (int gy = 0; gy < static_cast<int>(rows); ++gy) {
        for (int gx = 0; gx < (p.width + 1) / 2; ++gx) {
            int x = 0;
            int y = 0;
            if (!kernels::checkerboardPixel(p, first_row, rows, color, gx, gy, x, y)) {
                continue;
            }
            kernels::BufferScratch s{state.c.data(), offset, stride, kernels::scratchEntry(p.width, gy, x)};
            fn(x, y, s);
        }
    }
}

}  // namespace

void cpuSplitPass(const HostProblem& problem, DepthState& state, const SplitDispatch& q, SplitPass pass) {
    const HostAccess access{&problem};
    const KernelParams& p = problem.params;
    const KernelScene& scene = problem.scene;
    forChunkPixels(p, state, q.first_row, q.rows, q.color, q.offset, q.stride, [&](int x, int y, auto& s) {
        switch (pass) {
            case SplitPass::PhotoPropagation:
                kernels::photoPropagationPixel(access, scene, p, state.z.data(), state.n.data(), state.c.data(), x, y,
                                               s);
                break;
            case SplitPass::GeometryPropagation: kernels::geometryPropagationPixel(access, scene, p, x, y, s); break;
            case SplitPass::PhotoRefinement: kernels::photoRefinementPixel(access, scene, p, x, y, s); break;
            case SplitPass::GeometryRefinement:
                kernels::geometryRefinementPixel(access, scene, p, x, y, s, state.z.data(), state.n.data(),
                                                 state.c.data());
                break;
        }
    });
}

void cpuNeighborPass(const HostProblem& problem, DepthState& state, const NeighborDispatch& q, NeighborPass pass) {
    const HostAccess access{&problem};
    const KernelParams& p = problem.params;
    const KernelScene& scene = problem.scene;
    const int phase = static_cast<int>(q.phase);
    const int j = static_cast<int>(q.source);
    forChunkPixels(p, state, q.first_row, q.rows, q.color, q.offset, q.stride, [&](int x, int y, auto& s) {
        switch (pass) {
            case NeighborPass::Prepare:
                kernels::neighborPreparePixel(access, scene, p, state.z.data(), state.n.data(), state.c.data(), x, y,
                                              phase, s);
                break;
            case NeighborPass::Photo: kernels::neighborPhotoPixel(access, scene, p, x, y, phase, j, s); break;
            case NeighborPass::Geometry: kernels::neighborGeometryPixel(access, scene, p, x, y, phase, j, s); break;
            case NeighborPass::Finish:
                kernels::neighborFinishPixel(access, scene, p, state.z.data(), state.n.data(), state.c.data(), x, y,
                                             phase, s);
                break;
        }
    });
}

namespace {

using Matrix = std::array<double, 9>;
using Vector = std::array<double, 3>;

Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix r{};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            for (int j = 0; j < 3; ++j) {
                r[3 * i + k] += a[3 * i + j] * b[3 * j + k];
            }
        }
    }
    return r;
}

Vector transform(const Matrix& a, const Vector& v) {
    return {a[0] * v[0] + a[1] * v[1] + a[2] * v[2], a[3] * v[0] + a[4] * v[1] + a[5] * v[2],
            a[6] * v[0] + a[7] * v[1] + a[8] * v[2]};
}

Matrix transpose(const Matrix& a) { return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]}; }

// Intrinsics with integer pixel centres, and their inverse.
Matrix intrinsics(const SceneCamera& c) {
    return {c.focal_px, 0.0, c.cx - 0.5, 0.0, c.focal_px, c.cy - 0.5, 0.0, 0.0, 1.0};
}
Matrix inverseIntrinsics(const SceneCamera& c) {
    return {1.0 / c.focal_px, 0.0, -(c.cx - 0.5) / c.focal_px, 0.0, 1.0 / c.focal_px, -(c.cy - 0.5) / c.focal_px,
            0.0, 0.0, 1.0};
}

kestrivan::test_support::SceneOptions sceneOptions(const ProblemOptions& options) {
    kestrivan::test_support::SceneOptions scene;
    scene.seed = 7;
    scene.cameras = options.views;
    scene.orbit_arc_degrees = 8.0 * (options.views - 1);
    scene.image_width = options.width;
    scene.image_height = options.height;
    scene.focal_px = 30.0 * options.width / 32.0;
    scene.texture_frequency = 1.5;
    scene.boxes = 1;
    return scene;
}

}  // namespace

std::vector<float> referenceDepths(const ProblemOptions& options) {
    const auto scene = kestrivan::test_support::makeSyntheticScene(sceneOptions(options));
    return kestrivan::test_support::renderView(scene, 0, 1).depth;
}

HostProblem syntheticProblem(const ProblemOptions& options) {
    const auto scene = kestrivan::test_support::makeSyntheticScene(sceneOptions(options));
    HostProblem problem;
    const int views = options.views;
    problem.gray.resize(static_cast<std::size_t>(views));
    problem.masks.resize(static_cast<std::size_t>(views));
    problem.source_depths.resize(static_cast<std::size_t>(views));
    KernelScene& ks = problem.scene;
    ks.native = options.native ? 1U : 0U;
    ks.patch_warp = options.patch_warp;
    ks.patch_checkerboard = options.patch_checkerboard;
    ks.seed = options.seed;
    const SceneCamera& ref = scene.cameras[0];
    for (int v = 0; v < views; ++v) {
        const SceneCamera& cam = scene.cameras[static_cast<std::size_t>(v)];
        const auto rendered = kestrivan::test_support::renderView(scene, v, 2);
        std::vector<std::uint8_t>& gray = problem.gray[static_cast<std::size_t>(v)];
        gray.resize(static_cast<std::size_t>(cam.width * cam.height));
        for (std::size_t i = 0; i < gray.size(); ++i) {
            const double value =
                0.299 * rendered.rgb[3 * i] + 0.587 * rendered.rgb[3 * i + 1] + 0.114 * rendered.rgb[3 * i + 2];
            gray[i] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
        }
        KernelCamera& record = ks.cameras[v];
        record = KernelCamera{};
        record.projection = 0;
        record.fx = static_cast<float>(cam.focal_px);
        record.fy = static_cast<float>(cam.focal_px);
        record.cx = static_cast<float>(cam.cx - 0.5);
        record.cy = static_cast<float>(cam.cy - 0.5);
        const auto w = static_cast<std::uint32_t>(cam.width);
        const auto h = static_cast<std::uint32_t>(cam.height);
        ks.images[v] = {0, w, h};
        if (v > 0) {
            if (options.geometric) {
                problem.source_depths[static_cast<std::size_t>(v)] = rendered.depth;
                ks.source_maps[v] = {1, w, h};
            }
            const Matrix rr = ref.camera_to_world;
            const Matrix rs = cam.camera_to_world;
            const Vector cr{ref.centre.x, ref.centre.y, ref.centre.z};
            const Vector cs{cam.centre.x, cam.centre.y, cam.centre.z};
            Matrix r21 = multiply(transpose(rs), rr);
            Vector t21 = transform(transpose(rs), Vector{cr[0] - cs[0], cr[1] - cs[1], cr[2] - cs[2]});
            Matrix r12 = multiply(transpose(rr), rs);
            Vector t12 = transform(transpose(rr), Vector{cs[0] - cr[0], cs[1] - cr[1], cs[2] - cr[2]});
            if (!options.native) {
                r21 = multiply(multiply(intrinsics(cam), r21), inverseIntrinsics(ref));
                t21 = transform(intrinsics(cam), t21);
                r12 = multiply(multiply(intrinsics(ref), r12), inverseIntrinsics(cam));
                t12 = transform(intrinsics(ref), t12);
            }
            const int s = v - 1;
            for (int k = 0; k < 9; ++k) {
                ks.r21[s][k] = static_cast<float>(r21[static_cast<std::size_t>(k)]);
                ks.r12[s][k] = static_cast<float>(r12[static_cast<std::size_t>(k)]);
            }
            for (int k = 0; k < 3; ++k) {
                ks.t21[s][k] = static_cast<float>(t21[static_cast<std::size_t>(k)]);
                ks.t12[s][k] = static_cast<float>(t12[static_cast<std::size_t>(k)]);
            }
        }
    }
    ks.inv_k[0] = static_cast<float>(1.0 / ref.focal_px);
    ks.inv_k[1] = static_cast<float>(1.0 / ref.focal_px);
    ks.inv_k[2] = static_cast<float>(-(ref.cx - 0.5) / ref.focal_px);
    ks.inv_k[3] = static_cast<float>(-(ref.cy - 0.5) / ref.focal_px);
    if (options.native && views >= 3) {
        // Native scenes reach their sources through the camera models: the
        // sources become fisheyes with distortion (their images stay the
        // pinhole renders, which only the photometric quality notices).
        ks.cameras[1].projection = 1;
        ks.cameras[1].k1 = 0.01F;
        ks.cameras[1].p1 = 0.001F;
        ks.cameras[2].projection = 2;
        ks.cameras[2].k2 = -0.002F;
        ks.cameras[2].b2 = 0.1F;
    }
    if (options.native) {
        problem.rays.resize(3 * static_cast<std::size_t>(ref.width * ref.height));
        for (int y = 0; y < ref.height; ++y) {
            for (int x = 0; x < ref.width; ++x) {
                const std::size_t i = 3 * static_cast<std::size_t>(x + y * ref.width);
                problem.rays[i] = static_cast<float>((x + 0.5 - ref.cx) / ref.focal_px);
                problem.rays[i + 1] = static_cast<float>((y + 0.5 - ref.cy) / ref.focal_px);
                problem.rays[i + 2] = 1.0F;
            }
        }
        ks.reference_rays = 1;
    }
    if (options.masks) {
        for (int v = 0; v < views; ++v) {
            std::vector<std::uint8_t>& mask = problem.masks[static_cast<std::size_t>(v)];
            mask.assign(problem.gray[static_cast<std::size_t>(v)].size(), 1);
            ks.masks[v] = {1, ks.images[v].width, ks.images[v].height};
        }
        // A block of the reference excluded, and pixels of it without rays.
        for (int y = 6; y < 12; ++y) {
            for (int x = 8; x < 14; ++x) {
                problem.masks[0][static_cast<std::size_t>(y * ref.width + x)] = 0;
                if (!problem.rays.empty()) {
                    const std::size_t i = 3 * static_cast<std::size_t>(x + y * ref.width);
                    problem.rays[i] = problem.rays[i + 1] = problem.rays[i + 2] = 0.0F;
                }
            }
        }
    }
    problem.params.width = ref.width;
    problem.params.height = ref.height;
    problem.params.views = views;
    problem.params.geometric = options.geometric ? 1 : 0;
    problem.params.depth_min = 2.0F;
    problem.params.depth_max = 14.0F;
    problem.params.use_existing = 0;
    return problem;
}

namespace {

namespace programs = avk2::programs;

avk2::KernelSource& program(const avk2::ProgramBinaries& binaries) {
    static std::map<const avk2::ProgramBinaries*, std::unique_ptr<avk2::KernelSource>> sources;
    auto& slot = sources[&binaries];
    if (!slot) {
        slot = std::make_unique<avk2::KernelSource>(binaries);
    }
    return *slot;
}

const std::array<const avk2::ProgramBinaries*, 4> kInitialCost = {
    &programs::program_020_initial_cost_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_0_comp,
    &programs::program_020_initial_cost_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_1_comp,
    &programs::program_020_initial_cost_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_0_comp,
    &programs::program_020_initial_cost_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_1_comp};
const std::array<const avk2::ProgramBinaries*, 4> kBlack = {
    &programs::program_030_propagate_black_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_0_comp,
    &programs::program_030_propagate_black_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_1_comp,
    &programs::program_030_propagate_black_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_0_comp,
    &programs::program_030_propagate_black_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_1_comp};
const std::array<const avk2::ProgramBinaries*, 4> kRed = {
    &programs::program_040_propagate_red_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_0_comp,
    &programs::program_040_propagate_red_CUMVS_NATIVE_0_CUMVS_GEOMETRIC_1_comp,
    &programs::program_040_propagate_red_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_0_comp,
    &programs::program_040_propagate_red_CUMVS_NATIVE_1_CUMVS_GEOMETRIC_1_comp};

gpu::WorkSize invocations(std::size_t n) { return gpu::WorkSize1DTo2D(64, n, 65535); }

internal::VulkanDepthPush pushOf(const HostProblem& problem, std::uint32_t capacity) {
    internal::VulkanDepthPush push = internal::defaultVulkanDepthPush(capacity);
    push.params = problem.params;
    push.native = problem.scene.native;
    push.masks = problem.masks[0].empty() && std::all_of(problem.masks.begin(), problem.masks.end(),
                                                         [](const auto& m) { return m.empty(); })
                     ? 0U
                     : 1U;
    push.seed = problem.scene.seed;
    push.patch_warp = problem.scene.patch_warp;
    push.patch_checkerboard = problem.scene.patch_checkerboard;
    return push;
}

}  // namespace

VulkanDepthRunner::VulkanDepthRunner(const HostProblem& problem, const SplitLayout& layout)
    : problem_(problem), layout_(layout) {
    const KernelParams& p = problem.params;
    const std::size_t pixels = static_cast<std::size_t>(p.width) * p.height;
    capacity_ = static_cast<std::uint32_t>((pixels + 15) / 16 * 16);
    const std::size_t views = static_cast<std::size_t>(p.views);
    const std::size_t packed = static_cast<std::size_t>(capacity_) * views;
    variant_ = static_cast<int>(2 * problem.scene.native) + p.geometric;

    // The Vulkan scene keeps its slot addresses 0: the programs read the
    // packed buffers instead.
    KernelScene scene = problem.scene;
    scene.reference_rays = 0;
    for (int v = 0; v < internal::kKernelMaximumViews; ++v) {
        scene.source_maps[v].handle = 0;
        scene.masks[v].handle = 0;
    }
    std::vector<std::uint32_t> words(sizeof(KernelScene) / 4);
    std::memcpy(words.data(), &scene, sizeof(KernelScene));
    scene_.resizeN(words.size());
    scene_.writeN(words.data(), words.size());

    std::vector<float> gray(packed, 0.0F);
    std::vector<float> depths(packed, 0.0F);
    const bool masked = pushOf(problem, capacity_).masks != 0;
    std::vector<std::uint32_t> masks(masked ? packed : 1, 1U);
    for (std::size_t v = 0; v < views; ++v) {
        for (std::size_t i = 0; i < problem.gray[v].size(); ++i) {
            gray[v * capacity_ + i] = static_cast<float>(static_cast<double>(problem.gray[v][i]) / 255.0);
            if (masked && !problem.masks[v].empty()) {
                masks[v * capacity_ + i] = problem.masks[v][i];
            }
        }
        for (std::size_t i = 0; i < problem.source_depths[v].size(); ++i) {
            depths[v * capacity_ + i] = problem.source_depths[v][i];
        }
    }
    gray_.resizeN(gray.size());
    gray_.writeN(gray.data(), gray.size());
    source_depths_.resizeN(depths.size());
    source_depths_.writeN(depths.data(), depths.size());
    masks_.resizeN(masks.size());
    masks_.writeN(masks.data(), masks.size());
    std::vector<float> rays = problem.rays;
    if (rays.empty()) {
        rays.assign(1, 0.0F);
    }
    rays_.resizeN(rays.size());
    rays_.writeN(rays.data(), rays.size());
    const DepthState empty = emptyState(p, layout);
    depth_.resizeN(empty.z.size());
    normals_.resizeN(empty.n.size());
    cost_.resizeN(empty.c.size());
    upload(empty);
}

void VulkanDepthRunner::upload(const DepthState& state) {
    depth_.writeN(state.z.data(), state.z.size());
    normals_.writeN(state.n.data(), state.n.size());
    cost_.writeN(state.c.data(), state.c.size());
}

DepthState VulkanDepthRunner::download() const {
    gpu::Context().vk()->flushPendingLaunches();
    DepthState state;
    state.z.resize(depth_.number());
    state.n.resize(normals_.number());
    state.c.resize(cost_.number());
    depth_.readN(state.z.data(), state.z.size());
    normals_.readN(state.n.data(), state.n.size());
    cost_.readN(state.c.data(), state.c.size());
    return state;
}

void VulkanDepthRunner::initialize() {
    const KernelParams& p = problem_.params;
    program(programs::program_010_initialize_comp)
        .exec(avk2::PushConstant(pushOf(problem_, capacity_)),
              invocations(static_cast<std::size_t>(p.width) * p.height), scene_, rays_, depth_, normals_);
}

namespace {

// Binds a variant program's buffers in its binding order.
void execVariant(avk2::KernelSource& source, const avk2::PushConstant& push, const gpu::WorkSize& ws, int variant,
                 const gpu::shared_device_buffer& scene, const gpu::shared_device_buffer& gray,
                 const gpu::shared_device_buffer& src, const gpu::shared_device_buffer& masks,
                 const gpu::shared_device_buffer& rays, const gpu::shared_device_buffer& depth,
                 const gpu::shared_device_buffer& normals, const gpu::shared_device_buffer& cost) {
    switch (variant) {
        case 0: source.exec(push, ws, scene, gray, masks, depth, normals, cost); break;
        case 1: source.exec(push, ws, scene, gray, src, masks, depth, normals, cost); break;
        case 2: source.exec(push, ws, scene, gray, masks, rays, depth, normals, cost); break;
        default: source.exec(push, ws, scene, gray, src, masks, rays, depth, normals, cost); break;
    }
}

}  // namespace

void VulkanDepthRunner::initialCost() {
    const KernelParams& p = problem_.params;
    execVariant(program(*kInitialCost.at(static_cast<std::size_t>(variant_))),
                avk2::PushConstant(pushOf(problem_, capacity_)),
                invocations(static_cast<std::size_t>(p.width) * p.height), variant_, scene_, gray_, source_depths_,
                masks_, rays_, depth_, normals_, cost_);
}

void VulkanDepthRunner::propagate(int color) {
    const KernelParams& p = problem_.params;
    const auto& family = color == 0 ? kBlack : kRed;
    execVariant(program(*family.at(static_cast<std::size_t>(variant_))), avk2::PushConstant(pushOf(problem_, capacity_)),
                invocations(static_cast<std::size_t>((p.width + 1) / 2) * p.height), variant_, scene_, gray_,
                source_depths_, masks_, rays_, depth_, normals_, cost_);
}

void VulkanDepthRunner::splitPass(const SplitDispatch& q, SplitPass pass) {
    const internal::VulkanSplitPush block{pushOf(problem_, capacity_), q};
    const avk2::PushConstant push(block);
    const gpu::WorkSize ws = invocations(static_cast<std::size_t>((problem_.params.width + 1) / 2) * q.rows);
    switch (pass) {
        case SplitPass::PhotoPropagation:
            program(programs::program_050_photo_propagation_comp)
                .exec(push, ws, scene_, gray_, masks_, rays_, cost_, depth_, normals_);
            break;
        case SplitPass::GeometryPropagation:
            program(programs::program_060_geometry_propagation_comp)
                .exec(push, ws, scene_, source_depths_, masks_, rays_, cost_);
            break;
        case SplitPass::PhotoRefinement:
            program(programs::program_070_photo_refinement_comp).exec(push, ws, scene_, gray_, masks_, rays_, cost_);
            break;
        case SplitPass::GeometryRefinement:
            program(programs::program_080_geometry_refinement_comp)
                .exec(push, ws, scene_, source_depths_, masks_, rays_, cost_, depth_, normals_);
            break;
    }
}

void VulkanDepthRunner::neighborPass(const NeighborDispatch& q, NeighborPass pass) {
    const internal::VulkanNeighborPush block{pushOf(problem_, capacity_), q};
    const avk2::PushConstant push(block);
    const gpu::WorkSize ws = invocations(static_cast<std::size_t>((problem_.params.width + 1) / 2) * q.rows);
    switch (pass) {
        case NeighborPass::Prepare:
            program(programs::program_090_neighbor_prepare_comp).exec(push, ws, scene_, rays_, cost_, depth_, normals_);
            break;
        case NeighborPass::Photo:
            program(programs::program_100_neighbor_photo_comp).exec(push, ws, scene_, gray_, masks_, rays_, cost_);
            break;
        case NeighborPass::Geometry:
            program(programs::program_110_neighbor_geometry_comp)
                .exec(push, ws, scene_, source_depths_, masks_, rays_, cost_);
            break;
        case NeighborPass::Finish:
            program(programs::program_120_neighbor_finish_comp).exec(push, ws, scene_, rays_, cost_, depth_, normals_);
            break;
    }
}

double agreeingFraction(const std::vector<float>& a, const std::vector<float>& b, std::size_t pixels,
                        std::size_t per_pixel, float tolerance) {
    std::size_t agreeing = 0;
    for (std::size_t p = 0; p < pixels; ++p) {
        bool same = true;
        for (std::size_t k = 0; k < per_pixel; ++k) {
            const float x = a[p * per_pixel + k];
            const float y = b[p * per_pixel + k];
            same = same && (x == y || std::fabs(x - y) <= tolerance * std::max(1.0F, std::fabs(x)));
        }
        agreeing += same ? 1 : 0;
    }
    return pixels == 0 ? 1.0 : static_cast<double>(agreeing) / static_cast<double>(pixels);
}

}  // namespace cumvs_test
