// PCA-ITQ apply per descriptor row: the CPU apply and the Vulkan apply
// workspace against the bare Eigen matrix products they must at least match
// (centre and project, then one product per rotation block). 256-bit codes
// from two 128 x 128 rotation blocks, as trained models have them. The Vulkan
// case runs on the shared Vulkan context (lavapipe where no GPU is present).

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/quantization/pca_itq_apply_workspace.h"
#include "algorithms/keypoints_matching/quantization/vulkan_pca_itq_apply_workspace.h"

namespace {

using kestrivan::algorithms::applyPcaItq;
using kestrivan::algorithms::DescriptorQuantizationModel;
using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr int kDim = 128;
constexpr int kBits = 256;

struct Fixture {
    explicit Fixture(int rows) : rows(rows) {
        std::mt19937 random(2391);
        std::uniform_real_distribution<float> value(0.0F, 0.25F);
        std::normal_distribution<float> normal(0.0F, 0.1F);
        descriptors.resize(static_cast<std::size_t>(rows) * kDim);
        for (float& v : descriptors) {
            v = value(random);
        }
        model.mean.assign(kDim, 0.125F);
        model.components.resize(kDim * kDim);
        for (float& v : model.components) {
            v = normal(random);
        }
        model.rotations.assign(2, std::vector<float>(kDim * kDim));
        for (std::vector<float>& rotation : model.rotations) {
            for (float& v : rotation) {
                v = normal(random);
            }
        }
    }

    int rows;
    std::vector<float> descriptors;
    DescriptorQuantizationModel model;
};

void BM_CpuApplyPcaItq(benchmark::State& state) {
    const Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<std::uint8_t> packed = applyPcaItq(f.descriptors.data(), f.rows, kDim, f.model.mean,
                                                       f.model.components, f.model.rotations, kDim, kBits);
        benchmark::DoNotOptimize(packed.data());
    }
    state.SetItemsProcessed(state.iterations() * f.rows);
}
BENCHMARK(BM_CpuApplyPcaItq)->Arg(1000)->Arg(10000);

// The floor: the products alone, without sign packing or allocation of codes.
void BM_EigenProductsOnly(benchmark::State& state) {
    const Fixture f(static_cast<int>(state.range(0)));
    const Eigen::Map<const RowMajorMatrix> input(f.descriptors.data(), f.rows, kDim);
    const Eigen::Map<const Eigen::RowVectorXf> mean(f.model.mean.data(), kDim);
    const Eigen::Map<const RowMajorMatrix> components(f.model.components.data(), kDim, kDim);
    RowMajorMatrix projected(f.rows, kDim);
    RowMajorMatrix rotated(f.rows, kDim);
    for (auto _ : state) {
        projected.noalias() = (input.rowwise() - mean) * components.transpose();
        for (const std::vector<float>& block : f.model.rotations) {
            rotated.noalias() = projected * Eigen::Map<const RowMajorMatrix>(block.data(), kDim, kDim);
            benchmark::DoNotOptimize(rotated.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * f.rows);
}
BENCHMARK(BM_EigenProductsOnly)->Arg(1000)->Arg(10000);

void BM_VulkanApplyWorkspace(benchmark::State& state) {
    // lavapipe is admitted only on request; a real GPU is chosen before it.
    setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 0);
    const Fixture f(static_cast<int>(state.range(0)));
    const std::unique_ptr<kestrivan::algorithms::detail::PcaItqApplyWorkspace> workspace =
        kestrivan::algorithms::createVulkanApplyWorkspace(static_cast<std::uint64_t>(f.rows), kDim, kDim, kBits);
    if (!workspace) {
        state.SkipWithError("no Vulkan apply workspace");
        return;
    }
    for (auto _ : state) {
        std::vector<std::uint8_t> packed =
            workspace->apply(f.descriptors.data(), f.rows, kDim, f.model.mean.data(), f.model.components.data(),
                             f.model.rotations, kDim, kBits);
        if (packed.empty()) {
            state.SkipWithError("Vulkan apply failed");
            return;
        }
        benchmark::DoNotOptimize(packed.data());
    }
    state.SetItemsProcessed(state.iterations() * f.rows);
}
// Wall time: the device (or lavapipe's own threads) does the work.
BENCHMARK(BM_VulkanApplyWorkspace)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
