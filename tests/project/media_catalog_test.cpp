#include "project/project_domain/media_catalog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrivan {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Dimensions = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

void put32(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// A chunk with a deliberately wrong CRC: the check must not look at it.
void chunk(Bytes& out, const char* type, const Bytes& data, std::uint32_t declaredLength) {
    put32(out, declaredLength);
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, 0xDEADBEEF);
}
void chunk(Bytes& out, const char* type, const Bytes& data) {
    chunk(out, type, data, static_cast<std::uint32_t>(data.size()));
}

Bytes ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8, std::uint8_t colour = 0,
           std::uint8_t compression = 0, std::uint8_t filter = 0, std::uint8_t interlace = 0) {
    Bytes data;
    put32(data, width);
    put32(data, height);
    data.insert(data.end(), {depth, colour, compression, filter, interlace});
    return data;
}

Bytes signature() {
    return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
}

Bytes png(const Bytes& header, bool withIdat = true, bool ancillary = false) {
    Bytes out = signature();
    chunk(out, "IHDR", header);
    if (ancillary) {
        chunk(out, "tEXt", {'k', 0, 'v'});
    }
    if (withIdat) {
        chunk(out, "IDAT", {0x78, 0x9C, 0x01, 0x02});
        if (ancillary) {
            chunk(out, "IDAT", {0x03});
        }
    }
    chunk(out, "IEND", {});
    return out;
}

TEST(MediaCatalogRecords, DefaultsOfNewRecords) {
    const domain::ImageRecord image;
    EXPECT_EQ(image.kind, domain::ImageKind::Photo);
    EXPECT_TRUE(image.includedInAlignment);
    EXPECT_EQ(image.sourceVideoStreamIndex, -1);
    EXPECT_EQ(image.sourceTimeBaseDenominator, 0);
    const domain::VideoRecord video;
    EXPECT_EQ(video.extractionAlgorithmVersion, 6u);
    EXPECT_EQ(video.preliminaryFramesPerSecond, 8.0);
    EXPECT_EQ(video.preliminarySideDivisor, 3u);
    EXPECT_EQ(video.targetOverlapFrames, 12u);
    EXPECT_EQ(video.goodCoarseMatchThreshold, 0u);
    EXPECT_EQ(video.targetFineMatchThreshold, 100u);
    EXPECT_EQ(video.preliminaryThresholdSafetyFactor, 2.0);
    EXPECT_EQ(video.jpegQuality, 95u);
    EXPECT_EQ(domain::VideoStreamRecord{}.streamIndex, -1);
    EXPECT_EQ(domain::TemporalCaptureGrid{}.poseSharingPolicy, domain::PoseSharingPolicy::FullPoseShared);
    EXPECT_EQ(domain::MediaCatalog{}.formatVersion, 7u);
}

TEST(Gray8PngDimensions, AcceptsWellFormedGreyscale) {
    EXPECT_EQ(format::gray8PngDimensions(png(ihdr(4, 3))), Dimensions(std::make_pair(4u, 3u)));
    EXPECT_EQ(format::gray8PngDimensions(png(ihdr(0xFFFFFFFF, 1), true, true)),
              Dimensions(std::make_pair(0xFFFFFFFFu, 1u)));
    const Bytes bytes = png(ihdr(640, 480));
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(format::gray8PngDimensions(std::string_view(text)), Dimensions(std::make_pair(640u, 480u)));
}

TEST(Gray8PngDimensions, RefusesEverythingElse) {
    std::vector<std::pair<const char*, Bytes>> cases;
    cases.emplace_back("16-bit", png(ihdr(4, 3, 16)));
    cases.emplace_back("RGB", png(ihdr(4, 3, 8, 2)));
    cases.emplace_back("grey+alpha", png(ihdr(4, 3, 8, 4)));
    cases.emplace_back("compression method", png(ihdr(4, 3, 8, 0, 1)));
    cases.emplace_back("filter method", png(ihdr(4, 3, 8, 0, 0, 1)));
    cases.emplace_back("interlaced", png(ihdr(4, 3, 8, 0, 0, 0, 1)));
    cases.emplace_back("zero width", png(ihdr(0, 3)));
    cases.emplace_back("zero height", png(ihdr(4, 0)));
    cases.emplace_back("no IDAT", png(ihdr(4, 3), false));
    {
        Bytes b = png(ihdr(4, 3));
        b.push_back(0);
        cases.emplace_back("byte after IEND", b);
    }
    {
        Bytes b = png(ihdr(4, 3));
        b.resize(b.size() - 1);
        cases.emplace_back("truncated IEND", b);
    }
    {
        Bytes b = signature();
        chunk(b, "IHDR", ihdr(4, 3));
        b.resize(32);
        cases.emplace_back("32 bytes", b);
    }
    {
        Bytes b = png(ihdr(4, 3));
        b[0] = 0x88;
        cases.emplace_back("signature", b);
    }
    {
        Bytes b = signature();
        Bytes header = ihdr(4, 3);
        header.push_back(0);
        chunk(b, "IHDR", header);
        chunk(b, "IDAT", {1});
        chunk(b, "IEND", {});
        cases.emplace_back("IHDR length 14", b);
    }
    {
        Bytes b = signature();
        chunk(b, "IHDX", ihdr(4, 3));
        chunk(b, "IDAT", {1});
        chunk(b, "IEND", {});
        cases.emplace_back("first chunk not IHDR", b);
    }
    {
        Bytes b = signature();
        chunk(b, "IHDR", ihdr(4, 3));
        chunk(b, "IDAT", {1});
        chunk(b, "IEND", {7});
        cases.emplace_back("IEND with data", b);
    }
    {
        Bytes b = signature();
        chunk(b, "IHDR", ihdr(4, 3));
        chunk(b, "IDAT", {1}, 0xFFFFFFFF);
        chunk(b, "IEND", {});
        cases.emplace_back("chunk length near 2^32", b);
    }
    {
        Bytes b = signature();
        chunk(b, "IHDR", ihdr(4, 3));
        chunk(b, "IDAT", {1}, 0xFFFFFFF4);
        chunk(b, "IEND", {});
        cases.emplace_back("chunk length + 12 wraps 32 bits", b);
    }
    {
        Bytes b = signature();
        chunk(b, "IHDR", ihdr(4, 3));
        chunk(b, "IDAT", {1});
        b.insert(b.end(), {0, 0, 0, 0, 'I', 'E', 'N'});
        cases.emplace_back("fewer than 12 bytes left", b);
    }
    {
        Bytes b = signature();
        chunk(b, "IHDR", ihdr(4, 3));
        chunk(b, "IEND", {});
        chunk(b, "IDAT", {1});
        cases.emplace_back("IDAT only after IEND", b);
    }
    cases.emplace_back("empty", Bytes{});
    for (const auto& [name, bytes] : cases) {
        EXPECT_EQ(format::gray8PngDimensions(bytes), std::nullopt) << name;
    }
}

}  // namespace
}  // namespace kestrivan
