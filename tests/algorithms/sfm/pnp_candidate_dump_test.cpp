#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/sfm/growth_scene.h"
#include "algorithms/sfm/incremental_camera_registration.h"
#include "algorithms/sfm/stream_capture.h"
#include "support/runtime_check_condition.h"
#include "support/scoped_environment.h"

namespace kestrivan::algorithms::sfm {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnvironmentVariable;
using testing::StreamCapture;

class PnpCandidateDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("pnp_dump_test_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    PnpCandidateDumpRequest request(std::optional<std::int32_t> image = std::nullopt) const {
        PnpCandidateDumpRequest r;
        r.enabled = true;
        r.image_id = image;
        r.folder = folder_ / "nested" / "dumps";
        return r;
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        const fs::path dir = folder_ / "nested" / "dumps";
        if (fs::exists(dir)) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(folder_ / "nested" / "dumps" / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path folder_;
};

std::uint64_t sequenceOf(const std::string& name) {
    return std::stoull(name.substr(std::string("pnp_candidate_seq_").size(), 5));
}

TEST_F(PnpCandidateDumpTest, WritesRowsWithInlierFlagsAndConsecutiveNumbers) {
    geometry::PnpSolverResult result;
    result.inliers = {0, 2, 3, -1};  // 3 and -1 lie outside the rows
    result.inlier_count = 2;
    result.error_code = "RANSAC_FAILED";
    const std::vector<std::int32_t> ids = {11, 12, 13};
    const std::vector<geometry::Point3> points = {{0.1, 0.2, 0.3}, {1.0 / 3.0, 2.0, 3.0}, {-1.0, 1e-20, 5.0}};
    const std::vector<geometry::Point2> pixels = {{10.5, 20.25}, {30.0, 40.0}, {50.0, 60.0}};
    StreamCapture err(std::cerr);
    dumpPnpCandidateIfRequested(request(), 17, 3, ids, points, pixels, result);
    dumpPnpCandidateIfRequested(request(), 4, 1, {}, {}, {}, geometry::PnpSolverResult{});
    const std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 2U);
    const std::string& first = names[0];
    ASSERT_EQ(first.find("_img_0017_attempt_0003.csv"), 23U) << first;
    ASSERT_EQ(names[1].find("_img_0004_attempt_0001.csv"), 23U) << names[1];
    EXPECT_EQ(sequenceOf(names[1]), sequenceOf(first) + 1U);
    EXPECT_EQ(read(first),
              "image_id,attempt,row,track_id,inlier,x,y,z,u,v\n"
              "17,3,0,11,1,0.10000000000000001,0.20000000000000001,0.29999999999999999,10.5,20.25\n"
              "17,3,1,12,0,0.33333333333333331,2,3,30,40\n"
              "17,3,2,13,1,-1,9.9999999999999995e-21,5,50,60\n");
    EXPECT_EQ(read(names[1]), "image_id,attempt,row,track_id,inlier,x,y,z,u,v\n");
    const std::string log = err.text();
    EXPECT_NE(log.find(" image=17 attempt=3 corr=3 inliers=2 solver=opencv_current iterations=0 hypotheses=0 "
                       "failure=RANSAC_FAILED\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" image=4 attempt=1 corr=0 inliers=0 "), std::string::npos);
    EXPECT_NE(log.find("[registration-pnp-dump] path=\"" + (folder_ / "nested" / "dumps" / first).string() + "\""),
              std::string::npos);
}

TEST_F(PnpCandidateDumpTest, OffOrOtherImageWritesNothingAndUnequalListsAreChecked) {
    const geometry::PnpSolverResult result;
    PnpCandidateDumpRequest off = request();
    off.enabled = false;
    dumpPnpCandidateIfRequested(off, 7, 1, {}, {}, {}, result);
    dumpPnpCandidateIfRequested(request(8), 7, 1, {}, {}, {}, result);
    EXPECT_TRUE(files().empty());

    const std::vector<std::int32_t> ids = {1};
    const std::vector<geometry::Point3> points = {{0, 0, 1}, {0, 0, 2}};
    const std::vector<geometry::Point2> pixels = {{0, 0}};
    EXPECT_EQ(test_support::failedCondition(
                  [&] { dumpPnpCandidateIfRequested(request(), 7, 1, ids, points, pixels, result); }),
              "track_ids.size() == points_3d.size()");
    const std::vector<std::int32_t> two_ids = {1, 2};
    EXPECT_EQ(test_support::failedCondition(
                  [&] { dumpPnpCandidateIfRequested(request(), 7, 1, two_ids, points, pixels, result); }),
              "points_2d.size() == points_3d.size()");
    // An unchecked request (other image) never checks the lists.
    EXPECT_EQ(test_support::failedCondition(
                  [&] { dumpPnpCandidateIfRequested(request(8), 7, 1, ids, points, pixels, result); }),
              "");
}

TEST_F(PnpCandidateDumpTest, NeverFollowsASymbolicLinkAtTheFileName) {
    // Find the next sequence number, then plant a link at the name after it.
    StreamCapture err(std::cerr);
    dumpPnpCandidateIfRequested(request(), 9, 1, {}, {}, {}, geometry::PnpSolverResult{});
    const std::uint64_t next = sequenceOf(files().front()) + 1U;
    char name[96];
    std::snprintf(name, sizeof name, "pnp_candidate_seq_%05llu_img_0009_attempt_0002.csv",
                  static_cast<unsigned long long>(next));
    const fs::path victim = folder_ / "victim.txt";
    { std::ofstream(victim) << "keep me"; }
    fs::create_symlink(victim, folder_ / "nested" / "dumps" / name);
    dumpPnpCandidateIfRequested(request(), 9, 2, {}, {}, {}, geometry::PnpSolverResult{});
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
    EXPECT_NE(err.text().find("[registration-pnp-dump] failed_open path=\""), std::string::npos);
}

TEST(PnpCandidateDumpEnvironmentTest, SelectionValues) {
    struct Case {
        const char* value;
        bool enabled;
        std::optional<std::int32_t> image;
    };
    const std::vector<Case> cases = {
        {nullptr, false, std::nullopt}, {"", false, std::nullopt},   {"0", false, std::nullopt},
        {"1", true, std::nullopt},      {"all", true, std::nullopt}, {"ALL", false, std::nullopt},
        {"7", true, 7},                 {"0007", true, 7},           {"007", false, std::nullopt},
        {"00007", false, std::nullopt}, {"0000", true, 0},           {"1234", true, 1234},
        {"12345", true, 12345},         {"-7", false, std::nullopt}, {"99999999999", false, std::nullopt},
    };
    ScopedEnvironmentVariable dir("KESTRIVAN_DEBUG_PNP_CANDIDATE_DUMP_DIR", "/tmp/some/../dumps");
    for (const Case& c : cases) {
        ScopedEnvironmentVariable selection("KESTRIVAN_DEBUG_PNP_CANDIDATE_DUMP", c.value);
        const PnpCandidateDumpRequest request = pnpCandidateDumpRequestFromEnvironment();
        const std::string label = c.value == nullptr ? "unset" : c.value;
        EXPECT_EQ(request.enabled, c.enabled) << label;
        EXPECT_EQ(request.image_id, c.image) << label;
        if (c.enabled) {
            EXPECT_EQ(request.folder, fs::path("/tmp/dumps")) << label;
        }
    }
}

TEST(PnpCandidateDumpEnvironmentTest, FolderDefaultsToTheWorkingFolderAndRefusesControlCharacters) {
    ScopedEnvironmentVariable selection("KESTRIVAN_DEBUG_PNP_CANDIDATE_DUMP", "all");
    {
        ScopedEnvironmentVariable dir("KESTRIVAN_DEBUG_PNP_CANDIDATE_DUMP_DIR", nullptr);
        EXPECT_EQ(pnpCandidateDumpRequestFromEnvironment().folder, fs::current_path());
    }
    {
        ScopedEnvironmentVariable dir("KESTRIVAN_DEBUG_PNP_CANDIDATE_DUMP_DIR", "/tmp/a\nb");
        StreamCapture err(std::cerr);
        EXPECT_FALSE(pnpCandidateDumpRequestFromEnvironment().enabled);
    }
}

TEST_F(PnpCandidateDumpTest, RegistrationDumpsEveryAttemptButNotAnInvalidCalibration) {
    test_support::SceneOptions options;
    options.seed = 2391;
    options.cameras = 8;
    options.points_per_face = 150;
    const testing::GrowthScene g = testing::makeGrowthScene(options);
    std::vector<TrackPoint> points;
    for (std::size_t t = 0; t < g.tracks.size(); ++t) {
        const auto& p = g.scene.points[static_cast<std::size_t>(g.point_of_track[t])].position;
        points.push_back(TrackPoint{static_cast<std::int32_t>(g.tracks[t].track_id), {p.x, p.y, p.z}});
    }
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> calibrations;
    for (const std::int32_t image : {4, 5, 6}) {
        const auto& camera = g.scene.cameras[static_cast<std::size_t>(image)];
        MetashapeFrameCalibration m;
        m.width = camera.width;
        m.height = camera.height;
        m.f = image == 5 ? 0.0 : camera.focal_px;
        m.cx = camera.cx - 0.5 * camera.width;
        m.cy = camera.cy - 0.5 * camera.height;
        calibrations[image] = m;
    }
    CameraRegistrationConfig config;
    config.candidate_dump = request();
    StreamCapture err(std::cerr);
    const NextCameraRegistrationResult result = registerNextCameraWithKeypointsMetashape(
        testing::registeredCameras(g, {0, 1, 2}), points, g.tracks, {4, 5, 6}, PinholeIntrinsics{}, g.keypoints,
        calibrations, config);
    ASSERT_TRUE(result.registered);
    // Three attempts were counted in the order tried; the invalid
    // calibration's number is used up without a file.
    std::vector<RegistrationCandidate> order = result.candidates;
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.eligible != b.eligible ? a.eligible > b.eligible : a.image_id < b.image_id;
    });
    std::vector<std::string> expected;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (order[k].image_id != 5) {
            char tail[64];
            std::snprintf(tail, sizeof tail, "_img_%04d_attempt_%04zu.csv", order[k].image_id, k + 1);
            expected.push_back(tail);
        }
    }
    std::vector<std::string> written;
    for (const std::string& name : files()) {
        written.push_back(name.substr(23));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
