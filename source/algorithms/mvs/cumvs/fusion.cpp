#include "algorithms/mvs/cumvs/fusion.h"

#include <Eigen/LU>
#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

using depth_maps::DepthSemantics;

// Pixels between two looks at the stop token (and progress reports).
constexpr std::uint64_t kPollPixels = 4096;

float halfToFloat(std::uint16_t bits) {
    const std::uint32_t sign = (bits & 0x8000U) != 0 ? 1U : 0U;
    const std::uint32_t exponent = (bits >> 10) & 0x1FU;
    const std::uint32_t mantissa = bits & 0x3FFU;
    if (exponent == 0) {
        // Zero or subnormal: mantissa x 2^-24, exact in single precision.
        const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
        return sign != 0 ? -magnitude : magnitude;
    }
    std::uint32_t single = sign << 31;
    if (exponent == 0x1FU) {
        single |= 0x7F800000U | (mantissa << 13);  // infinity or NaN
    } else {
        single |= ((exponent + 112U) << 23) | (mantissa << 13);
    }
    float value = 0.0F;
    std::memcpy(&value, &single, sizeof(value));
    return value;
}

Eigen::Vector3f pixelNormal(const FusionView& v, std::uint64_t p) {
    if (!v.normals.empty()) {
        return v.normals[p];
    }
    const auto& h = v.half_normals[p];
    return {halfToFloat(h[0]), halfToFloat(h[1]), halfToFloat(h[2])};
}

bool admitted(const FusionView& v, std::uint64_t p) {
    return v.valid.empty() || v.valid[p] != 0;
}

std::string formatLine(const auto&... parts) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    (text << ... << parts);
    return text.str();
}

void emitLog(const FusionCallbacks& callbacks, const std::string& line) {
    if (callbacks.log) {
        callbacks.log(line);
    }
}

// Projection through one view. Undistorted frame cameras take a matrix path
// with integer coordinates at pixel centres (principal point less 0.5);
// every other camera goes through the raster camera's own model.
class FusionCamera {
public:
    explicit FusionCamera(const FusionView& view) : view_(&view), inverse_(view.camera) {
        const depth_maps::DepthRasterCamera& c = view.camera;
        pinhole_ = c.projection == sfm::CentralCameraProjection::Frame && c.b2 == 0 && c.k1 == 0 && c.k2 == 0 &&
                   c.k3 == 0 && c.k4 == 0 && c.p1 == 0 && c.p2 == 0 && c.p3 == 0 && c.p4 == 0;
        Eigen::Matrix3f k = Eigen::Matrix3f::Zero();
        k(0, 0) = static_cast<float>(c.fx);
        k(1, 1) = static_cast<float>(c.fy);
        k(0, 2) = static_cast<float>(c.cx - 0.5);
        k(1, 2) = static_cast<float>(c.cy - 0.5);
        k(2, 2) = 1.0F;
        // K^-1 as adjugate / determinant, in float.
        Eigen::Matrix3f adjugate;
        adjugate(0, 0) = k(1, 1) * k(2, 2) - k(1, 2) * k(2, 1);
        adjugate(0, 1) = k(0, 2) * k(2, 1) - k(0, 1) * k(2, 2);
        adjugate(0, 2) = k(0, 1) * k(1, 2) - k(0, 2) * k(1, 1);
        adjugate(1, 0) = k(1, 2) * k(2, 0) - k(1, 0) * k(2, 2);
        adjugate(1, 1) = k(0, 0) * k(2, 2) - k(0, 2) * k(2, 0);
        adjugate(1, 2) = k(0, 2) * k(1, 0) - k(0, 0) * k(1, 2);
        adjugate(2, 0) = k(1, 0) * k(2, 1) - k(1, 1) * k(2, 0);
        adjugate(2, 1) = k(0, 1) * k(2, 0) - k(0, 0) * k(2, 1);
        adjugate(2, 2) = k(0, 0) * k(1, 1) - k(0, 1) * k(1, 0);
        const float determinant = k(0, 0) * adjugate(0, 0) + k(0, 1) * adjugate(1, 0) + k(0, 2) * adjugate(2, 0);
        const Eigen::Matrix3f inverse = adjugate / determinant;
        pixel_to_world_ = view.camera_to_world * inverse;
        world_to_pixel_ = k * view.camera_to_world.transpose();
        world_to_pixel_translation_ = -(world_to_pixel_ * view.center);
    }

    bool pinhole() const { return pinhole_; }

    std::optional<Eigen::Vector3f> unproject(std::uint64_t x, std::uint64_t y, float d) const {
        Eigen::Vector3f world;
        if (pinhole_) {
            const float fx = static_cast<float>(x);
            const float fy = static_cast<float>(y);
            world = pixel_to_world_ * Eigen::Vector3f(fx * d, fy * d, d) + view_->center;
        } else {
            const auto local = inverse_.point({static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5},
                                              static_cast<double>(d));
            if (!local) {
                return std::nullopt;
            }
            const Eigen::Vector3f p(static_cast<float>((*local)[0]), static_cast<float>((*local)[1]),
                                    static_cast<float>((*local)[2]));
            world = view_->camera_to_world * p + view_->center;
        }
        if (!world.allFinite()) {
            return std::nullopt;
        }
        return world;
    }

    // (u, v, depth) with integer coordinates at pixel centres.
    std::optional<Eigen::Vector3f> project(const Eigen::Vector3f& world) const {
        if (pinhole_) {
            const Eigen::Vector3f q = world_to_pixel_ * world + world_to_pixel_translation_;
            if (!std::isfinite(q.x()) || !std::isfinite(q.y()) || !std::isfinite(q.z()) || !(q.z() > 0.0F)) {
                return std::nullopt;
            }
            const float u = q.x() / q.z();
            const float v = q.y() / q.z();
            if (!std::isfinite(u) || !std::isfinite(v)) {
                return std::nullopt;
            }
            return Eigen::Vector3f(u, v, q.z());
        }
        const Eigen::Vector3f p = view_->camera_to_world.transpose() * (world - view_->center);
        const auto pixel = depth_maps::projectDepthRasterPoint(
            view_->camera, {static_cast<double>(p.x()), static_cast<double>(p.y()), static_cast<double>(p.z())});
        if (!pixel) {
            return std::nullopt;
        }
        const float depth = view_->camera.depth_semantics == DepthSemantics::ZDepth
                                ? p.z()
                                : std::sqrt(p.z() * p.z() + p.y() * p.y() + p.x() * p.x());
        const Eigen::Vector3f result(static_cast<float>(pixel->x - 0.5), static_cast<float>(pixel->y - 0.5), depth);
        if (!result.allFinite() || !(depth > 0.0F)) {
            return std::nullopt;
        }
        return result;
    }

private:
    const FusionView* view_;
    depth_maps::DepthRasterInverse inverse_;
    bool pinhole_ = false;
    Eigen::Matrix3f pixel_to_world_;
    Eigen::Matrix3f world_to_pixel_;
    Eigen::Vector3f world_to_pixel_translation_;
};

struct Limits {
    float relative_depth = 0.0F;
    float reprojection_squared = 0.0F;
    float cosine = 0.0F;
};

Limits limitsOf(const FusionOptions& options) {
    return {options.maximum_relative_depth_error,
            options.maximum_reprojection_error_pixels * options.maximum_reprojection_error_pixels,
            std::cos(0.017453292F * options.maximum_normal_angle_degrees)};
}

// The shared state of one call: the views, a camera per view (null where
// the view may not be used) and the thresholds.
struct Scene {
    std::span<const FusionView> views;
    std::vector<const FusionCamera*> cameras;
    Limits limits;
};

struct Relation {
    std::uint64_t view = 0;
    std::uint64_t pixel = 0;
};

// One reference pixel against the problem's sources, in listed order; the
// two fusion forms differ only in how availability is read and in the texts
// of their checks. Returns the point when enough sources support it, with
// the supporting pixels in `relations`.
template <bool kStreaming, typename Available>
std::optional<FusedPoint> fuseCandidate(const Scene& scene,
                                        const FusionProblem& problem,
                                        std::uint64_t t,
                                        FusionReferenceStats& stats,
                                        std::vector<Relation>& relations,
                                        const Available& available) {
    const std::uint64_t reference = problem.reference;
    const FusionView& rv = scene.views[reference];
    const FusionCamera& rc = *scene.cameras[reference];
    const std::uint64_t width = rv.camera.width;
    const std::uint64_t x = t % width;
    const std::uint64_t y = t / width;
    const float depth = rv.depth[t];

    const std::optional<Eigen::Vector3f> world = rc.unproject(x, y, depth);
    if constexpr (kStreaming) {
        RASSERT(world.has_value(), reference, t);
    } else {
        RASSERT(world.has_value(), reference, t, "invalid admitted unprojection");
    }
    const Eigen::Vector3f normal = rv.camera_to_world * pixelNormal(rv, t);
    Eigen::Vector3f sum_x = *world;
    Eigen::Vector3f sum_n = normal;
    const auto& colour = rv.rgb[t];
    Eigen::Vector3f sum_c(static_cast<float>(colour[0]), static_cast<float>(colour[1]), static_cast<float>(colour[2]));
    relations.clear();

    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    for (const std::uint64_t s : problem.sources) {
        const FusionView& sv = scene.views[s];
        if (sv.depth.empty()) {
            continue;
        }
        const FusionCamera& sc = *scene.cameras[s];
        const std::optional<Eigen::Vector3f> projected = sc.project(*world);
        if (!projected) {
            ++stats.projection_rejected;
            continue;
        }
        // Round to nearest, ties to even (the mode checked on entry); -0.5
        // gives -0 and so column 0.
        const float i = std::nearbyint(projected->x());
        const float j = std::nearbyint(projected->y());
        if (i < 0.0F || j < 0.0F || static_cast<double>(i) >= static_cast<double>(sv.camera.width) ||
            static_cast<double>(j) >= static_cast<double>(sv.camera.height)) {
            ++stats.projection_rejected;
            continue;
        }
        const auto si = static_cast<std::uint64_t>(i);
        const auto sj = static_cast<std::uint64_t>(j);
        const std::uint64_t q = sj * sv.camera.width + si;
        if (!available(s, q)) {
            ++stats.source_unavailable;
            continue;
        }
        const std::optional<Eigen::Vector3f> source_world = sc.unproject(si, sj, sv.depth[q]);
        if constexpr (kStreaming) {
            const std::optional<Eigen::Vector3f>& sourceWorld = source_world;
            RASSERT(sourceWorld.has_value(), s, q);
        } else {
            RASSERT(source_world.has_value(), s, q, "invalid admitted unprojection");
        }
        const std::optional<Eigen::Vector3f> back = rc.project(*source_world);
        if (!back || std::abs(back->z() - depth) > scene.limits.relative_depth * depth) {
            ++stats.depth_rejected;
            continue;
        }
        const float du = back->x() - fx;
        const float dv = back->y() - fy;
        if (du * du + dv * dv > scene.limits.reprojection_squared) {
            ++stats.reprojection_rejected;
            continue;
        }
        const Eigen::Vector3f source_normal = sv.camera_to_world * pixelNormal(sv, q);
        if (scene.limits.cosine > normal.dot(source_normal)) {
            ++stats.normal_rejected;
            continue;
        }
        sum_x += *source_world;
        sum_n += source_normal;
        const auto& sourceColour = sv.rgb[q];
        sum_c += Eigen::Vector3f(static_cast<float>(sourceColour[0]), static_cast<float>(sourceColour[1]),
                                 static_cast<float>(sourceColour[2]));
        ++stats.supporting_relations;
        relations.push_back({s, q});
    }

    if (relations.size() < stats.required_support) {
        ++stats.insufficient_support;
        return std::nullopt;
    }
    const float c = static_cast<float>(relations.size() + 1);
    const float w = 1.0F / c;
    if constexpr (kStreaming) {
        const Eigen::Vector3f& sumX = sum_x;
        const Eigen::Vector3f& sumN = sum_n;
        const Eigen::Vector3f& sumC = sum_c;
        RASSERT(sumX.allFinite()&&sumN.allFinite()&&sumN.squaredNorm()>0&&sumC.allFinite(), reference, t);
    } else {
        RASSERT(sum_x.allFinite() && sum_n.allFinite() && sum_n.squaredNorm() > 0 && sum_c.allFinite(), reference,
                t, "invalid fused sums");
    }
    FusedPoint point;
    point.position = sum_x * w;
    point.normal = sum_n * w;
    const float squared = point.normal.squaredNorm();
    if (squared > 0.0F) {
        point.normal /= std::sqrt(squared);
    }
    const Eigen::Vector3f mean_c = sum_c * w;
    for (int k = 0; k < 3; ++k) {
        point.rgb[static_cast<std::size_t>(k)] =
            static_cast<std::uint8_t>(std::clamp(std::nearbyint(mean_c[k]), 0.0F, 255.0F));
    }
    point.reference = reference;
    point.pixel = t;
    point.observations = relations.size() + 1;
    return point;
}

std::string referenceFields(const FusionReferenceStats& s) {
    return formatLine(" sources=", s.sources, " required_support=", s.required_support, " candidates=", s.candidates,
                      " consumed_or_excluded=", s.consumed_or_excluded, " projection_rejected=",
                      s.projection_rejected, " source_unavailable=", s.source_unavailable, " depth_rejected=",
                      s.depth_rejected, " reprojection_rejected=", s.reprojection_rejected, " normal_rejected=",
                      s.normal_rejected, " supporting_relations=", s.supporting_relations,
                      " insufficient_support=", s.insufficient_support, " emitted=", s.emitted,
                      " elapsed_seconds=", s.elapsed_seconds);
}

// Every pixel of the problem's reference in pixel order: the available ones
// are fused and each fused point goes to `accept` with its supporting
// pixels. Progress counts from `done`; false when a stop was requested.
template <bool kStreaming, typename Available, typename Accept>
bool fuseReference(const Scene& scene,
                   const FusionProblem& problem,
                   std::uint64_t done,
                   std::uint64_t total,
                   const FusionCallbacks& callbacks,
                   FusionReferenceStats& stats,
                   std::vector<Relation>& relations,
                   const Available& isAvailable,
                   const Accept& accept) {
    const std::uint64_t reference = problem.reference;
    const std::uint64_t n = scene.views[reference].depth.size();
    for (std::uint64_t t = 0; t < n; ++t) {
        if (t % kPollPixels == 0) {
            if (callbacks.progress) {
                callbacks.progress(done + t, total);
            }
            if (callbacks.stop.stop_requested()) {
                return false;
            }
        }
        if (!isAvailable(reference, t)) {
            ++stats.consumed_or_excluded;
            continue;
        }
        ++stats.candidates;
        std::optional<FusedPoint> point =
            fuseCandidate<kStreaming>(scene, problem, t, stats, relations, isAvailable);
        if (!point) {
            continue;
        }
        accept(*point, t, relations);
        ++stats.emitted;
    }
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(ns.count()) / 1e9;
}

FusionResult canceledResult(const FusionCallbacks& callbacks) {
    emitLog(callbacks, "stage=mvs_fusion status=canceled partial_output=0");
    FusionResult result;
    result.canceled = true;
    return result;
}

void checkRigidPose(const FusionView& v) {
    RASSERT(v.camera_to_world.allFinite() && v.center.allFinite() && (v.camera_to_world.transpose() * v.camera_to_world - Eigen::Matrix3f::Identity()).norm() < 1.0e-4F && std::abs(v.camera_to_world.determinant() - 1.0F) < 1.0e-4F,
            v.image_name, "invalid rigid camera pose");
}

}  // namespace

std::uint64_t pixelCount(const FusionView& v) {
    RASSERT(depth_maps::validDepthRasterCamera(v.camera), v.image_name);
    return static_cast<std::uint64_t>(v.camera.width) * v.camera.height;
}

FusionResult fuseDepthMaps(std::span<const FusionView> views,
                           std::span<const FusionProblem> problems,
                           const FusionOptions& options,
                           const FusionCallbacks& callbacks) {
    RASSERT(!views.empty() && !problems.empty(), views.size(), problems.size());
    RASSERT(std::isfinite(options.maximum_relative_depth_error) && options.maximum_relative_depth_error >= 0 && std::isfinite(options.maximum_reprojection_error_pixels) && options.maximum_reprojection_error_pixels >= 0 && std::isfinite(options.maximum_reprojection_error_pixels * options.maximum_reprojection_error_pixels) && std::isfinite(options.maximum_normal_angle_degrees) && options.maximum_normal_angle_degrees >= 0 && options.maximum_normal_angle_degrees < 90,
            "invalid fusion thresholds");
    RASSERT(std::fegetround() == FE_TONEAREST, "MVS nearest-even pixel and RGB rounding requires FE_TONEAREST");

    emitLog(callbacks, formatLine("active_config stage=mvs_fusion backend=cpu schedule=serial_greedy",
                                  " rng=none input_views=", views.size(), " references=", problems.size(),
                                  " max_relative_depth_error=", options.maximum_relative_depth_error,
                                  " max_reprojection_pixels=", options.maximum_reprojection_error_pixels,
                                  " max_normal_degrees=", options.maximum_normal_angle_degrees,
                                  " custom_filters=0 partial_output=0"));
    if (callbacks.stop.stop_requested()) {
        return canceledResult(callbacks);
    }

    // Views: arrays, poses and every admitted pixel are checked before any
    // fusion; `unused` holds 1 for a pixel that may still take part.
    std::vector<FusionCamera> cameraStore;
    cameraStore.reserve(views.size());
    std::vector<std::vector<std::uint8_t>> unused(views.size());
    for (std::size_t index = 0; index < views.size(); ++index) {
        const FusionView& v = views[index];
        const std::uint64_t n = pixelCount(v);
        checkRigidPose(v);
        const bool absent = v.depth.empty();
        RASSERT(absent ? v.normals.empty() && v.half_normals.empty() && v.rgb.empty() && v.valid.empty() : v.depth.size() == n && (v.normals.size() == n) != (v.half_normals.size() == n) && v.rgb.size() == n && (v.valid.empty() || v.valid.size() == n),
                v.image_name, "inconsistent raster arrays");
        cameraStore.emplace_back(v);
        if (absent) {
            continue;
        }
        unused[index].assign(n, 1);
        for (std::uint64_t p = 0; p < n; ++p) {
            if (p % kPollPixels == 0 && callbacks.stop.stop_requested()) {
                return canceledResult(callbacks);
            }
            if (admitted(v, p)) {
                const Eigen::Vector3f normal = pixelNormal(v, p);
                RASSERT(std::isfinite(v.depth[p]) && v.depth[p] > 0 && normal.allFinite() && std::abs(normal.squaredNorm() - 1.0F) < 2.0e-3F,
                        v.image_name, p, "invalid admitted depth/unit normal");
            } else {
                unused[index][p] = 0;
            }
        }
    }

    std::vector<bool> seen(views.size(), false);
    std::uint64_t total = 0;
    for (const FusionProblem& problem : problems) {
        RASSERT(problem.reference < views.size(), problem.reference);
        RASSERT(!seen[problem.reference] && !unused[problem.reference].empty(), problem.reference,
                "duplicate or missing reference map");
        seen[problem.reference] = true;
        std::vector<bool> source_seen(views.size(), false);
        std::uint64_t available = 0;
        for (const std::uint64_t s : problem.sources) {
            RASSERT(s < views.size() && s != problem.reference, s);
            RASSERT(!source_seen[s], s, "duplicate source");
            source_seen[s] = true;
            if (!views[s].depth.empty()) {
                ++available;
            }
        }
        RASSERT(available > 0, problem.reference, "no available source maps");
        const std::uint64_t count = views[problem.reference].depth.size();
        RASSERT(count <= std::numeric_limits<std::uint64_t>::max() - total, count, total);
        total += count;
    }

    Scene scene{views, {}, limitsOf(options)};
    scene.cameras.reserve(views.size());
    for (const FusionCamera& camera : cameraStore) {
        scene.cameras.push_back(&camera);
    }
    const auto isAvailable = [&unused](std::uint64_t view, std::uint64_t pixel) { return unused[view][pixel] != 0; };

    FusionResult result;
    result.reference_stats.reserve(problems.size());
    std::vector<Relation> relations;
    std::uint64_t done = 0;
    for (const FusionProblem& problem : problems) {
        const std::uint64_t reference = problem.reference;
        const FusionView& rv = views[reference];
        const auto start = std::chrono::steady_clock::now();
        FusionReferenceStats stats;
        stats.reference = reference;
        stats.sources = static_cast<std::uint64_t>(std::count_if(
            problem.sources.begin(), problem.sources.end(), [&](std::uint64_t s) { return !views[s].depth.empty(); }));
        stats.required_support = std::min<std::uint64_t>(stats.sources, 2);
        const std::uint64_t n = rv.depth.size();
        const auto accept = [&](const FusedPoint& point, std::uint64_t t, const std::vector<Relation>& support) {
            result.points.push_back(point);
            unused[reference][t] = 0;
            for (const Relation& relation : support) {
                unused[relation.view][relation.pixel] = 0;
            }
        };
        if (!fuseReference<false>(scene, problem, done, total, callbacks, stats, relations, isAvailable, accept)) {
            return canceledResult(callbacks);
        }
        done += n;
        stats.elapsed_seconds = secondsSince(start);
        result.reference_stats.push_back(stats);
        emitLog(callbacks, formatLine("stage=mvs_fusion reference=", reference, " image=", rv.image_name,
                                      " projection=", static_cast<std::int32_t>(rv.camera.projection),
                                      " depth_semantics=", static_cast<std::uint32_t>(rv.camera.depth_semantics),
                                      " pinhole_fast_path=", scene.cameras[reference]->pinhole() ? 1 : 0,
                                      referenceFields(stats)));
        if (callbacks.progress) {
            callbacks.progress(done, total);
        }
        if (callbacks.stop.stop_requested()) {
            return canceledResult(callbacks);
        }
    }
    emitLog(callbacks, formatLine("stage=mvs_fusion status=success points=", result.points.size()));
    return result;
}


// The state kept between batches: one bit per pixel of every camera that
// took part in an emitted point, the pixel count of every camera seen, and
// the references fused so far.
class StreamingDepthFusion::Impl {
public:
    Impl(std::uint64_t view_count, const FusionOptions& options) : options_(options) {
        RASSERT(view_count>0, view_count);
        RASSERT(std::isfinite(options_.maximum_relative_depth_error)&&options_.maximum_relative_depth_error>=0&& std::isfinite(options_.maximum_reprojection_error_pixels)&&options_.maximum_reprojection_error_pixels>=0&& std::isfinite(options_.maximum_normal_angle_degrees)&&options_.maximum_normal_angle_degrees>=0&&options_.maximum_normal_angle_degrees<90,
                "invalid streaming fusion thresholds");
        consumed_.resize(view_count);
        pixels_.assign(view_count, 0);
        seen_.assign(view_count, false);
    }

    bool available(std::uint64_t view, std::uint64_t pixel) const {
        RASSERT(view<consumed_.size()&&pixel<pixels_[view], view, pixel);
        return ((consumed_[view][pixel / 64] >> (pixel % 64)) & 1U) == 0;
    }

    void consume(std::uint64_t view, std::uint64_t pixel) {
        RASSERT(view<consumed_.size()&&pixel<pixels_[view], view, pixel);
        consumed_[view][pixel / 64] |= std::uint64_t{1} << (pixel % 64);
    }

    FusionResult canceled(const FusionCallbacks& callbacks) {
        failed_ = true;
        return canceledResult(callbacks);
    }

    FusionResult fuseOnce(std::span<const FusionView> views,
                          std::span<const FusionProblem> problems,
                          const FusionCallbacks& callbacks) {
        RASSERT(!failed_&&views.size()==consumed_.size()&&!problems.empty(), failed_ ? 1 : 0, views.size(),
                consumed_.size(), problems.size());
        RASSERT(std::fegetround()==FE_TONEAREST);
        if (callbacks.stop.stop_requested()) {
            return canceled(callbacks);
        }

        std::vector<std::optional<FusionCamera>> cameras(views.size());
        for (std::size_t i = 0; i < views.size(); ++i) {
            const FusionView& view = views[i];
            const std::uint64_t n = pixelCount(view);
            RASSERT(view.camera_to_world.allFinite()&&view.center.allFinite()&& (view.camera_to_world.transpose()*view.camera_to_world-Eigen::Matrix3f::Identity()).norm()<1e-4F&& std::abs(view.camera_to_world.determinant()-1)<1e-4F,
                    i, view.image_name);
            if (view.depth.empty()) {
                RASSERT(view.normals.empty()&&view.half_normals.empty()&&view.rgb.empty()&&view.valid.empty(), i);
                continue;
            }
            RASSERT(view.depth.size()==n&&(view.normals.size()==n)!=(view.half_normals.size()==n)&&view.rgb.size()==n&&(view.valid.empty()||view.valid.size()==n),
                    i, n, view.depth.size(), view.normals.size(), view.half_normals.size(), view.rgb.size(),
                    view.valid.size());
            if (pixels_[i] == 0) {
                pixels_[i] = n;
                consumed_[i].assign((n + 63) / 64, 0);
            }
            RASSERT(pixels_[i]==n, i, pixels_[i], n);
            cameras[i].emplace(view);
            for (std::uint64_t p = 0; p < n; ++p) {
                if (p % kPollPixels == 0 && callbacks.stop.stop_requested()) {
                    return canceled(callbacks);
                }
                if (!admitted(view, p)) {
                    continue;
                }
                const Eigen::Vector3f normal = pixelNormal(view, p);
                RASSERT(std::isfinite(view.depth[p])&&view.depth[p]>0&&normal.allFinite()&& std::abs(normal.squaredNorm()-1)<2e-3F,
                        i, p);
            }
        }

        std::uint64_t total = 0;
        for (const FusionProblem& problem : problems) {
            // A reference is marked here already, so that one listed twice in
            // the batch fails like one fused by an earlier batch; any failure
            // leaves the object failed, so nothing needs undoing.
            RASSERT(problem.reference<views.size()&&!seen_[problem.reference]&&cameras[problem.reference].has_value(),
                    problem.reference, views.size());
            seen_[problem.reference] = true;
            std::vector<bool> sourceSeen(views.size(), false);
            for (const std::uint64_t source : problem.sources) {
                RASSERT(source<views.size()&&source!=problem.reference&&!sourceSeen[source]&&cameras[source].has_value(),
                        problem.reference, source, views.size());
                sourceSeen[source] = true;
            }
            total += views[problem.reference].depth.size();
        }

        Scene scene{views, std::vector<const FusionCamera*>(views.size(), nullptr), limitsOf(options_)};
        for (std::size_t i = 0; i < views.size(); ++i) {
            if (cameras[i]) {
                scene.cameras[i] = &*cameras[i];
            }
        }
        const auto isAvailable = [this, &views](std::uint64_t view, std::uint64_t pixel) {
            return admitted(views[view], pixel) && available(view, pixel);
        };

        FusionResult result;
        result.reference_stats.reserve(problems.size());
        std::vector<Relation> relations;
        std::uint64_t done = 0;
        for (const FusionProblem& problem : problems) {
            const std::uint64_t reference = problem.reference;
            const FusionView& rv = views[reference];
            seen_[reference] = true;
            const auto start = std::chrono::steady_clock::now();
            FusionReferenceStats stats;
            stats.reference = reference;
            stats.sources = problem.sources.size();
            stats.required_support = std::min<std::uint64_t>(stats.sources, 2);
            const std::uint64_t n = rv.depth.size();
            const auto accept = [&](const FusedPoint& point, std::uint64_t t, const std::vector<Relation>& support) {
                if (callbacks.external_sink) {
                    callbacks.external_sink(point);
                } else {
                    result.points.push_back(point);
                }
                consume(reference, t);
                for (const Relation& relation : support) {
                    consume(relation.view, relation.pixel);
                }
            };
            if (!fuseReference<true>(scene, problem, done, total, callbacks, stats, relations, isAvailable, accept)) {
                return canceled(callbacks);
            }
            stats.elapsed_seconds = secondsSince(start);
            result.reference_stats.push_back(stats);
            emitLog(callbacks, formatLine("stage=mvs_streaming_fusion reference=", reference, " image=",
                                          rv.image_name, referenceFields(stats)));
            done += n;
            if (callbacks.progress) {
                callbacks.progress(done, total);
            }
        }
        emitLog(callbacks, formatLine("stage=mvs_streaming_fusion batch_status=success references=", problems.size(),
                                      " points=", result.points.size(),
                                      " external_sink=", callbacks.external_sink ? 1 : 0));
        return result;
    }

    void fail() { failed_ = true; }

private:
    FusionOptions options_;
    std::vector<std::vector<std::uint64_t>> consumed_;
    std::vector<std::uint64_t> pixels_;
    std::vector<bool> seen_;
    bool failed_ = false;
};

StreamingDepthFusion::StreamingDepthFusion(std::uint64_t view_count, const FusionOptions& options)
    : impl_(std::make_unique<Impl>(view_count, options)) {}

StreamingDepthFusion::~StreamingDepthFusion() = default;
StreamingDepthFusion::StreamingDepthFusion(StreamingDepthFusion&&) noexcept = default;
StreamingDepthFusion& StreamingDepthFusion::operator=(StreamingDepthFusion&&) noexcept = default;

FusionResult StreamingDepthFusion::fuseOnce(std::span<const FusionView> views,
                                            std::span<const FusionProblem> problems,
                                            const FusionCallbacks& callbacks) {
    RASSERT(impl_ != nullptr, "moved-from streaming fusion");
    try {
        return impl_->fuseOnce(views, problems, callbacks);
    } catch (...) {
        // A failed batch may have consumed part of the scene: no later batch
        // may build on it.
        impl_->fail();
        throw;
    }
}

bool StreamingDepthFusion::available(std::uint64_t view, std::uint64_t pixel) const {
    RASSERT(impl_ != nullptr, "moved-from streaming fusion");
    return impl_->available(view, pixel);
}

void StreamingDepthFusion::consume(std::uint64_t view, std::uint64_t pixel) {
    RASSERT(impl_ != nullptr, "moved-from streaming fusion");
    impl_->consume(view, pixel);
}

}  // namespace kestrivan::algorithms::mvs::cumvs
