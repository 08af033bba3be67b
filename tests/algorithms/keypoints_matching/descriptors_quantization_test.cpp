#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"
#include "base/vulkan_test_support.h"
#include "algorithms/keypoints_matching/quantization_fixtures.h"

namespace {

using kestrivan::algorithms::applyDescriptorQuantizationModel;
using kestrivan::algorithms::applyPcaItq;
using kestrivan::algorithms::DescriptorQuantizationApplyWorkspace;
using kestrivan::algorithms::DescriptorQuantizationModel;
using kestrivan::algorithms::emptyQuantizedDescriptorSet;
using kestrivan::algorithms::fp16DescriptorsToFloat;
using kestrivan::algorithms::fp16ToFloat;
using kestrivan::algorithms::identityHash64;
using kestrivan::algorithms::isSupportedDescriptorBitCount;
using kestrivan::algorithms::kIdentityHashStart;
using kestrivan::algorithms::QuantizedDescriptorSet;
using kestrivan::base::gpu::GpuExecutionApi;
using kestrivan::base::rassert::RuntimeAssertError;
using quantization_test::DescriptorRow;
using quantization_test::exactFp16;
using quantization_test::integerDescriptors;
using quantization_test::integerModel;
using quantization_test::joined;
using quantization_test::referenceCodes;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

// The site code of the check that failed, or 0 when nothing failed.
std::uint64_t failedCheckCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const RuntimeAssertError& error) {
        return error.code();
    }
    return 0;
}

// mean 0, components and one rotation block the identity: the rotated values
// are the descriptor values themselves.
DescriptorQuantizationModel identityModel(int bits) {
    DescriptorQuantizationModel model;
    model.config.bit_count = bits;
    model.generated_bit_counts = {bits};
    model.cpu_apply = true;
    model.mean.assign(128, 0.0F);
    model.components.assign(128 * 128, 0.0F);
    std::vector<float> identity(128 * 128, 0.0F);
    for (int i = 0; i < 128; ++i) {
        model.components[i * 128 + i] = 1.0F;
        identity[i * 128 + i] = 1.0F;
    }
    model.rotations.assign(static_cast<std::size_t>((bits + 127) / 128), identity);
    return model;
}

DescriptorRow filledRow(float value) {
    DescriptorRow row;
    row.fill(exactFp16(value));
    return row;
}

TEST(DescriptorQuantization, SupportedBitCounts) {
    for (const int bits : {64, 128, 192, 256, 512}) {
        EXPECT_TRUE(isSupportedDescriptorBitCount(bits)) << bits;
    }
    for (const int bits : {0, -64, 8, 32, 320, 384, 1024}) {
        EXPECT_FALSE(isSupportedDescriptorBitCount(bits)) << bits;
    }
}

TEST(DescriptorQuantization, EmptySetCarriesTheBitCounts) {
    const QuantizedDescriptorSet set256 = emptyQuantizedDescriptorSet(256);
    EXPECT_EQ(set256.primary_bits, 256);
    EXPECT_EQ(set256.additional_bits, 128);
    EXPECT_TRUE(set256.primary_codes.empty());
    EXPECT_TRUE(set256.additional_codes.empty());
    EXPECT_EQ(emptyQuantizedDescriptorSet(64).additional_bits, 0);
    EXPECT_EQ(emptyQuantizedDescriptorSet(512).additional_bits, 0);
    EXPECT_EQ(failedCheckCode([] { emptyQuantizedDescriptorSet(320); }), 0x474F7E38F200C60ULL);
}

TEST(DescriptorQuantization, IdentityHashUsesItsOwnStartValue) {
    EXPECT_EQ(identityHash64(nullptr, 0), 1469598103934665603ULL);
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(identityHash64(abc, 3), 16242233503745875709ULL);
    // Continuing from a hash equals hashing the concatenation.
    EXPECT_EQ(identityHash64(abc + 1, 2, identityHash64(abc, 1)), 16242233503745875709ULL);
    const unsigned char bytes[] = {0x00, 0xFF};
    EXPECT_EQ(identityHash64(bytes, 2, kIdentityHashStart), 11126389173333287506ULL);
}

TEST(DescriptorQuantization, Fp16Decoding) {
    struct Case {
        std::uint16_t bits;
        float value;
    };
    const Case cases[] = {
        {0x0000, 0.0F},           {0x3C00, 1.0F},          {0xC000, -2.0F},
        {0x3555, 0.333251953125F}, {0x7BFF, 65504.0F},      {0x0001, std::ldexp(1.0F, -24)},
        {0x83FF, -std::ldexp(1023.0F, -24)},               {0x0400, std::ldexp(1.0F, -14)},
        {0x7C00, std::numeric_limits<float>::infinity()}, {0xFC00, -std::numeric_limits<float>::infinity()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fp16ToFloat(c.bits), c.value) << std::hex << c.bits;
    }
    EXPECT_TRUE(std::signbit(fp16ToFloat(0x8000)));
    EXPECT_EQ(fp16ToFloat(0x8000), 0.0F);
    for (const std::uint16_t nan : {0x7E00, 0x7C01, 0xFE00, 0xFFFF}) {
        const float value = fp16ToFloat(nan);
        EXPECT_TRUE(std::isnan(value)) << std::hex << nan;
        EXPECT_FALSE(std::signbit(value)) << std::hex << nan;
    }
    const std::vector<float> rows = fp16DescriptorsToFloat({filledRow(3.0F), filledRow(-0.5F)});
    ASSERT_EQ(rows.size(), 256U);
    EXPECT_EQ(rows[127], 3.0F);
    EXPECT_EQ(rows[128], -0.5F);
}

TEST(DescriptorQuantization, BitOrderAndSignTest) {
    DescriptorQuantizationModel model = identityModel(128);
    // Only value 9 is non-negative: bit 9 is bit 1 of byte 1.
    DescriptorRow only_nine = filledRow(-1.0F);
    only_nine[9] = exactFp16(2.0F);
    // +0 and -0 set their bits.
    DescriptorRow zeros = filledRow(-1.0F);
    zeros[0] = 0x0000;
    zeros[1] = 0x8000;
    zeros[127] = 0x3C00;
    // NaN sets no bit; through the dense products it reaches every value.
    DescriptorRow nan = filledRow(1.0F);
    nan[5] = 0x7E00;
    const QuantizedDescriptorSet result = applyDescriptorQuantizationModel({only_nine, zeros, nan}, model);
    ASSERT_EQ(result.primary_codes.size(), 3U);
    EXPECT_EQ(result.primary_codes[2], std::vector<std::uint8_t>(16, 0));
    std::vector<std::uint8_t> expected_nine(16, 0);
    expected_nine[1] = 0x02;
    EXPECT_EQ(result.primary_codes[0], expected_nine);
    std::vector<std::uint8_t> expected_zeros(16, 0);
    expected_zeros[0] = 0x03;
    expected_zeros[15] = 0x80;
    EXPECT_EQ(result.primary_codes[1], expected_zeros);
    EXPECT_EQ(result.additional_bits, 0);
    EXPECT_TRUE(result.additional_codes.empty());
}

TEST(DescriptorQuantization, CpuApplyMatchesTheDefinition) {
    // Every supported length, blocks as needed: 192 takes 128 bits from
    // block 0 and 64 from block 1, 512 needs four blocks, and 64 only the
    // first half of block 0. 300 rows span several of the apply's row chunks.
    constexpr int kRows = 300;
    const std::vector<DescriptorRow> descriptors = integerDescriptors(kRows, 7);
    const std::vector<float> rows = fp16DescriptorsToFloat(descriptors);
    for (const int bits : {64, 128, 192, 256, 512}) {
        DescriptorQuantizationModel model = integerModel({bits}, (bits + 127) / 128, 11);
        model.cpu_apply = true;
        const std::vector<std::uint8_t> expected = referenceCodes(rows, kRows, model, bits);
        const QuantizedDescriptorSet result = applyDescriptorQuantizationModel(descriptors, model);
        EXPECT_EQ(result.primary_bits, bits);
        ASSERT_EQ(result.primary_codes.size(), static_cast<std::size_t>(kRows)) << bits;
        EXPECT_EQ(result.primary_codes[3].size(), static_cast<std::size_t>(bits / 8));
        EXPECT_EQ(joined(result.primary_codes), expected) << bits;
    }
    // Both signs occur in the fixture, so the comparison is not vacuous.
    DescriptorQuantizationModel model = integerModel({256}, 2, 11);
    const std::vector<std::uint8_t> codes = referenceCodes(rows, kRows, model, 256);
    std::size_t set_bits = 0;
    for (const std::uint8_t byte : codes) {
        set_bits += static_cast<std::size_t>(__builtin_popcount(byte));
    }
    EXPECT_GT(set_bits, codes.size() * 2);
    EXPECT_LT(set_bits, codes.size() * 6);
}

TEST(DescriptorQuantization, BitsPastTheSuppliedBlocksStayClear) {
    const std::vector<DescriptorRow> descriptors = integerDescriptors(5, 3);
    const std::vector<float> rows = fp16DescriptorsToFloat(descriptors);
    DescriptorQuantizationModel model = integerModel({256}, 1, 5);
    const std::vector<std::uint8_t> packed = applyPcaItq(rows.data(), 5, 128, model.mean, model.components,
                                                         model.rotations, 128, 256);
    ASSERT_EQ(packed.size(), 5U * 32U);
    for (std::size_t row = 0; row < 5; ++row) {
        for (std::size_t byte = 16; byte < 32; ++byte) {
            EXPECT_EQ(packed[row * 32 + byte], 0) << row << " " << byte;
        }
    }
    EXPECT_EQ(packed, referenceCodes(rows, 5, model, 256));
}

TEST(DescriptorQuantization, AdditionalCodesComeFromTheLastFurtherEntry) {
    const std::vector<DescriptorRow> descriptors = integerDescriptors(12, 21);
    struct Case {
        std::vector<std::int32_t> generated;
        int additional_bits;
    };
    for (const Case& c : {Case{{256, 128}, 128}, Case{{256, 128, 64}, 64}, Case{{512, 256}, 256}}) {
        DescriptorQuantizationModel model = integerModel(c.generated, c.generated.front() / 128, 4);
        model.cpu_apply = true;
        const QuantizedDescriptorSet result = applyDescriptorQuantizationModel(descriptors, model);
        EXPECT_EQ(result.primary_bits, c.generated.front());
        EXPECT_EQ(result.additional_bits, c.additional_bits);
        ASSERT_EQ(result.additional_codes.size(), descriptors.size());
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            // Every block rotates the same projection, so a shorter code is
            // a prefix of the longer one.
            const std::vector<std::uint8_t> prefix(result.primary_codes[i].begin(),
                                                   result.primary_codes[i].begin() + c.additional_bits / 8);
            EXPECT_EQ(result.additional_codes[i], prefix) << i;
        }
    }
}

TEST(DescriptorQuantization, EmptyInputGivesTheBitCountsOnly) {
    DescriptorQuantizationModel model = integerModel({256, 128}, 2, 1);
    const QuantizedDescriptorSet result = applyDescriptorQuantizationModel({}, model);
    const QuantizedDescriptorSet empty = emptyQuantizedDescriptorSet(256);
    EXPECT_EQ(result.primary_bits, empty.primary_bits);
    EXPECT_EQ(result.additional_bits, empty.additional_bits);
    EXPECT_TRUE(result.primary_codes.empty());
    EXPECT_TRUE(result.additional_codes.empty());
    // No GPU was asked for nothing: the model names CUDA and is not a CPU model.
    EXPECT_EQ(applyDescriptorQuantizationModel({}, integerModel({64}, 1, 1)).additional_bits, 0);
}

TEST(DescriptorQuantization, BrokenModelsFailTheirChecks) {
    const std::vector<DescriptorRow> descriptors = integerDescriptors(2, 1);
    struct Case {
        const char* what;
        std::function<void(DescriptorQuantizationModel&)> breakIt;
        std::uint64_t code;
    };
    const Case cases[] = {
        {"dimension", [](DescriptorQuantizationModel& m) { m.descriptor_dim = 64; }, 0x5A18EECE1340D98BULL},
        {"mean", [](DescriptorQuantizationModel& m) { m.mean.pop_back(); }, 0x5A18EECE1340D98BULL},
        {"components", [](DescriptorQuantizationModel& m) { m.components.resize(10); }, 0x5A18EECE1340D98BULL},
        {"no rotations", [](DescriptorQuantizationModel& m) { m.rotations.clear(); }, 0x5A18EECE1340D98BULL},
        {"no bit counts", [](DescriptorQuantizationModel& m) { m.generated_bit_counts.clear(); },
         0x5A18EECE1340D98BULL},
        {"first bit count", [](DescriptorQuantizationModel& m) { m.config.bit_count = 128; },
         0x5A18EECE1340D98BULL},
        {"rotation size", [](DescriptorQuantizationModel& m) { m.rotations[1].pop_back(); },
         0x13E033BDC86D5182ULL},
        {"too few blocks", [](DescriptorQuantizationModel& m) {
             m.config.bit_count = 512;
             m.generated_bit_counts = {512};
         },
         0x2347B6DE9128358FULL},
        {"unsupported", [](DescriptorQuantizationModel& m) { m.generated_bit_counts = {256, 100}; },
         0x2347B6DE9128358FULL},
    };
    for (const Case& c : cases) {
        DescriptorQuantizationModel model = integerModel({256}, 3, 2);
        model.cpu_apply = true;
        c.breakIt(model);
        EXPECT_EQ(failedCheckCode([&] { applyDescriptorQuantizationModel(descriptors, model); }), c.code) << c.what;
    }
    // The CPU routine on its own checks its inputs too.
    const std::vector<float> rows = fp16DescriptorsToFloat(descriptors);
    DescriptorQuantizationModel model = integerModel({256}, 2, 2);
    std::vector<float> short_mean(127, 0.0F);
    EXPECT_EQ(failedCheckCode([&] {
                  applyPcaItq(rows.data(), 2, 128, short_mean, model.components, model.rotations, 128, 256);
              }),
              0x148145F8C567F5ULL);
    EXPECT_EQ(failedCheckCode([&] {
                  applyPcaItq(rows.data(), 2, 128, model.mean, model.components, model.rotations, 64, 256);
              }),
              0x148145F8C567F6ULL);
    model.rotations[0].resize(100);
    EXPECT_NE(failedCheckCode([&] {
                  applyPcaItq(rows.data(), 2, 128, model.mean, model.components, model.rotations, 128, 256);
              }),
              0U);
}

TEST(DescriptorQuantizationApplyWorkspace, CpuModelsNeedNoDevice) {
    DescriptorQuantizationModel model = integerModel({256, 128}, 2, 8);
    model.cpu_apply = true;
    model.config.gpu_api = GpuExecutionApi::Vulkan;
    const std::vector<DescriptorRow> descriptors = integerDescriptors(30, 9);
    OutputCapture out(1);
    {
        // Made for CUDA, applied through the workspace: still the CPU.
        DescriptorQuantizationApplyWorkspace workspace(model, 30, GpuExecutionApi::Cuda);
        EXPECT_FALSE(workspace.hasGpuWorkspace());
        const QuantizedDescriptorSet result = workspace.apply(descriptors);
        EXPECT_EQ(joined(result.primary_codes), referenceCodes(fp16DescriptorsToFloat(descriptors), 30, model, 256));
        EXPECT_EQ(workspace.apply({}).primary_codes.size(), 0U);
        // Exactly maximum_rows is fine, one more is not.
        EXPECT_EQ(failedCheckCode([&] { workspace.apply(integerDescriptors(31, 1)); }), 0x7A5A941F29A650FULL);
    }
    { DescriptorQuantizationApplyWorkspace workspace(model, 1000); }
    const std::string text = out.text();
    EXPECT_NE(text.find("stage=quantization_workspace_plan maximum_rows=30 explicit_device_buffer_bytes="
                        "178624 gpu_api=0 cpu_apply=1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("stage=quantization_workspace preallocated=1 maximum_rows=30 descriptor_dim=128 "
                        "block_bits=128 maximum_bits=256 gpu_api=0 training_gpu_api=1 device_buffers=0 "
                        "device_buffer_bytes=0 reuse=all_images_and_bundles cpu_apply=1\n"),
              std::string::npos)
        << text;
    // Vulkan's packed buffer has one more word than CUDA's.
    EXPECT_NE(text.find("stage=quantization_workspace_plan maximum_rows=1000 explicit_device_buffer_bytes="
                        "1699588 gpu_api=1 cpu_apply=1\n"),
              std::string::npos)
        << text;
}

TEST(DescriptorQuantizationApplyWorkspace, ConstructionChecks) {
    DescriptorQuantizationModel model = integerModel({256, 128}, 2, 8);
    OutputCapture out(1);
    // No rows: no GPU workspace, whatever the API.
    {
        DescriptorQuantizationApplyWorkspace workspace(model, 0, static_cast<GpuExecutionApi>(7));
        EXPECT_FALSE(workspace.hasGpuWorkspace());
        EXPECT_TRUE(workspace.apply({}).primary_codes.empty());
    }
    EXPECT_EQ(failedCheckCode([&] { DescriptorQuantizationApplyWorkspace(model, 10, static_cast<GpuExecutionApi>(2)); }),
              0x72CDE70103D6501ULL);
    EXPECT_EQ(failedCheckCode([&] {
                  DescriptorQuantizationApplyWorkspace(model, 2147483648ULL, GpuExecutionApi::Vulkan);
              }),
              0x17C419C2A5464E6ULL);
    DescriptorQuantizationModel narrow = model;
    narrow.block_bit_count = 129;
    EXPECT_EQ(failedCheckCode([&] { DescriptorQuantizationApplyWorkspace(narrow, 0, GpuExecutionApi::Cuda); }),
              0x17C419C2A5464E6ULL);
    DescriptorQuantizationModel odd = model;
    odd.generated_bit_counts = {256, 96};
    EXPECT_EQ(failedCheckCode([&] { DescriptorQuantizationApplyWorkspace(odd, 0, GpuExecutionApi::Cuda); }),
              0x67EC932863EE4EDULL);
    const std::string text = out.text();
    EXPECT_NE(text.find("stage=quantization_workspace_plan maximum_rows=0 explicit_device_buffer_bytes=131584 "
                        "gpu_api=7 cpu_apply=0\n"),
              std::string::npos)
        << text;
}

TEST(DescriptorQuantization, IdentityDiagnosticLine) {
    DescriptorQuantizationModel model = integerModel({256, 128}, 2, 8);
    model.cpu_apply = true;
    const std::vector<DescriptorRow> one = {filledRow(1.0F)};
    {
        ScopedEnv env("KESTRIVAN_MATCHING_IDENTITY_DIAGNOSTICS", "1");
        OutputCapture out(1);
        applyDescriptorQuantizationModel({}, model);
        const QuantizedDescriptorSet result = applyDescriptorQuantizationModel(one, model);
        // 0x3C00 stored low byte first.
        std::vector<std::uint8_t> raw;
        for (int i = 0; i < 128; ++i) {
            raw.push_back(0x00);
            raw.push_back(0x3C);
        }
        const std::vector<std::uint8_t> primary = joined(result.primary_codes);
        const std::vector<std::uint8_t> additional = joined(result.additional_codes);
        EXPECT_EQ(out.text(),
                  "stage=diagnostic_packed_identity rows=0 raw_fp16_hash=1469598103934665603 primary_bits=256 "
                  "primary_hash=1469598103934665603 additional_bits=128 additional_hash=1469598103934665603\n"
                  "stage=diagnostic_packed_identity rows=1 raw_fp16_hash=" +
                      std::to_string(identityHash64(raw.data(), raw.size())) +
                      " primary_bits=256 primary_hash=" + std::to_string(identityHash64(primary.data(), 32)) +
                      " additional_bits=128 additional_hash=" +
                      std::to_string(identityHash64(additional.data(), 16)) + "\n");
    }
    for (const char* value : {"0", "true", " 1", ""}) {
        ScopedEnv env("KESTRIVAN_MATCHING_IDENTITY_DIAGNOSTICS", std::string(value));
        OutputCapture out(1);
        applyDescriptorQuantizationModel(one, model);
        EXPECT_EQ(out.text(), "") << value;
    }
}

}  // namespace
