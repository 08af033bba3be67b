#include "project/project_service/temporal_alignment_training_source.h"

#include "base/parallel/exception_dispatcher.h"
#include "base/rassert/rassert.h"
#include "project/project_format/packs/points3d_pack.h"
#include "project/project_format/packs/track_pack.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_service/alignment_point_rows.h"
#include "project/project_service/track_ownership_validation.h"
#include "project/project_service/training_input_staging.h"
#include "project/project_store/alignment_store.h"
#include "project/project_store/camera_catalog_store.h"
#include "project/project_store/media_catalog_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace kestrivan::service {

struct TrainingSourceState {
    explicit TrainingSourceState(const ProjectReadSnapshot& snapshot)
        : staging(snapshot.readContext),
          root(snapshot.root),
          snapshotContext(snapshot.readContext),
          filesDir(snapshot.readContext.filesDir)
    {
    }

    // Declared first so that it goes last: the readers close before the
    // folder holding their files is removed.
    TrainingInputStagingState staging;
    domain::RootManifest root;
    store::AssetReadContext snapshotContext;
    std::filesystem::path filesDir;
    std::vector<domain::AssetRef> pinned;
    domain::Alignment alignment;
    domain::MediaCatalog media;
    domain::CameraCatalog cameras;
    domain::Alignment templateAlignment;
    format::Points3DPackReader points;
    format::TrackPackReader tracks;
    MomentIndex index;
    std::uint64_t packBytes = 0;
    std::thread::id owner;
    bool failed = false;
};

namespace {

constexpr char kPinMetadataStage[] = "Checking and pinning Alignment metadata";
constexpr char kPinPacksStage[] = "Checking and pinning Alignment packs";
constexpr char kMomentPointsStage[] = "Reading selected moment points";
constexpr char kMomentTracksStage[] = "Reading selected moment tracks";
constexpr std::uint64_t kLegacyInMemoryPoints = 0x2000000;
constexpr std::uint64_t kPointBatch = 4096;

using Clock = std::chrono::steady_clock;

std::error_code generic(std::errc code)
{
    return std::make_error_code(code);
}

std::string decimal(std::uint64_t value)
{
    return std::to_string(value);
}

std::string fixed(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<domain::AssetRef> pinnedRefsOf(const domain::RootManifest& root)
{
    std::vector<domain::AssetRef> pinned;
    for (const auto& ref : root.assets) {
        if (ref.id == "alignment.current" || ref.id == "media.catalog.current" || ref.id == "camera.catalog.current" ||
            ref.kind == store::kAlignmentPointDeletionsAssetKind) {
            pinned.push_back(ref);
        }
    }
    return pinned;
}

// The ownership rule of a temporal alignment: recorded ranges must cover the
// points without gap or overlap; an alignment without ranges must be of a
// layout that records none.
bool validPointOwnership(const domain::Alignment& alignment)
{
    if (alignment.temporalPointRanges.empty()) {
        return alignment.formatVersion <= 2 || alignment.formatVersion == 4 || alignment.points3d == 0;
    }
    std::uint64_t sum = 0;
    for (const auto& range : alignment.temporalPointRanges) {
        if (range.timeMomentId.empty() || range.firstPoint != sum || range.pointCount == 0 ||
            range.pointCount > alignment.points3d - sum) {
            return false;
        }
        sum += range.pointCount;
    }
    return sum == alignment.points3d && alignment.formatVersion >= 3;
}

struct CopyJob {
    std::filesystem::path source;
    std::filesystem::path destination;
    std::string expectedSha256;
    std::uint64_t sizeBytes = 0;
};

struct WorkerStats {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    double activeSeconds = 0.0;
};

struct CopyPool {
    explicit CopyPool(const std::vector<CopyJob>& copyJobs) : jobs(copyJobs) {}

    const std::vector<CopyJob>& jobs;
    std::atomic<std::size_t> next{0};
    base::parallel::ExceptionDispatcher dispatcher;
    std::mutex mutex;
    Clock::time_point earliestStart = Clock::time_point::max();
    Clock::time_point latestEnd = Clock::time_point::min();
    std::uint64_t copied = 0;
    std::uint64_t total = 0;
    std::vector<WorkerStats> stats;
};

void runCopyWorker(CopyPool& pool, std::size_t worker, std::stop_token callerStop,
                   const TrainingSourceProgress& progress)
{
    try {
        for (;;) {
            const std::size_t job = pool.next.fetch_add(1);
            if (job >= pool.jobs.size() || pool.dispatcher.failed()) {
                return;
            }
            const auto start = Clock::now();
            {
                std::lock_guard lock(pool.mutex);
                pool.earliestStart = std::min(pool.earliestStart, start);
            }
            const auto onChunk = [&](unsigned long n) {
                if (pool.dispatcher.failed()) {
                    throw std::runtime_error("training input peer stopped");
                }
                std::lock_guard lock(pool.mutex);
                pool.copied += n;
                pool.stats[worker].bytes += n;
                if (progress) {
                    progress(kPinPacksStage, static_cast<unsigned long>(pool.copied),
                             static_cast<unsigned long>(pool.total));
                }
            };
            std::error_code copyError;
            const auto& entry = pool.jobs[job];
            if (!copyVerified(entry.source, entry.destination, entry.expectedSha256, callerStop, copyError, onChunk)) {
                throw std::system_error(copyError, "training input freeze");
            }
            const auto end = Clock::now();
            pool.stats[worker].files += 1;
            pool.stats[worker].activeSeconds +=
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e9;
            std::lock_guard lock(pool.mutex);
            pool.latestEnd = std::max(pool.latestEnd, end);
        }
    } catch (...) {
        pool.dispatcher.dispatch();
    }
}

} // namespace

TemporalAlignmentTrainingSource::TemporalAlignmentTrainingSource(std::unique_ptr<TrainingSourceState> state)
    : state_(std::move(state))
{
}

TemporalAlignmentTrainingSource::~TemporalAlignmentTrainingSource() = default;

const domain::MediaCatalog& TemporalAlignmentTrainingSource::mediaCatalog() const
{
    return state_->media;
}

const domain::CameraCatalog& TemporalAlignmentTrainingSource::cameraCatalog() const
{
    return state_->cameras;
}

bool TemporalAlignmentTrainingSource::isCurrentFor(const domain::RootManifest& root) const
{
    return root.projectUuid == state_->root.projectUuid && pinnedRefsOf(root) == state_->pinned;
}

std::shared_ptr<TemporalAlignmentTrainingSource> TemporalAlignmentTrainingSource::open(
    const ProjectReadSnapshot& snapshot, const std::filesystem::path& stagingBase, std::error_code& ec,
    std::stop_token stop, const TrainingSourceProgress& progress, unsigned long ioThreadsHint)
{
    ec.clear();
    const auto start = Clock::now();
    const auto fail = [&ec](std::errc code) {
        ec = generic(code);
        return nullptr;
    };
    const auto report = [&progress](std::string_view stage, unsigned long done, unsigned long total) {
        if (progress) {
            progress(stage, done, total);
        }
    };
    if (stop.stop_requested()) {
        return fail(std::errc::operation_canceled);
    }

    auto state = std::make_unique<TrainingSourceState>(snapshot);
    state->owner = std::this_thread::get_id();
    state->pinned = pinnedRefsOf(state->root);
    const auto* alignmentRef = findAssetRefById(state->root, "alignment.current");
    if (alignmentRef == nullptr || findAssetRefById(state->root, "media.catalog.current") == nullptr ||
        findAssetRefById(state->root, "camera.catalog.current") == nullptr || ioThreadsHint == 0) {
        return fail(std::errc::invalid_argument);
    }
    const auto alignmentLocation = alignmentRef->location;

    if (!makeTrainingInputStaging(state->staging, stagingBase, ec)) {
        return nullptr;
    }
    const auto& owned = *state->staging.ownedContext;
    const auto& stagingFolder = *state->staging.stagingFolder;

    // Metadata first: every later load reads the copies only.
    const auto pinnedCount = static_cast<unsigned long>(state->pinned.size());
    report(kPinMetadataStage, 0, pinnedCount);
    for (std::size_t i = 0; i < state->pinned.size(); ++i) {
        const auto& ref = state->pinned[i];
        const auto source = store::resolveAssetRefPath(state->snapshotContext, ref);
        const auto destination = store::resolveAssetRefPath(owned, ref);
        if (!source || !destination) {
            return fail(std::errc::invalid_argument);
        }
        if (!copyVerified(*source, *destination, ref.sha256, stop, ec, {})) {
            return nullptr;
        }
        report(kPinMetadataStage, static_cast<unsigned long>(i + 1), pinnedCount);
    }

    auto alignment = store::loadCurrentAlignment(state->root, owned, ec);
    if (!alignment) {
        return nullptr;
    }
    auto media = store::loadCurrentMediaCatalog(state->root, owned, ec);
    if (ec) {
        return nullptr;
    }
    if (!media || media->temporalCaptureGrids.size() != 1 || !validPointOwnership(*alignment)) {
        return fail(std::errc::bad_message);
    }
    auto cameras = store::loadCurrentCameraCatalog(state->root, owned, ec);
    if (!cameras) {
        if (!ec) {
            ec = generic(std::errc::no_such_file_or_directory);
        }
        return nullptr;
    }
    ec.clear();
    state->alignment = std::move(*alignment);
    state->media = std::move(*media);
    state->cameras = std::move(*cameras);

    // The two packs, points first.
    std::vector<CopyJob> jobs;
    for (const auto* pack : {&state->alignment.pointsPack, &state->alignment.tracksPack}) {
        const auto source = state->snapshotContext.resolve(alignmentLocation, pack->path);
        const auto destination = owned.resolve(alignmentLocation, pack->path);
        if (!source || !destination) {
            return fail(std::errc::invalid_argument);
        }
        CopyJob job{*source, *destination, pack->sha256, 0};
        job.sizeBytes = std::filesystem::file_size(*source, ec);
        if (ec) {
            return nullptr;
        }
        if (state->packBytes > std::numeric_limits<std::uint64_t>::max() - job.sizeBytes) {
            return fail(std::errc::value_too_large);
        }
        state->packBytes += job.sizeBytes;
        jobs.push_back(std::move(job));
    }
    if (jobs[0].destination == jobs[1].destination) {
        return fail(std::errc::bad_message);
    }
    std::uint64_t scratchNeed = 0;
    if (state->alignment.temporalPointRanges.empty() && state->alignment.points3d > kLegacyInMemoryPoints) {
        scratchNeed = state->alignment.points3d > std::numeric_limits<std::uint64_t>::max() / 4
                          ? std::numeric_limits<std::uint64_t>::max()
                          : state->alignment.points3d * 4;
        if (scratchNeed > std::numeric_limits<std::uint64_t>::max() - state->packBytes) {
            return fail(std::errc::value_too_large);
        }
    }
    const auto space = std::filesystem::space(stagingFolder, ec);
    if (ec) {
        return nullptr;
    }
    if (space.available < scratchNeed + state->packBytes) {
        return fail(std::errc::no_space_on_device);
    }

    const std::size_t threads = std::min<std::size_t>(ioThreadsHint, jobs.size());
    store::logProjectEvent(
        state->filesDir, "info", "service.training_input.freeze.start",
        {{"io_threads_hint", decimal(ioThreadsHint)},
         {"io_threads_effective", decimal(threads)},
         {"source_bytes", decimal(state->packBytes)},
         {"policy", "owned_snapshot_sha_no_mtime_no_corpus_payload_ram"},
         {"points_expected_sha", state->alignment.pointsPack.sha256.empty() ? "legacy_missing" : "present"},
         {"tracks_expected_sha", state->alignment.tracksPack.sha256.empty() ? "legacy_missing" : "present"}});
    report(kPinPacksStage, 0, static_cast<unsigned long>(state->packBytes));

    CopyPool pool(jobs);
    pool.total = state->packBytes;
    pool.stats.resize(threads);
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads);
        for (std::size_t w = 0; w < threads; ++w) {
            workers.emplace_back([&pool, w, stop, &progress] { runCopyWorker(pool, w, stop, progress); });
        }
    }
    try {
        pool.dispatcher.rethrowIfFailed();
    } catch (const std::system_error& failure) {
        ec = failure.code();
        return nullptr;
    }

    const double wall =
        pool.latestEnd > pool.earliestStart ? std::chrono::duration<double>(pool.latestEnd - pool.earliestStart).count()
                                            : 0.0;
    store::logProjectEvent(
        state->filesDir, "info", "service.training_input.freeze.done",
        {{"read_bytes", decimal(pool.copied)},
         {"write_bytes", decimal(pool.copied)},
         {"heaviest_file_bytes", decimal(std::max(jobs[0].sizeBytes, jobs[1].sizeBytes))},
         {"wall_active_seconds", fixed(wall)},
         {"aggregate_read_MB_per_second", fixed(wall > 0.0 ? static_cast<double>(pool.copied) / 1e6 / wall : 0.0)},
         {"measurement", "copy_sha_write_included_whole_pool_idle_excluded"}});
    for (std::size_t w = 0; w < pool.stats.size(); ++w) {
        store::logProjectEvent(state->filesDir, "info", "service.training_input.io_worker",
                               {{"worker", decimal(w)},
                                {"files", decimal(pool.stats[w].files)},
                                {"read_bytes", decimal(pool.stats[w].bytes)},
                                {"active_seconds", fixed(pool.stats[w].activeSeconds)}});
    }

    const auto pointsPath = owned.resolve(alignmentLocation, state->alignment.pointsPack.path);
    const auto tracksPath = owned.resolve(alignmentLocation, state->alignment.tracksPack.path);
    if (!pointsPath || !tracksPath) {
        return fail(std::errc::invalid_argument);
    }
    if (!state->points.open(*pointsPath) || state->points.pointCount() != state->alignment.points3d ||
        !state->tracks.open(*tracksPath)) {
        return fail(std::errc::bad_message);
    }

    // The moment index: moments, images, recorded point ranges, then the
    // cameras and track ownership, then calibration owners.
    auto& index = state->index;
    const auto& grid = state->media.temporalCaptureGrids.front();
    for (std::size_t m = 0; m < grid.moments.size(); ++m) {
        if (m > 0xFFFFFFFEULL || !index.momentPositions.emplace(grid.moments[m].id, static_cast<std::uint32_t>(m)).second) {
            return fail(std::errc::bad_message);
        }
        index.moments.emplace_back();
    }
    for (std::size_t i = 0; i < state->media.images.size(); ++i) {
        const auto& image = state->media.images[i];
        index.imageIndices.emplace(image.id, i);
        const auto moment = index.momentPositions.find(image.timeMomentId);
        if (moment != index.momentPositions.end()) {
            index.moments[moment->second].images.push_back(i);
        }
    }
    for (const auto& range : state->alignment.temporalPointRanges) {
        const auto moment = index.momentPositions.find(range.timeMomentId);
        if (moment == index.momentPositions.end()) {
            return fail(std::errc::bad_message);
        }
        auto& entry = index.moments[moment->second];
        entry.pointRanges.push_back({range.firstPoint, range.pointCount, entry.pointCount});
        entry.pointCount += range.pointCount;
        index.rangesByFirst.push_back({range.firstPoint, range.pointCount, moment->second});
    }
    std::sort(index.rangesByFirst.begin(), index.rangesByFirst.end(),
              [](const OwnedPointRange& a, const OwnedPointRange& b) { return a.first < b.first; });
    TrackOwnershipCounts counts;
    if (!validateTrackOwnership(index, state->alignment, state->media, state->tracks, stagingFolder, stop, progress,
                                counts, ec)) {
        return nullptr;
    }
    for (std::size_t row = 0; row < state->alignment.calibrationOwners.size(); ++row) {
        const auto image = index.imageIndices.find(state->alignment.calibrationOwners[row].imageId);
        if (image == index.imageIndices.end()) {
            continue;
        }
        const auto moment = index.momentPositions.find(state->media.images[image->second].timeMomentId);
        if (moment != index.momentPositions.end()) {
            index.moments[moment->second].calibrationOwnerRows.push_back(row);
        }
    }

    state->templateAlignment = state->alignment;
    state->templateAlignment.cameraPoses.clear();
    state->templateAlignment.calibrationOwners.clear();
    state->templateAlignment.temporalPointRanges.clear();

    store::logProjectEvent(state->filesDir, "info", "service.training_input.admitted",
                           {{"camera_rows", decimal(state->alignment.cameraPoses.size())},
                            {"point_rows", decimal(state->alignment.points3d)},
                            {"track_rows", decimal(counts.trackRows)},
                            {"observations", decimal(counts.observations)},
                            {"legacy_owner_metadata_bytes", decimal(counts.legacyOwnerMetadataBytes)},
                            {"legacy_owner_spill_bytes", decimal(counts.legacyOwnerSpillBytes)},
                            {"admission_elapsed_seconds", fixed(secondsSince(start))},
                            {"integrity", "owned_frozen_files"}});
    if (stop.stop_requested()) {
        return fail(std::errc::operation_canceled);
    }
    return std::shared_ptr<TemporalAlignmentTrainingSource>(new TemporalAlignmentTrainingSource(std::move(state)));
}

std::optional<TemporalMomentTrainingInput> TemporalAlignmentTrainingSource::readMoment(
    const std::string& momentId, std::error_code& ec, std::stop_token stop, const TrainingSourceProgress& progress)
{
    ec.clear();
    const auto start = Clock::now();
    auto& s = *state_;
    RASSERT_SITE(0x81b63ecf822166fULL, s.owner == std::this_thread::get_id());
    const auto fail = [&ec](std::errc code) -> std::optional<TemporalMomentTrainingInput> {
        ec = generic(code);
        return std::nullopt;
    };
    if (s.failed) {
        return fail(std::errc::state_not_recoverable);
    }
    // Cleared only by a read that completes.
    s.failed = true;
    const auto report = [&progress](std::string_view stage, unsigned long done, unsigned long total) {
        if (progress) {
            progress(stage, done, total);
        }
    };
    if (stop.stop_requested()) {
        return fail(std::errc::operation_canceled);
    }
    const auto position = s.index.momentPositions.find(momentId);
    if (position == s.index.momentPositions.end() || s.index.moments[position->second].images.empty()) {
        return fail(std::errc::invalid_argument);
    }
    const auto& moment = s.index.moments[position->second];
    if (moment.pointCount >= (std::uint64_t{1} << 32)) {
        return fail(std::errc::value_too_large);
    }

    TemporalMomentTrainingInput out;
    out.alignment = s.templateAlignment;
    for (const auto row : moment.cameraRows) {
        out.alignment.cameraPoses.push_back(s.alignment.cameraPoses[row]);
    }
    for (const auto row : moment.calibrationOwnerRows) {
        out.alignment.calibrationOwners.push_back(s.alignment.calibrationOwners[row]);
    }

    const auto pointTotal = static_cast<unsigned long>(moment.pointCount);
    report(kMomentPointsStage, 0, pointTotal);
    out.points.reserve(moment.pointCount);
    std::vector<domain::Point3D> batch(kPointBatch);
    for (const auto& range : moment.pointRanges) {
        for (std::uint64_t offset = 0; offset < range.count; offset += kPointBatch) {
            if (stop.stop_requested()) {
                return fail(std::errc::operation_canceled);
            }
            const std::uint64_t n = std::min(kPointBatch, range.count - offset);
            const std::uint64_t first = range.first + offset;
            if (!s.points.readRange(first, batch.data(), n)) {
                return fail(std::errc::io_error);
            }
            markDeletedPointRows(s.alignment, first, batch.data(), n);
            out.points.insert(out.points.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
            report(kMomentPointsStage, static_cast<unsigned long>(out.points.size()), pointTotal);
        }
    }

    const auto cameraTotal = static_cast<unsigned long>(moment.cameraRows.size());
    out.tracks.reserve(moment.cameraRows.size());
    report(kMomentTracksStage, 0, cameraTotal);
    unsigned long handled = 0;
    for (const auto row : moment.cameraRows) {
        if (stop.stop_requested()) {
            return fail(std::errc::operation_canceled);
        }
        const auto& pose = s.alignment.cameraPoses[row];
        ++handled;
        if (!s.tracks.hasImage(pose.imageOrdinal)) {
            report(kMomentTracksStage, handled, cameraTotal);
            continue;
        }
        auto observations = s.tracks.readImageBlock(pose.imageOrdinal, ec);
        if (!observations) {
            if (!ec) {
                ec = generic(std::errc::io_error);
            }
            return std::nullopt;
        }
        for (auto& observation : *observations) {
            const std::uint64_t index = observation.point3dIndex;
            const auto after = std::upper_bound(moment.pointRanges.begin(), moment.pointRanges.end(), index,
                                                [](std::uint64_t value, const MomentPointRange& range) {
                                                    return value < range.first;
                                                });
            if (after == moment.pointRanges.begin() || index >= (after - 1)->first + (after - 1)->count) {
                return fail(std::errc::bad_message);
            }
            const auto& range = *(after - 1);
            observation.point3dIndex = static_cast<std::uint32_t>(index - range.first + range.localOffset);
        }
        out.tracks.push_back({pose.imageId, pose.imageOrdinal, std::move(*observations)});
        report(kMomentTracksStage, handled, cameraTotal);
    }

    if (!s.alignment.temporalPointRanges.empty() && !out.points.empty()) {
        out.alignment.temporalPointRanges.push_back({0, out.points.size(), momentId});
    }
    RASSERT_SITE(0xcbfc7f7409b59aULL,
                 moment.images.size() <= std::numeric_limits<std::uint32_t>::max() &&
                     out.alignment.cameraPoses.size() <= std::numeric_limits<std::uint32_t>::max());
    out.alignment.totalImages = static_cast<std::uint32_t>(moment.images.size());
    out.alignment.alignedImages = static_cast<std::uint32_t>(
        std::count_if(out.alignment.cameraPoses.begin(), out.alignment.cameraPoses.end(),
                      [](const domain::CameraPose& pose) { return pose.aligned; }));
    out.alignment.points3d = out.points.size();
    if (stop.stop_requested()) {
        return fail(std::errc::operation_canceled);
    }
    store::logProjectEvent(s.filesDir, "info", "service.training_input.moment",
                           {{"moment_id", momentId},
                            {"points", decimal(out.points.size())},
                            {"track_rows", decimal(out.tracks.size())},
                            {"camera_rows", decimal(moment.cameraRows.size())},
                            {"whole_pack_rehashes", "0"},
                            {"source", "owned_snapshot"},
                            {"elapsed_seconds", fixed(secondsSince(start))}});
    s.failed = false;
    return out;
}

} // namespace kestrivan::service
