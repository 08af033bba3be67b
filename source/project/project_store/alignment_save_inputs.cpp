#include "project/project_store/alignment_save_inputs.h"

#include "base/rassert/rassert.h"

#include <algorithm>
#include <limits>

namespace kestrivan::store {

StreamedAlignmentInput borrowStreamedAlignmentInput(const SaveAlignmentInput& input) {
    StreamedAlignmentInput streamed;
    streamed.alignment = input.alignment;
    streamed.pointCount = input.points.size();
    streamed.trackImages.reserve(input.tracks.size());
    for (const domain::ImageTracks& image : input.tracks) {
        // clang-format off
        RASSERT(image.observations.size()<=std::numeric_limits<std::uint32_t>::max(), image.imageOrdinal, image.observations.size());
        // clang-format on
        streamed.trackImages.emplace_back(image.imageOrdinal, static_cast<std::uint32_t>(image.observations.size()));
    }
    const std::vector<domain::Point3D>* points = &input.points;
    streamed.readPoints = [points](std::uint64_t first, std::span<domain::Point3D> out) {
        std::copy_n(points->begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
    };
    const std::vector<domain::ImageTracks>* tracks = &input.tracks;
    streamed.readTracks = [tracks](std::uint64_t position, std::uint64_t first,
                                   std::span<domain::TrackObservation> out) {
        const std::vector<domain::TrackObservation>& observations =
            tracks->at(static_cast<std::size_t>(position)).observations;
        std::copy_n(observations.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
    };
    streamed.observationCoordinates = input.observationCoordinates;
    return streamed;
}

}  // namespace kestrivan::store
