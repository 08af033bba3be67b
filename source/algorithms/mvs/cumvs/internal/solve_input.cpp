#include "algorithms/mvs/cumvs/internal/solve_input.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::cumvs {

std::optional<BearingCache> buildBearingCache(std::span<const DepthLevel> levels, std::stop_token stop,
                                              const std::function<void(std::string_view)>& log) {
    BearingCache cache(levels.size());
    for (std::size_t l = 0; l < levels.size(); ++l) {
        cache[l].resize(levels[l].views.size());
        for (std::size_t v = 0; v < levels[l].views.size(); ++v) {
            const DepthView& view = levels[l].views[v];
            const std::uint32_t width = view.camera.width;
            const std::uint32_t height = view.camera.height;
            std::vector<float>& rays = cache[l][v];
            rays.assign(3 * static_cast<std::size_t>(width) * height, 0.0F);
            const depth_maps::DepthRasterInverse inverse(view.camera);
            std::size_t excluded = 0;
            std::size_t rear = 0;
            for (std::uint32_t y = 0; y < height; ++y) {
                if (stop.stop_requested()) {
                    return std::nullopt;
                }
                for (std::uint32_t x = 0; x < width; ++x) {
                    const std::size_t p = x + static_cast<std::size_t>(y) * width;
                    if (!view.valid.empty() && view.valid[p] == 0) {
                        ++excluded;
                        continue;
                    }
                    const std::optional<std::array<double, 3>> point = inverse.point(depth_maps::depthPixelCenter(x, y), 1.0);
                    RASSERT(point.has_value(), view.image_id, x, y,
                            "native raster contains non-invertible calibration; no pinhole fallback");
                    rear += (*point)[2] <= 0.0 ? 1 : 0;
                    for (int k = 0; k < 3; ++k) {
                        rays[3 * p + static_cast<std::size_t>(k)] = static_cast<float>((*point)[static_cast<std::size_t>(k)]);
                    }
                }
            }
            if (log) {
                log("stage=native_bearing_cache image=" + view.image_id + " level=" + std::to_string(l) +
                    " pixels=" + std::to_string(static_cast<std::size_t>(width) * height) +
                    " excluded=" + std::to_string(excluded) + " rear_rays=" + std::to_string(rear) +
                    " inverse_failures=0");
            }
        }
    }
    return cache;
}

namespace internal {
namespace {

using Matrix = Eigen::Matrix3d;
using Vector = Eigen::Vector3d;

Matrix rotationOf(const DepthView& view) {
    Matrix r;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            r(i, k) = view.camera_to_world[static_cast<std::size_t>(3 * i + k)];
        }
    }
    return r;
}

Vector centerOf(const DepthView& view) { return {view.center[0], view.center[1], view.center[2]}; }

// Intrinsics with pixel centres at integer coordinates.
Matrix intrinsicsOf(const DepthView& view) {
    const depth_maps::DepthRasterCamera& c = view.camera;
    Matrix k;
    k << c.fx, 0.0, c.cx - 0.5, 0.0, c.fy, c.cy - 0.5, 0.0, 0.0, 1.0;
    return k;
}

// Full inverse by cofactors (no pivoting decisions in the ABI values).
Matrix inverseByCofactors(const Matrix& m) {
    Matrix cof;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            const int i1 = (i + 1) % 3;
            const int i2 = (i + 2) % 3;
            const int k1 = (k + 1) % 3;
            const int k2 = (k + 2) % 3;
            cof(i, k) = m(i1, k1) * m(i2, k2) - m(i1, k2) * m(i2, k1);
        }
    }
    const double det = m.row(0).dot(cof.row(0));
    return cof.transpose() / det;
}

KernelCamera cameraRecord(const depth_maps::DepthRasterCamera& c) {
    const auto to_float = [](double coefficient) {
        const float value = static_cast<float>(coefficient);
        RASSERT(std::isfinite(value), "native calibration cannot fit float ABI");
        return value;
    };
    KernelCamera record{};
    record.projection = static_cast<std::uint32_t>(c.projection);
    record.fx = to_float(c.fx);
    record.fy = to_float(c.fy);
    record.cx = to_float(c.cx - 0.5);
    record.cy = to_float(c.cy - 0.5);
    record.b2 = to_float(c.b2);
    record.k1 = to_float(c.k1);
    record.k2 = to_float(c.k2);
    record.k3 = to_float(c.k3);
    record.k4 = to_float(c.k4);
    record.p1 = to_float(c.p1);
    record.p2 = to_float(c.p2);
    record.p3 = to_float(c.p3);
    record.p4 = to_float(c.p4);
    return record;
}

}  // namespace

SolveInput prepare(const DepthLevel& level, const DepthProblem& problem, const DepthEstimatorOptions& options,
                   std::uint32_t pass, const std::vector<DepthMap>& maps, std::span<const float> reference_rays,
                   const DepthMap* existing) {
    const std::size_t ref = problem.reference;
    RASSERT(ref < level.views.size() && maps.size() == level.views.size(), ref, level.views.size(), maps.size());
    SolveInput prepared{};
    prepared.scene = KernelScene{};
    prepared.params = KernelParams{};
    const DepthView& reference = level.views[ref];
    const bool native = !reference_rays.empty();

    prepared.params.width = static_cast<std::int32_t>(reference.camera.width);
    prepared.params.height = static_cast<std::int32_t>(reference.camera.height);
    prepared.params.views = static_cast<std::int32_t>(problem.sources.size() + 1);
    prepared.params.geometric = pass > 0 ? 1 : 0;
    prepared.params.depth_min = problem.minimum_depth;
    prepared.params.depth_max = problem.maximum_depth;
    prepared.params.use_existing = 0;

    prepared.scene.seed = options.seed;
    prepared.scene.patch_checkerboard = options.patch_checkerboard ? 1U : 0U;
    prepared.scene.patch_warp = options.patch_warp == PatchWarp::AffineThreeAnchor ? 1U : 0U;
    prepared.scene.native = native ? 1U : 0U;
    prepared.scene.reference_rays = 0;
    prepared.reference_rays = reference_rays;
    prepared.existing = existing;

    prepared.scene.cameras[0] = cameraRecord(reference.camera);
    prepared.views.push_back(&reference);
    prepared.source_maps.push_back(&maps[ref]);

    const depth_maps::DepthRasterCamera& rc = reference.camera;
    prepared.scene.inv_k[0] = static_cast<float>(1.0 / rc.fx);
    prepared.scene.inv_k[1] = static_cast<float>(1.0 / rc.fy);
    prepared.scene.inv_k[2] = static_cast<float>(-(rc.cx - 0.5) / rc.fx);
    prepared.scene.inv_k[3] = static_cast<float>(-(rc.cy - 0.5) / rc.fy);
    RASSERT(prepared.scene.inv_k[0] > 0 && prepared.scene.inv_k[1] > 0 && std::all_of(std::begin(prepared.scene.inv_k), std::end(prepared.scene.inv_k), [](float x) { return std::isfinite(x); }),
            ref, "inverse calibration not representable in kernel float ABI");
    RASSERT(problem.sources.size() <= kMaximumSourceViews, problem.sources.size());

    const Matrix rr = rotationOf(reference);
    const Vector cr = centerOf(reference);
    const Matrix kr = intrinsicsOf(reference);
    const Matrix kr_inverse = inverseByCofactors(kr);
    for (std::size_t i = 0; i < problem.sources.size(); ++i) {
        const std::size_t s = problem.sources[i];
        RASSERT(s < level.views.size(), s, level.views.size());
        const DepthView& source = level.views[s];
        prepared.views.push_back(&source);
        prepared.source_maps.push_back(&maps[s]);
        prepared.scene.cameras[i + 1] = cameraRecord(source.camera);

        const Matrix rs = rotationOf(source);
        const Vector cs = centerOf(source);
        Matrix r21 = rs.transpose() * rr;
        Vector t21 = rs.transpose() * (cr - cs);
        Matrix r12 = rr.transpose() * rs;
        Vector t12 = rr.transpose() * (cs - cr);
        if (!native) {
            const Matrix ks = intrinsicsOf(source);
            r21 = ks * r21 * kr_inverse;
            t21 = ks * t21;
            r12 = kr * r12 * inverseByCofactors(ks);
            t12 = kr * t12;
        }
        for (int k = 0; k < 9; ++k) {
            prepared.scene.r21[i][k] = static_cast<float>(r21(k / 3, k % 3));
            prepared.scene.r12[i][k] = static_cast<float>(r12(k / 3, k % 3));
            RASSERT(std::isfinite(prepared.scene.r21[i][k]) && std::isfinite(prepared.scene.r12[i][k]), ref, s, k,
                    "unrepresentable homography matrix");
        }
        for (int k = 0; k < 3; ++k) {
            prepared.scene.t21[i][k] = static_cast<float>(t21(k));
            prepared.scene.t12[i][k] = static_cast<float>(t12(k));
            RASSERT(std::isfinite(prepared.scene.t21[i][k]) && std::isfinite(prepared.scene.t12[i][k]), ref, s, k,
                    "unrepresentable homography translation");
        }
    }
    return prepared;
}

}  // namespace internal
}  // namespace kestrivan::algorithms::mvs::cumvs
