#include "algorithms/mvs/cumvs/depth_memory_plan.h"

#include <Eigen/Core>
#include <Eigen/LU>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/rassert/rassert.h"

// A check whose printed condition names the kernel scene record that the
// code here knows only by its size.
#define KESTRIVAN_MVS_CHECK_TEXT(text, cond, ...)                                                                 \
    KESTRIVAN_RASSERT_CHECK_(::kestrivan::base::rassert::detail::compileTimeSiteCode(                            \
                                 __FILE__, static_cast<std::int32_t>(__LINE__), text),                           \
                             cond, text __VA_OPT__(, ) __VA_ARGS__)

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

using Matrix = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
using Vector = Eigen::Matrix<double, 3, 1>;

constexpr std::size_t roundUpTo16(std::size_t value) {
    return (value + 15U) / 16U * 16U;
}

void checkOptions(const DepthEstimatorOptions& options) {
    RASSERT(options.backend == DepthBackend::Cuda || options.backend == DepthBackend::Vulkan, "unknown MVS backend");
    RASSERT(options.patch_warp == PatchWarp::Legacy || options.patch_warp == PatchWarp::AffineThreeAnchor,
            "invalid MVS patch warp policy");
    RASSERT(options.kernel_schedule == DepthKernelSchedule::Monolithic ||
                options.kernel_schedule == DepthKernelSchedule::SplitPhotoGeometry ||
                options.kernel_schedule == DepthKernelSchedule::SplitSingleSource,
            "invalid MVS kernel schedule");
    RASSERT(options.device >= 0 && options.geometric_passes < std::numeric_limits<unsigned>::max(), options.device,
            options.geometric_passes);
}

// A fisheye view must back-project its corners and centre (those its mask
// admits): a raster whose calibration cannot invert there cannot give the
// solve its per-pixel rays.
void checkNativeProbes(const DepthView& v) {
    const depth_maps::DepthRasterCamera& c = v.camera;
    const depth_maps::DepthRasterInverse inverse(c);
    const std::uint32_t probes[5][2] = {
        {0, 0}, {c.width - 1, 0}, {0, c.height - 1}, {c.width - 1, c.height - 1}, {c.width / 2, c.height / 2}};
    for (const auto& probe : probes) {
        const std::uint32_t x = probe[0];
        const std::uint32_t y = probe[1];
        if (!v.valid.empty() && v.valid[static_cast<std::size_t>(y) * c.width + x] == 0) {
            continue;
        }
        RASSERT(inverse.point(depth_maps::depthPixelCenter(x,y),1.).has_value(), v.image_id, x, y,
                "native admitted probe is not invertible");
    }
}

}  // namespace

std::size_t multiply(std::size_t a, std::size_t b) {
    RASSERT(b == 0 || a <= std::numeric_limits<std::size_t>::max() / b, a, b, "MVS capacity overflow");
    return a * b;
}

DepthMemoryPlan planDepthMemory(std::span<const DepthLevel> levels,
                                std::span<const DepthProblem> problems,
                                const DepthEstimatorOptions& options) {
    RASSERT(!levels.empty() && !problems.empty() && levels.front().views.size() >= 2, levels.size(),
            problems.size());
    checkOptions(options);

    const std::size_t nv = levels.front().views.size();
    DepthMemoryPlan plan{};
    bool native = false;
    bool masks = false;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        const DepthLevel& level = levels[l];
        RASSERT(level.views.size() == nv, level.views.size(), nv);
        for (std::size_t i = 0; i < nv; ++i) {
            const DepthView& v = level.views[i];
            const depth_maps::DepthRasterCamera& c = v.camera;
            if (l > 0) {
                const depth_maps::DepthRasterCamera& previous = levels[l - 1].views[i].camera;
                RASSERT(c.width >= previous.width && c.height >= previous.height, i, l,
                        "feature pyramid must be coarse-to-fine");
            }
            RASSERT(depth_maps::validDepthRasterCamera(c) &&
                        (c.projection != sfm::CentralCameraProjection::Frame ||
                         (c.b2 == 0 && c.k1 == 0 && c.k2 == 0 && c.k3 == 0 && c.k4 == 0 && c.p1 == 0 && c.p2 == 0 &&
                          c.p3 == 0 && c.p4 == 0)),
                    v.image_id, "MVS requires undistorted Frame or calibrated native fisheye with matching depth semantics");
            const std::size_t n = multiply(c.width, c.height);
            RASSERT(v.valid.empty()||v.valid.size()==n, v.image_id, v.valid.size(), n);
            RASSERT(n <= static_cast<std::size_t>(std::numeric_limits<int>::max()) && v.gray.size() == n &&
                        c.width < static_cast<unsigned>(std::numeric_limits<int>::max()),
                    n, v.gray.size());
            if (c.projection != sfm::CentralCameraProjection::Frame) {
                checkNativeProbes(v);
                native = true;
            }
            if (!v.valid.empty()) {
                masks = true;
            }
            const DepthView& first = levels.front().views[i];
            const Eigen::Map<const Matrix> rotation(v.camera_to_world.data());
            const Eigen::Map<const Vector> center(v.center.data());
            RASSERT(rotation.allFinite() && center.allFinite() && (rotation.transpose()*rotation-Matrix::Identity()).norm() < 1e-6 && std::abs(rotation.determinant()-1) < 1e-6 && first.image_id == v.image_id && first.camera_to_world == v.camera_to_world && first.center == v.center && first.camera.projection == c.projection && first.camera.depth_semantics == c.depth_semantics,
                    i, v.image_id, "invalid pose or pyramid identity");
            plan.maximum_width = std::max<std::uint64_t>(plan.maximum_width, c.width);
            plan.maximum_height = std::max<std::uint64_t>(plan.maximum_height, c.height);
            plan.maximum_pixels = std::max<std::uint64_t>(plan.maximum_pixels, n);
        }
    }

    std::vector<bool> is_reference(nv, false);
    for (const DepthProblem& p : problems) {
        RASSERT(p.reference < nv && !p.sources.empty() && p.sources.size() <= kMaximumSourceViews, p.reference,
                p.sources.size(), nv);
        RASSERT(!is_reference[p.reference] && std::isfinite(p.minimum_depth) && std::isfinite(p.maximum_depth) &&
                    p.minimum_depth > 0 && p.maximum_depth >= p.minimum_depth,
                p.reference, p.minimum_depth, p.maximum_depth);
        is_reference[p.reference] = true;
        std::vector<bool> used(nv, false);
        for (const std::size_t source : p.sources) {
            RASSERT(source < nv && source != p.reference, source, nv);
            RASSERT(!used[source], source, "duplicate source");
            used[source] = true;
        }
        plan.maximum_views_per_problem =
            std::max<std::uint64_t>(plan.maximum_views_per_problem, p.sources.size() + 1);
    }
    if (options.geometric_passes > 0) {
        // The geometric passes read every source's own depth map.
        for (const DepthProblem& p : problems) {
            for (const std::size_t s : p.sources) {
                RASSERT(is_reference[s], s, "geometry needs every source map");
            }
        }
    }

    const std::size_t V = plan.maximum_views_per_problem;
    const std::size_t P = plan.maximum_pixels;
    plan.reference_ray_elements = native ? multiply(3, P) : 0;
    plan.mask_elements = masks ? multiply(P, V) : 0;

    // CUDA: per pixel 4 bytes per view (gray copies and source depths), one
    // mask byte per view, and the reference's own float maps (21 bytes, 33
    // with the ray cache of a fisheye); then the scene block.
    const std::size_t w = 4 * V + (masks ? V : 0) + (native ? 33 : 21);
    const std::size_t payload = multiply(P, w);
    KESTRIVAN_MVS_CHECK_TEXT("payload <= std::numeric_limits<std::size_t>::max() - sizeof(internal::KernelScene)",
                             payload <= std::numeric_limits<std::size_t>::max() - kKernelSceneBytes, payload);
    plan.buffer_payload_bytes = payload + kKernelSceneBytes;
    plan.image_payload_bytes = multiply(multiply(plan.maximum_width, plan.maximum_height), V);

    if (options.backend == DepthBackend::Vulkan) {
        // Vulkan packs every view's pixels at one 16-aligned stride in 32-bit
        // words (8 bytes per slot, 12 with masks), addressed by 32-bit
        // indices; images live in those buffers, not in device images.
        plan.vulkan_pixel_stride = roundUpTo16(P);
        const std::size_t all = multiply(plan.vulkan_pixel_stride, V);
        RASSERT(all<=std::numeric_limits<std::uint32_t>::max(), all);
        const std::size_t floats = multiply(P, native ? 32 : 20);
        const std::size_t packed = multiply(all, masks ? 12 : 8);
        KESTRIVAN_MVS_CHECK_TEXT(
            "floats<=std::numeric_limits<std::size_t>::max()-packed-sizeof(internal::KernelScene)-8",
            floats <= std::numeric_limits<std::size_t>::max() - packed - kKernelSceneBytes - 8, floats, packed);
        plan.image_payload_bytes = 0;
        plan.buffer_payload_bytes = packed + floats + (native ? 0 : 8) + kKernelSceneBytes;
    }

    plan.kernel_schedule = options.kernel_schedule;
    if (options.kernel_schedule != DepthKernelSchedule::Monolithic) {
        const std::size_t rows = options.split_chunk_rows != 0 && options.split_chunk_rows < plan.maximum_height
                                     ? options.split_chunk_rows
                                     : plan.maximum_height;
        plan.split_chunk_rows = rows;
        plan.split_stride = roundUpTo16(multiply((plan.maximum_width + 1) / 2, rows));
        plan.split_offset = roundUpTo16(P);
        plan.split_scratch_words = multiply(plan.split_stride, kSplitWordsPerPixel);
        RASSERT(plan.split_scratch_words <= std::numeric_limits<std::uint32_t>::max() - plan.split_offset,
                plan.split_scratch_words, plan.split_offset);
        const std::size_t extra = (plan.split_offset + plan.split_scratch_words - P) * 4;
        RASSERT(plan.buffer_payload_bytes <= std::numeric_limits<std::size_t>::max() - extra,
                plan.buffer_payload_bytes, extra);
        plan.buffer_payload_bytes += extra;
    }

    // Every stage gate of the run must be countable.
    multiply(multiply(multiply(levels.size(), problems.size()), std::size_t{options.geometric_passes} + 1),
             2 * std::size_t{options.pm_iterations} + 2);
    return plan;
}

}  // namespace kestrivan::algorithms::mvs::cumvs
