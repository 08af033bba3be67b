#include "project/project_store/alignment_save_inputs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrivan::store {
namespace {

using domain::Point3D;
using domain::TrackObservation;

SaveAlignmentInput sampleInput() {
    SaveAlignmentInput input;
    input.alignment.id = "alignment-1";
    input.alignment.formatVersion = 4;
    for (int i = 0; i < 10; ++i) {
        Point3D p;
        p.x = static_cast<float>(i);
        p.r = static_cast<std::uint8_t>(i);
        input.points.push_back(p);
    }
    input.tracks.push_back({"a", 5, {{1, 2}, {3, 4}, {5, 6}}});
    input.tracks.push_back({"b", 2, {}});
    input.tracks.push_back({"c", 9, {{7, 8}}});
    input.observationCoordinates.push_back({"a", 5, std::vector<domain::KeypointRecord>(3)});
    input.alignment.pointDeletions = std::make_shared<const std::vector<std::uint8_t>>(10, std::uint8_t{0});
    input.alignment.pointDeletionsSha256 = std::string(64, 'c');
    return input;
}

TEST(AlignmentSaveInputsTest, EmptyInputBorrowsToEmptyShapeWithBothReaders) {
    const SaveAlignmentInput input;
    const StreamedAlignmentInput streamed = borrowStreamedAlignmentInput(input);
    EXPECT_EQ(streamed.pointCount, 0U);
    EXPECT_TRUE(streamed.trackImages.empty());
    EXPECT_TRUE(streamed.observationCoordinates.empty());
    EXPECT_TRUE(static_cast<bool>(streamed.readPoints));
    EXPECT_TRUE(static_cast<bool>(streamed.readTracks));
}

TEST(AlignmentSaveInputsTest, BorrowedShapeReadsThroughTheInputWithoutCopies) {
    const SaveAlignmentInput input = sampleInput();
    const StreamedAlignmentInput streamed = borrowStreamedAlignmentInput(input);
    EXPECT_EQ(streamed.alignment, input.alignment);
    // The deletion mask is shared with the input, not duplicated.
    EXPECT_EQ(streamed.alignment.pointDeletions.get(), input.alignment.pointDeletions.get());
    EXPECT_EQ(streamed.alignment.pointDeletionsSha256, input.alignment.pointDeletionsSha256);
    EXPECT_EQ(streamed.pointCount, 10U);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {{5, 3}, {2, 0}, {9, 1}};
    EXPECT_EQ(streamed.trackImages, expected);
    EXPECT_EQ(streamed.observationCoordinates.data(), input.observationCoordinates.data());
    EXPECT_EQ(streamed.observationCoordinates.size(), 1U);

    std::vector<Point3D> first(4);
    std::vector<Point3D> second(4);
    streamed.readPoints(6, first);
    streamed.readPoints(6, second);
    EXPECT_EQ(first, std::vector<Point3D>(input.points.begin() + 6, input.points.end()));
    EXPECT_EQ(first, second);

    std::vector<TrackObservation> observations(2);
    streamed.readTracks(0, 1, observations);
    EXPECT_EQ(observations, (std::vector<TrackObservation>{{3, 4}, {5, 6}}));
    EXPECT_THROW(streamed.readTracks(3, 0, std::span<TrackObservation>()), std::out_of_range);
}

}  // namespace
}  // namespace kestrivan::store
