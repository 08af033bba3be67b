#pragma once

// The two shapes in which an alignment reaches the store: everything in
// memory (SaveAlignmentInput), or the alignment record with chunk readers
// over its points and track observations (StreamedAlignmentInput), so that
// very large alignments can be saved without building them in memory.

#include "project/project_domain/alignment.h"
#include "project/project_domain/keypoint_record.h"
#include "project/project_domain/point3d.h"
#include "project/project_domain/track_observation.h"
#include "project/project_format/packs/points3d_pack.h"
#include "project/project_format/packs/track_pack.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrivan::store {

// The keypoints of one image that the observations of a format version 4
// alignment refer to; a row's position in `keypoints` is its keypoint index.
struct ObservationCoordinateImage {
    std::string imageId;
    std::uint32_t imageOrdinal = 0;
    std::vector<domain::KeypointRecord> keypoints;
};

struct SaveAlignmentInput {
    domain::Alignment alignment;
    std::vector<domain::Point3D> points;                             // the position is the point index
    std::vector<domain::ImageTracks> tracks;                         // in track pack order
    std::vector<ObservationCoordinateImage> observationCoordinates;  // format version 4 only
};

// The readers never get a request past the end (first + span length at most
// pointCount, offset + span length at most the image's observation count),
// may get the same range more than once and must then give the same records,
// and are called on the saving thread.
struct StreamedAlignmentInput {
    domain::Alignment alignment;
    std::uint64_t pointCount = 0;
    // (image ordinal, observation count), one per image in track pack order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> trackImages;
    // (first point, span to fill).
    format::Points3DChunkReader readPoints;
    // (position in trackImages, first observation, span to fill).
    format::TrackChunkReader readTracks;
    std::span<const ObservationCoordinateImage> observationCoordinates;
};

// A streamed view of `input` that copies no point, observation or keypoint
// row: its readers and its observationCoordinates span refer to `input`,
// which must outlive the result and stay unchanged while it is used. The
// alignment is copied whole; its copy shares the attached point deletion
// mask. An image with more than 4294967295 observations fails a runtime
// check.
StreamedAlignmentInput borrowStreamedAlignmentInput(const SaveAlignmentInput& input);

}  // namespace kestrivan::store
