#include "algorithms/gaussian_splatting/io/brush_initial_splats.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_scene_contract.h"
#include "base/rassert/rassert.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::gaussian_splatting::io {
namespace {

namespace fsys = std::filesystem;
using base::rassert::RuntimeAssertError;
using test_support::failedCondition;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Squared distances from point q to its two nearest other points, by
// looking at every pair (the same float expression as the tree).
std::pair<float, float> bruteForceTwoNearest(const std::vector<Eigen::Vector3f>& points, std::size_t q) {
    float best = std::numeric_limits<float>::infinity();
    float second = best;
    for (std::size_t c = 0; c < points.size(); ++c) {
        if (c == q) {
            continue;
        }
        const float d2 = (points[c] - points[q]).squaredNorm();
        if (d2 < best) {
            second = best;
            best = d2;
        } else if (d2 < second) {
            second = d2;
        }
    }
    return {best, second};
}

// Seeded clouds that stress the tree: a uniform cube, tight clusters with
// exact duplicates, and points on an axis-aligned plane and line (many equal
// split coordinates).
std::vector<std::vector<Eigen::Vector3f>> seededClouds() {
    std::mt19937 rng(31337);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<std::vector<Eigen::Vector3f>> clouds;

    std::vector<Eigen::Vector3f> cube;
    for (int i = 0; i < 600; ++i) {
        cube.emplace_back(10.0F * unit(rng), 10.0F * unit(rng), 10.0F * unit(rng));
    }
    clouds.push_back(cube);

    std::vector<Eigen::Vector3f> clusters;
    for (int c = 0; c < 12; ++c) {
        const Eigen::Vector3f centre(5.0F * unit(rng), 5.0F * unit(rng), 5.0F * unit(rng));
        for (int i = 0; i < 25; ++i) {
            clusters.push_back(centre + 0.01F * Eigen::Vector3f(unit(rng), unit(rng), unit(rng)));
            if (i % 4 == 0) {
                clusters.push_back(clusters.back()); // exact duplicate
            }
        }
    }
    clusters.push_back(clusters.front()); // a triple
    clouds.push_back(clusters);

    std::vector<Eigen::Vector3f> plane;
    for (int i = 0; i < 20; ++i) {
        for (int j = 0; j < 15; ++j) {
            plane.emplace_back(0.5F * static_cast<float>(i), 2.0F, 0.25F * static_cast<float>(j));
        }
    }
    clouds.push_back(plane);

    std::vector<Eigen::Vector3f> line;
    for (int i = 0; i < 200; ++i) {
        line.emplace_back(std::floor(20.0F * unit(rng)), 0.0F, 0.0F);
    }
    clouds.push_back(line);
    return clouds;
}

TEST(BrushInitialSplats, TwoNearestDistancesMatchBruteForce) {
    for (const auto& cloud : seededClouds()) {
        SCOPED_TRACE(cloud.size());
        const SparsePointKnn knn(cloud);
        for (std::size_t q = 0; q < cloud.size(); ++q) {
            const auto expected = bruteForceTwoNearest(cloud, q);
            const auto actual = knn.nearestTwoDistances(static_cast<std::int32_t>(q));
            ASSERT_EQ(actual.first, expected.first) << q;
            ASSERT_EQ(actual.second, expected.second) << q;
        }
        EXPECT_EQ(failedCondition([&] { knn.nearestTwoDistances(static_cast<std::int32_t>(cloud.size())); }),
                  "query_index >= 0 && static_cast<std::size_t>(query_index) < points_.size()");
        EXPECT_FALSE(failedCondition([&] { knn.nearestTwoDistances(-1); }).empty());
    }
}

TEST(BrushInitialSplats, LogScalesFollowTheNeighboursAndBounds) {
    const auto clouds = seededClouds();
    for (const auto& cloud : clouds) {
        SCOPED_TRACE(cloud.size());
        float extents[3];
        for (int axis = 0; axis < 3; ++axis) {
            std::vector<float> values;
            for (const auto& p : cloud) {
                values.push_back(p[axis]);
            }
            const auto [low, high] = brushBoundsPick(values);
            extents[axis] = high - low;
        }
        std::sort(std::begin(extents), std::end(extents));
        const float upper = extents[1] < 0.01F ? 0.001F : 0.1F * extents[1];
        const std::vector<Eigen::Vector3f> scales = brushKnnLogScales(cloud);
        ASSERT_EQ(scales.size(), cloud.size());
        int duplicates = 0;
        for (std::size_t q = 0; q < cloud.size(); ++q) {
            const auto [best, second] = bruteForceTwoNearest(cloud, q);
            const float s = (std::sqrt(best) + std::sqrt(second)) * 0.25F;
            const float expected = std::log(s < 0.001F ? 0.001F : std::min(s, upper));
            ASSERT_EQ(scales[q], Eigen::Vector3f::Constant(expected)) << q;
            duplicates += second == 0.0F ? 1 : 0;
        }
        if (&cloud == &clouds[1]) {
            // The triple's points each have two zero distances.
            EXPECT_GE(duplicates, 3);
            EXPECT_EQ(scales.front().x(), std::log(0.001F));
        }
    }
}

TEST(BrushInitialSplats, DocumentedScaleCases) {
    // Median extent 0: every scale is the floor 0.001.
    const std::vector<Eigen::Vector3f> three = {{0, 0, 0}, {1, 0, 0}, {3, 0, 0}};
    for (const auto& scale : brushKnnLogScales(three)) {
        EXPECT_EQ(scale, Eigen::Vector3f::Constant(std::log(0.001F)));
    }
    EXPECT_FLOAT_EQ(std::log(0.001F), -6.9077554F);
    EXPECT_EQ(brushKnnLogScales({{0, 0, 0}, {1, 1, 1}}),
              std::vector<Eigen::Vector3f>(2, Eigen::Vector3f::Zero()));

    // An even 11^3 grid over a cube of side 10 plus one far point: the far
    // point is capped at a tenth of the median percentile extent.
    std::vector<Eigen::Vector3f> grid;
    for (int i = 0; i <= 10; ++i) {
        for (int j = 0; j <= 10; ++j) {
            for (int k = 0; k <= 10; ++k) {
                grid.emplace_back(static_cast<float>(i), static_cast<float>(j), static_cast<float>(k));
            }
        }
    }
    grid.emplace_back(500.0F, 500.0F, 500.0F);
    std::vector<float> xs;
    for (const auto& p : grid) {
        xs.push_back(p.x());
    }
    const auto [low, high] = brushBoundsPick(xs);
    EXPECT_EQ(low, 1.0F);
    EXPECT_EQ(high, 9.0F);
    const auto scales = brushKnnLogScales(grid);
    EXPECT_EQ(scales.back().x(), std::log(0.1F * 8.0F));
    // Grid points have two neighbours at distance 1: scale 0.5.
    EXPECT_EQ(scales[0].x(), std::log(0.5F));

    EXPECT_EQ(brushBoundsPick({kNaN, 3.0F, std::numeric_limits<float>::infinity(), 1.0F, 2.0F}),
              (std::pair<float, float>(1.0F, 3.0F)));
    EXPECT_EQ(failedCondition([] { brushBoundsPick({kNaN}); }), "!vals.empty()");
    EXPECT_EQ(failedCondition([] { brushKnnLogScales({{0, 0, 0}, {1, 0, 0}, {kNaN, 0, 0}}); }),
              "position.allFinite()");
}

TEST(BrushInitialSplats, SceneFromSparsePoints) {
    std::vector<GaussianSplatSparsePoint> points(4);
    points[0].position = {0, 0, 0};
    points[0].linear_rgb = {2.0F, -1.0F, 0.5F};
    points[0].has_color = true;
    points[1].position = {1, 0, 0};
    points[1].linear_rgb = {kNaN, kNaN, kNaN}; // ignored without has_color
    points[2].position = {0, 1, 0};
    points[3].position = {0, 0, 1};
    const GaussianSplatScene scene = makeBrushInitialSplats(points);
    EXPECT_NO_THROW(rassertGaussianSplatSceneContract(scene));
    EXPECT_EQ(scene.sh_degree, 3U);
    EXPECT_EQ(scene.render_mode, 0U);
    ASSERT_EQ(scene.splatCount(), 4U);
    EXPECT_FLOAT_EQ(scene.sh_coefficients[0], 1.7724538F);
    EXPECT_FLOAT_EQ(scene.sh_coefficients[1], -1.7724538F);
    EXPECT_EQ(scene.sh_coefficients[2], 0.0F);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(scene.means[i], points[i].position);
        EXPECT_EQ(scene.rotations[i], Eigen::Vector4f(1, 0, 0, 0));
        EXPECT_EQ(scene.opacity_logits[i], 0.0F);
        for (std::size_t lane = i == 0 ? 3 : 0; lane < 48; ++lane) {
            EXPECT_EQ(scene.sh_coefficients[i * 48 + lane], 0.0F);
        }
    }
    std::vector<Eigen::Vector3f> positions;
    for (const auto& p : points) {
        positions.push_back(p.position);
    }
    EXPECT_EQ(scene.log_scales, brushKnnLogScales(positions));

    try {
        makeBrushInitialSplats(std::span(points).first(2));
        ADD_FAILURE() << "two points accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.message(), "at least three sparse points are required for Brush KNN init 2");
    }
    points[1].has_color = true;
    EXPECT_EQ(failedCondition([&] { makeBrushInitialSplats(points); }),
              "point.position.allFinite() && (!point.has_color || point.linear_rgb.allFinite())");
    points[1].has_color = false;
    points[2].position.z() = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(failedCondition([&] { makeBrushInitialSplats(points); }).empty());
}

class SparsePlyFile {
public:
    SparsePlyFile() {
        std::string pattern = (fsys::temp_directory_path() / "kestrivan-sparse-ply-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
    }
    ~SparsePlyFile() {
        std::error_code ignored;
        fsys::remove_all(folder_, ignored);
    }
    // x, y, z floats then the given byte properties; `rows` hold the values
    // in that order. `cut` drops bytes from the end.
    fsys::path write(const std::vector<std::string>& names, const std::vector<std::vector<float>>& rows,
                     const std::string& format = "binary_little_endian", std::size_t cut = 0) {
        std::string out = "ply\nformat " + format + " 1.0\nelement vertex " + std::to_string(rows.size()) + "\n";
        for (std::size_t i = 0; i < names.size(); ++i) {
            out += std::string("property ") + (i < 3 ? "float " : "uchar ") + names[i] + "\n";
        }
        out += "end_header\n";
        for (const auto& row : rows) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i >= 3) {
                    out.push_back(static_cast<char>(static_cast<unsigned char>(row[i])));
                    continue;
                }
                const std::uint32_t word = std::bit_cast<std::uint32_t>(row[i]);
                for (int b = 0; b < 4; ++b) {
                    const int shift = format == "binary_big_endian" ? 24 - 8 * b : 8 * b;
                    out.push_back(static_cast<char>((word >> shift) & 0xFFU));
                }
            }
        }
        out.resize(out.size() - cut);
        const fsys::path path = folder_ / ("points" + std::to_string(++files_) + ".ply");
        std::ofstream(path, std::ios::binary) << out;
        return path;
    }

private:
    fsys::path folder_;
    int files_ = 0;
};

TEST(BrushInitialSplats, SceneFromSparsePointsPly) {
    SparsePlyFile files;
    const std::vector<std::vector<float>> rows = {
        {0, 0, 0, 254, 127, 0}, {1, 0, 0, 255, 0, 0}, {0, 2, 0, 0, 0, 0}, {0, 0, 3, 10, 20, 30}};
    for (const char* format : {"binary_little_endian", "binary_big_endian"}) {
        SCOPED_TRACE(format);
        const GaussianSplatScene scene =
            readSparsePointsPlyAsBrushInitialSplats(files.write({"x", "y", "z", "red", "green", "blue"}, rows, format));
        EXPECT_NO_THROW(rassertGaussianSplatSceneContract(scene));
        ASSERT_EQ(scene.splatCount(), 4U);
        EXPECT_FLOAT_EQ(scene.sh_coefficients[0], 1.7724538F);
        EXPECT_FLOAT_EQ(scene.sh_coefficients[1], 0.0F);
        EXPECT_FLOAT_EQ(scene.sh_coefficients[2], -1.7724538F);
        EXPECT_NEAR(scene.sh_coefficients[48], 1.7864, 1e-4); // 255 / 254, not clamped
        EXPECT_EQ(scene.means[3], Eigen::Vector3f(0, 0, 3));
        EXPECT_EQ(scene.log_scales, brushKnnLogScales(scene.means));
    }
    // r/g/b short names, and no blue at all.
    const GaussianSplatScene short_names = readSparsePointsPlyAsBrushInitialSplats(files.write({"x", "y", "z", "r", "g", "b"}, rows));
    EXPECT_FLOAT_EQ(short_names.sh_coefficients[0], 1.7724538F);
    const GaussianSplatScene no_blue = readSparsePointsPlyAsBrushInitialSplats(files.write({"x", "y", "z", "red", "green", "alpha"}, rows));
    EXPECT_EQ(std::vector<float>(no_blue.sh_coefficients.begin(), no_blue.sh_coefficients.begin() + 4),
              (std::vector<float>{0.5F, 0.5F, 0.5F, 0.0F}));

    std::vector<std::vector<float>> nan_rows = rows;
    nan_rows[2][1] = kNaN;
    struct Case {
        const char* name;
        fsys::path path;
        std::string condition;
    };
    const Case cases[] = {
        {"upper-case names", files.write({"X", "Y", "Z", "red", "green", "blue"}, rows),
         "idx.x >= 0 && idx.y >= 0 && idx.z >= 0"},
        {"two points", files.write({"x", "y", "z"}, {{0, 0, 0}, {1, 1, 1}}), "scene.means.size() >= 3u"},
        {"no vertices", files.write({"x", "y", "z"}, {}), "header.vertex_count > 0"},
        {"ascii", files.write({"x", "y", "z"}, rows, "ascii"), "header.is_binary"},
        {"missing file", "/nonexistent/points.ply", "std::filesystem::is_regular_file(path)"},
        // Both were read silently before: zeros for the missing bytes, and
        // a NaN handed to the tree's ordering.
        {"truncated", files.write({"x", "y", "z", "red", "green", "blue"}, rows, "binary_little_endian", 5),
         "stream.good()"},
        {"NaN coordinate", files.write({"x", "y", "z", "red", "green", "blue"}, nan_rows),
         "position.allFinite() && finite_color"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failedCondition([&] { readSparsePointsPlyAsBrushInitialSplats(c.path); }), c.condition);
    }
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::io
