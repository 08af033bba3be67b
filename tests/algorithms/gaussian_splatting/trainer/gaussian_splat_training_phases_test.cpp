// The phases of a training run driven through a stand-in back end: update
// counts, progress and checkpoint schedules, loss weights, curriculum
// transitions, splat accounting, the fixed-population check, the Adam
// import and export, and what a canceled run returns; plus the capacity and
// growth arithmetic the phases size their loops with.

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_phases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"
#include "support/scoped_environment.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

using base::gpu::GpuExecutionApi;

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition();
    }
    return "";
}

GaussianSplatScene makeScene(std::size_t count, float tag = 0.0F) {
    GaussianSplatScene scene;
    scene.sh_degree = 0;
    for (std::size_t i = 0; i < count; ++i) {
        scene.means.emplace_back(static_cast<float>(i), tag, 2.0F);
        scene.rotations.emplace_back(1.0F, 0.0F, 0.0F, 0.0F);
        scene.log_scales.emplace_back(-2.0F, -2.0F, -2.0F);
        scene.opacity_logits.push_back(0.0F);
        scene.sh_coefficients.insert(scene.sh_coefficients.end(), {0.1F, 0.2F, 0.3F});
    }
    return scene;
}

struct StepCall {
    std::uint32_t iteration = 0;
    std::uint32_t total = 0;
    float l1 = 0, ssim = 0, gmsd = 0;
};

// What every back end of a run did, in order, and how the steps answer.
struct Script {
    std::vector<TrainingPhaseBackendRequest> requests;
    std::vector<std::vector<StepCall>> steps;  // per back end
    std::vector<std::uint32_t> kernels;        // setOpti3dgsKernel calls
    std::vector<std::uint32_t> view_kernels;   // initial kernel of each setViews
    std::vector<std::uint32_t> view_bases;     // brightness iteration base of each setViews
    int host_imports = 0;
    int device_imports = 0;
    int host_exports = 0;
    int device_exports = 0;
    // (backend index, iteration) -> splats added / pruned by that step.
    std::function<std::pair<std::uint32_t, std::uint32_t>(std::size_t, std::uint32_t)> refine;
    float loss = 0.5F;
    // (backend index, iteration) -> the step completed a refine.
    std::function<bool(std::size_t, std::uint32_t)> refined;
    // Steps report a brightness update of the view they trained.
    bool brightness_updates = false;
};

class FakeBackend final : public TrainingPhaseBackend {
public:
    FakeBackend(Script& script, std::size_t index) : script_(script), index_(index) { script_.steps.emplace_back(); }

    void setScene(const GaussianSplatScene& scene) override { scene_ = scene; }
    void setViews(const std::vector<GaussianSplatPreparedTrainingView>&, std::vector<PhotoBrightnessState> states,
                  std::uint32_t base, std::uint32_t kernel, const Opti3dgsFrequencyCurriculumConfig&,
                  std::shared_ptr<GaussianSplatTrainingTargetSource>) override {
        states_ = std::move(states);
        script_.view_kernels.push_back(kernel);
        script_.view_bases.push_back(base);
    }
    void setOpti3dgsKernel(std::uint32_t kernel) override { script_.kernels.push_back(kernel); }
    std::vector<PhotoBrightnessState> photoBrightnessStates() override { return states_; }
    void setOptimizerDeviceState(GaussianSplatOptimizerDeviceState) override { ++script_.device_imports; }
    GaussianSplatOptimizerDeviceState optimizerDeviceState() override {
        ++script_.device_exports;
        GaussianSplatOptimizerDeviceState state;
        state.row_count = splatCount();
        state.coefficient_count = 1;
        state.next_adam_time = 1 + updates_;
        return state;
    }
    void setOptimizerState(const GaussianSplatOptimizerState&) override { ++script_.host_imports; }
    GaussianSplatOptimizerState optimizerState() override {
        ++script_.host_exports;
        GaussianSplatOptimizerState state;
        state.row_count = splatCount();
        state.coefficient_count = 1;
        state.next_adam_time = 1 + updates_;
        state.m1_transforms.assign(state.row_count * 10U, 0.0F);
        state.m2_transforms.assign(state.row_count * 10U, 0.0F);
        state.m1_sh.assign(state.row_count * 3U, 0.0F);
        state.m2_sh.assign(state.row_count, 0.0F);
        state.m1_opacity.assign(state.row_count, 0.0F);
        state.m2_opacity.assign(state.row_count, 0.0F);
        return state;
    }
    GaussianSplatTrainingStepResult step(std::uint32_t iteration, std::uint32_t total, float l1, float ssim, float gmsd,
                                         const Eigen::Vector3f&, float) override {
        script_.steps[index_].push_back({iteration, total, l1, ssim, gmsd});
        ++updates_;
        GaussianSplatTrainingStepResult result;
        result.finite = true;
        result.loss = script_.loss;
        result.num_visible = static_cast<std::uint32_t>(scene_.splatCount());
        if (script_.refine) {
            const auto [added, pruned] = script_.refine(index_, iteration);
            result.added_count = added;
            result.pruned_count = pruned;
            scene_ = makeScene(scene_.splatCount() + added - pruned, static_cast<float>(index_));
        }
        if (script_.refined) {
            result.refined = script_.refined(index_, iteration);
        }
        if (script_.brightness_updates && !states_.empty()) {
            // Only the trained photo's state is updated.
            result.view_index = iteration % states_.size();
            result.photo_brightness.update_applied = true;
            result.photo_brightness.update_count = ++states_[*result.view_index].update_count;
        } else {
            for (PhotoBrightnessState& state : states_) {
                ++state.update_count;
            }
        }
        return result;
    }
    GaussianSplatScene scene() override { return scene_; }
    std::optional<GaussianSplatStableIdentityState> stableIdentityState() override { return std::nullopt; }
    void setStableIdentityState(const GaussianSplatStableIdentityState&) override {}
    std::uint32_t splatCount() override { return static_cast<std::uint32_t>(scene_.splatCount()); }
    GaussianSplatRenderer* renderer() override { return nullptr; }
    std::optional<gpu::shared_device_buffer_typed<float>> borrowedShGradientBuffer(std::size_t) override {
        return std::nullopt;
    }
    std::optional<gpu::shared_device_buffer_typed<float>> borrowedTransformGradientBuffer(std::size_t) override {
        return std::nullopt;
    }
    std::uint32_t applyExternalPruneMask(const std::uint8_t*, std::size_t) override { return splatCount(); }

private:
    Script& script_;
    std::size_t index_;
    GaussianSplatScene scene_;
    std::vector<PhotoBrightnessState> states_;
    std::uint32_t updates_ = 0;
};

TrainingPhaseBackendFactory fakeFactory(Script& script) {
    return [&script](const TrainingPhaseBackendRequest& request) {
        script.requests.push_back(request);
        return std::make_unique<FakeBackend>(script, script.requests.size() - 1U);
    };
}

GaussianSplatTrainingPhase phaseOf(std::uint32_t total, std::uint32_t max_splats = 100) {
    GaussianSplatTrainingPhase phase;
    phase.total_iterations = total;
    phase.densification.max_splats = max_splats;
    return phase;
}

struct FakeRun {
    GaussianSplatTrainingConfig config;
    GaussianSplatTrainingCallbacks callbacks;
    std::size_t splats = 5;
    std::vector<PhotoBrightnessState> photo_states;

    GaussianSplatTrainingRunSetup setup() const {
        GaussianSplatTrainingRunSetup s;
        s.width = 32;
        s.height = 24;
        s.views.resize(2);
        s.views[0].camera.image_id = "a.jpg";
        s.views[1].camera.image_id = "b.jpg";
        for (const GaussianSplatTrainingPhase& phase : config.phases) s.total_iterations += phase.total_iterations;
        s.global_end = config.global_start_iteration + s.total_iterations;
        s.curriculum_duration = config.frequency_curriculum.schedule_duration != 0U
                                    ? config.frequency_curriculum.schedule_duration
                                    : s.global_end;
        for (const GaussianSplatTrainingPhase& phase : config.phases) {
            s.maximum_splats = std::max(s.maximum_splats, phase.densification.max_splats);
        }
        s.scene = makeScene(splats);
        s.photo_states = photo_states;
        s.optimizer_config = config.optimizer;
        s.run_clock = std::chrono::steady_clock::now();
        return s;
    }

    GaussianSplatTrainingResult run(Script& script) const {
        GaussianSplatTrainingDataset dataset;
        return runGaussianSplatTrainingPhases(setup(), GpuExecutionApi::Vulkan, 0, dataset, config, callbacks,
                                              fakeFactory(script));
    }
};

std::vector<PhotoBrightnessState> twoPhotoStates() {
    std::vector<PhotoBrightnessState> states(2);
    states[0].image_id = "a.jpg";
    states[1].image_id = "b.jpg";
    return states;
}

TEST(GaussianSplatTrainingPhases, PhasesRunTheirUpdatesAndReportProgress) {
    FakeRun run;
    run.config.phases = {phaseOf(4), phaseOf(5)};
    run.config.phases[0].phase_tag = 7;
    run.config.phases[1].phase_tag = 8;
    run.config.phases[1].progress_every = 2;
    run.photo_states = twoPhotoStates();
    run.config.optimizer.photo_brightness_compensation_enabled = true;
    std::vector<GaussianSplatTrainingProgress> reports;
    run.callbacks.progress = [&](const GaussianSplatTrainingProgress& p) { reports.push_back(p); };
    Script script;
    const GaussianSplatTrainingResult result = run.run(script);

    ASSERT_EQ(script.requests.size(), 2U);
    ASSERT_EQ(script.steps.size(), 2U);
    for (std::size_t b = 0; b < 2; ++b) {
        const std::uint32_t total = run.config.phases[b].total_iterations;
        ASSERT_EQ(script.steps[b].size(), total);
        for (std::uint32_t i = 0; i < total; ++i) {
            EXPECT_EQ(script.steps[b][i].iteration, i);
            EXPECT_EQ(script.steps[b][i].total, total);
        }
    }
    // Brightness states travel through both back ends with the run's base.
    EXPECT_EQ(script.view_bases, (std::vector<std::uint32_t>{0, 4}));
    ASSERT_EQ(result.photo_brightness_values.size(), 2U);
    EXPECT_EQ(result.photo_brightness_values[1].update_count, 9U);

    // Phase 0 (automatic interval 1) reports every update; phase 1 the
    // first, every second and the last.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (const auto& p : reports) seen.emplace_back(p.phase_tag, p.iteration);
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                        {7, 1}, {7, 2}, {7, 3}, {7, 4}, {8, 5}, {8, 6}, {8, 8}, {8, 9}}));
    EXPECT_EQ(reports.back().phase_iteration, 5U);
    EXPECT_EQ(reports.back().total_iterations, 9U);
    EXPECT_EQ(reports.back().loss, 0.5F);
    EXPECT_EQ(result.final_progress.iteration, 9U);
    EXPECT_EQ(result.splats.splatCount(), 5U);
}

TEST(GaussianSplatTrainingPhases, ProgressIntervalAndLastGrowth) {
    const struct {
        std::uint32_t every, total, interval;
    } intervals[] = {{0, 999, 1}, {0, 1000, 2}, {0, 30000, 60}, {7, 30000, 7}};
    for (const auto& c : intervals) {
        EXPECT_EQ(gaussianSplatProgressInterval(c.every, c.total), c.interval) << c.every << " " << c.total;
    }
    const struct {
        std::uint32_t total, every, stop, last;
    } growth[] = {{30000, 100, 15000, 14900}, {30000, 100, 40000, 28500}, {1, 100, 15000, 0},
                  {30000, 0, 15000, 0},       {30000, 100, 0, 0},          {101, 7, 1000, 91}};
    for (const auto& c : growth) {
        GaussianSplatDensificationConfig d;
        d.refine_every = c.every;
        d.growth_stop_iteration = c.stop;
        EXPECT_EQ(gaussianSplatLastGrowthIteration(c.total, d), c.last) << c.total << " " << c.every << " " << c.stop;
    }
}

TEST(GaussianSplatTrainingPhases, PhysicalCapacity) {
    const struct {
        const char* name;
        std::uint64_t rows;
        std::uint32_t appended, total, stop, last_growth;
        bool needle, bounded;
        std::uint32_t capacity;
    } cases[] = {
        {"reachable cap", 10000, 5000, 30000, 15000, 14900, false, false, 100000},
        {"reachable sum", 10000, 100, 30000, 15000, 14900, false, false, 25000},
        {"needle keeps the whole phase", 10000, 100, 30000, 15000, 14900, true, false, 40000},
        {"no growth stop", 10000, 100, 30000, 0, 0, false, false, 10000},
        {"no append limit", 10000, 0, 30000, 15000, 14900, false, false, 100000},
        {"bounded", 10000, 5000, 30000, 15000, 14900, false, true, 15000},
        {"bounded past the cap", 99000, 5000, 30000, 15000, 14900, false, true, 100000},
        {"bounded without growth", 10000, 5000, 30000, 15000, 0, false, true, 10000},
    };
    for (const auto& c : cases) {
        GaussianSplatDensificationConfig d;
        d.max_splats = 100000;
        d.refine_every = 100;
        d.max_new_per_refine = c.appended;
        d.growth_stop_iteration = c.stop;
        d.needle_split_enabled = c.needle;
        EXPECT_EQ(gaussianSplatPhysicalSplatCapacity(c.rows, d, c.total, c.last_growth, c.bounded), c.capacity)
            << c.name;
    }
}

TEST(GaussianSplatTrainingPhases, CheckpointsInsideAndAtTheEndOfPhases) {
    const struct {
        const char* name;
        std::vector<std::uint32_t> phases;
        std::uint32_t every;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;  // (iteration, phase_iteration)
    } cases[] = {
        {"one phase: never the run's last update", {7}, 2, {{2, 2}, {4, 4}, {6, 6}}},
        {"phase end checkpoints its last update", {3, 3}, 3, {{3, 3}}},
        {"in-loop and phase end", {4, 4}, 2, {{2, 2}, {4, 4}, {6, 2}}},
    };
    for (const auto& c : cases) {
        FakeRun run;
        for (const std::uint32_t total : c.phases) {
            run.config.phases.push_back(phaseOf(total));
            run.config.phases.back().checkpoint_every = c.every;
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
        run.callbacks.checkpoint = [&](const GaussianSplatTrainingProgress& p, const GaussianSplatScene& scene) {
            EXPECT_EQ(scene.splatCount(), 5U);
            seen.emplace_back(p.iteration, p.phase_iteration);
        };
        Script script;
        run.run(script);
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

TEST(GaussianSplatTrainingPhases, LossWeightsFollowTheGmsdStart) {
    FakeRun run;
    run.config.phases = {phaseOf(4)};
    run.config.phases[0].ssim_weight = 0.25F;
    run.config.phases[0].gmsd_weight = 0.3F;
    run.config.phases[0].gmsd_start_iteration = 2;
    Script script;
    run.run(script);
    const auto& steps = script.steps.at(0);
    for (std::uint32_t i = 0; i < 4; ++i) {
        const bool gmsd = i >= 2;
        EXPECT_EQ(steps[i].l1, gmsd ? 0.5F : 0.75F) << i;
        EXPECT_EQ(steps[i].ssim, gmsd ? 0.33333334F : 0.25F) << i;
        EXPECT_EQ(steps[i].gmsd, gmsd ? 0.3F : 0.0F) << i;
    }
}

TEST(GaussianSplatTrainingPhases, CurriculumKernelsOnlyShrinkAndEachPhaseStartsFromItsOwn) {
    FakeRun run;
    run.config.frequency_curriculum.enabled = true;
    run.config.frequency_curriculum.schedule_mode = Opti3dgsScheduleMode::ScaledToTrainingDuration;
    run.config.frequency_curriculum.schedule_duration = 150;
    run.config.phases = {phaseOf(30), phaseOf(40)};  // boundaries at 5, 20, 40, 60 of 70
    std::vector<std::string> lines;
    run.callbacks.log = [&](const std::string& line) { lines.push_back(line); };
    Script script;
    run.run(script);
    EXPECT_EQ(script.view_kernels, (std::vector<std::uint32_t>{15, 5}));
    EXPECT_EQ(script.kernels, (std::vector<std::uint32_t>{9, 5, 3, 1}));
    std::vector<std::string> transitions;
    for (const std::string& line : lines) {
        if (line.rfind("3DGS Opti3DGS stage=target_transition", 0) == 0) {
            transitions.push_back(line.substr(0, line.find(" views=")));
        }
    }
    EXPECT_EQ(transitions,
              (std::vector<std::string>{
                  "3DGS Opti3DGS stage=target_transition phase=0 local_iteration=5 global_iteration=5 "
                  "previous_kernel=15 selected_kernel=9",
                  "3DGS Opti3DGS stage=target_transition phase=0 local_iteration=20 global_iteration=20 "
                  "previous_kernel=9 selected_kernel=5",
                  "3DGS Opti3DGS stage=target_transition phase=1 local_iteration=10 global_iteration=40 "
                  "previous_kernel=5 selected_kernel=3",
                  "3DGS Opti3DGS stage=target_transition phase=1 local_iteration=30 global_iteration=60 "
                  "previous_kernel=3 selected_kernel=1"}));
}

TEST(GaussianSplatTrainingPhases, SplatAccountingAndTheFixedPopulationTail) {
    // Growth through iteration 4 (refine every 2, stop at 5): refinements
    // there are counted; a change after it is a failure.
    FakeRun run;
    run.config.phases = {phaseOf(8)};
    run.config.phases[0].densification.refine_every = 2;
    run.config.phases[0].densification.growth_stop_iteration = 5;
    std::vector<std::uint64_t> counts;
    run.callbacks.progress = [&](const GaussianSplatTrainingProgress& p) { counts.push_back(p.splat_count); };
    std::vector<std::string> lines;
    run.callbacks.log = [&](const std::string& line) { lines.push_back(line); };
    Script script;
    script.refine = [](std::size_t, std::uint32_t i) {
        return i == 2 ? std::pair<std::uint32_t, std::uint32_t>{3, 1}
                      : (i == 4 ? std::pair<std::uint32_t, std::uint32_t>{0, 2} : std::pair<std::uint32_t, std::uint32_t>{0, 0});
    };
    const GaussianSplatTrainingResult result = run.run(script);
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{5, 5, 7, 7, 5, 5, 5, 5}));
    EXPECT_EQ(result.splats.splatCount(), 5U);
    bool tail = false, summary = false;
    for (const std::string& line : lines) {
        tail = tail || line == "3DGS fixed population tail phase=0 first_local_iteration=5 updates=3 splats=5 "
                               "every_update_checked=1";
        summary = summary || line.rfind("3DGS phase density summary local_phase=0 initial=5 added=3 pruned=3 final=5 "
                                        "refine_every=2 growth_stop_iteration=5 pruning_policy=opacity",
                                        0) == 0;
    }
    EXPECT_TRUE(tail);
    EXPECT_TRUE(summary);

    const struct {
        const char* name;
        std::uint32_t stop;
        std::uint32_t changed_at;
    } failing[] = {{"no growth at all", 0, 0}, {"after the last growth", 5, 6}};
    for (const auto& c : failing) {
        FakeRun bad = run;
        bad.config.phases[0].densification.growth_stop_iteration = c.stop;
        bad.callbacks = {};
        Script s;
        s.refine = [&c](std::size_t, std::uint32_t i) {
            return i == c.changed_at ? std::pair<std::uint32_t, std::uint32_t>{1, 0}
                                     : std::pair<std::uint32_t, std::uint32_t>{0, 0};
        };
        EXPECT_EQ(failure([&] { bad.run(s); })
                      .rfind("step.pruned_count == 0U && step.added_count == 0U && "
                             "backend->splatCount() == current_splat_count",
                             0),
                  0U)
            << c.name;
        EXPECT_EQ(s.steps.at(0).size(), c.changed_at + 1U) << c.name;
    }
}

TEST(GaussianSplatTrainingPhases, AdamStateIsImportedOnceAndExportedOnRequest) {
    const struct {
        const char* name;
        GaussianSplatVramMode mode;
        bool export_state;
        int host_exports, device_exports;
    } cases[] = {
        {"export off", GaussianSplatVramMode::LegacyBaseline, false, 0, 0},
        {"baseline keeps it on the device", GaussianSplatVramMode::LegacyBaseline, true, 0, 2},
        {"compressed stages it on the host", GaussianSplatVramMode::Compressed, true, 2, 0},
    };
    for (const auto& c : cases) {
        FakeRun run;
        run.config.vram_mode = c.mode;
        run.config.export_optimizer_continuation = c.export_state;
        run.config.phases = {phaseOf(2, 1000), phaseOf(3, 1000)};
        GaussianSplatOptimizerState imported;
        imported.row_count = 5;
        imported.coefficient_count = 1;
        imported.next_adam_time = 9;
        run.config.optimizer_continuation =
            std::make_shared<const GaussianSplatOptimizerContinuation>(std::move(imported), run.config.optimizer, c.mode);
        Script script;
        const GaussianSplatTrainingResult result = run.run(script);
        EXPECT_EQ(script.host_imports, 1) << c.name;
        EXPECT_EQ(script.device_imports, 0) << c.name;
        EXPECT_EQ(script.host_exports, c.host_exports) << c.name;
        EXPECT_EQ(script.device_exports, c.device_exports) << c.name;
        EXPECT_EQ(result.optimizer_continuation != nullptr, c.export_state) << c.name;
        if (c.export_state) {
            EXPECT_EQ(result.optimizer_continuation->nextAdamTime(), 4U) << c.name;  // 3 updates of phase 1
        }
        // The capacity policy of the compressed modes sizes each phase's loop.
        EXPECT_EQ(script.requests.at(0).densification.resident_splat_capacity,
                  c.mode == GaussianSplatVramMode::Compressed ? 5U : 0U)
            << c.name;
    }
}

TEST(GaussianSplatTrainingPhases, ReachableCapacityEnvironment) {
    const struct {
        const char* value;
        bool fails;
        std::uint32_t capacity;
    } cases[] = {{"1", false, 5}, {"0", false, 0}, {"2", true, 0}, {"", true, 0}, {"11", true, 0}};
    for (const auto& c : cases) {
        test_support::ScopedEnvironmentVariable env("KESTRIVAN_SINGLE_GPU_REACHABLE_CAPACITY", c.value);
        FakeRun run;
        run.config.phases = {phaseOf(2)};
        std::vector<std::string> lines;
        run.callbacks.log = [&](const std::string& line) { lines.push_back(line); };
        Script script;
        const std::string failed = failure([&] { run.run(script); });
        EXPECT_EQ(failed.rfind("reachable_capacity_value == nullptr", 0) == 0, c.fails) << c.value << failed;
        if (!c.fails) {
            EXPECT_EQ(script.requests.at(0).densification.resident_splat_capacity, c.capacity) << c.value;
            bool explicit_env = false;
            for (const std::string& line : lines) {
                explicit_env = explicit_env || (line.rfind("3DGS resident capacity stage=preallocate phase=0", 0) == 0 &&
                                                line.find("policy_source=explicit_env") != std::string::npos);
            }
            EXPECT_EQ(explicit_env, c.capacity != 0U) << c.value;
        }
    }
}

TEST(GaussianSplatTrainingPhases, CanceledRunReturnsWhatTheBackEndHolds) {
    // Phase 0 grows the scene to 6 and exports a device Adam state; the run
    // is canceled inside phase 1 after it grew to 7.
    const struct {
        const char* name;
        std::uint32_t cancel_at_poll;  // zero-based poll count
        std::uint64_t splats;
        std::uint32_t iteration;
    } cases[] = {
        {"before the first update of phase 1", 3, 6, 3},
        {"inside phase 1", 5, 7, 5},
        {"before any update", 0, 5, 0},
    };
    for (const auto& c : cases) {
        FakeRun run;
        run.config.export_optimizer_continuation = true;
        run.config.optimizer.photo_brightness_compensation_enabled = true;
        run.photo_states = twoPhotoStates();
        run.config.phases = {phaseOf(3), phaseOf(4)};
        for (auto& phase : run.config.phases) {
            phase.densification.refine_every = 1;
            phase.densification.growth_stop_iteration = 3;
        }
        std::uint32_t polls = 0;
        run.callbacks.is_canceled = [&] { return polls++ == c.cancel_at_poll; };
        int checkpoints = 0;
        run.callbacks.checkpoint = [&](const GaussianSplatTrainingProgress&, const GaussianSplatScene&) {
            ++checkpoints;
        };
        Script script;
        script.refine = [](std::size_t, std::uint32_t i) {
            return i == 1 ? std::pair<std::uint32_t, std::uint32_t>{1, 0} : std::pair<std::uint32_t, std::uint32_t>{0, 0};
        };
        const GaussianSplatTrainingResult result = run.run(script);
        EXPECT_EQ(result.splats.splatCount(), c.splats) << c.name;
        EXPECT_EQ(result.final_progress.iteration, c.iteration) << c.name;
        EXPECT_EQ(result.final_progress.splat_count, c.splats) << c.name;
        // The Adam state fetched at the cancellation, on the host, with the
        // canceled scene's rows; never the earlier phase's device export.
        ASSERT_NE(result.optimizer_continuation, nullptr) << c.name;
        EXPECT_EQ(result.optimizer_continuation->rowCount(), c.splats) << c.name;
        EXPECT_NO_THROW(result.optimizer_continuation->hostState()) << c.name;
        // Brightness states come back from the back end, not lost.
        ASSERT_EQ(result.photo_brightness_values.size(), 2U) << c.name;
        EXPECT_EQ(result.photo_brightness_values[0].update_count, c.iteration) << c.name;
        EXPECT_EQ(checkpoints, 0) << c.name;
    }
}

TEST(GaussianSplatTrainingPhases, BoundedCapacityRebuildsAfterCompletedRefines) {
    const struct {
        std::uint64_t rows;
        std::uint32_t first, last_growth, appended;
        std::uint32_t capacity;
    } capacities[] = {
        {10, 3, 8, 5, 15},   // growth at 4 still due
        {10, 9, 8, 5, 10},   // after the last growth
        {98, 3, 8, 5, 100},  // capped
        {10, 3, 8, 0, 100},  // no append limit
        {10, 20, 8, 5, 10},  // the phase's end
    };
    for (const auto& c : capacities) {
        GaussianSplatDensificationConfig d;
        d.max_splats = 100;
        d.refine_every = 2;
        d.max_new_per_refine = c.appended;
        EXPECT_EQ(gaussianSplatBoundedRebuildCapacity(c.rows, d, 20, c.first, c.last_growth), c.capacity)
            << c.rows << " " << c.first;
    }

    // Growth every 2 through iteration 4 (stop 5) in a 7-update phase; the
    // refines of 2 and 4 rebuild, the one of the last update does not.
    FakeRun run;
    run.config.optimizer.bounded_legacy_refine_capacity = true;
    run.config.phases = {phaseOf(7)};
    GaussianSplatDensificationConfig& d = run.config.phases[0].densification;
    d.refine_every = 2;
    d.growth_stop_iteration = 5;
    d.max_new_per_refine = 3;
    std::vector<std::string> lines;
    run.callbacks.log = [&](const std::string& line) {
        if (line.rfind("3DGS bounded current-row capacity", 0) == 0) lines.push_back(line.substr(0, line.find(" logical")));
    };
    Script script;
    script.refine = [](std::size_t, std::uint32_t i) {
        return i == 2 ? std::pair<std::uint32_t, std::uint32_t>{2, 0} : std::pair<std::uint32_t, std::uint32_t>{0, 0};
    };
    script.refined = [](std::size_t, std::uint32_t i) { return i == 2 || i == 4 || i == 6; };
    const GaussianSplatTrainingResult result = run.run(script);
    ASSERT_EQ(script.requests.size(), 3U);
    EXPECT_EQ(script.requests[1].densification.resident_splat_capacity, 10U);  // 7 rows, growth at 4 due
    EXPECT_EQ(script.requests[2].densification.resident_splat_capacity, 7U);   // no growth left
    EXPECT_EQ(script.steps[0].size(), 3U);
    EXPECT_EQ(script.steps[1].size(), 2U);
    EXPECT_EQ(script.steps[2].size(), 2U);
    EXPECT_EQ(script.host_imports, 2);  // the Adam state crossed both rebuilds
    EXPECT_EQ(result.splats.splatCount(), 7U);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "3DGS bounded current-row capacity stage=segment_rebuild phase=0 completed_iteration=2 "
                         "live_rows=7 next_capacity=10",
                         "3DGS bounded current-row capacity stage=segment_rebuild phase=0 completed_iteration=4 "
                         "live_rows=7 next_capacity=7"}));
}

TEST(GaussianSplatTrainingPhases, PhotoBrightnessTraceOnFirstAndEveryTwentyFifthUpdate) {
    const struct {
        const char* every_update;
        std::vector<std::uint32_t> counts;
    } cases[] = {{"0", {1, 25, 50}}, {"1", {}}};
    for (const auto& c : cases) {
        test_support::ScopedEnvironmentVariable env("KESTRIVAN_TRACE_PHOTO_BRIGHTNESS_EVERY_UPDATE", c.every_update);
        FakeRun run;
        run.config.optimizer.photo_brightness_compensation_enabled = true;
        run.photo_states = twoPhotoStates();
        run.config.phases = {phaseOf(100)};
        std::vector<std::uint32_t> counts;
        std::vector<std::string> ids;
        run.callbacks.log = [&](const std::string& line) {
            if (line.rfind("3DGS photo brightness stage=update", 0) != 0) return;
            const std::size_t at = line.find(" update_count=") + 14;
            counts.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(at))));
            ids.push_back(line.substr(line.find("image_id=") + 9, 5));
        };
        Script script;
        script.brightness_updates = true;
        GaussianSplatTrainingRunSetup setup = run.setup();
        setup.trace_every_update = std::string(c.every_update) == "1";
        runGaussianSplatTrainingPhases(std::move(setup), GpuExecutionApi::Vulkan, 0, {}, run.config, run.callbacks,
                                       fakeFactory(script));
        // Two photos alternate: each reaches counts 1, 25 and 50.
        std::vector<std::uint32_t> expected;
        if (c.counts.empty()) {
            for (std::uint32_t u = 1; u <= 50; ++u) expected.insert(expected.end(), {u, u});
        } else {
            for (const std::uint32_t u : c.counts) expected.insert(expected.end(), {u, u});
        }
        EXPECT_EQ(counts, expected) << c.every_update;
        EXPECT_EQ(ids.at(0), "a.jpg");
        EXPECT_EQ(ids.at(1), "b.jpg");
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
