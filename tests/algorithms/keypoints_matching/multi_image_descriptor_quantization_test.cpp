#include "algorithms/keypoints_matching/quantization/multi_image_descriptor_quantization.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/gpu/libgpu/context.h"
#include "base/rassert/rassert.h"
#include "base/vulkan_test_support.h"
#include "quantization_environment.h"
#include "quantization_fixtures.h"

namespace kestrivan::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using base::rassert::RuntimeAssertError;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;
using Images = std::vector<std::vector<Fp16DescriptorRow>>;

class MultiImageDescriptorQuantizationTest : public ::testing::Test {
protected:
    void SetUp() override { gpu::Context::clearActive(); }
    void TearDown() override { gpu::Context::clearActive(); }

    quantization_test::QuantizationEnvironment environment_;
};

DescriptorQuantizationConfig cpuDiagnosticConfig(int bits) {
    DescriptorQuantizationConfig config;
    config.gpu_api = GpuExecutionApi::Cuda;
    config.bit_count = bits;
    config.itq_iterations = 2;
    return config;
}

// The whole line that starts with `prefix`, or "" when there is none.
std::string lineStartingWith(const std::string& text, const std::string& prefix) {
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) {
        return {};
    }
    return text.substr(at, text.find('\n', at) - at);
}

// The value of " key=" in a line.
std::string field(const std::string& line, const std::string& key) {
    const std::string token = " " + key + "=";
    const std::size_t at = line.find(token);
    if (at == std::string::npos) {
        return "(missing)";
    }
    const std::size_t begin = at + token.size();
    return line.substr(begin, line.find(' ', begin) - begin);
}

// The run hash written out by its definition, independent of the library.
std::uint64_t referenceOrderedHash(const std::vector<QuantizedDescriptorSet>& results) {
    std::uint64_t hash = 1469598103934665603ULL;
    const auto byte = [&hash](std::uint8_t value) { hash = (hash ^ value) * 0x100000001B3ULL; };
    const auto word = [&byte](std::uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            byte(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    for (const QuantizedDescriptorSet& result : results) {
        word(static_cast<std::uint64_t>(static_cast<std::int64_t>(result.primary_bits)));
        word(result.primary_codes.size());
        word(static_cast<std::uint64_t>(static_cast<std::int64_t>(result.additional_bits)));
        word(result.additional_codes.size());
        for (const auto& code : result.primary_codes) {
            for (const std::uint8_t value : code) {
                byte(value);
            }
        }
        for (const auto& code : result.additional_codes) {
            for (const std::uint8_t value : code) {
                byte(value);
            }
        }
    }
    return hash;
}

// The same run put together by hand from the plan, the training and the
// per-image apply.
std::vector<QuantizedDescriptorSet> quantizeByHand(const Images& images, const DescriptorQuantizationConfig& config) {
    std::vector<std::uint64_t> counts;
    for (const auto& image : images) {
        counts.push_back(image.size());
    }
    const DescriptorQuantizationTrainingPlan plan = planDescriptorQuantizationTrainingRows(counts, config);
    std::vector<Fp16DescriptorRow> sample;
    for (const DescriptorQuantizationTrainingPlanRow& row : plan.rows) {
        sample.push_back(images[row.image_index][row.descriptor_index]);
    }
    const DescriptorQuantizationModel model = trainDescriptorQuantizationModel(sample, config);
    std::vector<QuantizedDescriptorSet> results;
    for (const auto& image : images) {
        results.push_back(applyDescriptorQuantizationModel(image, model));
    }
    return results;
}

void expectSameResults(const std::vector<QuantizedDescriptorSet>& actual,
                       const std::vector<QuantizedDescriptorSet>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].primary_bits, expected[i].primary_bits);
        EXPECT_EQ(actual[i].primary_codes, expected[i].primary_codes);
        EXPECT_EQ(actual[i].additional_bits, expected[i].additional_bits);
        EXPECT_EQ(actual[i].additional_codes, expected[i].additional_codes);
    }
}

TEST_F(MultiImageDescriptorQuantizationTest, AnEmptyCorpusIsNotTrainedOn) {
    struct Case {
        int bits;
        int additional_bits;
    };
    for (const Case c : {Case{256, 128}, Case{128, 0}, Case{512, 0}}) {
        SCOPED_TRACE(c.bits);
        OutputCapture out(1);
        const std::vector<QuantizedDescriptorSet> results =
            quantizeMultiImageDescriptors(Images(3), cpuDiagnosticConfig(c.bits));
        EXPECT_EQ(out.text(), "[descriptor-quantization] RESULT images=3 descriptors=0 "
                              "model_training=skipped_empty_corpus primary_bits=" +
                                  std::to_string(c.bits) + " seed=2391\n");
        ASSERT_EQ(results.size(), 3U);
        for (const QuantizedDescriptorSet& result : results) {
            EXPECT_EQ(result.primary_bits, c.bits);
            EXPECT_EQ(result.additional_bits, c.additional_bits);
            EXPECT_TRUE(result.primary_codes.empty());
            EXPECT_TRUE(result.additional_codes.empty());
        }
    }
}

TEST_F(MultiImageDescriptorQuantizationTest, RefusesBadInputsBeforeWritingAnything) {
    const std::string condition =
        "!per_image_fp16_descriptors.empty() && isSupportedDescriptorBitCount(config.bit_count) && "
        "config.itq_iterations > 0 && config.training_sample_cap > 0 && config.training_per_image_cap >= 0";
    const Images one_image{quantization_test::integerDescriptors(4, 1U)};
    struct Case {
        const char* name;
        Images images;
        std::function<void(DescriptorQuantizationConfig&)> change;
    };
    const Case cases[] = {
        {"no images", Images{}, [](DescriptorQuantizationConfig&) {}},
        {"unsupported bits", one_image, [](DescriptorQuantizationConfig& c) { c.bit_count = 100; }},
        {"no iterations", one_image, [](DescriptorQuantizationConfig& c) { c.itq_iterations = 0; }},
        {"no sample", one_image, [](DescriptorQuantizationConfig& c) { c.training_sample_cap = 0; }},
        {"negative per-image cap", one_image, [](DescriptorQuantizationConfig& c) { c.training_per_image_cap = -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorQuantizationConfig config = cpuDiagnosticConfig(256);
        c.change(config);
        OutputCapture out(1);
        std::string failed = "(passed)";
        try {
            quantizeMultiImageDescriptors(c.images, config);
        } catch (const RuntimeAssertError& error) {
            failed = error.condition();
        }
        EXPECT_EQ(failed, condition);
        EXPECT_EQ(out.text(), "");
    }
}

// CUDA with its ITQ route switched off trains and applies on the CPU; the
// codes must be those of the plan, training and apply run one by one, and an
// image without descriptors neither trains nor gets codes.
TEST_F(MultiImageDescriptorQuantizationTest, TrainsOnceOnThePlannedRowsAndAppliesEveryImage) {
    ScopedEnv enable("KESTRIVAN_ENABLE_CUDA_ITQ", "0");
    const DescriptorQuantizationConfig config = cpuDiagnosticConfig(256);
    const Images images{quantization_test::integerDescriptors(24, 3U), {}};

    std::vector<QuantizedDescriptorSet> results;
    std::string text;
    {
        OutputCapture out(1);
        results = quantizeMultiImageDescriptors(images, config);
        text = out.text();
    }

    ASSERT_EQ(results.size(), 2U);
    ASSERT_EQ(results[0].primary_codes.size(), 24U);
    EXPECT_EQ(results[0].primary_codes[0].size(), 32U);
    ASSERT_EQ(results[0].additional_codes.size(), 24U);
    EXPECT_EQ(results[1].primary_bits, 256);
    EXPECT_EQ(results[1].additional_bits, 128);
    EXPECT_TRUE(results[1].primary_codes.empty());
    {
        OutputCapture quiet(1);
        expectSameResults(results, quantizeByHand(images, config));
    }

    const std::string start = lineStartingWith(text, "[descriptor-quantization] START ");
    EXPECT_EQ(start,
              "[descriptor-quantization] START images=2 descriptors=24 descriptor_dim=128 primary_bits=256 "
              "training_rows=24 training_sample_cap=50000 configured_training_per_image_cap=0 "
              "effective_training_per_image_cap=0 training_stride=1 itq_iterations=2 itq_seed_base=1337 "
              "model_policy=shared_train_once_apply_bounded gpu_api=cuda")
        << text;
    const std::string result = lineStartingWith(text, "[descriptor-quantization] RESULT ");
    EXPECT_EQ(result.find("[descriptor-quantization] RESULT images=2 descriptors=24 training_rows=24 "
                          "trained_rotation_blocks=2 sample_ms="),
              0U)
        << text;
    EXPECT_EQ(field(result, "itq_training_backend"), "cpu_eigen_diagnostic");
    EXPECT_EQ(field(result, "apply_backend"), "cpu_eigen_diagnostic");
    EXPECT_EQ(field(result, "ordered_hash"), std::to_string(referenceOrderedHash(results)));
    for (const char* key : {"sample_ms", "model_training_ms", "apply_ms", "elapsed_ms"}) {
        EXPECT_GE(std::stod(field(result, key)), 0.0) << key;
    }
    EXPECT_GE(std::stod(field(result, "elapsed_ms")), std::stod(field(result, "model_training_ms")));

    // Sampling, START, training, RESULT: in that order, once each.
    const std::size_t sampling = text.find("[descriptor-quantization-sampling] ");
    const std::size_t started = text.find("[descriptor-quantization] START ");
    const std::size_t trained = text.find("[descriptor-quantization-model] TRAIN ");
    const std::size_t ended = text.find("[descriptor-quantization] RESULT ");
    ASSERT_NE(ended, std::string::npos) << text;
    EXPECT_LT(sampling, started);
    EXPECT_LT(started, trained);
    EXPECT_LT(trained, ended);
    EXPECT_EQ(text.find("[descriptor-quantization-model] TRAIN ", trained + 1), std::string::npos) << text;
}

// The sample obeys both caps, and the number of trained blocks follows the
// code length.
TEST_F(MultiImageDescriptorQuantizationTest, ReportsTheCapsInForceAndTheTrainedBlocks) {
    ScopedEnv enable("KESTRIVAN_ENABLE_CUDA_ITQ", "0");
    struct Case {
        int bits;
        int sample_cap;
        int per_image_cap;
        const char* training_rows;
        const char* blocks;
    };
    const Case cases[] = {
        {512, 50000, 0, "30", "4"},
        {192, 10, 0, "10", "2"},
        {64, 50000, 3, "9", "1"},
    };
    const Images images{quantization_test::integerDescriptors(10, 5U), quantization_test::integerDescriptors(8, 6U),
                        quantization_test::integerDescriptors(12, 7U)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        DescriptorQuantizationConfig config = cpuDiagnosticConfig(c.bits);
        config.training_sample_cap = c.sample_cap;
        config.training_per_image_cap = c.per_image_cap;
        OutputCapture out(1);
        const std::vector<QuantizedDescriptorSet> results = quantizeMultiImageDescriptors(images, config);
        const std::string text = out.text();
        ASSERT_EQ(results.size(), 3U);
        EXPECT_EQ(results[2].primary_codes.size(), 12U);
        const std::string start = lineStartingWith(text, "[descriptor-quantization] START ");
        const std::string result = lineStartingWith(text, "[descriptor-quantization] RESULT ");
        EXPECT_EQ(field(start, "descriptors"), "30");
        EXPECT_EQ(field(start, "training_rows"), c.training_rows);
        EXPECT_EQ(field(start, "effective_training_per_image_cap"), std::to_string(c.per_image_cap));
        EXPECT_EQ(field(result, "training_rows"), c.training_rows);
        EXPECT_EQ(field(result, "trained_rotation_blocks"), c.blocks);
        EXPECT_EQ(field(result, "ordered_hash"), std::to_string(referenceOrderedHash(results)));
    }
}

// On Vulkan the ITQ correlation runs on the accelerator and every image is
// applied by the one-shot Vulkan apply.
TEST_F(MultiImageDescriptorQuantizationTest, VulkanRunTrainsOnTheAcceleratorAndAppliesOnTheDevice) {
    DescriptorQuantizationConfig config;
    config.gpu_api = GpuExecutionApi::Vulkan;
    config.bit_count = 128;
    config.itq_iterations = 2;
    const Images images{quantization_test::integerDescriptors(20, 11U), {},
                        quantization_test::integerDescriptors(12, 12U)};

    std::vector<QuantizedDescriptorSet> results;
    std::vector<QuantizedDescriptorSet> by_hand;
    std::string text;
    {
        OutputCapture out(1);
        results = quantizeMultiImageDescriptors(images, config);
        by_hand = quantizeByHand(images, config);
        text = out.text();
    }

    expectSameResults(results, by_hand);
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results[0].primary_codes.size(), 20U);
    EXPECT_EQ(results[1].primary_bits, 128);
    EXPECT_TRUE(results[1].primary_codes.empty());
    EXPECT_EQ(results[2].primary_codes.size(), 12U);
    EXPECT_EQ(results[0].additional_bits, 0);
    EXPECT_EQ(field(lineStartingWith(text, "[descriptor-quantization] START "), "gpu_api"), "vulkan") << text;
    const std::string result = lineStartingWith(text, "[descriptor-quantization] RESULT ");
    EXPECT_EQ(field(result, "images"), "3") << text;
    EXPECT_EQ(field(result, "trained_rotation_blocks"), "1");
    EXPECT_EQ(field(result, "itq_training_backend"), "vulkan_itq_tiled_ordered512");
    EXPECT_EQ(field(result, "apply_backend"), "vulkan");
    EXPECT_EQ(field(result, "ordered_hash"), std::to_string(referenceOrderedHash(results)));
    EXPECT_EQ(text.find("stage=itq_route"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrivan::algorithms
