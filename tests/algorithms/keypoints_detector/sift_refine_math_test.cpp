#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "algorithms/keypoints_detector/sift_math/sift_refine_math.h"

namespace {

namespace sm = kestrivan::algorithms::keypoints_detector::sift_math;
namespace kc = kestrivan::algorithms::keypoints_detector::kernel_contract;

constexpr float kSigma0 = 2.0158737F;
constexpr float kEdgeRatio = 20.0F;

// Gaussian levels G0 ... G4 built so that D_k = G_{k+1} - G_k is a given
// function of (x, y, level coordinate k - 1). Values are kept small so the
// cumulative sums stay close to the function.
struct Octave {
    int width;
    int height;
    std::vector<float> g[5];

    Octave(int w, int h, const std::function<double(double, double, double)>& dog) : width(w), height(h) {
        for (auto& level : g) {
            level.assign(static_cast<std::size_t>(w * h), 0.0F);
        }
        for (int k = 0; k < 4; ++k) {
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const std::size_t at = static_cast<std::size_t>(y * w + x);
                    g[k + 1][at] = g[k][at] + static_cast<float>(dog(x, y, k - 1));
                }
            }
        }
    }

    sm::GaussianOctaveLevels levels() const {
        return {{g[0].data(), g[1].data(), g[2].data(), g[3].data(), g[4].data()}};
    }

    kc::RefinedKeypointRecord refine(int x, int y, int layer, float scale = 1.0F, float contrast = 0.0F) const {
        return sm::refineCandidate(levels(), width, height, x, y, layer, scale, kSigma0, kEdgeRatio, contrast);
    }
};

// A peak at (x0, y0, s0) of a separable quadratic: Newton's step on it is exact.
std::function<double(double, double, double)> quadraticPeak(double x0, double y0, double s0, double a = 0.01,
                                                            double top = 1.0) {
    return [=](double x, double y, double s) {
        return top - a * ((x - x0) * (x - x0) + 2.0 * (y - y0) * (y - y0) + 3.0 * (s - s0) * (s - s0));
    };
}

void expectRejected(const kc::RefinedKeypointRecord& r) {
    EXPECT_EQ(r.x, 0.0F);
    EXPECT_EQ(r.y, 0.0F);
    EXPECT_EQ(r.sigma, -1.0F);
    EXPECT_EQ(r.layer, 0.0F);
    EXPECT_EQ(r.response, 0.0F);
    EXPECT_EQ(r.valid, 0.0F);
}

TEST(SiftRefineMathTest, QuadraticPeakIsFoundInOneStepAndScaled) {
    const Octave octave(16, 12, quadraticPeak(7.3, 5.6, 1.2));
    const kc::RefinedKeypointRecord r = octave.refine(7, 6, 1, 4.0F);
    ASSERT_EQ(r.valid, 1.0F);
    EXPECT_NEAR(r.x, 7.3F * 4.0F, 1e-3);
    EXPECT_NEAR(r.y, 5.6F * 4.0F, 1e-3);
    EXPECT_NEAR(r.sigma, kSigma0 * std::exp2(1.2 / 3.0) * 4.0, 1e-3);
    EXPECT_EQ(r.layer, 1.0F);
    EXPECT_NEAR(r.response, 1.0F, 1e-4);  // the model's value at its peak
}

TEST(SiftRefineMathTest, CandidateMovesTowardsAFarPeak) {
    // Offsets above 0.6 move the candidate one pixel per evaluation.
    const Octave octave(20, 12, quadraticPeak(9.2, 5.0, 1.0));
    const kc::RefinedKeypointRecord r = octave.refine(7, 5, 1);
    ASSERT_EQ(r.valid, 1.0F);
    EXPECT_NEAR(r.x, 9.2F, 1e-3);
    EXPECT_NEAR(r.y, 5.0F, 1e-3);
}

TEST(SiftRefineMathTest, FifthMoveFinishesWithThePreviousModel) {
    // Evaluations at x = 3, 4, 5, 6, 7 see offsets 5.2 ... 1.2 and move each
    // time; the fifth move lands on x = 8, where nothing is evaluated: the
    // finish adds the offset 1.2 of x = 7, giving 9.2 instead of the peak 8.2,
    // and takes the centre value at x = 8.
    const double a = 0.01;
    const Octave octave(20, 12, quadraticPeak(8.2, 5.0, 1.0, a));
    const kc::RefinedKeypointRecord r = octave.refine(3, 5, 1);
    ASSERT_EQ(r.valid, 1.0F);
    EXPECT_NEAR(r.x, 9.2F, 1e-3);
    EXPECT_NEAR(r.y, 5.0F, 1e-3);
    // contrast = D(8) + 0.5 dx(7) ox(7) = (1 - a 0.04) + 0.5 (2 a 1.2) 1.2.
    EXPECT_NEAR(r.response, (1.0 - a * 0.04) + 0.5 * (2.0 * a * 1.2) * 1.2, 1e-4);

    // With the peak a little further the old offset is 1.6 >= 1.5: rejected.
    expectRejected(Octave(20, 12, quadraticPeak(8.6, 5.0, 1.0)).refine(3, 5, 1));
}

TEST(SiftRefineMathTest, CandidateStopsOneColumnBeforeTheBorder) {
    // At x = width - 2 an offset above 0.6 cannot move it further; it is kept
    // because |ox| < 1.5 and x + ox <= width - 1.
    const Octave octave(10, 10, quadraticPeak(8.9, 5.0, 1.0));
    const kc::RefinedKeypointRecord r = octave.refine(8, 5, 1);
    ASSERT_EQ(r.valid, 1.0F);
    EXPECT_NEAR(r.x, 8.9F, 1e-3);
    // Beyond the last column it is rejected by the position test.
    expectRejected(Octave(10, 10, quadraticPeak(9.3, 5.0, 1.0)).refine(8, 5, 1));
}

TEST(SiftRefineMathTest, RejectionCases) {
    const Octave peak(12, 12, quadraticPeak(6.0, 6.0, 1.0));
    // Border candidates are rejected before any sampling.
    expectRejected(peak.refine(0, 6, 1));
    expectRejected(peak.refine(11, 6, 1));
    expectRejected(peak.refine(6, 0, 1));
    expectRejected(peak.refine(6, 11, 1));
    // A constant DoG has a singular Hessian.
    expectRejected(Octave(12, 12, [](double, double, double) { return 0.5; }).refine(6, 6, 1));
    // Contrast at or below the threshold.
    expectRejected(peak.refine(6, 6, 1, 1.0F, 1.001F));
    EXPECT_EQ(peak.refine(6, 6, 1, 1.0F, 0.99F).valid, 1.0F);
    // An edge: strong curvature along x, almost none along y.
    const Octave edge(12, 12, [](double x, double y, double s) {
        return 1.0 - 0.2 * (x - 6.0) * (x - 6.0) - 0.001 * (y - 6.0) * (y - 6.0) - 0.05 * (s - 1.0) * (s - 1.0);
    });
    expectRejected(edge.refine(6, 6, 1));
    // A saddle gives a negative edge score.
    const Octave saddle(12, 12, [](double x, double y, double s) {
        return 1.0 - 0.1 * (x - 6.0) * (x - 6.0) + 0.05 * (y - 6.0) * (y - 6.0) - 0.1 * (s - 1.0) * (s - 1.0);
    });
    expectRejected(saddle.refine(6, 6, 1));
    // A scale offset of 1.5 or more.
    expectRejected(Octave(12, 12, quadraticPeak(6.0, 6.0, 2.6)).refine(6, 6, 1));
}

TEST(SiftRefineMathTest, FlagLevelTwoUsesTheCentreLevelAsUpperNeighbour) {
    // D3 is read for k = 3 and for k = 4, so at flag level 2: ds = 0.5 (D3 - D2),
    // dss = D2 - D3. With D2 = 0.9 and D3 = 1.0 at the peak pixel, the scale
    // offset is -ds / dss = -0.05 / -0.1 = 0.5 away from the centre level.
    const Octave fixed(12, 12, [](double x, double y, double s) {
        const double top = s > 1.5 ? 1.0 : (s > 0.5 ? 0.9 : 0.2);
        return top - 0.05 * ((x - 6.0) * (x - 6.0) + (y - 6.0) * (y - 6.0));
    });
    const kc::RefinedKeypointRecord r = fixed.refine(6, 6, 2);
    ASSERT_EQ(r.valid, 1.0F);
    EXPECT_NEAR(r.x, 6.0F, 1e-4);
    EXPECT_NEAR(r.y, 6.0F, 1e-4);
    // os = -(ds / dss) = -(0.05 / -0.1) = 0.5; sf = 2.5.
    EXPECT_NEAR(r.sigma, kSigma0 * std::exp2(2.5 / 3.0), 1e-3);
    // contrast = D3 + 0.5 ds os = 1.0 + 0.5 x 0.05 x 0.5.
    EXPECT_NEAR(r.response, 1.0125F, 1e-4);
    EXPECT_EQ(r.layer, 2.0F);
}

}  // namespace
