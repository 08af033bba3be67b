// The Vulkan SIFT descriptor programs and the half-precision pack.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sift_cpu_reference.h"
#include "sift_vk_test_support.h"

namespace sift_vk_test {
namespace {

using namespace avk2::programs;

struct DescriptorParams {
    std::int32_t count;
    std::int32_t width;
    std::int32_t height;
    std::int32_t rootsift;
    std::int32_t schedule;
};

class SiftDescriptorTest : public SiftProgramTest {
protected:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 56;

    void SetUp() override {
        SiftProgramTest::SetUp();
        std::vector<float> image(kWidth * kHeight);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                image[y * kWidth + x] = 120.0F + 50.0F * std::sin(0.31F * x + 0.17F * y) +
                                        30.0F * std::cos(0.023F * x * y) + 25.0F * std::sin(0.02F * x * x);
            }
        }
        // A flat patch: samples of magnitude 0 are skipped.
        for (int y = 40; y < 50; ++y) {
            for (int x = 40; x < 50; ++x) {
                image[y * kWidth + x] = 10.0F;
            }
        }
        cpu::gradients(image, kWidth, kHeight, &mag_, &ang_);
        std::mt19937 rng(91);
        std::uniform_real_distribution<float> unit(0.0F, 1.0F);
        for (int j = 0; j < 40; ++j) {
            jobs_.push_back({2.0F + unit(rng) * (kWidth - 4), 2.0F + unit(rng) * (kHeight - 4), 0.8F + 2.2F * unit(rng),
                             360.0F * unit(rng), 0.1F, 0.0F, 1.0F});
        }
        jobs_.push_back({-3.0F, 10.0F, 1.6F, 30.0F, 0.1F, 0.0F, 1.0F});          // outside: zeros
        jobs_.push_back({10.0F, kHeight - 0.4F, 1.6F, 30.0F, 0.1F, 0.0F, 1.0F}); // rounds below the last row
        jobs_.push_back({0.0F, 0.0F, 0.01F, 0.0F, 0.1F, 0.0F, 1.0F});           // window on the border only
        jobs_.push_back({44.5F, 44.5F, 0.3F, 0.0F, 0.1F, 0.0F, 1.0F});          // flat: no sample counts
        jobs_.push_back({1.0F, 1.0F, 2.0F, 359.0F, 0.1F, 0.0F, 1.0F});          // window mostly outside
        jobs_.push_back({32.0F, 28.0F, 9.0F, 90.0F, 0.1F, 0.0F, 1.0F});         // 191 x 191 samples, all walked by one invocation in schedule 1
    }

    std::vector<float> run(const avk2::ProgramBinaries& program, int rootsift, int schedule,
                           std::size_t max_groups = kMaxGroupsPerRow) {
        const std::size_t n = jobs_.size();
        std::vector<float> raw(7 * n);
        std::memcpy(raw.data(), jobs_.data(), raw.size() * 4);
        auto descriptors = filled<float>(128 * n + 1, 9.0F);
        avk2::KernelSource(program).exec(
            avk2::PushConstant(DescriptorParams{static_cast<std::int32_t>(n), kWidth, kHeight, rootsift, schedule}),
            groupsPerItem(128, n, max_groups), upload(mag_), upload(ang_), upload(raw), descriptors);
        std::vector<float> got = download(descriptors);
        EXPECT_EQ(got.back(), 9.0F) << "no job beyond the count";
        got.pop_back();
        return got;
    }

    void expectMatchesReference(const std::vector<float>& got, bool rootsift) {
        std::size_t wrong = 0;
        for (std::size_t j = 0; j < jobs_.size(); ++j) {
            const std::array<float, 128> want = cpu::descriptor(mag_, ang_, kWidth, kHeight, jobs_[j], rootsift);
            for (int b = 0; b < 128; ++b) {
                if (!(std::fabs(got[128 * j + b] - want[b]) <= 2e-4F) && ++wrong < 5) {
                    ADD_FAILURE() << "job " << j << " bin " << b << ": " << got[128 * j + b] << ", want " << want[b];
                }
            }
        }
        EXPECT_EQ(wrong, 0U);
        // The jobs without any contributing sample give all-zero descriptors.
        for (std::size_t j = 40; j < 44; ++j) {
            for (int b = 0; b < 128; ++b) {
                ASSERT_EQ(got[128 * j + b], 0.0F) << "job " << j << " bin " << b;
            }
        }
        // The others are normalised: RootSIFT values square-sum to 1, plain
        // descriptors have unit length.
        for (std::size_t j : {0, 1, 2, 44, 45}) {
            double sum_sq = 0.0;
            for (int b = 0; b < 128; ++b) {
                sum_sq += static_cast<double>(got[128 * j + b]) * got[128 * j + b];
            }
            EXPECT_NEAR(sum_sq, 1.0, 1e-4) << "job " << j;
        }
    }

    std::vector<float> mag_;
    std::vector<float> ang_;
    std::vector<cpu::Job> jobs_;
};

// The fixed-order program, with and without RootSIFT and with a folded grid,
// equals the CPU descriptor; the schedule field is not read.
TEST_F(SiftDescriptorTest, FixedOrderDescriptorsMatchTheReference) {
    expectMatchesReference(run(program_180_build_descriptors_fixed_comp, 1, 2), true);
    expectMatchesReference(run(program_180_build_descriptors_fixed_comp, 0, 2, 5), false);
    EXPECT_EQ(run(program_180_build_descriptors_fixed_comp, 1, 0), run(program_180_build_descriptors_fixed_comp, 1, 2));
}

// The fixed-order program gives bit-identical descriptors on every run.
TEST_F(SiftDescriptorTest, FixedOrderDescriptorsAreRepeatable) {
    const std::vector<float> first = run(program_180_build_descriptors_fixed_comp, 1, 2);
    for (int repeat = 0; repeat < 2; ++repeat) {
        ASSERT_EQ(run(program_180_build_descriptors_fixed_comp, 1, 2), first);
    }
}

// The atomic program under both schedules equals the CPU descriptor up to
// the order of additions; the serial schedule repeats bit for bit.
TEST_F(SiftDescriptorTest, AtomicDescriptorsMatchTheReference) {
    for (int schedule : {0, 1}) {
        SCOPED_TRACE("schedule " + std::to_string(schedule));
        expectMatchesReference(run(program_180_build_descriptors_rootsift_comp, 1, schedule), true);
        expectMatchesReference(run(program_180_build_descriptors_rootsift_comp, 0, schedule, 3), false);
    }
    EXPECT_EQ(run(program_180_build_descriptors_rootsift_comp, 1, 1),
              run(program_180_build_descriptors_rootsift_comp, 1, 1));
}

struct PackParams {
    std::int32_t count;
    std::int32_t unused0;
    std::int32_t unused1;
    std::int32_t unused2;
};

std::uint16_t halfBitsOf(float v) {
    const _Float16 h = static_cast<_Float16>(v);
    std::uint16_t bits = 0;
    std::memcpy(&bits, &h, sizeof(bits));
    return bits;
}

// Half-precision bits, rounded to nearest even, in the low 16 bits; NaN
// gives 0 and infinities and values beyond the half range give +-65504.
TEST_F(SiftProgramTest, HalfPrecisionPackRoundsToNearestEven) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        std::uint32_t want;
    };
    const std::vector<Case> fixed = {
        {std::numeric_limits<float>::quiet_NaN(), 0x0000U},
        {inf, 0x7BFFU},
        {-inf, 0xFBFFU},
        {65504.0F, 0x7BFFU},
        {65519.0F, 0x7BFFU},
        {70000.0F, 0x7BFFU},
        {-1e30F, 0xFBFFU},
        {0.0F, 0x0000U},
        {-0.0F, 0x8000U},
        {1.0F, 0x3C00U},
        {1.0F + 1.0F / 2048.0F, 0x3C00U},               // half-way: to even (down)
        {1.0F + 3.0F / 2048.0F, 0x3C02U},               // half-way: to even (up)
        {std::ldexp(1.0F, -24), 0x0001U},               // smallest subnormal half
        {std::ldexp(1.0F, -25), 0x0000U},               // half-way to it: to even (zero)
        {std::ldexp(1.5F, -25), 0x0001U},
        {std::ldexp(3.0F, -25), 0x0002U},               // 1.5 units: to even (2)
        {std::ldexp(1023.5F, -24), 0x0400U},            // rounds up into the smallest normal
        {1e-10F, 0x0000U},
        {0.2F, halfBitsOf(0.2F)},
    };
    std::vector<float> values;
    std::vector<std::uint32_t> want;
    for (const Case& c : fixed) {
        values.push_back(c.value);
        want.push_back(c.want);
    }
    // Descriptor-like values and a sweep of magnitudes against the compiler's
    // own conversion.
    std::mt19937 rng(101);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (int i = 0; i < 2000; ++i) {
        const float v = (i % 2 == 0 ? 1.0F : -1.0F) * std::ldexp(unit(rng), static_cast<int>(rng() % 44) - 28);
        values.push_back(v);
        want.push_back(halfBitsOf(v));
    }
    const std::size_t n = values.size();
    auto packed = filled<std::uint32_t>(n + 1, 0xDEADBEEFU);
    avk2::KernelSource(program_190_pack_descriptor_fp16_comp)
        .exec(avk2::PushConstant(PackParams{static_cast<std::int32_t>(n), 0, 0, 0}), invocations(256, n, 3),
              upload(values), packed);
    const std::vector<std::uint32_t> got = download(packed);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(got[i], want[i]) << "value " << values[i] << " (case " << i << ")";
    }
    EXPECT_EQ(got[n], 0xDEADBEEFU);
}

}  // namespace
}  // namespace sift_vk_test
