// The shared per-pixel maths of the depth passes on the CPU: sampling,
// correlation, admission, the geometric term, the random generator, camera
// models and candidate gathering.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "algorithms/mvs/cumvs/kernels/pixel_passes.h"
#include "cumvs_test_support.h"

namespace cumvs_test {
namespace {

namespace k = kestrivan::algorithms::mvs::cumvs::kernels;

// Two identical textured 24 x 24 views related by the identity homography
// (r21 = I, t21 = 0), so every plane maps each reference pixel onto itself.
HostProblem identityProblem(std::uint32_t warp = 0, bool native = false) {
    constexpr int kSide = 24;
    HostProblem problem;
    std::mt19937 random(5);
    std::vector<std::uint8_t> texture(kSide * kSide);
    for (std::uint8_t& v : texture) {
        v = static_cast<std::uint8_t>(random() % 256);
    }
    problem.gray = {texture, texture};
    problem.masks.resize(2);
    problem.source_depths.resize(2);
    KernelScene& s = problem.scene;
    s.native = native ? 1U : 0U;
    s.patch_warp = warp;
    s.seed = 2391;
    for (int v = 0; v < 2; ++v) {
        s.cameras[v] = KernelCamera{0, 20.0F, 20.0F, 11.5F, 11.5F, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        s.images[v] = {0, kSide, kSide};
    }
    s.inv_k[0] = s.inv_k[1] = 1.0F / 20.0F;
    s.inv_k[2] = s.inv_k[3] = -11.5F / 20.0F;
    for (int i = 0; i < 3; ++i) {
        s.r21[0][4 * i] = 1.0F;
        s.r12[0][4 * i] = 1.0F;
    }
    if (native) {
        problem.rays.resize(3 * kSide * kSide);
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                const std::size_t i = 3 * static_cast<std::size_t>(x + y * kSide);
                problem.rays[i] = (x - 11.5F) / 20.0F;
                problem.rays[i + 1] = (y - 11.5F) / 20.0F;
                problem.rays[i + 2] = 1.0F;
            }
        }
    }
    problem.params = KernelParams{kSide, kSide, 2, 0, 1.0F, 10.0F, 0};
    return problem;
}

// The fronto-parallel plane at depth d seen from pixel (x, y).
Vec3 frontoParallel(const HostProblem& problem, int x, int y, float d) {
    const HostAccess access{&problem};
    return k::planeVector(problem.scene, k::pixelRay(access, problem.scene, x, y), x, y, d,
                          k::makeVec3(0.0F, 0.0F, -1.0F));
}

TEST(CumvsRandom, XorshiftStartsAtOneForAZeroStateAndDrawsInTheUnitInterval) {
    EXPECT_EQ(k::randomStart(0, 0), 1U);
    EXPECT_EQ(k::randomStart(5, 0xFFFFFFFBU), 1U) << "wraps to 0, then 1";
    EXPECT_EQ(k::randomStart(2391, 10), 2401U);
    std::uint32_t state = 1;
    const float u = k::randomDraw(state);
    EXPECT_EQ(state, 270369U);
    EXPECT_EQ(u, static_cast<float>(270369U) * 2.3283064365386963e-10F);
    // A state near 2^32 converts to exactly 1.0: the interval is closed.
    EXPECT_EQ(static_cast<float>(0xFFFFFFF0U) * 2.3283064365386963e-10F, 1.0F);
}

TEST(CumvsRandom, RandomNormalsFaceTheCameraAndAreFlippedNotRedrawn) {
    const Vec3 ray = k::makeVec3(0.1F, -0.2F, 1.0F);
    for (std::uint32_t seed = 1; seed < 500; ++seed) {
        std::uint32_t a = seed;
        std::uint32_t b = seed;
        const Vec3 n = k::randomNormal(a, ray);
        // Same two draws as the unflipped normal.
        const float theta = k::randomDraw(b) * k::kPi;
        const float phi = k::randomDraw(b) * (2.0F * k::kPi);
        EXPECT_EQ(a, b);
        EXPECT_LE(k::dot3(n, ray), 0.0F);
        EXPECT_FLOAT_EQ(std::fabs(n.z), std::fabs(std::cos(theta)));
        EXPECT_NEAR(std::hypot(n.x, n.y), std::fabs(std::sin(theta)), 1e-6F) << phi;
    }
}

TEST(CumvsSampling, BilinearFilteringQuantisesLikeATextureUnit) {
    const std::vector<int> texels = {0, 255, 40, 200};  // 2 x 2
    const auto texel = [&](int x, int y) { return texels[static_cast<std::size_t>(y * 2 + x)]; };
    struct Case {
        float u;
        float v;
        float expected;
    };
    const Case cases[] = {
        {0.0F, 0.0F, 0.0F},
        {1.0F, 0.0F, 1.0F},
        {0.0F, 1.0F, 40.0F / 255.0F},
        // Half-way: weights 128/128, (128 * 255 * 257 + 128) >> 8 = 32768.
        {0.5F, 0.0F, 32768.0F / 65535.0F},
        // A fraction of 0.3 becomes 77 / 256.
        {0.3F, 0.0F, static_cast<float>((77 * 255 * 257 + 128) >> 8) / 65535.0F},
        // Outside the image the border repeats.
        {-5.0F, -3.0F, 0.0F},
        {7.0F, 0.0F, 1.0F},
        {std::nanf(""), 0.0F, 0.0F},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(k::sampleGray8(texel, 2, 2, c.u, c.v), c.expected) << c.u << "," << c.v;
    }
    // Integer weights: alpha = beta = 128 gives w11 = 64 and 64 for the others.
    const float centre = k::sampleGray8(texel, 2, 2, 0.5F, 0.5F);
    EXPECT_FLOAT_EQ(centre, static_cast<float>(((64 * (0 + 255 + 40 + 200)) * 257 + 128) >> 8) / 65535.0F);
}

TEST(CumvsPhotometricCost, IdenticalPatchesCostZeroAndAFlatPatchCostsTwo) {
    for (const std::uint32_t warp : {0U, 1U}) {
        for (const bool native : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "warp " << warp << " native " << native);
            HostProblem problem = identityProblem(warp, native);
            if (native) {
                // Native sources are reached through their camera: the same
                // camera and no motion gives the same pixel.
                for (int i = 0; i < 3; ++i) {
                    problem.scene.t21[0][i] = 0.0F;
                }
            }
            const HostAccess access{&problem};
            const Vec3 plane = frontoParallel(problem, 12, 12, 4.0F);
            EXPECT_NEAR(k::photometricCost(access, problem.scene, 24, 24, 12, 12, plane, 0), 0.0F, 1e-4F);
            DepthState state = emptyState(problem.params, {});
            state.z.assign(24 * 24, 4.0F);
            for (std::size_t p = 0; p < 24 * 24; ++p) {
                state.n[3 * p + 2] = -1.0F;
            }
            EXPECT_NEAR(k::initialCostPixel(access, problem.scene, problem.params, state.z.data(), state.n.data(), 12,
                                            12, false),
                        0.0F, 1e-4F);
            // A flat reference has variance 0: correlation -1, cost 2, not 1.
            std::fill(problem.gray[0].begin(), problem.gray[0].end(), 90);
            EXPECT_FLOAT_EQ(k::photometricCost(access, problem.scene, 24, 24, 12, 12, plane, 0), 2.0F);
        }
    }
}

TEST(CumvsPhotometricCost, AdmissionOfPixelsAndViews) {
    // AffineThreeAnchor judges no pixel closer than 4 to the border; Legacy does.
    HostProblem affine = identityProblem(1);
    HostProblem legacy = identityProblem(0);
    EXPECT_FALSE(k::pixelAdmitted(HostAccess{&affine}, affine.scene, 3, 12, 24, 24));
    EXPECT_TRUE(k::pixelAdmitted(HostAccess{&affine}, affine.scene, 4, 12, 24, 24));
    EXPECT_FALSE(k::pixelAdmitted(HostAccess{&affine}, affine.scene, 20, 12, 24, 24));
    EXPECT_TRUE(k::pixelAdmitted(HostAccess{&legacy}, legacy.scene, 3, 12, 24, 24));
    // ... and no pixel that the reference mask excludes.
    affine.masks[0].assign(24 * 24, 1);
    affine.masks[0][12 * 24 + 12] = 0;
    EXPECT_FALSE(k::pixelAdmitted(HostAccess{&affine}, affine.scene, 12, 12, 24, 24));

    // A border pixel under AffineThreeAnchor: every view 3, initial cost 2.
    DepthState state = emptyState(affine.params, {});
    state.z.assign(24 * 24, 4.0F);
    for (std::size_t p = 0; p < 24 * 24; ++p) {
        state.n[3 * p + 2] = -1.0F;
    }
    EXPECT_FLOAT_EQ(k::initialCostPixel(HostAccess{&affine}, affine.scene, affine.params, state.z.data(),
                                        state.n.data(), 3, 12, false),
                    2.0F);

    // Native Legacy: a patch reaching outside the reference raster.
    HostProblem native = identityProblem(0, true);
    const HostAccess native_access{&native};
    EXPECT_FLOAT_EQ(k::photometricCost(native_access, native.scene, 24, 24, 3, 12, frontoParallel(native, 3, 12, 4.0F), 0),
                    3.0F);
    EXPECT_LT(k::photometricCost(native_access, native.scene, 24, 24, 4, 12, frontoParallel(native, 4, 12, 4.0F), 0),
              0.01F);

    // A plane behind the camera at the right anchor (x + 4, y) but in front
    // at the centre: inadmissible with AffineThreeAnchor, judged with Legacy.
    HostProblem wide = identityProblem(1);
    const Vec3 tilted = k::makeVec3(1.0F, 0.0F, -12.0F);  // v . (10, y, 1) = -2, v . (14, y, 1) = 2
    EXPECT_FLOAT_EQ(k::photometricCost(HostAccess{&wide}, wide.scene, 24, 24, 10, 12, tilted, 0), 3.0F);
    HostProblem narrow = identityProblem(0);
    EXPECT_LT(k::photometricCost(HostAccess{&narrow}, narrow.scene, 24, 24, 10, 12, tilted, 0), 0.01F);
}

TEST(CumvsGeometricTerm, ConsistentMapsScoreZeroAndMissingMapsTheMaximum) {
    HostProblem problem = identityProblem(0);
    const HostAccess access{&problem};
    const Vec3 plane = frontoParallel(problem, 12, 12, 4.0F);
    // No source depth anywhere: the grid term is 5, mixed 0.5 photo + 2.5.
    EXPECT_FLOAT_EQ(k::geometricGrid(access, problem.scene, 24, 24, 12, 12, plane, 0), 5.0F);
    EXPECT_FLOAT_EQ(k::mixGrid(0.4F, 5.0F), 2.7F);
    EXPECT_FLOAT_EQ(k::mixGrid(2.5F, 0.0F), 3.0F);
    EXPECT_FLOAT_EQ(k::geometricSingle(access, problem.scene, 12, 12, 4.0F, plane, 0), 3.0F);
    // The source sees the same surface: every sample comes back to itself.
    problem.source_depths[1].assign(24 * 24, 4.0F);
    EXPECT_NEAR(k::geometricGrid(access, problem.scene, 24, 24, 12, 12, plane, 0), 0.0F, 1e-5F);
    EXPECT_NEAR(k::geometricSingle(access, problem.scene, 12, 12, 4.0F, plane, 0), 0.0F, 1e-5F);
    // A displaced source: t12 moves every carried-back point by 2 / 4 pixels
    // in x (it is added before dehomogenising at depth 4): 0.5 * 0.2.
    problem.scene.t12[0][0] = 2.0F;
    EXPECT_NEAR(k::geometricGrid(access, problem.scene, 24, 24, 12, 12, plane, 0), 0.1F, 1e-5F);
    // Errors are capped at 5 pixels.
    problem.scene.t12[0][0] = 40.0F;
    EXPECT_NEAR(k::geometricSingle(access, problem.scene, 12, 12, 4.0F, plane, 0), 1.0F, 1e-6F);
}

TEST(CumvsCameras, ProjectionAndInversionRoundTripForEveryModel) {
    struct Case {
        std::uint32_t projection;
        float k1;
        float p1;
    };
    for (const Case c : {Case{0, 0.0F, 0.0F}, Case{0, -0.05F, 0.001F}, Case{1, 0.02F, 0.0F}, Case{2, -0.01F, 0.002F}}) {
        const KernelCamera camera{c.projection, 200.0F, 190.0F, 159.5F, 119.5F, 0.5F, c.k1, 0.0F, 0.0F, 0.0F,
                                  c.p1,         0.0F,   0.0F,   0.0F};
        for (const Vec3 point : {k::makeVec3(0.3F, -0.2F, 1.0F), k::makeVec3(0.0F, 0.0F, 2.0F),
                                 k::makeVec3(-0.4F, 0.35F, 1.5F)}) {
            k::Vec2 pixel{};
            ASSERT_TRUE(k::projectCamera(camera, point, pixel));
            Vec3 ray{};
            ASSERT_TRUE(k::invertCamera(camera, pixel.x, pixel.y, ray)) << c.projection;
            const float scale = c.projection == 0 ? point.z : std::sqrt(k::dot3(point, point));
            EXPECT_NEAR(ray.x * scale, point.x, 2e-4F) << c.projection;
            EXPECT_NEAR(ray.y * scale, point.y, 2e-4F) << c.projection;
            EXPECT_NEAR(ray.z * scale, point.z, 2e-4F) << c.projection;
        }
    }
    // Frame cameras see nothing behind them; fisheyes do, up to the side.
    const KernelCamera frame{0, 100, 100, 50, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    KernelCamera fisheye = frame;
    fisheye.projection = 1;
    k::Vec2 pixel{};
    EXPECT_FALSE(k::projectCamera(frame, k::makeVec3(0.1F, 0.0F, -1.0F), pixel));
    EXPECT_FALSE(k::projectCamera(fisheye, k::makeVec3(0.0F, 0.0F, -1.0F), pixel));
    EXPECT_TRUE(k::projectCamera(fisheye, k::makeVec3(1.0F, 0.0F, -1.0F), pixel));
    EXPECT_TRUE(k::projectCamera(fisheye, k::makeVec3(0.0F, 0.0F, 2.0F), pixel));
    EXPECT_FLOAT_EQ(pixel.x, 50.0F);
    // Equisolid radii of 2 or more have no ray.
    KernelCamera equisolid = frame;
    equisolid.projection = 2;
    Vec3 ray{};
    EXPECT_FALSE(k::invertCamera(equisolid, 50.0F + 210.0F, 50.0F, ray));
}

TEST(CumvsCandidates, DirectionsFollowTheTableAndReachTheOtherColour) {
    const int expected_up_right[8][2] = {{6, -5}, {6, -7}, {8, -7}, {8, -9}, {10, -9}, {10, -11}, {12, -11}, {12, -13}};
    const int expected_down_right[8][2] = {{5, 6}, {7, 6}, {7, 8}, {9, 8}, {9, 10}, {11, 10}, {11, 12}, {13, 12}};
    const int expected_up_left[8][2] = {{-5, -6}, {-7, -6}, {-7, -8}, {-9, -8}, {-9, -10}, {-11, -10}, {-11, -12}, {-13, -12}};
    const int expected_down_left[8][2] = {{-6, 5}, {-6, 7}, {-8, 7}, {-8, 9}, {-10, 9}, {-10, 11}, {-12, 11}, {-12, 13}};
    for (int i = 0; i < 8; ++i) {
        int dx = 0;
        int dy = 0;
        k::candidateOffset(4, i, dx, dy);
        EXPECT_EQ(dx, expected_up_left[i][0]);
        EXPECT_EQ(dy, expected_up_left[i][1]);
        k::candidateOffset(5, i, dx, dy);
        EXPECT_EQ(dx, expected_up_right[i][0]);
        EXPECT_EQ(dy, expected_up_right[i][1]);
        k::candidateOffset(6, i, dx, dy);
        EXPECT_EQ(dx, expected_down_left[i][0]);
        EXPECT_EQ(dy, expected_down_left[i][1]);
        k::candidateOffset(7, i, dx, dy);
        EXPECT_EQ(dx, expected_down_right[i][0]);
        EXPECT_EQ(dy, expected_down_right[i][1]);
    }
    for (int direction = 0; direction < 8; ++direction) {
        for (int i = 0; i < k::candidateSteps(direction); ++i) {
            int dx = 0;
            int dy = 0;
            k::candidateOffset(direction, i, dx, dy);
            EXPECT_EQ((dx + dy) & 1, 1) << direction << " " << i;
        }
    }
    int dx = 0;
    int dy = 0;
    k::candidateOffset(0, 4, dx, dy);
    EXPECT_EQ(dy, -13);
    k::candidateOffset(3, 0, dx, dy);
    EXPECT_EQ(dx, 5);

    // The lowest finite cost wins, the first of equals; NaN costs and pixels
    // outside are skipped; a 5 x 5 raster has no candidate at all.
    std::vector<float> costs(30 * 30, 1.0F);
    costs[(15 - 7) * 30 + 15] = 0.5F;
    costs[(15 - 9) * 30 + 15] = 0.5F;
    costs[(15 - 5) * 30 + 15] = std::nanf("");
    EXPECT_EQ(k::gatherCandidate(costs.data(), 30, 30, 15, 15, 0), (15 - 7) * 30 + 15);
    EXPECT_EQ(k::gatherCandidate(costs.data(), 30, 30, 15, 2, 0), -1);
    const std::vector<float> small(25, 0.5F);
    for (int direction = 0; direction < 8; ++direction) {
        for (int p = 0; p < 25; ++p) {
            EXPECT_EQ(k::gatherCandidate(small.data(), 5, 5, p % 5, p / 5, direction), -1);
        }
    }
}

TEST(CumvsCheckerboard, ThreadsCoverOneColourEach) {
    const KernelParams p{7, 3, 2, 0, 1.0F, 2.0F, 0};
    std::vector<int> seen(21, 0);
    for (std::uint32_t color = 0; color < 2; ++color) {
        for (int gy = 0; gy < 16; ++gy) {
            for (int gx = 0; gx < 16; ++gx) {
                int x = 0;
                int y = 0;
                if (k::checkerboardPixel(p, 0, 3, color, gx, gy, x, y)) {
                    EXPECT_EQ(static_cast<std::uint32_t>((x + y) & 1), color);
                    ++seen[static_cast<std::size_t>(x + y * 7)];
                }
            }
        }
    }
    for (int count : seen) {
        EXPECT_EQ(count, 1);
    }
    // Row 0 of colour 1 is x = 1, 3, 5; of colour 0 x = 0, 2, 4, 6.
    int x = 0;
    int y = 0;
    ASSERT_TRUE(k::checkerboardPixel(p, 0, 3, 1, 2, 0, x, y));
    EXPECT_EQ(x, 5);
    EXPECT_FALSE(k::checkerboardPixel(p, 0, 3, 1, 3, 0, x, y));
    ASSERT_TRUE(k::checkerboardPixel(p, 0, 3, 0, 3, 0, x, y));
    EXPECT_EQ(x, 6);
}

}  // namespace
}  // namespace cumvs_test
