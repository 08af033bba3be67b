#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_scene_contract.h"
#include "base/rassert/rassert.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

using base::rassert::RuntimeAssertError;
using test_support::failedCondition;

// A scene of `count` splats whose every value tells its row and lane apart.
GaussianSplatScene numberedScene(std::uint32_t degree, std::size_t count) {
    GaussianSplatScene scene;
    scene.sh_degree = degree;
    scene.render_mode = 7;
    const std::size_t lanes = shScalarsPerSplat(degree);
    for (std::size_t row = 0; row < count; ++row) {
        const float r = static_cast<float>(row);
        scene.means.emplace_back(r, r + 0.25F, r + 0.5F);
        scene.rotations.emplace_back(1.0F, r, 0.0F, -r);
        scene.log_scales.emplace_back(-r, -r - 1.0F, -r - 2.0F);
        scene.opacity_logits.push_back(r * 0.1F);
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            scene.sh_coefficients.push_back(r * 100.0F + static_cast<float>(lane));
        }
    }
    return scene;
}

RuntimeAssertError contractFailure(const GaussianSplatScene& scene) {
    try {
        rassertGaussianSplatSceneContract(scene);
    } catch (const RuntimeAssertError& error) {
        return error;
    }
    ADD_FAILURE() << "the contract accepted the scene";
    return RuntimeAssertError("", 0, "", 0, "", "");
}

TEST(GaussianSplatSceneContract, BadScenesFailTheirOwnCondition) {
    const std::string sizes_condition =
        "scene.rotations.size() == splats && scene.log_scales.size() == splats && "
        "scene.opacity_logits.size() == splats";
    const std::string sh_condition =
        "sh_scalars > 0U && splats <= std::numeric_limits<std::size_t>::max() / sh_scalars && "
        "scene.sh_coefficients.size() == splats * sh_scalars";
    struct Case {
        const char* name;
        std::function<void(GaussianSplatScene&)> spoil;
        std::string condition;
        std::string message;
    };
    const Case cases[] = {
        {"degree 4", [](GaussianSplatScene& s) { s.sh_degree = 4; },
         "isSupportedSphericalHarmonicsDegree(scene.sh_degree)", "supported SH degree range is  0 .. 3  (got  4 )"},
        // A degree whose coefficient count wraps to 0 must not pass on a
        // zero-length coefficient vector.
        {"degree 2^32-1", [](GaussianSplatScene& s) { s.sh_degree = 0xFFFFFFFFU; },
         "isSupportedSphericalHarmonicsDegree(scene.sh_degree)",
         "supported SH degree range is  0 .. 3  (got  4294967295 )"},
        {"empty", [](GaussianSplatScene& s) { s = GaussianSplatScene{}; }, "splats > 0U", "empty Gaussian scene"},
        {"one rotation short", [](GaussianSplatScene& s) { s.rotations.pop_back(); }, sizes_condition, "3 2 3 3"},
        {"one log scale extra", [](GaussianSplatScene& s) { s.log_scales.emplace_back(0.0F, 0.0F, 0.0F); },
         sizes_condition, "3 3 4 3"},
        {"opacities missing", [](GaussianSplatScene& s) { s.opacity_logits.clear(); }, sizes_condition,
         "3 3 3 0"},
        {"degree 2 with 26 coefficients per splat",
         [](GaussianSplatScene& s) {
             s = numberedScene(2, 3);
             s.sh_coefficients.resize(3 * 26);
         },
         sh_condition, "SH coefficient size mismatch degree= 2  splats= 3  scalars_per_splat= 27  actual= 78"},
        {"degree lowered without its coefficients", [](GaussianSplatScene& s) { s.sh_degree = 0; }, sh_condition,
         "SH coefficient size mismatch degree= 0  splats= 3  scalars_per_splat= 3  actual= 144"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GaussianSplatScene scene = numberedScene(3, 3);
        c.spoil(scene);
        const RuntimeAssertError error = contractFailure(scene);
        EXPECT_EQ(error.condition(), c.condition);
        EXPECT_EQ(error.message(), c.message);
    }
}

TEST(GaussianSplatSceneContract, ChecksSizesOnly) {
    GaussianSplatScene scene = numberedScene(1, 2);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    scene.means[0].x() = nan;
    scene.rotations[1].setZero();
    scene.sh_coefficients[5] = nan;
    EXPECT_NO_THROW(rassertGaussianSplatSceneContract(scene));
    EXPECT_EQ(shCoefficientsPerChannel(scene), 4U);
    EXPECT_EQ(shScalarsPerSplat(scene), 12U);
    EXPECT_EQ(GaussianSplatScene{}.sh_degree, 3U);
    EXPECT_TRUE(GaussianSplatScene{}.empty());
}

TEST(GaussianSplatSceneDegree, LowersAndRaisesByPrefix) {
    const GaussianSplatScene degree3 = numberedScene(3, 4);
    const GaussianSplatScene degree0 = convertSphericalHarmonicsDegree(degree3, 0);
    ASSERT_EQ(degree0.sh_coefficients.size(), 4U * 3U);
    EXPECT_EQ(degree0.sh_degree, 0U);
    EXPECT_EQ(degree0.render_mode, 7U);
    EXPECT_EQ(degree0.means, degree3.means);
    EXPECT_EQ(degree0.rotations, degree3.rotations);
    EXPECT_EQ(degree0.log_scales, degree3.log_scales);
    EXPECT_EQ(degree0.opacity_logits, degree3.opacity_logits);
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t lane = 0; lane < 3; ++lane) {
            EXPECT_EQ(degree0.sh_coefficients[row * 3 + lane], degree3.sh_coefficients[row * 48 + lane]);
        }
    }

    const GaussianSplatScene raised = convertSphericalHarmonicsDegree(degree0, 3);
    ASSERT_EQ(raised.sh_coefficients.size(), 4U * 48U);
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t lane = 0; lane < 48; ++lane) {
            const float expected = lane < 3 ? degree3.sh_coefficients[row * 48 + lane] : 0.0F;
            EXPECT_EQ(raised.sh_coefficients[row * 48 + lane], expected) << row << " " << lane;
        }
    }

    // Degree 1 to 2 keeps the 12 lanes of band 0 and 1 of every row.
    const GaussianSplatScene degree1 = numberedScene(1, 3);
    const GaussianSplatScene degree2 = convertSphericalHarmonicsDegree(degree1, 2);
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t lane = 0; lane < 27; ++lane) {
            const float expected = lane < 12 ? degree1.sh_coefficients[row * 12 + lane] : 0.0F;
            EXPECT_EQ(degree2.sh_coefficients[row * 27 + lane], expected);
        }
    }

    EXPECT_EQ(convertSphericalHarmonicsDegree(degree3, 3), degree3);
    EXPECT_EQ(failedCondition([&] { convertSphericalHarmonicsDegree(degree3, 4); }),
              "isSupportedSphericalHarmonicsDegree(target_degree)");
    // The source contract is tested before the target degree.
    EXPECT_EQ(failedCondition([&] { convertSphericalHarmonicsDegree(GaussianSplatScene{}, 4); }), "splats > 0U");
}

TEST(GaussianSplatSceneSubset, KeepsMaskedRowsInOrder) {
    const GaussianSplatScene source = numberedScene(2, 5);
    const std::vector<std::uint8_t> mask = {0, 1, 1, 0, 1};
    const GaussianSplatSceneSubset subset = subsetGaussianSplatScene(source, mask);
    EXPECT_EQ(subset.source_rows, (std::vector<std::uint32_t>{1, 2, 4}));
    ASSERT_EQ(subset.scene.splatCount(), 3U);
    EXPECT_EQ(subset.scene.sh_degree, 2U);
    EXPECT_EQ(subset.scene.render_mode, 7U);
    for (std::size_t kept = 0; kept < 3; ++kept) {
        const std::size_t row = subset.source_rows[kept];
        EXPECT_EQ(subset.scene.means[kept], source.means[row]);
        EXPECT_EQ(subset.scene.rotations[kept], source.rotations[row]);
        EXPECT_EQ(subset.scene.log_scales[kept], source.log_scales[row]);
        EXPECT_EQ(subset.scene.opacity_logits[kept], source.opacity_logits[row]);
        for (std::size_t lane = 0; lane < 27; ++lane) {
            EXPECT_EQ(subset.scene.sh_coefficients[kept * 27 + lane], source.sh_coefficients[row * 27 + lane]);
        }
    }

    const GaussianSplatSceneSubset all = subsetGaussianSplatScene(source, std::vector<std::uint8_t>(5, 1));
    EXPECT_EQ(all.scene, source);
    EXPECT_EQ(all.source_rows, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));

    const GaussianSplatSceneSubset none = subsetGaussianSplatScene(source, std::vector<std::uint8_t>(5, 0));
    EXPECT_TRUE(none.scene.empty());
    EXPECT_TRUE(none.scene.sh_coefficients.empty());
    EXPECT_TRUE(none.source_rows.empty());
    EXPECT_EQ(none.scene.sh_degree, 2U);
    EXPECT_EQ(none.scene.render_mode, 7U);
}

TEST(GaussianSplatSceneSubset, RefusesBadMasks) {
    const GaussianSplatScene source = numberedScene(0, 3);
    const std::string mask_condition =
        "keep_mask.size() == source.splatCount() && std::all_of( keep_mask.begin(), keep_mask.end(), [](const "
        "std::uint8_t value) { return value <= 1U; }) && source.splatCount() <= "
        "std::numeric_limits<std::uint32_t>::max()";
    const std::vector<std::vector<std::uint8_t>> bad = {{1, 2, 0}, {1, 1}, {1, 1, 1, 1}};
    for (const auto& mask : bad) {
        EXPECT_EQ(failedCondition([&] { subsetGaussianSplatScene(source, mask); }), mask_condition);
    }
    GaussianSplatScene broken = source;
    broken.opacity_logits.pop_back();
    EXPECT_NE(failedCondition([&] { subsetGaussianSplatScene(broken, std::vector<std::uint8_t>(3, 1)); }), "");
}

TEST(GaussianSplatSceneScales, MultipliesWithinOneToFour) {
    GaussianSplatScene scene = numberedScene(0, 3);
    const GaussianSplatScene before = scene;
    multiplyGaussianSplatInitialScales(scene, 2.0F);
    for (std::size_t row = 0; row < 3; ++row) {
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_FLOAT_EQ(scene.log_scales[row][axis] - before.log_scales[row][axis], 0.6931472F);
        }
    }
    EXPECT_EQ(scene.means, before.means);
    EXPECT_EQ(scene.sh_coefficients, before.sh_coefficients);
    EXPECT_NO_THROW(multiplyGaussianSplatInitialScales(scene, 4.0F));

    const float refused[] = {0.999F, 4.001F, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), 0.0F, -2.0F};
    for (const float factor : refused) {
        GaussianSplatScene copy = before;
        EXPECT_EQ(failedCondition([&] { multiplyGaussianSplatInitialScales(copy, factor); }),
                  "std::isfinite(factor) && factor >= 1.0F && factor <= 4.0F")
            << factor;
        EXPECT_EQ(copy, before);
    }

    // Factor 1 is a no-op even on a scene that breaks the contract.
    GaussianSplatScene broken = before;
    broken.rotations.clear();
    const GaussianSplatScene broken_before = broken;
    EXPECT_NO_THROW(multiplyGaussianSplatInitialScales(broken, 1.0F));
    EXPECT_EQ(broken, broken_before);
    EXPECT_EQ(failedCondition([&] { multiplyGaussianSplatInitialScales(broken, 1.5F); }),
              "scene.rotations.size() == splats && scene.log_scales.size() == splats && "
              "scene.opacity_logits.size() == splats");
    EXPECT_EQ(broken, broken_before);
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting
