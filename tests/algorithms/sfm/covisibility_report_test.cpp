#include "algorithms/sfm/covisibility_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/runtime_check_condition.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::failedCondition;
using Warning = CovisibilityWarning;

constexpr CovisibilityStorage kStorages[] = {CovisibilityStorage::Dense, CovisibilityStorage::Sparse};

FeatureTrack naturalTrack(std::uint64_t id, std::vector<std::uint64_t> images) {
    FeatureTrack track;
    track.track_id = id;
    for (const std::uint64_t image : images) {
        track.observations.push_back({image, id});
    }
    return track;
}

FeatureTrack fiducialTrack(std::uint64_t id, std::vector<std::uint64_t> images, double weight, std::uint64_t group) {
    FeatureTrack track = naturalTrack(id, std::move(images));
    track.evidence = {CorrespondenceEvidenceSource::FiducialGeometry, weight, group};
    return track;
}

std::vector<FeatureTrack> repeated(std::size_t count, const std::vector<std::uint64_t>& images) {
    std::vector<FeatureTrack> tracks;
    for (std::size_t i = 0; i < count; ++i) {
        tracks.push_back(naturalTrack(i, images));
    }
    return tracks;
}

std::uint64_t cell(const CovisibilityMatrix& matrix, std::uint64_t image_count, std::uint64_t row, std::uint64_t column) {
    return matrix.at(static_cast<std::size_t>(row * image_count + column));
}

const char* storageName(CovisibilityStorage storage) {
    return storage == CovisibilityStorage::Dense ? "dense" : "sparse";
}

TEST(CovisibilityReportTest, SummariesOfSmallGraphs) {
    struct Case {
        const char* name;
        std::vector<FeatureTrack> tracks;
        std::uint64_t image_count;
        std::vector<std::vector<std::uint64_t>> components;
        std::uint64_t largest;
        double percent;
        std::vector<std::uint64_t> isolated;
        std::uint64_t low_support_edges;
        std::vector<Warning> warnings;
    };
    std::vector<FeatureTrack> chain = {naturalTrack(0, {0, 3}), naturalTrack(1, {1, 3}), naturalTrack(2, {0, 2})};
    for (std::uint64_t id = 3; id < 8; ++id) {
        chain.push_back(naturalTrack(id, {0, 1, 2, 3}));
    }
    const Case cases[] = {
        {"no images", {}, 0, {}, 0, 0.0, {}, 0, {Warning::DisconnectedCovisibility}},
        {"pair of three images with a loner",
         repeated(5, {0, 1}),
         3,
         {{0, 1}, {2}},
         2,
         200.0 / 3.0,
         {2},
         0,
         {Warning::DisconnectedCovisibility, Warning::IsolatedImages}},
        {"four shared tracks are weak", repeated(4, {0, 1}), 2, {{0, 1}}, 2, 100.0, {}, 1, {Warning::LowSupportEdges}},
        {"five shared tracks are enough", repeated(5, {0, 1}), 2, {{0, 1}}, 2, 100.0, {}, 0, {}},
        // Breadth first from 0: its neighbours 2 and 3 in ascending order, then
        // 2's neighbour 1 (depth first would give 0, 2, 1, 3).
        {"breadth-first order",
         {naturalTrack(0, {0, 3}), naturalTrack(1, {1, 2}), naturalTrack(2, {0, 2})},
         4,
         {{0, 2, 3, 1}},
         4,
         100.0,
         {},
         3,
         {Warning::LowSupportEdges}},
        // Five tracks common to all images lift every pair to 5 at least:
        // (0,3), (1,3) and (0,2) reach 6, the other pairs 5.
        {"chain reinforced by common tracks", chain, 4, {{0, 1, 2, 3}}, 4, 100.0, {}, 0, {}},
        {"single observations connect nothing",
         {naturalTrack(0, {0}), naturalTrack(1, {1})},
         2,
         {{0}, {1}},
         1,
         50.0,
         {0, 1},
         0,
         {Warning::DisconnectedCovisibility, Warning::IsolatedImages}},
    };
    for (const Case& c : cases) {
        for (const CovisibilityStorage storage : kStorages) {
            SCOPED_TRACE(std::string(c.name) + " / " + storageName(storage));
            const CovisibilityReport report = computeCovisibilityReport(c.tracks, c.image_count, storage);
            EXPECT_EQ(report.image_count, c.image_count);
            EXPECT_EQ(report.covisibility_matrix.storage(), storage);
            EXPECT_EQ(report.raw_covisibility_matrix.storage(), storage);
            EXPECT_EQ(report.covisibility_matrix.size(), c.image_count * c.image_count);
            EXPECT_EQ(report.components, c.components);
            EXPECT_EQ(report.largest_component_size, c.largest);
            EXPECT_DOUBLE_EQ(report.largest_component_percent, c.percent);
            EXPECT_EQ(report.isolated_images, c.isolated);
            EXPECT_EQ(report.isolated_image_count, c.isolated.size());
            EXPECT_EQ(report.low_support_edge_count, c.low_support_edges);
            EXPECT_EQ(report.warnings, c.warnings);
            EXPECT_EQ(report.low_support_threshold, 5U);
            EXPECT_EQ(report.min_largest_component_percent, 80.0);
        }
    }
}

TEST(CovisibilityReportTest, CellValuesRawAndWeighted) {
    // Three images. Natural tracks: {0,1,2} and {0,1}; a marker point seen in
    // 0 and 2 split into three tracks of 1/3 each (group 7); a marker centre
    // of weight 2 seen in 1 and 2 (group 8); a lone track in image 2.
    const std::vector<FeatureTrack> tracks = {
        naturalTrack(0, {0, 1, 2}),
        naturalTrack(1, {0, 1}),
        fiducialTrack(2, {0, 2}, 1.0 / 3.0, 7),
        fiducialTrack(3, {0, 2}, 1.0 / 3.0, 7),
        fiducialTrack(4, {0, 2}, 1.0 / 3.0, 7),
        fiducialTrack(5, {1, 2}, 2.0, 8),
        naturalTrack(6, {2}),
    };
    //                            raw             weighted
    const std::uint64_t raw[3][3] = {{5, 2, 4}, {2, 3, 2}, {4, 2, 6}};
    const std::uint64_t weighted[3][3] = {{3, 2, 2}, {2, 4, 3}, {2, 3, 5}};
    for (const CovisibilityStorage storage : kStorages) {
        SCOPED_TRACE(storageName(storage));
        const CovisibilityReport report = computeCovisibilityReport(tracks, 3, storage);
        for (std::uint64_t r = 0; r < 3; ++r) {
            for (std::uint64_t c = 0; c < 3; ++c) {
                EXPECT_EQ(cell(report.raw_covisibility_matrix, 3, r, c), raw[r][c]) << r << "," << c;
                EXPECT_EQ(cell(report.covisibility_matrix, 3, r, c), weighted[r][c]) << r << "," << c;
            }
        }
        // Weighted pairs (0,1)=2, (0,2)=2, (1,2)=3 are all below 5.
        EXPECT_EQ(report.low_support_edge_count, 3U);
    }
}

TEST(CovisibilityReportTest, FractionalCellsAndBadTracksAreBrokenInvariants) {
    const std::string materialize =
        "units % kCorrespondenceWeightUnitScale == 0U && units / kCorrespondenceWeightUnitScale <= "
        "std::numeric_limits<std::size_t>::max()";
    struct Case {
        const char* name;
        std::vector<FeatureTrack> tracks;
        std::uint64_t image_count;
        std::string condition;
    };
    const Case cases[] = {
        {"half weight alone", {fiducialTrack(0, {0, 1}, 0.5, 3)}, 2, materialize},
        {"two halves make one", {fiducialTrack(0, {0, 1}, 0.5, 3), fiducialTrack(1, {0, 1}, 0.5, 3)}, 2, ""},
        // Two of the three 40/3 corners of a coded target: 2 * 13.333... is not whole.
        {"two of three circular corners",
         {fiducialTrack(0, {0, 1}, 40.0 / 3.0, 4), fiducialTrack(1, {0, 1}, 40.0 / 3.0, 4)},
         2,
         materialize},
        {"all three circular corners",
         {fiducialTrack(0, {0, 1}, 40.0 / 3.0, 4), fiducialTrack(1, {0, 1}, 40.0 / 3.0, 4),
          fiducialTrack(2, {0, 1}, 40.0 / 3.0, 4)},
         2,
         ""},
        {"image twice in one track", {naturalTrack(0, {1, 3, 3})}, 4, "img_b < image_count && img_a != img_b"},
        {"image out of range", {naturalTrack(0, {0, 2})}, 2, "img_a < image_count"},
        {"natural track with a group",
         {[] {
             FeatureTrack track = naturalTrack(0, {0, 1});
             track.evidence.semantic_group = 2;
             return track;
         }()},
         2,
         "validCorrespondenceEvidence(track.evidence)"},
        {"fiducial track without a group", {fiducialTrack(0, {0, 1}, 1.0, 0)}, 2,
         "validCorrespondenceEvidence(track.evidence)"},
    };
    for (const Case& c : cases) {
        for (const CovisibilityStorage storage : kStorages) {
            SCOPED_TRACE(std::string(c.name) + " / " + storageName(storage));
            EXPECT_EQ(failedCondition([&] { (void)computeCovisibilityReport(c.tracks, c.image_count, storage); }),
                      c.condition);
        }
    }
    EXPECT_EQ(failedCondition([] {
                  (void)computeCovisibilityReport({}, 2, static_cast<CovisibilityStorage>(2));
              }),
              "storage == CovisibilityStorage::Dense || storage == CovisibilityStorage::Sparse");
    EXPECT_EQ(failedCondition([] {
                  (void)computeCovisibilityReport({}, std::uint64_t{1} << 33, CovisibilityStorage::Sparse);
              }),
              "image_count == 0U || image_count <= std::numeric_limits<std::size_t>::max() / image_count");
}

TEST(CovisibilityReportTest, MatrixAccessors) {
    CovisibilityMatrix sparse;
    sparse.makeSparse(4);
    EXPECT_EQ(sparse.size(), 4U);
    EXPECT_EQ(std::as_const(sparse).at(3), 0U);
    sparse.at(2) += 5U;
    EXPECT_EQ(std::as_const(sparse).at(2), 5U);
    EXPECT_EQ(failedCondition([&] { (void)std::as_const(sparse).at(4); }), "index < size()");
    EXPECT_EQ(failedCondition([&] { sparse.resize(9); }), "storage_ == CovisibilityStorage::Dense");

    CovisibilityMatrix dense;
    dense.resize(3);
    dense.at(1) = 7U;
    dense.resize(5);
    EXPECT_EQ(dense.size(), 5U);
    EXPECT_EQ(std::as_const(dense).at(1), 7U);
    EXPECT_EQ(std::as_const(dense).at(4), 0U);
    EXPECT_EQ(failedCondition([&] { dense.at(5) = 1U; }), "index < size()");
}

TEST(CovisibilityReportTest, WarningNames) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "NONE"},
        {1, "WARN_DISCONNECTED_COVISIBILITY"},
        {2, "WARN_ISOLATED_IMAGES"},
        {3, "WARN_LOW_SUPPORT_EDGES"},
        {4, "NONE"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_STREQ(covisibilityWarningName(static_cast<CovisibilityWarning>(value)), name) << value;
    }
}

// Tracks of the synthetic scene (one per observed point) plus one marker
// split into thirds, against counts taken straight from the observations.
TEST(CovisibilityReportTest, SyntheticSceneDenseAndSparseAgreeWithDirectCounts) {
    test_support::SceneOptions options;
    options.seed = 2391;
    options.cameras = 7;
    options.points_per_face = 40;
    options.dropout = 0.3;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);

    std::map<int, std::set<std::uint64_t>> cameras_by_point;
    for (const auto& observation : scene.observations) {
        cameras_by_point[observation.point].insert(static_cast<std::uint64_t>(observation.camera));
    }
    // An eighth image that nothing observes is isolated.
    const std::uint64_t image_count = static_cast<std::uint64_t>(scene.cameras.size()) + 1U;
    std::vector<FeatureTrack> tracks;
    std::vector<std::vector<std::uint64_t>> expected(image_count, std::vector<std::uint64_t>(image_count, 0U));
    for (const auto& [point, cameras] : cameras_by_point) {
        FeatureTrack track = naturalTrack(tracks.size(), {cameras.begin(), cameras.end()});
        tracks.push_back(std::move(track));
        for (const std::uint64_t a : cameras) {
            for (const std::uint64_t b : cameras) {
                ++expected[a][b];
            }
        }
    }
    for (int corner = 0; corner < 3; ++corner) {
        tracks.push_back(fiducialTrack(tracks.size(), {1, 4}, 1.0 / 3.0, 1));
    }
    ASSERT_GT(tracks.size(), 50U);

    const CovisibilityReport dense = computeCovisibilityReport(tracks, image_count, CovisibilityStorage::Dense);
    const CovisibilityReport sparse = computeCovisibilityReport(tracks, image_count, CovisibilityStorage::Sparse);
    for (std::uint64_t a = 0; a < image_count; ++a) {
        for (std::uint64_t b = 0; b < image_count; ++b) {
            const bool marker = (a == 1 || a == 4) && (b == 1 || b == 4);
            SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
            EXPECT_EQ(cell(dense.raw_covisibility_matrix, image_count, a, b), expected[a][b] + (marker ? 3U : 0U));
            EXPECT_EQ(cell(dense.covisibility_matrix, image_count, a, b), expected[a][b] + (marker ? 1U : 0U));
            EXPECT_EQ(cell(sparse.raw_covisibility_matrix, image_count, a, b),
                      cell(dense.raw_covisibility_matrix, image_count, a, b));
            EXPECT_EQ(cell(sparse.covisibility_matrix, image_count, a, b),
                      cell(dense.covisibility_matrix, image_count, a, b));
        }
    }
    EXPECT_EQ(sparse.components, dense.components);
    EXPECT_EQ(dense.components.back(), std::vector<std::uint64_t>{image_count - 1U});
    EXPECT_EQ(sparse.largest_component_size, dense.largest_component_size);
    EXPECT_EQ(sparse.largest_component_percent, dense.largest_component_percent);
    EXPECT_EQ(sparse.isolated_images, dense.isolated_images);
    EXPECT_EQ(sparse.isolated_image_count, dense.isolated_image_count);
    EXPECT_EQ(sparse.low_support_edge_count, dense.low_support_edge_count);
    EXPECT_EQ(sparse.warnings, dense.warnings);

    std::uint64_t weak_pairs = 0;
    for (std::uint64_t a = 0; a < image_count; ++a) {
        for (std::uint64_t b = a + 1U; b < image_count; ++b) {
            const std::uint64_t support = cell(dense.covisibility_matrix, image_count, a, b);
            weak_pairs += support > 0U && support < 5U ? 1U : 0U;
        }
    }
    EXPECT_EQ(dense.low_support_edge_count, weak_pairs);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
