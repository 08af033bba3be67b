#pragma once

// A frozen, verified copy of what splat training reads from the current
// temporal alignment: the alignment, media and camera catalogues, point
// deletion masks and the two alignment packs are copied into a private
// staging folder and checked against their recorded digests, so that a long
// training run never reads files the open project may replace. Moments are
// then served one at a time from the copies.

#include "project/project_domain/alignment.h"
#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/media_catalog.h"
#include "project/project_domain/point3d.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_domain/track_observation.h"
#include "project/project_service/project_service.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrivan::service {

// One time moment as training reads it: the alignment reduced to the
// moment's cameras, its points in moment-local order and its tracks with
// moment-local point indices.
struct TemporalMomentTrainingInput {
    domain::Alignment alignment;
    std::vector<domain::Point3D> points;
    std::vector<domain::ImageTracks> tracks;
};

// Called with a stage name, a done count and a total; may be empty.
using TrainingSourceProgress = std::function<void(std::string_view, unsigned long, unsigned long)>;

struct TrainingSourceState;

class TemporalAlignmentTrainingSource {
public:
    // Freezes the snapshot's alignment inputs under `stagingBase` (the system
    // temporary folder when empty) with at most `ioThreadsHint` copy threads.
    // Null with `ec` set on failure, leaving nothing behind.
    static std::shared_ptr<TemporalAlignmentTrainingSource> open(const ProjectReadSnapshot& snapshot,
                                                                 const std::filesystem::path& stagingBase,
                                                                 std::error_code& ec, std::stop_token stop,
                                                                 const TrainingSourceProgress& progress,
                                                                 unsigned long ioThreadsHint);

    ~TemporalAlignmentTrainingSource();
    TemporalAlignmentTrainingSource(const TemporalAlignmentTrainingSource&) = delete;
    TemporalAlignmentTrainingSource& operator=(const TemporalAlignmentTrainingSource&) = delete;

    // The moment's data from the copies; must run on the thread that opened
    // the source. After a read that did not complete every later read fails
    // with state_not_recoverable.
    std::optional<TemporalMomentTrainingInput> readMoment(const std::string& momentId, std::error_code& ec,
                                                          std::stop_token stop, const TrainingSourceProgress& progress);

    const domain::MediaCatalog& mediaCatalog() const;
    const domain::CameraCatalog& cameraCatalog() const;

    // Whether `root` still names exactly the inputs this source froze (same
    // project, the same pinned references in the same order).
    bool isCurrentFor(const domain::RootManifest& root) const;

private:
    explicit TemporalAlignmentTrainingSource(std::unique_ptr<TrainingSourceState> state);

    std::unique_ptr<TrainingSourceState> state_;
};

} // namespace kestrivan::service
