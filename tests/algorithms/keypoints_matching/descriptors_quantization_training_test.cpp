#include "algorithms/keypoints_matching/quantization/descriptors_quantization_training.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <algorithm>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/quantization/itq_training_accelerator.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/device.h"
#include "base/rassert/rassert.h"
#include "base/vulkan_test_support.h"
#include "quantization_environment.h"
#include "itq_correlation_reference.h"

namespace kestrivan::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using base::rassert::RuntimeAssertError;
using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

using Rows = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Rows rowsOf(const DescriptorQuantizationTrainingPlan& plan) {
    Rows rows;
    for (const DescriptorQuantizationTrainingPlanRow& row : plan.rows) {
        rows.emplace_back(row.image_index, row.descriptor_index);
    }
    return rows;
}

DescriptorQuantizationConfig samplingConfig(int sample_cap, int per_image_cap = 0) {
    DescriptorQuantizationConfig config;
    config.training_sample_cap = sample_cap;
    config.training_per_image_cap = per_image_cap;
    return config;
}

class DescriptorQuantizationTrainingTest : public ::testing::Test {
protected:
    void SetUp() override { gpu::Context::clearActive(); }
    void TearDown() override { gpu::Context::clearActive(); }

    quantization_test::QuantizationEnvironment environment_;
};

std::string failedCondition(const std::function<void()>& body) {
    try {
        body();
    } catch (const RuntimeAssertError& error) {
        return error.condition();
    }
    return "(passed)";
}

TEST_F(DescriptorQuantizationTrainingTest, PlanTakesStridedRowsUnderThePerImageCap) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> counts;
        std::optional<std::string> stride;
        int per_image_cap;
        Rows expected;
        std::string line_fields;
    };
    const std::vector<Case> cases = {
        {"stride 3 over two images", {5, 5}, "3", 0, {{0, 0}, {0, 3}, {1, 1}, {1, 4}},
         "eligible_rows=4 sampled_rows=4 represented_images=2 image_count=2 stride=3 per_image_cap=0"},
        {"per-image cap 2", {5, 1, 0, 7}, std::nullopt, 2, {{0, 0}, {0, 1}, {1, 0}, {3, 0}, {3, 1}},
         "eligible_rows=5 sampled_rows=5 represented_images=3 image_count=4 stride=1 per_image_cap=2"},
        {"no rows at all", {0, 0}, std::nullopt, 0, {},
         "eligible_rows=0 sampled_rows=0 represented_images=0 image_count=2 stride=1 per_image_cap=0"},
        {"stride 0 counts as 1", {2}, "0", 0, {{0, 0}, {0, 1}}, "stride=1 "},
        {"negative stride counts as 1", {2}, "-4", 0, {{0, 0}, {0, 1}}, "stride=1 "},
        {"letters count as 1", {2}, "abc", 0, {{0, 0}, {0, 1}}, "stride=1 "},
        {"blanks, sign and trailing text", {3}, "  +2x", 0, {{0, 0}, {0, 2}}, "stride=2 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv stride("KESTRIVAN_ITQ_TRAINING_STRIDE", c.stride);
        OutputCapture out(1);
        const DescriptorQuantizationTrainingPlan plan =
            planDescriptorQuantizationTrainingRows(c.counts, samplingConfig(100, c.per_image_cap));
        const std::string text = out.text();
        EXPECT_EQ(rowsOf(plan), c.expected);
        EXPECT_EQ(text.rfind("[descriptor-quantization-sampling] policy=uniform_without_replacement_v1 seed=2391 ", 0),
                  0U)
            << text;
        EXPECT_NE(text.find(c.line_fields), std::string::npos) << text;
        EXPECT_NE(text.find(" order=canonical_image_row\n"), std::string::npos) << text;
    }
}

TEST_F(DescriptorQuantizationTrainingTest, PlanPerImageCapComesFromTheConfigurationFirst) {
    const std::vector<std::uint64_t> counts = {9, 9};
    {
        ScopedEnv cap("KESTRIVAN_ITQ_TRAINING_PER_IMAGE_CAP", "3");
        EXPECT_EQ(planDescriptorQuantizationTrainingRows(counts, samplingConfig(100, 7)).per_image_cap, 7);
        EXPECT_EQ(planDescriptorQuantizationTrainingRows(counts, samplingConfig(100, 0)).rows.size(), 6U);
    }
    ScopedEnv cap("KESTRIVAN_ITQ_TRAINING_PER_IMAGE_CAP", "-1");
    EXPECT_EQ(failedCondition([&] { planDescriptorQuantizationTrainingRows(counts, samplingConfig(100, 0)); }),
              "perImageCap >= 0");
    const std::string first = "!per_image_counts.empty() && config.training_sample_cap > 0 && "
                              "config.training_per_image_cap >= 0";
    EXPECT_EQ(failedCondition([&] { planDescriptorQuantizationTrainingRows({}, samplingConfig(100)); }), first);
    EXPECT_EQ(failedCondition([&] { planDescriptorQuantizationTrainingRows(counts, samplingConfig(0)); }), first);
    EXPECT_EQ(failedCondition([&] { planDescriptorQuantizationTrainingRows(counts, samplingConfig(10, -1)); }), first);
}

// Under the cap the sample is a fixed-seed draw: distinct, canonical order,
// the same on every call, and spread over the whole range.
TEST_F(DescriptorQuantizationTrainingTest, PlanDrawsTheSameUniformSampleEveryTime) {
    const std::vector<std::uint64_t> counts = {400, 0, 600};
    const DescriptorQuantizationTrainingPlan plan = planDescriptorQuantizationTrainingRows(counts, samplingConfig(50));
    ASSERT_EQ(plan.rows.size(), 50U);
    EXPECT_EQ(rowsOf(plan), rowsOf(planDescriptorQuantizationTrainingRows(counts, samplingConfig(50))));
    std::size_t from_last_image = 0;
    for (std::size_t i = 0; i < plan.rows.size(); ++i) {
        const auto& row = plan.rows[i];
        EXPECT_NE(row.image_index, 1U);
        EXPECT_LT(row.descriptor_index, counts[row.image_index]);
        if (i > 0) {
            const auto& previous = plan.rows[i - 1];
            EXPECT_TRUE(std::pair(previous.image_index, previous.descriptor_index) <
                        std::pair(row.image_index, row.descriptor_index));
        }
        from_last_image += row.image_index == 2 ? 1 : 0;
    }
    EXPECT_GT(from_last_image, 15U);
    EXPECT_LT(from_last_image, 45U);
}

// The draw itself, against positions worked out apart from this code with
// an independent MT19937-64 (seed 2391, rejection below 2^64 mod (m + 1),
// Floyd): other tools that sample with seed=2391 pick the same rows.
TEST_F(DescriptorQuantizationTrainingTest, PlanDrawMatchesAnIndependentGenerator) {
    EXPECT_EQ(rowsOf(planDescriptorQuantizationTrainingRows({600, 400}, samplingConfig(8))),
              (Rows{{0, 428}, {0, 491}, {0, 540}, {0, 548}, {0, 558}, {0, 567}, {1, 6}, {1, 44}}));
    ScopedEnv stride("KESTRIVAN_ITQ_TRAINING_STRIDE", "2");
    EXPECT_EQ(rowsOf(planDescriptorQuantizationTrainingRows({1000}, samplingConfig(5))),
              (Rows{{0, 194}, {0, 198}, {0, 252}, {0, 816}, {0, 856}}));
}

TEST(DescriptorQuantizationTrainingRoute, CudaRouteSwitches) {
    struct Case {
        std::optional<std::string> disable;
        std::optional<std::string> enable;
        bool on;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true}, {"1", std::nullopt, false}, {"yes", std::nullopt, false},
        {"0", std::nullopt, true},          {"", std::nullopt, true},   {std::nullopt, "0", false},
        {std::nullopt, "1", true},          {std::nullopt, "", true},   {"0", "0", false},
    };
    for (const Case& c : cases) {
        ScopedEnv disable("KESTRIVAN_DISABLE_CUDA_ITQ", c.disable);
        ScopedEnv enable("KESTRIVAN_ENABLE_CUDA_ITQ", c.enable);
        EXPECT_EQ(detail::cudaItqRouteEnabled(), c.on)
            << "disable=" << c.disable.value_or("(unset)") << " enable=" << c.enable.value_or("(unset)");
    }
}

TEST(DescriptorQuantizationTrainingRoute, TheVulkanPeerIsTheOneDeviceOfTheCudaOrdinal) {
    const auto device = [](bool cuda, std::uint32_t ordinal, bool vulkan, std::uint64_t vulkan_id) {
        gpu::Device result;
        result.supports_cuda = cuda;
        result.cuda_device_index = ordinal;
        result.supports_vulkan = vulkan;
        result.vulkan_device_index = vulkan_id;
        return result;
    };
    const std::vector<gpu::Device> devices = {device(true, 0, true, 4), device(true, 1, false, 0),
                                              device(false, 1, true, 7), device(true, 1, true, 2)};
    EXPECT_EQ(detail::itqVulkanPeer(devices, 1), 2U);
    EXPECT_EQ(detail::itqVulkanPeer(devices, 0), 4U);
    EXPECT_EQ(failedCondition([&] { detail::itqVulkanPeer(devices, 3); }), "vulkanId.has_value()");
    EXPECT_EQ(failedCondition([&] { detail::itqVulkanPeer({devices[1], devices[2]}, 1); }), "vulkanId.has_value()");
    EXPECT_EQ(failedCondition([&] { detail::itqVulkanPeer({devices[3], device(true, 1, true, 9)}, 1); }),
              "!vulkanId.has_value()");
}

// Descriptors of a few well-separated directions plus noise, as fp16 words:
// the structure PCA and ITQ must find.
std::vector<Fp16DescriptorRow> clusteredRows(std::size_t count) {
    const std::vector<float> noise = itq_test::pseudoRandomFloats(count * kSiftDescriptorDimension, 77U);
    std::vector<Fp16DescriptorRow> rows(count);
    for (std::size_t r = 0; r < count; ++r) {
        for (std::size_t d = 0; d < static_cast<std::size_t>(kSiftDescriptorDimension); ++d) {
            const float centre = ((d * 7 + (r % 5) * 13) % 17) < 4 ? 0.4F : 0.02F;
            const float value = std::fabs(centre + 0.05F * noise[r * kSiftDescriptorDimension + d]);
            // Non-negative binary16 of value: 1 + 10 mantissa bits, round down.
            int exponent = 0;
            const float mantissa = std::frexp(value, &exponent);  // value = mantissa * 2^exponent
            const int biased = exponent + 14;
            std::uint16_t bits = 0;
            if (value > 0.0F && biased > 0) {
                bits = static_cast<std::uint16_t>((biased << 10) |
                                                  (static_cast<int>((mantissa * 2.0F - 1.0F) * 1024.0F) & 0x3FF));
            }
            rows[r][d] = bits;
        }
    }
    return rows;
}

// Sum of squared differences between sign(P R) and P R: what ITQ lowers.
double quantizationLoss(const detail::FloatMatrix& projected, const std::vector<float>& rotation) {
    const Eigen::Map<const RowMajorMatrix> p(projected.values.data(), projected.rows, projected.cols);
    const Eigen::Map<const RowMajorMatrix> r(rotation.data(), 128, 128);
    const RowMajorMatrix rotated = p * r;
    const RowMajorMatrix signs = rotated.unaryExpr([](float v) { return v >= 0.0F ? 1.0F : -1.0F; });
    return static_cast<double>((signs - rotated).squaredNorm());
}

double orthonormalityError(const std::vector<float>& rotation) {
    const Eigen::Map<const RowMajorMatrix> r(rotation.data(), 128, 128);
    return static_cast<double>((r * r.transpose() - RowMajorMatrix::Identity(128, 128)).cwiseAbs().maxCoeff());
}

detail::FloatMatrix floatRows(const std::vector<Fp16DescriptorRow>& rows) {
    detail::FloatMatrix x;
    x.rows = static_cast<std::int64_t>(rows.size());
    x.cols = 128;
    for (const Fp16DescriptorRow& row : rows) {
        for (const std::uint16_t bits : row) {
            x.values.push_back(std::ldexp(1.0F + static_cast<float>(bits & 0x3FF) / 1024.0F, (bits >> 10) - 15) *
                               (bits == 0 ? 0.0F : 1.0F));
        }
    }
    return x;
}

TEST_F(DescriptorQuantizationTrainingTest, PcaFindsOrthonormalAxesInOrderOfVariance) {
    const detail::FloatMatrix x = floatRows(clusteredRows(64));
    const detail::PcaFit fit = detail::fitPca(x);
    ASSERT_EQ(fit.mean.size(), 128U);
    ASSERT_EQ(fit.components.size(), 128U * 128U);
    ASSERT_EQ(fit.projected.values.size(), 64U * 128U);
    const Eigen::Map<const RowMajorMatrix> axes(fit.components.data(), 128, 128);  // one axis per row
    EXPECT_LT((axes * axes.transpose() - RowMajorMatrix::Identity(128, 128)).cwiseAbs().maxCoeff(), 1e-4F);
    const Eigen::Map<const RowMajorMatrix> samples(x.values.data(), 64, 128);
    const Eigen::Map<const RowMajorMatrix> projected(fit.projected.values.data(), 64, 128);
    const Eigen::Map<const Eigen::RowVectorXf> mean(fit.mean.data(), 128);
    EXPECT_LT(((samples.rowwise() - mean) * axes.transpose() - projected).cwiseAbs().maxCoeff(), 1e-4F);
    EXPECT_LT(projected.colwise().sum().cwiseAbs().maxCoeff(), 1e-3F) << "the projection is centred";
    const Eigen::RowVectorXf variance = projected.colwise().squaredNorm();
    for (int k = 1; k < 64; ++k) {
        EXPECT_GE(variance[k - 1] * 1.0001F + 1e-6F, variance[k]) << "axis " << k;
    }
    EXPECT_EQ(failedCondition([] { detail::fitPca(detail::FloatMatrix{0, 128, {}}); }), "rows > 0");
}

TEST_F(DescriptorQuantizationTrainingTest, StartRotationsComeFromTheBlockSeed) {
    const std::vector<float> block0 = detail::itqStartNormals(0, 128 * 128);
    EXPECT_EQ(block0, detail::itqStartNormals(0, 128 * 128));
    EXPECT_NE(block0, detail::itqStartNormals(1, 128 * 128));
    // The spare of each pair is delivered next: asking for fewer values gives a prefix.
    const std::vector<float> prefix = detail::itqStartNormals(0, 7);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), block0.begin()));
    // Against an independent MT19937 with the same uniform and polar steps
    // (float arithmetic; a rounding step apart at most).
    const float expected0[] = {0.41573700308799744F, -1.634487509727478F, -0.4346177875995636F,
                               -0.5161296129226685F, 0.33968818187713623F};
    for (std::size_t i = 0; i < std::size(expected0); ++i) {
        EXPECT_NEAR(block0[i], expected0[i], 1e-6F * std::fabs(expected0[i])) << i;
    }
    const std::vector<float> block3 = detail::itqStartNormals(3, 3);
    const float expected3[] = {-0.7243754863739014F, 0.9303005337715149F, -0.1355305016040802F};
    for (std::size_t i = 0; i < std::size(expected3); ++i) {
        EXPECT_NEAR(block3[i], expected3[i], 1e-6F * std::fabs(expected3[i])) << i;
    }
    double sum = 0.0;
    double squares = 0.0;
    for (const float value : block0) {
        ASSERT_TRUE(std::isfinite(value));
        sum += value;
        squares += static_cast<double>(value) * value;
    }
    const double mean = sum / static_cast<double>(block0.size());
    EXPECT_NEAR(mean, 0.0, 0.05);
    EXPECT_NEAR(squares / static_cast<double>(block0.size()) - mean * mean, 1.0, 0.05);
}

// The accelerated iterations reach the rotation the CPU iterations reach,
// and each lowers the quantisation loss of its start rotation.
TEST_F(DescriptorQuantizationTrainingTest, RotationOnTheAcceleratorMatchesTheCpuIterations) {
    const detail::PcaFit fit = detail::fitPca(floatRows(clusteredRows(96)));
    ItqTrainingAccelerator accelerator(GpuExecutionApi::Vulkan, fit.projected.values.data(), 96, 128);
    const std::vector<float> on_gpu = detail::fitOneRotationBlock(fit.projected, 0, 4, &accelerator);
    const std::vector<float> on_cpu = detail::fitOneRotationBlock(fit.projected, 0, 4, nullptr);
    ASSERT_EQ(on_gpu.size(), 128U * 128U);
    EXPECT_LT(orthonormalityError(on_gpu), 1e-4);
    double largest = 0.0;
    for (std::size_t i = 0; i < on_gpu.size(); ++i) {
        largest = std::max(largest, static_cast<double>(std::fabs(on_gpu[i] - on_cpu[i])));
    }
    EXPECT_LT(largest, 1e-3);

    const std::vector<float> start = detail::fitOneRotationBlock(fit.projected, 0, 0, nullptr);
    EXPECT_LT(orthonormalityError(start), 1e-4);
    EXPECT_LT(quantizationLoss(fit.projected, on_gpu), quantizationLoss(fit.projected, start));
    EXPECT_LT(quantizationLoss(fit.projected, detail::fitOneRotationBlock(fit.projected, 0, 1, &accelerator)),
              quantizationLoss(fit.projected, start))
        << "one iteration already improves on the start";
}

// 48 rows, fewer than the 128 dimensions, leave the correlation of every
// iteration rank-deficient: the rotations must still come out orthonormal.
TEST_F(DescriptorQuantizationTrainingTest, VulkanTrainingFillsTheModelForEveryBitCount) {
    struct Case {
        int bits;
        std::vector<std::int32_t> generated;
        std::size_t blocks;
    };
    const Case cases[] = {{64, {64}, 1}, {192, {192}, 2}, {256, {256, 128}, 2}, {512, {512}, 4}};
    const std::vector<Fp16DescriptorRow> rows = clusteredRows(48);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        DescriptorQuantizationConfig config;
        config.gpu_api = GpuExecutionApi::Vulkan;
        config.bit_count = c.bits;
        config.itq_iterations = 2;
        OutputCapture out(1);
        const DescriptorQuantizationModel model = trainDescriptorQuantizationModel(rows, config);
        const std::string text = out.text();
        EXPECT_EQ(model.generated_bit_counts, c.generated);
        ASSERT_EQ(model.rotations.size(), c.blocks);
        EXPECT_EQ(model.descriptor_dim, 128);
        EXPECT_EQ(model.block_bit_count, 128);
        EXPECT_EQ(model.mean.size(), 128U);
        EXPECT_EQ(model.components.size(), 128U * 128U);
        EXPECT_FALSE(model.cpu_apply);
        EXPECT_EQ(model.itq_training_backend, "vulkan_itq_tiled_ordered512");
        EXPECT_EQ(model.config.bit_count, c.bits);
        for (const std::vector<float>& rotation : model.rotations) {
            EXPECT_LT(orthonormalityError(rotation), 1e-4);
        }
        if (c.blocks > 1) {
            EXPECT_NE(model.rotations.front(), model.rotations.back()) << "every block has a seed of its own";
        }
        EXPECT_EQ(text.find("stage=itq_route"), std::string::npos) << "Vulkan training never takes the CUDA route";
        const std::string train = "[descriptor-quantization-model] TRAIN training_rows=48 descriptor_dim=128 "
                                  "primary_bits=" + std::to_string(c.bits) +
                                  " generated_models=" + std::to_string(c.generated.size()) +
                                  " rotation_blocks=" + std::to_string(c.blocks) +
                                  " training_backend=vulkan_itq_tiled_ordered512 seed_base=1337 gpu_api=vulkan "
                                  "elapsed_ms=";
        EXPECT_NE(text.find(train), std::string::npos) << text;
        EXPECT_NE(text.find("stage=itq_vulkan_correlation calls=" + std::to_string(2 * c.blocks) + " "),
                  std::string::npos)
            << text;
    }
}

TEST_F(DescriptorQuantizationTrainingTest, TrainingIsRepeatableBitForBit) {
    DescriptorQuantizationConfig config;
    config.gpu_api = GpuExecutionApi::Vulkan;
    config.bit_count = 128;
    config.itq_iterations = 3;
    const std::vector<Fp16DescriptorRow> rows = clusteredRows(40);
    const DescriptorQuantizationModel first = trainDescriptorQuantizationModel(rows, config);
    const DescriptorQuantizationModel second = trainDescriptorQuantizationModel(rows, config);
    EXPECT_EQ(first.mean, second.mean);
    EXPECT_EQ(first.components, second.components);
    EXPECT_EQ(first.rotations, second.rotations);
}

// One row: its exact binary16 values are the mean (subnormals included; a
// -0 sums to +0 from a zero start), and the centred matrix is never divided
// by n - 1 = 0.
TEST_F(DescriptorQuantizationTrainingTest, ASingleRowIsDecodedExactlyAndNotScaled) {
    Fp16DescriptorRow row{};
    const std::uint16_t words[] = {0x3C00, 0xC000, 0x0001, 0x8000, 0x7BFF, 0x03FF, 0x3555};
    const float values[] = {1.0F, -2.0F, 0x1p-24F, 0.0F, 65504.0F, 1023.0F * 0x1p-24F, 0x1.554p-2F};
    for (std::size_t i = 0; i < std::size(words); ++i) {
        row[i] = words[i];
    }
    DescriptorQuantizationConfig config;
    config.gpu_api = GpuExecutionApi::Vulkan;
    config.bit_count = 64;
    config.itq_iterations = 1;
    const DescriptorQuantizationModel model = trainDescriptorQuantizationModel({row}, config);
    for (std::size_t i = 0; i < std::size(words); ++i) {
        EXPECT_EQ(std::memcmp(&model.mean[i], &values[i], sizeof(float)), 0) << "word " << i << ": " << model.mean[i];
    }
    for (const float value : model.components) {
        ASSERT_TRUE(std::isfinite(value));
    }
    for (const float value : model.rotations.at(0)) {
        ASSERT_TRUE(std::isfinite(value));
    }
}

TEST_F(DescriptorQuantizationTrainingTest, RefusesEmptySamplesUnsupportedCodesAndNoIterations) {
    const std::vector<Fp16DescriptorRow> rows = clusteredRows(4);
    const std::string check = "!sampled_training_rows.empty() && isSupportedDescriptorBitCount(config.bit_count) && "
                              "config.itq_iterations > 0";
    DescriptorQuantizationConfig config;
    config.gpu_api = GpuExecutionApi::Vulkan;
    config.itq_iterations = 1;
    EXPECT_EQ(failedCondition([&] { trainDescriptorQuantizationModel({}, config); }), check);
    config.bit_count = 100;
    EXPECT_EQ(failedCondition([&] { trainDescriptorQuantizationModel(rows, config); }), check);
    config.bit_count = 128;
    config.itq_iterations = 0;
    EXPECT_EQ(failedCondition([&] { trainDescriptorQuantizationModel(rows, config); }), check);
}

// CUDA with its ITQ route switched off trains entirely on the CPU, on the
// calling thread, and marks the model for CPU apply.
TEST_F(DescriptorQuantizationTrainingTest, CudaWithTheRouteOffIsTheCpuDiagnostic) {
    ScopedEnv enable("KESTRIVAN_ENABLE_CUDA_ITQ", "0");
    DescriptorQuantizationConfig config;
    config.gpu_api = GpuExecutionApi::Cuda;
    config.bit_count = 256;
    config.itq_iterations = 2;
    OutputCapture out(1);
    const DescriptorQuantizationModel model = trainDescriptorQuantizationModel(clusteredRows(32), config);
    const std::string text = out.text();
    EXPECT_TRUE(model.cpu_apply);
    EXPECT_EQ(model.itq_training_backend, "cpu_eigen_diagnostic");
    EXPECT_EQ(model.rotations.size(), 2U);
    EXPECT_EQ(text.find("stage=itq_route"), std::string::npos) << text;
    EXPECT_EQ(text.find("stage=itq_vulkan"), std::string::npos) << text;
    EXPECT_NE(text.find(" rotation_blocks=2 training_backend=cpu_eigen_diagnostic seed_base=1337 gpu_api=cuda "),
              std::string::npos)
        << text;
    EXPECT_FALSE(gpu::Context().isActive());
}

// With the route on, CUDA training first needs the current CUDA device; a
// machine without one fails there, before anything is trained.
TEST_F(DescriptorQuantizationTrainingTest, CudaRouteWithoutACudaDeviceFails) {
    DescriptorQuantizationConfig config;
    config.gpu_api = GpuExecutionApi::Cuda;
    config.bit_count = 128;
    config.itq_iterations = 1;
    OutputCapture out(1);
    try {
        trainDescriptorQuantizationModel(clusteredRows(8), config);
        GTEST_SKIP() << "this machine has a CUDA device with a Vulkan peer";
    } catch (const std::exception& error) {
        const std::string text = out.text();
        EXPECT_EQ(text.find("TRAIN"), std::string::npos) << text;
    }
}

TEST_F(DescriptorQuantizationTrainingTest, IdentityDiagnosticsHashTheSampleAndTheModel) {
    ScopedEnv identity("KESTRIVAN_MATCHING_IDENTITY_DIAGNOSTICS", "1");
    DescriptorQuantizationConfig config;
    config.gpu_api = GpuExecutionApi::Vulkan;
    config.bit_count = 256;
    config.itq_iterations = 1;
    const std::vector<Fp16DescriptorRow> rows = clusteredRows(6);
    OutputCapture out(1);
    const DescriptorQuantizationModel model = trainDescriptorQuantizationModel(rows, config);
    const std::string text = out.text();

    const auto fnv = [](std::uint64_t hash, const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            hash = (hash ^ bytes[i]) * 0x100000001B3ULL;
        }
        return hash;
    };
    constexpr std::uint64_t kStart = 1469598103934665603ULL;
    std::uint64_t sample = kStart;
    for (const Fp16DescriptorRow& row : rows) {
        sample = fnv(sample, row.data(), row.size() * 2);  // little-endian words
    }
    const auto floats = [&](const std::vector<float>& values) {
        const std::uint64_t count = values.size();
        return fnv(fnv(kStart, &count, 8), values.data(), values.size() * 4);
    };
    const std::string expected = "stage=diagnostic_model_identity training_rows=6 training_fp16_hash=" +
                                 std::to_string(sample) + " mean_hash=" + std::to_string(floats(model.mean)) +
                                 " components_hash=" + std::to_string(floats(model.components)) +
                                 " rotation_0_hash=" + std::to_string(floats(model.rotations[0])) +
                                 " rotation_1_hash=" + std::to_string(floats(model.rotations[1])) + "\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrivan::algorithms
