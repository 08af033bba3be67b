#include "algorithms/mvs/cumvs/depth_estimator.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "algorithms/mvs/cumvs/internal/kernel_specialization.h"
#include "algorithms/mvs/cumvs/internal/solve_backend.h"
#include "algorithms/mvs/cumvs/internal/solve_input.h"
#include "algorithms/mvs/cumvs/internal/split_schedule.h"
#include "base/gpu/libgpu/allocation_tracking.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

using Clock = std::chrono::steady_clock;

std::string fixed(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::int32_t trackingCode(DepthBackend backend) { return backend == DepthBackend::Vulkan ? 3 : 2; }

const char* scheduleName(DepthKernelSchedule schedule) {
    switch (schedule) {
        case DepthKernelSchedule::Monolithic:
        case DepthKernelSchedule::SplitPhotoGeometry:
        case DepthKernelSchedule::SplitSingleSource: return internal::kernelScheduleName(schedule);
    }
    return "invalid";
}

std::string configurationLine(const DepthEstimatorOptions& o, std::size_t levels, std::size_t references,
                              bool initial_replay, bool stage_readback) {
    const bool affine = o.patch_warp == PatchWarp::AffineThreeAnchor;
    const bool legacy = o.patch_warp == PatchWarp::Legacy;
    std::ostringstream line;
    line << "active_config algorithm=mvs_acmh backend=" << (o.backend == DepthBackend::Vulkan ? "vulkan" : "cuda")
         << " device=";
    if (o.backend == DepthBackend::Vulkan) {
        if (o.vulkan_device_id) {
            line << *o.vulkan_device_id;
        } else {
            line << "shared_default";
        }
    } else {
        line << o.device;
    }
    line << " seed=" << o.seed << " pm_iterations=" << o.pm_iterations << " geometric_passes=" << o.geometric_passes
         << " levels=" << levels << " references=" << references << " initial_replay=" << (initial_replay ? 1 : 0)
         << " stage_readback=" << (stage_readback ? 1 : 0) << " kernel_schedule=" << scheduleName(o.kernel_schedule)
         << " split_chunk_rows_requested=";
    if (o.kernel_schedule == DepthKernelSchedule::Monolithic) {
        line << "not_applicable";
    } else {
        line << o.split_chunk_rows;
    }
    line << " patch_warp="
         << (legacy ? "legacy_row_frame_exact_native_v1" : affine ? "affine_center_right_up_v4" : "invalid")
         << " patch_sampling=" << (o.patch_checkerboard ? "checkerboard_even_13_of_25_v1" : "full_25_v1")
         << " patch_samples=" << (o.patch_checkerboard ? 13 : 25) << " geometry_patch_sampling=unchanged"
         << " patch_radius=4 sample_step=2 anchor_up_dy=-4 approximation="
         << (affine ? "full_patch_affine" : "frame_row_only")
         << " invalid_anchor=" << (affine ? "reject_patch" : "not_applicable")
         << " legacy_frame_samples=logical_edge_clamp native_sample_admission="
         << (affine ? "reference_window_bounds_and_center_mask_once_per_invocation_source_finite_only_logical_edge_"
                      "clamp_source_masks_ignored_masked_anchor_inverse_only"
                    : "reference_plane_source_frame_z_and_source_mask")
         << " fallback=none geometry_schedule=ordered_in_place geometry_warp=exact feature_input=prepared_gray8"
            " custom_filters=0";
    return line.str();
}

std::string preallocationLine(const DepthMemoryPlan& plan) {
    std::ostringstream line;
    line << "stage=mvs_depth preallocate buffer_payload_bytes=" << plan.buffer_payload_bytes
         << " image_payload_bytes=" << plan.image_payload_bytes
         << " kernel_schedule=" << scheduleName(plan.kernel_schedule);
    if (plan.kernel_schedule == DepthKernelSchedule::Monolithic) {
        line << " split_storage=disabled";
    } else {
        line << " split_chunk_rows=" << plan.split_chunk_rows << " split_slot_capacity=" << plan.split_stride
             << " split_scratch_bytes=" << 4 * plan.split_scratch_words
             << " split_storage=fp32_per_source_reused_after_propagation";
        if (plan.kernel_schedule == DepthKernelSchedule::SplitSingleSource) {
            line << " source_schedule=prepare_then_ordered_neighbor_passes_then_scalar_reduce"
                    " initial_cost_included=1 source_reduction=serial_original_order";
        }
    }
    line << " scope=logical_payload_excludes_wrapper_guards_context_drivers";
    return line.str();
}

void releaseDiagnostics(DepthMap& map) {
    std::vector<float>().swap(map.costs);
    std::vector<std::uint8_t>().swap(map.valid);
}

struct Canceled {};

}  // namespace

namespace internal {

DepthEstimationResult estimateDepthMapsImpl(std::span<const DepthLevel> levels,
                                            std::span<const DepthProblem> problems,
                                            const DepthEstimatorOptions& options,
                                            const DepthEstimatorCallbacks& cb,
                                            std::span<const DepthMap> initial_maps, SolveBackend& backend,
                                            std::uint64_t preallocated_bytes,
                                            std::uint64_t preallocated_allocations,
                                            const gpu::profiling::DeviceBufferAllocationTrackingScope& tracking) {
    const auto log = [&](const std::string& line) {
        if (cb.log) {
            cb.log(line);
        }
    };
    const auto canceled = [&] {
        log("stage=mvs_depth status=canceled partial_maps=0");
        return DepthEstimationResult{true, {}};
    };
    const bool initial_replay = !initial_maps.empty();
    log("active_config cuda_fma_contraction=default proof_fix=0");
    log(configurationLine(options, levels.size(), problems.size(), initial_replay,
                          static_cast<bool>(cb.stage_readback)));
    const DepthMemoryPlan plan = planDepthMemory(levels, problems, options);
    if (cb.stop.stop_requested()) {
        return canceled();
    }
    const std::size_t nv = levels.front().views.size();
    RASSERT(initial_maps.empty() || initial_maps.size() == nv, initial_maps.size(), nv);
    if (initial_replay) {
        for (const DepthProblem& problem : problems) {
            validateMap(initial_maps[problem.reference], levels.front().views[problem.reference], false);
        }
    }
    log(preallocationLine(plan));
    std::optional<BearingCache> bearings;
    if (plan.reference_ray_elements != 0) {
        bearings = buildBearingCache(levels, cb.stop, cb.log);
        if (!bearings) {
            return canceled();
        }
    }
    log("stage=mvs_depth physical_preallocation shared_buffer_bytes=" + std::to_string(preallocated_bytes) +
        " allocations=" + std::to_string(preallocated_allocations) +
        " includes_wrapper_guards=1 excludes_cuda_images_context_driver=1");
    const Clock::time_point run_start = Clock::now();

    RASSERT(static_cast<bool>(cb.normal_backing.store)==static_cast<bool>(cb.normal_backing.load),
            "normal backing requires paired store/load callbacks");
    const bool hand_off = static_cast<bool>(cb.normal_backing.store);
    // The map's normals back from the caller, when it has depths without them.
    const auto loadNormals = [&](std::size_t view, DepthMap& map) {
        if (!hand_off || !map.normals.empty() || map.depth.empty()) {
            return;
        }
        map.normals = cb.normal_backing.load(view, map.width, map.height);
        RASSERT(map.normals.size()==3*map.depth.size(), map.normals.size(), map.depth.size());
    };
    const auto storeNormals = [&](std::size_t view, DepthMap& map) {
        RASSERT(map.normals.size()==3*map.depth.size(), map.normals.size(), map.depth.size());
        cb.normal_backing.store(view, map.width, map.height, std::move(map.normals));
        std::vector<float>().swap(map.normals);
    };

    DepthEstimationResult result;
    result.maps.resize(nv);
    if (initial_replay) {
        for (const DepthProblem& problem : problems) {
            result.maps[problem.reference] = initial_maps[problem.reference];
        }
    }
    const std::size_t total_gates = levels.size() * problems.size() * (options.pm_iterations + 1) *
                                    (options.geometric_passes + 1) * 2;
    std::size_t completed_gates = 0;
    const bool native = plan.reference_ray_elements != 0;

    try {
        for (std::size_t l = 0; l < levels.size(); ++l) {
            const DepthLevel& level = levels[l];
            for (std::uint32_t pass = 0; pass <= options.geometric_passes; ++pass) {
                for (const DepthProblem& problem : problems) {
                    if (cb.stop.stop_requested()) {
                        throw Canceled{};
                    }
                    const std::size_t ref = problem.reference;
                    const DepthView& view = level.views[ref];
                    const Clock::time_point reference_start = Clock::now();
                    Clock::time_point gate_start = reference_start;
                    const bool continuing = initial_replay || l > 0 || pass > 0;
                    DepthMap& current = result.maps[ref];
                    if (continuing) {
                        loadNormals(ref, current);
                    }
                    const std::span<const float> rays =
                        native ? std::span<const float>((*bearings)[l][ref]) : std::span<const float>();
                    const SolveInput input =
                        prepare(level, problem, options, pass, result.maps, rays, continuing ? &current : nullptr);
                    const bool geometry = pass > 0;
                    const char* variant =
                        kKernelVariantNames[static_cast<std::size_t>(selectKernelVariant(native ? 1U : 0U, geometry ? 1U : 0U))];
                    log("stage=mvs_depth_dispatch reference=" + std::to_string(ref) + " level=" + std::to_string(l) +
                        " pass=" + std::to_string(pass) + " kernel_variant=" +
                        (options.kernel_schedule == DepthKernelSchedule::Monolithic ? variant : "generic_split") +
                        " initial_cost_variant=" +
                        (options.kernel_schedule == DepthKernelSchedule::SplitSingleSource ? "generic_split"
                                                                                          : variant) +
                        " native=" + (native ? "1" : "0") + " geometry=" + (geometry ? "1" : "0"));
                    backend.prepare(input);
                    if (!continuing) {
                        backend.initialize();
                    } else if (hand_off) {
                        // The device holds them now.
                        std::vector<float>().swap(current.normals);
                    }
                    const auto gate = [&](std::uint32_t stage, std::uint32_t iteration, bool with_costs) {
                        if (cb.stage_readback) {
                            DepthMap map = backend.read(with_costs);
                            validateMap(map, view, with_costs);
                            log("stage_gate=mvs_depth level=" + std::to_string(l) + " reference=" +
                                std::to_string(ref) + " pass=" + std::to_string(pass) + " iteration=" +
                                std::to_string(iteration) + " stage=" + std::to_string(stage) +
                                depthMapDiagnostics(map) + " checkpoint_wall_seconds=" +
                                fixed(secondsSince(gate_start)));
                            cb.stage_readback(DepthStageCheckpoint{l, ref, pass, iteration, stage}, map);
                        }
                        gate_start = Clock::now();
                        ++completed_gates;
                        if (cb.progress) {
                            cb.progress(completed_gates, total_gates);
                        }
                        if (cb.stop.stop_requested()) {
                            backend.synchronize();
                            throw Canceled{};
                        }
                    };
                    gate(0, 0, false);
                    backend.initialCost();
                    gate(1, 0, true);
                    for (std::uint32_t j = 0; j < options.pm_iterations; ++j) {
                        backend.propagateBlack();
                        gate(2, j, true);
                        backend.propagateRed();
                        gate(3, j, true);
                    }
                    DepthMap map = backend.read(true);
                    validateMap(map, view, true);
                    log("stage=mvs_depth reference=" + std::to_string(ref) + " image=" + view.image_id +
                        " level=" + std::to_string(l) + " geometric_pass=" + std::to_string(pass) +
                        " sources=" + std::to_string(problem.sources.size()) +
                        " range_min=" + fixed(problem.minimum_depth) + " range_max=" + fixed(problem.maximum_depth) +
                        depthMapDiagnostics(map) + " elapsed_seconds=" + fixed(secondsSince(reference_start)));
                    if (!options.keep_diagnostic_maps) {
                        releaseDiagnostics(map);
                    }
                    if (hand_off) {
                        storeNormals(ref, map);
                    }
                    current = std::move(map);
                }
            }
            if (l + 1 == levels.size()) {
                continue;
            }
            for (const DepthProblem& problem : problems) {
                if (cb.stop.stop_requested()) {
                    throw Canceled{};
                }
                const std::size_t ref = problem.reference;
                DepthMap& current = result.maps[ref];
                loadNormals(ref, current);
                const depth_maps::DepthRasterCamera& next = levels[l + 1].views[ref].camera;
                current = resizeMap(current, next.width, next.height);
                if (hand_off) {
                    storeNormals(ref, current);
                }
            }
        }
    } catch (const Canceled&) {
        return canceled();
    }

    if (!options.keep_diagnostic_maps) {
        for (DepthMap& map : result.maps) {
            releaseDiagnostics(map);
        }
    }
    const gpu::profiling::DeviceBufferAllocationSnapshot snapshot = tracking.snapshot();
    log("stage=mvs_depth physical_peak_shared_buffer_bytes=" + std::to_string(snapshot.peak_bytes) +
        " total_buffer_allocations=" + std::to_string(snapshot.physical_allocations) +
        " preloop_buffer_allocations=" + std::to_string(preallocated_allocations) +
        " scope=wrapper_shared_buffers_not_total_device_memory");
    log("stage=mvs_depth status=success elapsed_seconds=" + fixed(secondsSince(run_start)));
    result.canceled = false;
    return result;
}

}  // namespace internal

DepthEstimator::DepthEstimator(DepthMemoryPlan capacity, DepthEstimatorOptions options)
    : options_(std::move(options)),
      capacity_(capacity),
      tracking_(std::make_unique<gpu::profiling::DeviceBufferAllocationTrackingScope>(trackingCode(options_.backend))) {
    backend_ = internal::makeSolveBackend(capacity_, options_);
    const gpu::profiling::DeviceBufferAllocationSnapshot snapshot = tracking_->snapshot();
    preallocated_bytes_ = snapshot.current_bytes;
    preallocated_allocations_ = snapshot.physical_allocations;
}

DepthEstimator::~DepthEstimator() {
    backend_.reset();
    tracking_.reset();
}

DepthEstimationResult DepthEstimator::estimate(std::span<const DepthLevel> levels,
                                               std::span<const DepthProblem> problems,
                                               const DepthEstimatorCallbacks& callbacks,
                                               std::span<const DepthMap> initial_maps) {
    const DepthMemoryPlan needed = planDepthMemory(levels, problems, options_);
    RASSERT(needed.maximum_width<=capacity_.maximum_width && needed.maximum_height<=capacity_.maximum_height && needed.maximum_pixels<=capacity_.maximum_pixels && needed.maximum_views_per_problem<=capacity_.maximum_views_per_problem && needed.reference_ray_elements<=capacity_.reference_ray_elements && needed.mask_elements<=capacity_.mask_elements && needed.split_scratch_words<=capacity_.split_scratch_words,
            needed.maximum_pixels, capacity_.maximum_pixels, needed.maximum_views_per_problem,
            capacity_.maximum_views_per_problem);
    return internal::estimateDepthMapsImpl(levels, problems, options_, callbacks, initial_maps, *backend_,
                                           preallocated_bytes_, preallocated_allocations_, *tracking_);
}

DepthEstimationResult estimateDepthMaps(std::span<const DepthLevel> levels, std::span<const DepthProblem> problems,
                                        const DepthEstimatorOptions& options,
                                        const DepthEstimatorCallbacks& callbacks,
                                        std::span<const DepthMap> initial_maps) {
    const DepthMemoryPlan plan = planDepthMemory(levels, problems, options);
    gpu::profiling::DeviceBufferAllocationTrackingScope tracking(trackingCode(options.backend));
    std::unique_ptr<internal::SolveBackend> backend = internal::makeSolveBackend(plan, options);
    const gpu::profiling::DeviceBufferAllocationSnapshot snapshot = tracking.snapshot();
    DepthEstimationResult result =
        internal::estimateDepthMapsImpl(levels, problems, options, callbacks, initial_maps, *backend,
                                        snapshot.current_bytes, snapshot.physical_allocations, tracking);
    backend.reset();
    return result;
}

}  // namespace kestrivan::algorithms::mvs::cumvs
