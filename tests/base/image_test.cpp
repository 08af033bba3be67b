#include "base/image/image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using kestrivan::base::image::bytesPerChannel;
using kestrivan::base::image::bytesPerPixel;
using kestrivan::base::image::channelCount;
using kestrivan::base::image::checkedImageByteSize;
using kestrivan::base::image::ConstImageView;
using kestrivan::base::image::Image;
using kestrivan::base::image::ImageView;
using kestrivan::base::image::PixelFormat;
using kestrivan::base::image::pixelFormatMatches;
using kestrivan::base::image::pixelFormatName;
using kestrivan::base::rassert::RuntimeAssertError;

struct ExpectedFailure {
    std::string condition;
    std::string message;
    std::string function;
};

void expectCheckFailure(const std::function<void()>& action, const ExpectedFailure& expected, const char* what) {
    try {
        action();
        ADD_FAILURE() << what << ": no check failed";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), expected.condition) << what;
        EXPECT_EQ(error.message(), expected.message) << what;
        EXPECT_EQ(error.function(), expected.function) << what;
    }
}

TEST(PixelFormatTable, DescribesEveryFormat) {
    struct Row {
        PixelFormat format;
        const char* name;
        std::size_t channels;
        std::size_t bytesPerChannel;
        std::size_t bytesPerPixel;
    };
    const Row rows[] = {
        {PixelFormat::Gray8, "gray8", 1, 1, 1},   {PixelFormat::Gray16, "gray16", 1, 2, 2},
        {PixelFormat::Gray32f, "gray32f", 1, 4, 4}, {PixelFormat::Rgb8, "rgb8", 3, 1, 3},
        {PixelFormat::Rgba8, "rgba8", 4, 1, 4},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(pixelFormatName(row.format), row.name);
        EXPECT_EQ(channelCount(row.format), row.channels) << row.name;
        EXPECT_EQ(bytesPerChannel(row.format), row.bytesPerChannel) << row.name;
        EXPECT_EQ(bytesPerPixel(row.format), row.bytesPerPixel) << row.name;
    }
    static_assert(pixelFormatMatches<std::uint8_t, 1>(PixelFormat::Gray8));
    static_assert(pixelFormatMatches<std::uint16_t, 1>(PixelFormat::Gray16));
    static_assert(pixelFormatMatches<float, 1>(PixelFormat::Gray32f));
    static_assert(pixelFormatMatches<std::uint8_t, 3>(PixelFormat::Rgb8));
    static_assert(pixelFormatMatches<std::uint8_t, 4>(PixelFormat::Rgba8));
    static_assert(!pixelFormatMatches<std::uint8_t, 3>(PixelFormat::Rgba8));
    static_assert(!pixelFormatMatches<float, 1>(PixelFormat::Gray8));
    static_assert(!pixelFormatMatches<std::uint8_t, 1>(static_cast<PixelFormat>(5)));
}

TEST(PixelFormatTable, RejectsFormatsOutsideTheTable) {
    for (const int value : {5, -1, 1000}) {
        const auto format = static_cast<PixelFormat>(value);
        const std::string label = "format " + std::to_string(value);
        expectCheckFailure([&] { (void)pixelFormatName(format); }, {"false", "unknown pixel format", "pixelFormatName"},
                           label.c_str());
        expectCheckFailure([&] { (void)channelCount(format); }, {"false", "unknown pixel format", "channelCount"},
                           label.c_str());
        expectCheckFailure([&] { (void)bytesPerChannel(format); }, {"false", "unknown pixel format", "bytesPerChannel"},
                           label.c_str());
        // The channel count is looked up first, so every derived operation names it.
        expectCheckFailure([&] { (void)bytesPerPixel(format); }, {"false", "unknown pixel format", "channelCount"},
                           label.c_str());
        expectCheckFailure([&] { (void)checkedImageByteSize(0, 0, format); },
                           {"false", "unknown pixel format", "channelCount"}, label.c_str());
        expectCheckFailure([&] { Image image(0, 7, format); }, {"false", "unknown pixel format", "channelCount"},
                           label.c_str());
    }
}

TEST(CheckedImageByteSize, MultipliesOrReportsOverflow) {
    constexpr std::size_t k32 = std::size_t{1} << 32U;
    EXPECT_EQ(checkedImageByteSize(7, 5, PixelFormat::Rgb8), 105U);
    EXPECT_EQ(checkedImageByteSize(3, 2, PixelFormat::Gray32f), 24U);
    EXPECT_EQ(checkedImageByteSize(0, std::numeric_limits<std::size_t>::max(), PixelFormat::Rgba8), 0U);
    EXPECT_EQ(checkedImageByteSize(std::numeric_limits<std::size_t>::max(), 0, PixelFormat::Gray16), 0U);
    // Largest product that still fits.
    EXPECT_EQ(checkedImageByteSize(k32 - 1, k32 + 1, PixelFormat::Gray8), std::numeric_limits<std::size_t>::max());

    const ExpectedFailure pixelCount{"width == 0 || height <= std::numeric_limits<std::size_t>::max() / width",
                                     "image pixel count overflow", "checkedImageByteSize"};
    const ExpectedFailure byteSize{"pixels == 0 || pixel_bytes <= std::numeric_limits<std::size_t>::max() / pixels",
                                   "image byte size overflow", "checkedImageByteSize"};
    expectCheckFailure([&] { (void)checkedImageByteSize(k32, k32, PixelFormat::Gray8); }, pixelCount, "2^32 x 2^32");
    expectCheckFailure([&] { (void)checkedImageByteSize(k32, k32 >> 1U, PixelFormat::Rgba8); }, byteSize,
                       "2^32 x 2^31 rgba8");
    expectCheckFailure([&] { (void)checkedImageByteSize(k32 >> 1U, k32, PixelFormat::Rgb8); }, byteSize,
                       "2^31 x 2^32 rgb8");
    expectCheckFailure([&] { Image image(k32, k32, PixelFormat::Gray8); }, pixelCount, "constructor");
}

TEST(ImageBuffer, IsZeroFilledAndTightlyPacked) {
    Image image(7, 4, PixelFormat::Rgb8);
    EXPECT_EQ(image.width(), 7U);
    EXPECT_EQ(image.height(), 4U);
    EXPECT_EQ(image.format(), PixelFormat::Rgb8);
    EXPECT_EQ(image.byteSize(), 21U * 4U);
    EXPECT_FALSE(image.empty());
    for (std::size_t i = 0; i < image.byteSize(); ++i) {
        ASSERT_EQ(image.data()[i], 0U) << i;
    }
    const auto view = std::as_const(image).view<std::uint8_t, 3>();
    EXPECT_EQ(view.strideBytes(), 21U);
    EXPECT_EQ(view.data(), image.data());

    // Writes through a view land where the packed layout says.
    auto writable = image.view<std::uint8_t, 3>();
    writable.pixel(2, 3)[1] = 77;
    EXPECT_EQ(image.data()[3 * 21 + 2 * 3 + 1], 77U);
    EXPECT_EQ(view.pixel(2, 3)[1], 77U);
}

TEST(ImageBuffer, DefaultAndZeroSizedImagesAreEmptyButViewable) {
    const Image fallback;
    EXPECT_EQ(fallback.width(), 0U);
    EXPECT_EQ(fallback.height(), 0U);
    EXPECT_EQ(fallback.format(), PixelFormat::Gray8);
    EXPECT_TRUE(fallback.empty());

    for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{0, 9}, {9, 0}}) {
        Image image(w, h, PixelFormat::Gray32f);
        EXPECT_TRUE(image.empty());
        EXPECT_EQ(image.byteSize(), 0U);
        const auto writable = image.view<float, 1>();
        const auto readable = std::as_const(image).view<float, 1>();
        EXPECT_EQ(writable.width(), w);
        EXPECT_EQ(readable.height(), h);
    }
}

TEST(ImageBuffer, CopiesOwnTheirPixelsAndMovesLeaveAConsistentSource) {
    Image original(2, 2, PixelFormat::Gray8);
    original.data()[0] = 9;
    Image copy = original;
    copy.data()[0] = 1;
    EXPECT_EQ(original.data()[0], 9U);

    Image moved = std::move(original);
    EXPECT_EQ(moved.data()[0], 9U);
    EXPECT_EQ(moved.byteSize(), 4U);
    // The source must not claim dimensions its (now empty) buffer lacks.
    EXPECT_EQ(original.width() * original.height(), original.byteSize());  // NOLINT(bugprone-use-after-move)
    EXPECT_NO_THROW(((void)original.view<std::uint8_t, 1>()));  // NOLINT(bugprone-use-after-move)

    copy = std::move(moved);
    EXPECT_EQ(copy.data()[0], 9U);
    EXPECT_EQ(moved.width() * moved.height(), moved.byteSize());  // NOLINT(bugprone-use-after-move)
}

TEST(ImageBuffer, ResetZeroFillsAndKeepsStateOnFailure) {
    Image image(4, 4, PixelFormat::Rgba8);
    image.data()[5] = 200;
    image.reset(2, 3, PixelFormat::Gray16);
    EXPECT_EQ(image.width(), 2U);
    EXPECT_EQ(image.height(), 3U);
    EXPECT_EQ(image.format(), PixelFormat::Gray16);
    EXPECT_EQ(image.byteSize(), 12U);
    for (std::size_t i = 0; i < image.byteSize(); ++i) {
        ASSERT_EQ(image.data()[i], 0U) << i;
    }

    constexpr std::size_t k32 = std::size_t{1} << 32U;
    EXPECT_THROW(image.reset(k32, k32, PixelFormat::Gray8), RuntimeAssertError);
    EXPECT_THROW(image.reset(1, 1, static_cast<PixelFormat>(5)), RuntimeAssertError);
    EXPECT_EQ(image.width(), 2U);
    EXPECT_EQ(image.height(), 3U);
    EXPECT_EQ(image.format(), PixelFormat::Gray16);
    EXPECT_EQ(image.byteSize(), 12U);
}

TEST(ImageBuffer, ViewFormatMustMatch) {
    Image gray(3, 3, PixelFormat::Gray8);
    const std::string condition = "(pixelFormatMatches<T, Channels>(format_))";
    expectCheckFailure([&] { (void)gray.view<float, 1>(); },
                       {condition, "requested mutable image view does not match pixel format", "view"}, "mutable");
    expectCheckFailure([&] { (void)std::as_const(gray).view<float, 1>(); },
                       {condition, "requested const image view does not match pixel format", "view"}, "const");
    Image rgba(3, 3, PixelFormat::Rgba8);
    expectCheckFailure([&] { (void)rgba.view<std::uint8_t, 3>(); },
                       {condition, "requested mutable image view does not match pixel format", "view"}, "rgba as rgb");
}

TEST(ImageViews, ConstructorChecksDataThenStride) {
    std::vector<std::uint8_t> memory(64);
    const ExpectedFailure nullData{"data != nullptr || width == 0 || height == 0", "non-empty image view has null data",
                                   "ImageView"};
    const ExpectedFailure shortStride{"stride_bytes >= width * Channels * sizeof(T)",
                                      "image view stride is smaller than row bytes", "ImageView"};

    EXPECT_NO_THROW((ImageView<std::uint8_t, 3>(nullptr, 0, 5, 0)));
    EXPECT_NO_THROW((ConstImageView<std::uint8_t, 3>(nullptr, 4, 0, 12)));
    expectCheckFailure([] { ImageView<std::uint8_t, 3> view(nullptr, 3, 5, 9); }, nullData, "null data");
    // Null data is reported even when the stride is wrong too.
    expectCheckFailure([] { ImageView<std::uint8_t, 3> view(nullptr, 3, 5, 1); }, nullData, "null before stride");
    expectCheckFailure([&] { ImageView<std::uint8_t, 3> view(memory.data(), 10, 1, 29); }, shortStride, "stride 29");
    EXPECT_NO_THROW((ImageView<std::uint8_t, 3>(memory.data(), 10, 1, 30)));
    EXPECT_NO_THROW((ImageView<std::uint8_t, 3>(memory.data(), 10, 1, 31)));
    expectCheckFailure([&] { ImageView<float, 2> view(memory.data(), 2, 1, 15); }, shortStride, "float stride");

    ExpectedFailure constNull = nullData;
    constNull.function = "ConstImageView";
    ExpectedFailure constStride = shortStride;
    constStride.function = "ConstImageView";
    expectCheckFailure([] { ConstImageView<std::uint8_t, 3> view(nullptr, 3, 5, 9); }, constNull, "const null");
    expectCheckFailure([&] { ConstImageView<std::uint8_t, 3> view(memory.data(), 10, 1, 29); }, constStride,
                       "const stride");
}

TEST(ImageViews, AccessesRespectStrideAndBounds) {
    // Two rows of 3 RGB pixels with 4 bytes of padding after each row.
    std::vector<std::uint8_t> memory(2 * 13);
    for (std::size_t i = 0; i < memory.size(); ++i) {
        memory[i] = static_cast<std::uint8_t>(i);
    }
    const ConstImageView<std::uint8_t, 3> view(memory.data(), 3, 2, 13);
    EXPECT_EQ(view.row(1), memory.data() + 13);
    EXPECT_EQ(view.pixel(2, 1)[0], 13U + 6U);
    EXPECT_EQ(view.pixel(2, 1)[2], 13U + 8U);

    const ExpectedFailure rowFailure{"y < height_", "image row is out of bounds", "row"};
    const ExpectedFailure xFailure{"x < width_", "image x is out of bounds", "pixel"};
    expectCheckFailure([&] { (void)view.row(2); }, rowFailure, "row");
    expectCheckFailure([&] { (void)view.pixel(0, 2); }, rowFailure, "pixel row");
    expectCheckFailure([&] { (void)view.pixel(3, 0); }, xFailure, "x");
    expectCheckFailure([&] { (void)view.pixel(3, 9); }, xFailure, "x before y");

    Image image(5, 2, PixelFormat::Gray16);
    auto writable = image.view<std::uint16_t, 1>();
    *writable.pixel(4, 1) = 0xBEEF;
    EXPECT_EQ((*std::as_const(image).view<std::uint16_t, 1>().pixel(4, 1)), 0xBEEF);
    expectCheckFailure([&] { (void)writable.pixel(5, 0); }, xFailure, "writable x");
    expectCheckFailure([&] { (void)writable.row(2); }, rowFailure, "writable row");
}

}  // namespace
