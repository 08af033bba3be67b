// PUP log-det scores against a bare loop of Eigen's Jacobi SVD over the same
// packed Fisher blocks, both on one thread and on the default team; the
// scorer's goal is at most 1.2x the bare loop.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <Eigen/Core>
#include <Eigen/SVD>
#include <cmath>
#include <random>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/pup_3dgs_policy.h"

namespace {

namespace trainer = kestrivan::algorithms::gaussian_splatting::trainer;

// Positive definite blocks (sums of twelve outer products), packed as the
// scorer reads them.
const std::vector<float>& fisherBlocks(std::size_t splats) {
    static std::vector<float> lanes;
    if (lanes.size() != splats * trainer::kPupFisherUpperTriangleLanes) {
        lanes.clear();
        std::mt19937 rng(11);
        std::normal_distribution<float> normal(0.0F, 1.0F);
        for (std::size_t s = 0; s < splats; ++s) {
            Eigen::Matrix<float, 6, 6> m = Eigen::Matrix<float, 6, 6>::Zero();
            for (int k = 0; k < 12; ++k) {
                Eigen::Matrix<float, 6, 1> g;
                for (int i = 0; i < 6; ++i) {
                    g(i) = normal(rng);
                }
                m += g * g.transpose();
            }
            for (int r = 0; r < 6; ++r) {
                for (int c = r; c < 6; ++c) {
                    lanes.push_back(m(r, c));
                }
            }
        }
    }
    return lanes;
}

void BM_ComputePupLogDetScores(benchmark::State& state) {
    const auto splats = static_cast<std::size_t>(state.range(0));
    const std::vector<float>& lanes = fisherBlocks(splats);
    omp_set_num_threads(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        const trainer::PupLogDetScoreResult result = trainer::computePupLogDetScores(
            lanes, splats, trainer::PupLogDetPolicy::RegularizedSvd, 1e-6F, 1e-12F);
        benchmark::DoNotOptimize(result.scores.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * splats));
}

// The same rows, block split and SVD with nothing else: unpack, decompose,
// sum the logarithms.
void BM_BareEigenJacobiSvdLoop(benchmark::State& state) {
    const auto splats = static_cast<std::size_t>(state.range(0));
    const std::vector<float>& lanes = fisherBlocks(splats);
    omp_set_num_threads(static_cast<int>(state.range(1)));
    std::vector<float> scores(splats);
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (std::size_t s = 0; s < splats; ++s) {
            const float* p = lanes.data() + s * trainer::kPupFisherUpperTriangleLanes;
            Eigen::Matrix<float, 6, 6> m;
            int k = 0;
            for (int r = 0; r < 6; ++r) {
                for (int c = r; c < 6; ++c) {
                    m(r, c) = m(c, r) = p[k++];
                }
            }
            const Eigen::JacobiSVD<Eigen::Matrix<float, 6, 6>> svd(m);
            float sum = 0.0F;
            for (int i = 0; i < 6; ++i) {
                sum += std::log(svd.singularValues()(i));
            }
            scores[s] = sum;
        }
        benchmark::DoNotOptimize(scores.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * splats));
}

}  // namespace

BENCHMARK(BM_ComputePupLogDetScores)->Args({200000, 1})->Args({200000, 8})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEigenJacobiSvdLoop)->Args({200000, 1})->Args({200000, 8})->Unit(benchmark::kMillisecond);
