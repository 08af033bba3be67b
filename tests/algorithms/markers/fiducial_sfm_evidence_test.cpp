#include "algorithms/markers/fiducial_sfm_evidence.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::markers {
namespace {

using base::rassert::RuntimeAssertError;

constexpr FiducialFamily kSquare = FiducialFamily::Aruco4x4_50;
constexpr FiducialFamily kCircular = FiducialFamily::MetashapeCircular12Bit;
constexpr FiducialFamily kQr = FiducialFamily::Qr;

FiducialEvidenceInput detection(FiducialFamily family, std::uint32_t tag, std::uint64_t image, double cx = 100.0,
                                double cy = 50.0) {
    FiducialEvidenceInput input;
    input.family = family;
    input.tag_id = tag;
    input.image_index = image;
    input.center = {cx, cy};
    input.corners = {{{cx - 5, cy - 5}, {cx + 5, cy - 5}, {cx + 5, cy + 5}, {cx - 5, cy + 5}}};
    return input;
}

// Code corners with the given semantic indices; canonical coordinates depend
// on the index only, so equal indices agree across detections.
FiducialEvidenceInput coded(FiducialFamily family, std::uint32_t tag, std::uint64_t image,
                            const std::vector<std::uint8_t>& indices) {
    FiducialEvidenceInput input = detection(family, tag, image);
    for (const std::uint8_t index : indices) {
        input.code_corners.push_back(
            {index, {input.center.x + index, input.center.y - index}, index * 0.125 - 1.0, 1.0 - index * 0.0625});
    }
    return input;
}

std::vector<std::uint8_t> range(std::uint8_t first, std::uint8_t last) {
    std::vector<std::uint8_t> indices;
    for (int index = first; index <= last; ++index) {
        indices.push_back(static_cast<std::uint8_t>(index));
    }
    return indices;
}

std::string failedCondition(const std::function<void()>& call) {
    try {
        call();
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.function(), "buildFiducialSfmEvidence");
        return std::string(error.condition());
    }
    return "";
}

std::uint64_t seededFingerprint(std::size_t image_count) {
    std::uint64_t h = kFiducialEvidenceFingerprintSeed;
    const auto mix = [&h](std::uint64_t value) {
        for (int byte = 0; byte < 8; ++byte) {
            h = (h ^ ((value >> (8 * byte)) & 0xFFU)) * 1099511628211ULL;
        }
    };
    mix(std::bit_cast<std::uint64_t>(20.0));
    mix(std::bit_cast<std::uint64_t>(40.0));
    mix(std::bit_cast<std::uint64_t>(40.0));
    mix(image_count);
    return h;
}

TEST(FiducialSfmEvidenceTest, NoDetections) {
    const FiducialSfmEvidenceResult result = buildFiducialSfmEvidence({}, 3, {0, 0, 0}, 0);
    EXPECT_TRUE(result.tracks.empty());
    EXPECT_TRUE(result.keypoints.empty());
    EXPECT_TRUE(result.supported_pairs.empty());
    EXPECT_EQ(result.input_detections + result.admitted_identities + result.correspondence_tracks, 0U);
    EXPECT_EQ(result.fingerprint, seededFingerprint(3));
    EXPECT_EQ(FiducialSfmEvidenceResult{}.fingerprint, 0x14650FB0739D0383ULL);
}

TEST(FiducialSfmEvidenceTest, SquareTagInTwoImages) {
    const FiducialSfmEvidenceResult result =
        buildFiducialSfmEvidence({detection(kSquare, 9, 2), detection(kSquare, 9, 0)}, 3, {10, 0, 5}, 100);
    ASSERT_EQ(result.tracks.size(), 4U);
    for (std::size_t k = 0; k < 4; ++k) {
        const sfm::FeatureTrack& track = result.tracks[k];
        EXPECT_EQ(track.track_id, 100U + k);
        EXPECT_EQ(track.evidence, (CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, 20.0, 1}));
        EXPECT_EQ(track.fiducial_family, "aruco4x4_50");
        EXPECT_EQ(track.fiducial_marker_id, 9);
        EXPECT_EQ(track.fiducial_point_index, k);
        EXPECT_FALSE(track.fiducial_center);
        EXPECT_FALSE(track.fiducial_code_point);
        EXPECT_EQ(track.observations,
                  (std::vector<sfm::FeatureTrackObservation>{{0, 10 + k}, {2, 5 + k}}));
    }
    ASSERT_EQ(result.keypoints.size(), 8U);
    EXPECT_EQ(result.keypoints[0].keypoint_index, 10U);
    EXPECT_EQ(result.keypoints[0].x, 95.0);  // corner 0 of the image-0 detection
    EXPECT_EQ(result.keypoints[7].image_index, 2U);
    EXPECT_EQ(result.keypoints[7].keypoint_index, 8U);
    ASSERT_EQ(result.supported_pairs.size(), 1U);
    const ExternalPairSupport& support = result.supported_pairs[0];
    EXPECT_EQ(support.image_index_a, 0U);
    EXPECT_EQ(support.image_index_b, 2U);
    EXPECT_EQ(support.fiducial_correspondence_count, 4U);
    EXPECT_EQ(support.distinct_fiducial_tag_count, 1U);
    EXPECT_EQ(support.effective_support, 80U);
    ASSERT_EQ(result.pair_matches.size(), 1U);
    const PairwiseMatches& pair = result.pair_matches[0];
    EXPECT_EQ(pair.matches.size(), 4U);
    EXPECT_EQ(pair.matches[1].keypoint_index_a, 11U);
    EXPECT_EQ(pair.matches[1].keypoint_index_b, 6U);
    EXPECT_EQ(pair.selection_score, 80);
    EXPECT_EQ(pair.effective_support, 80U);
    EXPECT_TRUE(pair.accepted);
    EXPECT_EQ(result.admitted_identities, 1U);
    EXPECT_EQ(result.correspondence_tracks, 4U);
    // The fingerprint does not depend on the input order.
    EXPECT_EQ(buildFiducialSfmEvidence({detection(kSquare, 9, 0), detection(kSquare, 9, 2)}, 3, {10, 0, 5}, 100)
                  .fingerprint,
              result.fingerprint);
}

TEST(FiducialSfmEvidenceTest, DuplicatesAndSingletonsAreExcluded) {
    const FiducialSfmEvidenceResult result = buildFiducialSfmEvidence(
        {detection(kSquare, 1, 0, 300.0, 1.0), detection(kSquare, 1, 1), detection(kSquare, 1, 0, 200.0, 9.0),
         detection(kSquare, 2, 1)},
        2, {0, 0}, 0);
    EXPECT_TRUE(result.tracks.empty());
    EXPECT_TRUE(result.supported_pairs.empty());
    ASSERT_EQ(result.duplicate_exclusions.size(), 1U);
    const FiducialDuplicateExclusion& exclusion = result.duplicate_exclusions[0];
    EXPECT_EQ(exclusion.tag_id, 1U);
    EXPECT_EQ(exclusion.image_index, 0U);
    ASSERT_EQ(exclusion.detections.size(), 2U);
    EXPECT_EQ(exclusion.detections[0].center.x, 200.0);  // sorted by centre x
    EXPECT_EQ(result.duplicate_excluded_identities, 1U);
    EXPECT_EQ(result.duplicate_excluded_detections, 3U);
    EXPECT_EQ(result.singleton_identities, 1U);
    EXPECT_EQ(result.admitted_identities, 0U);
}

TEST(FiducialSfmEvidenceTest, CircularTargets) {
    // Three images with the same eight code corners: centre 40, corners 5.
    const std::vector<std::uint8_t> eight = range(1, 8);
    const FiducialSfmEvidenceResult three = buildFiducialSfmEvidence(
        {coded(kCircular, 4, 0, eight), coded(kCircular, 4, 1, eight), coded(kCircular, 4, 2, eight)}, 3, {0, 0, 0}, 0);
    ASSERT_EQ(three.tracks.size(), 9U);
    EXPECT_TRUE(three.tracks[0].fiducial_center);
    EXPECT_EQ(three.tracks[0].evidence.weight, 40.0);
    EXPECT_EQ(three.tracks[1].evidence.weight, 5.0);
    EXPECT_EQ(three.tracks[1].fiducial_point_index, 1U);
    EXPECT_TRUE(three.tracks[8].fiducial_code_point);
    ASSERT_EQ(three.supported_pairs.size(), 3U);
    for (const ExternalPairSupport& support : three.supported_pairs) {
        EXPECT_EQ(support.fiducial_correspondence_count, 9U);
        EXPECT_EQ(support.effective_support, 80U);
    }

    // Only one detection with code corners: the centre alone, support 40.
    const FiducialSfmEvidenceResult centre =
        buildFiducialSfmEvidence({coded(kCircular, 4, 0, eight), coded(kCircular, 4, 1, {})}, 2, {0, 0}, 0);
    ASSERT_EQ(centre.tracks.size(), 1U);
    ASSERT_EQ(centre.supported_pairs.size(), 1U);
    EXPECT_EQ(centre.supported_pairs[0].fiducial_correspondence_count, 1U);
    EXPECT_EQ(centre.supported_pairs[0].effective_support, 40U);

    // Twelve shared corners weigh 40/12 each: still exactly 80 per pair.
    const std::vector<std::uint8_t> twelve = range(0, 11);
    const FiducialSfmEvidenceResult thirds =
        buildFiducialSfmEvidence({coded(kCircular, 4, 0, twelve), coded(kCircular, 4, 1, twelve)}, 2, {0, 0}, 0);
    ASSERT_EQ(thirds.supported_pairs.size(), 1U);
    EXPECT_EQ(thirds.supported_pairs[0].effective_support, 80U);

    EXPECT_EQ(failedCondition([] {
                  buildFiducialSfmEvidence({coded(kCircular, 4, 0, range(1, 8)), coded(kCircular, 4, 1, range(3, 10))},
                                           2, {0, 0}, 0);
              }),
              "shared.size() >= 4U && shared.size() <= 40U && shared.size() % 4U == 0U");
}

TEST(FiducialSfmEvidenceTest, QrCodes) {
    const FiducialSfmEvidenceResult result =
        buildFiducialSfmEvidence({coded(kQr, 0, 0, range(0, 15)), coded(kQr, 0, 1, range(0, 4))}, 2, {0, 0}, 0);
    ASSERT_EQ(result.tracks.size(), 5U);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(result.tracks[k].evidence.weight, 6.0);
        EXPECT_EQ(result.tracks[k].fiducial_point_index, k);
        EXPECT_EQ(result.tracks[k].fiducial_family, "qr");
        EXPECT_EQ(result.tracks[k].fiducial_canonical_xy[0], k * 0.125 - 1.0);
    }
    ASSERT_EQ(result.supported_pairs.size(), 1U);
    EXPECT_EQ(result.supported_pairs[0].effective_support, 30U);

    // Admitted without a common corner: a group is used, nothing else.
    const FiducialSfmEvidenceResult apart =
        buildFiducialSfmEvidence({coded(kQr, 0, 0, {0, 1}), coded(kQr, 0, 1, {2, 13})}, 2, {0, 0}, 0);
    EXPECT_EQ(apart.admitted_identities, 1U);
    EXPECT_TRUE(apart.tracks.empty());
    EXPECT_TRUE(apart.supported_pairs.empty());

    FiducialEvidenceInput moved = coded(kQr, 0, 1, {3});
    moved.code_corners[0].canonical_x += 0.5;
    EXPECT_EQ(failedCondition([&] { buildFiducialSfmEvidence({coded(kQr, 0, 0, {3}), moved}, 2, {0, 0}, 0); }),
              "added || it->second == xy");
}

TEST(FiducialSfmEvidenceTest, TwoTagsShareOnePair) {
    const FiducialSfmEvidenceResult result = buildFiducialSfmEvidence(
        {detection(kSquare, 7, 4), detection(kSquare, 3, 1), detection(kSquare, 7, 1), detection(kSquare, 3, 4)}, 5,
        {0, 20, 0, 0, 40}, 0);
    ASSERT_EQ(result.tracks.size(), 8U);
    EXPECT_EQ(result.tracks[0].fiducial_marker_id, 3);
    EXPECT_EQ(result.tracks[0].evidence.semantic_group, 1U);
    EXPECT_EQ(result.tracks[0].observations[0].keypoint_index, 20U);
    EXPECT_EQ(result.tracks[4].fiducial_marker_id, 7);
    EXPECT_EQ(result.tracks[4].evidence.semantic_group, 2U);
    EXPECT_EQ(result.tracks[4].observations[0].keypoint_index, 24U);
    ASSERT_EQ(result.supported_pairs.size(), 1U);
    EXPECT_EQ(result.supported_pairs[0].fiducial_correspondence_count, 8U);
    EXPECT_EQ(result.supported_pairs[0].distinct_fiducial_tag_count, 2U);
    EXPECT_EQ(result.supported_pairs[0].effective_support, 160U);
}

TEST(FiducialSfmEvidenceTest, MalformedInputFailsUpFront) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    FiducialEvidenceInput badCorner = detection(kSquare, 1, 0);
    badCorner.corners[2].y = nan;
    FiducialEvidenceInput repeated = coded(kQr, 0, 0, {1, 2, 1});
    struct Case {
        const char* name;
        std::vector<FiducialEvidenceInput> detections;
        std::size_t image_count;
        std::vector<std::size_t> next;
        const char* condition;
    };
    const Case cases[] = {
        {"no images", {}, 0, {}, "image_count > 0U && next_keypoint_index.size() == image_count"},
        {"next indices of another length", {}, 2, {0}, "image_count > 0U && next_keypoint_index.size() == image_count"},
        {"image out of range",
         {detection(kSquare, 1, 0), detection(kSquare, 1, 2)},
         2,
         {0, 0},
         "detection.image_index < image_count && finitePoint(detection.center)"},
        {"NaN centre",
         {detection(kSquare, 1, 0, nan)},
         2,
         {0, 0},
         "detection.image_index < image_count && finitePoint(detection.center)"},
        {"NaN corner", {badCorner}, 2, {0, 0}, "finitePoint(detection.corners[corner])"},
        {"repeated semantic index",
         {repeated},
         2,
         {0, 0},
         "finitePoint(corner.point) && std::isfinite(corner.canonical_x) && std::isfinite(corner.canonical_y) && "
         "semanticIndices.insert(corner.semantic_index).second"},
        {"no room for another keypoint",
         {detection(kSquare, 1, 0), detection(kSquare, 1, 1)},
         2,
         {0, std::numeric_limits<std::size_t>::max()},
         "keypoint_index < std::numeric_limits<std::size_t>::max()"},
        {"track ids beyond the range",
         {detection(kSquare, 1, 0), detection(kSquare, 1, 1)},
         2,
         {0, 0},
         nullptr},
    };
    for (const Case& c : cases) {
        const std::size_t first_track_id = c.condition == nullptr ? std::numeric_limits<std::size_t>::max() - 2 : 0;
        EXPECT_EQ(failedCondition([&] { buildFiducialSfmEvidence(c.detections, c.image_count, c.next, first_track_id); }),
                  c.condition != nullptr
                      ? c.condition
                      : "first_track_id <= std::numeric_limits<std::size_t>::max() - feature && result.tracks.size() "
                        "<= std::numeric_limits<std::size_t>::max() - first_track_id - feature")
            << c.name;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::markers
