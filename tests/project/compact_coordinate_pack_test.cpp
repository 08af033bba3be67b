#include "project/project_format/packs/compact_coordinate_pack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace sfs = std::filesystem;
using kestrivan::format::CompactCoordinatePackReader;
using kestrivan::format::CompactCoordinatePackWriter;
using kestrivan::format::SelectedKeypointRow;

SelectedKeypointRow row(std::uint32_t index, std::uint32_t semanticFlags = 0)
{
    SelectedKeypointRow result;
    result.row = index;
    result.keypoint.x = static_cast<float>(index) + 0.25F;
    result.keypoint.y = 3.5F;
    result.keypoint.scale = 1.5F;
    result.keypoint.robustG = 0.5F;
    result.keypoint.octave = -1;
    result.keypoint.semanticFlags = semanticFlags;
    return result;
}

std::vector<SelectedKeypointRow> rows(std::uint32_t count, std::uint32_t step = 2)
{
    std::vector<SelectedKeypointRow> result;
    for (std::uint32_t i = 0; i < count; ++i) {
        result.push_back(row(i * step));
    }
    return result;
}

class CompactCoordinatePackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (sfs::temp_directory_path() / "kestrivan-compact-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { sfs::remove_all(folder_); }

    sfs::path write(const std::string& name, std::uint32_t identifier,
                    const std::vector<std::pair<std::uint32_t, std::vector<SelectedKeypointRow>>>& images,
                    std::uint32_t fullCount = 20000)
    {
        std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
        CompactCoordinatePackWriter writer(out, identifier, images.size());
        for (const auto& [id, imageRows] : images) {
            writer.addImage(id, fullCount, imageRows);
        }
        writer.finish();
        const auto path = folder_ / name;
        std::ofstream(path, std::ios::binary) << out.str();
        return path;
    }

    std::vector<std::vector<SelectedKeypointRow>> chunksOf(const CompactCoordinatePackReader& reader,
                                                           std::uint32_t id, bool& ok)
    {
        std::vector<std::vector<SelectedKeypointRow>> chunks;
        ok = reader.readImage(id, [&](std::span<const SelectedKeypointRow> chunk) {
            chunks.emplace_back(chunk.begin(), chunk.end());
        });
        return chunks;
    }

    sfs::path folder_;
};

bool sameRow(const SelectedKeypointRow& a, const SelectedKeypointRow& b)
{
    return a.row == b.row && a.keypoint.x == b.keypoint.x && a.keypoint.y == b.keypoint.y &&
           a.keypoint.octave == b.keypoint.octave && a.keypoint.robustG == b.keypoint.robustG &&
           a.keypoint.semanticFlags == b.keypoint.semanticFlags;
}

TEST_F(CompactCoordinatePackTest, RowsComeBackInStoredOrderAndInChunks)
{
    const auto many = rows(5000, 1);
    std::vector<SelectedKeypointRow> flagged = {row(1), row(5, 3)};
    const auto path = write("pack.bin", 7, {{2, many}, {9, {}}, {11, flagged}});

    CompactCoordinatePackReader reader;
    ASSERT_TRUE(reader.open(path));
    EXPECT_EQ(reader.identifier(), 7U);
    EXPECT_EQ(reader.majorVersion(), 2U) << "one flagged image makes the pack version 2";
    EXPECT_EQ(reader.findImage(2)->semanticMarker, 0U);
    EXPECT_EQ(reader.findImage(11)->semanticMarker, 1U);

    bool ok = false;
    auto chunks = chunksOf(reader, 2, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(chunks.size(), 2U);
    EXPECT_EQ(chunks[0].size(), 4096U);
    EXPECT_EQ(chunks[1].size(), 904U);
    EXPECT_TRUE(sameRow(chunks[1].back(), many.back()));

    chunks = chunksOf(reader, 9, ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(chunks.empty());

    chunks = chunksOf(reader, 11, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(chunks.size(), 1U);
    EXPECT_TRUE(sameRow(chunks[0][1], flagged[1]));

    chunks = chunksOf(reader, 3, ok);
    EXPECT_FALSE(ok);

    const auto plain = write("plain.bin", 1, {{0, rows(3)}});
    ASSERT_TRUE(reader.open(plain));
    EXPECT_EQ(reader.majorVersion(), 1U);
}

TEST_F(CompactCoordinatePackTest, WriterRefusals)
{
    std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
    EXPECT_THROW(CompactCoordinatePackWriter(out, 0, 0), std::invalid_argument);
    std::stringstream out2(std::ios::in | std::ios::out | std::ios::binary);
    EXPECT_THROW(CompactCoordinatePackWriter(out2, 0, 4097), std::invalid_argument);

    struct Case {
        const char* name;
        std::vector<SelectedKeypointRow> rows;
    };
    auto colour = row(1);
    colour.keypoint.robustR = 1.5F;
    const std::vector<Case> cases = {
        {"repeated row", {row(4), row(4)}},
        {"row equal to the full count", {row(1), row(10)}},
        {"colour out of range", {colour}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
        CompactCoordinatePackWriter writer(stream, 0, 2);
        EXPECT_THROW(writer.addImage(0, 10, c.rows), std::invalid_argument);
        // A refused image poisons the writer.
        EXPECT_THROW(writer.addImage(1, 10, rows(1)), std::invalid_argument);
        EXPECT_THROW(writer.finish(), std::runtime_error);
    }

    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    CompactCoordinatePackWriter writer(stream, 0, 2);
    writer.addImage(5, 10, rows(2));
    EXPECT_THROW(writer.addImage(5, 10, rows(2)), std::invalid_argument) << "identifiers must increase";
}

TEST_F(CompactCoordinatePackTest, ReaderRefusesDamagedFiles)
{
    const auto path = write("pack.bin", 3, {{1, rows(4)}, {2, {row(0), row(1, 1)}}});
    CompactCoordinatePackReader reader;
    ASSERT_TRUE(reader.open(path));

    // Grown after open: reads stop.
    std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
    bool ok = true;
    chunksOf(reader, 1, ok);
    EXPECT_FALSE(ok);
    // And a fresh open refuses the extra byte.
    EXPECT_FALSE(reader.open(path));
    EXPECT_TRUE(reader.entries().empty());

    // A version 1 header over a block with the semantic marker.
    const auto relabelled = write("relabelled.bin", 3, {{1, rows(4)}, {2, {row(0), row(1, 1)}}});
    {
        std::fstream file(relabelled, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(8);
        const char major[2] = {1, 0};
        file.write(major, 2);
    }
    EXPECT_FALSE(reader.open(relabelled));

    // A row order broken inside the file.
    const auto reordered = write("reordered.bin", 3, {{1, {row(2), row(6)}}});
    {
        std::fstream file(reordered, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(128 + 32 + 16 + 40);  // the second row's `row`
        const char value[4] = {2, 0, 0, 0};
        file.write(value, 4);
    }
    ASSERT_TRUE(reader.open(reordered));
    chunksOf(reader, 1, ok);
    EXPECT_FALSE(ok);
}

} // namespace
