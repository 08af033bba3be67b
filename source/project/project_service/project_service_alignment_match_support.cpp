// Which correspondences of the final tracks a fine match confirms directly.
// For every pair of aligned images the read lists each track correspondence
// (two keypoints that observe one visible 3D point) and marks those that a
// fine match joins; fine matches the alignment did not keep are counted.
//
// Two scopes. The whole alignment reads every point as the project holds
// it. One key moment of a completely matched temporal capture reads only
// the track blocks of its images and the 4096-point blocks holding points
// they observe, and proves every file it uses by SHA-256 before and after,
// so that a read beside a running publication never mixes two states.
//
// It works on a read snapshot only, so it may run on any worker thread.

#include "project/project_service/project_service.h"

#include "project/project_format/packs/points3d_pack.h"
#include "project/project_format/packs/track_pack.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_service/alignment_point_rows.h"
#include "project/project_store/alignment_store.h"
#include "project/project_store/catalog_reads.h"
#include "project/project_store/match_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace kestrivan::service {
namespace {

constexpr char kAlignmentId[] = "alignment.current";
constexpr char kMatchesId[] = "matches.current";
constexpr char kMediaCatalogId[] = "media.catalog.current";
constexpr char kSupportPolicy[] = "complete_final_track_pairs_with_direct_fine_classification";
constexpr std::uint64_t kPointBlockRows = 4096;

using Fields = std::vector<store::EventField>;

struct Observation {
    std::uint32_t imageOrdinal = 0;
    std::uint32_t keypointIndex = 0;
};

struct FineSupportKey {
    std::uint32_t lowImage = 0;
    std::uint32_t highImage = 0;
    std::uint32_t lowKeypoint = 0;
    std::uint32_t highKeypoint = 0;

    bool operator==(const FineSupportKey&) const = default;
};

struct FineSupportKeyHash {
    std::size_t operator()(const FineSupportKey& key) const noexcept
    {
        constexpr std::uint64_t k = 1315423911ULL;
        return static_cast<std::size_t>(((static_cast<std::uint64_t>(key.lowImage) * k + key.highImage) * k +
                                         key.lowKeypoint) * k +
                                        key.highKeypoint);
    }
};

using KeypointMap = std::unordered_map<std::uint32_t, std::uint32_t>;

bool visiblePoint(const domain::Point3D& point)
{
    return point.deleted == 0 && point.valid && std::isfinite(point.x) && std::isfinite(point.y) &&
           std::isfinite(point.z);
}

bool isDigest(const std::string& text)
{
    return text.size() == 64;
}

bool fileMatchesSha256(const std::optional<std::filesystem::path>& path, const std::string& expected)
{
    if (!path || !isDigest(expected)) {
        return false;
    }
    std::error_code ec;
    const auto digest = fs::sha256OfFile(*path, ec);
    return digest && *digest == expected;
}

std::optional<std::filesystem::path> resolveRef(const store::AssetReadContext& context, const domain::AssetRef* ref)
{
    if (ref == nullptr) {
        return std::nullopt;
    }
    return store::resolveContainedAssetPath(context, ref->location, ref->path);
}

bool mediaDescriptorIntact(const store::AssetReadContext& context, const domain::RootManifest& root)
{
    const auto* ref = findAssetRefById(root, kMediaCatalogId);
    const auto path = resolveRef(context, ref);
    return path && verifyFileSizeAndSha256(*path, *ref);
}

// The files of the key-moment scope that must read the same before and
// after: the alignment document with its point and track packs, and the
// match bundle document with its fine packs.
struct ProvenFiles {
    domain::AssetRef alignmentRef;
    std::optional<std::filesystem::path> alignmentDocument;
    std::optional<std::filesystem::path> pointPack;
    std::optional<std::filesystem::path> trackPack;
    std::string pointPackSha256;
    std::string trackPackSha256;
    domain::AssetRef matchesRef;
    std::vector<std::pair<std::filesystem::path, std::string>> finePacks;
};

bool alignmentFilesIntact(const ProvenFiles& files)
{
    return fileMatchesSha256(files.alignmentDocument, files.alignmentRef.sha256) &&
           fileMatchesSha256(files.pointPack, files.pointPackSha256) &&
           fileMatchesSha256(files.trackPack, files.trackPackSha256);
}

} // namespace

std::optional<AlignmentMatchSupport> ProjectService::readAlignmentMatchSupportFromSnapshot(
    const ProjectReadSnapshot& snapshot, std::span<const std::uint32_t> selectedOrdinals, bool immutableSnapshot,
    std::error_code& ec)
{
    ec.assign(0, std::system_category());
    const auto start = std::chrono::steady_clock::now();
    const bool keyMoment = !selectedOrdinals.empty();
    const std::string scope = keyMoment ? "one_complete_temporal_key_moment" : "whole_alignment";
    const auto& eventDir = snapshot.eventLogFilesDir;
    const auto log = [&](std::string_view level, std::string_view event, const Fields& fields) {
        store::logProjectEvent(eventDir, level, event, fields);
    };
    log("info", "service.read_alignment_match_support.start",
        {{"session_id", snapshot.sessionId},
         {"match_stage", "fine"},
         {"image_scope", scope},
         {"selected_ordinals", std::to_string(selectedOrdinals.size())},
         {"read_owner", immutableSnapshot ? "immutable_snapshot" : "owning_service"},
         {"support_policy", kSupportPolicy}});
    const auto fail = [&](const char* reason, std::error_code error) -> std::optional<AlignmentMatchSupport> {
        ec = error ? error : std::make_error_code(std::errc::io_error);
        log("error", "service.read_alignment_match_support.fail",
            {{"reason", reason}, {"error", ec.message()}, {"elapsed_seconds", formatElapsedSeconds(start)}});
        return std::nullopt;
    };
    const auto generic = [](std::errc value) { return std::make_error_code(value); };

    const auto& root = snapshot.root;
    const auto& context = snapshot.readContext;
    const auto* alignmentRef = findAssetRefById(root, kAlignmentId);
    const auto* matchesRef = findAssetRefById(root, kMatchesId);
    const auto alignmentLocation = alignmentRef ? alignmentRef->location : domain::AssetLocationKind::ProjectFiles;
    const auto matchesLocation = matchesRef ? matchesRef->location : domain::AssetLocationKind::ProjectFiles;

    std::error_code loadError;
    auto alignment = store::loadCurrentAlignment(root, context, loadError);
    if (!alignment) {
        return fail("load_alignment", loadError);
    }
    // Track rows of an imported alignment index its own observations, not
    // the project's keypoints, so fine matches cannot be compared with them.
    if (alignment->observationCoordinates) {
        return fail("imported_alignment_has_independent_observation_namespace",
                    generic(std::errc::operation_not_supported));
    }

    AlignmentMatchSupport support;
    std::unordered_set<std::uint32_t> selected;
    ProvenFiles proven;
    format::Points3DPackReader pointReader;
    std::uint64_t globalPointCount = 0;
    std::vector<domain::Point3D> points;

    if (keyMoment) {
        {
            std::error_code bundleError;
            const auto bundle = store::loadCurrentMatchBundle(root, context, bundleError);
            const auto* mediaRef = findAssetRefById(root, kMediaCatalogId);
            const auto mediaPath = resolveRef(context, mediaRef);
            if (!mediaPath || !verifyFileSizeAndSha256(*mediaPath, *mediaRef)) {
                return fail("filtered_media_descriptor_integrity_before", generic(std::errc::bad_message));
            }
            std::error_code mediaError;
            std::optional<store::VersionedMediaCatalog> media;
            try {
                media = store::loadMediaCatalogVersioned(*mediaPath, mediaError);
            } catch (const migration::UnsupportedAssetVersion&) {
                media.reset();
            }
            if (!bundle || !media || mediaError || !bundle->complete || bundle->momentCount < 2 ||
                media->catalog.temporalCaptureGrids.size() != 1) {
                return fail("filtered_scope_not_complete_temporal", generic(std::errc::invalid_argument));
            }
            const auto& catalog = media->catalog;
            const auto& grid = catalog.temporalCaptureGrids.front();
            std::string momentId;
            for (const std::uint32_t ordinal : selectedOrdinals) {
                if (!selected.insert(ordinal).second) {
                    return fail("duplicate_filtered_image_ordinal", generic(std::errc::invalid_argument));
                }
                const auto image =
                    std::find_if(catalog.images.begin(), catalog.images.end(),
                                 [&](const domain::ImageRecord& record) { return record.ordinal == ordinal; });
                if (image == catalog.images.end() || image->temporalGridId != grid.id ||
                    image->timeMomentId.empty() || (!momentId.empty() && image->timeMomentId != momentId)) {
                    return fail("filtered_images_not_one_grid_moment", generic(std::errc::invalid_argument));
                }
                momentId = image->timeMomentId;
            }
            const auto moment = std::find_if(grid.moments.begin(), grid.moments.end(),
                                             [&](const domain::TimeMoment& m) { return m.id == momentId; });
            const auto momentImages = std::count_if(
                catalog.images.begin(), catalog.images.end(), [&](const domain::ImageRecord& record) {
                    return record.temporalGridId == grid.id && record.timeMomentId == momentId;
                });
            // A moment's ordinal is its position in the grid's list.
            if (moment == grid.moments.end() || bundle->momentCount != grid.moments.size() ||
                !std::binary_search(bundle->keyMoments.begin(), bundle->keyMoments.end(),
                                    static_cast<std::uint32_t>(moment - grid.moments.begin())) ||
                static_cast<std::size_t>(momentImages) != selected.size()) {
                return fail("filtered_scope_not_complete_key_moment", generic(std::errc::invalid_argument));
            }
            log("info", "service.read_alignment_match_support.scope",
                {{"moment_id", momentId},
                 {"image_count", std::to_string(selectedOrdinals.size())},
                 {"seed", "2391"},
                 {"backend", "cpu_indexed_read"},
                 {"source", "complete_temporal_media_and_match_metadata"}});
        }

        const auto* currentAlignment = findAssetRefById(root, kAlignmentId);
        if (currentAlignment == nullptr || !isDigest(currentAlignment->sha256) ||
            !isDigest(alignment->pointsPack.sha256) || !isDigest(alignment->tracksPack.sha256)) {
            return fail("filtered_alignment_hash_missing", generic(std::errc::invalid_argument));
        }
        proven.alignmentRef = *currentAlignment;
        proven.pointPackSha256 = alignment->pointsPack.sha256;
        proven.trackPackSha256 = alignment->tracksPack.sha256;
        proven.alignmentDocument = resolveRef(context, currentAlignment);
        proven.pointPack = store::resolveContainedAssetPath(context, alignmentLocation, alignment->pointsPack.path);
        proven.trackPack = store::resolveContainedAssetPath(context, alignmentLocation, alignment->tracksPack.path);
        if (!proven.alignmentDocument || !proven.pointPack || !proven.trackPack) {
            return fail("filtered_alignment_paths_invalid", generic(std::errc::invalid_argument));
        }
        if (!pointReader.open(*proven.pointPack) || pointReader.pointCount() != alignment->points3d ||
            !alignmentFilesIntact(proven)) {
            return fail("filtered_alignment_hash_or_point_index_invalid", generic(std::errc::bad_message));
        }
        globalPointCount = pointReader.pointCount();
    } else {
        std::error_code readError;
        auto read = store::readAlignmentPoints(*alignment, alignmentLocation, context, readError);
        if (!read) {
            return fail("read_alignment_points", readError);
        }
        points = std::move(*read);
        globalPointCount = points.size();
        support.finalPointCount =
            static_cast<std::uint64_t>(std::count_if(points.begin(), points.end(), visiblePoint));
    }

    support.alignmentId = alignment->id;
    std::unordered_set<std::uint32_t> poseOrdinals;
    std::unordered_set<std::uint32_t> aligned;
    for (const auto& pose : alignment->cameraPoses) {
        if (!poseOrdinals.insert(pose.imageOrdinal).second) {
            return fail("duplicate_camera_ordinal", generic(std::errc::invalid_argument));
        }
        if (pose.aligned && (!keyMoment || selected.contains(pose.imageOrdinal))) {
            aligned.insert(pose.imageOrdinal);
        }
    }
    support.alignedImageCount = aligned.size();

    const auto trackPath =
        store::resolveContainedAssetPath(context, alignmentLocation, alignment->tracksPack.path);
    if (!trackPath) {
        return fail("resolve_alignment_tracks", generic(std::errc::invalid_argument));
    }
    format::TrackPackReader trackReader(*trackPath);
    if (!trackReader.isOpen()) {
        return fail("invalid_alignment_tracks", generic(std::errc::io_error));
    }

    std::unordered_map<std::uint32_t, KeypointMap> keypointMaps;
    // Whole scope: one list per point index. Key moment: by point index.
    std::vector<std::vector<Observation>> observationsByIndex;
    std::map<std::uint32_t, std::vector<Observation>> observationsById;
    std::set<std::uint32_t> selectedPoints;
    std::vector<std::pair<std::uint32_t, std::vector<domain::TrackObservation>>> keptBlocks;
    if (!keyMoment) {
        observationsByIndex.resize(globalPointCount);
    }

    std::unordered_set<std::uint32_t> blockOrdinals;
    for (const auto& entry : trackReader.entries()) {
        if (!blockOrdinals.insert(entry.imageOrdinal).second) {
            return fail("duplicate_track_image_ordinal", generic(std::errc::invalid_argument));
        }
        if (!aligned.contains(entry.imageOrdinal)) {
            continue;
        }
        std::error_code blockError;
        auto rows = trackReader.readImageBlock(entry.imageOrdinal, blockError);
        if (!rows) {
            return fail("read_alignment_track_block", generic(std::errc::io_error));
        }
        std::unordered_set<std::uint32_t> blockKeypoints;
        std::unordered_set<std::uint32_t> blockPoints;
        KeypointMap keypoints;
        for (const auto& row : *rows) {
            if (row.point3dIndex >= globalPointCount) {
                return fail("track_point_index_out_of_range", generic(std::errc::invalid_argument));
            }
            if (!blockKeypoints.insert(row.keypointIndex).second) {
                return fail("duplicate_track_keypoint", generic(std::errc::invalid_argument));
            }
            if (!blockPoints.insert(row.point3dIndex).second) {
                return fail("duplicate_track_point_in_image", generic(std::errc::invalid_argument));
            }
            if (keyMoment) {
                selectedPoints.insert(row.point3dIndex);
            } else if (visiblePoint(points[row.point3dIndex])) {
                keypoints.emplace(row.keypointIndex, row.point3dIndex);
                observationsByIndex[row.point3dIndex].push_back({entry.imageOrdinal, row.keypointIndex});
                ++support.finalObservationCount;
            }
        }
        if (keyMoment) {
            keptBlocks.emplace_back(entry.imageOrdinal, std::move(*rows));
        } else if (!keypoints.empty()) {
            keypointMaps.emplace(entry.imageOrdinal, std::move(keypoints));
        }
    }

    if (keyMoment) {
        // Indices are visited in ascending order, so each 4096-row block of
        // the point pack is read once.
        std::vector<domain::Point3D> buffer(kPointBlockRows);
        std::uint64_t blockStart = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t blockReads = 0;
        for (const std::uint32_t index : selectedPoints) {
            const std::uint64_t first = index & ~(kPointBlockRows - 1);
            if (first != blockStart) {
                const std::uint64_t count = std::min(kPointBlockRows, globalPointCount - first);
                if (!pointReader.readRange(first, buffer.data(), count)) {
                    return fail("filtered_point_chunk_read_failed", generic(std::errc::io_error));
                }
                markDeletedPointRows(*alignment, first, buffer.data(), count);
                blockStart = first;
                ++blockReads;
            }
            const auto& point = buffer[index - blockStart];
            if (visiblePoint(point)) {
                support.pointsById.emplace(index, point);
            }
        }
        for (const auto& [imageOrdinal, rows] : keptBlocks) {
            KeypointMap keypoints;
            for (const auto& row : rows) {
                if (!support.pointsById.contains(row.point3dIndex)) {
                    continue;
                }
                keypoints.emplace(row.keypointIndex, row.point3dIndex);
                observationsById[row.point3dIndex].push_back({imageOrdinal, row.keypointIndex});
                ++support.finalObservationCount;
            }
            if (!keypoints.empty()) {
                keypointMaps.emplace(imageOrdinal, std::move(keypoints));
            }
        }
        support.finalPointCount = support.pointsById.size();
        log("info", "service.read_alignment_match_support.indexed_points",
            {{"global_point_count", std::to_string(globalPointCount)},
             {"selected_point_ids", std::to_string(selectedPoints.size())},
             {"visible_selected_points", std::to_string(support.pointsById.size())},
             {"selected_track_rows", std::to_string(keptBlocks.size())},
             {"point_block_reads", std::to_string(blockReads)},
             {"max_point_chunk_rows", std::to_string(kPointBlockRows)},
             {"complete_point_payload_resident", "false"},
             {"points_and_tracks_full_sha256_passes", "2"},
             {"elapsed_seconds", formatElapsedSeconds(start)}});
    }

    std::error_code bundleError;
    const auto bundle = store::loadCurrentMatchBundle(root, context, bundleError);
    if (!bundle) {
        return fail("load_match_bundle", bundleError);
    }
    if (keyMoment) {
        const auto* currentMatches = findAssetRefById(root, kMatchesId);
        if (currentMatches == nullptr || !isDigest(currentMatches->sha256)) {
            return fail("filtered_match_descriptor_hash_missing", generic(std::errc::invalid_argument));
        }
        proven.matchesRef = *currentMatches;
        if (!fileMatchesSha256(resolveRef(context, &proven.matchesRef), proven.matchesRef.sha256)) {
            return fail("filtered_match_descriptor_hash_invalid", generic(std::errc::bad_message));
        }
        for (const auto& pack : bundle->matchPacks) {
            if (pack.stage != "fine") {
                continue;
            }
            const auto path = store::resolveContainedAssetPath(context, proven.matchesRef.location, pack.path);
            if (!fileMatchesSha256(path, pack.sha256)) {
                return fail("filtered_fine_pack_hash_invalid", generic(std::errc::bad_message));
            }
            proven.finePacks.emplace_back(*path, pack.sha256);
        }
        if (proven.finePacks.empty()) {
            return fail("filtered_fine_pack_missing", generic(std::errc::invalid_argument));
        }
    }

    const auto fine = store::buildStagePairDirectory(*bundle, "fine", matchesLocation, context);
    if (!fine.valid) {
        return fail("invalid_fine_match_pack", generic(std::errc::io_error));
    }
    std::unordered_set<FineSupportKey, FineSupportKeyHash> direct;
    const auto pointOf = [&](std::uint32_t image, std::uint32_t keypoint) -> std::optional<std::uint32_t> {
        const auto map = keypointMaps.find(image);
        if (map == keypointMaps.end()) {
            return std::nullopt;
        }
        const auto found = map->second.find(keypoint);
        return found == map->second.end() ? std::nullopt : std::optional<std::uint32_t>(found->second);
    };
    const bool visited = fine.visitPairs([&](domain::MatchPair&& pair) {
        if (keyMoment && (!selected.contains(pair.imageOrdinalA) || !selected.contains(pair.imageOrdinalB))) {
            return true;
        }
        ++support.finePairCount;
        support.fineMatchCount += pair.matchCount;
        const bool aIsLow = pair.imageOrdinalA <= pair.imageOrdinalB;
        const std::size_t count = std::min(pair.indicesA.size(), pair.indicesB.size());
        for (std::size_t i = 0; i < count; ++i) {
            const auto pointA = pointOf(pair.imageOrdinalA, pair.indicesA[i]);
            const auto pointB = pointOf(pair.imageOrdinalB, pair.indicesB[i]);
            if (!pointA || !pointB) {
                ++support.rejectedMissingFinalEndpoint;
            } else if (*pointA != *pointB) {
                ++support.rejectedDifferentPoint;
            } else if (aIsLow) {
                direct.insert({pair.imageOrdinalA, pair.imageOrdinalB, pair.indicesA[i], pair.indicesB[i]});
            } else {
                direct.insert({pair.imageOrdinalB, pair.imageOrdinalA, pair.indicesB[i], pair.indicesA[i]});
            }
        }
        return true;
    });
    if (!visited) {
        return fail("visit_fine_match_pack", generic(std::errc::io_error));
    }
    support.directFineSupportCount = direct.size();

    // Every pair of observations of a point is one correspondence; the plan
    // is checked against what generation produces.
    std::uint64_t planned = 0;
    bool overflow = false;
    const auto plan = [&](const std::vector<Observation>& observations) {
        const std::uint64_t n = observations.size();
        if (n < 2) {
            return;
        }
        const std::uint64_t half = n % 2 == 0 ? n / 2 : n;
        const std::uint64_t other = n % 2 == 0 ? n - 1 : (n - 1) / 2;
        if (half > std::numeric_limits<std::uint64_t>::max() / other) {
            overflow = true;
            return;
        }
        const std::uint64_t pairs = half * other;
        if (pairs > std::numeric_limits<std::uint64_t>::max() - planned) {
            overflow = true;
            return;
        }
        planned += pairs;
    };
    for (const auto& observations : observationsByIndex) {
        plan(observations);
    }
    for (const auto& [index, observations] : observationsById) {
        plan(observations);
    }
    if (overflow) {
        return fail("track_pair_count_overflow", generic(std::errc::value_too_large));
    }

    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<TrackCorrespondence>> pairMap;
    const auto generate = [&](std::uint64_t index, const std::vector<Observation>& observations) {
        if (index > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        for (std::size_t i = 0; i < observations.size(); ++i) {
            for (std::size_t j = i + 1; j < observations.size(); ++j) {
                Observation low = observations[i];
                Observation high = observations[j];
                if (high.imageOrdinal < low.imageOrdinal) {
                    std::swap(low, high);
                }
                const bool found = direct.contains(
                    {low.imageOrdinal, high.imageOrdinal, low.keypointIndex, high.keypointIndex});
                pairMap[{low.imageOrdinal, high.imageOrdinal}].push_back(
                    {low.keypointIndex, high.keypointIndex, static_cast<std::uint32_t>(index), found ? 1U : 0U});
                ++support.trackCorrespondenceCount;
                if (!found) {
                    ++support.indirectTrackCorrespondenceCount;
                }
            }
        }
        return true;
    };
    for (std::uint64_t index = 0; index < observationsByIndex.size(); ++index) {
        if (!generate(index, observationsByIndex[index])) {
            return fail("track_point_index_output_range", generic(std::errc::value_too_large));
        }
    }
    for (const auto& [index, observations] : observationsById) {
        if (!generate(index, observations)) {
            return fail("track_point_index_output_range", generic(std::errc::value_too_large));
        }
    }
    if (support.trackCorrespondenceCount != planned) {
        return fail("track_pair_count_plan_mismatch", generic(std::errc::state_not_recoverable));
    }
    support.trackPairs.reserve(pairMap.size());
    for (auto& [key, correspondences] : pairMap) {
        support.trackPairs.push_back({key.first, key.second, std::move(correspondences)});
    }

    if (keyMoment) {
        const auto* alignmentAfter = findAssetRefById(root, kAlignmentId);
        const auto* matchesAfter = findAssetRefById(root, kMatchesId);
        bool intact = alignmentAfter != nullptr && matchesAfter != nullptr &&
                      *alignmentAfter == proven.alignmentRef && *matchesAfter == proven.matchesRef &&
                      fileMatchesSha256(resolveRef(context, &proven.matchesRef), proven.matchesRef.sha256);
        for (const auto& [path, sha256] : proven.finePacks) {
            intact = intact && fileMatchesSha256(path, sha256);
        }
        intact = intact && alignmentFilesIntact(proven) && mediaDescriptorIntact(context, root);
        if (!intact) {
            return fail("filtered_source_hash_or_root_changed", generic(std::errc::bad_message));
        }
    }

    support.alignment = std::move(*alignment);
    support.points = std::move(points);
    ec.assign(0, std::system_category());
    log("info", "service.read_alignment_match_support.success",
        {{"alignment_id", support.alignmentId},
         {"image_scope", scope},
         {"fine_pack_hashes_verified", std::to_string(proven.finePacks.size())},
         {"hash_passes_before_after", keyMoment ? "2" : "legacy_reader_contract"},
         {"point_payload_owner", keyMoment ? "one_key_moment" : "whole_alignment"},
         {"support_policy", kSupportPolicy},
         {"aligned_image_count", std::to_string(support.alignedImageCount)},
         {"final_point_count", std::to_string(support.finalPointCount)},
         {"final_observation_count", std::to_string(support.finalObservationCount)},
         {"fine_pair_count", std::to_string(support.finePairCount)},
         {"fine_match_count", std::to_string(support.fineMatchCount)},
         {"track_pair_count", std::to_string(support.trackPairs.size())},
         {"direct_fine_support_count", std::to_string(support.directFineSupportCount)},
         {"track_correspondence_count", std::to_string(support.trackCorrespondenceCount)},
         {"indirect_track_correspondence_count", std::to_string(support.indirectTrackCorrespondenceCount)},
         {"rejected_missing_final_endpoint", std::to_string(support.rejectedMissingFinalEndpoint)},
         {"rejected_different_point", std::to_string(support.rejectedDifferentPoint)},
         {"elapsed_seconds", formatElapsedSeconds(start)}});
    return support;
}

std::optional<AlignmentMatchSupport> ProjectService::readKeyMomentMatchSupportFromSnapshot(
    const ProjectReadSnapshot& snapshot, std::span<const std::uint32_t> selectedOrdinals, std::error_code& ec)
{
    if (selectedOrdinals.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    return readAlignmentMatchSupportFromSnapshot(snapshot, selectedOrdinals, true, ec);
}

std::optional<AlignmentMatchSupport> ProjectService::readAlignmentMatchSupport(
    std::span<const std::uint32_t> selectedOrdinals, std::error_code& ec) const
{
    const auto snapshot = captureReadSnapshot();
    if (!snapshot) {
        ec = std::make_error_code(std::errc::invalid_seek);
        return std::nullopt;
    }
    return readAlignmentMatchSupportFromSnapshot(*snapshot, selectedOrdinals, false, ec);
}

std::optional<AlignmentMatchSupport> ProjectService::readWholeAlignmentMatchSupport(std::error_code& ec) const
{
    return readAlignmentMatchSupport({}, ec);
}

std::optional<AlignmentMatchSupport> ProjectService::readKeyMomentMatchSupport(
    std::span<const std::uint32_t> selectedOrdinals, std::error_code& ec) const
{
    if (selectedOrdinals.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    return readAlignmentMatchSupport(selectedOrdinals, ec);
}

} // namespace kestrivan::service
