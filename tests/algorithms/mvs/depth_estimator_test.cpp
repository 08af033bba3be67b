// The depth estimation driver: the order of back-end calls, stage gates and
// progress, cancellation, initial maps, the normal hand-off and the log lines
// over a recording back end; the estimator's capacity check and complete
// two-level runs on lavapipe.

#include "algorithms/mvs/cumvs/depth_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/internal/solve_backend.h"
#include "base/gpu/libgpu/allocation_tracking.h"
#include "base/gpu/libgpu/context.h"
#include "depth_solve_scene.h"
#include "support/runtime_check_condition.h"
#include "support/scoped_environment.h"

namespace cumvs_test {
namespace {

namespace internal = kestrivan::algorithms::mvs::cumvs::internal;
using kestrivan::test_support::failedCondition;
using kestrivan::test_support::ScopedEnvironmentVariable;

// Records its calls; read returns a canonical map of the prepared size.
class RecordingBackend final : public internal::SolveBackend {
public:
    void prepare(const internal::SolveInput& input) override {
        params_ = input.params;
        valid_ = input.views[0]->valid;
        calls.push_back("prepare " + std::to_string(input.params.width) + " " + std::to_string(input.params.geometric) +
                        (input.existing ? " existing" : ""));
    }
    void initialize() override { calls.emplace_back("initialize"); }
    void initialCost() override { calls.emplace_back("initialCost"); }
    void propagateBlack() override { calls.emplace_back("black"); }
    void propagateRed() override { calls.emplace_back("red"); }
    void synchronize() override { calls.emplace_back("synchronize"); }
    cumvs::DepthMap read(bool with_costs) override {
        calls.push_back(with_costs ? "read costs" : "read");
        const std::size_t n = static_cast<std::size_t>(params_.width) * params_.height;
        cumvs::DepthMap map;
        map.width = static_cast<std::uint32_t>(params_.width);
        map.height = static_cast<std::uint32_t>(params_.height);
        map.depth.assign(n, 5.0F);
        map.normals.resize(3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            map.normals[3 * i + 2] = -1.0F;
        }
        if (with_costs) {
            map.costs.assign(n, 0.5F);
        }
        internal::applyReadBackFlags(map, valid_, {});
        return map;
    }

    std::vector<std::string> calls;

private:
    internal::KernelParams params_{};
    std::span<const std::uint8_t> valid_;
};

struct RecordedRun {
    std::vector<std::string> lines;
    cumvs::DepthEstimationResult result;
};

RecordedRun runRecorded(const SolveScene& scene, const cumvs::DepthEstimatorOptions& options,
                cumvs::DepthEstimatorCallbacks callbacks, RecordingBackend& backend,
                std::span<const cumvs::DepthMap> initial = {}) {
    RecordedRun run;
    callbacks.log = [&](std::string_view line) { run.lines.emplace_back(line); };
    gpu::profiling::DeviceBufferAllocationTrackingScope tracking(3);
    run.result = internal::estimateDepthMapsImpl(scene.levels, scene.problems, options, callbacks, initial, backend, 0,
                                                 0, tracking);
    return run;
}

cumvs::DepthEstimatorOptions recordedOptions() {
    cumvs::DepthEstimatorOptions options;
    options.backend = cumvs::DepthBackend::Vulkan;
    options.pm_iterations = 2;
    options.geometric_passes = 1;
    return options;
}

std::size_t count(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

TEST(DepthEstimationDriver, SolvesEveryProblemPerLevelAndPassWithItsGates) {
    SolveScene scene;
    renderSolveScene({{{8, 6}, {16, 12}}, 2, true, false}, scene);
    RecordingBackend backend;
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    std::vector<cumvs::DepthStageCheckpoint> checkpoints;
    cumvs::DepthEstimatorCallbacks callbacks;
    callbacks.progress = [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); };
    callbacks.stage_readback = [&](const cumvs::DepthStageCheckpoint& c, cumvs::DepthMap& map) {
        checkpoints.push_back(c);
        EXPECT_EQ(map.costs.empty(), c.stage == 0);
    };
    const RecordedRun run = runRecorded(scene, recordedOptions(), callbacks, backend);
    ASSERT_FALSE(run.result.canceled);

    // 2 levels x 2 passes x 2 problems; initialisation only on the first
    // solve of each reference.
    EXPECT_EQ(count(backend.calls, "initialize"), 2U);
    EXPECT_EQ(count(backend.calls, "initialCost"), 8U);
    EXPECT_EQ(count(backend.calls, "black"), 16U);
    EXPECT_EQ(count(backend.calls, "red"), 16U);
    EXPECT_EQ(count(backend.calls, "synchronize"), 0U);
    const std::vector<std::string> first(backend.calls.begin(), backend.calls.begin() + 13);
    EXPECT_EQ(first, (std::vector<std::string>{"prepare 8 0", "initialize", "read", "initialCost", "read costs",
                                               "black", "read costs", "red", "read costs", "black", "read costs", "red",
                                               "read costs"}));
    EXPECT_EQ(backend.calls[13], "read costs");
    EXPECT_EQ(count(backend.calls, "prepare 8 1 existing"), 2U);
    EXPECT_EQ(count(backend.calls, "prepare 16 0 existing"), 2U);
    EXPECT_EQ(count(backend.calls, "prepare 16 1 existing"), 2U);

    const std::size_t total = 2 * 2 * 3 * 2 * 2;
    ASSERT_EQ(progress.size(), total);
    EXPECT_EQ(progress.back(), std::make_pair(total, total));
    ASSERT_EQ(checkpoints.size(), total);
    EXPECT_EQ(checkpoints[5].stage, 3U);
    EXPECT_EQ(checkpoints[5].iteration, 1U);
    EXPECT_EQ(checkpoints.back().level, 1U);
    EXPECT_EQ(checkpoints.back().reference, 1U);
    EXPECT_EQ(checkpoints.back().pass, 1U);

    ASSERT_EQ(run.result.maps.size(), 2U);
    for (const cumvs::DepthMap& map : run.result.maps) {
        EXPECT_EQ(map.width, 16U);
        EXPECT_EQ(map.costs.size(), 16U * 12U) << "diagnostic maps kept by default";
    }

    ASSERT_GE(run.lines.size(), 3U);
    EXPECT_EQ(run.lines[0], "active_config cuda_fma_contraction=default proof_fix=0");
    EXPECT_EQ(run.lines[1],
              "active_config algorithm=mvs_acmh backend=vulkan device=shared_default seed=2391 pm_iterations=2 "
              "geometric_passes=1 levels=2 references=2 initial_replay=0 stage_readback=1 "
              "kernel_schedule=monolithic split_chunk_rows_requested=not_applicable "
              "patch_warp=legacy_row_frame_exact_native_v1 patch_sampling=full_25_v1 patch_samples=25 "
              "geometry_patch_sampling=unchanged patch_radius=4 sample_step=2 anchor_up_dy=-4 "
              "approximation=frame_row_only invalid_anchor=not_applicable legacy_frame_samples=logical_edge_clamp "
              "native_sample_admission=reference_plane_source_frame_z_and_source_mask fallback=none "
              "geometry_schedule=ordered_in_place geometry_warp=exact feature_input=prepared_gray8 custom_filters=0");
    EXPECT_EQ(run.lines[2].rfind("stage=mvs_depth preallocate buffer_payload_bytes=", 0), 0U);
    EXPECT_NE(run.lines[2].find(" kernel_schedule=monolithic split_storage=disabled "
                                "scope=logical_payload_excludes_wrapper_guards_context_drivers"),
              std::string::npos);
    const auto has = [&](const std::string& prefix) {
        return std::any_of(run.lines.begin(), run.lines.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(
        has("stage=mvs_depth_dispatch reference=1 level=1 pass=1 kernel_variant=frame_geometry "
            "initial_cost_variant=frame_geometry native=0 geometry=1"));
    EXPECT_TRUE(
        has("stage=mvs_depth reference=0 image=view0 level=0 geometric_pass=0 sources=1 "
            "range_min=2.000000 range_max=14.000000 pixels=48"));
    EXPECT_TRUE(has("stage_gate=mvs_depth level=0 reference=0 pass=0 iteration=0 stage=0 pixels=48"));
    EXPECT_EQ(run.lines.back().rfind("stage=mvs_depth status=success elapsed_seconds=", 0), 0U);
}

TEST(DepthEstimationDriver, ZeroIterationsRunTheInitialCostOnly) {
    SolveScene scene;
    renderSolveScene({{{8, 6}}, 2, false, false}, scene);
    RecordingBackend backend;
    cumvs::DepthEstimatorOptions options = recordedOptions();
    options.pm_iterations = 0;
    options.geometric_passes = 0;
    const RecordedRun run = runRecorded(scene, options, {}, backend);
    ASSERT_FALSE(run.result.canceled);
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"prepare 8 0", "initialize", "initialCost", "read costs"}));
    EXPECT_TRUE(run.result.maps[1].depth.empty()) << "no problem's reference";
}

TEST(DepthEstimationDriver, StopRequestsCancelWithoutMaps) {
    SolveScene scene;
    renderSolveScene({{{8, 6}, {16, 12}}, 2, true, false}, scene);
    {
        SCOPED_TRACE("before the call");
        RecordingBackend backend;
        std::stop_source stop;
        stop.request_stop();
        cumvs::DepthEstimatorCallbacks callbacks;
        callbacks.stop = stop.get_token();
        const RecordedRun run = runRecorded(scene, recordedOptions(), callbacks, backend);
        EXPECT_TRUE(run.result.canceled);
        EXPECT_TRUE(run.result.maps.empty());
        EXPECT_TRUE(backend.calls.empty());
        ASSERT_EQ(run.lines.size(), 3U);
        EXPECT_EQ(run.lines[2], "stage=mvs_depth status=canceled partial_maps=0");
    }
    {
        SCOPED_TRACE("at a gate of the second level");
        RecordingBackend backend;
        std::stop_source stop;
        cumvs::DepthEstimatorCallbacks callbacks;
        callbacks.stop = stop.get_token();
        callbacks.progress = [&](std::size_t done, std::size_t) {
            if (done == 30) {
                stop.request_stop();
            }
        };
        const RecordedRun run = runRecorded(scene, recordedOptions(), callbacks, backend);
        EXPECT_TRUE(run.result.canceled);
        EXPECT_TRUE(run.result.maps.empty());
        ASSERT_FALSE(backend.calls.empty());
        EXPECT_EQ(backend.calls.back(), "synchronize");
        EXPECT_EQ(run.lines.back(), "stage=mvs_depth status=canceled partial_maps=0");
    }
}

TEST(DepthEstimationDriver, InitialMapsAreContinuedAndChecked) {
    SolveScene scene;
    renderSolveScene({{{8, 6}}, 2, true, false}, scene);
    std::vector<cumvs::DepthMap> initial = truthMaps(scene, 0);
    for (cumvs::DepthMap& map : initial) {
        for (std::size_t i = 0; i < map.depth.size(); ++i) {
            map.depth[i] = 4.0F;
            map.normals[3 * i] = map.normals[3 * i + 1] = 0.0F;
            map.normals[3 * i + 2] = -1.0F;
        }
    }
    RecordingBackend backend;
    const RecordedRun run = runRecorded(scene, recordedOptions(), {}, backend, initial);
    ASSERT_FALSE(run.result.canceled);
    EXPECT_EQ(count(backend.calls, "initialize"), 0U);
    EXPECT_EQ(count(backend.calls, "prepare 8 0 existing"), 2U);
    EXPECT_NE(run.lines[1].find(" initial_replay=1 "), std::string::npos);

    RecordingBackend other;
    const std::vector<cumvs::DepthMap> one(1);
    EXPECT_EQ(failedCondition([&] { (void)runRecorded(scene, recordedOptions(), {}, other, one); }),
              "initial_maps.empty() || initial_maps.size() == nv");
    std::vector<cumvs::DepthMap> bad = initial;
    bad[1].depth[3] = -1.0F;
    EXPECT_NE(failedCondition([&] { (void)runRecorded(scene, recordedOptions(), {}, other, bad); }), "");
    EXPECT_TRUE(other.calls.empty());
}

TEST(DepthEstimationDriver, NormalHandOffKeepsNormalsWithTheCaller) {
    SolveScene scene;
    renderSolveScene({{{8, 6}, {16, 12}}, 2, true, false}, scene);
    std::map<std::size_t, std::vector<float>> stored;
    std::size_t loads = 0;
    cumvs::DepthEstimatorCallbacks callbacks;
    callbacks.normal_backing.store = [&](std::size_t view, std::uint32_t w, std::uint32_t h,
                                         std::vector<float>&& normals) {
        EXPECT_EQ(normals.size(), 3U * w * h);
        stored[view] = std::move(normals);
    };
    callbacks.normal_backing.load = [&](std::size_t view, std::uint32_t w, std::uint32_t h) {
        ++loads;
        EXPECT_EQ(stored.at(view).size(), 3U * w * h);
        return stored.at(view);
    };
    RecordingBackend backend;
    cumvs::DepthEstimatorOptions options = recordedOptions();
    options.keep_diagnostic_maps = false;
    const RecordedRun run = runRecorded(scene, options, callbacks, backend);
    ASSERT_FALSE(run.result.canceled);
    for (const cumvs::DepthMap& map : run.result.maps) {
        EXPECT_TRUE(map.normals.empty());
        EXPECT_TRUE(map.costs.empty());
        EXPECT_EQ(map.depth.size(), 16U * 12U);
    }
    EXPECT_EQ(stored.at(0).size(), 3U * 16U * 12U);
    // Before each continued solve (3 per reference) and each resize (1).
    EXPECT_EQ(loads, 8U);

    RecordingBackend other;
    callbacks.normal_backing.load = nullptr;
    EXPECT_EQ(failedCondition([&] { (void)runRecorded(scene, options, callbacks, other); }),
              "static_cast<bool>(cb.normal_backing.store)==static_cast<bool>(cb.normal_backing.load)");
}

class VulkanDepthEstimator : public ::testing::Test {
protected:
    void TearDown() override { gpu::Context::clearActive(); }

    ScopedEnvironmentVariable allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
};

TEST_F(VulkanDepthEstimator, EstimatesTwoLevelsNearTheTruthAndRefusesJobsBeyondItsCapacity) {
    SolveScene scene;
    renderSolveScene({{{16, 12}, {32, 24}}, 3, true, false}, scene);
    cumvs::DepthEstimatorOptions options;
    options.backend = cumvs::DepthBackend::Vulkan;
    options.pm_iterations = 2;
    options.geometric_passes = 1;
    const cumvs::DepthMemoryPlan plan = cumvs::planDepthMemory(scene.levels, scene.problems, options);

    cumvs::DepthEstimator estimator(plan, options);
    std::vector<std::string> lines;
    cumvs::DepthEstimatorCallbacks callbacks;
    callbacks.log = [&](std::string_view line) { lines.emplace_back(line); };
    const cumvs::DepthEstimationResult result = estimator.estimate(scene.levels, scene.problems, callbacks);
    ASSERT_FALSE(result.canceled);
    ASSERT_EQ(result.maps.size(), 3U);
    for (std::size_t v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        EXPECT_NO_THROW(cumvs::validateMap(result.maps[v], scene.levels[1].views[v], true));
        EXPECT_GE(fractionNearTruth(result.maps[v], scene.truth[1][v], 0.05), 0.4);
    }
    const auto physical = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("stage=mvs_depth physical_preallocation shared_buffer_bytes=", 0) == 0;
    });
    ASSERT_NE(physical, lines.end());
    EXPECT_EQ(physical->find("shared_buffer_bytes=0 "), std::string::npos) << *physical;

    // One pixel more than the capacity holds.
    SolveScene larger;
    renderSolveScene({{{16, 12}, {33, 24}}, 3, true, false}, larger);
    try {
        (void)estimator.estimate(larger.levels, larger.problems, callbacks);
        FAIL() << "no exception";
    } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.function(), "estimate");
        EXPECT_EQ(error.message(), "792 768 3 3");
    }
}

}  // namespace
}  // namespace cumvs_test
