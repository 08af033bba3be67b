#include "algorithms/keypoints_matching/matching_types.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::rassert::RuntimeAssertError;

ImageMatchingData codes(std::int32_t bits, std::size_t rows) {
    ImageMatchingData image;
    image.descriptor_bit_count = bits;
    image.descriptors_binary_packed.assign(rows, std::vector<std::uint8_t>(static_cast<std::size_t>(bits) / 8U, 0x5A));
    return image;
}

struct Refusal {
    std::string condition;
    std::string operands;
};

Refusal refusal(const ImageMatchingData& image) {
    try {
        (void)image.descriptorCount();
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(std::string(error.function()), "descriptorCount");
        return {std::string(error.condition()), std::string(error.message())};
    }
    return {};
}

TEST(ImageMatchingDataTest, DescriptorCountOfConsistentRecords) {
    EXPECT_EQ(codes(256, 1000).descriptorCount(), 1000U);
    EXPECT_EQ(codes(128, 0).descriptorCount(), 0U);

    ImageMatchingData masked = codes(128, 3);
    masked.basic_bucket_membership_masks = {1U, 0x8000000000000000ULL, 6U};
    masked.additional_descriptor_bit_count = 64;
    masked.additional_descriptors_binary_packed.assign(3, std::vector<std::uint8_t>(8, 0));
    EXPECT_EQ(masked.descriptorCount(), 3U);

    // Without a second code its list is ignored entirely, even when filled.
    ImageMatchingData stray = codes(256, 2);
    stray.additional_descriptors_binary_packed.assign(5, std::vector<std::uint8_t>(3, 0));
    EXPECT_EQ(stray.descriptorCount(), 2U);
}

TEST(ImageMatchingDataTest, DescriptorCountRefusals) {
    struct Case {
        const char* name;
        std::function<void(ImageMatchingData&)> spoil;
        Refusal expected;
    };
    const Case cases[] = {
        {"no width", [](ImageMatchingData& image) { image.descriptor_bit_count = 0; },
         {"descriptor_bit_count > 0", "0"}},
        {"width not in bytes", [](ImageMatchingData& image) { image.descriptor_bit_count = 252; },
         {"descriptor_bit_count % 8 == 0", "252"}},
        {"one short row", [](ImageMatchingData& image) { image.descriptors_binary_packed[7].pop_back(); },
         {"descriptors_binary_packed[i].size() == row_bytes", "7 31 32"}},
        {"masks of another length",
         [](ImageMatchingData& image) { image.basic_bucket_membership_masks.assign(9, 1U); },
         {"basic_bucket_membership_masks.size() == descriptors_binary_packed.size()", "9 10"}},
        {"an empty mask",
         [](ImageMatchingData& image) {
             image.basic_bucket_membership_masks.assign(10, 1U);
             image.basic_bucket_membership_masks[4] = 0U;
         },
         {"basic_bucket_membership_masks[i] != 0U", "4"}},
        {"second width not in bytes",
         [](ImageMatchingData& image) { image.additional_descriptor_bit_count = 100; },
         {"additional_descriptor_bit_count % 8 == 0", "100"}},
        {"second codes missing", [](ImageMatchingData& image) { image.additional_descriptor_bit_count = 128; },
         {"additional_descriptors_binary_packed.size() == descriptors_binary_packed.size()", "0 10"}},
        {"one long second code",
         [](ImageMatchingData& image) {
             image.additional_descriptor_bit_count = 128;
             image.additional_descriptors_binary_packed.assign(10, std::vector<std::uint8_t>(16, 0));
             image.additional_descriptors_binary_packed[9].push_back(0);
         },
         {"additional_descriptors_binary_packed[i].size() == add_row_bytes", "9 17 16"}},
    };
    for (const Case& c : cases) {
        ImageMatchingData image = codes(256, 10);
        c.spoil(image);
        const Refusal got = refusal(image);
        EXPECT_EQ(got.condition, c.expected.condition) << c.name;
        EXPECT_EQ(got.operands, c.expected.operands) << c.name;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms
