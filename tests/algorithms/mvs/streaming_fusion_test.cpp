#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/fusion.h"
#include "algorithms/mvs/fusion_scene.h"
#include "base/rassert/rassert.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

using testing::DepthMapData;
using test_support::failedCondition;

const char* kFirstCheck = "!failed_&&views.size()==consumed_.size()&&!problems.empty()";
const char* kReferenceCheck =
    "problem.reference<views.size()&&!seen_[problem.reference]&&cameras[problem.reference].has_value()";

std::vector<DepthMapData> ringMaps() {
    test_support::SceneOptions options;
    options.seed = 11;
    options.cameras = 6;
    options.boxes = 1;
    options.orbit_arc_degrees = 60.0;
    options.image_width = 64;
    options.image_height = 48;
    options.focal_px = 64.0;
    options.points_per_face = 1;
    const auto scene = test_support::makeSyntheticScene(options);
    std::vector<DepthMapData> maps;
    for (int c = 0; c < 6; ++c) {
        maps.push_back(testing::sceneDepthMap(scene, c));
    }
    return maps;
}

// Each camera against its neighbours on the orbit.
std::vector<FusionProblem> ringProblems() {
    std::vector<FusionProblem> problems;
    for (std::uint64_t r = 0; r < 6; ++r) {
        FusionProblem p{r, {}};
        if (r > 0) {
            p.sources.push_back(r - 1);
        }
        if (r < 5) {
            p.sources.push_back(r + 1);
        }
        problems.push_back(p);
    }
    return problems;
}

// The views of a batch: those listed present, the others absent.
std::vector<FusionView> batchViews(const std::vector<DepthMapData>& maps, const std::set<std::uint64_t>& present) {
    std::vector<FusionView> views = testing::viewsOf(maps);
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (present.count(i) == 0) {
            views[i] = FusionView{views[i].camera, views[i].camera_to_world, views[i].center, views[i].image_name,
                                  {}, {}, {}, {}, {}};
        }
    }
    return views;
}

std::set<std::uint64_t> touched(const std::vector<FusionProblem>& batch) {
    std::set<std::uint64_t> cameras;
    for (const auto& p : batch) {
        cameras.insert(p.reference);
        cameras.insert(p.sources.begin(), p.sources.end());
    }
    return cameras;
}

bool samePoints(const std::vector<FusedPoint>& a, const std::vector<FusedPoint>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(a[i].position.data(), b[i].position.data(), 12) != 0 ||
            std::memcmp(a[i].normal.data(), b[i].normal.data(), 12) != 0 || a[i].rgb != b[i].rgb ||
            a[i].reference != b[i].reference || a[i].pixel != b[i].pixel || a[i].observations != b[i].observations) {
            return false;
        }
    }
    return true;
}

// Batches of the same problems in the same order, with only their cameras
// resident, give the points of one serial pass bit for bit, through the
// result or through the sink.
TEST(StreamingDepthFusion, BatchesEqualOneSerialPass) {
    const auto maps = ringMaps();
    const auto problems = ringProblems();
    const FusionResult serial = fuseDepthMaps(testing::viewsOf(maps), problems, FusionOptions{}, {});
    ASSERT_GT(serial.points.size(), 500U);

    for (const std::size_t batchSize : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
        for (const bool sink : {false, true}) {
            StreamingDepthFusion fusion(6, FusionOptions{});
            std::vector<FusedPoint> streamed;
            std::vector<FusionReferenceStats> stats;
            std::vector<std::string> lines;
            FusionCallbacks callbacks;
            callbacks.log = [&lines](std::string_view line) { lines.emplace_back(line); };
            if (sink) {
                callbacks.external_sink = [&streamed](const FusedPoint& p) { streamed.push_back(p); };
            }
            for (std::size_t begin = 0; begin < problems.size(); begin += batchSize) {
                const std::vector<FusionProblem> batch(
                    problems.begin() + static_cast<std::ptrdiff_t>(begin),
                    problems.begin() + static_cast<std::ptrdiff_t>(std::min(problems.size(), begin + batchSize)));
                const FusionResult result = fusion.fuseOnce(batchViews(maps, touched(batch)), batch, callbacks);
                ASSERT_FALSE(result.canceled);
                if (sink) {
                    EXPECT_TRUE(result.points.empty());
                } else {
                    streamed.insert(streamed.end(), result.points.begin(), result.points.end());
                }
                stats.insert(stats.end(), result.reference_stats.begin(), result.reference_stats.end());
                EXPECT_NE(lines.back().find(sink ? " external_sink=1" : " external_sink=0"), std::string::npos);
            }
            EXPECT_TRUE(samePoints(streamed, serial.points)) << batchSize << " " << sink;
            ASSERT_EQ(stats.size(), serial.reference_stats.size());
            for (std::size_t i = 0; i < stats.size(); ++i) {
                EXPECT_EQ(stats[i].candidates, serial.reference_stats[i].candidates);
                EXPECT_EQ(stats[i].consumed_or_excluded, serial.reference_stats[i].consumed_or_excluded);
                EXPECT_EQ(stats[i].source_unavailable, serial.reference_stats[i].source_unavailable);
                EXPECT_EQ(stats[i].emitted, serial.reference_stats[i].emitted);
            }
            EXPECT_EQ(lines.front().rfind("stage=mvs_streaming_fusion reference=0 image=view0 sources=1 "
                                          "required_support=1 candidates=",
                                          0),
                      0U);
        }
    }
}

TEST(StreamingDepthFusion, EmptySourceListEmitsEveryAvailablePixel) {
    const auto maps = ringMaps();
    StreamingDepthFusion fusion(6, FusionOptions{});
    const std::vector<FusionProblem> alone = {{2, {}}};
    const FusionResult result = fusion.fuseOnce(batchViews(maps, {2}), alone, {});
    const auto valid = static_cast<std::size_t>(std::count(maps[2].valid.begin(), maps[2].valid.end(), 1));
    ASSERT_EQ(result.points.size(), valid);
    for (const auto& p : result.points) {
        EXPECT_EQ(p.observations, 1U);
    }
    EXPECT_FALSE(fusion.available(2, result.points.front().pixel));
}

TEST(StreamingDepthFusion, RefusesRepeatsAbsentCamerasAndResizedCameras) {
    const auto maps = ringMaps();
    const auto problems = ringProblems();
    {
        StreamingDepthFusion fusion(6, FusionOptions{});
        const std::vector<FusionProblem> first = {problems[1]};
        (void)fusion.fuseOnce(batchViews(maps, touched(first)), first, {});
        EXPECT_EQ(failedCondition([&] { (void)fusion.fuseOnce(batchViews(maps, touched(first)), first, {}); }),
                  kReferenceCheck);
    }
    {
        StreamingDepthFusion fusion(6, FusionOptions{});
        const std::vector<FusionProblem> twice = {problems[1], problems[1]};
        EXPECT_EQ(failedCondition([&] { (void)fusion.fuseOnce(batchViews(maps, touched(twice)), twice, {}); }),
                  kReferenceCheck);
    }
    {
        StreamingDepthFusion fusion(6, FusionOptions{});
        const std::vector<FusionProblem> batch = {problems[1]};
        EXPECT_EQ(failedCondition([&] { (void)fusion.fuseOnce(batchViews(maps, {1, 2}), batch, {}); }),
                  "source<views.size()&&source!=problem.reference&&!sourceSeen[source]&&cameras[source].has_value()");
    }
    {
        StreamingDepthFusion fusion(6, FusionOptions{});
        const std::vector<FusionProblem> batch = {problems[1]};
        (void)fusion.fuseOnce(batchViews(maps, touched(batch)), batch, {});
        // Camera 2 again, at half the size.
        auto smaller = maps;
        smaller[2].camera.width = 32;
        smaller[2].camera.height = 24;
        const std::size_t n = 32 * 24;
        smaller[2].depth.resize(n);
        smaller[2].normals.resize(n);
        smaller[2].rgb.resize(n);
        smaller[2].valid.assign(n, 0);
        const std::vector<FusionProblem> next = {problems[3]};
        EXPECT_EQ(failedCondition([&] { (void)fusion.fuseOnce(batchViews(smaller, touched(next)), next, {}); }),
                  "pixels_[i]==n");
        // The object is failed from now on, and says so.
        try {
            (void)fusion.fuseOnce(batchViews(maps, touched(next)), next, {});
            FAIL() << "a failed object fused again";
        } catch (const base::rassert::RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), kFirstCheck);
            EXPECT_EQ(error.message().rfind("1 6 6 1", 0), 0U) << error.message();
        }
    }
    {
        StreamingDepthFusion fusion(6, FusionOptions{});
        const std::vector<FusionProblem> batch = {problems[1]};
        std::vector<FusionView> five = batchViews(maps, touched(batch));
        five.pop_back();
        EXPECT_EQ(failedCondition([&] { (void)fusion.fuseOnce(five, batch, {}); }), kFirstCheck);
    }
    EXPECT_EQ(failedCondition([] { StreamingDepthFusion fusion(0, FusionOptions{}); }), "view_count>0");
    FusionOptions wide;
    wide.maximum_normal_angle_degrees = 90.0F;
    EXPECT_NE(failedCondition([&] { StreamingDepthFusion fusion(3, wide); }), "");
}

TEST(StreamingDepthFusion, CancellationFailsTheObject) {
    const auto maps = ringMaps();
    const auto problems = ringProblems();
    StreamingDepthFusion fusion(6, FusionOptions{});
    std::stop_source stop;
    stop.request_stop();
    FusionCallbacks callbacks;
    callbacks.stop = stop.get_token();
    std::vector<std::string> lines;
    callbacks.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    const std::vector<FusionProblem> batch = {problems[0]};
    const FusionResult result = fusion.fuseOnce(batchViews(maps, touched(batch)), batch, callbacks);
    EXPECT_TRUE(result.canceled);
    EXPECT_TRUE(result.points.empty());
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "stage=mvs_fusion status=canceled partial_output=0");
    EXPECT_EQ(failedCondition([&] { (void)fusion.fuseOnce(batchViews(maps, touched(batch)), batch, {}); }),
              kFirstCheck);
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::cumvs
